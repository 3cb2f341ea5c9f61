#include "clnip_closing.h"

#include "runtime/syslib_eventfd.h"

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
