/*
 * Drives the loops of the library's threads to a known end and counts their rounds. Background
 * tasks run in the test's own thread on a clock that moves without waiting, while the server,
 * scheduler, client and reinit threads are real ones whose work is replaced through the transport
 * hooks. A loop ends when its task or hook sets ServerExitCondition or the module's stopping flag;
 * the counters and the log are checked after that. Hooks and flags are process-wide, so the
 * fixture puts them back after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime_fixture.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/transport_hooks.h"
#include "runtime/syslib_neighbours.h"


namespace {

// A clock that stands still unless a task or a sleep moves it; the sleeps are recorded.
struct SteppedClock {
    // Static, because the clock functions handed to the library have no object through which to
    // reach their state.
    static inline long long nowMs = 0;
    static inline std::vector<long long> sleeps;

    static timespec at(long long ms) { return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}; }
    static timespec now() { return at(nowMs); }
    static int sleep(const timespec& d)
    {
        const long long ms = static_cast<long long>(d.tv_sec) * 1000 + d.tv_nsec / 1000000;
        sleeps.push_back(ms);
        // The sleep moves the clock and returns at once, so an interval costs no real time.
        nowMs += ms;
        return 0;
    }
    static void install()
    {
        nowMs = 1700000000000LL;
        sleeps.clear();
        // The library is given the address, so the seam must outlive this call.
        static const vask::ClockSeam seam = {now, now, sleep};
        vask::setClockSeam(&seam);
    }
};

class ThreadTasks : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        // The whole table is saved before a test replaces single hooks in it.
        saved = vask::transportHooks;
    }

    void TearDown() override
    {
        vask::transportHooks = saved;
        // An exit condition left standing could end the loops of the next test before their first
        // round.
        ServerExitCondition = 0;
        gInitVaskServicesDone = 0;
        RuntimeDir::TearDown();
    }

    vask::TransportHooks saved{};
};

// The background task of the test: each run lasts runMs on the clock; the second run stops
// the module.
struct BackgroundRun {
    static inline long long runMs = 0;
    static inline std::vector<long long> starts;
    static inline ExportListItem* module = nullptr;

    static void task(void* arg)
    {
        // Comparing addresses shows that the argument of the record reaches the task unchanged.
        EXPECT_EQ(arg, &runMs);
        starts.push_back(SteppedClock::nowMs);
        SteppedClock::nowMs += runMs;
        // bkgThreadTask runs in the test's own thread, so without this stop the call would not
        // return.
        if (starts.size() == 2)
            module->stopping = 255;
    }
};

TEST_F(ThreadTasks, ABackgroundTaskStartsOnceEveryIntervalOrAtOnceWhenItRanLonger)
{
    struct Case {
        int interval;
        long long runMs;
        std::vector<long long> sleeps;  // between the two runs
        long long secondStart;          // after the first
    };
    // A run of 300 ms leaves 700 ms of the 1000 to sleep, so the second run starts 1000 ms after
    // the first. A run of 1500 ms has used up its interval: no sleep, and the next start comes at
    // 1500.
    for (const Case& c : {Case{1000, 300, {700}, 1000}, Case{1000, 1500, {}, 1500}}) {
        SCOPED_TRACE(c.runMs);
        SteppedClock::install();
        ExportListItem module{};
        module.initialized = -1;
        gInitVaskServicesDone = -1;
        BackgroundRun::runMs = c.runMs;
        BackgroundRun::starts.clear();
        BackgroundRun::module = &module;
        BkgTaskRecord record{reinterpret_cast<void*>(&BackgroundRun::task), c.interval, -1, &module,
                             &BackgroundRun::runMs};
        // Stands in for the id of a created thread, so that the check below can tell whether the
        // loop cleared it.
        module.backgroundThread = pthread_self();
        bkgThreadTask(&record);
        ASSERT_EQ(BackgroundRun::starts.size(), 2u);
        EXPECT_EQ(BackgroundRun::starts[1] - BackgroundRun::starts[0], c.secondStart);
        // A zero sleep does not reach the clock.
        EXPECT_EQ(SteppedClock::sleeps, c.sleeps);
        EXPECT_EQ(module.backgroundThread, pthread_self());  // left for the joiner
        EXPECT_EQ(module.backgroundRunning, 0);
    }
    EXPECT_NE(logText("fec.log").find("FEC: background thread terminating (ServerExitCondition : 0)"),
              std::string::npos);
}

TEST_F(ThreadTasks, ABackgroundTaskWaitsUntilItsModuleIsInitialisedAndEndsWithTheProcess)
{
    SteppedClock::install();
    ExportListItem module{};
    gInitVaskServicesDone = -1;
    // Lambdas without captures can reach these only if they are static. Being static they outlive
    // a run, hence the assignments below.
    static ExportListItem* watched;
    static int rounds;
    watched = &module;
    rounds = 0;
    // The plus turns the lambda into a plain function pointer, which the cast to void* needs.
    BkgTaskRecord record{reinterpret_cast<void*>(+[] {
                             ++rounds;
                             ServerExitCondition = 4;
                         }),
                         250, 0, &module, nullptr};
    // Without initialisation the task does not run: the thread only sleeps its interval. The
    // module becomes initialised after three rounds.
    static const vask::ClockSeam seam = {SteppedClock::now, SteppedClock::now, [](const timespec& d) {
                                             SteppedClock::sleep(d);
                                             if (SteppedClock::sleeps.size() == 3)
                                                 watched->initialized = -1;
                                             return 0;
                                         }};
    vask::setClockSeam(&seam);
    bkgThreadTask(&record);
    // Three sleeps of 250 ms pass before the module is initialised. The task then runs once and
    // sets the exit condition, so no fourth sleep follows.
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(SteppedClock::sleeps, (std::vector<long long>{250, 250, 250}));
}

// Counted in the created thread and read in the test's thread, hence atomic.
std::atomic<int> serverCycles{0};

void* joinable(pthread_t thread)
{
    // The limit turns a loop that does not end into a failed check.
    EXPECT_EQ(WaitForThreadTerminationEx(thread, 5000), 0);
    return nullptr;
}

TEST_F(ThreadTasks, TheServerCycleThreadRunsThroughTheExitStagesBeforeFive)
{
    serverCycles = 0;
    vask::transportHooks.serverCycle = [] {
        const int n = ++serverCycles;
        // Condition 4 does not stop this loop: rounds 4, 5 and 6 still run, and the 5 set in round
        // 6 ends it, which makes six in all.
        if (n == 3)
            ServerExitCondition = 4;
        if (n == 6)
            ServerExitCondition = 5;
    };
    gNeedToStartSrvCycleThread = -1;
    const pthread_t thread = srvCycleCreateThread(nullptr);
    ASSERT_NE(thread, 0u);
    joinable(thread);
    EXPECT_EQ(serverCycles.load(), 6);
    EXPECT_EQ(gNeedToStartSrvCycleThread, -1);
    EXPECT_EQ(gSrvThreadRunning, -1);
    const std::string log = logText("fec.log");
    EXPECT_NE(log.find("server cycle thread starting"), std::string::npos);
    EXPECT_NE(log.find("FEC: server thread terminating"), std::string::npos);
}

std::atomic<int> schedules{0};

TEST_F(ThreadTasks, TheSchedulerRunsOncePerPostAndEndsWithTheProcess)
{
    schedules = 0;
    vask::transportHooks.scheduler = [](double, int tick, int mode) {
        EXPECT_EQ(tick, gSystemTick);
        EXPECT_EQ(mode, 2);
        if (++schedules == 2)
            ServerExitCondition = 4;
    };
    const pthread_t thread = schCreateThread(nullptr);
    ASSERT_NE(thread, 0u);
    // The creator must have made the semaphore by the time it returns, since the posts below use
    // it at once.
    ASSERT_NE(hSchedulerSemaphore, nullptr);
    ReleaseSystemSemaphore(hSchedulerSemaphore);
    ReleaseSystemSemaphore(hSchedulerSemaphore);
    // One post more than is used: the second run sets the exit condition, so the third post leads
    // to no run.
    ReleaseSystemSemaphore(hSchedulerSemaphore);
    joinable(thread);
    EXPECT_EQ(schedules.load(), 2);
}

std::atomic<int> clientCycles{0};

TEST_F(ThreadTasks, TheClientCycleThreadRunsUntilTheProcessExits)
{
    clientCycles = 0;
    vask::transportHooks.clientCycle = [] {
        // Unlike the server cycle, this loop already ends at condition 4, so the third round is
        // the last.
        if (++clientCycles == 3)
            ServerExitCondition = 4;
    };
    EXPECT_EQ(clnCycleCreateThread(nullptr), 0u) << "nothing asks for it";
    // Without this request the creator starts no thread and returns 0, as the call above shows.
    gNeedToStartClnCycleThread = -1;
    const pthread_t thread = clnCycleCreateThread(nullptr);
    ASSERT_NE(thread, 0u);
    joinable(thread);
    EXPECT_EQ(clientCycles.load(), 3);
    const std::string log = logText("fec.log");
    EXPECT_NE(log.find("client cycle thread starting"), std::string::npos);
    EXPECT_NE(log.find("client cycle thread terminating"), std::string::npos);
}

// Starts at -1 so that the 0 expected later can only come from the hook.
std::atomic<int> reinitPause{-1};

TEST_F(ThreadTasks, TheReinitThreadRunsOneWarmRestart)
{
    // No exit condition is set here: the thread calls the hook and ends by itself.
    vask::transportHooks.reinit = [](int seconds) { reinitPause = seconds; };
    const pthread_t thread = reinitCreateThread();
    ASSERT_NE(thread, 0u);
    joinable(thread);
    EXPECT_EQ(reinitPause.load(), 0);
}

} // namespace
