#include "clnip_closing.h"

#include <pthread.h>

#include "runtime/syslib_eventfd.h"
#include "vask/clnip.h"

// The process's one flag, gClientIsClosing (vask/LOCKS.md, "A forked child").
const int ClosingFlag::heldOverForks = pthread_atfork([] { gClientIsClosing.change_.lock(); },
                                                      [] { gClientIsClosing.change_.unlock(); },
                                                      [] { gClientIsClosing.change_.unlock(); });

int ClosingFlag::descriptor()
{
    // Made once: a set signals whichever descriptor was made first.
    return vask::eventDescriptorOnce(fd_);
}

ClosingFlag& ClosingFlag::operator=(int value)
{
    const std::lock_guard<std::mutex> changing(change_);
    value_.store(value);
    if (value != 0)
        vask::signalEventDescriptor(descriptor());
    else
        vask::drainEventDescriptor(fd_.load());
    return *this;
}

void ClosingFlag::settle()
{
    const std::lock_guard<std::mutex> changing(change_);
    if (value_.load() == 0)
        vask::drainEventDescriptor(fd_.load());
}
