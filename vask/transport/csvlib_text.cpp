/*
 * Trims text in place, reads yes/no words and converts between bytes and hexadecimal digits. The
 * two trimming functions share one test for white space, and both hexadecimal readers share one
 * digit look-up. Results go into the caller's buffers or the return value; nothing is allocated.
 */
#include "vask/csvlib_text.h"

#include <cctype>
#include <algorithm>
#include <cstring>

namespace {

bool isTrimmable(char c)
{
    // isspace is undefined for negative values, which a plain char above 127 may have.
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

// Works on a field of n bytes that needs no terminator: the freed tail is filled with zeros, and a
// text that still fills the field stays unterminated.
char* strntrm(char* text, int n)
{
    if (text == nullptr || n <= 0)
        return text;
    std::size_t length = strnlen(text, static_cast<std::size_t>(n));
    while (length > 0 && isTrimmable(text[length - 1]))
        --length;
    std::size_t start = 0;
    while (start < length && isTrimmable(text[start]))
        ++start;
    std::memmove(text, text + start, length - start);
    length -= start;
    if (length < static_cast<std::size_t>(n))
        std::memset(text + length, 0, static_cast<std::size_t>(n) - length);
    return text;
}

int strtobool(const char* text)
{
    if (text == nullptr)
        return 0;
    char word[8 + 1] = "";
    for (int i = 0; i < 8 && text[i] != '\0'; ++i)
        word[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    return std::strcmp(word, "TRUE") == 0 || std::strcmp(word, "YES") == 0 ||
           std::strcmp(word, "ON") == 0;
}

// The text buffer needs 2 * n + 1 bytes; the byte 0x3A becomes "3A".
void BytesToHex(const unsigned char* bytes, char* text, int n)
{
    if (bytes == nullptr || text == nullptr)
        return;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < n; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    text[n > 0 ? 2 * n : 0] = '\0';
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const int upper = std::toupper(static_cast<unsigned char>(c));
    return upper >= 'A' && upper <= 'F' ? upper - 'A' + 10 : 0;
}

} // namespace

// Text shorter than the wanted digits counts as padded with zeros on the left: "1F" with 4 digits
// gives padding 2 and the bytes 00 1F.
void HexToBytes(const char* text, unsigned char* bytes, int digits)
{
    if (text == nullptr || bytes == nullptr || digits <= 0)
        return;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    const int length = static_cast<int>(std::strlen(text));
    const int padding = length < digits ? std::min(digits - length, 12) : 0;
    // Digit i of the padded text, without writing the padding into the caller's text.
    auto digitAt = [&](int i) { return i < padding ? 0 : (i - padding < length ? hexDigit(text[i - padding]) : 0); };
    for (int i = 0; i < digits / 2; ++i)
        bytes[i] = static_cast<unsigned char>(digitAt(2 * i) << 4 | digitAt(2 * i + 1));
}

unsigned int HexToDec(const char* text)
{
    unsigned int value = 0;
    for (; text != nullptr && ((*text >= '0' && *text <= '9') || (*text >= 'A' && *text <= 'F')); ++text)
        value = value * 16 + static_cast<unsigned int>(hexDigit(*text));
    return value;
}
