#ifndef TESTS_VASK_STEPPED_WALL_H
#define TESTS_VASK_STEPPED_WALL_H

// The library's wall clock standing where a test puts it (the monotonic clock and sleeps stay
// real), and a bounded loop of client cycles: long time-outs, flushes and renewals take no
// time.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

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
    static timespec steady()
    {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }
    static int sleep(const timespec& d) { return nanosleep(&d, nullptr) == 0 ? 0 : errno; }
    // A whole second near the real time: the front end's stamps stay plausible.
    static void install()
    {
        ms = static_cast<long long>(std::time(nullptr)) * 1000;
        static const vask::ClockSeam seam = {wall, steady, sleep};
        vask::setClockSeam(&seam);
    }
    static void advance(long long step) { ms += step; }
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

// Client cycles until the condition holds; false when ms milliseconds passed first.
template <class Condition>
bool cycleUntil(Condition condition, int ms = 3000)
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
