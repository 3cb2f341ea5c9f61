#ifndef VASK_DBLIB_REWRITE_H
#define VASK_DBLIB_REWRITE_H

// A file of the address cache rewritten line by line through its fixed temporary
// ("eqpdbase.tmp" beside "eqpdbase.csv"), which is also the lock between the processes that
// write the cache (vask::TemporaryLock). The cache directory may be shared by every user of the
// host, so nothing planted there is written through: the temporary is created anew (never
// through a link, a FIFO or over another file), the old file is read only when it is a plain
// file of its own, and the finished temporary is renamed over it, which replaces a link
// standing there, never what the link leads to.

#include <cstdio>
#include <string>

#include "runtime/syslib_temporary_lock.h"

class CacheFileRewrite {
public:
    CacheFileRewrite(std::string target, std::string temporary);
    ~CacheFileRewrite();  // a rewrite not committed is abandoned
    CacheFileRewrite(const CacheFileRewrite&) = delete;
    CacheFileRewrite& operator=(const CacheFileRewrite&) = delete;

    // 0; 97 while another writer's temporary is younger than 300 s; 21 when the temporary
    // cannot be made or the old file is there but no plain file.
    int open();
    std::FILE* out() const { return out_; }
    // The old file, or null when there is none.
    std::FILE* in() const { return in_; }
    // Closes the old file early (the rewrite may be dropped before its commit).
    void closeInput();
    // The new file takes the old one's place, readable by all: 0, or 21 (also when another
    // writer took the temporary over meanwhile: the old file stays as it was).
    int commit();
    // Drops the temporary; the old file stays as it was.
    void abandon();

private:
    std::string target_;
    vask::TemporaryLock lock_;
    std::FILE* out_ = nullptr;
    std::FILE* in_ = nullptr;
};

#endif
