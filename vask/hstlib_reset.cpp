// Resetting every long-term file of a record: standard files get a fresh header, other
// files are deleted.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "syslib_neighbours.h"
#include "vask/hstlib.h"

namespace {

// Whether the name ends with a dot and the record index in lower-case hexadecimal.
bool isFileOf(const char* name, std::uint32_t index)
{
    char extension[16];
    std::snprintf(extension, sizeof extension, ".%x", index);
    const std::size_t n = std::strlen(name), e = std::strlen(extension);
    return n > e && std::strcmp(name + n - e, extension) == 0;
}

} // namespace

int resetLTSFiles(HistoryRecord* record)
{
    if (ServerExitCondition != 0)
        return -90;
    if (record == nullptr)
        return -63;
    DIR* directory = ::opendir(arcDbPath);
    if (directory == nullptr)
        return 0;
    int handled = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (!isFileOf(entry->d_name, record->index))
            continue;
        if (record->useStdFiles) {
            resetStats(entry->d_name, storedPointSize(record));
        } else {
            char path[128 + 256 + 1];
            std::snprintf(path, sizeof path, "%.128s%s", arcDbPath, entry->d_name);
            ::unlink(path);
        }
        ++handled;
    }
    ::closedir(directory);
    return handled;
}
