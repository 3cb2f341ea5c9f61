#ifndef KAVRO_CLIENT_EQ_DATA_TS_ELEMENTS_H
#define KAVRO_CLIENT_EQ_DATA_TS_ELEMENTS_H

// Texts and float arrays of time-stamped elements: limits and the heap blocks that hold them.
//
// Texts are cut to what their records carry on the wire (a "USTR" text and a spectrum
// comment 79 characters, an "XYZS" location 63, a text of "A_TS_STRING" 79 in a block of
// 80 bytes), so that a stored element can always be sent and copied whole.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "eq_data_layout.h"

namespace eq_ts {

constexpr std::size_t string_chars = eq_limits::string_bytes - 1;
constexpr std::size_t ustr_chars = eq_limits::ustr_text - 1;
constexpr std::size_t xyzs_chars = eq_limits::xyzs_text - 1;
constexpr std::size_t comment_chars = eq_limits::comment_bytes - 1;
constexpr std::size_t xml_chars = eq_limits::xml_bytes - 1;

// Characters of a stored text: up to its zero, within its stored count and max_chars.
inline std::size_t stored_chars(const Counted<char>& text, std::size_t max_chars)
{
    if (text.data == nullptr)
        return 0;
    return strnlen(text.data, std::min<std::size_t>(text.count, max_chars));
}

// A new zeroed block of block_bytes (at least the text and its zero) holding the text.
inline Counted<char> new_text_block(const char* text, std::size_t max_chars, std::size_t block_bytes = 0)
{
    const std::size_t n = text != nullptr ? strnlen(text, max_chars) : 0;
    char* block = static_cast<char*>(eq_layout::new_element_block(std::max(block_bytes, n + 1)));
    if (n > 0)
        std::memcpy(block, text, n);
    return {uint32_t(n + 1), block};
}

inline void free_text(Counted<char>& text)
{
    eq_layout::free_element_block(text.data);
    text = {0, nullptr};
}

} // namespace eq_ts

#endif
