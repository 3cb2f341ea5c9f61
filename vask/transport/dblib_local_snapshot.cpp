// Which server entries still hold what the local address files say.

#include "dblib_local_snapshot.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"

namespace vask::dblib {

namespace {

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

FileState stateOf(const std::string& path)
{
    FileState s;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        s.present = true;
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.size = st.st_size;
        s.modified = st.st_mtim;
    }
    return s;
}

std::string inDirectory(const std::string& directory, const char* name)
{
    std::string d = directory;
    if (!d.empty() && d.back() != '/')
        d += '/';
    return d + name;
}

// The paths of the address files, in the order of the snapshot.
std::array<std::string, 4> addressFiles(const std::string& cache, const std::string& home)
{
    return {inDirectory(cache, "eqpdbase.csv"), inDirectory(cache, "fecaddr.csv"), inDirectory(home, "eqpdbase.csv"),
            inDirectory(home, "fecaddr.csv")};
}

Snapshot takeSnapshot(const std::array<std::string, 4>& files)
{
    return {stateOf(files[0]), stateOf(files[1]), stateOf(files[2]), stateOf(files[3])};
}

std::mutex snapshotMutex;
Snapshot lastSnapshot;
unsigned generation = 1;          // 0 marks an entry never read from the files
std::vector<unsigned> readAt;     // per server entry: the generation it was read at

// Looking at the files costs four system calls on every link. The kernel tells instead when
// anything happened to the files or their directories: while it reports nothing, the last
// snapshot still holds; on any report the files are looked at again, so that what counts as a
// change stays the same. Where no watch can be set, they are looked at every time.
class ChangeWatch {
public:
    // True when nothing happened since the watch was set for these directories.
    bool quiet(const char* cacheDirectory, const char* homeDirectory)
    {
        if (fd_ < 0 || cache_ != cacheDirectory || home_ != homeDirectory)
            return false;
        char events[4096];
        const ssize_t n = ::read(fd_, events, sizeof events);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Set anew before the files are looked at, so that a change after the look is reported.
    void arm(const std::string& cacheDirectory, const std::string& homeDirectory,
             const std::array<std::string, 4>& files)
    {
        if (unavailable_ && cache_ == cacheDirectory && home_ == homeDirectory)
            return;
        close();
        cache_ = cacheDirectory;
        home_ = homeDirectory;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        bool watched = fd_ >= 0 && watchDirectory(cache_) && watchDirectory(home_);
        for (const std::string& file : files)
            watched = watched && watchFile(file);
        unavailable_ = !watched;
        if (!watched)
            close();
    }

    // A forked child has the parent's watch descriptor: reading it there would take the
    // parent's reports away.
    void forget()
    {
        close();
        cache_.clear();
        home_.clear();
        unavailable_ = false;
    }

private:
    // The files' own changes come from their own watches; of a directory only what comes
    // and goes counts, so that other files written there (logs) report nothing.
    static constexpr uint32_t fileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    static constexpr uint32_t directoryEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

    // A directory that does not exist yet is watched through the closest one that does: its
    // creation is a change there.
    bool watchDirectory(std::string directory)
    {
        for (;;) {
            if (inotify_add_watch(fd_, directory.empty() ? "." : directory.c_str(), directoryEvents | IN_ONLYDIR) >= 0)
                return true;
            if ((errno != ENOENT && errno != ENOTDIR) || directory.empty() || directory == "/")
                return false;
            directory = parentOf(directory);
        }
    }

    static std::string parentOf(std::string directory)
    {
        while (directory.size() > 1 && directory.back() == '/')
            directory.pop_back();
        const std::size_t slash = directory.rfind('/');
        if (slash == std::string::npos)
            return "";
        return slash == 0 ? "/" : directory.substr(0, slash);
    }

    // The file itself as well: one that is a link to elsewhere changes there.
    bool watchFile(const std::string& path)
    {
        return inotify_add_watch(fd_, path.c_str(), fileEvents) >= 0 || errno == ENOENT || errno == ENOTDIR;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    bool unavailable_ = false;  // no watch could be set for these directories
    std::string cache_, home_;
};

ChangeWatch changeWatch;

void registerForkHandlers()
{
    static const int registered = pthread_atfork([] { snapshotMutex.lock(); }, [] { snapshotMutex.unlock(); },
                                                 [] {
                                                     changeWatch.forget();
                                                     snapshotMutex.unlock();
                                                 });
    (void)registered;
}

} // namespace

unsigned localFilesGeneration()
{
    registerForkHandlers();
    std::lock_guard<std::mutex> lock(snapshotMutex);
    if (changeWatch.quiet(gAddrCacheFilePath, vaskHomePath))
        return generation;
    const std::string cache = gAddrCacheFilePath, home = vaskHomePath;
    const std::array<std::string, 4> files = addressFiles(cache, home);
    changeWatch.arm(cache, home, files);
    const Snapshot now = takeSnapshot(files);
    if (!(now == lastSnapshot)) {
        lastSnapshot = now;
        ++generation;
        if (generation == 0)
            generation = 1;
    }
    return generation;
}

void noteLocalFilesRead(int serverIndex, unsigned at)
{
    if (serverIndex < 0)
        return;
    std::lock_guard<std::mutex> lock(snapshotMutex);
    if (static_cast<std::size_t>(serverIndex) >= readAt.size())
        readAt.resize(static_cast<std::size_t>(serverIndex) + 1, 0);
    readAt[static_cast<std::size_t>(serverIndex)] = at;
}

bool localFilesEntryCurrent(int serverIndex, unsigned at)
{
    std::lock_guard<std::mutex> lock(snapshotMutex);
    return serverIndex >= 0 && static_cast<std::size_t>(serverIndex) < readAt.size() &&
           readAt[static_cast<std::size_t>(serverIndex)] == at;
}

void forgetLocalFilesReads()
{
    std::lock_guard<std::mutex> lock(snapshotMutex);
    readAt.clear();
}

} // namespace vask::dblib
