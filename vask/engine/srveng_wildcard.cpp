/*
 * Expands a read whose device or property name holds a wildcard into calls of the module's
 * function. Both expansions gather candidate names, keep those that match the pattern, call the
 * handler through Target and let putRecord write name, value and status into the caller's output.
 * A run of channels is read with a single call, and output formats without names take a simpler
 * path by position. Property names pass through a cache kept in the module's entry, while the
 * newest data time stamp and any not-ready answer are carried over to the whole result.
 */
#include "serverdb/srvdbase_devregistry.h"
#include "srveng_wildcard.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srvdbase_wildcards.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_time.h"
#include "runtime/formats.h"

int gFwdWildcardPropertyCalls = 0;
int gFwdWildcardDeviceCalls = 0;

namespace {

namespace fmt = vask::fmt;
// Bit of a property's array type that lets neighbouring devices be read as channels of one call.
constexpr int channelArray = 0x10;
constexpr int nameWidth = 64;

bool isDoubleRecord(int format)
{
    return format == fmt::name16dbldbl || format == fmt::name32dbldbl || format == fmt::name64dbldbl;
}

// The formats putRecord can lay out. Others have no place for a name, so the device expansion
// fills them by position and the property expansion refuses them.
bool isRecord(int format)
{
    return format == fmt::name16fltint || format == fmt::name16intint || format == fmt::ustring || isDoubleRecord(format);
}

// One name/value/status record of the caller's output. The value is the call's 4 bytes; in a
// double record a float stays a float, an integer is widened as its registered format says.
void putRecord(void* records, int index, int format, const char* name, std::uint32_t raw, int valueFormat,
               bool unsignedValue, int status, bool zeroFirst)
{
    const int size = GetFormatSize(format);
    // Widened before the multiplication so that a large index cannot overflow int.
    auto* r = static_cast<unsigned char*>(records) + static_cast<long long>(index) * size;
    // Names are copied without padding, so without this step the bytes behind a short name keep
    // what the buffer held.
    if (zeroFirst)
        std::memset(r, 0, static_cast<std::size_t>(size));
    const auto copyName = [&](unsigned char* at, int width) {
        // The source is read for at most 64 characters, and a name as wide as its field is stored
        // without a terminator.
        std::memcpy(at, name, std::min<std::size_t>(strnlen(name, nameWidth), static_cast<std::size_t>(width)));
    };
    // Status at byte 0, value at 4, name at 16. Bytes 8 to 15 are not written here and are zero
    // only through zeroFirst.
    if (format == fmt::ustring) {
        std::memcpy(r, &status, 4);
        std::memcpy(r + 4, &raw, 4);
        copyName(r + 16, nameWidth);
    } else if (isDoubleRecord(format)) {
        double value = 0;
        // The four bytes hold a float's bit pattern, so they are copied into a float rather than
        // converted as a number.
        if (valueFormat == fmt::float_) {
            float f = 0;
            std::memcpy(&f, &raw, 4);
            value = f;
        } else {
            // The bits 0xFFFFFFFF become 4294967295 for an unsigned property and -1 for a signed
            // one.
            value = unsignedValue ? static_cast<double>(raw) : static_cast<double>(static_cast<std::int32_t>(raw));
        }
        const double code = status;
        // The last 16 bytes are the two doubles, value then status; the name has whatever lies
        // before them.
        copyName(r, size - 16);
        std::memcpy(r + size - 16, &value, 8);
        std::memcpy(r + size - 8, &code, 8);
    } else {
        copyName(r, size - 8);
        std::memcpy(r + size - 8, &raw, 4);
        std::memcpy(r + size - 4, &status, 4);
    }
}

// The reference form wins when both are set; with neither function the answer is 139.
int callOne(EqmRefFcn withReference, EqmFcn plain, void* reference, const char* device, const char* property,
            DTYPE* out, DTYPE* in, short access)
{
    if (withReference != nullptr)
        return withReference(device, property, out, in, access, reference);
    return plain != nullptr ? plain(device, property, out, in, access) : 139;
}

// The function a property's calls go to: its own handler, else the module's dispatch.
struct Target {
    EqmRefFcn withReference = nullptr;
    EqmFcn plain = nullptr;
    void* reference = nullptr;

    Target(const ExportListItem* item, const PropertyListStruct* entry)
    {
        void* function = item->equipmentFunction;
        reference = item->hasReference ? item->reference : nullptr;
        // A property's handler replaces the function and the reference together, so the module's
        // reference is never handed to a property's own handler.
        if (entry != nullptr && entry->handler != nullptr) {
            function = reinterpret_cast<void*>(entry->handler);
            reference = entry->handlerReference;
        }
        // Which of the two signatures the untyped pointer is cast to depends only on whether there
        // is a reference to pass.
        if (reference != nullptr)
            withReference = reinterpret_cast<EqmRefFcn>(function);
        else
            plain = reinterpret_cast<EqmFcn>(function);
    }
    int operator()(const char* device, const char* property, DTYPE* out, DTYPE* in, short access) const
    {
        return callOne(withReference, plain, reference, device, property, out, in, access);
    }
};

// When fromDeviceTable is set, position i of the list is also slot i of the device table; passes
// relies on that to find a name's mask.
struct Names {
    std::vector<std::string> list;
    bool fromDeviceTable = false;
};

// Tries the property's registered device list, then the module's list for that property, then the
// device table. Each later source is used only when the earlier ones gave no names.
void deviceNames(const ExportListItem* item, const PropertyListStruct* entry, const char* property, Names& names)
{
    if (entry->deviceList != nullptr && entry->numDeviceListEntries > 0) {
        for (int i = 0; i < entry->numDeviceListEntries; ++i)
            names.list.emplace_back(entry->deviceList[i], strnlen(entry->deviceList[i], nameWidth));
        return;
    }
    if (item->hasPropertyDeviceLists) {
        // The property's registered output size serves as the expected number of devices, with
        // room for at least one.
        const int wanted = std::max(1, static_cast<int>(entry->sizeOut));
        std::vector<char[nameWidth]> rows(static_cast<std::size_t>(wanted));
        int count = wanted;
        if (GetDeviceListFromProperty(item->localName, property, rows.data(), &count) == 0)
            for (int i = 0; i < std::min(count, wanted); ++i) {
                // A 64-character name would fill its row without a terminator; its last character
                // is given up for one.
                rows[static_cast<std::size_t>(i)][nameWidth - 1] = '\0';
                names.list.emplace_back(rows[static_cast<std::size_t>(i)]);
            }
    }
    if (names.list.empty() && vask::deviceTableOf(item) != nullptr) {
        names.fromDeviceTable = true;
        // Reserved devices are taken off the end: with 10 devices and 2 reserved, slots 0 to 7 are
        // listed.
        const int count = item->numDevices - getNumReservedDevices(item);
        // The module names its devices and grows its table from its own threads: the names are
        // read under the attributes' lock, from the table in force and within its slots.
        const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
        int slots = 0;
        const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
        for (int i = 0; i < count && i < slots; ++i) {
            const char* name = table[i].name;
            // An unnamed slot still adds an empty string, since dropping it would shift the later
            // names away from their slots.
            names.list.emplace_back(name != nullptr ? std::string(name, strnlen(name, nameWidth)) : std::string());
        }
    }
}

// The filters of the module's own devices: offline ones, and those outside the caller's mask.
bool passes(const ExportListItem* item, const Names& names, int index, std::uint32_t mask)
{
    // Names from a property's own list have positions unrelated to table slots, so no mask can be
    // looked up for them.
    if (!names.fromDeviceTable)
        return true;
    int slots = 0;
    const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
    if (index >= slots)
        return true;
    const std::uint32_t deviceMask = vask::loadDeviceMask(table[index]);
    // Tested ahead of the caller's mask, so an offline device is left out even when the caller
    // gave none.
    if (deviceMask & deviceOffline)
        return false;
    // Zero on either side matches everything. Otherwise one common bit is enough: mask 4 accepts a
    // device mask of 6 and rejects one of 3.
    return mask == 0 || deviceMask == 0 || (deviceMask & mask) != 0;
}

// Room for rows names in the module's name cache (kept when it has it): 0 or 74.
int cacheRoom(ExportListItem* item, int rows, int allocate)
{
    if (item->propertyNameCache != nullptr && item->propertyNameCacheCapacity >= rows)
        return 0;
    auto* cache = static_cast<char(*)[nameWidth]>(std::calloc(static_cast<std::size_t>(std::max(1, allocate)), nameWidth));
    if (cache == nullptr)
        return 74;
    // Freed only after the new block was obtained, so a failed allocation leaves the old cache and
    // its capacity usable. The old names are not carried over; the caller fills the new rows.
    std::free(item->propertyNameCache);
    item->propertyNameCache = cache;
    item->propertyNameCacheCapacity = std::max(1, allocate);
    return 0;
}

// The names a module's property-query function answers for the device, into the name cache:
// the count, or the function's negative answer.
template <typename Row>
int queriedNames(ExportListItem* item, int (*query)(const char*, Row**), const char* device)
{
    Row asked{};
    // The query starts with a pointer to one local row and may point it at an array of its own.
    Row* rows = &asked;
    const int n = query(device, &rows);
    // A negative answer passes through as it is; a positive count without rows becomes 0.
    if (n <= 0 || rows == nullptr)
        return std::min(n, 0);
    // Twice the rows are reserved: after an answer of 10 names, later ones of up to 20 need no new
    // block.
    if (const int cc = cacheRoom(item, n, 2 * n))
        return -cc;
    for (int i = 0; i < n; ++i) {
        std::memset(item->propertyNameCache[i], 0, nameWidth);
        // The row was zeroed and the copy is bounded by the source field, so a shorter name ends
        // in zeros.
        std::memcpy(item->propertyNameCache[i], rows[i].property, strnlen(rows[i].property, sizeof rows[i].property));
    }
    return n;
}

// The property names a property pattern walks, in the module's name cache: the device's own
// list, else what the module's query function answers, else the registered properties.
// Returns 0 with their number, or the code.
int propertyNames(ExportListItem* item, int deviceNumber, const char* device, int* names)
{
    *names = 0;
    // The device's own list, copied under the attributes' lock: a removal of the device by the
    // module's threads frees it after that lock.
    std::vector<std::array<char, nameWidth>> own;
    int slots = 0;
    // The device number must lie within both the registered count and the table's actual slots
    // before the slot is read.
    if (vask::deviceTableOf(item, &slots) != nullptr && deviceNumber >= 0 && deviceNumber < item->numDevices &&
        deviceNumber < slots)
        vask::readDeviceSlot(item, deviceNumber, [&own](const EqmDeviceEntry& slot) {
            const DevicePropertyList* list = slot.propertyList;
            if (list == nullptr || list->names == nullptr || list->count <= 0)
                return;
            // Names are copied into a local vector here, and the cache is enlarged and filled only
            // after the slot has been read.
            own.resize(static_cast<std::size_t>(list->count));
            for (std::size_t i = 0; i < own.size(); ++i)
                std::memcpy(own[i].data(), list->names[i], nameWidth);
        });
    if (!own.empty()) {
        const int count = static_cast<int>(own.size());
        if (const int cc = cacheRoom(item, count, count))
            return cc;
        for (int i = 0; i < count; ++i)
            std::memcpy(item->propertyNameCache[i], own[i].data(), nameWidth);
        *names = count;
        return 0;
    }
    // The plain query function has precedence over the extended one. An answer of no names is
    // final: the registered properties are not tried, and the wildcard call ends with 36.
    if (item->propertyQueryFunction != nullptr || item->xPropertyQueryFunction != nullptr) {
        const int n = item->propertyQueryFunction != nullptr
                          ? queriedNames(item, item->propertyQueryFunction, device)
                          : queriedNames(item, item->xPropertyQueryFunction, device);
        if (n < 0)
            return n;
        *names = n;
        return 0;
    }
    const int registered = item->numProperties;
    if (item->propertyNameCache == nullptr || item->propertyNameCacheCapacity < registered) {
        if (const int cc = cacheRoom(item, registered, registered))
            return cc;
        int count = registered;
        if (const int cc = GetRegisteredPropertyList(item->localName, item->propertyNameCache, &count))
            return cc;
    }
    *names = registered;
    return 0;
}

} // namespace

void SetForwardWildcardCalls(int type, int value)
{
    if (type == 1)
        gFwdWildcardPropertyCalls = value;
    else if (type == 2)
        gFwdWildcardDeviceCalls = value;
}

int fwdWildCardCall(int type, int format)
{
    const int on = type == 1 ? gFwdWildcardPropertyCalls : type == 2 ? gFwdWildcardDeviceCalls : 0;
    // The flag alone is not enough: the name-and-value record formats answer 0 even when
    // forwarding is switched on.
    return on && (isSimpleFormat(format) || format == fmt::ustring) ? -1 : 0;
}

// Works in one of three ways: formats without names are filled by device position, a contiguous
// run of channels is read in one call, and otherwise each matching device is called in turn. The
// count in out is the capacity on entry and the number written on return.
int EqmFcnWithWildcardDevice(Contract* contract, const char* pattern, const char* property, DTYPE* out, DTYPE* in,
                             short access)
{
    ExportListItem* item = contract->eqmEntry;
    PropertyListStruct* entry = GetPropertyListStruct(item->localName, property, pattern);
    if (entry == nullptr)
        return 36;
    if (access & 0x2)
        return 73;
    if (isSpectrumArray(item->localName, property))
        return 72;
    if (out == nullptr || out->elemCount == 0)
        return 72;
    if (!isLocal(item->localName, pattern, property))
        return 133;
    // The handler depends on the property alone, so one target serves all the devices.
    const Target call(item, entry);
    const int format = out->format;
    const int capacity = static_cast<int>(out->elemCount);
    const bool records = isRecord(format);
    // Modules are asked for 4-byte values only, so a cell of the values vector always fits. A
    // property registered as double and wanted in a double record is therefore read as float and
    // widened by putRecord.
    const int valueFormat = format == fmt::name16intint                ? fmt::int32
                            : format == fmt::name16fltint || format == fmt::ustring ? fmt::float_
                            : entry->formatOut == fmt::float_ || entry->formatOut == fmt::double_ ? fmt::float_
                                                                                      : fmt::int32;
    const bool unsignedValue = entry->formatOut == fmt::uint32;
    // A single int32 of input is the device mask, used here and not passed to the module. Any
    // other input leaves it 0, which filters nothing.
    std::uint32_t mask = 0;
    if (in != nullptr && in->format == fmt::int32 && in->elemCount == 1 && in->data != nullptr)
        std::memcpy(&mask, in->data, 4);
    Names names;
    deviceNames(item, entry, property, names);

    // isContiguous takes rows of 64 characters, so the names are copied into that shape; a
    // full-length name has no terminator.
    std::vector<char[nameWidth]> table(names.list.size());
    for (std::size_t i = 0; i < names.list.size(); ++i) {
        std::memset(table[i], 0, nameWidth);
        std::memcpy(table[i], names.list[i].data(), std::min<std::size_t>(names.list[i].size(), nameWidth));
    }
    // Start as the whole list; after isContiguous they are read as the start and length of the
    // matching run.
    int first = 0, runLength = static_cast<int>(names.list.size());
    const bool run = (entry->arrayType & channelArray) &&
                     isContiguous(item->localName, pattern, table.data(), &first, &runLength) != 0;
    DTYPE none{0, static_cast<std::int16_t>(fmt::null), 0, 0, 0, 0, "", nullptr};
    int written = 0, result = 0;
    bool notReady = false;
    double stamp = 0;

    if (!records) {
        // Element i of the answer stands for device i and carries no name, so a pattern that picks
        // out some devices cannot be answered in these formats.
        if (format > fmt::name32 || std::strcmp(pattern, "*") != 0)
            return 72;
        const int devices = static_cast<int>(names.list.size());
        if (run) {
            // The module works on a copy of the descriptor; only the element count is taken back,
            // also when the call fails.
            DTYPE whole = *out;
            whole.elemCount = static_cast<std::uint32_t>(std::min(capacity, devices));
            result = call(names.list.empty() ? "" : names.list[0].c_str(), property, &whole, &none, access);
            out->elemCount = whole.elemCount;
            return result;
        }
        const int size = GetFormatSize(format);
        // Stands for "no device called yet". One success turns it into 0 for good unless a hard
        // error follows, and 36 replaces it only while nothing has succeeded: codes 36, 0, 36 end
        // as 0.
        result = 72;
        for (int i = 0; i < devices && i < capacity; ++i) {
            DTYPE one = *out;
            one.elemCount = 1;
            // Each device has its own place in the output, so one that fails does not shift the
            // values behind it.
            one.data = static_cast<unsigned char*>(out->data) + static_cast<long long>(i) * size;
            const int cc = call(names.list[static_cast<std::size_t>(i)].c_str(), property, &one, &none, access);
            // Counts the places walked, including those of devices that failed.
            written = i + 1;
            if (cc == 0) {
                result = 0;
            } else if (cc == 29) {
                notReady = true;
            } else if (cc == 121) {
                // Leaves at once, with out's count still as the caller set it.
                return 133;
            } else if (cc != 36) {
                // An unexpected code stops the walk and becomes the result, unless an earlier
                // device was not ready: then 29 is returned instead.
                result = cc;
                break;
            } else if (result == 72) {
                result = 36;
            }
        }
        out->elemCount = static_cast<std::uint32_t>(written);
        return notReady ? 29 : result;
    }

    std::vector<std::uint32_t> values(static_cast<std::size_t>(capacity));
    if (run) {
        const int count = std::min(capacity, runLength);
        DTYPE many{static_cast<std::uint32_t>(count), static_cast<std::int16_t>(valueFormat), 0, 0, 0, 0, "",
                   values.data()};
        const char* start = first < static_cast<int>(names.list.size()) ? names.list[first].c_str() : "";
        // Failure of the single call is failure of the whole read; no record is written and out's
        // count is unchanged.
        if (const int cc = call(start, property, &many, &none, access))
            return cc;
        // The module may lower the count it was given; a higher one is not believed, as values
        // holds no more than requested.
        const int returned = std::min(static_cast<int>(many.elemCount), count);
        for (int i = 0; i < returned && written < capacity; ++i) {
            // Value i belongs to name first + i: with first 3, value 2 is that of name 5. A
            // filtered device is skipped, but its value still uses up an index.
            const int d = first + i;
            if (d >= static_cast<int>(names.list.size()) || !passes(item, names, d, mask))
                continue;
            // Status 0 throughout, because the one call answered for every channel.
            putRecord(out->data, written++, format, names.list[static_cast<std::size_t>(d)].c_str(),
                      values[static_cast<std::size_t>(i)], valueFormat, unsignedValue, 0, true);
        }
    } else {
        char prefix[wildcardTokenWidth + 1], suffix[wildcardTokenWidth + 1], infix[wildcardTokenWidth + 1];
        getWildcardTokens(pattern, prefix, suffix, infix);
        const int pl = static_cast<int>(std::strlen(prefix)), sl = static_cast<int>(std::strlen(suffix)),
                  il = static_cast<int>(std::strlen(infix));
        for (std::size_t d = 0; d < names.list.size() && written < capacity; ++d) {
            const char* name = names.list[d].c_str();
            if (!wildcardMatches(name, prefix, pl, suffix, sl, infix, il) || !passes(item, names, static_cast<int>(d), mask))
                continue;
            // The cell follows the records written, not the devices walked, so a skipped device's
            // cell is used again by the next.
            DTYPE one{1, static_cast<std::int16_t>(valueFormat), 0, 0, 0, 0, "", &values[static_cast<std::size_t>(written)]};
            const int cc = call(name, property, &one, &none, access);
            // Each call may set the global stamp, so the newest is remembered here and put back
            // after the loop.
            if (gServerDataTimeStamp > stamp)
                stamp = gServerDataTimeStamp;
            // These codes mean the device has nothing to show for this property, so it gets no
            // record.
            if (cc == 2 || cc == 36)
                continue;
            if (cc == 121)
                return 133;
            if (cc == 29) {
                // The device is left out, but the whole answer becomes 29 even though the other
                // records are delivered.
                notReady = true;
                continue;
            }
            // Any other failure becomes the record's status, and the walk goes on, unlike in the
            // formats without names.
            putRecord(out->data, written, format, name, values[static_cast<std::size_t>(written)], valueFormat,
                      unsignedValue, cc, true);
            ++written;
        }
    }
    out->elemCount = static_cast<std::uint32_t>(written);
    if (stamp > 0)
        gServerDataTimeStamp = stamp;
    return notReady ? 29 : 0;
}

// Walks the property names known for one device and calls each matching property separately. Names
// come from propertyNames through the module's cache; out's count is the capacity on entry and the
// records written on return.
int EqmFcnWithWildcardProperty(Contract* contract, const char* device, const char* pattern, DTYPE* out, DTYPE* in,
                               short access)
{
    ExportListItem* item = contract->eqmEntry;
    if (out == nullptr || out->elemCount == 0)
        return 72;
    const int deviceNumber = GetDeviceNumber(item->localName, device);
    if (deviceNumber < 0)
        return 35;
    int names = 0;
    if (const int cc = propertyNames(item, deviceNumber, device, &names))
        return cc;
    if (names <= 0)
        return 36;
    const int format = out->format;
    // Several properties cannot be told apart without their names, so only record formats are
    // accepted.
    if (!isRecord(format))
        return 72;
    const int capacity = static_cast<int>(out->elemCount);
    char prefix[wildcardTokenWidth + 1], suffix[wildcardTokenWidth + 1], infix[wildcardTokenWidth + 1];
    getWildcardTokens(pattern, prefix, suffix, infix);
    const int pl = static_cast<int>(std::strlen(prefix)), sl = static_cast<int>(std::strlen(suffix)),
              il = static_cast<int>(std::strlen(infix));
    // Everything but the integer record is read as float, so a double record here always takes
    // putRecord's float branch.
    const int valueFormat = format == fmt::name16intint ? fmt::int32 : fmt::float_;
    int written = 0;
    bool notReady = false;
    double stamp = 0;
    for (int p = 0; p < names && written < capacity; ++p) {
        char name[nameWidth + 1] = {};
        // A cached name may fill all 64 characters; the extra zero byte of the local copy ends it.
        std::memcpy(name, item->propertyNameCache[p], nameWidth);
        if (name[0] == '\0' || !wildcardMatches(name, prefix, pl, suffix, sl, infix, il) ||
            isSpectrumArray(item->localName, name))
            continue;
        // The cache can name a property that has no entry for this device; it is passed over
        // without a call.
        PropertyListStruct* entry = GetPropertyListStruct(item->localName, name, device);
        if (entry == nullptr)
            continue;
        std::uint32_t value = 0;
        DTYPE one{1, static_cast<std::int16_t>(valueFormat), 0, 0, 0, 0, "", &value};
        // Chosen anew for each property, as each may have its own handler. The caller's input goes
        // along, whereas the device expansion passes an empty one.
        const int cc = Target(item, entry)(device, name, &one, in, access);
        if (gServerDataTimeStamp > stamp)
            stamp = gServerDataTimeStamp;
        // Properties that do not suit this device or format are dropped without a record; other
        // failures appear as the record's status.
        if (cc == 2 || cc == 35 || cc == 23)
            continue;
        if (cc == 29) {
            notReady = true;
            continue;
        }
        putRecord(out->data, written++, format, name, value, valueFormat, entry->formatOut == fmt::uint32, cc,
                  !isDoubleRecord(format));
    }
    out->elemCount = static_cast<std::uint32_t>(written);
    // The last property called need not have the newest data, so the newest stamp seen is
    // restored.
    if (stamp > 0)
        gServerDataTimeStamp = stamp;
    return notReady ? 29 : 0;
}
