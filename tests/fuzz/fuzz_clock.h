#ifndef FUZZ_CLOCK_H
#define FUZZ_CLOCK_H

// The clock of the engine fuzz targets: the library's wall and steady clocks read one count of
// milliseconds that only the input moves (a sleep takes its time on it at once), so that a run
// is the same for the same input.

#include <time.h>

#include <atomic>

#include "vask/transport_hooks.h"

namespace fuzz_clock {

inline std::atomic<long long> milliseconds{0};

inline timespec now()
{
    const long long ms = milliseconds.load();
    return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

inline void advance(const timespec& d)
{
    milliseconds += static_cast<long long>(d.tv_sec) * 1000 + d.tv_nsec / 1000000;
}

// The clock and the cycle's time of its passes, at once.
inline void set(double seconds)
{
    milliseconds = static_cast<long long>(seconds * 1000.0 + 0.5);
    thisCycleTime = seconds;
}

} // namespace fuzz_clock

#endif
