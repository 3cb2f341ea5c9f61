// What a server says about its properties: descriptions, units, the counts behind its stock
// lists, and the stock properties every server answers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "toolkit_query.h"
#include "vask/client_sync.h"
#include "vask/srveng_stock.h"
#include "vask/srvquery.h"
#include "vask/toolkit.h"
#include "vask/toolkit_prpquery_rows.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;

namespace {

// Answers questions about a server's properties, from the local stock table where the name is a
// stock property and otherwise by synchronous links to the server. The calls check their
// arguments, wrap a buffer in a DTYPE and hand it to ExecLinkEx, whose code decides whether the
// outputs are written. GetTargetPropertyInformation goes through GetSystemPropertyInformation,
// which settles the row array and leaves the filling to propertyRows. Where a call takes a count,
// it is the capacity on entry and the number delivered on success.
constexpr int pqsSize = 68, pqsxSize = 188, ustringSize = 96;
using namespace vask::codes;
// Room made for a named property when the caller states none; one name may have several overloads,
// each with its own row.
constexpr int defaultPropertyRows = 10;
// Size reported for a device list when the server's own count is zero or cannot be had.
constexpr int unknownListLength = 100;
constexpr int channelArray = 0x10;

// The USTRING element as the ".EGU" meta property answers it.
struct UstringElement {
    std::int32_t number;
    // GetDevicePropertyEGU hands this one out as the minimum and second as the maximum.
    float first;
    float second;
    std::int32_t time;
    // May be filled to the last byte, so its length is taken with strnlen and not strlen.
    char text[80];
};
// The link writes straight into this struct, so it must have no padding: 4 + 4 + 4 + 4 + 80 = 96.
static_assert(sizeof(UstringElement) == ustringSize, "USTRING element");

// The rows of the stock table for property, up to capacity: the number filled.
int stockRows(const char* property, PrpQueryRow* rows, int capacity)
{
    // Overloads share a name, so the scan goes on after a match; matches beyond capacity are
    // dropped.
    int n = 0;
    for (int k = 0; k < gNrStockProperties && n < capacity; ++k)
        if (std::strncmp(gStockProperty[k].name, property, sizeof gStockProperty[k].name) == 0)
            makeStockPrpQueryRow(gStockProperty[k], &rows[n++]);
    return n;
}

// A server too old for "PRPQSr4": its "XPQS" records converted into rows.
int olderRows(const char* server, const char* property, PrpQueryRow* rows, int capacity, int* count)
{
    std::vector<XPrpQueryRow> older;
    try {
        // The size comes from the caller's capacity, so a failed allocation is turned into a code
        // and does not leave as an exception.
        older.assign(static_cast<std::size_t>(capacity), XPrpQueryRow{});
    } catch (const std::bad_alloc&) {
        return cc_out_of_local_memory;
    }
    int n = capacity;
    const int cc = GetDevicePropertyInformationX(server, property, older.data(), &n);
    if (!delivered(cc))
        return cc;
    // Slots past the delivered ones convert from value-initialised records; only the first n count
    // as answered.
    for (int k = 0; k < capacity; ++k)
        prpQueryRowFromOlder(older[static_cast<std::size_t>(k)], &rows[k]);
    *count = n;
    return 0;
}

// The base row of a meta property adjusted to what its modifier answers.
void adjustToModifier(const char* server, const char* modifier, PrpQueryRow& row)
{
    std::int16_t format = 0;
    std::int32_t size = 0;
    switch (getMetaFormatAndSize(modifier, &format, &size)) {
    case 4:
        return;
    case 2:
        row.sizeOut = size;
        return;
    case 14:
        // A row keeps only the low byte of a format: 517 (0x205) is stored as 5, and
        // GetTargetPropertyInformation adds 512 to get 517 back.
        row.formatOut = static_cast<std::uint8_t>(format);
        if ((row.arrayType & channelArray) != 0) {
            row.sizeOut = size;
        } else {
            // Without the channel-array bit the answer has one value per device. GetNumberOf gives
            // a negative code on failure, so the test for above zero covers both failure and an
            // empty server.
            const int devices = GetNumberOf(server, "DEVICES");
            row.sizeOut = devices > 0 ? devices : unknownListLength;
        }
        return;
    default:
        row.sizeOut = size;
        row.formatOut = static_cast<std::uint8_t>(format);
    }
}

// Fills rows for one property, or for whatever the server lists when property is null. Stock names
// are answered from the table; others go to the server as "PRPQSr4" rows, with the older records
// as fallback. Returns 0 with *count set, or the failing code with *count untouched.
int propertyRows(const char* server, const char* property, PrpQueryRow* rows, int capacity, int* count)
{
    // A name with '*' goes to the server even if the stock test accepts it, because stockRows
    // compares names literally.
    if (property != nullptr && IsStockProperty(property) != 0 && std::strchr(property, '*') == nullptr) {
        const int n = stockRows(property, rows, capacity);
        const bool counted = std::strcmp(property, "DEVICES") == 0 || std::strcmp(property, "PROPERTIES") == 0 ||
                             std::strcmp(property, "PROPS") == 0;
        // The table cannot know how long these lists are on this server, so the server's count
        // replaces the size; on failure or zero the table's size stays.
        if (counted && n > 0) {
            const int listed = GetNumberOf(server, property);
            if (listed > 0)
                rows[0].sizeOut = listed;
        }
        *count = n;
        return 0;
    }
    char base[64 + 1] = "", modifier[64 + 1] = "";
    bool meta = property != nullptr && IsMetaProperty(property, base, modifier, 0) != 0;
    // Only rows[0] is adjusted to the modifier later, so a single base row is asked for.
    if (meta)
        capacity = 1;
    // Zero-padded 64-byte field; a name of 64 characters or more fills it without a terminator.
    char inputName[64] = {};
    if (property != nullptr)
        std::memcpy(inputName, meta ? base : property, strnlen(meta ? base : property, sizeof inputName));
    DTYPE input = object(1, fmt::name64, inputName);
    // Runs at most twice: the only continue clears meta, which that branch itself requires.
    for (;;) {
        // Rebuilt on each pass, since the call replaces elemCount with the number delivered.
        DTYPE out = object(static_cast<std::uint32_t>(capacity), fmt::struct_, rows, "PRPQSr4");
        const int cc = ExecLinkEx(server, "PROPERTIES", &out, property != nullptr ? &input : nullptr,
                                  readForcedCounted, timeoutMs);
        if (delivered(cc)) {
            *count = static_cast<int>(out.elemCount);
            break;
        }
        // The server does not know the base name, so the full dotted name may be a property in its
        // own right; it is asked for once more under that name.
        if (cc == cc_nonexistent_property && meta) {
            meta = false;
            std::memset(inputName, 0, sizeof inputName);
            std::memcpy(inputName, property, strnlen(property, sizeof inputName));
            continue;
        }
        if (cc == cc_illegal_format || cc == cc_invalid_structure_tag) {
            if (const int older = olderRows(server, property, rows, capacity, count); older != 0)
                return older;
            break;
        }
        return cc;
    }
    // A retry under the full name has cleared meta, so such a row stays as the server gave it.
    if (meta && *count > 0)
        adjustToModifier(server, modifier, rows[0]);
    return 0;
}

} // namespace

// Reads the length of a list from its count property. Failures come back as negated codes, so a
// caller must test for a positive result before using it as a length.
int GetNumberOf(const char* server, const char* property)
{
    if (server == nullptr || property == nullptr)
        return -cc_argument_list_error;
    char countProperty[1 + 64 + 1];
    // "DEVICES" becomes "NDEVICES", while a name that already begins with N or n is sent as it
    // stands, cut to 64 characters.
    std::snprintf(countProperty, sizeof countProperty, property[0] == 'N' || property[0] == 'n' ? "%.64s" : "N%.64s",
                  property);
    // Refused locally, without a link, when the count property is not a stock one.
    if (IsStockProperty(countProperty) == 0)
        return -cc_illegal_property;
    std::int16_t count = 0;
    DTYPE out = object(1, fmt::int16, &count);
    const int cc = ExecLinkEx(server, countProperty, &out, nullptr, readHeld, timeoutMs);
    return cc != 0 ? -cc : count;
}

// Any of the three outputs may be null and is then skipped; on a nonzero code none of them is
// written.
int GetDevicePropertyEGU(const char* server, const char* property, float* maximum, float* minimum, char* units)
{
    if (server == nullptr || property == nullptr)
        return cc_argument_list_error;
    // Room for 28 characters of the property, ".EGU" and the terminator; longer names are cut.
    char query[28 + 4 + 1];
    std::snprintf(query, sizeof query, "%.28s.EGU", property);
    UstringElement egu{};
    DTYPE out = object(1, fmt::ustring, &egu);
    const int cc = ExecLinkEx(server, query, &out, nullptr, readHeld, timeoutMs);
    if (cc != 0)
        return cc;
    if (maximum != nullptr)
        *maximum = egu.second;
    if (minimum != nullptr)
        *minimum = egu.first;
    if (units != nullptr) {
        // The caller's buffer must hold 80 bytes: a shorter text gets a terminator, a text of the
        // full 80 does not.
        std::memcpy(units, egu.text, strnlen(egu.text, sizeof egu.text));
        if (strnlen(egu.text, sizeof egu.text) < sizeof egu.text)
            units[strnlen(egu.text, sizeof egu.text)] = '\0';
    }
    return 0;
}

int GetDevicePropertyInformation(const char* server, void* pqs, int* count)
{
    if (server == nullptr || pqs == nullptr)
        return cc_argument_list_error;
    if (count == nullptr || *count < 1)
        return cc_buffer_too_small;
    // A request of a whole number of 188-byte records would read as the larger form: one more
    // record is asked for, into a scratch buffer, so that the caller's array never overflows.
    const int capacity = *count;
    const int asked = capacity % pqsxSize == 0 ? capacity + 1 : capacity;
    std::vector<unsigned char> scratch(static_cast<std::size_t>(asked) * pqsSize);
    // Without a structure tag the count is in bytes, so elemCount comes back in bytes too.
    DTYPE out = object(static_cast<std::uint32_t>(scratch.size()), fmt::struct_, scratch.data());
    const int cc = ExecLinkEx(server, "PROPS", &out, nullptr, readCounted, timeoutMs);
    if (cc != 0)
        return cc;
    // 340 bytes received make 5 records. The clamp to capacity drops the extra record that may
    // have been asked for.
    int n = static_cast<int>(out.elemCount) / pqsSize;
    n = n < capacity ? n : capacity;
    std::memcpy(pqs, scratch.data(), static_cast<std::size_t>(n) * pqsSize);
    *count = n;
    return 0;
}

// As GetDevicePropertyInformation, but with 188-byte records written directly into the caller's
// array, and optionally for one property.
int GetDevicePropertyInformationEx(const char* server, const char* property, void* pqsx, int* count)
{
    if (server == nullptr || pqsx == nullptr)
        return cc_argument_list_error;
    // The count is read as a signed 16-bit value: 65537 counts as 1, and 40000 turns negative and
    // is refused.
    if (count == nullptr || shortCapacity(count) < 1)
        return cc_buffer_too_small;
    char name[32] = {};
    if (property != nullptr)
        std::memcpy(name, property, strnlen(property, sizeof name));
    DTYPE input = object(1, fmt::name32, name);
    DTYPE out = object(static_cast<std::uint32_t>(shortCapacity(count) * pqsxSize), fmt::struct_, pqsx);
    const int cc = ExecLinkEx(server, "PROPS", &out, property != nullptr ? &input : nullptr, readForcedCounted,
                              timeoutMs);
    if (cc != 0)
        return cc;
    *count = static_cast<int>(out.elemCount) / pqsxSize;
    return 0;
}

// The tag "XPQS" makes the count one of records, so elemCount needs no division here. olderRows
// relies on this form for servers that reject "PRPQSr4".
int GetDevicePropertyInformationX(const char* server, const char* property, void* xpqs, int* count)
{
    if (server == nullptr || xpqs == nullptr)
        return cc_argument_list_error;
    if (count == nullptr || shortCapacity(count) < 1)
        return cc_buffer_too_small;
    char name[32] = {};
    if (property != nullptr)
        std::memcpy(name, property, strnlen(property, sizeof name));
    DTYPE input = object(1, fmt::name32, name);
    DTYPE out = object(static_cast<std::uint32_t>(shortCapacity(count)), fmt::struct_, xpqs, "XPQS");
    const int cc = ExecLinkEx(server, "PROPS", &out, property != nullptr ? &input : nullptr, readCounted, timeoutMs);
    if (cc != 0)
        return cc;
    *count = static_cast<int>(out.elemCount);
    return 0;
}

// Fills the caller's array, or allocates one when *rows is null. An allocated array is the
// caller's to release with free, and it stays in *rows even when the query after it fails.
int GetSystemPropertyInformation(const char* server, const char* property, void** rows, int* count)
{
    if (server == nullptr || rows == nullptr || count == nullptr)
        return cc_argument_list_error;
    int capacity = shortCapacity(count);
    if (capacity < 1) {
        // A caller's array of no room is no request for the default.
        if (*rows != nullptr)
            return cc_buffer_too_small;
        if (property != nullptr) {
            capacity = defaultPropertyRows;
        } else {
            // With no property named, the server's own number of properties sets the room.
            std::int16_t n = 0;
            DTYPE out = object(1, fmt::int16, &n);
            if (const int cc = ExecLinkEx(server, "NPROPERTIES", &out, nullptr, readForced, timeoutMs); cc != 0)
                return cc;
            capacity = n;
        }
        // A server that reports none still gets one row, so the allocation and the query are never
        // of size zero.
        if (capacity < 1)
            capacity = 1;
    }
    if (*rows == nullptr) {
        *rows = std::calloc(static_cast<std::size_t>(capacity), sizeof(PrpQueryRow));
        if (*rows == nullptr)
            return cc_out_of_local_memory;
    }
    int n = 0;
    const int cc = propertyRows(server, property, static_cast<PrpQueryRow*>(*rows), capacity, &n);
    if (cc != 0)
        return cc;
    *count = n;
    return 0;
}

int GetTargetPropertyInformation(const char* server, const char* property, int* format, int* size,
                                 char* description)
{
    if (server == nullptr || property == nullptr)
        return cc_argument_list_error;
    // One row on the stack is offered as the array, so GetSystemPropertyInformation has no reason
    // to allocate.
    PrpQueryRow row{};
    void* rows = &row;
    int n = 1;
    const int cc = GetSystemPropertyInformation(server, property, &rows, &n);
    if (cc != 0 && (cc & receivedCountFlag) == 0)
        return cc;
    if (format != nullptr)
        *format = 512 + row.formatOut;
    if (size != nullptr)
        *size = row.sizeOut;
    // Copies the whole field, so the caller's buffer must be as large as the row's description.
    if (description != nullptr)
        std::memcpy(description, row.description, sizeof row.description);
    return 0;
}

int GetStockProperties(char* names64, int* count)
{
    if (names64 == nullptr || count == nullptr)
        return cc_argument_list_error;
    if (*count < 1)
        return cc_buffer_too_small;
    const int rows = *count < gNrStockProperties ? *count : gNrStockProperties;
    int n = 0;
    for (int k = 0; k < rows; ++k) {
        const char* name = gStockProperty[k].name;
        if (n > 0 && std::strncmp(names64 + (n - 1) * 64, name, 64) == 0)
            continue;  // overloads stand together: each name once
        // Slots are 64 bytes wide, and a name that fills its slot has no terminator.
        std::memcpy(names64 + n * 64, name, 64);
        ++n;
    }
    *count = n;
    return 0;
}
