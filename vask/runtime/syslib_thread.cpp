/*
 * Starts threads from a table with one row per kind, and holds the priority settings, the timed
 * join and the claim on the system cycle. startThread takes the row's guard and passes a heap
 * record through createThread to launchThread, which names the new thread and runs its body.
 * Priorities are read at the moment of a start, so a setter has to run before the threads it is
 * meant for, and it refuses while the matching running flag is set. Fork handlers keep the guards,
 * the receiver handles and the system cycle's owner usable in a child process.
 */
#include "vask/syslib_thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sched.h>

#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "runtime/syslib_client_mutex.h"

// The priorities asked for, read when a thread is created. 0 leaves default scheduling; anything
// else asks for round robin at that value.
int srvThreadPriority = 0;
int clnThreadPriority = 0;
int bkgThreadPriority = 0;
// Recorded at a start or by fixSystemCyclePriority, so a changed setting does not show here before
// then. 0 also stands for attributes that could not be prepared.
int srvRunningPriority = 0;
int clnRunningPriority = 0;
int bkgRunningPriority = 0;
// While nonzero, the first refuses changes to the server and background priorities, the second to
// the client one.
int gSrvThreadRunning = 0;
int gClnThreadRunning = 0;
std::atomic<int> gNeedToStartClnCycleThread{0};
std::atomic<int> gNeedToStartSrvCycleThread{0};
std::atomic<int> gScavangerThreadBusy{0};
std::atomic<int> glbRecvThreadActive{0};
std::atomic<int> mcstRecvThreadActive{0};
pthread_t hGlbThread = 0;
pthread_t hMcstThread = 0;

namespace {

using vask::ThreadKind;

enum class PriorityClass { server, client, background, inherited };

enum class Guard {
    none,
    startWhileSet,   // the flag asks for one start and is cleared by it
    refuseWhileSet,  // the flag marks a running thread; set here, cleared by the body
};

struct ThreadKindRow {
    ThreadKind kind;
    const char* name;   // null: the thread keeps no name
    const char* label;  // null: default attributes
    PriorityClass priority;
    bool detached;
    int failureLevel;
    // Used as a printf format: it must take one %s, and for recvStream a %d before it, to match
    // the calls in startThread.
    const char* failure;  // with the system's error text (and the socket for recvStream)
    Guard guard;
    std::atomic<int>* flag;  // set and read by other threads outside guardLock too
    int* runningPriority;  // records what the thread got, or null
};

// rowOf uses the enumerator's value as the index, so the rows must stand in the order of
// ThreadKind; the assertion below checks only their number.
const ThreadKindRow threadKinds[] = {
    {ThreadKind::background, "BkgTask", "background", PriorityClass::background, false, 0,
     "could not create background thread : %s", Guard::none, nullptr, &bkgRunningPriority},
    {ThreadKind::sendStream, "SndStream", "stream", PriorityClass::server, true, 2,
     "could not create send stream thread : %s", Guard::none, nullptr, nullptr},
    {ThreadKind::recvStream, "RcvStream", "recv stream", PriorityClass::client, true, 2,
     "could not create recv stream thread for socket %d: %s", Guard::none, nullptr, nullptr},
    {ThreadKind::clientCycle, "ClnCycle", "client cycle", PriorityClass::client, false, 2,
     "could not create client cycle thread : %s", Guard::startWhileSet, &gNeedToStartClnCycleThread,
     &clnRunningPriority},
    {ThreadKind::serverCycle, "SrvCycle", "server cycle", PriorityClass::server, false, 2,
     "could not create server cycle thread : %s", Guard::startWhileSet, &gNeedToStartSrvCycleThread,
     &srvRunningPriority},
    {ThreadKind::scavenger, nullptr, nullptr, PriorityClass::inherited, true, 0,
     "could not create scavanger thread : %s", Guard::refuseWhileSet, &gScavangerThreadBusy, nullptr},
    {ThreadKind::reinit, nullptr, "reinit", PriorityClass::server, false, 2,
     "could not create re-init thread : %s", Guard::none, nullptr, nullptr},
    {ThreadKind::scheduler, "SchdTask", "scheduler", PriorityClass::server, false, 0,
     "could not create scheduler thread : %s", Guard::none, nullptr, nullptr},
    {ThreadKind::tcpSend, "SndTcp", "tcp send", PriorityClass::server, true, 2,
     "could not create tcp send thread : %s", Guard::none, nullptr, nullptr},
    {ThreadKind::tcpRecv, "RcvTcp", "tcp recv", PriorityClass::client, true, 2,
     "could not create tcp recv thread : %s", Guard::none, nullptr, nullptr},
    {ThreadKind::globals, "RcvGlb", "globals", PriorityClass::client, false, 2,
     "could not create globals thread : %s", Guard::refuseWhileSet, &glbRecvThreadActive, nullptr},
    {ThreadKind::multicast, "RcvMcast", "multicast", PriorityClass::client, false, 2,
     "could not create multicast thread : %s", Guard::refuseWhileSet, &mcstRecvThreadActive, nullptr},
    {ThreadKind::contract, "cntHdr", "conlst", PriorityClass::server, true, 2,
     "could not create contract list thread : %s", Guard::none, nullptr, nullptr},
    {ThreadKind::addressLookup, "AddrLookup", "address lookup", PriorityClass::client, true, 2,
     "could not create address lookup thread : %s", Guard::none, nullptr, nullptr},
};
static_assert(sizeof threadKinds / sizeof threadKinds[0] == 14, "one row per kind of thread");

const ThreadKindRow& rowOf(ThreadKind kind)
{
    return threadKinds[static_cast<int>(kind)];
}

int priorityOf(PriorityClass priority)
{
    switch (priority) {
    case PriorityClass::server:
        return srvThreadPriority;
    case PriorityClass::client:
        return clnThreadPriority;
    case PriorityClass::background:
        return bkgThreadPriority;
    default:
        return 0;
    }
}

// Check and change of the start guards happen under one lock.
std::mutex guardLock;

bool takeGuard(const ThreadKindRow& row)
{
    if (row.guard == Guard::none)
        return true;
    std::lock_guard<std::mutex> lock(guardLock);
    if (row.guard == Guard::startWhileSet) {
        // The request is used up here: of two callers that find the flag set, the first clears it
        // and starts, the second gets false.
        if (!*row.flag)
            return false;
        *row.flag = 0;
        return true;
    }
    // The flag goes from 0 to -1 before the thread exists, so a second start is refused even while
    // the first is still in pthread_create.
    if (*row.flag)
        return false;
    *row.flag = -1;
    return true;
}

// A thread that did not start leaves its kind free to start again.
void returnGuard(const ThreadKindRow& row)
{
    // A startWhileSet flag stays cleared after a failed start: its kind starts again only once the
    // flag is set anew.
    if (row.guard != Guard::refuseWhileSet)
        return;
    std::lock_guard<std::mutex> lock(guardLock);
    *row.flag = 0;
}

// Carries three values through the one pointer that pthread_create passes on. It lives on the heap
// because startThread may have returned before the new thread reads it.
struct Launch {
    const char* name;
    vask::ThreadBody body;
    void* argument;
};

void* launchThread(void* record)
{
    // Copied and freed before the body runs, since a body that ends through ThreadExit does not
    // come back here.
    const Launch launch = *static_cast<Launch*>(record);
    delete static_cast<Launch*>(record);
    if (launch.name != nullptr)
        SetThreadName(launch.name);
    return launch.body(launch.argument);
}

int createThread(const ThreadKindRow& row, Launch* launch, pthread_t* thread)
{
    // Default attributes make the thread joinable, so a detached kind is detached afterwards; that
    // is valid even if the thread has already ended, as nobody has joined it.
    if (row.label == nullptr) {
        const int result = pthread_create(thread, nullptr, launchThread, launch);
        if (result == 0 && row.detached)
            pthread_detach(*thread);
        return result;
    }
    pthread_attr_t attr;
    const int priority = priorityOf(row.priority);
    // A failure here does not stop the start: pthread_create is still called, and 0 is recorded as
    // the running priority.
    const int prepared = initAttr(row.label, &attr, priority);
    if (row.runningPriority != nullptr)
        *row.runningPriority = prepared == 0 ? priority : 0;
    pthread_attr_setdetachstate(&attr, row.detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    const int result = pthread_create(thread, &attr, launchThread, launch);
    pthread_attr_destroy(&attr);
    return result;
}

// Returns the setting in force afterwards, so a caller learns of a refusal or a clamped value by
// comparing it with what it asked for.
int setThreadPriority(const char* label, int* setting, int priority, int running)
{
    if (running) {
        feclogEx(1, "%s thread active! Call to set priority from %d to %d refused", label, *setting, priority);
        return *setting;
    }
    if (priority == *setting)
        return *setting;
    // Settings are held to -99..99: 150 is stored as 99, -200 as -99.
    constexpr int highest = 99;
    const int previous = *setting;
    *setting = priority < -highest ? -highest : priority > highest ? highest : priority;
    feclog("%s thread priority set from %d to %d", label, previous, *setting);
    return *setting;
}

std::atomic<pthread_t> systemCycleThread{0};

// In a forked child only the forking thread runs. A receiver of the parent, or the thread its
// system cycle ran in, is not there: its handle would be joined by the child's stops (a thread
// of another process: undefined, and in practice a wait to its bound), its running flag would
// refuse the child's start a receiver of its own, and the system cycle would be had by nobody.
// Only what the forking thread is itself stays. The start guards' lock is taken over the fork:
// the child starts threads under it.
void forgetTheParentsThreads()
{
    // The forking thread keeps its pthread_self value in the child, so stored handles can be
    // compared with it: a fork made by a receiver itself leaves that receiver's handle and flag in
    // place.
    const pthread_t self = pthread_self();
    const auto keepOnlyOwn = [self](pthread_t& handle, std::atomic<int>& running) {
        if (!pthread_equal(handle, self)) {
            handle = 0;
            running = 0;
        }
    };
    keepOnlyOwn(hGlbThread, glbRecvThreadActive);
    keepOnlyOwn(hMcstThread, mcstRecvThreadActive);
    if (!pthread_equal(systemCycleThread.load(), self))
        systemCycleThread.store(0);
}

// Locking before the fork waits out a guard change in another thread; otherwise the child could
// inherit a locked mutex whose owner does not exist there.
[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork([] { guardLock.lock(); },
                                                                   [] { guardLock.unlock(); },
                                                                   [] {
                                                                       forgetTheParentsThreads();
                                                                       guardLock.unlock();
                                                                   });

} // namespace

namespace vask {

// Returns 0 without a log entry for a null body or a refusing guard, and 0 with one when creation
// failed. For a detached kind the handle only tells that the start succeeded: the thread may
// already be gone, and it must not be joined.
pthread_t startThread(ThreadKind kind, ThreadBody body, void* argument)
{
    const ThreadKindRow& row = rowOf(kind);
    if (body == nullptr || !takeGuard(row))
        return 0;
    // A failed allocation becomes ENOMEM and leaves by the same path as a failed pthread_create,
    // so the guard is handled alike.
    auto* launch = new (std::nothrow) Launch{row.name, body, argument};
    const int result = launch == nullptr ? ENOMEM : 0;
    pthread_t thread = 0;
    const int created = result != 0 ? result : createThread(row, launch, &thread);
    if (created == 0)
        return thread;
    // No thread took the record over, so it is still owned here.
    delete launch;
    returnGuard(row);
    const char* error = std::strerror(created);
    // The socket is read through the argument, which for this kind must therefore point to an int;
    // null is logged as -1.
    if (kind == ThreadKind::recvStream)
        feclogEx(row.failureLevel, row.failure, argument != nullptr ? *static_cast<int*>(argument) : -1, error);
    else
        feclogEx(row.failureLevel, row.failure, error);
    return 0;
}

const char* threadKindName(ThreadKind kind)
{
    return rowOf(kind).name;
}

} // namespace vask

// With priority 0 the attributes keep their defaults. After a 148 from setAttrParams they are
// still initialised, and the caller has to destroy them.
int initAttr(const char* label, pthread_attr_t* attr, int priority)
{
    if (attr == nullptr)
        return 20;
    const int result = pthread_attr_init(attr);
    if (result != 0)
        return result;
    return priority != 0 ? setAttrParams(label, attr, priority) : 0;
}

int setAttrParams(const char* label, pthread_attr_t* attr, int priority)
{
    if (attr == nullptr)
        return 20;
    char text[64];
    std::snprintf(text, sizeof text, "set %s thread priority", label != nullptr ? label : "");
    sched_param parameters{};
    parameters.sched_priority = priority;
    // Without explicit scheduling the new thread would inherit its creator's policy and priority,
    // and the two values set next would be ignored.
    int result = pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
    // The policy comes before the priority, which is checked against the policy's range: the
    // default policy accepts only 0.
    if (result == 0)
        result = pthread_attr_setschedpolicy(attr, SCHED_RR);
    if (result == 0)
        result = pthread_attr_setschedparam(attr, &parameters);
    if (result != 0) {
        // The pthread calls return their error instead of setting errno, so it is put there before
        // the report.
        errno = result;
        rprtSckErr("setAttrParams", text, 0, 0, nullptr);
        return 148;
    }
    feclog("%s to %d", text, priority);
    return 0;
}

int SetServerThreadPriority(int priority)
{
    return setThreadPriority("Server", &srvThreadPriority, priority, gSrvThreadRunning);
}

int GetServerThreadPriority()
{
    return srvThreadPriority;
}

int SetClientThreadPriority(int priority)
{
    return setThreadPriority("Client", &clnThreadPriority, priority, gClnThreadRunning);
}

int GetClientThreadPriority()
{
    return clnThreadPriority;
}

int SetBackgroundThreadPriority(int priority)
{
    // Background threads have no running flag of their own; the server's decides.
    return setThreadPriority("Background", &bkgThreadPriority, priority, gSrvThreadRunning);
}

int GetBackgroundThreadPriority()
{
    return bkgThreadPriority;
}

// Returns 0 only if all three settings now equal the request. 150 gives 92, since each accepted
// setting becomes 99; a refusal of one does not undo the others.
int SetKernelPriority(int priority)
{
    const int server = SetServerThreadPriority(priority);
    const int client = SetClientThreadPriority(priority);
    const int background = SetBackgroundThreadPriority(priority);
    return server == priority && client == priority && background == priority ? 0 : 92;
}

int useMultiThreadedBackgroundTasks = -1;
int useMultiThreadedEquipmentFunctions = 0;
int useMultiThreadedStockFunctions = -1;

void SetUseMultiThreadedBackgroundTasks(int flag)
{
    useMultiThreadedBackgroundTasks = flag;
}

int GetUseMultiThreadedBackgroundTasks()
{
    return useMultiThreadedBackgroundTasks;
}

void SetUseMultiThreadedEquipmentFunctions(int flag)
{
    useMultiThreadedEquipmentFunctions = flag;
}

int GetUseMultiThreadedEquipmentFunctions()
{
    return useMultiThreadedEquipmentFunctions;
}

void SetUseMultiThreadedStockFunctions(int flag)
{
    useMultiThreadedStockFunctions = flag;
}

int GetUseMultiThreadedStockFunctions()
{
    return useMultiThreadedStockFunctions;
}

void SetThreadName(const char* name)
{
    if (name == nullptr)
        return;
    // pthread_setname_np rejects a longer name outright instead of cutting it, so it is shortened
    // first.
    char shortName[16];  // the platform keeps 15 characters
    std::snprintf(shortName, sizeof shortName, "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}

void YieldThread()
{
    sched_yield();
}

pthread_t GetThreadHandle()
{
    return pthread_self();
}

// Returns 0 once joined, or at once for handle 0. A negative ms waits without limit, and 0 only
// tests whether the thread has ended. After ETIMEDOUT the thread is still joinable, so the handle
// must be kept for another try.
int WaitForThreadTerminationEx(pthread_t thread, int ms)
{
    if (thread == 0)
        return 0;
    if (ms < 0)
        return pthread_join(thread, nullptr);
    // ThreadSanitizer intercepts only the wall-clock form of the timed join.
#if defined(__SANITIZE_THREAD__)
    const timespec deadline = vask::realtimeDeadline(ms);
    return pthread_timedjoin_np(thread, nullptr, &deadline);
#else
    // Setting the system's clock neither shortens nor stretches a wait on the monotonic clock.
    const timespec deadline = vask::monotonicDeadline(ms);
    return pthread_clockjoin_np(thread, nullptr, CLOCK_MONOTONIC, &deadline);
#endif
}

int WaitForThreadTermination(pthread_t thread)
{
    return WaitForThreadTerminationEx(thread, -1);
}

void ThreadExit(int code)
{
    pthread_exit(reinterpret_cast<void*>(static_cast<long>(code)));
}

// Returns -1 to the thread that owns the system cycle and 0 to others. With no owner, the first
// caller to get the claim becomes it, until resetSystemCycleThread.
int isAllowedSystemCycle()
{
    if (systemCycleThread.load() == 0) {
        // Claimed, as a client start claims it: a client cycle looping in another thread
        // would otherwise take the mutex again ahead of this wait, pass after pass.
        const vask::ClientMutexClaim choosing(-1);
        if (!choosing.held())
            return 0;
        // Another thread may have become the owner during the wait for the claim; the exchange
        // then changes nothing, and the comparison below answers 0.
        pthread_t none = 0;
        systemCycleThread.compare_exchange_strong(none, pthread_self());
    }
    return pthread_equal(systemCycleThread.load(), pthread_self()) ? -1 : 0;
}

void resetSystemCycleThread()
{
    systemCycleThread.store(0);
}

// Set to -1 by the first attempt, whatever its outcome.
int cycle_priority_fixed = 0;

// Applies the client priority to the calling thread itself, so it must be called from the thread
// that runs the system cycle.
int fixSystemCyclePriority()
{
    cycle_priority_fixed = -1;
    if (clnThreadPriority == 0)
        return 0;
    sched_param parameters{};
    parameters.sched_priority = clnThreadPriority;
    const int result = pthread_setschedparam(pthread_self(), SCHED_RR, &parameters);
    if (result != 0) {
        feclogEx(2, "cannot set system cycle thread priority (are you not running as root?)");
        // All three settings are dropped, so that later starts use default scheduling instead of
        // asking for a priority again.
        srvThreadPriority = clnThreadPriority = bkgThreadPriority = 0;
        errno = result;
        rprtSckErr("fixSystemCyclePriority", "set system cycle thread priority", 0, 0, nullptr);
        return 148;
    }
    clnRunningPriority = clnThreadPriority;
    feclog("%s to %d", "set system cycle thread priority", clnThreadPriority);
    return 0;
}
