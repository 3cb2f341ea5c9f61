#ifndef TESTS_VASK_STALL_WATCH_H
#define TESTS_VASK_STALL_WATCH_H

// A watch on threads that may wait for good (a lock-order fault): a stall cannot be undone, so
// the process reports it and ends at once, and ctest sees the failure instead of a hang. The
// stalled threads cannot be joined.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vasktest {

[[noreturn]] inline void reportStall(const std::string& what, int boundMs)
{
    std::fprintf(stderr, "STALL: %s within %d ms\n", what.c_str(), boundMs);
    std::fflush(nullptr);
    std::_Exit(3);
}

// Every counter moves on by a few rounds within the bound.
inline void expectProgress(const std::vector<std::pair<const char*, std::atomic<long>*>>& counters, int boundMs)
{
    std::vector<long> before;
    for (const auto& c : counters)
        before.push_back(c.second->load());
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (std::size_t i = 0; i < counters.size(); ++i)
        while (counters[i].second->load() < before[i] + 3) {
            if (std::chrono::steady_clock::now() >= until)
                reportStall(std::string("no progress of the ") + counters[i].first, boundMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
}

// Runs fn in a thread of its own; ends the process when it does not return within the bound.
template <class Fn>
void bounded(const char* what, int boundMs, Fn fn)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([done, fn] {
        fn();
        *done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!*done) {
        if (std::chrono::steady_clock::now() >= until)
            reportStall(std::string(what) + " did not return", boundMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
}

} // namespace vasktest

#endif
