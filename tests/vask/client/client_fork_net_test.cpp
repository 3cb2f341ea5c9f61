// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// A process forked while other threads of its parent are inside the client: the cycle timer's
// thread loops its passes, two readers call ExecLinkEx without pause and the globals receiver
// waits for datagrams. Only the forking thread goes on in the child; what the others held or
// counted at the fork (the client mutex across a pass's poll, the link mutexes of a read or a
// subscription's callback, the transport threads, the receiver, the calls inside, the timer's
// thread) must not hold the child up. The child stops the client it came with, starts its own,
// reads, and each of its stops takes the time of a stop, not the bounds of its waits for threads
// that are not there; the sockets it shares with its parent, and the contracts the server keeps
// for them, stay the parent's, whose readers read on, and right.
//
// ThreadSanitizer ends a child of a threaded program as it starts a thread (die_after_fork):
// there the child's client listens for no globals (a receiver's thread), starts no timer, and
// reads over datagrams only (a connection has a receive thread). AddressSanitizer's allocator
// (of this compiler) takes no lock over a fork: a child may wait for good in an allocation of a
// size that another thread of its parent was allocating at the fork, so the tests do not run
// there.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "child_exit.h"
#include "link_test_support.h"
#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/client_sync.h"
#include "vask/clnip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_thread.h"
#include "vask/tcycler.h"

namespace {

constexpr int readAccess = 1;
constexpr int connectAccess = 0x2000;
constexpr int timer = 3;
constexpr int int32 = 515;
constexpr int readLimitMs = 1000;
// A stop whose waits for locks and threads all end at once takes some tens of milliseconds;
// each of its bounded waits takes 1 or 2 s when what it waits for is not there.
constexpr long long stopLimitMs = 1000;
constexpr int children = 10;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocatorKeptOverForks = false;
#else
constexpr bool allocatorKeptOverForks = true;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool childMayStartThreads = false;
#else
constexpr bool childMayStartThreads = true;
#endif

// What a child did, in the order it did it.
struct ChildReport {
    int firstStop = -1;  // the stop of the client it came with (0: the globals mutex was had)
    long long firstStopMs = -1;
    bool tableFreed = false;  // by that stop: no call of the parent's kept it
    int start = -1;
    int read = -1;
    std::int32_t value = 0;
    int ownStop = -1;  // the stop of its own client
    long long ownStopMs = -1;
    int restart = -1;  // a second start, with a timer of its own where threads may start
    bool ownTimer = false;
    int reread = -1;
    std::int32_t revalue = 0;
    long long lastStopMs = -1;  // the timer's kill, or a stop
};

long long millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

int readProperty(const char* property, int access, std::int32_t& value)
{
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    return ExecLinkEx("/CTX/SRV/DEV", property, &out, nullptr, readAccess | access, readLimitMs);
}

// The child's part: only this thread runs. Ends the process.
[[noreturn]] void childWork(int reportFd, int access)
{
    // The parent's bound kills a child that hangs; this one ends it should the parent be gone.
    alarm(vasktest::childEndWaitMs / 1000 + 10);
    if (!childMayStartThreads)
        gListenForGlobals = 0;
    ChildReport r;
    auto begun = std::chrono::steady_clock::now();
    r.firstStop = CloseClients(-1);
    r.firstStopMs = millisecondsSince(begun);
    r.tableFreed = conTbl.load() == nullptr;
    r.start = initClient();
    r.read = readProperty("PROPA", access, r.value);
    begun = std::chrono::steady_clock::now();
    r.ownStop = CloseClients(-1);
    r.ownStopMs = millisecondsSince(begun);
    r.restart = initClient();
    if (childMayStartThreads) {
        SystemStartCycleTimer();
        r.ownTimer = cycleStarted && cycleRunsInAnotherThread();
    }
    r.reread = readProperty("PROPA", access, r.revalue);
    begun = std::chrono::steady_clock::now();
    if (childMayStartThreads)
        SystemKillCycleTimer();
    else
        CloseClients(-1);
    r.lastStopMs = millisecondsSince(begun);
    (void)!write(reportFd, &r, sizeof r);
    _exit(0);
}

class ForkedClient : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        ASSERT_TRUE(fec.listening());
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}));
        fec.set(testfec::int32Row("PROPA", {11}));
        fec.set(testfec::int32Row("PROPB", {22}));
        fec.set(testfec::int32Row("PROPC", {33}));
        ASSERT_EQ(initClient(), 0);
        SystemStartCycleTimer();
        ASSERT_TRUE(cycleStarted.load());
    }

    void TearDown() override
    {
        stopReaders();
        if (cycleStarted && !cycleTerminated)
            SystemKillCycleTimer();
        SystemWaitCycleTimer();
        RuntimeDir::TearDown();
    }

    // Two threads that read without pause, each its own property, until stopReaders.
    void startReaders(int access)
    {
        for (int t = 0; t < 2; ++t)
            readers.emplace_back([this, t, access] {
                const std::int32_t expected = t == 0 ? 11 : 22;
                while (!done) {
                    std::int32_t value = 0;
                    const int cc = readProperty(t == 0 ? "PROPA" : "PROPB", access, value);
                    if (cc == 0 && value != expected)
                        ++wrongValues;
                    else if (cc == 0)
                        ++goodReads[t];
                    else
                        ++failedReads;
                }
            });
    }

    void stopReaders()
    {
        done = true;
        for (std::thread& reader : readers)
            reader.join();
        readers.clear();
    }

    // Forks a child while the readers and the cycle run: its report, false when it did not
    // report and end by itself within the bound (then killed).
    static bool forkAChild(int access, ChildReport& report, std::string& how)
    {
        int ends[2];
        if (pipe(ends) != 0)
            return false;
        const pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            childWork(ends[1], access);
        }
        close(ends[1]);
        if (child < 0) {
            close(ends[0]);
            return false;
        }
        pollfd readable{ends[0], POLLIN, 0};
        const bool reported = poll(&readable, 1, vasktest::childEndWaitMs) == 1 &&
                              read(ends[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        close(ends[0]);
        int status = 0;
        const bool ended = vasktest::childEnded(child, &status, reported ? vasktest::childEndWaitMs : 0);
        how = ended ? vasktest::childStatusText(status) : "hung, killed";
        return reported && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static void countDelivery(int, int) { ++deliveries; }

    // The cancels that reached the server.
    int cancels() const
    {
        int n = 0;
        for (const testfec::Record& r : fec.records())
            for (const wirepeer::RequestPart& part : r.packet.parts)
                n += r.wellFormed && (part.sub.mode & 7) == 0 ? 1 : 0;
        return n;
    }

    // Children forked one after the other beside the readers, all reading with access, and a
    // subscription of the parent's, delivered to its callback in the cycle's passes (of a
    // property of its own: a read of a subscribed property shares its link).
    void forkBesideReaders(int access)
    {
        if (!allocatorKeptOverForks)
            GTEST_SKIP() << "the sanitizer's allocator may be held for good in a forked child of a threaded program";
        // The parent's globals receiver reads the socket that its children have as well.
        ASSERT_NE(glbRecvThreadActive.load(), 0);
        DTYPE out{1, int32, 0, 0, 0, 0, "", &subscribed};
        ASSERT_GE(AttachLink("/CTX/SRV/DEV", "PROPC", &out, nullptr, readAccess | access, 100, countDelivery, timer), 0);
        ASSERT_TRUE(linktest::waitFor([] { return deliveries > 0; }, 30000));
        startReaders(access);
        ASSERT_TRUE(linktest::waitFor([this] { return goodReads[0] > 0 && goodReads[1] > 0; }, 30000));
        for (int i = 0; i < children; ++i) {
            SCOPED_TRACE("child " + std::to_string(i));
            // The readers and the cycle are at other points of their calls and passes each time.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * (i % 5)));
            ChildReport r;
            std::string how;
            ASSERT_TRUE(forkAChild(access, r, how)) << "the child did not report and end: " << how;
            EXPECT_EQ(r.firstStop, 0) << "the globals mutex, held by a thread of the parent, not had";
            EXPECT_LT(r.firstStopMs, stopLimitMs) << "the stop of the client the child came with";
            EXPECT_TRUE(r.tableFreed) << "the stop left the table to calls of the parent's";
            EXPECT_EQ(r.start, 0);
            EXPECT_EQ(r.read, 0);
            EXPECT_EQ(r.value, 11);
            EXPECT_EQ(r.ownStop, 0);
            EXPECT_LT(r.ownStopMs, stopLimitMs) << "the stop of the child's own client";
            EXPECT_EQ(r.restart, 0);
            EXPECT_EQ(r.ownTimer, childMayStartThreads) << "the child's timer did not start a thread of its own";
            EXPECT_EQ(r.reread, 0);
            EXPECT_EQ(r.revalue, 11);
            EXPECT_LT(r.lastStopMs, stopLimitMs) << (childMayStartThreads ? "the kill of the child's timer" : "a stop");
        }
        // The children's stops ended nothing of the parent's: a shutdown of the sockets they
        // share would have ended its receiver and its connections.
        EXPECT_NE(glbRecvThreadActive.load(), 0) << "a child's stop ended its parent's globals receiver";
        // Nor did they cancel its subscription, whose contract the server keeps for the
        // consumer socket they share.
        EXPECT_EQ(cancels(), 0) << "a child's stop cancelled its parent's subscription";
        const int before[3] = {goodReads[0].load(), goodReads[1].load(), deliveries.load()};
        EXPECT_TRUE(linktest::waitFor(
            [&] { return goodReads[0] > before[0] && goodReads[1] > before[1] && deliveries > before[2]; }, 30000));
        stopReaders();
        EXPECT_EQ(wrongValues, 0);
        EXPECT_EQ(failedReads, 0);
    }

    testfec::TestFec fec;
    std::vector<std::thread> readers;
    std::atomic<bool> done{false};
    std::atomic<int> wrongValues{0}, failedReads{0};
    std::atomic<int> goodReads[2] = {0, 0};
    std::int32_t subscribed = 0;
    static inline std::atomic<int> deliveries{0};
};

TEST_F(ForkedClient, AChildForkedBesideDatagramReadersStartsItsOwnClientAndStopsAtOnce)
{
    forkBesideReaders(0);
}

TEST_F(ForkedClient, AChildForkedBesideReadersOverConnectionsStartsItsOwnClientAndStopsAtOnce)
{
    if (!childMayStartThreads)
        GTEST_SKIP() << "a connection starts a receive thread, which a forked child of this build may not";
    forkBesideReaders(connectAccess);
}

// A child forked while another thread of its parent kills the cycle timer, which serialises its
// start and kill under a lock of its own held across the kill's link closes and pause: the
// child stops the client it came with, and starts and kills a timer of its own.
TEST_F(ForkedClient, AChildForkedBesideAKillOfTheTimerStartsAndKillsATimerOfItsOwn)
{
    if (!childMayStartThreads)
        GTEST_SKIP() << "the child's timer is a thread, which a forked child of this build may not start";
    if (!allocatorKeptOverForks)
        GTEST_SKIP() << "the sanitizer's allocator may be held for good in a forked child of a threaded program";
    const int savedDelay = gSystemDelay;
    gSystemDelay = 300;  // the kill holds its lock for twice this
    std::thread killing([] { SystemKillCycleTimer(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        CloseClients(-1);
        SystemStartCycleTimer();
        const bool own = cycleStarted && cycleRunsInAnotherThread();
        SystemKillCycleTimer();
        _exit(own ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const bool ended = vasktest::childEnded(child, &status, 10000);
    killing.join();
    gSystemDelay = savedDelay;
    EXPECT_TRUE(ended) << "the child hung: " << vasktest::childStatusText(status);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << vasktest::childStatusText(status);
}

} // namespace
