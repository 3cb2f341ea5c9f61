/*
 * Reduces a data value of any type to one 32-bit integer, using the first element of an array.
 * Integers keep their low 32 bits while floating-point values are clamped, so 3000000000 gives
 * -1294967296 as an unsigned long but 2147483647 as a double. Types that are not numeric give 0.
 */
#include "kavro/eq_option.h"

#include <cmath>
#include <limits>

#include "kavro/eq_data.h"
#include "kavro/eq_types.h"

namespace kavro {

namespace {

int32_t truncated(double value)
{
    if (std::isnan(value))
        return 0;
    constexpr double lowest = std::numeric_limits<int32_t>::min();
    constexpr double highest = std::numeric_limits<int32_t>::max();
    // Clamping comes before the cast because converting an out-of-range double to int32_t is
    // undefined behaviour.
    if (value <= lowest)
        return std::numeric_limits<int32_t>::min();
    if (value >= highest)
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

int32_t low_word(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

} // namespace

int32_t option_integer(const EqData& input)
{
    const int type = input.type();
    // Relies on the array types being numbered from DATA_A_FLOAT upwards. An empty array then
    // returns 0 before element 0 is read.
    const bool is_array = type >= DATA_A_FLOAT;
    if (is_array && input.length() <= 0)
        return 0;
    switch (type) {
    case DATA_INT:
    case DATA_BOOL:
    case DATA_LONG:
    case DATA_SHORT:
    case DATA_A_INT:
    case DATA_A_BOOL:
    case DATA_A_LONG:
    case DATA_A_SHORT:
        return low_word(static_cast<uint64_t>(input.get_long(0)));
    case DATA_UINT:
    case DATA_ULONG:
    case DATA_USHORT:
    case DATA_A_UINT:
    case DATA_A_ULONG:
    case DATA_A_USHORT:
        return low_word(input.get_ulong(0));
    case DATA_FLOAT:
    case DATA_DOUBLE:
    case DATA_A_FLOAT:
    case DATA_A_DOUBLE:
        return truncated(input.get_double(0));
    default:
        return 0;
    }
}

} // namespace kavro
