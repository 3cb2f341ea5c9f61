#ifndef VASK_HSTLIB_INTERNAL_H
#define VASK_HSTLIB_INTERNAL_H

// What the history server's files share among themselves.

#include <cstring>

struct HistoryManifestRow;

namespace hstlib {

// A fixed-width field of a record (not terminated when full) as a C string.
struct Name {
    char text[64 + 1] = {};
    Name(const char* field, int width)
    {
        if (field != nullptr)
            std::memcpy(text, field, strnlen(field, static_cast<std::size_t>(width < 64 ? width : 64)));
    }
    operator const char*() const { return text; }
};

// Whether the "historymf.csv" in directory lists a record of another server.
bool manifestListsOtherServers(const char* directory);
// A line of this server: one of its modules at its port offset.
bool isOwnManifestLine(const HistoryManifestRow& row);

bool historyHomeFixed();
// The history home is fixed again at the next module's start (the table was released).
void forgetHistoryHome();

} // namespace hstlib

#endif
