#include "clnip_closing.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace {

void signal(int fd)
{
    const std::uint64_t one = 1;
    if (fd >= 0)
        static_cast<void>(write(fd, &one, sizeof one));
}

void drain(int fd)
{
    std::uint64_t count = 0;
    while (fd >= 0 && read(fd, &count, sizeof count) > 0) {
    }
}

} // namespace

int ClosingFlag::descriptor()
{
    int fd = fd_.load();
    if (fd >= 0)
        return fd;
    const int fresh = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fresh < 0)
        return -1;
    // Made once: a set signals whichever descriptor was made first.
    if (!fd_.compare_exchange_strong(fd, fresh)) {
        close(fresh);
        return fd;
    }
    return fresh;
}

ClosingFlag& ClosingFlag::operator=(int value)
{
    const std::lock_guard<std::mutex> changing(change_);
    value_.store(value);
    if (value != 0)
        signal(descriptor());
    else
        drain(fd_.load());
    return *this;
}

void ClosingFlag::settle()
{
    const std::lock_guard<std::mutex> changing(change_);
    if (value_.load() == 0)
        drain(fd_.load());
}
