#ifndef VASK_SYSLIB_WATCH_H
#define VASK_SYSLIB_WATCH_H

// Looking for an event a short while before sleeping for it. An event that follows within tens
// of microseconds is taken without a wake-up, which on a loaded host costs as much again as a
// round trip on loopback. The looking thread gives the processor to any other thread ready on
// it in between: the thread that brings the event may have been placed on the same one.

#include <algorithm>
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

// Whether looking for an event pays, learnt from what its waiter saw: how long the event took
// (counted to when it was posted, so that a waiter that slept does not count its own wake-up)
// and how late a wake-up came after the event was posted, when the waiter slept. Looking costs
// the processor for as long as the event takes; sleeping costs one wake-up's delay. Looking is
// worth it only while the event comes within a couple of wake-up delays: then it spends little
// more processor time than the wake-up would and saves its delay; longer, the waiter sleeps
// and the processor is free. Both are learnt again whichever way the waiter waits, so that a
// change of load turns the looking on or off. Used by one waiter at a time (under its lock).
class WatchAdvice {
public:
    using duration = std::chrono::steady_clock::duration;

    // cap: the longest look.
    explicit WatchAdvice(duration cap) : cap_(cap) {}

    // How long to look before sleeping; zero: sleep at once.
    duration window() const
    {
        if (wakeUp_ <= duration::zero() || gap_ > cap_ || gap_ > wakeUps * wakeUp_)
            return duration::zero();
        return std::min(cap_, 2 * gap_ + wakeUp_);
    }

    // The event came `gap` after the waiter began to wait for it.
    void sawGap(duration gap) { gap_ = blend(gap_, gap, gapSeen_); }

    // The waiter slept and woke `delay` after the event was posted.
    void sawWakeUp(duration delay) { wakeUp_ = blend(wakeUp_, delay, wakeUpSeen_); }

private:
    static constexpr int wakeUps = 2;

    // A running average that follows the last eight or so; the first value stands alone.
    static duration blend(duration average, duration value, bool& seen)
    {
        if (value < duration::zero())
            value = duration::zero();
        if (!seen) {
            seen = true;
            return value;
        }
        return average + (value - average) / 8;
    }

    duration cap_;
    duration gap_{};
    duration wakeUp_{};
    bool gapSeen_ = false;
    bool wakeUpSeen_ = false;
};

} // namespace vask

#endif
