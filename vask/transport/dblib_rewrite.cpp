/*
 * Replaces a cache file through a locked temporary: open takes the lock before it opens either
 * stream, the caller writes the new lines to out, and commit or abandon ends the rewrite.
 */
#include "dblib_rewrite.h"

#include <sys/stat.h>

#include <cerrno>

#include "vask/syslib_rewrite.h"

CacheFileRewrite::CacheFileRewrite(std::string target, std::string temporary)
    : target_(std::move(target)), lock_(std::move(temporary))
{
}

CacheFileRewrite::~CacheFileRewrite()
{
    abandon();
}

int CacheFileRewrite::open()
{
    if (const int cc = lock_.acquire(0600))
        return cc;
    out_ = lock_.openStream();
    if (out_ == nullptr) {
        abandon();
        return 21;
    }
    in_ = openOwnStream(target_.c_str(), "r");
    // A missing old file is no error: in_ stays null and the new file starts from nothing.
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
    bool written = std::fflush(out_) == 0 && ::fchmod(lock_.descriptor(), 0644) == 0;
    // fclose stands first so that the stream is closed even after a failed flush.
    written = std::fclose(out_) == 0 && written;
    out_ = nullptr;
    if (!written) {
        lock_.release();
        return 21;
    }
    return lock_.renameOver(target_.c_str());
}

void CacheFileRewrite::abandon()
{
    closeInput();
    if (out_ != nullptr)
        std::fclose(out_);
    out_ = nullptr;
    lock_.release();
}
