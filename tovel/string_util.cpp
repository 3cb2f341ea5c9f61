/*
 * Repeats a text, and copies a C string up to a maximum length.
 */
#include "tovel/string_util.h"

#include <cstring>

namespace tovel {

std::string repeat(string_view text, std::size_t count)
{
    std::string result;
    result.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        result.append(text);
    return result;
}

std::string safe_string(const char* text, std::size_t max_length)
{
    if (text == nullptr)
        return {};
    // With no zero byte found, max_length characters are copied, so that many must be readable.
    const auto* zero = static_cast<const char*>(std::memchr(text, 0, max_length));
    return std::string(text, zero != nullptr ? static_cast<std::size_t>(zero - text) : max_length);
}

} // namespace tovel
