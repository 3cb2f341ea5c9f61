#ifndef VASK_DBLIB_LOCK_H
#define VASK_DBLIB_LOCK_H

#include "vask/syslib_mutex.h"

namespace vask {

// Holds one system mutex for a scope; the set is created first when needed.
class ScopedSystemMutex {
public:
    explicit ScopedSystemMutex(MutexHandle handle, int ms = -1)
        : handle_(handle), held_(InitSystemMutexSet() == 0 && WaitForMutex(handle, ms) == 0)
    {
    }
    ~ScopedSystemMutex()
    {
        if (held_)
            ReleaseSystemMutex(handle_);
    }
    ScopedSystemMutex(const ScopedSystemMutex&) = delete;
    ScopedSystemMutex& operator=(const ScopedSystemMutex&) = delete;
    bool held() const { return held_; }

private:
    MutexHandle handle_;
    bool held_;
};

} // namespace vask

#endif
