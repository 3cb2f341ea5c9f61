/*
 * Checks names against sets of forbidden characters, returning -1 for valid.
 */
#include "vask/srvdbase_names.h"

#include <cstring>

const char* const serverNameForbidden = "[^\\/]+ \t\n";
const char* const propertyNameForbidden = "[^\"*&]";
const char* const deviceNameForbidden = "\"[^*&]";

namespace {

constexpr int longestCheckedName = 127;

} // namespace

int assertNameIsValid(const char* name, const char* forbidden, int length)
{
    if (name == nullptr)
        return 0;
    const int limit = length < longestCheckedName ? length : longestCheckedName;
    // Stopping at the terminator matters, as strchr would find it in any set. An empty name
    // therefore passes.
    for (int i = 0; i < limit && name[i] != '\0'; ++i)
        if (std::strchr(forbidden, name[i]) != nullptr)
            return 0;
    return -1;
}
