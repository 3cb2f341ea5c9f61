// Resetting every long-term file of a record: standard files get a fresh header, other
// files are deleted.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/hstlib.h"

// Walks the history home and handles each entry that isFileOf matches to the record's index. With
// useStdFiles set, resetStats rewrites the header in place, otherwise the file is unlinked. The
// result counts matched entries, and a home that cannot be opened gives 0.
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
        if (!hstlib::isFileOf(entry->d_name, record->index))
            continue;
        if (record->useStdFiles) {
            resetStats(entry->d_name, storedPointSize(record));
        } else {
            // Room for 128 bytes of directory, 256 of name and the terminator.
            char path[128 + 256 + 1];
            std::snprintf(path, sizeof path, "%.128s%s", arcDbPath, entry->d_name);
            ::unlink(path);
        }
        ++handled;
    }
    ::closedir(directory);
    return handled;
}
