/*
 * Reads a file system's free blocks through statvfs; a failed call is logged and answers the
 * largest value, which cannot pass for a full disk.
 */
#include "vask/syslib_disk_space.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/statvfs.h>

#include "vask/syslib_log.h"

std::uint64_t getAvailableDiskSpaceInBlocks(const char* path)
{
    if (path == nullptr)
        return 0;
    struct statvfs fs {};
    if (statvfs(path, &fs) != 0) {
        feclog("HIST: cannot get available disk space : %s", std::strerror(errno));
        return std::numeric_limits<std::uint64_t>::max();
    }
    // Blocks of f_frsize bytes, not bytes.
    return static_cast<std::uint64_t>(fs.f_bavail);
}
