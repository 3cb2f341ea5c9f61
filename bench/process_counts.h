#ifndef BENCH_PROCESS_COUNTS_H
#define BENCH_PROCESS_COUNTS_H

// What a process spent, read from /proc for any process of the machine (the peer's as well as
// the caller's own): processor time summed over its threads in nanoseconds (schedstat, exact
// where the tick-based times of getrusage and /proc/PID/stat count whole ticks of another
// process), and its voluntary and involuntary context switches. A benchmark's peers keep their
// threads for the whole run, so the sum over the threads alive at each reading is the
// process's.

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace benchcounts {

struct Counts {
    double cpuNs = 0;
    double voluntary = 0;
    double involuntary = 0;
};

inline Counts readCounts(pid_t pid)
{
    Counts total;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = 0;
        if (schedstat >> ns)
            total.cpuNs += ns;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            double n = 0;
            if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lf", &n) == 1)
                total.voluntary += n;
            else if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lf", &n) == 1)
                total.involuntary += n;
        }
    }
    return total;
}

// Per call, between two readings.
inline Counts perCall(const Counts& before, const Counts& after, double calls)
{
    return {(after.cpuNs - before.cpuNs) / calls, (after.voluntary - before.voluntary) / calls,
            (after.involuntary - before.involuntary) / calls};
}

} // namespace benchcounts

#endif
