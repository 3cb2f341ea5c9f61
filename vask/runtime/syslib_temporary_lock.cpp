#include "syslib_temporary_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "vask/syslib_rewrite.h"
#include "vask/syslib_time.h"

namespace vask {

namespace {

// Take-overs after each of which another writer's create came first: then the file is busy.
constexpr int createAttempts = 3;

bool isStale(const struct stat& info)
{
    return wallNow().tv_sec - info.st_mtime >= TemporaryLock::lockSeconds;
}

// A name beside the temporary that no other writer uses.
std::string asideName(const std::string& path)
{
    static std::atomic<unsigned> taken{0};
    return path + ".stale." + std::to_string(::getpid()) + "." + std::to_string(taken++);
}

} // namespace

TemporaryLock::TemporaryLock(std::string path) : path_(std::move(path)) {}

TemporaryLock::~TemporaryLock()
{
    release();
}

int TemporaryLock::acquire(mode_t mode)
{
    if (descriptor_ >= 0)
        return 21;
    for (int attempt = 0; attempt < createAttempts; ++attempt) {
        const int descriptor = openOwnFile(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<int>(mode));
        if (descriptor >= 0) {
            struct stat info {};
            if (::fstat(descriptor, &info) != 0) {
                ::close(descriptor);
                return 21;
            }
            descriptor_ = descriptor;
            device_ = info.st_dev;
            inode_ = info.st_ino;
            return 0;
        }
        if (errno != EEXIST)
            return 21;
        if (const int cc = takeOverStale())
            return cc;
    }
    return 97;
}

// 0 when the name is free again (a stale temporary moved aside and removed, or gone anyway).
int TemporaryLock::takeOverStale() const
{
    struct stat seen {};
    if (::lstat(path_.c_str(), &seen) != 0)
        return errno == ENOENT ? 0 : 21;
    if (!isStale(seen))
        return 97;
    const std::string aside = asideName(path_);
    if (std::rename(path_.c_str(), aside.c_str()) != 0)
        return errno == ENOENT ? 0 : 21;
    // Another writer may have taken the stale one over and made a fresh one between the look
    // and the rename: that one is not put back (its writer finds its name gone and fails).
    struct stat moved {};
    const bool same = ::lstat(aside.c_str(), &moved) == 0 && moved.st_dev == seen.st_dev &&
                      moved.st_ino == seen.st_ino && isStale(moved);
    ::unlink(aside.c_str());
    return same ? 0 : 97;
}

std::FILE* TemporaryLock::openStream() const
{
    if (descriptor_ < 0)
        return nullptr;
    const int copy = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    std::FILE* stream = ::fdopen(copy, "w");
    if (stream == nullptr)
        ::close(copy);
    return stream;
}

bool TemporaryLock::stillOwn() const
{
    struct stat info {};
    return descriptor_ >= 0 && ::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

int TemporaryLock::renameOver(const char* target)
{
    if (target == nullptr || !stillOwn() || std::rename(path_.c_str(), target) != 0) {
        release();
        return 21;
    }
    ::close(descriptor_);
    descriptor_ = -1;
    return 0;
}

void TemporaryLock::release()
{
    if (descriptor_ < 0)
        return;
    if (stillOwn())
        ::unlink(path_.c_str());
    ::close(descriptor_);
    descriptor_ = -1;
}

} // namespace vask
