/*
 * Turns text into a form with backslash escapes and back. escape writes quote, backslash, newline,
 * return and tab as two characters, and other bytes below 32 or from 128 up as \x and two hex
 * digits. unescape reverses this in one pass and lets through whatever it cannot decode.
 */
#include "tovel/escape.h"

namespace tovel {

namespace {
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Negative, so that it cannot be mistaken for a digit's value of 0 to 15.
    return -1;
}
} // namespace

std::string escape(string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 128 up would be negative here, and byte >> 4 would
        // index before hex_digits.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"':
            result += "\\\"";
            break;
        case '\\':
            result += "\\\\";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        default:
            if (byte < 32 || byte >= 128) {
                // Byte 200 splits into 12 and 8, high digit first. The array has no terminator, so
                // append is given its size.
                const char hex[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0xf]};
                result.append(hex, sizeof hex);
            } else {
                result += c;
            }
        }
    }
    return result;
}

// A scanner rather than a regular expression: same matches (left to right,
// never overlapping), no shared state and no backtracking.
std::string unescape(string_view text)
{
    std::string result;
    result.reserve(text.size());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        // A backslash that ends the text has nothing to escape and is kept.
        if (c != '\\' || i + 1 == size) {
            result += c;
            continue;
        }
        const char code = text[i + 1];
        switch (code) {
        case '"':
        case '\\':
            result += code;
            ++i;
            continue;
        case 'n':
            result += '\n';
            ++i;
            continue;
        case 'r':
            result += '\r';
            ++i;
            continue;
        case 't':
            result += '\t';
            ++i;
            continue;
        case 'x':
            // Both digits must lie inside the text: for \x41 alone, i is 0 and i + 3 is 3, below
            // the size of 4.
            if (i + 3 < size) {
                const int high = hex_value(text[i + 2]);
                const int low = hex_value(text[i + 3]);
                if (high >= 0 && low >= 0) {
                    result += static_cast<char>(high * 16 + low);
                    i += 3;
                    continue;
                }
            }
            break;
        default:
            break;
        }
        // Not an escape: the backslash stays, and scanning resumes at the next character.
        result += c;
    }
    return result;
}

} // namespace tovel
