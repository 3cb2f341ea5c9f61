// Whether the static area holds saved long-term files of a record.

#include <dirent.h>

#include <cstdio>
#include <cstring>

#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/syslib_log.h"

// Scans the static area until one file's extension, the part after its last dot, contains the
// record index in lower-case hex; index 26 looks for "1a". Returns -1 when one is found, and 0
// when there is none or the directory cannot be opened.
int checkForSavedFiles(std::uint32_t index)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", index);
    DIR* directory = ::opendir(arcDbPathSaved);
    if (directory == nullptr)
        return 0;
    bool found = false;
    while (const dirent* entry = ::readdir(directory)) {
        const char* extension = std::strrchr(entry->d_name, '.');
        if (extension != nullptr && std::strstr(extension + 1, hex) != nullptr) {
            found = true;
            break;
        }
    }
    ::closedir(directory);
    if (!found)
        return 0;
    feclog("HIST: found long-term history files in saved area %.128s", arcDbPathSaved);
    return -1;
}
