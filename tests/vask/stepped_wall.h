#ifndef TESTS_VASK_STEPPED_WALL_H
#define TESTS_VASK_STEPPED_WALL_H

// The library's wall clock standing where a test puts it (the monotonic clock real unless a
// test holds it, sleeps real), and a bounded loop of client cycles: long time-outs, flushes and
// renewals take no time.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "platform_clock.h"
#include "vask/client_cycle.h"
#include "vask/syslib_time.h"

namespace linktest {

struct SteppedWall {
    static inline std::atomic<long long> ms{0};
    static timespec wall()
    {
        const long long now = ms.load();
        return {static_cast<time_t>(now / 1000), static_cast<long>(now % 1000) * 1000000L};
    }
    // The real monotonic clock, less the time it was held (see SteadyHold).
    static timespec steady()
    {
        const std::lock_guard<std::mutex> guard(steadyLock);
        const long long real = realSteadyNs();
        return vasktest::timespecOfNs(real - heldNs - heldSoFar(real));
    }
    static int sleep(const timespec& d) { return vasktest::platformSleep(d); }
    // A whole second near the real time: the front end's stamps stay plausible.
    static void install()
    {
        ms = static_cast<long long>(std::time(nullptr)) * 1000;
        static const vask::ClockSeam seam = {wall, steady, sleep};
        installWithoutHolds(seam);
    }
    static void advance(long long step) { ms += step; }
    // Only the monotonic clock taken over, for SteadyHold: the time of day stays the platform's.
    static void installSteadyOnly()
    {
        static const vask::ClockSeam seam = {realWall, steady, sleep};
        installWithoutHolds(seam);
    }

    static void holdSteady()
    {
        const std::lock_guard<std::mutex> guard(steadyLock);
        if (holdStartNs < 0)
            holdStartNs = realSteadyNs();
    }
    static void releaseSteady()
    {
        const std::lock_guard<std::mutex> guard(steadyLock);
        heldNs += heldSoFar(realSteadyNs());
        holdStartNs = -1;
    }

private:
    // A hold stops the clock for this long at most: an answer that never comes still ends the
    // wait, only later.
    static constexpr long long mostHeldNs = 20000000000LL;
    static inline std::mutex steadyLock;
    static inline long long heldNs = 0;        // by the holds released
    static inline long long holdStartNs = -1;  // of the hold in place, -1 without one

    static void installWithoutHolds(const vask::ClockSeam& seam)
    {
        {
            const std::lock_guard<std::mutex> guard(steadyLock);
            heldNs = 0;
            holdStartNs = -1;
        }
        vask::setClockSeam(&seam);
    }
    static timespec realWall() { return vasktest::platformWall(); }
    static long long realSteadyNs() { return vasktest::platformSteadyNs(); }
    static long long heldSoFar(long long realNow)
    {
        return holdStartNs < 0 ? 0 : std::min(realNow - holdStartNs, mostHeldNs);
    }
};

// The library's monotonic clock stands still while this lives, so that a short time-out of a
// call waits for an answer that is on its way however slowly the loaded machine brings it;
// the clock goes on from where it stood.
class SteadyHold {
public:
    SteadyHold() { SteppedWall::holdSteady(); }
    ~SteadyHold() { SteppedWall::releaseSteady(); }
    SteadyHold(const SteadyHold&) = delete;
    SteadyHold& operator=(const SteadyHold&) = delete;
};

// What the links' callbacks were told, in order.
struct Calls {
    static inline std::mutex lock;
    static inline std::vector<std::pair<int, int>> seen;  // link, status
    static void record(int id, int status)
    {
        std::lock_guard<std::mutex> held(lock);
        seen.emplace_back(id, status);
    }
    // The last status of the link, -1 before any.
    static int last(int id)
    {
        std::lock_guard<std::mutex> held(lock);
        int status = -1;
        for (const auto& [link, s] : seen)
            if (link == id)
                status = s;
        return status;
    }
    // Every status of the link, without the data-with-status bit.
    static std::vector<int> statuses(int id)
    {
        std::lock_guard<std::mutex> held(lock);
        std::vector<int> out;
        for (const auto& [link, status] : seen)
            if (link == id)
                out.push_back(status & ~0x4000);
        return out;
    }
};

inline void callback(int id, int status)
{
    Calls::record(id, status);
}

// Client cycles until the condition holds; false when ms milliseconds passed first. The bound
// only ends a wait for what does not come: a loaded machine (the sanitizer passes run at the
// same time) may take seconds for what takes milliseconds alone.
template <class Condition>
bool cycleUntil(Condition condition, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        clientCycle();
    }
    return true;
}

} // namespace linktest

#endif
