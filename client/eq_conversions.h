#ifndef KAVRO_CLIENT_EQ_CONVERSIONS_H
#define KAVRO_CLIENT_EQ_CONVERSIONS_H

// Value conversions of the EqData getters.
//
// Integers keep their low bits; floating values truncate toward zero, and a value outside
// the range of the intermediate integer gives its smallest value, as the processor's
// truncating conversion does. A bare C++ cast would be undefined there, so every
// floating-to-integer conversion goes through these functions.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace eq_convert {

inline int32_t truncate_to_int32(double v)
{
    return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int32_t>(v) : INT32_MIN;
}

inline int64_t truncate_to_int64(double v)
{
    return v >= -0x1p63 && v < 0x1p63 ? static_cast<int64_t>(v) : INT64_MIN;
}

// Nearest float; beyond the float range the result is an infinity, as IEEE rounding gives.
inline float to_float(double v)
{
    constexpr double overflow = 0x1p128 - 0x1p103;  // halfway between the largest float and 2^128
    if (v >= overflow)
        return std::numeric_limits<float>::infinity();
    if (v <= -overflow)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);  // also NaN
}

template <class T>
T from_floating(double v)
{
    if constexpr (std::is_same_v<T, bool>) {
        return v != 0;  // NaN counts as not 0
    } else if constexpr (std::is_same_v<T, float>) {
        return to_float(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return v;
    } else if constexpr (std::is_same_v<T, short> || std::is_same_v<T, unsigned short>) {
        return static_cast<T>(static_cast<uint16_t>(truncate_to_int32(v)));
    } else if constexpr (std::is_same_v<T, int>) {
        return truncate_to_int32(v);
    } else if constexpr (std::is_same_v<T, unsigned int>) {
        return static_cast<unsigned int>(static_cast<uint64_t>(truncate_to_int64(v)));
    } else if constexpr (std::is_same_v<T, long>) {
        return truncate_to_int64(v);
    } else {
        static_assert(std::is_same_v<T, unsigned long>);
        if (v < 0x1p63)
            return static_cast<uint64_t>(truncate_to_int64(v));
        return static_cast<uint64_t>(truncate_to_int64(v - 0x1p63)) + (uint64_t(1) << 63);
    }
}

// Source to T as an ordinary value conversion with the settled points above; integer
// sources convert to floating types directly, so the result is the nearest value.
template <class T, class Source>
T convert(Source v)
{
    if constexpr (std::is_floating_point_v<Source>)
        return from_floating<T>(static_cast<double>(v));
    else if constexpr (std::is_same_v<T, bool>)
        return v != 0;
    else
        return static_cast<T>(v);
}

// Rounding of the int getters: 2147483647 from 2147483647 up, otherwise v + 0.5 truncated
// toward zero (the smallest int below its range). So 2.5 gives 3, -0.4 gives 0, -1.6 gives -1.
inline int round_to_int(double v)
{
    if (v >= 2147483647.0)
        return 2147483647;
    return truncate_to_int32(v + 0.5);
}

} // namespace eq_convert

#endif
