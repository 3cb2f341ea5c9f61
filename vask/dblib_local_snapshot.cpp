// Which server entries still hold what the local address files say.

#include "dblib_local_snapshot.h"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"

namespace vask::dblib {

namespace {

// Identifies a file's version by its stat data, not its content. Two absent files compare equal,
// because both keep the defaults.
struct FileState {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileState& o) const
    {
        return present == o.present && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

// The address files of the cache directory and of the home directory, in the order they
// are searched.
using Snapshot = std::array<FileState, 4>;

// Any failure of stat counts as an absent file.
FileState stateOf(const char* directory, const char* name)
{
    FileState s;
    struct stat st {};
    if (::stat((std::string(directory) + name).c_str(), &st) == 0) {
        s.present = true;
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.size = st.st_size;
        s.modified = st.st_mtim;
    }
    return s;
}

// An empty directory stays empty, so the file names then resolve against the working directory.
std::string inDirectory(const char* directory)
{
    std::string d = directory;
    if (!d.empty() && d.back() != '/')
        d += '/';
    return d;
}

Snapshot takeSnapshot()
{
    const std::string cache = inDirectory(gAddrCacheFilePath), home = inDirectory(vaskHomePath);
    return {stateOf(cache.c_str(), "eqpdbase.csv"), stateOf(cache.c_str(), "fecaddr.csv"),
            stateOf(home.c_str(), "eqpdbase.csv"), stateOf(home.c_str(), "fecaddr.csv")};
}

// Guards the three variables below.
std::mutex snapshotMutex;
Snapshot lastSnapshot;
unsigned generation = 1;          // 0 marks an entry never read from the files
std::vector<unsigned> readAt;     // per server entry: the generation it was read at

} // namespace

// Compares the files with the last snapshot and moves to a new generation on any difference. If
// the counter wraps, it skips 0, which stays reserved for unread entries.
unsigned localFilesGeneration()
{
    const Snapshot now = takeSnapshot();
    std::lock_guard<std::mutex> lock(snapshotMutex);
    if (!(now == lastSnapshot)) {
        lastSnapshot = now;
        ++generation;
        if (generation == 0)
            generation = 1;
    }
    return generation;
}

// The caller supplies the generation. If it was taken before reading, a file that changes
// meanwhile leaves the entry outdated instead of current. Growing the table fills the gap with 0.
void noteLocalFilesRead(int serverIndex, unsigned at)
{
    if (serverIndex < 0)
        return;
    std::lock_guard<std::mutex> lock(snapshotMutex);
    if (static_cast<std::size_t>(serverIndex) >= readAt.size())
        readAt.resize(static_cast<std::size_t>(serverIndex) + 1, 0);
    readAt[static_cast<std::size_t>(serverIndex)] = at;
}

// Pass a generation from localFilesGeneration; a 0 would match entries that were never read.
bool localFilesEntryCurrent(int serverIndex, unsigned at)
{
    std::lock_guard<std::mutex> lock(snapshotMutex);
    return serverIndex >= 0 && static_cast<std::size_t>(serverIndex) < readAt.size() &&
           readAt[static_cast<std::size_t>(serverIndex)] == at;
}

// Entries become unread, while the generation itself goes on unchanged.
void forgetLocalFilesReads()
{
    std::lock_guard<std::mutex> lock(snapshotMutex);
    readAt.clear();
}

} // namespace vask::dblib
