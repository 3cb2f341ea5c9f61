// The system cycle, the warm restart, the stop and the small process-wide queries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "runtime_fixture.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/ttycmd.h"
#include "runtime/syslib_neighbours.h"


namespace {

// These tests call the system's cycle, start, stop and query functions directly on the test's own
// thread, with no cycle thread behind them. The fixture puts the clock under the test's control,
// so cycles that sleep cost no real time. What a call did is read from its return code, from
// process-wide variables, from counters such as these two and from the text in fec.log. Calls that
// end the process run in a forked child, whose exit code and log lines the parent checks.
std::atomic<int> cleanups{0}, reinits{0};

class Lifecycle : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        saved = vask::serverEngineHooks;
        vasktest::FakeClock::set(1700000000.0);  // sleeps take no time
    }
    void TearDown() override
    {
        // The hooks are process-wide, so a lambda that a test installed would otherwise still be
        // called after the test.
        vask::serverEngineHooks = saved;
        RuntimeDir::TearDown();
    }
    vask::ServerEngineHooks saved{};
};

TEST_F(Lifecycle, IdleCycleSleepsOneTick)
{
    const long long before = vasktest::FakeClock::monotonic;
    EXPECT_EQ(_SystemCycle(0), 0);
    // The fake steady clock counts nanoseconds: one tick is 10 ms, or 10,000,000 ns, and the idle
    // cycle must advance it by exactly that.
    EXPECT_EQ(vasktest::FakeClock::monotonic - before, 10LL * 1000000);
}

TEST_F(Lifecycle, WarmRestartRunsInTheSixthCycle)
{
    SetSystemCleanupFunction([] { ++cleanups; });
    SetPostSystemInitFunction([] { ++reinits; });
    ASSERT_EQ(SystemReInit(0), 0);
    // The request only arms the restart: cycles 1 to 5 leave the cleanup count at 0, and the next
    // call performs both the cleanup and the re-initialisation.
    for (int cycle = 1; cycle <= 5; ++cycle) {
        _SystemCycle(0);
        EXPECT_EQ(cleanups, 0) << cycle;
    }
    _SystemCycle(0);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(reinits, 1);  // no pause: re-initialised at once
    for (int cycle = 0; cycle < 10; ++cycle)
        _SystemCycle(0);
    EXPECT_EQ(cleanups, 1);  // done until asked again
    EXPECT_EQ(SetSystemReinitIdleTime(-3), 0);
}

// Gives the registration below a function to point to; it touches none of its arguments and
// reports success.
int noCall(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

TEST_F(Lifecycle, AWarmRestartFreesTheModules)
{
    SetRunAsServer();
    gSystemRunningStandAlone = -1;
    ASSERT_EQ(RegisterEquipmentModule("WARM", "WRMEQM", 1, noCall, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(SystemReInit(0), 0);
    // Six cycles, because the restart asked for above runs in the sixth.
    for (int cycle = 0; cycle < 6; ++cycle)
        _SystemCycle(0);
    EXPECT_EQ(ExportList, nullptr);
    EXPECT_NE(logText("fec.log").find("equipment module memory returned to heap"), std::string::npos);
}

TEST_F(Lifecycle, QueriesAndSettings)
{
    char text[32];
    // 500 and -1 lie beyond the two ends of the code table and give the same text; a null buffer
    // gives a text of its own, even for a code such as 45.
    EXPECT_STREQ(GetSystemErrorString(500, text), "[not a system error code!]");
    EXPECT_STREQ(GetSystemErrorString(-1, text), "[not a system error code!]");
    EXPECT_STREQ(GetSystemErrorString(0, text), "success");
    EXPECT_STREQ(GetSystemErrorString(45, nullptr), "[null pointer passed!]");
    unsigned char version[4] = {};
    SystemVersion(version);
    EXPECT_EQ(version[0], 5);
    EXPECT_EQ(version[1], 2);
    EXPECT_EQ(version[2], 0);
    EXPECT_EQ(version[3], 5);
    EXPECT_EQ(SetSystemUserName(nullptr), 20);
    EXPECT_EQ(LockEquipmentModules(), 0);
    // A second lock is refused with 135, while a second unlock is accepted with 0.
    EXPECT_EQ(LockEquipmentModules(), 135);
    EXPECT_EQ(UnlockEquipmentModules(), 0);
    EXPECT_EQ(UnlockEquipmentModules(), 0);
}

TEST_F(Lifecycle, SecondServerStartIsIgnored)
{
    // Static, because the hook is a lambda without captures and can only count into a variable of
    // static storage.
    static std::atomic<int> starts{0};
    vask::serverEngineHooks.initResources = [] {
        ++starts;
        return 0;
    };
    EXPECT_EQ(_SystemInit(0), 0);
    EXPECT_EQ(_SystemInit(0), 0);
    // Both starts return 0, so only this count and the log line show that the second one did
    // nothing.
    EXPECT_EQ(starts, 1);
    EXPECT_NE(logText("fec.log").find("SystemInit: redundant call to SystemInit() ignored"), std::string::npos);
}

// A start asked for again while a stop of the started server is under way leaves the stop as it
// is: its exit stage stays for the threads that end on it.
TEST_F(Lifecycle, ASecondStartDuringAStopChangesNothing)
{
    vask::serverEngineHooks.initResources = [] { return 0; };
    ASSERT_EQ(_SystemInit(0), 0);
    ServerExitCondition = 4;  // as a stop sets it before the server's resources go
    EXPECT_EQ(_SystemInit(0), 0);
    EXPECT_EQ(ServerExitCondition, 4);
    EXPECT_NE(logText("fec.log").find("SystemInit: redundant call to SystemInit() ignored"), std::string::npos);
}

TEST_F(Lifecycle, StopAfterTheStartUpSetsTheExitStage)
{
    SetRunAsServer();
    // Marks the start-up as finished. Left at 0, the stop takes the path of the death test below
    // and ends the process with code 1.
    gLastMinuteInitializationDone = -1;
    EXPECT_EQ(_SystemStop(0), 0);
    EXPECT_EQ(ServerExitCondition, 4);
    EXPECT_NE(logText("fec.log").find("Stopping VASK process ..."), std::string::npos);
}

using LifecycleDeathTest = Lifecycle;

TEST_F(LifecycleDeathTest, StopDuringAStartUpThatNeverEndsExitsWithFailure)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's log directory
    SetRunAsServer();
    ASSERT_EQ(gLastMinuteInitializationDone, 0);  // no first pass of the server cycle
    // The stop runs in the child, so its exit leaves the parent's variables as they were; the
    // empty pattern accepts whatever the child prints to stderr.
    EXPECT_EXIT(_SystemStop(0), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(logText("fec.log").find("Force VASK Server stop due to initialization/termination deadlock."),
              std::string::npos);
}

TEST_F(LifecycleDeathTest, BreakSignalEndsTheProcessAsQuitDoes)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's log directory
    SetRunAsServer();
    // The handler is called as a plain function, and the cycle after it must run in the same
    // child, since the break it notes is lost to the parent.
    EXPECT_EXIT(
        {
            sig_break(SIGINT);
            _SystemCycle(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string log = logText("fec.log");
    EXPECT_NE(log.find("received break signal: closing down"), std::string::npos);
    EXPECT_NE(log.find("stopped"), std::string::npos);
}

} // namespace
