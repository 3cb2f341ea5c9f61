#ifndef VASK_SYSLIB_EVENTFD_H
#define VASK_SYSLIB_EVENTFD_H

// An event descriptor that one side signals and a poller drains: the wakes of sleeping threads.

#include <atomic>

namespace vask {

// The descriptor kept in slot, made at the first call by whichever thread comes first (a
// later one closes its own and takes that); -1 when none could be made.
int eventDescriptorOnce(std::atomic<int>& slot);
// Signals fd (none when fd < 0); keeps errno, so that a signal handler may call it.
void signalEventDescriptor(int fd) noexcept;
// Reads every signal pending on fd (none when fd < 0).
void drainEventDescriptor(int fd);

} // namespace vask

#endif
