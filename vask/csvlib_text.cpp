/*
 * Trims white space from both ends of a C string in place.
 */
#include "vask/csvlib_text.h"

#include <cctype>
#include <cstring>

namespace {

// Bytes above 126 are kept, whatever the locale calls them.
bool isTrimmable(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 1 && byte <= 126 && std::isspace(byte);
}

} // namespace

char* strtrm(char* text)
{
    if (text == nullptr || *text == '\0')
        return text;
    std::size_t length = std::strlen(text);
    while (length > 0 && isTrimmable(text[length - 1]))
        text[--length] = '\0';
    std::size_t start = 0;
    while (start < length && isTrimmable(text[start]))
        ++start;
    // The extra byte moves the terminator along with the text.
    if (start > 0)
        std::memmove(text, text + start, length - start + 1);
    return text;
}
