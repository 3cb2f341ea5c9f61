#ifndef TESTS_VASK_PLATFORM_CLOCK_H
#define TESTS_VASK_PLATFORM_CLOCK_H

// The platform's clocks, read as the library reads them without a seam: for the clock seams of
// tests that change one reading and leave the others real.

#include <cerrno>
#include <ctime>

namespace vasktest {

inline timespec platformWall()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

inline long long platformSteadyNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

inline timespec timespecOfNs(long long ns)
{
    return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

inline timespec platformSteady()
{
    return timespecOfNs(platformSteadyNs());
}

inline int platformSleep(const timespec& d)
{
    return nanosleep(&d, nullptr) == 0 ? 0 : errno;
}

} // namespace vasktest

#endif
