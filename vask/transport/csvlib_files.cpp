/*
 * Creates a directory path one component at a time, making the parents that are missing, and
 * reports -1 for success and 0 for failure.
 */
#include "vask/csvlib_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "vask/syslib_log.h"

namespace {

constexpr std::size_t path_length = 128;

bool isDirectory(const char* path)
{
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

int makeDirectoryPath(const char* path, int logFlag)
{
    if (path == nullptr)
        return 0;
    char copy[path_length + 1];
    std::snprintf(copy, sizeof copy, "%s", path);
    char partial[path_length + 2] = "";
    std::size_t length = 0;
    // strtok_r drops leading slashes, so they are carried over first; without them an absolute
    // path would turn into a relative one.
    while (copy[length] == '/')
        partial[length] = '/', ++length;
    partial[length] = '\0';
    char* save = nullptr;
    for (char* part = strtok_r(copy + length, "/", &save); part != nullptr;
         part = strtok_r(nullptr, "/", &save)) {
        std::strncat(partial, part, sizeof partial - std::strlen(partial) - 1);
        // The second look after a failed mkdir accepts a directory that another process made in
        // between.
        if (!isDirectory(partial) && mkdir(partial, 0755) != 0 && !isDirectory(partial)) {
            if (logFlag)
                feclogEx(2, "unable to create directory %.128s : %.128s", partial, std::strerror(errno));
            return 0;
        }
        std::strncat(partial, "/", sizeof partial - std::strlen(partial) - 1);
    }
    return -1;
}
