#ifndef VASK_SRVDBASE_TEXT_H
#define VASK_SRVDBASE_TEXT_H

// Copies into the registry's fixed-width names.

#include <cstdio>
#include <cstring>

#include "runtime/fixed_text.h"

namespace vask {

// The field takes at most width characters of text (none for null), zero-filled.
inline void setField(char* field, std::size_t width, const char* text)
{
    std::memset(field, 0, width);
    copyToField(field, width, text);
}

// A terminated text takes what fits of value.
template <std::size_t N>
void setText(char (&text)[N], const char* value)
{
    std::snprintf(text, N, "%.*s", static_cast<int>(N - 1), value != nullptr ? value : "");
}

} // namespace vask

#endif
