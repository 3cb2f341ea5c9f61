#ifndef VASK_SYSLIB_WATCH_H
#define VASK_SYSLIB_WATCH_H

// Looking for an event a short while before sleeping for it. An event that follows within tens
// of microseconds is taken without a wake-up, which on a loaded host costs as much again as a
// round trip on loopback. The looking thread gives the processor to any other thread ready on
// it in between: the thread that brings the event may have been placed on the same one.

#include <chrono>
#include <thread>

namespace vask {

// Asks ready() until it answers true or until has passed; true when it did.
template <class Ready>
bool watchUntil(std::chrono::steady_clock::time_point until, Ready ready)
{
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
}

} // namespace vask

#endif
