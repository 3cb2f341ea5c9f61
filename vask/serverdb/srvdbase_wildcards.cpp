/*
 * Matches names against patterns with asterisks, ignoring case. getWildcardTokens splits a pattern
 * into prefix, suffix and infix, wildcardMatches tests a name against those tokens, and wc_stricmp
 * joins the two behind a comparison that returns 0 for a match. isContiguous uses it to find out
 * whether the matching names of a table lie in one unbroken run. Mind the two conventions:
 * wildcardMatches and isContiguous return -1 for yes and 0 for no.
 */
#include "vask/srvdbase_wildcards.h"

#include <cstring>
#include <strings.h>

#include "vask/srvdbase_exports.h"
#include "vask/syslib_strings.h"

namespace {

constexpr int longestSearchedText = 255;

// The token buffer must have room for length characters and the terminator.
void copyToken(char* token, const char* from, std::size_t length)
{
    std::memcpy(token, from, length);
    token[length] = '\0';
}

// A terminated upper-case copy of at most 255 characters.
void upperCopy(char (&copy)[longestSearchedText + 1], const char* text)
{
    // strncat needs a terminated start and always terminates its result, which strncpy would not
    // do for a long text.
    copy[0] = '\0';
    std::strncat(copy, text, longestSearchedText);
    strupr(copy);
}

} // namespace

void getWildcardTokens(const char* pattern, char* prefix, char* suffix, char* infix)
{
    // Cleared before the null test, so a null pattern yields three empty tokens. Each buffer must
    // hold wildcardTokenWidth + 1 characters.
    prefix[0] = suffix[0] = infix[0] = '\0';
    if (pattern == nullptr)
        return;
    char text[wildcardTokenWidth + 1] = "";
    std::strncat(text, pattern, wildcardTokenWidth);
    const char* star = std::strchr(text, '*');
    // "*ABC*" gives infix ABC and "*ABC" gives suffix ABC. Runs of asterisks count as one, so "**"
    // leaves all tokens empty.
    if (star == text) {
        const char* rest = text + std::strspn(text, "*");
        const char* next = std::strchr(rest, '*');
        if (next != nullptr)
            copyToken(infix, rest, static_cast<std::size_t>(next - rest));
        else
            copyToken(suffix, rest, std::strlen(rest));
        return;
    }
    if (star == nullptr) {
        copyToken(prefix, text, std::strlen(text));
        return;
    }
    // "AB*CD" gives prefix AB and suffix CD; "AB*" leaves the suffix empty.
    copyToken(prefix, text, static_cast<std::size_t>(star - text));
    const char* rest = star + std::strspn(star, "*");
    copyToken(suffix, rest, std::strlen(rest));
}

int wildcardMatches(const char* name, const char* prefix, int prefixLength, const char* suffix, int suffixLength,
                    const char* infix, int infixLength)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    if (prefixLength > 0 && strncasecmp(name, prefix, static_cast<std::size_t>(prefixLength)) != 0)
        return 0;
    // A length of zero skips its test. The name's length is checked first, since a shorter name
    // would put the start of the comparison before the name itself.
    if (suffixLength > 0) {
        const std::size_t length = std::strlen(name);
        if (length < static_cast<std::size_t>(suffixLength) ||
            strncasecmp(name + length - static_cast<std::size_t>(suffixLength), suffix,
                        static_cast<std::size_t>(suffixLength)) != 0)
            return 0;
    }
    if (infixLength > 0 && stristr(name, infix) == nullptr)
        return 0;
    return -1;
}

const char* stristr(const char* text, const char* part)
{
    if (text == nullptr || part == nullptr)
        return nullptr;
    char upperText[longestSearchedText + 1];
    char upperPart[longestSearchedText + 1];
    upperCopy(upperText, text);
    upperCopy(upperPart, part);
    const char* found = std::strstr(upperText, upperPart);
    // The position found in the upper-case copy is applied to the caller's text: "speed" in
    // "Motor.SPEED" returns text + 6. Only the first 255 characters are searched.
    return found != nullptr ? text + (found - upperText) : nullptr;
}

int wc_stricmp(const char* pattern, const char* name)
{
    if (pattern == nullptr || name == nullptr)
        return -1;
    // Handled apart because "*" also matches an empty name, which wildcardMatches rejects.
    if (std::strcmp(pattern, "*") == 0)
        return 0;
    if (std::strchr(pattern, '*') == nullptr)
        return stricmp(pattern, name);
    char prefix[wildcardTokenWidth + 1];
    char suffix[wildcardTokenWidth + 1];
    char infix[wildcardTokenWidth + 1];
    getWildcardTokens(pattern, prefix, suffix, infix);
    return wildcardMatches(name, prefix, static_cast<int>(std::strlen(prefix)), suffix,
                           static_cast<int>(std::strlen(suffix)), infix, static_cast<int>(std::strlen(infix)))
               ? 0
               : -1;
}

int isContiguous(const char* localName, const char* pattern, const char (*names)[64], int* first, int* count)
{
    if (localName == nullptr || pattern == nullptr || names == nullptr || first == nullptr || count == nullptr ||
        getExportListItem(localName) == nullptr)
        return 0;
    // The whole table matches, so count already holds the right number and is left alone.
    if (std::strcmp(pattern, "*") == 0) {
        *first = 0;
        return -1;
    }
    int matches = 0;
    bool gap = false;
    char name[64 + 1];
    for (int i = 0; i < *count; ++i) {
        // A table name may fill all 64 characters without a terminator, hence the terminated copy.
        name[0] = '\0';
        std::strncat(name, names[i], 64);
        if (wc_stricmp(pattern, name) != 0) {
            // A mismatch is a gap only after a match. No, yes, yes, no gives first 1 and count 2;
            // no, yes, no, yes returns 0 with count unchanged, though first has been written.
            gap = matches > 0;
            continue;
        }
        if (gap)
            return 0;
        if (matches++ == 0)
            *first = i;
    }
    *count = matches;
    return matches > 0 ? -1 : 0;
}
