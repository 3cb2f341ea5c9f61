#ifndef VASK_SYSLIB_CYCLE_WAKE_H
#define VASK_SYSLIB_CYCLE_WAKE_H

// The wake of the cycle thread's sleep between two passes. A producer on another thread, or in
// a signal handler, first sets what the cycle must see and then wakes it; the sleeper empties
// the wake before it looks at its work a last time and sleeps on the wake's descriptor, so that
// a wake given after that look ends the sleep and one given before it finds its work seen.

namespace vask {

// The descriptor the sleeper polls, made at the first call; -1 when none could be made (the
// sleep then ends only by its time-out). It is kept for the process's life: a signal handler
// may write to it at any moment.
int cycleWakeDescriptor();
// Ends the sleep, or makes the next one end at once; safe in a signal handler.
void wakeSystemCycle() noexcept;
// Empties the wake: the sleeper's, before its last look at its work.
void drainSystemCycleWake();

} // namespace vask

#endif
