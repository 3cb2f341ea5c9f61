#ifndef VASK_SYSLIB_TEMPORARY_LOCK_H
#define VASK_SYSLIB_TEMPORARY_LOCK_H

// A file that several processes rewrite through one fixed temporary beside it ("x.tmp" beside
// "x.csv"): the temporary, created exclusively, is their lock. One younger than lockSeconds is
// another writer's at work; an older one was left by a writer that died and is taken over:
// renamed away under a name of this process, found still the old file there, removed, and the
// create tried again. A writer renames or removes the fixed name only while it names the
// writer's own file (same device and inode; the descriptor held open keeps that inode from
// being reused). Between that check and the rename or removal another process changes the name
// only by taking the temporary over, which it does only once the temporary is lockSeconds old:
// a writer that ends within lockSeconds of its last write cannot lose its file in that gap.
// Nothing is followed: a link, a FIFO or another file planted at the name is judged by its own
// time like a writer's temporary, and once stale moved aside and removed, never written.

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace vask {

class TemporaryLock {
public:
    static constexpr int lockSeconds = 300;

    explicit TemporaryLock(std::string path);
    ~TemporaryLock();  // a temporary still held is removed
    TemporaryLock(const TemporaryLock&) = delete;
    TemporaryLock& operator=(const TemporaryLock&) = delete;

    // 0 with the temporary created (mode as for open); 97 while another writer's is younger than
    // lockSeconds; 21 when it cannot be created.
    int acquire(mode_t mode);
    // The held temporary's descriptor, else -1; it stays this lock's.
    int descriptor() const { return descriptor_; }
    // A stream writing to the held temporary, on a descriptor of its own; null on failure.
    std::FILE* openStream() const;
    // The temporary takes target's place: 0, or 21 when it could not or is no longer this
    // writer's (it is then removed, if still its own). The lock is let go in any case.
    int renameOver(const char* target);
    // Removes the temporary if it is still this writer's, and lets go of it.
    void release();

private:
    bool stillOwn() const;
    int takeOverStale() const;

    std::string path_;
    int descriptor_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace vask

#endif
