// Alarm definitions: the built-in rows, the lookup of a code's definition, severity and
// filter, and the definitions a module appends.

#include <cstdlib>
#include <cstring>

#include "almlib_internal.h"
#include "vask/almlib.h"
#include "vask/client_filters.h"
#include "vask/errlist.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;
// Answers what an alarm code means: its text, severity, data format and filter. A code word is
// first reduced by definitionCode, then sought in the module's own list, next among the built-in
// rows, then in a record made up from the completion code's text, and last in the watch rows.
// Modules extend their list through the append functions, which check the definition, copy it to
// the heap and push it. freeAlarmDefinitions takes such a list down again. Both changes to a list
// are made under hAlmTblMutex.
constexpr std::uint8_t fmtNone = 255;

// The initializer is positional and the arguments come in another order than the fields they fill,
// so a field added to or moved within AlarmDefinition has to be followed here.
#define ALM_ROW(code, tag, severity, format, size, system, text, dataText) \
    {tag, code, 0, system, severity, format, size, 8, 0, text, "", dataText, "", nullptr, nullptr}

// The watch-table rows come first: the watch check rewrites their tag, severity and system.
AlarmDefinition almErrTblADS[] = {
    ALM_ROW(122, "too high", 12, fmt::base(fmt::float_), 1, 0, "measured value is above threshold", "last measured value"),
    ALM_ROW(124, "near limit", 8, fmt::base(fmt::float_), 1, 0, "measured value is above warn threshold", "last measured value"),
    ALM_ROW(123, "too low", 12, fmt::base(fmt::float_), 1, 0, "measured value is below threshold", "last measured value"),
    ALM_ROW(125, "near limit", 8, fmt::base(fmt::float_), 1, 0, "measured value is below warn threshold", "last measured value"),
    ALM_ROW(103, "not valid", 8, fmt::base(fmt::int32), 1, 0, "measured value not at set point", "last measured value"),
    ALM_ROW(15, "I/O error", 8, fmtNone, 0, 5001, "hardware input/output error", ""),
    ALM_ROW(21, "File error", 8, fmt::base(fmt::char_), 64, 5000, "file input/output error", "file/path name which caused the alarm"),
    ALM_ROW(34, "Hardware error", 8, fmt::base(fmt::char_), 64, 5001, "general hardware error", "hardware device description"),
    ALM_ROW(28, "Network read error", 8, fmt::base(fmt::char_), 0, 5000, "network read error", ""),
    ALM_ROW(102, "Network write error", 8, fmt::base(fmt::char_), 0, 5000, "network write error", ""),
    ALM_ROW(65, "Link error", 8, fmt::base(fmt::char_), 64, 5000, "link to dependent server is not open", "link which has the problem"),
    ALM_ROW(82, "Driver not installed", 8, fmt::base(fmt::char_), 64, 5001, "hardware driver not installed or not initialized",
            "name of hardware driver"),
    ALM_ROW(83, "Port not available", 8, fmt::base(fmt::char_), 64, 5001, "hardware port not available", "Port Id"),
    ALM_ROW(90, "Not running", 8, fmtNone, 0, 5001, "hardware device is not running", ""),
    ALM_ROW(79, "Nubex error", 8, fmt::base(fmt::int16), 3, 5001, "nubex module has an error",
            "line/crate/subaddress of defective module"),
    ALM_ROW(95, "GPIB error", 8, fmt::base(fmt::char_), 64, 5001, "GPIB bus error", "hardware module description"),
    ALM_ROW(96, "RS232 error", 8, fmt::base(fmt::char_), 64, 5001, "RS232 bus communication error", "hardware module description"),
    ALM_ROW(143, "Device error", 8, fmt::base(fmt::char_), 64, 5001, "general device error/device defective", "module description"),
    ALM_ROW(154, "CAN bus error", 8, fmt::base(fmt::int32), 4, 5001, "CAN module has an error", "address of CAN module"),
    ALM_ROW(155, "PROFIBUS error", 8, fmt::base(fmt::int32), 4, 5001, "PROFIBUS module has an error", "address of PROFIBUS module"),
    ALM_ROW(168, "disk space is low", 8, fmt::base(fmt::char_), 64, 5000, "disk space is getting low",
            "disk + available space (blocks)"),
    ALM_ROW(169, "disk space is very low", 8, fmt::base(fmt::char_), 64, 5000, "disk space is extremely low",
            "disk + available space (blocks)"),
    ALM_ROW(184, "low main memory", 8, fmt::base(fmt::char_), 64, 5000, "low available main memory detected",
            "available vs. threshold (blocks)"),
    ALM_ROW(115, "number of alarms too large", 8, fmt::base(fmt::int16), 32, 0,
            "number of alarms too large for individual reporting", "total number alarms + representative alarm codes"),
};
#undef ALM_ROW

// One past the last completion code. For a registered module, codes 1 to 185 get a definition in
// any case, from a row or made up; 0 and codes from 186 up need one of the module's own or a watch
// row.
constexpr int completionCodes = 186;

// The whole code must match, and the first match wins. As pushDefinition adds at the head, the
// newest of two definitions with the same code is the one found.
AlarmDefinition* ownDefinition(const ExportListItem* item, std::int32_t code)
{
    for (AlarmDefinition* d = item->alarmDefinitions; d != nullptr; d = d->next)
        if (d->almCode == code)
            return d;
    return nullptr;
}

// A zero-filled field of size characters, terminated only when the text is shorter.
void copyText(char* out, std::size_t size, const char* text)
{
    // Clearing first matters when a used field is overwritten: "low" written over "too high" would
    // otherwise read "low high". A null text leaves the field empty.
    std::memset(out, 0, size);
    if (text != nullptr)
        std::memcpy(out, text, strnlen(text, size));
}

} // namespace

namespace almlib {

std::uint32_t definitionCode(std::uint32_t code)
{
    // The link bit is tested first, so it decides when both bits are set. A system word with 0x22
    // in its low byte gives 34, the row for a hardware error.
    if (code & almcode::link)
        return 65;
    if (code & almcode::system)
        return code & 0xFFu;
    return code & almcode::proper;
}

ExportListItem* module(const char* name)
{
    return name != nullptr ? getExportListItem(name) : nullptr;
}

} // namespace almlib

AlarmDefinition* getErrTblADS(int code)
{
    // Only the low 16 bits are compared, so 65536 + 34 finds row 34 too. The caller gets the
    // shared, writable row and not a copy: a change to it shows in later lookups.
    for (AlarmDefinition& row : almErrTblADS)
        if ((row.almCode & 0xFFFF) == (code & 0xFFFF))
            return &row;
    return nullptr;
}

AlarmDefinition* makeADSFromErrorCode(int code)
{
    // The range is checked on the low 16 bits taken as signed: 40000 becomes -25536 and is
    // refused, as 0 and 186 are.
    const auto c = static_cast<std::int16_t>(code);
    if (c <= 0 || c >= completionCodes)
        return nullptr;
    // Each thread its own: the survey and the modules' threads look definitions up at once.
    thread_local AlarmDefinition synthetic;
    // Wipes what this thread's previous call left, pointers included, so the made-up record has no
    // filter and no successor.
    std::memset(&synthetic, 0, sizeof synthetic);
    synthetic.almCode = code;
    synthetic.almDataFormat = fmtNone;
    synthetic.almSeverity = 8;
    synthetic.almOscWindow = 8;
    const char* text = cc2str(c);
    copyText(synthetic.almTag, sizeof synthetic.almTag, text);
    copyText(synthetic.almText, sizeof synthetic.almTag, text);
    std::strcpy(synthetic.devText, "registered device");
    return &synthetic;
}

AlarmDefinition* getAlarmDefinition(const char* module, std::uint32_t code)
{
    // From here on only the reduced code counts, so each link alarm shares the definition of 65.
    const std::uint32_t c = almlib::definitionCode(code);
    const ExportListItem* item = almlib::module(module);
    if (item == nullptr)
        return nullptr;
    // The module's own list goes first, which lets a module replace the wording or severity of a
    // built-in code such as 34.
    if (AlarmDefinition* own = ownDefinition(item, static_cast<std::int32_t>(c)))
        return own;
    if (c > 0 && c < completionCodes) {
        if (AlarmDefinition* row = getErrTblADS(static_cast<int>(c)))
            return row;
        // Unlike the rows above, this record is overwritten by the thread's next lookup that ends
        // here; a caller that keeps it longer must copy it.
        return makeADSFromErrorCode(static_cast<int>(c));
    }
    return almlib::watchDefinition(c);
}

std::uint16_t findSeverity(const char* module, std::uint32_t code)
{
    const std::uint32_t c = almlib::definitionCode(code);
    const AlarmDefinition* found = nullptr;
    // A named module is asked alone, and an unregistered name gives 0. Without a name the
    // registered modules are searched in list order, and the first that defines the code sets the
    // severity.
    if (module != nullptr) {
        const ExportListItem* item = almlib::module(module);
        if (item == nullptr)
            return 0;
        found = ownDefinition(item, static_cast<std::int32_t>(c));
    } else {
        for (const ExportListItem* item = ExportList; item != nullptr && found == nullptr; item = item->next)
            found = ownDefinition(item, static_cast<std::int32_t>(c));
    }
    if (found != nullptr)
        return static_cast<std::uint16_t>(found->almSeverity);
    if (c == 0 || c >= completionCodes)
        return 0;
    const AlarmDefinition* row = getErrTblADS(static_cast<int>(c));
    // A completion code without a row gets 8, the severity makeADSFromErrorCode gives, so both
    // lookups agree.
    return static_cast<std::uint16_t>(row != nullptr ? row->almSeverity : 8);
}

FilterLink* getAlarmFilter(const char* module, std::uint32_t code)
{
    const ExportListItem* item = almlib::module(module);
    if (item == nullptr)
        return nullptr;
    // Only the module's own definitions are asked. Null therefore means an unknown module, no own
    // definition, or a definition without a filter.
    const AlarmDefinition* own = ownDefinition(item, static_cast<std::int32_t>(code & almcode::proper));
    return own != nullptr ? own->filter : nullptr;
}

AlarmDefinition* cloneADS(AlarmDefinition* out, const AlarmDefinition* templ, int code, const char* tag)
{
    if (out == nullptr || templ == nullptr)
        return out;
    // The whole record is copied, its filter and next pointers included: the copy shares the
    // template's filter link and must get a next of its own before it joins a list.
    std::memcpy(out, templ, sizeof *out);
    // A code below 512 does not replace the template's, so passing 0 keeps it. An empty or null
    // tag likewise keeps the template's tag.
    if (code >= 512)
        out->almCode = code;
    if (tag != nullptr && tag[0] != '\0')
        copyText(out->almTag, sizeof out->almTag, tag);
    return out;
}

int isAllowedAlarmDataFormat(int format)
{
    // The remainder makes 24 and 536 the same format: 24 % 256 + 512 and 536 % 256 + 512 both give
    // 536, which is refused. Accepted formats return -1, so callers test for zero or not, never
    // for 1.
    switch (format % 256 + 512) {
    case 536: case 540: case 567: case 568: case 569: case 570: case 571: case 575: case 579: case 766:
        return 0;
    default:
        return -1;
    }
}

void almlib::pushDefinition(ExportListItem* item, AlarmDefinition* definition)
{
    // List and count change under one lock and stay in step. The list owns the record from here
    // on, and freeAlarmDefinitions hands it to std::free, so it must come from calloc or malloc.
    WaitForMutex(hAlmTblMutex, -1);
    definition->next = item->alarmDefinitions;
    item->alarmDefinitions = definition;
    ++item->numAlarmDefinitions;
    ReleaseSystemMutex(hAlmTblMutex);
}

int AppendAlarmInfoTable(const char* module, const AlarmDefinition* definition)
{
    return AppendAlarmInfoTableEx(module, definition, nullptr);
}

namespace {

int appendDefinition(const char* module, const AlarmDefinition* definition, FilterLink* filter)
{
    if (module == nullptr || definition == nullptr)
        return 20;
    // Codes from 512 up can be defined once per module, and a second try gives 135. Lower codes
    // skip this test, since they may well have a built-in row that the module wants to override.
    if (definition->almCode >= 512 && getAlarmDefinition(module, static_cast<std::uint32_t>(definition->almCode)))
        return 135;
    ExportListItem* item = almlib::module(module);
    if (item == nullptr)
        return 86;
    if (definition->almDataLen > 0 && !isAllowedAlarmDataFormat(definition->almDataFormat + 512))
        return 2;
    auto* made = static_cast<AlarmDefinition*>(std::calloc(1, sizeof(AlarmDefinition)));
    if (made == nullptr)
        return 74;
    // Only the leading adsRecordBytes come from the caller. The rest stays zero from calloc until
    // filter is set below and next is set by pushDefinition.
    std::memcpy(made, definition, adsRecordBytes);
    // The window is copied now, so a later change of the global setting does not reach definitions
    // already appended.
    if (made->almOscWindow == 0)
        made->almOscWindow = static_cast<std::uint8_t>(gAlmOscillationWindow);
    // An untagged definition shows the start of its text. A text longer than the tag field leaves
    // the tag without a terminating zero, so readers must bound it, as %.32s does.
    if (made->almTag[0] == '\0')
        std::memcpy(made->almTag, made->almText, sizeof made->almTag);
    made->almOscPinned = 0;
    made->filter = filter;
    almlib::pushDefinition(item, made);
    return 0;
}

} // namespace

int AppendAlarmInfoTableEx(const char* module, const AlarmDefinition* definition, const char* filter)
{
    // The link is obtained before the definition is checked, because a successful append publishes
    // the record with its filter already in place.
    FilterLink* link = filter != nullptr && filter[0] != '\0' ? getFilterLinkFromParsableString(filter) : nullptr;
    const int cc = appendDefinition(module, definition, link);
    if (cc == 0)
        return 0;
    // A refused definition keeps no link: it goes unless others hold the same text's link.
    releaseAlarmFilter(link);
    feclog("LAS: alarm info for %.32s (%d) : %.32s", definition != nullptr ? definition->almTag : "",
           definition != nullptr ? definition->almCode : 0, cc2str(cc));
    return cc;
}

void freeAlarmDefinitions(ExportListItem* item)
{
    if (item == nullptr)
        return;
    // The list is detached under the mutex and freed after it, so whoever takes the mutex next
    // finds an empty list and not a half-freed chain.
    WaitForMutex(hAlmTblMutex, -1);
    AlarmDefinition* d = item->alarmDefinitions;
    item->alarmDefinitions = nullptr;
    item->numAlarmDefinitions = 0;
    ReleaseSystemMutex(hAlmTblMutex);
    while (d != nullptr) {
        // The successor must be read before the record that holds it is freed.
        AlarmDefinition* next = d->next;
        std::free(d);
        d = next;
    }
}
