#include "vask/syslib_cycle_wake.h"

#include <atomic>

#include "runtime/syslib_eventfd.h"

namespace {

// Never closed, so that a handler that read it never writes to a descriptor that names another
// file by then.
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read by signal handlers");

} // namespace

namespace vask {

int cycleWakeDescriptor()
{
    return eventDescriptorOnce(wakeFd);
}

void wakeSystemCycle() noexcept
{
    signalEventDescriptor(wakeFd.load());
}

void drainSystemCycleWake()
{
    drainEventDescriptor(wakeFd.load());
}

} // namespace vask
