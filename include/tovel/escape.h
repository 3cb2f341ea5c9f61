#pragma once

#include <string>

#include "tovel/string_view.h"

namespace tovel {

inline constexpr char hex_digits[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                        '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Writes " and \ with a backslash, LF/CR/TAB as \n \r \t, other bytes below 32
// and every byte from 128 as \x plus two lower-case hex digits.
std::string escape(string_view text);

// Undoes escape: \" \\ \n \r \t and \x with two hex digits of either case;
// any other backslash sequence is kept as it is.
std::string unescape(string_view text);

} // namespace tovel
