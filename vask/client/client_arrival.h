#ifndef VASK_CLIENT_ARRIVAL_H
#define VASK_CLIENT_ARRIVAL_H

// Whether a datagram the kernel stamped reached the process before a link's first request
// left (ANSWERS.md beside this file gives the reception's whole rule). The stamp is the time
// of day (CLOCK_REALTIME); the request's departure is taken in that clock too, with the
// offset of the time of day from the monotonic clock then. The offset changes only at a step
// of the time of day (one set, a resume from suspend): the kernel slews and corrects the rate
// of both clocks alike. So a stamp is compared with the departure only while the offset shows
// that the time of day did not go back since; otherwise the link's marks alone judge.

#include <cstdint>

namespace vask::arrival {

// What the readings of two clocks one after the other, a preemption between them and a step
// back of the time of day too small to be told from those may account for.
constexpr std::int64_t marginNs = 1000000;

struct Departure {
    std::int64_t wall;    // the time of day, ns
    std::int64_t offset;  // the time of day less the monotonic clock, ns
};
// Read just before a request is sent: the monotonic clock, then the time of day, so that a
// preemption between the two raises the offset and turns the judgement toward taking.
Departure departureNow();
// Whether a datagram stamped at `stamp` (the time of day, ns) came before the departure: its
// stamp lies before the departure by more than the margin, and the time of day did not go
// back against the monotonic clock since by more than the margin. The clocks are read only
// for a stamp before the departure: the time of day, then the monotonic clock, so that a
// preemption between them lowers the offset and turns the judgement toward taking.
bool stampedBefore(std::int64_t stamp, const Departure& departed);

// The platform's clocks that the kernel's stamps are compared with, in ns. Not the library's
// clock seam: a test that drives the library's time of day leaves the kernel's stamps where
// they are, so the two would not be comparable. A test installs its own pair here to step the
// time of day or pause between two readings.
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
