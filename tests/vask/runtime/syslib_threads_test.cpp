/*
 * Exercises mutexes, semaphores, thread priorities, thread starts and joins, the choice of a
 * system cycle thread and socket error logging, with real threads and forked children. Holder and
 * Gate control the timing: Holder keeps a mutex in another thread for the length of a scope, and
 * Gate keeps a started thread inside gatedBody until the test lets it go. Much of the state is
 * global, such as the mutex set, glbRecvThreadActive and foregroundTTY, so several tests put back
 * what they changed. Several flags and answers use -1 for yes and 0 for no.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "child_exit.h"
#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "vask/iplib.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_thread.h"
#include "vask/ttycmd.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vask::ThreadKind;

// Whole milliseconds on a clock that never steps back; the fraction is dropped, so 59.9 ms reads
// as 59. Lower bounds in the tests therefore sit a few milliseconds under the wait they check.
long long msSince(steady_clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// A thread that holds a mutex until released.
class Holder {
public:
    explicit Holder(MutexHandle mutex)
        : thread_([this, mutex] {
              WaitForMutex(mutex, -1);
              locked_.set_value();
              release_.get_future().wait();
              ReleaseSystemMutex(mutex);
          })
    {
        // Returning before the thread owns the mutex would let a test's first wait win the race
        // and take it.
        locked_.get_future().wait();
    }
    ~Holder()
    {
        // The thread waits on this promise while it holds the mutex, so the join must come after
        // it or would never return.
        release_.set_value();
        thread_.join();
    }

private:
    // Both promises stand before thread_ because members are built in this order and the thread
    // uses them as soon as it starts.
    std::promise<void> locked_;
    std::promise<void> release_;
    std::thread thread_;
};

TEST(SystemMutexes, TimedWaitsOnAMutexAnotherThreadHolds)
{
    // 152 is the answer while no set exists, so this expectation needs a process in which no set
    // is open yet. Making a set twice, as below, gives 0 both times.
    EXPECT_EQ(CloseSystemMutexSet(), 152);
    ASSERT_EQ(InitSystemMutexSet(), 0);
    ASSERT_EQ(InitSystemMutexSet(), 0);
    {
        Holder holder(hLinkTblMutex);
        auto start = steady_clock::now();
        EXPECT_EQ(WaitForMutex(hLinkTblMutex, 0), ETIMEDOUT);
        EXPECT_LT(msSince(start), 50);
        start = steady_clock::now();
        EXPECT_EQ(WaitForMutex(hLinkTblMutex, 60), ETIMEDOUT);
        EXPECT_GE(msSince(start), 55);
        // -1 means busy and 0 free. The holder's destructor at the end of this scope releases the
        // mutex and joins its thread, which is why the same question gives 0 right after it.
        EXPECT_EQ(isMutexBusy(hLinkTblMutex), -1);
    }
    EXPECT_EQ(isMutexBusy(hLinkTblMutex), 0);
    EXPECT_EQ(WaitForMutex(hLinkTblMutex, 60), 0);
    EXPECT_EQ(ReleaseSystemMutex(hLinkTblMutex), 0);
    EXPECT_EQ(CloseSystemMutex(nullptr), -1);
    EXPECT_EQ(CloseSystemMutexSet(), 0);
    EXPECT_EQ(gSystemMutexSetInitialized, 0);
    EXPECT_EQ(InitSystemMutexSet(), 0);  // and made again
    EXPECT_NE(gSystemMutexSetInitialized, 0);
}

TEST(SystemMutexes, ListingShowsBusyMutexes)
{
    foregroundTTY = 1;
    ASSERT_EQ(InitSystemMutexSet(), 0);
    std::string out;
    {
        Holder holder(hLinkTblMutex);
        testing::internal::CaptureStdout();
        EXPECT_EQ(dumpSemaphores(), 0);
        out = testing::internal::GetCapturedStdout();
    }
    foregroundTTY = 0;
    std::vector<std::string> lines;
    // Each entry ends in a newline and a '>' prompt. The match consumes the prompt, so the next
    // entry starts clean: "a : FREE\n>b : BUSY\n>" gives "a : FREE" and "b : BUSY".
    std::regex line(R"(([^\n]*)\n>)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        lines.push_back((*it)[1]);
    // Must be an ASSERT: the checks below index up to 32 and would read past the end of a shorter
    // list.
    ASSERT_EQ(lines.size(), 33u) << out;
    EXPECT_EQ(lines[0], "system kernel        : FREE");
    EXPECT_EQ(lines[7], "link table           : BUSY");
    EXPECT_EQ(lines[29], "log file             : FREE");
    EXPECT_EQ(lines[32], "manifest             : FREE");
}

// A forked child has its forking thread alone: a mutex that another thread held at the fork is
// free in it, and what the forking thread held it holds still, as often as it held it.
TEST(SystemMutexes, AForkedChildHoldsOnlyWhatItsForkingThreadHeld)
{
    ASSERT_EQ(InitSystemMutexSet(), 0);
    const Holder pass(hSystemClientMutex);  // another thread's pass across its poll, as it were
    // A callback's hold, under a synchronous call's of the same thread.
    ASSERT_EQ(WaitForMutex(hLinkCbMutex, -1), 0);
    ASSERT_EQ(WaitForMutex(hLinkCbMutex, -1), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so no destructor runs in it. Unwinding would
    // reach the destructor of pass, which joins a thread that does not exist in this process. The
    // exit codes 1 to 4 tell the parent which step failed.
    if (child == 0) {
        // Ends a child that blocks by SIGALRM, so that it does not outlive the test; alarm counts
        // in seconds, hence the division.
        alarm(vasktest::childEndWaitMs / 1000);
        if (WaitForMutex(hSystemClientMutex, 0) != 0)
            _exit(1);
        if (ReleaseSystemMutex(hSystemClientMutex) != 0)
            _exit(2);
        if (ReleaseSystemMutex(hLinkCbMutex) != 0 || ReleaseSystemMutex(hLinkCbMutex) != 0)
            _exit(3);
        // Past the forking thread's holds: not held any more (unlocked bare, which logs nothing).
        _exit(pthread_mutex_unlock(hLinkCbMutex) == EPERM ? 0 : 4);
    }
    // The child released its own copy of the mutex, so the parent's two holds still stand and need
    // two releases.
    EXPECT_EQ(ReleaseSystemMutex(hLinkCbMutex), 0);
    EXPECT_EQ(ReleaseSystemMutex(hLinkCbMutex), 0);
    int status = 0;
    ASSERT_TRUE(vasktest::childEnded(child, &status)) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vasktest::childStatusText(status);
}

TEST(ModuleMutexes, MadeOnceAndNamed)
{
    // Zeroed first, so that the six characters copied into localName are followed by a terminator
    // and the lookups by name below can match.
    ExportListItem module{};
    std::memcpy(module.localName, "TSTEQM", 6);
    ExportList = &module;
    EXPECT_EQ(eqmInitMutexSet(nullptr), 20);
    ASSERT_EQ(eqmInitMutexSet(&module), 0);
    MutexHandle busy = module.busyMutex;
    // A second call answers 135 and must leave the handles alone, since threads may already hold
    // or wait on the first ones.
    EXPECT_EQ(eqmInitMutexSet(&module), 135);
    EXPECT_EQ(module.busyMutex, busy);
    EXPECT_STREQ(getSystemMutexName(module.busyMutex), "EqmBusyMutex");
    EXPECT_STREQ(getSystemMutexName(module.dataProtectionMutex), "DataProtectionMutex");
    EXPECT_EQ(WaitForMutex(module.dataProtectionMutex, 0), 0);
    EXPECT_EQ(WaitForMutex(module.dataProtectionMutex, 0), 0);  // recursive
    ReleaseSystemMutex(module.dataProtectionMutex);
    ReleaseSystemMutex(module.dataProtectionMutex);

    // Names are matched with their case. SetServerIdleState hands back the item it found, or null
    // for an unknown name, whose idle state then reads as 0.
    EXPECT_EQ(getExportListItem("TSTEQM"), &module);
    EXPECT_EQ(getExportListItem("tsteqm"), nullptr);
    EXPECT_EQ(SetServerIdleState("TSTEQM", 3), &module);
    EXPECT_EQ(GetServerIdleState("TSTEQM"), 3);
    EXPECT_EQ(gEqmInitializedIdleState, 3);
    EXPECT_EQ(SetServerIdleState("OTHER", 1), nullptr);
    EXPECT_EQ(GetServerIdleState("OTHER"), 0);

    // Closing needs an open set, or it would answer 152 as in the first test. It also closes the
    // mutexes of the modules on ExportList, which the cleared busyMutex shows.
    ASSERT_EQ(InitSystemMutexSet(), 0);
    EXPECT_EQ(CloseSystemMutexSet(), 0);
    EXPECT_EQ(module.busyMutex, nullptr);
    // The module lives in this stack frame, so the global list must let go of it before the test
    // returns.
    ExportList = nullptr;
}

TEST(Semaphores, WaitsTakeAndTimeOut)
{
    SemaphoreHandle semaphore = CreateSystemSemaphore("test");
    ASSERT_NE(semaphore, nullptr);
    // A new semaphore starts at zero, so this wait fails. One release lets exactly one wait
    // through, and the 40 ms wait further down finds it empty again.
    EXPECT_NE(WaitForSemaphore(semaphore, 0), 0);
    EXPECT_EQ(ReleaseSystemSemaphore(semaphore), 0);
    EXPECT_EQ(WaitForSemaphore(semaphore, 0), 0);
    auto start = steady_clock::now();
    EXPECT_NE(WaitForSemaphore(semaphore, 40), 0);
    EXPECT_GE(msSince(start), 35);
    std::thread poster([semaphore] {
        std::this_thread::sleep_for(milliseconds(20));
        ReleaseSystemSemaphore(semaphore);
    });
    start = steady_clock::now();
    EXPECT_EQ(WaitForSemaphore(semaphore, 5000), 0);
    // Well under the 5000 ms limit, which shows that the post ended the wait and not the time-out.
    EXPECT_LT(msSince(start), 4000);
    poster.join();
    EXPECT_EQ(ReleaseSystemSemaphore(nullptr), 0);
    FreeSystemSemaphore(semaphore);
    FreeSystemSemaphore(nullptr);
    EXPECT_EQ(initNotifierSemaphore(), 0);
    EXPECT_NE(hNotificationSemaphore, nullptr);
}

TEST_F(RuntimeDir, PrioritySettings)
{
    SetRunAsServer();
    EXPECT_EQ(SetServerThreadPriority(150), 99);
    EXPECT_EQ(SetServerThreadPriority(99), 99);  // unchanged: nothing logged
    EXPECT_EQ(SetClientThreadPriority(-150), -99);
    // Returns a status and not a priority: 92 for a value it had to clamp, 0 for one in range. It
    // sets the server, client and background priorities together, so the client goes from -99 to
    // 99 here.
    EXPECT_EQ(SetKernelPriority(150), 92);
    EXPECT_EQ(GetServerThreadPriority(), 99);
    EXPECT_EQ(GetClientThreadPriority(), 99);
    EXPECT_EQ(GetBackgroundThreadPriority(), 99);
    EXPECT_EQ(SetKernelPriority(7), 0);
    // While the background thread is marked as running, a change is refused: the call returns the
    // 7 still in force and logs a warning.
    gSrvThreadRunning = -1;
    EXPECT_EQ(SetBackgroundThreadPriority(5), 7);
    gSrvThreadRunning = 0;
    const std::string log = logText("fec.log");
    EXPECT_NE(log.find("[INFO] Server thread priority set from 0 to 99\n"), std::string::npos) << log;
    // Asking for the value in force logs nothing; asking for 150 again clamps and logs once.
    const auto unchanged = log.find("Server thread priority set from 99 to 99");
    ASSERT_NE(unchanged, std::string::npos);
    EXPECT_EQ(log.find("Server thread priority set from 99 to 99", unchanged + 1), std::string::npos);
    EXPECT_NE(log.find("Client thread priority set from 0 to -99\n"), std::string::npos);
    EXPECT_NE(log.find("[WARN] Background thread active! Call to set priority from 7 to 5 refused\n"),
              std::string::npos);
    EXPECT_EQ(useMultiThreadedBackgroundTasks, -1);
    EXPECT_EQ(GetUseMultiThreadedEquipmentFunctions(), 0);
}

TEST(ThreadPriorities, ListingByServerLayout)
{
    foregroundTTY = 1;
    clnRunningPriority = 4;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dumpThreadPriorities(), 0);
    // With the cycle in one thread and no equipment modules, each line shows the client priority
    // of 4. The second listing, with both settings turned on, mixes in server lines at 6.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "globals       : 4\n>multicast     : 4\n>tcp recv      : 4\n>stream recv   : 4\n>"
              "system cycle  : 4\n>");
    gRunServerCycleInSeparateThread = -1;
    gEqmListSize = 1;
    srvRunningPriority = 6;
    testing::internal::CaptureStdout();
    dumpThreadPriorities();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(">server cycle  : 6\n>client cycle  : 4\n>tcp send      : 6\n>"), std::string::npos) << out;
    EXPECT_NE(out.find(">eqm handler   : 6\n>background io : 0\n>"), std::string::npos) << out;
    gRunServerCycleInSeparateThread = 0;
    gEqmListSize = 0;
    foregroundTTY = 0;
}

// Lets a test hold a started thread and see the name it runs under. A gate serves one thread,
// since started can be set just once, and it must outlive that thread. release has to stay above
// released, whose initialiser takes its future.
struct Gate {
    std::promise<std::string> started;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
};

void* gatedBody(void* argument)
{
    auto* gate = static_cast<Gate*>(argument);
    // Linux limits a thread name to 16 bytes with its terminator.
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    gate->started.set_value(name);
    gate->released.wait();
    return argument;
}

TEST(ThreadStarts, NamedGuardedAndJoinedWithATimeOut)
{
    Gate gate;
    const pthread_t globals = vask::startThread(ThreadKind::globals, gatedBody, &gate);
    ASSERT_NE(globals, 0u);
    EXPECT_EQ(gate.started.get_future().get(), "RcvGlb");
    // The guard is set by the start itself. While it stands, another start of this kind returns 0
    // and its body never runs, so second stays unused.
    EXPECT_EQ(glbRecvThreadActive, -1);
    Gate second;
    EXPECT_EQ(vask::startThread(ThreadKind::globals, gatedBody, &second), 0u);  // one at a time

    const auto start = steady_clock::now();
    // A wait that runs out leaves the thread joinable, so the same handle can be joined further
    // down. A zero handle counts as already ended.
    EXPECT_EQ(WaitForThreadTerminationEx(globals, 50), ETIMEDOUT);
    EXPECT_GE(msSince(start), 45);
    gate.release.set_value();
    EXPECT_EQ(WaitForThreadTerminationEx(globals, 5000), 0);
    EXPECT_EQ(WaitForThreadTerminationEx(0, 10), 0);
    glbRecvThreadActive = 0;  // as the receiver's body does when it ends

    // The cycle threads start once per request.
    Gate cycle;
    // Refused because nothing requested the thread. The body did not run, so the same gate can
    // serve the next start, which uses up the request by setting the flag back to 0.
    EXPECT_EQ(vask::startThread(ThreadKind::serverCycle, gatedBody, &cycle), 0u);
    gNeedToStartSrvCycleThread = -1;
    const pthread_t server = vask::startThread(ThreadKind::serverCycle, gatedBody, &cycle);
    ASSERT_NE(server, 0u);
    EXPECT_EQ(gNeedToStartSrvCycleThread, 0);
    EXPECT_EQ(cycle.started.get_future().get(), "SrvCycle");
    cycle.release.set_value();
    EXPECT_EQ(WaitForThreadTermination(server), 0);
    EXPECT_EQ(vask::threadKindName(ThreadKind::reinit), nullptr);
    EXPECT_STREQ(vask::threadKindName(ThreadKind::contract), "cntHdr");
}

TEST(ThreadStarts, ClosingTheClientShareJoinsTheReceivers)
{
    ASSERT_EQ(InitSystemMutexSet(), 0);
    Gate gate;
    hGlbThread = vask::startThread(ThreadKind::globals, gatedBody, &gate);
    ASSERT_NE(hGlbThread, 0u);
    gate.started.get_future().wait();
    // Opens the gate a little later, so that the close below meets a receiver that is still
    // running and has to wait for it.
    std::thread releaser([&] {
        std::this_thread::sleep_for(milliseconds(20));
        gate.release.set_value();
    });
    EXPECT_EQ(CloseSystemMutexSet(), 0);
    EXPECT_EQ(CloseClientMutexSet(), 0);  // returns once the receiver ended
    EXPECT_EQ(hGlbThread, 0u);
    releaser.join();
    // gatedBody does not clear the guard, and left at -1 it would block later starts of this kind.
    glbRecvThreadActive = 0;
    EXPECT_EQ(InitSystemMutexSet(), 0);
}

TEST(ThreadStarts, DetachedKindsRunToTheEnd)
{
    std::promise<void> ran;
    // Captures nothing, so it converts to the plain function pointer a thread body needs; the
    // promise travels through the argument. It is also the test's sign that the body ran, as the
    // handle is not joined.
    auto body = [](void* argument) -> void* {
        static_cast<std::promise<void>*>(argument)->set_value();
        return nullptr;
    };
    ASSERT_NE(vask::startThread(ThreadKind::scavenger, body, &ran), 0u);
    ran.get_future().wait();
    EXPECT_EQ(gScavangerThreadBusy, -1);  // until the scavenger's body clears it
    gScavangerThreadBusy = 0;
}

// Two threads joining one receiver's handle at once (two client stops): one joins it, the
// other waits for that join and sees its outcome; a join whose wait runs out puts the handle
// back for a later one. A thread joined twice is undefined (ThreadSanitizer stops on it).
TEST(SharedThreadJoin, TwoJoinersOfOneHandleJoinItOnce)
{
    // Static, so that the thread's lambda can read it without a capture, which pthread_create
    // would not accept. It is reset on the next line in case the test is repeated in one process.
    static std::atomic<bool> release{false};
    release = false;
    pthread_t handle{};
    ASSERT_EQ(pthread_create(
                  &handle, nullptr,
                  [](void*) -> void* {
                      while (!release)
                          std::this_thread::sleep_for(milliseconds(1));
                      return nullptr;
                  },
                  nullptr),
              0);
    const pthread_t thread = handle;
    EXPECT_EQ(joinSharedThread(&handle, 20), ETIMEDOUT);
    EXPECT_EQ(handle, thread);

    std::atomic<int> started{0};
    int results[2] = {-1, -1};
    const auto join = [&](int i) {
        ++started;
        results[i] = joinSharedThread(&handle, 10000);
    };
    std::thread first(join, 0), second(join, 1);
    while (started < 2)
        std::this_thread::yield();
    // started rises just before the call, so this pause gives both threads time to get into the
    // join while the target still runs.
    std::this_thread::sleep_for(milliseconds(20));
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(handle, pthread_t{});
    EXPECT_EQ(joinSharedThread(&handle, 10), 0);  // none left
}

TEST(SystemCycle, OneThreadIsElected)
{
    ASSERT_EQ(InitSystemMutexSet(), 0);
    EXPECT_EQ(isAllowedSystemCycle(), -1);
    int other = 0;
    // Another thread is refused while this one is elected, though the elected one may ask again.
    // After a reset the next to ask wins, and its election outlasts it: this thread gets 0 even
    // though the winner has ended.
    std::thread([&] { other = isAllowedSystemCycle(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(isAllowedSystemCycle(), -1);
    resetSystemCycleThread();
    std::thread([&] { other = isAllowedSystemCycle(); }).join();
    EXPECT_EQ(other, -1);
    EXPECT_EQ(isAllowedSystemCycle(), 0);
    resetSystemCycleThread();
}

// Real-time priorities need the privilege: a start asking for one fails for another user,
// and the receiver's guard is free again.
TEST_F(RuntimeDir, UnprivilegedPriorityMakesAStartFail)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become uid 65534";
    // The child writes its logs as uid 65534, so it needs access to the directory and ownership of
    // the log folder before it gives up root.
    std::filesystem::permissions(root, std::filesystem::perms::all);
    ASSERT_EQ(chown(logs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(InitSystemMutexSet(), 0);
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        SetRunAsServer();
        // The globals receiver starts with the client priority, so this 5 is what makes its start
        // fail.
        SetClientThreadPriority(5);
        Gate gate;
        const pthread_t thread = vask::startThread(ThreadKind::globals, gatedBody, &gate);
        if (thread != 0)
            _exit(11);
        if (glbRecvThreadActive != 0)
            _exit(12);
        // The failed fix answers 148 and drops the client priority back to 0. Codes 10 to 13 name
        // the step that went wrong.
        _exit(fixSystemCyclePriority() == 148 && GetClientThreadPriority() == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string errors = logText("error.log");
    EXPECT_NE(errors.find("[ERROR] could not create globals thread : Operation not permitted\n"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("cannot set system cycle thread priority (are you not running as root?)"),
              std::string::npos);
    EXPECT_NE(logText("fec.log").find("[INFO] set globals thread priority to 5\n"), std::string::npos);
}

TEST_F(RuntimeDir, SocketErrorsReachTheLogOncePerSecond)
{
    vasktest::FakeClock::set(1703441109.25);
    SetRunAsServer();
    // Set again before each call, because rprtSckErr takes its reason from errno and the calls in
    // between may change it.
    errno = ECONNREFUSED;
    rprtSckErr("connectTCP", "connect", 7, 0, nullptr);
    errno = ECONNREFUSED;
    rprtSckErr("connectTCP", "connect", 7, 0, nullptr);
    char out[256];
    errno = ECONNREFUSED;
    // Within the same second the repeat stays out of the log, yet the text still reaches the
    // caller's buffer.
    rprtSckErr("connectTCP", "connect", 7, 0, out);
    EXPECT_STREQ(out, "in connectTCP (socket: 7): connect : Connection refused");
    vasktest::FakeClock::set(1703441110.5);
    errno = ECONNREFUSED;
    rprtSckErr("connectTCP", "connect", 7, 0, nullptr);
    errno = 0;
    // An errno of 0 reads as "timeout or hangup", and socket 0 leaves out the socket number. It is
    // logged in the same second as the line before, being a different error.
    rprtSckErr("doIPConsumer", "select", 0, 0, out);
    EXPECT_STREQ(out, "in doIPConsumer : select : timeout or hangup");
    const std::string errors = logText("error.log");
    EXPECT_EQ(errors, "24.12.23 18:05:09.250 UTC[][ERROR] in connectTCP (socket: 7): connect : Connection refused\n"
                      "24.12.23 18:05:10.500 UTC[][ERROR] in connectTCP (socket: 7): connect : Connection refused\n"
                      "24.12.23 18:05:10.500 UTC[][ERROR] in doIPConsumer : select : timeout or hangup\n");
    // With an exit condition set, a new error adds nothing to the log, which must equal the
    // earlier text.
    ServerExitCondition = 4;
    errno = EPIPE;
    rprtSckErr("sendIpData", "send", 3, 0, nullptr);
    EXPECT_EQ(logText("error.log"), errors);
    ServerExitCondition = 0;
}

} // namespace
