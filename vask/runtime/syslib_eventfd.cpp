/*
 * Wakes sleeping threads through a non-blocking eventfd, whose counter adds up signals until one
 * read clears them.
 */
#include "runtime/syslib_eventfd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vask {

int eventDescriptorOnce(std::atomic<int>& slot)
{
    int fd = slot.load();
    if (fd >= 0)
        return fd;
    const int fresh = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh < 0)
        return -1;
    // When another thread stored first, the failed exchange puts its descriptor in fd.
    if (!slot.compare_exchange_strong(fd, fresh)) {
        close(fresh);
        return fd;
    }
    return fresh;
}

void signalEventDescriptor(int fd) noexcept
{
    if (fd < 0)
        return;
    const int saved = errno;
    const std::uint64_t one = 1;
    static_cast<void>(write(fd, &one, sizeof one));
    errno = saved;
}

void drainEventDescriptor(int fd)
{
    std::uint64_t count = 0;
    // Ends when a read finds the counter at zero and fails instead of blocking.
    while (fd >= 0 && read(fd, &count, sizeof count) > 0) {
    }
}

} // namespace vask
