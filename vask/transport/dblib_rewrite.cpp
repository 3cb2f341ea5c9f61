#include "dblib_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vask/syslib_rewrite.h"
#include "vask/syslib_time.h"

namespace {

constexpr int busy_seconds = 300;

// A temporary of another writer younger than 300 s: busy. Whatever stands at the name is
// judged by its own time, not by what a link there leads to.
bool busyTemporary(const std::string& name)
{
    struct stat info {};
    return ::lstat(name.c_str(), &info) == 0 && vask::wallNow().tv_sec - info.st_mtime < busy_seconds;
}

std::FILE* createNew(const std::string& name)
{
    const int descriptor = openOwnFile(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (descriptor < 0)
        return nullptr;
    std::FILE* file = ::fdopen(descriptor, "w");
    if (file == nullptr)
        ::close(descriptor);
    return file;
}

} // namespace

CacheFileRewrite::CacheFileRewrite(std::string target, std::string temporary)
    : target_(std::move(target)), temporary_(std::move(temporary))
{
}

CacheFileRewrite::~CacheFileRewrite()
{
    abandon();
}

int CacheFileRewrite::open()
{
    if (busyTemporary(temporary_))
        return 97;
    // What is left there is a dead writer's: gone, also when it is a link or a FIFO.
    ::unlink(temporary_.c_str());
    out_ = createNew(temporary_);
    if (out_ == nullptr)
        return 21;
    in_ = openOwnStream(target_.c_str(), "r");
    if (in_ == nullptr && errno != ENOENT) {
        abandon();
        return 21;
    }
    return 0;
}

void CacheFileRewrite::closeInput()
{
    if (in_ != nullptr)
        std::fclose(in_);
    in_ = nullptr;
}

int CacheFileRewrite::commit()
{
    closeInput();
    if (out_ == nullptr)
        return 21;
    bool written = std::fflush(out_) == 0 && ::fchmod(::fileno(out_), 0644) == 0;
    written = std::fclose(out_) == 0 && written;
    out_ = nullptr;
    if (!written || std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
        return 21;
    }
    return 0;
}

void CacheFileRewrite::abandon()
{
    closeInput();
    if (out_ == nullptr)
        return;
    std::fclose(out_);
    out_ = nullptr;
    ::unlink(temporary_.c_str());
}
