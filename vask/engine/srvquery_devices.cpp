// The device list of a module ("DEVICES"), its number ("NDEVICES") and its device groups.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "serverdb/srvdbase_devregistry.h"
#include "srvquery_internal.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_wildcards.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_formats.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;
namespace fmt = vask::fmt;

namespace {

constexpr int withData = 0x4000;
// The size a client must offer: two texts of 32 and three of 64 bytes make 256, and the four
// 4-byte numbers bring it to 272.
constexpr int deviceRecordSize = 272;
constexpr int nameWidth = 64;

// "DEVQSr5": what a client learns of one device.
struct DeviceRecord {
    char context[32];
    char server[32];
    char name[64];
    char description[64];
    char location[64];
    float zPosition;
    std::int32_t mask;
    std::int32_t region;
    std::int32_t number;
};
// The record is copied out as raw bytes, so its layout is what the client reads. A changed field
// or added padding must stop the build.
static_assert(sizeof(DeviceRecord) == deviceRecordSize, "DEVQSr5 record");

int deviceRecord(const Request& r, ExportListItem* item, void* out)
{
    if (std::strncmp(r.h.outputTag, "DEVQSr5", sizeof r.h.outputTag) != 0)
        return cc_invalid_structure_tag;
    // A failed lookup, a number past the devices in use and one past the table all end as an
    // illegal device, so the slot read below has a valid index.
    const int number = GetDeviceNumber(item->localName, r.device);
    if (number < 0 || number >= item->numDevices || number >= vask::deviceCapacityOf(item) ||
        vask::deviceTableOf(item) == nullptr)
        return cc_illegal_device;
    // The size of a structure's answer counts bytes.
    if (r.n < deviceRecordSize)
        return cc_dimension_error;
    // The record starts as all zeros, so no stray stack bytes are sent out.
    DeviceRecord record{};
    std::memcpy(record.context, item->context, sizeof record.context);
    std::memcpy(record.server, item->exportName, sizeof record.server);
    // A module renames, sets and removes its devices and grows its table from its own threads:
    // the slot is read under the attributes' lock, in the table in force (a slot loaded before
    // it may be of a replaced table, whose texts a removal freed since).
    vask::readDeviceSlot(item, number, [&record](const EqmDeviceEntry& slot) {
        putText(record.name, nameWidth, slot.name, nameWidth);
        putText(record.description, nameWidth, slot.description, nameWidth);
        putText(record.location, nameWidth, slot.location, nameWidth);
        record.zPosition = vask::loadDeviceZPosition(slot);
        // Here the mask goes out whole, with the off-line bit that the mask attribute's own answer
        // strips.
        record.mask = static_cast<std::int32_t>(vask::loadDeviceMask(slot));
        record.region = vask::loadDeviceRegion(slot);
    });
    record.number = number;
    std::memcpy(out, &record, sizeof record);
    touchStkMetaData(r.c);
    // A client may offer more than one record's size, but exactly one record is returned.
    answerSize(r.c, deviceRecordSize);
    return 0;
}

// Which devices a wildcard request leaves out.
struct Filter {
    bool wildcard = false;
    // Set only for a pattern with text around the '*'. A bare "*" matches every name and needs no
    // comparison.
    bool tokens = false;
    std::uint32_t mask = 0;
    char prefix[wildcardTokenWidth + 1] = {}, suffix[wildcardTokenWidth + 1] = {}, infix[wildcardTokenWidth + 1] = {};

    bool leavesOut(const EqmDeviceEntry& slot, const char* name) const
    {
        // Without a wildcard nothing is left out, so a plain list also shows devices that are off
        // line.
        if (!wildcard)
            return false;
        const std::uint32_t own = vask::loadDeviceMask(slot);
        if (own & deviceOffline)
            return true;
        // A device whose own mask is 0 belongs to no particular set and passes any requested mask.
        // With a requested mask of 6, own masks 4 and 0 stay in the list and 1 is left out.
        if (mask != 0 && own != 0 && (own & mask) == 0)
            return true;
        return tokens && !wildcardMatches(name, prefix, static_cast<int>(std::strlen(prefix)), suffix,
                                          static_cast<int>(std::strlen(suffix)), infix,
                                          static_cast<int>(std::strlen(infix)));
    }
};

int readFilter(const Request& r, const void* in, Filter* f)
{
    f->wildcard = std::strchr(r.device, '*') != nullptr;
    // A request without '*' has its input ignored altogether, since only wildcard lists are
    // filtered.
    if (!f->wildcard)
        return 0;
    // Exactly one integer is taken as a mask. Any other input size leaves the mask at 0, which
    // switches that test off.
    if (r.sizeIn == 1) {
        if (r.formatIn != fmt::int32 && r.formatIn != fmt::uint32)
            return cc_illegal_format;
        if (in == nullptr)
            return cc_illegal_read_write;
        std::memcpy(&f->mask, in, sizeof f->mask);
    }
    if (std::strcmp(r.device, "*") != 0) {
        f->tokens = true;
        getWildcardTokens(r.device, f->prefix, f->suffix, f->infix);
    }
    return 0;
}

// The answer being written: fixed-width slots, or names packed one behind the other.
struct List {
    char* out;
    int n;
    int width;   // 0: packed
    int produced = 0;
    int length = 0;  // characters of the packed list

    // False when the name no longer fits a packed list.
    bool add(const char* name)
    {
        // This branch does not test for room: the caller must stop once produced reaches n.
        if (width > 0) {
            putText(out + static_cast<long>(produced) * width, width, name, nameWidth);
            ++produced;
            return true;
        }
        const int len = static_cast<int>(strnlen(name, nameWidth));
        // The test reserves a byte for the terminator. With n at 10 and "ABCD" already stored,
        // length is 5: "EFGH" still fits and brings it to 10, while "EFGHI" does not.
        if (length + len >= n)
            return false;
        std::memcpy(out + length, name, static_cast<std::size_t>(len));
        out[length + len] = '\0';
        // The terminator is counted as well, because it is what separates one name from the next.
        length += len + 1;
        ++produced;
        return true;
    }
};

// The width of the list's slots (0 for the packed list), or a negated code.
int listWidth(const Request& r)
{
    if (r.formatOut == fmt::string) {
        // The tag field may be filled to its end, and strtol needs a terminator. For this format
        // the tag must hold a positive number in text form.
        char count[sizeof r.h.outputTag + 1] = {};
        std::memcpy(count, r.h.outputTag, sizeof r.h.outputTag);
        return std::strtol(count, nullptr, 10) > 0 ? 0 : -cc_illegal_format;
    }
    if (r.formatOut == fmt::name8 || r.formatOut == fmt::name16 || r.formatOut == fmt::name32 || r.formatOut == fmt::name64)
        return nameFormatWidth(r.formatOut);
    return -cc_illegal_format;
}

} // namespace

int deviceQuery(Contract* contract, void* dataIn, void* dataOut)
{
    const Request r(contract);
    if (const int cc = r.refused(true))
        return cc;
    ExportListItem* item = r.item;
    // A device given by number sets where the list begins; a negative number is raised to 0 so
    // that the loop does not index before the table.
    long start = 0;
    if (deviceNumberForm(r.device, &start) && start < 0)
        start = 0;
    Filter filter;
    // The filter is read before the branch for the structure, so an invalid mask with a wildcard
    // is refused there too.
    if (const int cc = readFilter(r, dataIn, &filter))
        return cc;
    if (r.formatOut == fmt::struct_)
        return deviceRecord(r, item, dataOut);
    const int width = listWidth(r);
    if (width < 0)
        return -width;
    touchStkMetaData(contract);
    List list{static_cast<char*>(dataOut), r.n, width};
    const bool otherPattern = filter.tokens;
    // A module without a device table is bounded by its device count alone. Its devices then take
    // the branch for missing names below.
    const int devices = vask::deviceTableOf(item) != nullptr
                            ? std::min(item->numDevices, vask::deviceCapacityOf(item))
                            : item->numDevices;
    for (long i = start; list.produced < r.n && i < devices; ++i) {
        // The module names and removes its devices from its own threads: each name is copied
        // under the attributes' lock, from the table in force.
        vask::DeviceNameCopy seen{};
        const bool inTable = vask::copyDeviceName(item, static_cast<int>(i), &seen);
        if (seen.reserved)
            continue;
        if (!inTable || seen.name[0] == '\0') {
            // With a pattern an unnamed device cannot match, so the search goes on to later ones.
            // Otherwise the first unnamed device ends the list.
            if (otherPattern)
                continue;
            // A device without name stands in the list by its number, counted from the first
            // device looked at.
            char number[24];
            // The number is relative to the start: if the list begins at device 3 and device 5 has
            // no name, the text is "#2".
            std::snprintf(number, sizeof number, "#%ld", i - start);
            // In fixed-width slots the number appears only when it would be the sole entry; after
            // any real name the list just ends. A packed list may carry it behind names when there
            // is room.
            if (width > 0 && list.produced == 0)
                list.add(number);
            else if (width == 0 && list.length + 7 < r.n)
                list.add(number);
            break;
        }
        // The table is indexed only after the name copy has confirmed that the device lies within
        // it.
        if (filter.leavesOut(vask::deviceTableOf(item)[i], seen.name))
            continue;
        if (!list.add(seen.name))
            break;
    }
    // A packed list reports its length in characters, terminators included, and always sets it.
    // Slots report the number of entries, and only when fewer were produced than requested.
    if (list.produced < r.n || width == 0)
        answerSize(contract, width == 0 ? list.length : list.produced);
    // The list has been filled in even when a nonzero code is returned. The flag is combined with
    // the code for modules whose properties can have device lists of their own.
    return item->hasPropertyDeviceLists ? withData | cc_has_query_function : 0;
}

int ndeviceQuery(Contract* contract, void* dataIn, void* dataOut)
{
    const Request r(contract);
    if (const int cc = r.refused(false))
        return cc;
    ExportListItem* item = r.item;
    // Reserved devices are not counted, just as the device list skips them.
    int count = item->numDevices - getNumReservedDevices(item);
    if (r.sizeIn != 0) {
        if (!isTextFormat(r.formatIn))
            return cc_illegal_format;
        if (dataIn == nullptr)
            return cc_illegal_read_write;
        // For plain characters the input size is the text's length; for a name format the width
        // comes from the format itself. The copy stops at 64, which leaves the last byte as
        // terminator.
        const int width = r.formatIn == fmt::char_ ? r.sizeIn : nameFormatWidth(r.formatIn);
        char property[nameWidth + 1] = {};
        if (width > 0)
            std::memcpy(property, dataIn, static_cast<std::size_t>(width < nameWidth ? width : nameWidth));
        const PropertyListStruct* entry = GetPropertyListStruct(item->localName, property, r.device);
        if (entry == nullptr)
            return cc_illegal_property;
        // A property with its own device list replaces the module's count. One without such a list
        // keeps it, so the request still succeeds.
        if (entry->deviceList != nullptr && entry->numDeviceListEntries > 0)
            count = entry->numDeviceListEntries;
    }
    touchStkMetaData(contract);
    return T_numQuery(&contract->header, dataOut, count);
}

namespace {

// On entry count holds the number of rows that names can take; the lister replaces it with the
// number it reports.
typedef int (*GroupLister)(const Request& r, char (*names)[64], int* count);

int groups(Contract* contract, void* dataOut, GroupLister list)
{
    const Request r(contract);
    if (const int cc = r.refused(true))
        return cc;
    // The lister writes straight into the client's buffer in rows of 64 characters, so no other
    // width can be accepted.
    if (r.formatOut != fmt::name64)
        return cc_illegal_format;
    touchStkMetaData(contract);
    int count = r.n;
    const int cc = list(r, static_cast<char(*)[64]>(dataOut), &count);
    return answerRows(contract, cc, count, r.n);
}

} // namespace

int deviceGroupQuery(Contract* contract, void*, void* dataOut)
{
    // The request's device name is used as the name of the group whose members are listed.
    return groups(contract, dataOut, [](const Request& r, char(*names)[64], int* count) {
        return GetGroupDeviceMembers(r.item->localName, r.device, names, count);
    });
}

int deviceGroupsQuery(Contract* contract, void*, void* dataOut)
{
    // Here the device name is not used: the groups of the whole module are listed.
    return groups(contract, dataOut, [](const Request& r, char(*names)[64], int* count) {
        return GetDeviceGroups(r.item->localName, names, count);
    });
}
