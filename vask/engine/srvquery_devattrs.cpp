// The numbers a client reads and sets per device: mask, on-line state, region and z position.
// A write keeps the new value in the module's settings file.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "serverdb/srvdbase_devregistry.h"
#include "srvquery_internal.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_regions.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_formats.h"
#include "vask/toolkit_settings.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::query;
namespace fmt = vask::fmt;

namespace {

// A NAME64 text may use all 64 characters, so buffers that need a terminator are one larger.
constexpr int textWidth = 64;

// Copying the bytes avoids any demand on the alignment of the client's data. Just the first
// element is read, so a write sets one device even when more values are sent.
template <typename T>
T inputValue(const void* in)
{
    T value;
    std::memcpy(&value, in, sizeof value);
    return value;
}

// A float as an integer of T, held within T's range (NaN: 0).
template <typename T>
T truncated(float value)
{
    // NaN fails both range tests below and would reach the integer cast, which is undefined for
    // it.
    if (std::isnan(value))
        return 0;
    // The limits are compared as double, which holds those of both 32-bit types exactly; a float
    // would round 4294967295 up to 4294967296. For std::uint32_t, -1.5 becomes 0 and 5e9 becomes
    // 4294967295.
    const double v = std::trunc(static_cast<double>(value));
    if (v <= static_cast<double>(std::numeric_limits<T>::lowest()))
        return std::numeric_limits<T>::lowest();
    if (v >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// A double as a float, held within the float's range.
float narrowed(double value)
{
    constexpr double most = std::numeric_limits<float>::max();
    if (std::isnan(value))
        return std::numeric_limits<float>::quiet_NaN();
    // Casting a double beyond the float's range is undefined, so it is clamped first: 1e300 and
    // positive infinity both become the largest float.
    return static_cast<float>(std::clamp(value, -most, most));
}

bool isInteger32(int format)
{
    return format == fmt::int32 || format == fmt::uint32;
}

// One attribute: how a write is checked and stored, and how one element is answered.
struct Attribute {
    // Two attributes may share one name: the on-line state is a bit of the mask word, so it is
    // saved as "DEVMASK" too.
    const char* saved;  // the stock property its settings file is named after
    // The input's code (checked in the attribute's order); stores the value in the device's
    // slot when 0.
    int (*store)(const Request& r, ExportListItem* item, int number, const void* in);
    // True when the output format is answered.
    bool (*answers)(int format);
    // Called only after answers() has accepted the output format, so it need not report an error.
    // It must write exactly one element of that format, since the caller steps through the output
    // by the format's size.
    void (*answer)(const Request& r, const EqmDeviceEntry& slot, char* element);
};

// The common path of the four handlers: find the device, store and save a value if one was sent,
// then answer one or more devices. The write comes first, so a request that does both reads back
// the new state.
int perDevice(Contract* contract, const void* in, char* out, const Attribute& a)
{
    const Request r(contract);
    const int number = addressedDevice(r, false, true);
    // addressedDevice returns either a device number or a negated code.
    if (number < 0)
        return -number;
    ExportListItem* item = r.item;
    touchStkMetaData(contract);
    if (r.sizeIn != 0) {
        if (in == nullptr)
            return cc_illegal_read_write;
        // A value that is refused ends the request here, before the settings file is written and
        // before any answer.
        if (const int cc = a.store(r, item, number, in))
            return cc;
        SaveStockPropertyValues(item, a.saved);
    }
    // A pure write is complete at this point, and its output format is not looked at.
    if (r.n <= 0)
        return 0;
    if (!a.answers(r.formatOut))
        return cc_illegal_format;
    // Both the number of devices in use and the table's capacity bound the index, so no slot
    // beyond the table is read.
    const int devices = std::min<int>(item->numDevices, vask::deviceCapacityOf(item));
    int count = r.n;
    // No device is answered twice. With no devices at all the count becomes 0, and the loop with
    // its division by devices is not entered.
    if (count > devices) {
        count = devices;
        answerSize(contract, count);
    }
    const int size = GetFormatSize(r.formatOut);
    // The answer starts at the addressed device and wraps round to the first: with 10 devices,
    // number 8 and a count of 4, it holds devices 8, 9, 0 and 1.
    for (int i = 0; i < count; ++i)
        a.answer(r, vask::deviceTableOf(item)[(number + i) % devices], out + static_cast<long>(i) * size);
    return 0;
}

// The format is tested before the write access, so a request that fails both gets the format's
// code. The region and z position below test the access first.
int checkMaskInput(const Request& r)
{
    if (!isInteger32(r.formatIn))
        return cc_illegal_format;
    return r.write ? 0 : cc_illegal_read_write;
}

const Attribute mask = {
    "DEVMASK",
    [](const Request& r, ExportListItem* item, int number, const void* in) {
        if (const int cc = checkMaskInput(r))
            return cc;
        // Only "DEVONLINE" takes a device off line or back. A module changes the same word
        // from its own threads: the change is made under the attributes' lock.
        const auto given = inputValue<std::uint32_t>(in);
        vask::changeDeviceSlot(item, number, [given](EqmDeviceEntry& slot) {
            vask::storeDeviceMask(slot, given | (vask::loadDeviceMask(slot) & deviceOffline));
        });
        return 0;
    },
    isInteger32,
    [](const Request&, const EqmDeviceEntry& slot, char* element) {
        // The off-line bit is stripped from the answer, so a client reading the mask sees only the
        // other bits.
        const std::uint32_t value = vask::loadDeviceMask(slot) & ~deviceOffline;
        std::memcpy(element, &value, sizeof value);
    },
};

// The on-line state has no storage of its own. It is the inverse of the off-line bit in the mask
// word: on line means that the bit is clear.
const Attribute online = {
    "DEVMASK",
    [](const Request& r, ExportListItem* item, int number, const void* in) {
        if (const int cc = checkMaskInput(r))
            return cc;
        // Any nonzero value means on line, so a written 5 reads back as 1.
        const bool onLine = inputValue<std::uint32_t>(in) != 0;
        vask::changeDeviceSlot(item, number, [onLine](EqmDeviceEntry& slot) {
            const std::uint32_t was = vask::loadDeviceMask(slot);
            // Only the one bit changes; the old word is read inside the change so that the
            // remaining mask bits are carried over.
            vask::storeDeviceMask(slot, onLine ? was & ~deviceOffline : was | deviceOffline);
        });
        return 0;
    },
    isInteger32,
    [](const Request&, const EqmDeviceEntry& slot, char* element) {
        const std::int32_t value = (vask::loadDeviceMask(slot) & deviceOffline) ? 0 : 1;
        std::memcpy(element, &value, sizeof value);
    },
};

const Attribute region = {
    "DEVREGION",
    [](const Request& r, ExportListItem* item, int number, const void* in) {
        if (!r.write)
            return cc_illegal_read_write;
        std::int32_t code = 0;
        // A region is written either as its code, which is stored as given, or as a tag, which is
        // looked up for the module first. Both ways end in the same integer in the slot.
        if (isInteger32(r.formatIn)) {
            code = inputValue<std::int32_t>(in);
        } else if (r.formatIn == fmt::name64) {
            char tag[textWidth + 1] = {};
            std::memcpy(tag, in, textWidth);
            code = GetValidDeviceRegion(r.eqm, tag);
        } else {
            return cc_illegal_format;
        }
        vask::changeDeviceSlot(item, number, [code](EqmDeviceEntry& slot) { vask::storeDeviceRegion(slot, code); });
        return 0;
    },
    [](int format) { return isInteger32(format) || format == fmt::name64; },
    [](const Request& r, const EqmDeviceEntry& slot, char* element) {
        const std::int32_t code = vask::loadDeviceRegion(slot);
        // The slot keeps only the code, so the tag is looked up again for each device answered.
        if (r.formatOut == fmt::name64)
            putText(element, textWidth, GetRegionTag(r.eqm, code), textWidth);
        else
            std::memcpy(element, &code, sizeof code);
    },
};

const Attribute zPosition = {
    "ZPOSITION",
    [](const Request& r, ExportListItem* item, int number, const void* in) {
        if (!r.write)
            return cc_illegal_read_write;
        float z = 0;
        // Every accepted format is stored as a float, so large integers lose their low digits:
        // 16777217 is kept as 16777216.
        switch (r.formatIn) {
        case fmt::double_: z = narrowed(inputValue<double>(in)); break;
        case fmt::int32: z = static_cast<float>(inputValue<std::int32_t>(in)); break;
        case fmt::float_: z = inputValue<float>(in); break;
        case fmt::uint32: z = static_cast<float>(inputValue<std::uint32_t>(in)); break;
        default: return cc_illegal_format;
        }
        vask::changeDeviceSlot(item, number, [z](EqmDeviceEntry& slot) { vask::storeDeviceZPosition(slot, z); });
        return 0;
    },
    [](int format) { return format == fmt::double_ || format == fmt::float_ || isInteger32(format); },
    [](const Request& r, const EqmDeviceEntry& slot, char* element) {
        const float z = vask::loadDeviceZPosition(slot);
        switch (r.formatOut) {
        case fmt::double_: {
            const double value = z;
            std::memcpy(element, &value, sizeof value);
            break;
        }
        case fmt::float_: std::memcpy(element, &z, sizeof z); break;
        case fmt::int32: {
            // The fraction is cut off towards zero: 2.9 is answered as 2 and -2.9 as -2.
            const auto value = truncated<std::int32_t>(z);
            std::memcpy(element, &value, sizeof value);
            break;
        }
        // Only uint32 can arrive here, because the format test above admits no fifth format. A
        // negative position is answered as 0.
        default: {
            const auto value = truncated<std::uint32_t>(z);
            std::memcpy(element, &value, sizeof value);
            break;
        }
        }
    },
};

} // namespace

int deviceMaskQuery(Contract* contract, void* dataIn, void* dataOut)
{
    return perDevice(contract, dataIn, static_cast<char*>(dataOut), mask);
}

int deviceOnlineQuery(Contract* contract, void* dataIn, void* dataOut)
{
    return perDevice(contract, dataIn, static_cast<char*>(dataOut), online);
}

int deviceRegionQuery(Contract* contract, void* dataIn, void* dataOut)
{
    return perDevice(contract, dataIn, static_cast<char*>(dataOut), region);
}

int deviceZPosQuery(Contract* contract, void* dataIn, void* dataOut)
{
    return perDevice(contract, dataIn, static_cast<char*>(dataOut), zPosition);
}
