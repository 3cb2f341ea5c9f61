// The disk scavenger: when the history home's file system runs short of free blocks, a
// thread of its own deletes the oldest non-standard long-term files older than 48 hours.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/syslib_disk_space.h"
#include "vask/syslib_log.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"

std::atomic<int> gScavengeFiles{0};
std::atomic<long> gScavengeFileTime{0};

namespace {

pthread_t hScvrThrd = 0;

} // namespace

int getOldestFile(const char* directory, const char* pattern, char* name, long limit)
{
    if (directory == nullptr || pattern == nullptr || name == nullptr)
        return 0;
    // Only whole long-term file names of the pattern's prefix, regular files not reached
    // through a link: never "ts" or "td" files, directories or names that merely contain it.
    char prefix[3] = {};
    std::snprintf(prefix, sizeof prefix, "%.2s", pattern);
    DIR* listing = ::opendir(directory);
    if (listing == nullptr)
        return 0;
    long oldest = static_cast<long>(vask::wallNow().tv_sec);
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
        if (!hstlib::isLongTermFileName(entry->d_name, prefix))
            continue;
        char path[256 + 256 + 1];
        std::snprintf(path, sizeof path, "%.256s%s", directory, entry->d_name);
        struct stat info{};
        if (::lstat(path, &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        const long modified = static_cast<long>(info.st_mtime);
        if (modified >= limit || modified >= oldest)
            continue;
        oldest = modified;
        std::snprintf(name, 64, "%.63s", entry->d_name);
        found = true;
    }
    ::closedir(listing);
    return found ? -1 : 0;
}

int scavengeOlderLTSFiles(unsigned long minimum, long limit)
{
    char name[64];
    while (getAvailableDiskSpaceInBlocks(arcDbPath) < minimum) {
        if (!getOldestFile(arcDbPath, "ar*", name, limit) && !getOldestFile(arcDbPath, "ta*", name, limit))
            break;
        const std::string path = hstlib::homePath(name);
        if (::unlink(path.c_str()) != 0)
            break;
        feclog("HIST: remove file %.256s to increase free disk space", path.c_str());
        ::unlink(hstlib::homePath(hstlib::companion(name, "pi").c_str()).c_str());
    }
    gScavengeFiles = 0;
    return 0;
}

void* scvThreadTask(void*)
{
    gScavengeFiles = 0;
    feclog("scavenger thread now active");
    if (minFreeDiskSpaceInBlocks > 0)
        scavengeOlderLTSFiles(minFreeDiskSpaceInBlocks, gScavengeFileTime.load());
    gScavangerThreadBusy = 0;
    return nullptr;
}

void doLtsScavenger()
{
    hScvrThrd = vask::startThread(vask::ThreadKind::scavenger, scvThreadTask, nullptr);
}

void waitForScavenger()
{
    // The thread is detached; its body clears the flag as its last step.
    while (gScavangerThreadBusy.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
