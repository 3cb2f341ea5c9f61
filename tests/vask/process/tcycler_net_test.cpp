// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The cycle timer: one "tcycler" thread runs the system cycle of a client-only process; the
// kill ends it and, once no library thread is left, destroys the mutex sets. Between passes
// the thread of a client-only process sleeps until there is work. The calls go to the engine
// test server, a program of its own (this process stays a client), and to a front end where
// nothing answers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "engine/test_server_program.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/client_cycle_sleep.h"
#include "vask/clnip.h"
#include "vask/srveng_hooks.h"
#include "vask/syslib_cycle_wake.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/tcycler.h"

namespace {

constexpr int readAccess = 1, asyncAccess = 0x1000, connectAccess = 0x2000;
constexpr int int32 = 515;
constexpr int singleMode = 1, timerMode = 3;
constexpr int linkTimeout = 45;

// The names of this process's threads.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return names;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(tasks);
    return names;
}

int threadsNamed(const std::string& name)
{
    int n = 0;
    for (const std::string& t : threadNames())
        n += t == name;
    return n;
}

const std::vector<std::string> libraryThreads = {"tcycler", "RcvGlb", "RcvMcast", "RcvTcp", "SndTcp", "RcvStream"};

bool noLibraryThreadLeft()
{
    for (const std::string& t : threadNames())
        for (const std::string& library : libraryThreads)
            if (t == library)
                return false;
    return true;
}

constexpr int silentOffset = 777;  // a front end whose port nothing listens on

template <class Condition>
bool waitFor(Condition condition, int ms = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The engine test server and the homes; the timer is the test's to start.
class CycleTimerBase : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        saved = vask::serverEngineHooks;
        // The server's home is this process's; the client's lies beside it.
        server = std::make_unique<vasktest::ServerProgram>(std::vector<std::string>{"--name", "TSTFEC", "--property", "PROP:2:515:1"});
        ASSERT_GT(server->offset(), 0);
        ASSERT_TRUE(testfec::useFecHome(root / "client",
                                        {{"TSTFEC", server->offset(), {{"SRV", "CTX", "TSTEQM"}}},
                                         {"SILENTFEC", silentOffset, {{"SILENT", "CTX", "TSTEQM"}}}}));
    }

    void TearDown() override
    {
        if (cycleStarted && !cycleTerminated)
            SystemKillCycleTimer();
        SystemWaitCycleTimer();
        vask::serverEngineHooks = saved;
        RuntimeDir::TearDown();
    }

    std::string log() const { return logText("fec.log"); }

    // PROP answers INT32 11, 22.
    void servePropValues()
    {
        const std::int32_t values[2] = {11, 22};
        ASSERT_EQ(server->command(vasktest::valuesCommand("PROP", int32, values, sizeof values)), "ok");
    }

    std::unique_ptr<vasktest::ServerProgram> server;
    vask::ServerEngineHooks saved{};
};

class CycleTimer : public CycleTimerBase {
protected:
    void SetUp() override
    {
        CycleTimerBase::SetUp();
        SetRunAsServer();  // the timer's lines are written to the log
    }
};

TEST_F(CycleTimer, TwoStartsRunOneThreadAndAnotherThreadsCycleGetsNothing)
{
    SystemStartCycleTimer();
    SystemStartCycleTimer();
    ASSERT_TRUE(waitFor([] { return threadsNamed("tcycler") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(threadsNamed("tcycler"), 1);
    EXPECT_EQ(gInitClientDone.load(), -1);  // the start task started the client

    // The system cycle belongs to tcycler: another caller sleeps a tick and gets 0.
    std::atomic<int> result{-1};
    std::atomic<long long> took{0};
    std::thread other([&] {
        const auto start = std::chrono::steady_clock::now();
        result = _SystemCycle(0);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    });
    other.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(took, 10);
}

TEST_F(CycleTimer, KillIsRefusedBeforeTheStartAndWhileTheThreadEnds)
{
    SystemKillCycleTimer();
    EXPECT_NE(log().find("attempt to kill timer refused : cycle not started"), std::string::npos);

    // The thread's last cycle waits in the task list until the test lets it go: the kill has
    // told it to end, and it has not ended yet.
    static std::atomic<bool> hold{false}, inside{false}, release{false};
    vask::serverEngineHooks.checkTasklist = [] {
        if (!hold)
            return;
        inside = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    SystemStartCycleTimer();
    hold = true;
    ASSERT_TRUE(waitFor([] { return inside.load(); }));
    std::thread killer([] { SystemKillCycleTimer(); });
    ASSERT_TRUE(waitFor([] { return cycleTerminated.load() != 0; }));
    SystemKillCycleTimer();
    EXPECT_NE(log().find("attempt to kill timer refused : cycle already terminated"), std::string::npos);
    release = true;
    killer.join();
    SystemWaitCycleTimer();
    EXPECT_EQ(cycleStarted, 0);
    EXPECT_NE(log().find("terminating local cycle"), std::string::npos);
    // Ended: refused as not started again.
    const std::size_t refusals = log().rfind("cycle not started");
    SystemKillCycleTimer();
    EXPECT_GT(log().rfind("cycle not started"), refusals);
}

TEST_F(CycleTimer, SynchronousCallRunsEndToEndAndTheKillLeavesNoLibraryThread)
{
    ASSERT_NO_FATAL_FAILURE(servePropValues());
    SystemStartCycleTimer();
    std::int32_t values[2] = {};
    DTYPE out{2, int32, 0, 0, 0, 0, "", values};
    ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV0", "PROP", &out, nullptr, readAccess, 5000), 0);  // bounded, not timed
    EXPECT_EQ(values[0], 11);
    EXPECT_EQ(values[1], 22);
    EXPECT_GE(threadsNamed("RcvGlb"), 1);  // the client start listens for network globals

    SystemKillCycleTimer();
    EXPECT_EQ(gSystemMutexSetInitialized, 0);  // destroyed once every thread had ended
    EXPECT_EQ(gInitClientDone.load(), 0);
    // A detached thread is gone from the task list a moment after its last step.
    EXPECT_TRUE(waitFor(noLibraryThreadLeft, 1000));
    // The timer starts again, and a call runs again.
    SystemStartCycleTimer();
    ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV0", "PROP", &out, nullptr, readAccess, 5000), 0);  // bounded, not timed
    SystemKillCycleTimer();
    EXPECT_EQ(gSystemMutexSetInitialized, 0);
}

// A callback that "tcycler" runs makes a synchronous call over a connection: the answer is
// taken in by the connection's receive thread, which needs the mutex the callback runs in.
TEST_F(CycleTimer, ASynchronousCallInsideACallbackGetsItsAnswerOverAConnection)
{
    ASSERT_NO_FATAL_FAILURE(servePropValues());
    static std::atomic<bool> called{false};
    static std::atomic<int> result{-1};
    static std::int32_t inner[2] = {};
    auto callback = [](int, int) {
        if (called.exchange(true))
            return;
        DTYPE out{2, int32, 0, 0, 0, 0, "", inner};
        result = ExecLinkEx("/CTX/SRV/DEV0", "PROP", &out, nullptr, readAccess | connectAccess, 1000);
    };
    SystemStartCycleTimer();
    std::int32_t values[2] = {};
    DTYPE out{2, int32, 0, 0, 0, 0, "", values};
    // Another device than the call's: a read of the subscribed one is answered from the subscription.
    const int id = AttachLink("/CTX/SRV/DEV1", "PROP", &out, nullptr, readAccess | asyncAccess, 200, callback, timerMode);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(waitFor([] { return result.load() != -1; }, 5000));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(inner[0], 11);
    EXPECT_EQ(inner[1], 22);
    EXPECT_GE(threadsNamed("RcvTcp"), 1);  // the answer came over the connection
    CloseLink(id);
}

TEST_F(CycleTimer, AThreadStillRunningKeepsTheMutexSets)
{
    SystemStartCycleTimer();
    ++gTransportThreads;  // a connection thread that does not end
    SystemKillCycleTimer();
    EXPECT_NE(gSystemMutexSetInitialized, 0);
    EXPECT_NE(log().find("library threads still running, mutex sets kept"), std::string::npos);
    --gTransportThreads;
    // The globals receiver was told to end; the kill left its handle.
    EXPECT_EQ(WaitForThreadTerminationEx(hGlbThread, 2000), 0);
    hGlbThread = 0;
}

TEST_F(CycleTimer, WaitReturnsOnceTheThreadEndedAndThenAtOnce)
{
    SystemStartCycleTimer();
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SystemKillCycleTimer();
    });
    SystemWaitCycleTimer();
    EXPECT_EQ(cycleStarted, 0);
    EXPECT_NE(gTmrThreadDetached, 0);
    killer.join();
    const auto start = std::chrono::steady_clock::now();
    SystemWaitCycleTimer();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(CycleTimer, CyclogEndsEveryTextWithOneLineEnd)
{
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(root);
    cyclog("first %d", 1);
    cyclog("second\n");
    EXPECT_EQ(vasktest::readFile(root / "cycler.log"), "first 1\nsecond\n");

    // A link put in its place, to a file elsewhere, is not written through.
    const std::filesystem::path outside = root / "outside.txt";
    for (const bool hard : {true, false}) {
        std::filesystem::remove(root / "cycler.log");
        std::ofstream(outside, std::ios::trunc) << "untouched\n";
        if (hard)
            std::filesystem::create_hard_link(outside, root / "cycler.log");
        else
            std::filesystem::create_symlink(outside, root / "cycler.log");
        cyclog("third");
        EXPECT_EQ(vasktest::readFile(outside), "untouched\n") << (hard ? "hard link" : "symbolic link");
    }
    std::filesystem::current_path(before);
}

// No cycle thread: nothing takes the cycle's wake, which stays given once given.
class CycleWakeGiven : public CycleTimerBase {
protected:
    static bool given()
    {
        pollfd wake{vask::cycleWakeDescriptor(), POLLIN, 0};
        return poll(&wake, 1, 0) == 1;
    }
};

// A synchronous caller sends its own request and takes in its own answer: its call leaves the
// sleeping cycle alone (a wake per call cost the calling process a pass of the cycle thread per
// call). A link that another thread makes wakes the cycle to be sent.
TEST_F(CycleWakeGiven, ASynchronousCallLeavesTheCycleAloneAndAnotherLinkWakesIt)
{
    ASSERT_NO_FATAL_FAILURE(servePropValues());
    std::int32_t values[2] = {};
    DTYPE out{2, int32, 0, 0, 0, 0, "", values};
    ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV0", "PROP", &out, nullptr, readAccess, 5000), 0);  // the client starts
    vask::drainSystemCycleWake();
    ASSERT_FALSE(given());
    for (int i = 0; i < 3; ++i) {
        values[0] = 0;
        ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV0", "PROP", &out, nullptr, readAccess, 5000), 0);  // bounded, not timed
        EXPECT_EQ(values[0], 11);
    }
    EXPECT_FALSE(given());
    const int id = AttachLink("/CTX/SRV/DEV1", "PROP", &out, nullptr, readAccess | asyncAccess, 1000,
                              [](int, int) {}, timerMode);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(given());
    CloseLink(id);
}

// The system cycle's passes: it runs the task list once in each.
std::atomic<int> passes{0};

// The first notification of the link under test: its status and when it came.
std::atomic<int> firstStatus{-1};
std::atomic<long long> firstNotifiedNs{0};

void noteNotification(int, int status)
{
    int none = -1;
    if (firstStatus.compare_exchange_strong(none, status))
        firstNotifiedNs = std::chrono::steady_clock::now().time_since_epoch().count();
}

// The timer of a client-only process, as the bridge's: it sleeps between passes.
class CycleTimerSleep : public CycleTimerBase {
protected:
    void SetUp() override
    {
        CycleTimerBase::SetUp();
        vask::serverEngineHooks.checkTasklist = [] { ++passes; };
        passes = 0;
        firstStatus = -1;
        ASSERT_NO_FATAL_FAILURE(servePropValues());
        SystemStartCycleTimer();
    }

    // Attached soon after the wall clock's second turned, once the pass that the turn brings
    // is over, so that the cycle sleeps and its once-per-second wake is most of a second away:
    // the milliseconds from the attach to the link's first notification.
    long long firstNotificationAfterAttach(const char* device, int mode, int interval)
    {
        const time_t second = vask::wallNow().tv_sec;
        EXPECT_TRUE(waitFor([second] { return vask::wallNow().tv_sec != second; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = std::chrono::steady_clock::now();
        DTYPE out{2, int32, 0, 0, 0, 0, "", values};
        const int id = AttachLink(device, "PROP", &out, nullptr, readAccess | asyncAccess, interval, noteNotification, mode);
        EXPECT_GE(id, 0);
        EXPECT_TRUE(waitFor([] { return firstStatus.load() != -1; }, 5000));
        CloseLink(id);
        const std::chrono::steady_clock::time_point notified{std::chrono::steady_clock::duration(firstNotifiedNs.load())};
        return std::chrono::duration_cast<std::chrono::milliseconds>(notified - start).count();
    }

    std::int32_t values[2] = {};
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
    const long long ms = firstNotificationAfterAttach("/CTX/SRV/DEV0", timerMode, 1000);
    EXPECT_EQ(firstStatus, 0);
    EXPECT_EQ(values[0], 11);
    // Sent by the pass after a sleep to the next second, its first delivery would come about
    // 900 ms after the attach.
    EXPECT_LT(ms, 750);
}

TEST_F(CycleTimerSleep, ALinkThatFallsDueWhileTheCycleSleepsTimesOutOnTime)
{
    const long long ms = firstNotificationAfterAttach("/CTX/SILENT/DEV0", singleMode, 300);
    EXPECT_EQ(firstStatus, linkTimeout);
    // Due 301 ms after its request; a sleep to the next second would notice it about 900 ms
    // after the attach.
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 750);
}

// An application thread that loops clientCycle() beside the timer, with a TIMER link: each of
// its passes holds the client mutex across its poll and takes it again at once after its
// release. The cycle thread's sleep, which copies its descriptors under that mutex, has it
// within a pass of the loop's, and the cycle thread's own work (here its task list) goes on at
// least once a second, when its sleep ends.
TEST_F(CycleTimerSleep, ItsPassesGoOnBesideAnApplicationThreadLoopingClientPasses)
{
    DTYPE out{2, int32, 0, 0, 0, 0, "", values};
    const int id = AttachLink("/CTX/SRV/DEV0", "PROP", &out, nullptr, readAccess | asyncAccess, 100,
                              noteNotification, timerMode);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(waitFor([] { return firstStatus.load() == 0; }, 5000));
    std::atomic<bool> done{false};
    std::thread looping([&] {
        while (!done)
            clientCycle();
    });
    long long longestGapMs = 0;
    int seen = passes.load();
    auto lastPass = std::chrono::steady_clock::now();
    const auto end = lastPass + std::chrono::seconds(3);
    for (auto now = lastPass; now < end; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (const int p = passes.load(); p != seen) {
            seen = p;
            lastPass = std::chrono::steady_clock::now();
        }
        longestGapMs = std::max<long long>(
            longestGapMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastPass).count());
    }
    done = true;
    looping.join();
    CloseLink(id);
    EXPECT_LT(longestGapMs, 1500);
}

// The wall clock at its whole second: a sleep until the next second lasts a whole second, far
// beyond the bounds below.
timespec wholeSecondWall()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_nsec = 0;
    return now;
}

timespec realMonotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

#ifdef SYS_poll
constexpr long plainPollCall = SYS_poll;
#else
constexpr long plainPollCall = -1;  // only ppoll, whose time-out the kernel shows as a pointer
#endif

// Whether the kernel has a thread of this process asleep in the cycle's sleep: a poll for the
// whole second that the held wall leaves (a pass's own waits for its sockets are shorter). A
// wake makes a thread that polls runnable at once, in the waker's own call: one still found
// asleep there after the wake was given was not reached by it.
bool asleepInTheCycleSleep(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream call(task + "/syscall");
    long number = -1;
    std::string descriptors, count, timeout;
    if (!(call >> number >> descriptors >> count >> timeout) || number != plainPollCall ||
        std::stol(timeout, nullptr, 16) != 1000)
        return false;
    std::ifstream wchan(task + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where.find("poll") != std::string::npos;
}

// The cycle thread, as the kernel knows it; set by its passes.
std::atomic<pid_t> cycleThreadId{0};
// Set on the thread that kills the cycle timer.
thread_local bool killing = false;
// The kill has given its wake (it sleeps only after it), and what the cycle thread was then.
std::atomic<bool> wakeGiven{false};
std::atomic<bool> asleepAfterTheWake{false};

int realSleep(const timespec& duration)
{
    // The kill sleeps after it has marked the cycle terminated and woken it.
    if (killing && cycleTerminated && !wakeGiven) {
        asleepAfterTheWake = asleepInTheCycleSleep(cycleThreadId);
        wakeGiven = true;
    }
    return nanosleep(&duration, nullptr) == 0 ? 0 : errno;
}

const vask::ClockSeam wholeSecondSeam = {wholeSecondWall, realMonotonic, realSleep};

// What ends the sleep of a client-only process's cycle thread from another thread: each must
// end it at once, not at the next second. No server: nothing but the globals socket keeps the
// cycle busy, and the parent of the forked children below starts no thread.
class CycleWake : public RuntimeDir {
protected:
    static constexpr int repetitions = 50;
    // For what ends at once when the library works, however loaded the machine.
    static constexpr int endWaitMs = 30000;

    void SetUp() override
    {
        RuntimeDir::SetUp();
        saved = vask::serverEngineHooks;
        ASSERT_TRUE(testfec::useFecHome(root / "client", {{"SILENTFEC", silentOffset, {{"SILENT", "CTX", "TSTEQM"}}}}));
        held = false;
        passes = 0;
        vask::serverEngineHooks.checkTasklist = [] {
            cycleThreadId = static_cast<pid_t>(syscall(SYS_gettid));
            ++passes;
            while (held)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        vask::setClockSeam(&wholeSecondSeam);
    }

    // The process stays client-only for the next test (one test makes it a server).
    void TearDown() override
    {
        held = false;
        if (cycleStarted && !cycleTerminated)
            SystemKillCycleTimer();
        SystemWaitCycleTimer();
        gIsRunningAsServer = 0;
        vask::serverEngineHooks = saved;
        RuntimeDir::TearDown();
    }

    // The cycle thread sleeps: no pass for 50 ms, while a cycle with work passes every few.
    static bool sleeps()
    {
        return waitFor([] {
            const int before = passes.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return passes.load() == before;
        });
    }

    // Whether the kernel found the cycle thread asleep in its sleep at any look from now until
    // the thread has left its cycle; -1 when it did not leave it within the wait.
    static int sleptUntilTheThreadEnds()
    {
        bool slept = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(endWaitMs);
        while (cycleStarted) {
            if (std::chrono::steady_clock::now() > end)
                return -1;
            slept = slept || asleepInTheCycleSleep(cycleThreadId);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return slept ? 1 : 0;
    }

    static inline std::atomic<bool> held{false};
    vask::ServerEngineHooks saved{};
};

// Asleep, or in a pass that takes in (and so empties) the consumer socket's wake after the
// kill gave it: the thread ends at once, without sleeping out its cycle. The kernel shows
// where it sleeps: from the wake on, the cycle thread is never found in its sleep.
TEST_F(CycleWake, AKillEndsTheCycleThreadAtOnce)
{
    if (plainPollCall < 0)
        GTEST_SKIP() << "this architecture has no plain poll call to find the cycle's sleep by";
    for (const bool inAPass : {false, true}) {
        for (int i = 0; i < repetitions; ++i) {
            SCOPED_TRACE(std::string(inAPass ? "in a pass" : "asleep") + ", repetition " + std::to_string(i));
            held = inAPass;
            wakeGiven = false;
            asleepAfterTheWake = false;
            cycleThreadId = 0;
            const int before = passes.load();
            SystemStartCycleTimer();
            ASSERT_TRUE(waitFor([before] { return passes.load() > before; }, endWaitMs));
            // Asleep: no passes, and the kernel has the thread in its poll.
            if (!inAPass) {
                ASSERT_TRUE(sleeps());
                ASSERT_TRUE(waitFor([] { return asleepInTheCycleSleep(cycleThreadId); }, endWaitMs));
            }
            std::thread killer([] {
                killing = true;
                SystemKillCycleTimer();
            });
            const bool woken = waitFor([] { return wakeGiven.load(); }, endWaitMs);
            held = false;
            const int slept = sleptUntilTheThreadEnds();
            killer.join();
            ASSERT_TRUE(woken);
            EXPECT_FALSE(asleepAfterTheWake) << "the wake did not reach the sleeping cycle";
            ASSERT_GE(slept, 0) << "the cycle thread did not end";
            EXPECT_EQ(slept, 0) << "the cycle thread slept after the wake";
        }
    }
}

// The write end of the pipe on which a child reports to its parent.
int reportFd = -1;

// The first exit handler: the quit reached its exit. The child ends here, without the
// handlers after it (a sanitizer's own waits at exit among them).
void reportQuit()
{
    const char quit = 'q';
    static_cast<void>(write(reportFd, &quit, 1));
    _exit(0);
}

// Reads one byte within ms: the byte, or 0.
char readReport(int fd, int ms)
{
    pollfd readable{fd, POLLIN, 0};
    char byte = 0;
    if (poll(&readable, 1, ms) != 1 || read(fd, &byte, 1) != 1)
        return 0;
    return byte;
}

// SIGINT taken by the main thread while the cycle thread sleeps: the cycle honours the break as
// "quit" does, ending the process, without sleeping out its cycle. In a child, fifty times; the
// child reports when its cycle thread sleeps, then watches it from the break on: the break's
// handler wakes the sleep in its own call (raise returns after it), so from then on until the
// quit ends the process the kernel never finds the cycle thread in its sleep. The child
// reports such a sleep ('s') and, from its first exit handler, the quit ('q').
TEST_F(CycleWake, ABreakTakenByAnotherThreadQuitsAtOnce)
{
    if (plainPollCall < 0)
        GTEST_SKIP() << "this architecture has no plain poll call to find the cycle's sleep by";
#if defined(__SANITIZE_THREAD__)
    // A forked child of a ThreadSanitizer program takes seconds to start its client.
    constexpr int children = 10;
#else
    constexpr int children = repetitions;
#endif
    for (int i = 0; i < children; ++i) {
        SCOPED_TRACE("repetition " + std::to_string(i));
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            reportFd = report[1];
            std::atexit(reportQuit);
            gCatchConsoleBreak = -1;
            cycleThreadId = 0;
            SystemStartCycleTimer();
            if (!sleeps() || !waitFor([] { return asleepInTheCycleSleep(cycleThreadId); }, endWaitMs))
                _exit(4);
            const char asleep = 'b';
            if (write(reportFd, &asleep, 1) != 1)
                _exit(5);
            raise(SIGINT);  // on this thread: the cycle thread sleeps on
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(endWaitMs);
            while (std::chrono::steady_clock::now() < end) {
                if (asleepInTheCycleSleep(cycleThreadId)) {
                    const char slept = 's';
                    static_cast<void>(write(reportFd, &slept, 1));
                    _exit(6);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            _exit(3);
        }
        close(report[1]);
        const char asleep = readReport(report[0], endWaitMs);
        const char next = asleep == 'b' ? readReport(report[0], endWaitMs) : 0;
        close(report[0]);
        int status = 0;
        for (int wait = 0; wait < 10000 && waitpid(child, &status, WNOHANG) != child; ++wait) {
            if (wait == 9999) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(asleep, 'b') << "status " << status;
        ASSERT_NE(next, 's') << "the cycle thread slept after the break";
        ASSERT_EQ(next, 'q') << "status " << status;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

// A process that becomes a server while its cycle sleeps as a client's: its passes follow at
// once, as a server's do. The change wakes the sleep in its own call: from then on the kernel
// never finds the cycle thread in its sleep.
TEST_F(CycleWake, BecomingAServerEndsTheSleep)
{
    if (plainPollCall < 0)
        GTEST_SKIP() << "this architecture has no plain poll call to find the cycle's sleep by";
    SystemStartCycleTimer();
    ASSERT_TRUE(waitFor([] { return passes.load() > 0; }, endWaitMs));
    ASSERT_TRUE(sleeps());
    ASSERT_TRUE(waitFor([] { return asleepInTheCycleSleep(cycleThreadId); }, endWaitMs));
    const int before = passes.load();
    SetRunAsServer();
    bool slept = false;
    ASSERT_TRUE(waitFor(
        [&slept, before] {
            slept = slept || asleepInTheCycleSleep(cycleThreadId);
            return passes.load() > before;
        },
        endWaitMs));
    EXPECT_FALSE(slept) << "the cycle slept on after the process became a server";
}

} // namespace
