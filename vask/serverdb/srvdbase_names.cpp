/*
 * Checks names against sets of forbidden characters, where each character of a set counts by
 * itself. Both checks return -1 for a valid name and 0 otherwise, null included.
 */
#include "srvdbase_names.h"

#include <cstring>
#include <string>

const char* const serverNameForbidden = "[^\\/]+ \t\n";
const char* const propertyNameForbidden = "[^\"*&]";
const char* const deviceNameForbidden = "\"[^*&]";

namespace {

constexpr int longestCheckedName = 127;
// Local names become directory names under the server home.
const char* const localNameForbidden = "/\\";
constexpr int localNameLength = 6;

} // namespace

// Looks at the first length characters, at most 127; an empty name passes.
int assertNameIsValid(const char* name, const char* forbidden, int length)
{
    if (name == nullptr)
        return 0;
    const int limit = length < longestCheckedName ? length : longestCheckedName;
    for (int i = 0; i < limit && name[i] != '\0'; ++i)
        if (std::strchr(forbidden, name[i]) != nullptr)
            return 0;
    return -1;
}

int assertLocalNameIsValid(const char* name)
{
    if (!assertNameIsValid(name, localNameForbidden, localNameLength))
        return 0;
    // strnlen keeps to the six characters that count; a name such as "AB..CD" is refused for its
    // two dots.
    return std::string(name, strnlen(name, localNameLength)).find("..") == std::string::npos ? -1 : 0;
}
