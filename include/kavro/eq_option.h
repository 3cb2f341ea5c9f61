#ifndef KAVRO_EQ_OPTION_H
#define KAVRO_EQ_OPTION_H

#include <cstdint>

class EqData;

// The number of an option of get_option and set_option.
using EqOption = int;

namespace kavro {

// An option input read as one signed 32-bit integer: the low 32 bits of an integer scalar or
// of the first element of an integer array, a floating value truncated toward zero (clamped
// to the 32-bit range), 0 for any other type and for an empty array.
int32_t option_integer(const EqData& input);

} // namespace kavro

#endif
