// What every handler of the srvquery unit reads of its contract and how it writes texts.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "serverdb/srvdbase_devregistry.h"
#include "srvquery_internal.h"
#include "vask/srvdbase_devices.h"
#include "vask/srveng_stock.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "srvquery_access_bits.h"

namespace vask::query {

namespace {

// Reads exactly width bytes and writes one more, so the target needs width + 1 bytes.
void terminatedCopy(char* to, const char* from, std::size_t width)
{
    std::memcpy(to, from, width);
    to[width] = '\0';
}

} // namespace

// The header stores formats relative to byte_offset. Adding it back lets handlers compare
// formatOut and formatIn directly with the fmt constants, while code that reads the header itself
// must use fmt::base.
Request::Request(Contract* contract)
    : c(contract), h(contract->header), item(contract->eqmEntry), n(static_cast<int>(contract->sizeElements)),
      formatOut(fmt::byte_offset + contract->header.outputFormat), formatIn(fmt::byte_offset + contract->header.inputFormat),
      sizeIn(contract->header.inputSize), write((contract->header.access & accessWrite) != 0)
{
    // Header texts have fixed widths; these terminated copies can be handed to functions that
    // expect C strings.
    terminatedCopy(property, h.property, 64);
    terminatedCopy(device, h.device, 64);
    terminatedCopy(eqm, h.eqm, 6);
}

// A missing module entry is reported before a missing output size. Callers that write no output
// pass false to skip the second test.
int Request::refused(bool sizeNeeded) const
{
    if (item == nullptr)
        return cc_nonexistent_element;
    return sizeNeeded && n == 0 ? cc_illegal_read_write : 0;
}

// A result of 0 means the format is no name format, which callers use as a test. NAME8 counts only
// for callers that ask for it.
int nameFormatWidth(int format, bool withName8)
{
    switch (format) {
    case fmt::name8: return withName8 ? 8 : 0;
    case fmt::name16: return 16;
    case fmt::name32: return 32;
    case fmt::name48: return 48;
    case fmt::name64: return 64;
    default: return 0;
    }
}

bool isTextFormat(int format)
{
    return format == fmt::char_ || nameFormatWidth(format) != 0;
}

// Pads with zeros, but a text that fills the field gets no terminator: "abcdef" becomes "abcd" in
// a length of 4, and gets two zero bytes after it in a length of 8. A missing text leaves the
// field blank.
void putText(void* out, int length, const char* text, int sourceWidth)
{
    if (out == nullptr || length <= 0)
        return;
    auto* bytes = static_cast<char*>(out);
    std::memset(bytes, 0, static_cast<std::size_t>(length));
    if (text == nullptr || sourceWidth <= 0)
        return;
    // The smaller width bounds the scan, so a source without a terminator is not read past its own
    // field.
    const std::size_t n = strnlen(text, static_cast<std::size_t>(sourceWidth < length ? sourceWidth : length));
    std::memcpy(bytes, text, n);
}

// Refuses tabs and line breaks among the control characters. The unsigned cast keeps bytes from
// 0x80 up from looking negative and being refused. Empty text passes.
bool isOneLine(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20)
            return false;
    return true;
}

// Stricter than isOneLine: the comma and the delete character are refused too. Empty text passes
// here as well.
bool fitsCsvField(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f || *p == ',')
            return false;
    return true;
}

void answerSize(Contract* contract, int size)
{
    assignStkMetaData(contract, 0.0, 0, 0, size);
}

// Passes the code through so that a handler can end with this call. Three rows of ten asked set
// the size to 3; a full answer or an error leaves the size alone.
int answerRows(Contract* contract, int code, int rows, int asked)
{
    if (code == 0 && rows < asked)
        answerSize(contract, rows);
    return code;
}

// "#12" gives 12, while "#", "#12a" and a number too large for a long are refused and leave the
// output unchanged. A sign is accepted, so "#-3" gives -3 and the range is the caller's to check.
bool deviceNumberForm(const char* device, long* number)
{
    if (device[0] != '#' || device[1] == '\0')
        return false;
    char* end = nullptr;
    // strtol does not reset errno on success, so an old ERANGE would make a good number look too
    // large.
    errno = 0;
    const long value = std::strtol(device + 1, &end, 10);
    if (end == device + 1 || *end != '\0' || errno == ERANGE)
        return false;
    *number = value;
    return true;
}

// Returns a device number from 0 up or a negated code, so callers must test the sign. The request
// is checked first because the module entry is used below.
int addressedDevice(const Request& r, bool sizeNeeded, bool needTable)
{
    constexpr int noTable = -160;
    if (const int cc = r.refused(sizeNeeded))
        return -cc;
    const ExportListItem* item = r.item;
    const int number = GetDeviceNumber(r.eqm, r.device);
    if (number == noTable && needTable)
        return -cc_not_initialized;
    // The number must lie below both the device count and the table's capacity, since either may
    // be the smaller.
    if (number < 0 || number >= item->numDevices || number >= vask::deviceCapacityOf(item))
        return -cc_illegal_device;
    if (vask::deviceTableOf(item) == nullptr)
        return needTable ? -cc_not_initialized : -cc_illegal_device;
    return number;
}

// Returns 0 on success, a code on failure, and -1 only when the module has no query function of
// the requested kind. Earlier results are dropped first, so at most one of the two row pointers is
// set.
int QueryRecords::load(ExportListItem* item, const char* device, bool legacy)
{
    rows_ = nullptr;
    legacy_ = nullptr;
    count_ = 0;
    int found = 0;
    if (legacy) {
        if (item->xPropertyQueryFunction == nullptr)
            return -1;
        XPrpQueryRow* rows = nullptr;
        found = item->xPropertyQueryFunction(device, &rows);
        legacy_ = rows;
    } else {
        if (item->propertyQueryFunction == nullptr)
            return -1;
        PrpQueryRow* rows = nullptr;
        found = item->propertyQueryFunction(device, &rows);
        rows_ = rows;
    }
    if (rows_ == nullptr && legacy_ == nullptr)
        return cc_illegal_property;
    // Zero rows return 0 with an empty set, so success does not promise a record; a negative
    // number is a negated code.
    if (found < 1)
        return -found;
    count_ = found;
    return 0;
}

// Falls back to the other kind only when the legacy function is absent. An error from the legacy
// function is final, and -1 means the module has neither.
int QueryRecords::loadFirst(ExportListItem* item, const char* device)
{
    const int cc = load(item, device, true);
    return cc >= 0 ? cc : load(item, device, false);
}

// Compares at most the property field's width, ignoring case, so a name that fills the field needs
// no terminator.
bool QueryRecord::names(const char* name) const
{
    return strncasecmp(property, name, static_cast<std::size_t>(propertyWidth)) == 0;
}

// The pointer set by load tells which row type to read, and both give the same record. The index
// must lie below the loaded count; it is not checked here.
QueryRecord QueryRecords::record(int i) const
{
    if (legacy_ != nullptr) {
        const XPrpQueryRow& r = legacy_[i];
        return {r.property, sizeof r.property, r.description, r.units, r.min, r.max, r.graphType, r.rangeUnits,
                r.rangeMin, r.rangeMax};
    }
    const PrpQueryRow& r = rows_[i];
    return {r.property, sizeof r.property, r.description, r.units, r.min, r.max, r.graphType, r.rangeUnits,
            r.rangeMin, r.rangeMax};
}

} // namespace vask::query
