// The meta properties every registered property has: the names of the devices it addresses
// (".NAM"), its description (".DESC") and its documentation link (".URL"), and the gate
// modifiers that the contract path serves itself.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "serverdb/srvdbase_devregistry.h"
#include "srvquery_internal.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_wildcards.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;
namespace fmt = vask::fmt;

namespace {

// Answers what a client asks about a property by adding a suffix to its name: the handlers cut the
// suffix off a copy of the name and look up what is left. The description and link handlers share
// textMeta, which settles format, length and module before anything is written; they then ask the
// module's query function and, where it has none, the registry. The device name handler answers
// from the property's own device list or through deviceQuery, whose answer it can filter by device
// mask.
constexpr int nameWidth = 64, descriptionWidth = 64;
// In a USTRING the text starts 16 bytes in; the bytes before it are not written here.
constexpr int ustringTextOffset = 16, ustringTextWidth = 80;
// A bit in deviceQuery's result that marks an answer, not an error.
constexpr int withData = 0x4000;

// Cuts name at the first of the suffixes (any case): false when none occurs.
bool cutAt(char* name, std::initializer_list<const char*> suffixes)
{
    // The order of the list decides, not the position in the name: a later suffix is tried only
    // when the earlier ones are absent.
    for (const char* suffix : suffixes)
        if (char* at = const_cast<char*>(stristr(name, suffix))) {
            *at = '\0';
            return true;
        }
    return false;
}

// Where and how long a text answer is: 0, or the code for the output format.
struct TextAnswer {
    int offset = 0;
    int length = 0;
};

// Settles room and returned size without touching the output. A charLimit of 0 means no limit: for
// 200 characters asked, a description gets 64 and a link all 200. The name formats and USTRING
// hold one text, so the returned size becomes one element.
int textAnswer(const Request& r, int charLimit, int ustringLength, TextAnswer* a)
{
    if (r.n < 1)
        return cc_dimension_error;
    if (r.formatOut == fmt::char_) {
        a->length = charLimit > 0 ? std::min(r.n, charLimit) : r.n;
        return 0;
    }
    if (r.formatOut == fmt::name16 || r.formatOut == fmt::name32 || r.formatOut == fmt::name48 || r.formatOut == fmt::name64) {
        a->length = nameFormatWidth(r.formatOut);
        answerSize(r.c, 1);
        return 0;
    }
    if (r.formatOut == fmt::ustring) {
        a->offset = ustringTextOffset;
        a->length = ustringLength;
        answerSize(r.c, 1);
        return 0;
    }
    return cc_illegal_format;
}

// What a description or link answer needs: the base name, where the text goes and the module.
struct TextMeta {
    char base[nameWidth + 1];
    TextAnswer a;
    ExportListItem* item = nullptr;
    char* out = nullptr;
};

// 0, or the code that ends the call.
int textMeta(const Request& r, std::initializer_list<const char*> suffixes, int charLimit, int ustringLength,
             void* dataOut, TextMeta* t)
{
    touchStkMetaData(r.c);
    // Both arrays have 65 bytes, so the terminator is copied too.
    std::memcpy(t->base, r.property, sizeof t->base);
    if (!cutAt(t->base, suffixes))
        return cc_illegal_property;
    if (const int cc = textAnswer(r, charLimit, ustringLength, &t->a))
        return cc;
    t->item = getExportListItem(r.eqm);
    if (t->item == nullptr)
        return cc_nonexistent_element;
    // Set last: out is valid only when textMeta returns 0.
    t->out = static_cast<char*>(dataOut) + t->a.offset;
    return 0;
}

// '#' and a number, or a name of the list, sets where a property's own device list starts.
int listStart(const char* device, const char (*names)[64], int count)
{
    long number = 0;
    // A negative number starts at the first name and one past the end at count, which leaves
    // nothing to list. With 5 names "#2" starts at index 2 and lists three.
    if (deviceNumberForm(device, &number))
        return number < 0 ? 0 : static_cast<int>(std::min<long>(number, count));
    if (device[0] != '\0')
        for (int i = 0; i < count; ++i)
            if (strncasecmp(names[i], device, nameWidth) == 0)
                return i;
    // An unknown name is no error: the list starts at its beginning.
    return 0;
}

// Keeps element i of the answer while device i passes the mask, closing the gaps.
int keepPassing(const ExportListItem* item, char* out, int width, int answered, std::uint32_t mask, bool online)
{
    // The answer must start at device 0 and have no gaps, since element i is judged by the mask of
    // device i. Both limits keep the reads inside the device table.
    const int devices = std::min(item->numDevices, vask::deviceCapacityOf(item));
    int kept = 0;
    for (int i = 0; i < answered && i < devices; ++i) {
        const std::uint32_t word = vask::loadDeviceMask(vask::deviceTableOf(item)[i]);
        // A device whose mask word is 0 belongs to no group and passes any mask.
        if ((word != 0 && (word & mask) == 0) || (online && (word & deviceOffline)))
            continue;
        // kept never exceeds i, so a move goes towards the front and overwrites no element still
        // to be examined.
        if (kept != i)
            std::memmove(out + static_cast<long>(kept) * width, out + static_cast<long>(i) * width,
                         static_cast<std::size_t>(width));
        ++kept;
    }
    // Clears the places left at the end: if device 1 of 4 fails, elements 0, 2 and 3 move together
    // and the fourth is zeroed.
    std::memset(out + static_cast<long>(kept) * width, 0, static_cast<std::size_t>(answered - kept) * width);
    return kept;
}

} // namespace

// Succeeds without reading its input or writing an answer.
int gateFunction(Contract*, void*, void*)
{
    return 0;
}

// Serves three forms of the name. With ".DMASK.<number>" or ".ONLINE" the module's device list is
// filtered; otherwise a property with a device list of its own answers from that, and the rest is
// left to deviceQuery.
int NAMQueryFunction(Contract* contract, void* dataIn, void* dataOut)
{
    const Request r(contract);
    if (const int cc = r.refused(true))
        return cc;
    ExportListItem* item = r.item;
    touchStkMetaData(contract);
    const int width = getStringFormatLength(r.formatOut - fmt::byte_offset, r.n, 0);
    if (width < 0)
        return cc_illegal_format;
    char base[nameWidth + 1];
    std::memcpy(base, r.property, sizeof base);
    // The suffix has to go first, so that the mask's number ends the text: "TEMP.DMASK.0x3.NAM"
    // becomes "TEMP.DMASK.0x3", which gives mask 3.
    cutAt(base, {".NAM"});
    std::uint32_t mask = 0;
    bool masked = false, online = false;
    if (char* at = std::strstr(base, ".DMASK.")) {
        *at = '\0';
        // Skips the 7 characters of ".DMASK."; only the first of them was overwritten. Base 0
        // reads "0x10" as 16 and "010" as 8.
        mask = static_cast<std::uint32_t>(std::strtoul(at + 7, nullptr, 0));
        masked = true;
    } else if (char* at = std::strstr(base, ".ONLINE")) {
        *at = '\0';
        // All bits but the highest, so that the offline bit is what mainly decides in keepPassing.
        mask = 0x7FFFFFFF;
        online = true;
    }
    if (masked || online) {
        // The contract keeps the emptied name: its answer is the whole list, filtered.
        if (std::strchr(r.device, '*') != nullptr)
            std::memset(contract->header.device, 0, sizeof contract->header.device);
    } else if (const PropertyListStruct* entry = AssignDeviceListFromProperty(item->localName, base);
               entry != nullptr && entry->deviceList != nullptr && entry->numDeviceListEntries > 0) {
        const int count = entry->numDeviceListEntries;
        auto* out = static_cast<char*>(dataOut);
        int written = 0;
        for (int i = listStart(r.device, entry->deviceList, count); written < r.n && i < count; ++i, ++written)
            putText(out + static_cast<long>(written) * width, width, entry->deviceList[i], nameWidth);
        answerSize(contract, written);
        return 0;
    }
    int result = deviceQuery(contract, dataIn, dataOut);
    // The whole result is dropped, not just the bit, so that the answer can be filtered below.
    if (result & withData)
        result = 0;
    if (result == 0 && (masked || online) && vask::deviceTableOf(item) != nullptr) {
        // deviceQuery may have changed the contract's size; the size asked for on entry still
        // bounds what is touched.
        const int answered = std::min<int>(r.n, static_cast<int>(contract->sizeElements));
        answerSize(contract, keepPassing(item, static_cast<char*>(dataOut), width, answered, mask, online));
    }
    return result;
}

// Looks in three places in turn: the records of the legacy query function, those of the current
// one, then the registry. The first match gives the text.
int DESCQueryFunction(Contract* contract, void*, void* dataOut)
{
    const Request r(contract);
    TextMeta t;
    if (const int cc = textMeta(r, {".DESC", ".DSC"}, descriptionWidth, descriptionWidth, dataOut, &t))
        return cc;
    for (const bool legacy : {true, false}) {
        QueryRecords records;
        const int cc = records.load(t.item, r.device, legacy);
        // Negative means this function gave no list, so the next source is tried.
        if (cc < 0)
            continue;
        // A missing array or an empty list ends the search here; the registry is not asked.
        if (cc != 0 || records.count() == 0)
            return cc;
        for (int i = 0; i < records.count(); ++i)
            if (const QueryRecord q = records.record(i); q.names(t.base)) {
                putText(t.out, t.a.length, q.description, descriptionWidth);
                return 0;
            }
    }
    if (const PropertyListStruct* entry = firstPropertyEntry(t.item, t.base, false)) {
        putText(t.out, t.a.length, entry->description, descriptionWidth);
        return 0;
    }
    return cc_illegal_property;
}

// A module with a query function answers "none" for a listed set of records without checking that
// the property is among them. Only a module without one is looked up in the registry, where an
// unknown property is an error.
int URLQueryFunction(Contract* contract, void*, void* dataOut)
{
    static constexpr char none[] = "none";
    const Request r(contract);
    TextMeta t;
    if (const int cc = textMeta(r, {".URL"}, 0, ustringTextWidth, dataOut, &t))
        return cc;
    // Query records carry no link.
    QueryRecords records;
    if (const int cc = records.loadFirst(t.item, r.device); cc >= 0) {
        if (cc == 0 && records.count() > 0)
            putText(t.out, t.a.length, none, sizeof none);
        return cc;
    }
    const PropertyListStruct* entry = firstPropertyEntry(t.item, t.base, false);
    if (entry == nullptr)
        return cc_illegal_property;
    // The answer's length is also the limit for reading the link: one of 100 characters is cut to
    // 80 in a USTRING.
    if (entry->url != nullptr)
        putText(t.out, t.a.length, entry->url, t.a.length);
    else
        putText(t.out, t.a.length, none, sizeof none);
    return 0;
}
