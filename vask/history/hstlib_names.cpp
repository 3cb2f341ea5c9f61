// What the history server's file functions share: names of long-term files, their
// companions and paths, and the local date.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/syslib_time.h"
#include "vask/syslib_rewrite.h"

// Builds and checks long-term file names, which consist of a two-character prefix, six digits, a
// dot and the record index in lowercase hex, and opens the files behind them. The name checks look
// at the text alone; index 26 means a name ending in ".1a", with something before it.
bool hstlib::isFileOf(const char* name, std::uint32_t index)
{
    char extension[16];
    std::snprintf(extension, sizeof extension, ".%x", index);
    const std::size_t n = std::strlen(name), e = std::strlen(extension);
    return n > e && std::strcmp(name + n - e, extension) == 0;
}

bool hstlib::isLongTermFileName(const char* name, const char* prefix)
{
    if (std::strlen(name) < 2 || (prefix != nullptr && std::strncmp(name, prefix, 2) != 0))
        return false;
    // A short name fails here at its terminator, so nothing behind its end is read.
    for (int i = 2; i < 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    if (name[8] != '.' || name[9] == '\0')
        return false;
    for (const char* c = name + 9; *c != '\0'; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c)) && (*c < 'a' || *c > 'f'))
            return false;
    return true;
}

bool hstlib::isRegularFile(const char* path)
{
    struct stat info{};
    // lstat does not follow links, so a symbolic link to a regular file gives false.
    return ::lstat(path, &info) == 0 && S_ISREG(info.st_mode);
}

int hstlib::openRegular(const char* path, int flags)
{
    return openOwnFile(path, flags, 0644);
}

FILE* hstlib::openRegularStream(const char* path, int flags, const char* mode)
{
    const int descriptor = openRegular(path, flags);
    FILE* file = descriptor >= 0 ? ::fdopen(descriptor, mode) : nullptr;
    // A stream owns its descriptor only once fdopen succeeds; before that it must be closed here.
    if (file == nullptr && descriptor >= 0)
        ::close(descriptor);
    return file;
}

bool hstlib::localNow(std::tm* local)
{
    const std::time_t now = static_cast<std::time_t>(vask::wallNow().tv_sec);
    return localtime_r(&now, local) != nullptr;
}

int hstlib::daysInMonth(int month, int year)
{
    static const int days[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
    // Months count from 0 and wrap either way: -1 becomes 11, December, and 12 becomes 0. The year
    // is not adjusted with them.
    return days[year % 4 == 0 ? 1 : 0][((month % 12) + 12) % 12];
}

std::string hstlib::homePath(const char* name)
{
    char path[128 + 256 + 1];
    std::snprintf(path, sizeof path, "%.128s%.256s", arcDbPath, name);
    return path;
}

std::string hstlib::companion(const char* name, const char* prefix)
{
    // "xx250131.1a" with "pi" gives "pi250131.1a".
    return std::string(prefix) + (std::strlen(name) > 2 ? name + 2 : "");
}
