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
#include <cstdlib>
#include <cstring>
#include <map>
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
#include "vask/client_cycle.h"
#include "vask/client_globals.h"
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

// The property the children read, which no thread of the parent reads: an answer to a child's
// request that reached the parent would give a parent's read or delivery the child's value.
constexpr std::int32_t childsValue = 44;

// How many children a stress of forks makes: the knob's count (a hand-run stress of thousands,
// pinned to one processor with taskset -c 0), else the bounded count of the ctest run.
int childrenToFork(int bounded)
{
    const char* given = std::getenv("VASK_FORK_CHILDREN");
    return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : bounded;
}

// The client's first call in a forked child: the stop that lets the client it came with go, as
// a child that keeps the README's note does, or any other call, which lets it go first.
enum class FirstCall { theStop, aRead, anAttach, aStart, aStopThatKeeps };

// What a child whose first call was one of these did.
struct FirstCallReport {
    int first = -1;  // the first call's result: a stop's, a start's, an attach's (a link id)
    int read = -1;   // the read (or the attached link's first delivery) of the child's property
    std::int32_t value = 0;
    long long readMs = -1;
};

std::int32_t childDelivered = 0;
std::atomic<int> childDeliveryStatus{-1};

void childDelivery(int, int status) { childDeliveryStatus = status; }

// The child's part: its first call, then a read of its own property. Only this thread runs.
[[noreturn]] void childFirstCall(int reportFd, FirstCall first, bool threadsAllowed)
{
    alarm(vasktest::childEndWaitMs / 1000 + 10);
    if (!threadsAllowed)
        gListenForGlobals = 0;
    FirstCallReport r;
    if (first == FirstCall::aRead)
        r.first = 0;  // the read is the first call: its result is the read's
    else if (first == FirstCall::theStop)
        r.first = CloseClients(-1);
    else if (first == FirstCall::aStart)
        r.first = initClient();
    else if (first == FirstCall::aStopThatKeeps)
        r.first = CloseClients(0);
    if (first == FirstCall::theStop || first == FirstCall::aStopThatKeeps)
        r.first = r.first != 0 ? r.first : initClient();
    const auto begun = std::chrono::steady_clock::now();
    if (first == FirstCall::anAttach) {
        // No cycle timer in the child: its own passes take the delivery in.
        DTYPE out{1, int32, 0, 0, 0, 0, "", &childDelivered};
        r.first = AttachLink("/CTX/SRV/DEV", "PROPD", &out, nullptr, readAccess, 100, childDelivery, timer);
        while (r.first >= 0 && childDeliveryStatus < 0 && millisecondsSince(begun) < 5000)
            clientCycle();
        r.read = childDeliveryStatus;
        r.value = childDelivered;
    } else {
        r.read = readProperty("PROPD", 0, r.value);
    }
    r.readMs = millisecondsSince(begun);
    (void)!write(reportFd, &r, sizeof r);
    _exit(0);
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

// What a child whose first call subscribes to a globals keyword saw.
struct GlobalsChildReport {
    int index = -1000;
    int receiverAfter = 0;  // the globals receiver after the subscription
};

// Two reads of two threads of a child, each the child's first call.
struct TwoReadsReport {
    int cc[2] = {-1000, -1000};
    std::int32_t value[2] = {0, 0};
};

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
        fec.set(testfec::int32Row("PROPD", {childsValue}));
        deliveries = failedDeliveries = wrongDeliveries = 0;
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
        return forkFor(report, how, [access](int reportFd) { childWork(reportFd, access); });
    }

    // Forks a child that runs work (which writes a Report to the descriptor it is given and
    // ends the process): true when it reported and ended by exit 0 within the bound.
    template <class Report, class Work>
    static bool forkFor(Report& report, std::string& how, Work work)
    {
        int ends[2];
        if (pipe(ends) != 0)
            return false;
        const pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            work(ends[1]);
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

    // A delivery of the parent's subscription: its status and the value it wrote.
    static void countDelivery(int, int status)
    {
        ++deliveries;
        if (status != 0)
            ++failedDeliveries;
        else if (subscribed != 33)
            ++wrongDeliveries;
    }

    static void ignoreDelivery(int, int) {}

    // A thread that stops and starts the client without pause, and attaches the process's own
    // TIMER links anew after each start, as a process does that reconnects: the readers' calls
    // meet its stops (and fail then), the children's forks meet it anywhere in them.
    void startRestarts()
    {
        readers.emplace_back([this] {
            while (!done) {
                CloseClients(-1);
                if (initClient() != 0)
                    continue;
                for (std::size_t i = 0; i < std::size(timerValues); ++i) {
                    timerOutputs[i] = DTYPE{1, int32, 0, 0, 0, 0, "", &timerValues[i]};
                    AttachLink("/CTX/SRV/DEV", i == 0 ? "PROPB" : "PROPC", &timerOutputs[i], nullptr, readAccess, 100,
                               ignoreDelivery, timer);
                }
                ++restarts;
            }
        });
    }

    // The parent's subscription, delivered to its callback in the cycle's passes (of a property
    // of its own: a read of a subscribed property shares its link), and its readers.
    void subscribeAndRead(int access)
    {
        DTYPE out{1, int32, 0, 0, 0, 0, "", &subscribed};
        ASSERT_GE(AttachLink("/CTX/SRV/DEV", "PROPC", &out, nullptr, readAccess | access, 100, countDelivery, timer), 0);
        ASSERT_TRUE(linktest::waitFor([] { return deliveries > 0; }, 30000));
        startReaders(access);
        ASSERT_TRUE(linktest::waitFor([this] { return goodReads[0] > 0 && goodReads[1] > 0; }, 30000));
    }

    // Children forked one after the other, each a first call and a read of its own property;
    // the outcomes counted by what they were ("right" for a read of the child's value with 0).
    std::map<std::string, int> forkChildren(int n, FirstCall first, long long readLimit)
    {
        std::map<std::string, int> outcomes;
        for (int i = 0; i < n; ++i) {
            // The parent's threads are at other points of their calls, passes and restarts each time.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 - 4 * (i % 5)));
            FirstCallReport r;
            std::string how;
            const bool ended = forkFor(r, how, [first](int reportFd) { childFirstCall(reportFd, first, childMayStartThreads); });
            const bool firstRight = first == FirstCall::anAttach ? r.first >= 0 : r.first == 0;
            ++outcomes[!ended                   ? "not ended by exit 0: " + how
                       : !firstRight            ? "first call " + std::to_string(r.first)
                       : r.read != 0            ? "read " + std::to_string(r.read)
                       : r.value != childsValue ? "value " + std::to_string(r.value)
                       : r.readMs >= readLimit  ? "read slow"
                                                : "right"];
        }
        return outcomes;
    }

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
        ASSERT_NO_FATAL_FAILURE(subscribeAndRead(access));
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
        expectTheParentReadsOnRight();
    }

    // After the children: the parent's readers and subscription go on, and none of their
    // reads failed or took a value not its own.
    void expectTheParentReadsOnRight()
    {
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
    std::int32_t timerValues[2] = {};
    DTYPE timerOutputs[2] = {};
    std::atomic<int> restarts{0};
    static inline std::int32_t subscribed = 0;
    static inline std::atomic<int> deliveries{0}, failedDeliveries{0}, wrongDeliveries{0};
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

// A child forked while another thread of its parent stops and starts the client, beside the
// parent's readers and cycle timer: the fork may come inside a stop (its counts of the stops
// begun and ended one apart for good in the child, where that stop never ends), or while the
// stop, the start or an attach makes, empties or frees entries and their buffers, or the lists
// and tables the child's stop walks. The child keeps the rule, stops the client it came with and
// starts its own: its read must be right, and it must end by exit 0, by no signal. Bounded here;
// a stress of thousands (VASK_FORK_CHILDREN) on one processor (taskset -c 0) meets the rarer
// points.
TEST_F(ForkedClient, AChildForkedBesideRestartsOfTheClientLetsTheClientGoAndReadsRight)
{
    if (!allocatorKeptOverForks)
        GTEST_SKIP() << "the sanitizer's allocator may be held for good in a forked child of a threaded program";
    ASSERT_NO_FATAL_FAILURE(subscribeAndRead(0));
    startRestarts();
    ASSERT_TRUE(linktest::waitFor([this] { return restarts > 2; }, 30000));
    const int n = childrenToFork(100);
    const std::map<std::string, int> outcomes = forkChildren(n, FirstCall::theStop, readLimitMs);
    const auto right = outcomes.find("right");
    EXPECT_EQ(right != outcomes.end() ? right->second : 0, n) << ::testing::PrintToString(outcomes);
    const int restarted = restarts;
    stopReaders();
    EXPECT_GT(restarted, 2);
    // The readers' calls fail as the stops meet them, but none took another's value.
    EXPECT_EQ(wrongValues, 0);
    EXPECT_EQ(wrongDeliveries, 0);
}

// A child whose first call of the client is not the stop: the library lets the client the child
// came with go first, as the stop would, and then does what the call asks. The child's read (or
// its attached link's first delivery) is of a property of its own, right and at once (not after
// a time-out on its parent's sockets); the parent's readers and subscription, whose sockets and
// contracts the child shares, read and deliver right without a failure all along.
class ForkedClientFirstCall : public ForkedClient, public ::testing::WithParamInterface<FirstCall> {};

TEST_P(ForkedClientFirstCall, TheChildsFirstCallLetsTheInheritedClientGoAndItsReadIsRight)
{
    if (!allocatorKeptOverForks)
        GTEST_SKIP() << "the sanitizer's allocator may be held for good in a forked child of a threaded program";
    ASSERT_NO_FATAL_FAILURE(subscribeAndRead(0));
    const int n = childrenToFork(children);
    const std::map<std::string, int> outcomes = forkChildren(n, GetParam(), readLimitMs);
    const auto right = outcomes.find("right");
    EXPECT_EQ(right != outcomes.end() ? right->second : 0, n) << ::testing::PrintToString(outcomes);
    EXPECT_EQ(cancels(), 0) << "a child cancelled its parent's subscription";
    expectTheParentReadsOnRight();
    EXPECT_EQ(wrongDeliveries, 0);
    EXPECT_EQ(failedDeliveries, 0);
}

INSTANTIATE_TEST_SUITE_P(ChildsFirstCalls, ForkedClientFirstCall,
                         ::testing::Values(FirstCall::aRead, FirstCall::anAttach, FirstCall::aStart,
                                           FirstCall::aStopThatKeeps),
                         [](const ::testing::TestParamInfo<FirstCall>& info) {
                             switch (info.param) {
                             case FirstCall::aRead: return "ARead";
                             case FirstCall::anAttach: return "AnAttachAndItsDelivery";
                             case FirstCall::aStart: return "AStartThenARead";
                             case FirstCall::aStopThatKeeps: return "AStopThatFreesNothingThenAStartAndARead";
                             default: return "TheStop";
                             }
                         });

// A child whose first call subscribes to a globals keyword (or, as the rule had it, starts its
// client first): the subscription gets its index and a globals receiver of the child's own.
class ForkedClientGlobals : public ForkedClient, public ::testing::WithParamInterface<bool> {};

TEST_P(ForkedClientGlobals, AChildsGlobalsSubscriptionHasAReceiverOfItsOwn)
{
    if (!allocatorKeptOverForks)
        GTEST_SKIP() << "the sanitizer's allocator may be held for good in a forked child of a threaded program";
    if (!childMayStartThreads)
        GTEST_SKIP() << "the globals receiver is a thread, which a forked child of this build may not start";
    testfec::Value keywords;
    keywords.property = "GLOBALS";
    keywords.format = 548 - 512;
    keywords.elements = 1;
    keywords.data.assign(64, 0);
    std::memcpy(keywords.data.data(), "FOO", 3);
    fec.set(keywords);
    static bool startFirst = false;
    startFirst = GetParam();
    GlobalsChildReport r;
    std::string how;
    const bool ended = forkFor(r, how, [](int reportFd) {
        alarm(30);
        if (startFirst)
            initClient();
        GlobalsChildReport x;
        static std::int32_t value = 0;
        static DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        x.index = recvNetGlobal("/CTX/SRV/FOO", &out, nullptr);
        x.receiverAfter = glbRecvThreadActive.load();
        (void)!write(reportFd, &x, sizeof x);
        _exit(0);
    });
    EXPECT_TRUE(ended) << how;
    EXPECT_GE(r.index, 0);
    EXPECT_NE(r.receiverAfter, 0) << "the child's subscription has no globals receiver";
}

INSTANTIATE_TEST_SUITE_P(ChildsFirstCalls, ForkedClientGlobals, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterAStart" : "AsTheFirstCall";
                         });

// Two threads of a child read at once, each read the child's first client call: one lets the
// client the child came with go, the other waits for it, and both read right.
TEST_F(ForkedClient, TwoThreadsOfAChildReadAtOnceAsItsFirstCallsAndBothReadRight)
{
    if (!allocatorKeptOverForks)
        GTEST_SKIP() << "the sanitizer's allocator may be held for good in a forked child of a threaded program";
    if (!childMayStartThreads)
        GTEST_SKIP() << "the child's readers are threads, which a forked child of this build may not start";
    ASSERT_NO_FATAL_FAILURE(subscribeAndRead(0));
    std::map<std::string, int> outcomes;
    constexpr int n = 20;
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 - 4 * (i % 5)));
        TwoReadsReport r;
        std::string how;
        const bool ended = forkFor(r, how, [](int reportFd) {
            alarm(40);
            TwoReadsReport x;
            std::atomic<int> ready{0};
            auto read = [&](int t) {
                ++ready;
                while (ready < 2) {
                }
                x.cc[t] = readProperty("PROPD", 0, x.value[t]);
            };
            std::thread a(read, 0), b(read, 1);
            a.join();
            b.join();
            (void)!write(reportFd, &x, sizeof x);
            _exit(0);
        });
        for (int t = 0; t < 2; ++t)
            ++outcomes[!ended                     ? "not ended: " + how
                       : r.cc[t] != 0              ? "read " + std::to_string(r.cc[t])
                       : r.value[t] != childsValue ? "value " + std::to_string(r.value[t])
                                                   : "right"];
    }
    stopReaders();
    EXPECT_EQ(outcomes["right"], 2 * n) << ::testing::PrintToString(outcomes);
}

} // namespace
