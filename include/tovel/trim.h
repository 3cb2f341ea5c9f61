#pragma once

#include <string>

#include "tovel/string_view.h"

namespace tovel {

// Space, TAB, CR, LF, BEL, BS, FF, VT.
inline constexpr string_view default_whitespace_characters{" \t\r\n\a\b\f\v", 8};

// The view forms return a view into text, or an empty view (not pointing into
// text) when nothing is left. An empty character set trims nothing.
string_view trim_sv(string_view text, string_view characters = default_whitespace_characters);
string_view trim_left_sv(string_view text, string_view characters = default_whitespace_characters);
string_view trim_right_sv(string_view text, string_view characters = default_whitespace_characters);

std::string trim(string_view text, string_view characters = default_whitespace_characters);
std::string trim_left(string_view text, string_view characters = default_whitespace_characters);
std::string trim_right(string_view text, string_view characters = default_whitespace_characters);

} // namespace tovel
