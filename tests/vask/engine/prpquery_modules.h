#ifndef TESTS_VASK_PRPQUERY_MODULES_H
#define TESTS_VASK_PRPQUERY_MODULES_H

// Property query functions of test modules, answering from arrays of their own that the test
// fills, and the fixed-width texts of property records.

#include <algorithm>
#include <cstring>
#include <string>

#include "vask/srvdbase_properties.h"

namespace prpquery {

inline PrpQueryRow queried[3];
inline int queriedCount = 3;
inline int queryRows(const char*, PrpQueryRow** rows)
{
    *rows = queried;
    return queriedCount;
}

inline XPrpQueryRow older[2];
inline int olderRows(const char*, XPrpQueryRow** rows)
{
    *rows = older;
    return 2;
}

inline void setName(char* field, std::size_t width, const std::string& text)
{
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

inline std::string text(const void* at, std::size_t width)
{
    const char* s = static_cast<const char*>(at);
    return std::string(s, strnlen(s, width));
}

// A "PQS" record (68 bytes) laid out by hand at its offsets: name and description of 32
// characters, the size (int16), format byte and access.
inline void putPqs(unsigned char* record, const std::string& name, const std::string& description, int size,
                   int formatByte, int access)
{
    std::memset(record, 0, 68);
    std::memcpy(record, name.data(), std::min<std::size_t>(32, name.size()));
    std::memcpy(record + 32, description.data(), std::min<std::size_t>(32, description.size()));
    record[64] = static_cast<unsigned char>(size & 0xFF);
    record[65] = static_cast<unsigned char>((size >> 8) & 0xFF);
    record[66] = static_cast<unsigned char>(formatByte);
    record[67] = static_cast<unsigned char>(access);
}

} // namespace prpquery

#endif
