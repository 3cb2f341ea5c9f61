#ifndef TESTS_VASK_CONTRACT_THREADS_H
#define TESTS_VASK_CONTRACT_THREADS_H

// The threads the engine starts for contracts served in threads of their own, kept joinable so
// that a test waits for a run's end (bounded), and a monotonic clock a test moves ahead, for
// the engine's bounded waits on such a thread.

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform_clock.h"
#include "vask/syslib_contract_thread.h"
#include "vask/syslib_tasks.h"

namespace vasktest {

// Every contract thread started while one lives is joined before it goes (the end of its
// scope waits for them: a run still held there ends the test program's run with a time-out).
class JoinableContractThreads {
public:
    JoinableContractThreads()
    {
        const std::lock_guard<std::mutex> held(lock);
        started.clear();
        joined.clear();
        vask::setContractThreadSeam(&seam);
    }
    ~JoinableContractThreads()
    {
        for (std::size_t i = 0; i < count(); ++i)
            joinWithin(i, 60000);
        vask::setContractThreadSeam(nullptr);
    }
    JoinableContractThreads(const JoinableContractThreads&) = delete;
    JoinableContractThreads& operator=(const JoinableContractThreads&) = delete;

    std::size_t count() const
    {
        const std::lock_guard<std::mutex> held(lock);
        return started.size();
    }
    // Waits at most ms for the i-th thread started (from 0) to end: false when it has not.
    bool joinWithin(std::size_t i, int ms)
    {
        pthread_t t{};
        {
            const std::lock_guard<std::mutex> held(lock);
            if (i >= started.size())
                return false;
            if (joined[i])
                return true;
            t = started[i];
        }
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            ++deadline.tv_sec;
            deadline.tv_nsec -= 1000000000L;
        }
        if (pthread_timedjoin_np(t, nullptr, &deadline) != 0)
            return false;
        const std::lock_guard<std::mutex> held(lock);
        joined[i] = true;
        return true;
    }

private:
    static pthread_t start(Contract* contract)
    {
        pthread_t t{};
        if (pthread_create(&t, nullptr, clThreadTask, contract) != 0)
            return 0;
        const std::lock_guard<std::mutex> held(lock);
        started.push_back(t);
        joined.push_back(false);
        return t;
    }
    static inline std::mutex lock;
    static inline std::vector<pthread_t> started;
    static inline std::vector<bool> joined;
    const vask::ContractThreadSeam seam{start};
};

// The library's monotonic clock, ahead of the platform's by what a test adds.
struct SkippingClock {
    static inline std::atomic<long long> aheadNs{0};
    static timespec steady() { return timespecOfNs(platformSteadyNs() + aheadNs.load()); }
};

} // namespace vasktest

#endif
