#include <atomic>
#include <cerrno>
#include <ctime>
#include <sched.h>

#include "vask/syslib_time.h"

namespace {

timespec platformWall()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

timespec platformMonotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

int platformSleep(const timespec& duration)
{
    return nanosleep(&duration, nullptr) == 0 ? 0 : errno;
}

const vask::ClockSeam platformSeam = {platformWall, platformMonotonic, platformSleep};
std::atomic<const vask::ClockSeam*> currentSeam{&platformSeam};

constexpr long nanoseconds_per_second = 1000000000L;

} // namespace

namespace vask {

void setClockSeam(const ClockSeam* seam)
{
    currentSeam.store(seam != nullptr ? seam : &platformSeam);
}

timespec wallNow()
{
    return currentSeam.load()->wall();
}

timespec monotonicNow()
{
    return currentSeam.load()->monotonic();
}

int sleepFor(const timespec& duration)
{
    return currentSeam.load()->sleep(duration);
}

long long elapsedMilliseconds(const timespec& from, const timespec& to)
{
    // Whole nanoseconds first: dividing the nanosecond difference alone truncates a negative
    // remainder towards zero and counts up to a millisecond that has not passed yet.
    return (static_cast<long long>(to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec)) /
           1000000LL;
}

namespace {

timespec deadlineAfter(timespec deadline, int ms)
{
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= nanoseconds_per_second) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= nanoseconds_per_second;
    }
    return deadline;
}

} // namespace

timespec monotonicDeadline(int ms)
{
    return deadlineAfter(platformMonotonic(), ms);
}

timespec realtimeDeadline(int ms)
{
    return deadlineAfter(platformWall(), ms);
}

} // namespace vask

int getClockTickMilliseconds()
{
    return 10;
}

int millisleep(int milliseconds)
{
    if (milliseconds <= 0)
        return 0;
    const timespec duration{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    return vask::sleepFor(duration);
}

int microsleep(int microseconds)
{
    if (microseconds < 1)
        return 0;
    constexpr int longest_busy_wait = 50;
    if (microseconds > longest_busy_wait) {
        const timespec duration{microseconds / 1000000, static_cast<long>(microseconds % 1000000) * 1000L};
        vask::sleepFor(duration);
        return microseconds;
    }
    const timespec start = vask::monotonicNow();
    for (;;) {
        const timespec now = vask::monotonicNow();
        const long long passed = static_cast<long long>(now.tv_sec - start.tv_sec) * 1000000LL +
                                 (now.tv_nsec - start.tv_nsec) / 1000L;
        if (passed >= microseconds)
            return static_cast<int>(passed);
        if (microseconds > 4)
            sched_yield();
    }
}

void hardDelay(int milliseconds)
{
    // A step of the time of day (backwards, or by more than 65535 s) ends the wait.
    constexpr long long longest_elapsed = 65535LL * 1000LL;
    const timespec start = vask::wallNow();
    for (;;) {
        long long passed = vask::elapsedMilliseconds(start, vask::wallNow());
        if (passed < 0 || passed > longest_elapsed)
            passed = 65535;
        if (passed >= milliseconds)
            return;
        sched_yield();
    }
}
