// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The cycle timer of a client-only process sleeps between passes until there is work: nothing
// open leaves it asleep, a link attached meanwhile is sent at once, and a link that falls due
// meanwhile times out on time. The links go to the engine test server, a program of its own,
// and to a front end where nothing answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server_program.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/srveng_hooks.h"
#include "vask/syslib_time.h"
#include "vask/tcycler.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int int32 = 515;
constexpr int singleMode = 1, timerMode = 3;
constexpr int linkTimeout = 45;
constexpr int silentOffset = 777;  // a front end whose port nothing listens on

// The system cycle's passes: it runs the task list once in each.
std::atomic<int> passes{0};

// The first notification of the link under test: its status and when it came.
std::atomic<int> firstStatus{-1};
std::atomic<long long> firstNotifiedNs{0};

void noteNotification(int, int status)
{
    int none = -1;
    if (firstStatus.compare_exchange_strong(none, status))
        firstNotifiedNs = Clock::now().time_since_epoch().count();
}

template <class Condition>
bool waitFor(Condition condition, int ms = 5000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Soon after the wall clock's second turned, once the pass that the turn brings is over: the
// cycle sleeps, and its once-per-second wake is most of a second away.
void waitForTheNextSecond()
{
    const time_t second = vask::wallNow().tv_sec;
    ASSERT_TRUE(waitFor([second] { return vask::wallNow().tv_sec != second; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

long long millisecondsSince(Clock::time_point start)
{
    const Clock::time_point notified{Clock::duration(firstNotifiedNs.load())};
    return std::chrono::duration_cast<std::chrono::milliseconds>(notified - start).count();
}

class CycleTimerSleep : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        saved = vask::serverEngineHooks;
        vask::serverEngineHooks.checkTasklist = [] { ++passes; };
        passes = 0;
        firstStatus = -1;
        server = std::make_unique<vasktest::ServerProgram>(
            std::vector<std::string>{"--name", "TSTFEC", "--property", "ECHO:1:515:3"});
        ASSERT_GT(server->offset(), 0);
        ASSERT_TRUE(testfec::useFecHome(root / "client",
                                        {{"TSTFEC", server->offset(), {{"SRV", "CTX", "TSTEQM"}}},
                                         {"SILENTFEC", silentOffset, {{"SILENT", "CTX", "TSTEQM"}}}}));
        SystemStartCycleTimer();
    }

    void TearDown() override
    {
        if (cycleStarted && !cycleTerminated)
            SystemKillCycleTimer();
        SystemWaitCycleTimer();
        vask::serverEngineHooks = saved;
        RuntimeDir::TearDown();
    }

    int attach(const char* device, int mode, int interval)
    {
        out = DTYPE{1, int32, 0, 0, 0, 0, "", &value};
        return AttachLink(device, "ECHO", &out, nullptr, readAccess | asyncAccess, interval, noteNotification, mode);
    }

    std::unique_ptr<vasktest::ServerProgram> server;
    vask::ServerEngineHooks saved{};
    std::int32_t value = 0;
    DTYPE out{};
};

TEST_F(CycleTimerSleep, NothingOpenLeavesTheCycleAsleep)
{
    // The start's own passes, and at most one in each second that turns: no pass on a tick,
    // which would make about 50 here.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(passes.load(), 6);
    const int before = passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(passes.load() - before, 2);
}

TEST_F(CycleTimerSleep, ALinkAttachedWhileTheCycleSleepsIsSentAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(waitForTheNextSecond());
    const auto start = Clock::now();
    const int id = attach("/CTX/SRV/DEV0", timerMode, 1000);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(waitFor([] { return firstStatus.load() != -1; }));
    EXPECT_EQ(firstStatus, 0);
    EXPECT_EQ(value, 4711);
    // Sent by the next pass of a sleep that lasted until the next second, the first delivery
    // would come about a second after the attach.
    EXPECT_LT(millisecondsSince(start), 500);
    CloseLink(id);
}

TEST_F(CycleTimerSleep, ALinkThatFallsDueWhileTheCycleSleepsTimesOutOnTime)
{
    ASSERT_NO_FATAL_FAILURE(waitForTheNextSecond());
    const auto start = Clock::now();
    const int id = attach("/CTX/SILENT/DEV0", singleMode, 300);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(waitFor([] { return firstStatus.load() != -1; }));
    EXPECT_EQ(firstStatus, linkTimeout);
    // Due 301 ms after its request; a sleep to the next second would notice it about a second
    // after the attach.
    EXPECT_GE(millisecondsSince(start), 300);
    EXPECT_LT(millisecondsSince(start), 700);
    CloseLink(id);
}

} // namespace
