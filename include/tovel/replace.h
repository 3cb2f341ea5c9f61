#pragma once

#include <string>

#include "tovel/string_view.h"

namespace tovel {

// Replaces every non-overlapping occurrence of needle, left to right; an empty
// needle changes nothing.
std::string replace(string_view haystack, string_view needle, string_view replacement);

// As replace, in place. Text inserted by a replacement is not searched again.
std::string& replace_inplace(std::string& haystack, string_view needle, string_view replacement);

} // namespace tovel
