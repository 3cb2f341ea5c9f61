#ifndef TESTS_VASK_CLIENT_ARRIVAL_CLOCKS_H
#define TESTS_VASK_CLIENT_ARRIVAL_CLOCKS_H

// The clocks the reception compares the kernel's receive stamps with, as a test moves them:
// the time of day stepped by stepNs for every reading made from fromNs on (the platform's
// time of day, ns), and a pause of pauseNs after each reading of either clock, so that a test
// stands a preemption between two readings whatever their order. The kernel's stamps stay the
// platform's: a step here is one made after the datagram was stamped.

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

#include "client/client_arrival_clocks.h"

namespace arrivaltest {

struct SteppedClocks {
    static inline std::atomic<long long> stepNs{0};
    static inline std::atomic<long long> fromNs{0};
    static inline std::atomic<long long> pauseNs{0};

    static std::int64_t platform(clockid_t clock)
    {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    // Spins rather than sleeps: a sleep's own lateness would add to the pause.
    static void pause()
    {
        const long long ns = pauseNs.load();
        if (ns <= 0)
            return;
        const std::int64_t end = platform(CLOCK_MONOTONIC) + ns;
        while (platform(CLOCK_MONOTONIC) < end) {
        }
    }
    static std::int64_t wall()
    {
        const std::int64_t real = platform(CLOCK_REALTIME);
        const std::int64_t read = real >= fromNs.load() ? real + stepNs.load() : real;
        pause();
        return read;
    }
    static std::int64_t steady()
    {
        const std::int64_t read = platform(CLOCK_MONOTONIC);
        pause();
        return read;
    }
    // The time of day stepped by ns from now on.
    static void step(long long ns)
    {
        stepNs = ns;
        fromNs = platform(CLOCK_REALTIME);
    }
    // The step is armed for a moment a test names later (stepFromNow).
    static void armStep(long long ns)
    {
        fromNs = LLONG_MAX;
        stepNs = ns;
    }
    static void stepFromNow() { fromNs = platform(CLOCK_REALTIME); }
    static void reset()
    {
        stepNs = 0;
        fromNs = 0;
        pauseNs = 0;
    }
};

// Installed while it lives; the platform's clocks again after it.
class ClocksInstalled {
public:
    ClocksInstalled()
    {
        SteppedClocks::reset();
        static const vask::arrival::Clocks clocks = {SteppedClocks::wall, SteppedClocks::steady};
        vask::arrival::setClocks(&clocks);
    }
    ~ClocksInstalled()
    {
        vask::arrival::setClocks(nullptr);
        SteppedClocks::reset();
    }
    ClocksInstalled(const ClocksInstalled&) = delete;
    ClocksInstalled& operator=(const ClocksInstalled&) = delete;
};

} // namespace arrivaltest

#endif
