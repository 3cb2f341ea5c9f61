#include "vask/syslib_cycle_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// Never closed, so that a handler that read it never writes to a descriptor that names another
// file by then.
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read by signal handlers");

} // namespace

namespace vask {

int cycleWakeDescriptor()
{
    int fd = wakeFd.load();
    if (fd >= 0)
        return fd;
    const int fresh = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh < 0)
        return -1;
    if (!wakeFd.compare_exchange_strong(fd, fresh)) {
        close(fresh);
        return fd;
    }
    return fresh;
}

void wakeSystemCycle() noexcept
{
    const int fd = wakeFd.load();
    if (fd < 0)
        return;
    const int saved = errno;
    const std::uint64_t one = 1;
    static_cast<void>(write(fd, &one, sizeof one));
    errno = saved;
}

void drainSystemCycleWake()
{
    const int fd = wakeFd.load();
    std::uint64_t count = 0;
    while (fd >= 0 && read(fd, &count, sizeof count) > 0) {
    }
}

} // namespace vask
