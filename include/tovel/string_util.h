#pragma once

#include <cstddef>
#include <string>

#include "tovel/string_view.h"

namespace tovel {

std::string repeat(string_view text, std::size_t count);

// The characters up to the first zero byte within the first max_length bytes
// (all of them when none is zero); a null pointer gives an empty string.
std::string safe_string(const char* text, std::size_t max_length);

} // namespace tovel
