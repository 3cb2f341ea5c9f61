// The contract threads of one fuzz input, started through the library's contract-thread seam
// and held where the input says: at their start, then inside the module's call, until the
// input lets them go on. Each step that lets runs go waits, within a bound, for them to reach
// the next holding place or their end, so that what a thread does falls between the same two
// steps of the input each time it runs; letGo alone leaves the timing to the threads.
// Every wait is bounded: a thread that overstays it ends the run as a finding.
#ifndef HELD_CONTRACT_THREADS_H
#define HELD_CONTRACT_THREADS_H

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "vask/syslib_contract_thread.h"
#include "vask/syslib_tasks.h"

namespace held_threads {

// How long a thread may take to reach its next holding place or its end, far beyond what any
// run takes; and how long a thread waits to be let go before it goes on by itself.
constexpr std::chrono::seconds stepBound{20};
constexpr std::chrono::seconds holdBound{60};

class ContractThreads {
public:
    // What a held run may do: nothing yet, go up to the module's call, go on to its end.
    enum Leave { held, toModule, toEnd };

    // The seam's start: a joinable thread that waits for leave to run the contract's work.
    static pthread_t start(Contract* contract)
    {
        ContractThreads& self = instance();
        auto run = std::make_unique<Run>();
        run->contract = contract;
        Run* raw = run.get();
        {
            const std::lock_guard<std::mutex> held(self.lock);
            self.runs.push_back(std::move(run));
        }
        if (pthread_create(&raw->thread, nullptr, body, raw) != 0) {
            const std::lock_guard<std::mutex> held(self.lock);
            self.runs.pop_back();
            return 0;
        }
        return raw->thread;
    }

    // Called by the module at the start of its call: holds a run of these threads there until
    // it may go to its end. Nothing for a call the cycle makes itself.
    static void holdInModule()
    {
        Run* run = current;
        if (run == nullptr)
            return;
        ContractThreads& self = instance();
        std::unique_lock<std::mutex> held(self.lock);
        run->inModule = true;
        self.changed.notify_all();
        self.waitToLeave(held, *run, toEnd);
    }

    // Every held run starts and goes up to the module's call: back when each is there or done.
    void letIntoModule()
    {
        std::unique_lock<std::mutex> held(lock);
        for (auto& run : runs)
            if (run->leave == ContractThreads::held)
                run->leave = toModule;
        changed.notify_all();
        for (auto& run : runs)
            if (run->leave == toModule)
                awaitStep(held, [&run] { return run->inModule || run->done; }, "reach the module's call");
    }

    // Every run goes on to its end: back when each has ended and its thread is joined.
    void letEnd()
    {
        {
            std::unique_lock<std::mutex> held(lock);
            for (auto& run : runs)
                run->leave = toEnd;
            changed.notify_all();
            for (auto& run : runs)
                awaitStep(held, [&run] { return run->done; }, "end its run");
        }
        joinEnded();
    }

    // A step of the input (a pass, a flush) begins: the runs it starts are told apart.
    void beginStep()
    {
        const std::lock_guard<std::mutex> held(lock);
        stepStart = runs.size();
    }

    // The runs the step started go on to their end: back when each has ended. A last call
    // waits for its run by sleeping on the library's clock, whose bound the input's clock
    // passes at once: its sleep calls this, so that the run it started comes back in time,
    // as a module that works quickly does, and only the runs the input held are left behind.
    void letStepsRunsEnd()
    {
        std::unique_lock<std::mutex> held(lock);
        for (std::size_t i = stepStart; i < runs.size(); ++i)
            if (runs[i]->leave == ContractThreads::held)
                runs[i]->leave = toEnd;
        changed.notify_all();
        for (std::size_t i = stepStart; i < runs.size(); ++i)
            awaitStep(held, [this, i] { return runs[i]->done; }, "end its run");
    }

    // Every run goes on to its end beside what the input does next.
    void letGo()
    {
        const std::lock_guard<std::mutex> held(lock);
        for (auto& run : runs)
            run->leave = toEnd;
        changed.notify_all();
    }

    // The end of an input: every thread has ended and is joined.
    void endAll()
    {
        letEnd();
        const std::lock_guard<std::mutex> held(lock);
        runs.clear();
    }

    static ContractThreads& instance()
    {
        static ContractThreads threads;
        return threads;
    }

    const vask::ContractThreadSeam seam{start};

private:
    struct Run {
        pthread_t thread{};
        Contract* contract = nullptr;  // the run's copy of its record: the thread's argument only
        Leave leave = held;
        bool inModule = false;
        bool done = false;
        bool joined = false;
    };

    static void* body(void* argument)
    {
        Run* run = static_cast<Run*>(argument);
        ContractThreads& self = instance();
        {
            std::unique_lock<std::mutex> held(self.lock);
            self.waitToLeave(held, *run, toModule);
        }
        current = run;
        clThreadTask(run->contract);
        current = nullptr;
        const std::lock_guard<std::mutex> held(self.lock);
        run->done = true;
        self.changed.notify_all();
        return nullptr;
    }

    // A thread waits until the input lets it go as far as at least; past the bound it goes on
    // (the input's own wait has ended the run by then).
    void waitToLeave(std::unique_lock<std::mutex>& held, const Run& run, Leave atLeast)
    {
        if (!changed.wait_for(held, holdBound, [&run, atLeast] { return run.leave >= atLeast; }))
            std::fprintf(stderr, "a contract thread was held for %lld s: it goes on\n",
                         static_cast<long long>(holdBound.count()));
    }

    template <class Reached>
    void awaitStep(std::unique_lock<std::mutex>& held, Reached reached, const char* what)
    {
        if (changed.wait_for(held, stepBound, reached))
            return;
        std::fprintf(stderr, "a contract thread did not %s within %lld s\n", what,
                     static_cast<long long>(stepBound.count()));
        std::abort();
    }

    // Joins the threads that ended: each has left its body, so the join returns at once.
    void joinEnded()
    {
        std::vector<pthread_t> ended;
        {
            const std::lock_guard<std::mutex> held(lock);
            for (auto& run : runs)
                if (run->done && !run->joined) {
                    run->joined = true;
                    ended.push_back(run->thread);
                }
        }
        for (pthread_t thread : ended)
            pthread_join(thread, nullptr);
    }

    static inline thread_local Run* current = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Run>> runs;
    std::size_t stepStart = 0;
};

} // namespace held_threads

#endif
