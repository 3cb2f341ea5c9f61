#ifndef PYKAVRO_SATURATING_CAST_H
#define PYKAVRO_SATURATING_CAST_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace pykavro {

// A double truncated toward zero into the signed integer type Int. Values beyond its range
// give its nearest end and NaN gives 0: the plain conversion would be undefined there.
template <class Int>
Int truncate_saturating(double value)
{
    static_assert(std::is_integral<Int>::value && std::is_signed<Int>::value, "signed integers only");
    constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());  // -2^(N-1), exact
    if (std::isnan(value))
        return 0;
    if (value <= lowest)
        return std::numeric_limits<Int>::min();
    if (value >= -lowest)
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

// A double truncated toward zero and taken modulo 2^64, for values from -2^63 to below 2^64;
// beyond them the nearest end of that range (2^64 - 1, or -2^63 read as 2^63), NaN gives 0.
inline std::uint64_t truncate_modulo_2_64(double value)
{
    constexpr double two_to_63 = 9223372036854775808.0;
    constexpr double two_to_64 = 18446744073709551616.0;
    if (value >= two_to_64)
        return std::numeric_limits<std::uint64_t>::max();
    if (value >= two_to_63)
        return static_cast<std::uint64_t>(value);
    return static_cast<std::uint64_t>(truncate_saturating<std::int64_t>(value));
}

} // namespace pykavro

#endif
