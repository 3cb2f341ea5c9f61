#ifndef KAVRO_C_STRINGS_H
#define KAVRO_C_STRINGS_H

#include <cstddef>
#include <string>

#include "tovel/string_view.h"

namespace kavro {

// Compares two counted texts the way strncmp does over the first length bytes, so a zero
// byte shared at the same place ends the comparison. Two null pointers are equal; one null
// pointer or different lengths are not.
bool are_c_strings_equal(const char* lhs, std::size_t lhs_length, const char* rhs,
                         std::size_t rhs_length) noexcept;

// The characters before the first zero byte among the first max_length bytes (all of them
// when none is zero). Never reads beyond max_length; a null pointer gives an empty view.
tovel::string_view safe_string_view(const char* text, std::size_t max_length) noexcept;

// An owning copy of safe_string_view(text, max_length).
std::string safe_string(const char* text, std::size_t max_length);

} // namespace kavro

#endif
