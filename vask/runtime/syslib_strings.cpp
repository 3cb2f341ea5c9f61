/*
 * Provides null-tolerant text helpers: name hashes, comparisons without regard to case, in-place
 * conversions and a test for zero bytes. Hashes and comparisons share one ASCII folding, so names
 * that stricmp finds equal also have equal hashes.
 */
#include "vask/syslib_strings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// ASCII folding without the locale: the name hashes run on every request.
int upper(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'a' && byte <= 'z' ? byte - ('a' - 'A') : byte;
}

// A null text compares as the empty one.
const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

unsigned int ElfHash(const char* text)
{
    return ElfHashN(text, -1);
}

// A negative n hashes up to the terminator. For "ab" the hash is 0x41 after 'A', then 0x410 + 0x42
// = 0x452.
unsigned int ElfHashN(const char* text, int n)
{
    unsigned int hash = 0;
    const char* p = orEmpty(text);
    for (const char* end = n < 0 ? nullptr : p + n; p != end && *p != '\0'; ++p) {
        // Taken as a signed byte, so characters above 127 are sign-extended.
        const auto c = static_cast<signed char>(upper(*p));
        hash = (hash << 4) + static_cast<unsigned int>(static_cast<int>(c));
        // The top four bits are folded into bits 4 to 7 and cleared, so the result fits in 28
        // bits.
        const unsigned int high = hash & 0xF0000000u;
        if (high != 0)
            hash ^= high >> 24;
        hash &= ~high;
    }
    return hash;
}

int stricmp(const char* a, const char* b)
{
    a = orEmpty(a);
    b = orEmpty(b);
    for (;; ++a, ++b) {
        const int diff = upper(*a) - upper(*b);
        if (diff != 0 || *a == '\0')
            return diff;
    }
}

// The first characters are compared whatever n is, since the test comes after the comparison.
int strnicmp(const char* a, const char* b, int n)
{
    a = orEmpty(a);
    b = orEmpty(b);
    int i = 0;
    do {
        const int diff = upper(a[i]) - upper(b[i]);
        if (diff != 0 || a[i] == '\0')
            return diff;
    } while (++i < n);
    return 0;
}

char* strupr(char* text)
{
    if (text != nullptr)
        for (char* p = text; *p != '\0'; ++p)
            *p = static_cast<char>(upper(*p));
    return text;
}

char* strlwr(char* text)
{
    if (text != nullptr)
        for (char* p = text; *p != '\0'; ++p)
            *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

char* strrev(char* text)
{
    if (text != nullptr)
        std::reverse(text, text + std::strlen(text));
    return text;
}

// Gives the position, counted from 1, of the first non-zero byte: 0, 0, 5 gives 3. All zeros or no
// bytes give 0, and null gives -1.
int zerocmp(const void* bytes, int n)
{
    if (bytes == nullptr)
        return -1;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < n; ++i)
        if (p[i] != 0)
            return i + 1;
    return 0;
}
