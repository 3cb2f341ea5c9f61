/*
 * Serves four properties from two atomics: a counter that the background task raises and a
 * setpoint that clients write. The library gets one handler for all properties, which applies a
 * write before it fills the output, so a call that does both reads back the new value. The sine is
 * computed from the setpoint at each read, and the text is constant.
 */
#include "demo_module.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_formats.h"
#include "vask/toolkit.h"

namespace demo {

namespace {

constexpr int fDouble = 512, fInt32 = 515, fChar = 516, fFloat = 517;
constexpr int accessRead = 1, accessWrite = 2;
constexpr int illegalProperty = 36, illegalFormat = 2, outOfRange = 37, illegalReadWrite = 73;
constexpr int waveLength = 16;
constexpr int textLength = 64;
constexpr const char* text = "a vask server of this library";

// The background task runs in a thread of its own while the server engine calls the module
// from its threads: the values are shared.
std::atomic<std::int32_t> counter{0};
std::atomic<double> setpoint{20.0};

void raiseCounter()
{
    // Relaxed order is enough because no other data depends on the counter. After 2147483647 it
    // wraps to -2147483648, which is defined for atomics.
    counter.fetch_add(1, std::memory_order_relaxed);
}

bool wants(const DTYPE* data)
{
    return data != nullptr && data->data != nullptr && data->elemCount > 0;
}

// The wave follows the setpoint, so that a write shows in it too.
int readWave(DTYPE* out)
{
    float wave[waveLength];
    // Loaded once, so that a write during the loop cannot mix two amplitudes in one wave. At 20,
    // element 4 is 20 and element 12 is -20.
    const double amplitude = setpoint.load();
    for (int i = 0; i < waveLength; ++i)
        wave[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * i / waveLength));
    return PutValuesFromFloatEx(out, wave, waveLength, 0);
}

int readText(DTYPE* out)
{
    if (out->format != fChar)
        return illegalFormat;
    // Copies the shorter of buffer and text, without a closing zero; the element count carries the
    // length. The text has 29 characters: a request for 64 gets 29, one for 10 gets the first 10.
    const std::size_t length = std::min<std::size_t>(out->elemCount, std::strlen(text));
    std::memcpy(out->data, text, length);
    out->elemCount = static_cast<std::uint32_t>(length);
    return 0;
}

int writeSetpoint(const DTYPE* in)
{
    double value = 0.0;
    if (const int cc = GetValuesAsDouble(in, &value, 1); cc != 0)
        return cc;
    // NaN and infinities are refused before the store, so the previous setpoint stays in force.
    if (!std::isfinite(value))
        return outOfRange;
    setpoint.store(value);
    return 0;
}

int equipment(const char*, const char* property, DTYPE* out, DTYPE* in, short access)
{
    const bool isSetpoint = std::strcmp(property, "SETPOINT") == 0;
    if ((access & accessWrite) && wants(in)) {
        if (!isSetpoint)
            return illegalReadWrite;
        if (const int cc = writeSetpoint(in); cc != 0)
            return cc;
    }
    if (!wants(out))
        return 0;
    if (std::strcmp(property, "COUNTER") == 0) {
        const std::int32_t value = counter.load(std::memory_order_relaxed);
        return PutValuesFromLongEx(out, &value, 1, 0);
    }
    if (isSetpoint) {
        const double value = setpoint.load();
        return PutValuesFromDoubleEx(out, &value, 1, 0);
    }
    if (std::strcmp(property, "WAVE") == 0)
        return readWave(out);
    if (std::strcmp(property, "TEXT") == 0)
        return readText(out);
    return illegalProperty;
}

struct PropertyRow {
    const char* name;
    int count;
    int format;
    int access;
    const char* description;
};

// Registration walks this table, but the handler compares names itself: a new property needs a row
// here and a branch there.
constexpr PropertyRow properties[] = {
    {"COUNTER", 1, fInt32, accessRead, "rises every 100 ms"},
    {"SETPOINT", 1, fDouble, accessRead | accessWrite, "a set value with a high alarm limit"},
    {"WAVE", waveLength, fFloat, accessRead, "a sine scaled by the setpoint"},
    {"TEXT", textLength, fChar, accessRead, "a text"},
};

} // namespace

int registerModule()
{
    if (const int cc = RegisterEquipmentModule(exportName, moduleName, 1, equipment, nullptr, raiseCounter,
                                               counterIntervalMs, nullptr);
        cc != 0)
        return cc;
    if (const int cc = RegisterDeviceName(moduleName, deviceName, 0); cc != 0)
        return cc;
    // A negative id is a failure and is returned with its sign turned, -36 as 36.
    for (const PropertyRow& p : properties)
        if (const int id = RegisterProperty(moduleName, p.name, p.count, p.format, p.access, p.description); id < 0)
            return -id;
    return 0;
}

} // namespace demo
