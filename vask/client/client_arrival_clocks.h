#ifndef VASK_CLIENT_ARRIVAL_CLOCKS_H
#define VASK_CLIENT_ARRIVAL_CLOCKS_H

// The platform's clocks that the kernel's receive stamps of datagrams are compared with: the
// time of day (CLOCK_REALTIME, the stamps' clock) and the monotonic clock, in ns. Not the
// library's clock seam: a test that drives the library's time of day leaves the kernel's
// stamps where they are, so the two would not be comparable. A test installs its own pair
// here to step the time of day or pause between two readings.

#include <cstdint>

namespace vask::arrival {

struct Clocks {
    std::int64_t (*wall)();
    std::int64_t (*steady)();
};
// Installs a pair (null: the platform's); set it while no request or reception runs.
void setClocks(const Clocks* clocks);
std::int64_t wallNs();
std::int64_t steadyNs();

} // namespace vask::arrival

#endif
