#ifndef VASK_HSTLIB_INTERNAL_H
#define VASK_HSTLIB_INTERNAL_H

// What the history server's files share among themselves.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

struct HistoryManifestRow;
struct HistoryRecord;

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

// Whether the name ends with a dot and the record index in lower-case hexadecimal.
bool isFileOf(const char* name, std::uint32_t index);
// Whether the whole name is a long-term file's of the prefix (null: any): two characters, six digits, a dot
// and lower-case hexadecimal.
bool isLongTermFileName(const char* name, const char* prefix);
// Whether a regular file (a link is not followed) of that path exists.
bool isRegularFile(const char* path);
// Opens a long-term file of the history home or the static area: only a regular file, never
// through a link planted in its place, and never waiting on a FIFO. -1 otherwise (errno
// ENOENT when there is nothing of that name).
int openRegular(const char* path, int flags);
// The same as a stream of that fopen mode, or null.
FILE* openRegularStream(const char* path, int flags, const char* mode);
// The local time of now (the library's clock): false when it cannot be had.
bool localNow(std::tm* local);
// Days of a month (0 to 11) of a year; every fourth year is a leap year.
int daysInMonth(int month, int year);
// The path of a file of the history home.
std::string homePath(const char* name);
// The name with "pi" (or "td") in place of its prefix.
std::string companion(const char* name, const char* prefix);

// Frees what the record holds (ring, pool buffers, member list, redirection); the record's
// fields keep their values.
void freeRecord(HistoryRecord& record);

bool historyHomeFixed();
// The history home is fixed again at the next module's start (the table was released).
void forgetHistoryHome();

} // namespace hstlib

#endif
