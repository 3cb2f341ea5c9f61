// The property and device names of a server, from the server or, for a module of this
// process, from its device table.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "serverdb/srvdbase_devregistry.h"
#include "toolkit_query.h"
#include "vask/addrtbl.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/dblib_addr.h"
#include "vask/dbtools_registry_entries.h"
#include "vask/srvdbase_exports.h"
#include "vask/toolkit.h"
#include "vask/toolkit_prpquery_rows.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;

namespace {

using namespace vask::codes;
// An element is 96 bytes with its text from byte 16 on, which leaves 80 for the text; a name slot
// takes the first 64.
constexpr int ustringSize = 96, ustringTextOffset = 16;
constexpr std::size_t serverArgumentLength = 128;
// With ".NAM" added, 59 characters make 63, which stays within a 64-character name. A longer
// property is not used and the plain DEVICES list is asked for.
constexpr std::size_t longestListedProperty = 59;

bool present(const char* text)
{
    return text != nullptr && text[0] != '\0';
}

bool emptySlot(const char* names, int slot, int width)
{
    return names[static_cast<std::size_t>(slot) * static_cast<std::size_t>(width)] == '\0';
}

// The first devices of a module of this process, cut to width characters: the number copied.
int localDevices(const ExportListItem* module, char* names, int capacity, int width, int mask, bool masked)
{
    int n = 0;
    for (int k = 0; k < module->numDevices && k < capacity; ++k) {
        const EqmDeviceEntry* table = vask::deviceTableOf(module);
        const EqmDeviceEntry& device = table[k];
        const std::uint32_t deviceMask = vask::loadDeviceMask(device);
        // A device is left out only when both masks are nonzero and share no bit. With mask 0x2, a
        // device mask of 0x5 is skipped while 0x2 or 0 is listed.
        if (masked && mask != 0 && deviceMask != 0 && (deviceMask & static_cast<std::uint32_t>(mask)) == 0)
            continue;
        // Names are reached from the first entry's name, 64 characters per device. With a width of
        // 16 a longer name is cut and its slot has no terminator.
        std::memcpy(names + static_cast<std::size_t>(n) * static_cast<std::size_t>(width),
                    table[0].name + static_cast<std::size_t>(k) * 64, static_cast<std::size_t>(width));
        ++n;
    }
    return n;
}

// A module without a device table counts as not local, so its server is asked over a link instead.
const ExportListItem* localModule(const char* server)
{
    const ExportListItem* module = getExportListItem(server);
    return module != nullptr && vask::deviceTableOf(module) != nullptr ? module : nullptr;
}

// A module of this process lists its own devices (true, count set) instead of being asked.
bool listedLocally(const char* server, char* names, int capacity, int width, int* count)
{
    const ExportListItem* module = localModule(server);
    if (module == nullptr)
        return false;
    *count = localDevices(module, names, capacity, width, 0, false);
    return true;
}

// The texts of USTRING elements read from device into at most capacity NAME64 slots: the
// read's code; count the names stored.
int readMemberTexts(const char* device, const char* property, int elements, char* names64, int capacity, int* count)
{
    if (elements < 1)
        return cc_buffer_too_small;
    std::vector<unsigned char> buffer;
    try {
        buffer.assign(static_cast<std::size_t>(elements) * ustringSize, 0);
    } catch (const std::bad_alloc&) {
        // The element count can come from a server's answer, so a failed allocation becomes a
        // return code rather than an exception leaving the toolkit.
        return cc_out_of_local_memory;
    }
    DTYPE out = object(static_cast<std::uint32_t>(elements), fmt::ustring, buffer.data());
    const int cc = ExecLinkEx(device, property, &out, nullptr, readCounted, timeoutMs);
    // The names and the count are written only after this test, so a failed read leaves the
    // caller's list as it was. expandGroups relies on that and ignores the code.
    if (!delivered(cc))
        return cc;
    int n = static_cast<int>(out.elemCount);
    n = n < elements ? n : elements;
    n = n < capacity ? n : capacity;  // never beyond the caller's array
    for (int k = 0; k < n; ++k) {
        char* slot = names64 + static_cast<std::size_t>(k) * 64;
        std::memset(slot, 0, 64);
        const char* text = reinterpret_cast<const char*>(buffer.data()) + static_cast<std::size_t>(k) * ustringSize +
                           ustringTextOffset;
        // The text is cut at 64 characters; one that long fills the slot without a terminator.
        std::memcpy(slot, text, strnlen(text, 64));
    }
    *count = n;
    return 0;
}

// A server seen through the first protocol lists device groups: their members (or, without a
// group, the property's devices) take the place of the names.
void expandGroups(const char* server, const char* property, char* names64, int capacity, int* count)
{
    char path[serverArgumentLength + 2];
    std::snprintf(path, sizeof path, "%.128s", server);
    // Drops the device part before the slash is added: "/CTX/SRV/#0" becomes "/CTX/SRV/", ready
    // for a device name or "*".
    if (char* cut = std::strstr(path, "/#0"); cut != nullptr)
        *cut = '\0';
    std::strcat(path, "/");
    for (int k = 0; k < *count; ++k) {
        const char* name = names64 + static_cast<std::size_t>(k) * 64;
        if (std::strncmp(name, "DEVGRP", 6) != 0)
            continue;
        char device[serverArgumentLength + 2 + 64 + 1];
        std::snprintf(device, sizeof device, "%s%.64s", path, name);
        PrpQueryRow row{};
        void* rows = &row;
        int n = 1;
        // A group that does not know the property is passed over and the next one is tried.
        if (GetSystemPropertyInformation(device, property, &rows, &n) != 0 || n < 1)
            continue;
        char members[64 + 8 + 1];
        std::snprintf(members, sizeof members, "%.64s.MEMBERS", property);
        // The first group that knows the property decides the result. Its members overwrite
        // names64, the list being walked, so the loop must not go on afterwards.
        readMemberTexts(device, members, row.sizeOut, names64, capacity, count);
        return;
    }
    char all[serverArgumentLength + 2 + 1];
    // No group fitted: the property is read from the wildcard device, with as many elements as
    // there were names.
    std::snprintf(all, sizeof all, "%s*", path);
    readMemberTexts(all, property, *count, names64, capacity, count);
}

} // namespace

// Asks for up to three property lists and stores them one behind the other in names64. *count is
// the capacity on entry and the total on success; if one list fails, its code is returned and
// *count stays as it was.
int GetSystemPropertiesEx(const char* server, char* names64, int* count, int mask)
{
    if (server == nullptr || names64 == nullptr || count == nullptr)
        return cc_argument_list_error;
    const int capacity = shortCapacity(count);
    if (capacity < 1)
        return cc_buffer_too_small;
    if (mask == 0)
        mask = 1;
    const struct {
        int bit;
        const char* list;
    } lists[] = {{0x1, "PROPERTIES"}, {0x2, "STOCKPROPS"}, {0x4, "METAPROPS"}};
    // Kept across the lists: a format that queryNames settles on for one list is where the next
    // one starts.
    int format = fmt::name64;
    int stored = 0;
    int cc = 0;
    // Mask 0x5 asks for PROPERTIES and then METAPROPS. A list is passed over once the array is
    // full, and a mask with none of the three bits gives a count of 0 and code 0.
    for (const auto& l : lists) {
        if ((mask & l.bit) == 0 || stored >= capacity)
            continue;
        char* at = names64 + static_cast<std::size_t>(stored) * 64;
        std::uint32_t received = 0;
        cc = queryNames(server, l.list, &format, fmt::name32, at, static_cast<std::uint32_t>(capacity - stored), nullptr,
                        readForcedCounted, &received);
        if (!delivered(cc))
            return cc;
        int n = static_cast<int>(received);
        n = n < capacity - stored ? n : capacity - stored;
        // Names that came in 32 characters are spread to 64 in place, before stored moves on and
        // the next list is written behind them.
        if (format == fmt::name32)
            augmentNameSize(fmt::name32, at, n, 1);
        stored += n;
    }
    *count = stored;
    return cc;
}

int GetSystemProperties(const char* server, char* names64, int* count)
{
    return GetSystemPropertiesEx(server, names64, count, 1);
}

namespace {

// A list of names answered by the server (0 also with bit 0x4000).
int listOf(const char* server, const char* property, int format, char* names, int* count)
{
    DTYPE out = object(static_cast<std::uint32_t>(shortCapacity(count)), format, names);
    const int cc = ExecLinkEx(server, property, &out, nullptr, readForcedCounted, timeoutMs);
    if (!delivered(cc))
        return cc;
    // *count still holds the capacity here, so the server's number is cut to it before it replaces
    // it.
    const int n = static_cast<int>(out.elemCount);
    *count = n < shortCapacity(count) ? n : shortCapacity(count);
    return 0;
}

} // namespace

int GetDeviceProperties(const char* server, char* names32, int* count)
{
    if (server == nullptr || names32 == nullptr || count == nullptr)
        return cc_argument_list_error;
    if (shortCapacity(count) < 1)
        return cc_buffer_too_small;
    return listOf(server, "PROPS", fmt::name32, names32, count);
}

// The property narrows the list only when a server is asked; a module of this process lists its
// devices whatever the property is.
int GetDeviceNamesEx(const char* server, const char* property, char* names16, int* count)
{
    if (server == nullptr || names16 == nullptr || count == nullptr)
        return cc_argument_list_error;
    const int capacity = shortCapacity(count);
    if (capacity < 1)
        return cc_buffer_too_small;
    if (listedLocally(server, names16, capacity, 16, count))
        return 0;
    // Room for 27 characters, ".NAM" and the terminator. A longer property leaves the query at
    // DEVICES.
    char query[27 + 4 + 1] = "DEVICES";
    if (property != nullptr && std::strlen(property) <= 27)
        std::snprintf(query, sizeof query, "%s.NAM", property);
    return listOf(server, query, fmt::name16, names16, count);
}

int GetDeviceNames(const char* server, char* names16, int* count)
{
    return GetDeviceNamesEx(server, nullptr, names16, count);
}

// Tries this process first, then looks the server up, because its module type decides what is
// asked. The names may arrive 64, 32 or 16 characters wide and are brought to 64 before they are
// counted. *count is written only at the end, so an error leaves it alone.
int GetSystemDevices(const char* server, const char* property, char* names64, int* count)
{
    if (server == nullptr || names64 == nullptr || count == nullptr)
        return cc_argument_list_error;
    const int capacity = shortCapacity(count);
    if (capacity < 1)
        return cc_buffer_too_small;
    if (listedLocally(server, names64, capacity, 64, count))
        return 0;
    const bool withProperty = present(property);
    char query[64 + 4 + 1] = "DEVICES";
    if (withProperty && std::strlen(property) <= longestListedProperty)
        std::snprintf(query, sizeof query, "%s.NAM", property);

    // A copy, since the address is split in place: "/CTX/SRV/DEV" gives the context "CTX" and the
    // server "SRV". Without a leading slash the context is empty, and "/CTX" alone names no
    // server.
    char argument[serverArgumentLength + 1];
    std::snprintf(argument, sizeof argument, "%.128s", server);
    const char* context = "";
    char* serverName = argument;
    if (argument[0] == '/') {
        char* slash = std::strchr(argument + 1, '/');
        if (slash == nullptr)
            return cc_nonexistent_server;
        *slash = '\0';
        context = argument + 1;
        serverName = slash + 1;
    }
    if (char* end = std::strchr(serverName, '/'); end != nullptr)
        *end = '\0';
    // The address tables and the name server come with the client, as for any link.
    if (const int cc = initClient(); cc != 0)
        return cc;
    SrvTblEntry entry{};
    if (const int cc = GetServerAddr(context, serverName, &entry, nullptr); cc != 0)
        return cc;
    const bool groups = withProperty && std::strncmp(entry.eqpModule, "KVREQM", 6) == 0;
    // For such a server the plain device list is fetched, and the property is applied afterwards
    // by expandGroups.
    if (groups)
        std::snprintf(query, sizeof query, "DEVICES");

    int format = fmt::name64;
    int cc = 0;
    std::uint32_t received = 0;
    // Runs twice at most: the second pass has the 16-character format, which ends the loop
    // whatever the first name is.
    for (;;) {
        cc = queryNames(server, query, &format, format == fmt::name64 ? fmt::name32 : format, names64,
                        static_cast<std::uint32_t>(capacity), nullptr, readCountedFlagged, &received) &
             ~countDiffersFlag;
        // Bit 0x8000 does not count as a failure here, but it stays in cc and reaches the caller
        // with the list.
        if (!delivered(cc & ~0x8000))
            return cc;
        if (format == fmt::name16 || !emptySlot(names64, 0, format == fmt::name64 ? 64 : 32))
            break;
        format = fmt::name16;  // an empty first name: the server lists in 16 characters
    }
    // Widens all slots, not just those received, because the tests below look at slots up to the
    // last one in steps of 64. From 16 characters it takes two doublings, from 32 one.
    if (format != fmt::name64)
        augmentNameSize(format, names64, capacity, format == fmt::name16 ? 2 : 1);
    int n = static_cast<int>(received);
    n = n < capacity ? n : capacity;
    // A count that reaches the capacity is not believed when the last slot is empty. With capacity
    // 100 and 250 reported, n is 100; if only the first 7 slots hold names, it becomes 7.
    if (n == capacity && emptySlot(names64, capacity - 1, 64)) {
        n = 0;
        while (n < capacity && !emptySlot(names64, n, 64))
            ++n;
    }
    if (groups)
        expandGroups(server, property, names64, capacity, &n);
    *count = n;
    return cc;
}

// The mask selects devices in both cases: localDevices compares it for a module of this process,
// while another server receives it as input and does the selection itself.
int GetWildcardDevices(const char* server, int mask, char* names64, int* count)
{
    if (server == nullptr || names64 == nullptr || count == nullptr)
        return cc_argument_list_error;
    if (*count < 1)
        return cc_buffer_too_small;
    if (const ExportListItem* module = localModule(server); module != nullptr) {
        *count = localDevices(module, names64, *count, 64, mask, true);
        return 0;
    }
    std::int32_t maskValue = mask;
    DTYPE input = object(1, fmt::int32, &maskValue);
    DTYPE out = object(static_cast<std::uint32_t>(*count), fmt::name64, names64);
    // A mask of 0 is sent as no input at all, which asks for the plain list.
    const int cc = ExecLinkEx(server, "DEVICES", &out, mask != 0 ? &input : nullptr, readCounted, timeoutMs);
    if (!delivered(cc))
        return cc;
    // The number reported may exceed the array, so the smaller of the two is returned.
    const int n = static_cast<int>(out.elemCount);
    *count = n < *count ? n : *count;
    return 0;
}
