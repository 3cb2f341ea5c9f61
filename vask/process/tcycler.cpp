// The cycle timer thread "tcycler".

#include "vask/tcycler.h"

#include <cstdarg>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>

#include "client/client_inherited.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_close.h"
#include "vask/client_cycle_sleep.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/clnip.h"
#include "vask/load_order.h"
#include "vask/srvdbase.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_rewrite.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

std::atomic<int> cycleStarted{0};
std::atomic<int> cycleTerminated{0};
std::atomic<int> cycle_busy{0};
std::atomic<int> gSystemInitialized{0};
std::atomic<int> gTmrThreadDetached{0};
std::atomic<pthread_t> hTmrThread{0};
std::atomic<int> gDynamicClose{0};
int gSystemDelay = 20;
int putCommandsInCmdlog = -1;

namespace {

constexpr int stoppingStage = 4;
constexpr int fastestPollingMs = 20;
// The kill waits this long for the library's threads before it destroys the mutex sets.
constexpr int threadEndWaitMs = 2000;

// The start mutex: the thread is alive from its start until the last thing it does; the
// waiters learn of its end here rather than by joining a thread that detached itself.
// Never destroyed: the detached thread's last step (its notification) may still run while the
// process exits.
struct AliveSignal {
    std::mutex& mutex = *new std::mutex;
    std::condition_variable& changed = *new std::condition_variable;
};
VASK_LOAD_FIRST AliveSignal alive;
bool threadAlive = false;
bool waitedOnce = false;

// Serialises start and kill.
VASK_LOAD_FIRST std::recursive_mutex stopMutex;
// This thread's holds of it: all that a forked child has of them.
thread_local int stopHoldsHere = 0;

// A hold of stopMutex, counted for a fork.
class Serialised {
public:
    Serialised()
    {
        stopMutex.lock();
        ++stopHoldsHere;
    }
    ~Serialised()
    {
        --stopHoldsHere;
        stopMutex.unlock();
    }
    Serialised(const Serialised&) = delete;
    Serialised& operator=(const Serialised&) = delete;
};

// Whether this thread is the timer's: a fork in a pass of its cycle (from a callback) leaves
// the child its cycle.
thread_local bool timerThreadHere = false;

// In a forked child, unless the forking thread is the timer's: the timer's thread is not there.
// The child's start of a timer of its own would find the cycle started, a kill would wait for
// the thread's end, and a synchronous call would leave the cycle to it; its waiters are not
// there either, and a notification would wait for them. The alive signal's mutex is taken over
// the fork.
void forgetTheParentsTimer()
{
    if (timerThreadHere)
        return;
    new (&alive.changed) std::condition_variable;
    threadAlive = false;
    cycleStarted = 0;
    cycleTerminated = 0;
    cycle_busy = 0;
    hTmrThread = 0;
}

// In a forked child: a start or kill of another thread of the parent held the lock across its
// link closes and pauses, and it would stay held for good. It is made anew with the forking
// thread's own holds (a recursive mutex knows its holder by the thread's id, which the child's
// thread has anew; no handler may wait for it, held as it is across the client's link closes).
void takeOverTheStartAndKillLock()
{
    new (&stopMutex) std::recursive_mutex;
    for (int hold = 0; hold < stopHoldsHere; ++hold)
        stopMutex.lock();
}

[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork([] { alive.mutex.lock(); },
                                                                   [] { alive.mutex.unlock(); },
                                                                   [] {
                                                                       forgetTheParentsTimer();
                                                                       alive.mutex.unlock();
                                                                       takeOverTheStartAndKillLock();
                                                                   });

void markAlive(bool isAlive)
{
    std::lock_guard<std::mutex> lock(alive.mutex);
    threadAlive = isAlive;
    alive.changed.notify_all();
}

bool waitForThreadEnd(int ms)
{
    std::unique_lock<std::mutex> lock(alive.mutex);
    if (ms < 0) {
        alive.changed.wait(lock, [] { return !threadAlive; });
        return true;
    }
    return alive.changed.wait_for(lock, std::chrono::milliseconds(ms), [] { return !threadAlive; });
}

void runCycles()
{
    while (!cycleTerminated) {
        if (!gSystemInitialized) {
            millisleep(gSystemDelay);
        } else if (!cycle_busy) {
            cycle_busy = -1;
            const int more = _SystemCycle(foregroundTTY);
            cycle_busy = 0;
            if (more == 0)
                vask::sleepUntilClientWork();
        }
        if (ServerExitCondition >= stoppingStage)
            cycleTerminated = -1;
    }
}

void* cycleTmrThread(void*)
{
    timerThreadHere = true;
    SetThreadName("tcycler");
    runCycles();
    cycleStarted = 0;
    stopServerEngine();
    // A later timer's thread runs the system cycle in its turn.
    resetSystemCycleThread();
    pthread_detach(pthread_self());
    hTmrThread = 0;
    gTmrThreadDetached = -1;
    markAlive(false);
    return nullptr;
}

void startTask()
{
    initClient();
    gSystemInitialized = -1;
    SetMinimumAllowedPollingInterval(fastestPollingMs);
    gSystemCycleDeadband = fastestPollingMs;
}

// Every library thread has ended: tcycler, the connections' threads and the globals and
// multicast receivers.
bool libraryThreadsEnded()
{
    if (!waitForThreadEnd(threadEndWaitMs) || waitForTransportThreads(threadEndWaitMs) != 0)
        return false;
    for (pthread_t* thread : {&hGlbThread, &hMcstThread})
        if (joinSharedThread(thread, threadEndWaitMs) != 0)
            return false;
    return true;
}

} // namespace

void SystemSetCycleTimer()
{
    InitSystemMutexSet();
    // Before the timer's thread runs passes beside this thread's calls.
    letGoOfAnInheritedClient();
    const Serialised serialised;
    if (cycleStarted)
        return;
    cycleStarted = -1;
    // The last timer's end stopped the servers: a new start runs again.
    ServerExitCondition = 0;
    startTask();
    cycleTerminated = 0;
    gTmrThreadDetached = 0;
    markAlive(true);
    pthread_t thread = 0;
    if (pthread_create(&thread, nullptr, cycleTmrThread, nullptr) != 0) {
        feclogEx(2, "SystemSetCycleTimer: cannot create cycle timer thread !");
        markAlive(false);
        cycleStarted = 0;
        return;
    }
    hTmrThread = thread;
    {
        std::lock_guard<std::mutex> lock(alive.mutex);
        waitedOnce = false;
    }
    millisleep(gSystemDelay);
}

void SystemStartCycleTimer()
{
    SystemSetCycleTimer();
}

void VaskStartCycler()
{
    SystemSetCycleTimer();
}

void SystemKillCycleTimer()
{
    {
        const Serialised serialised;
        if ((!cycleStarted && !gDynamicClose) || cycleTerminated) {
            feclog("attempt to kill timer refused : cycle %s", cycleStarted ? "already terminated" : "not started");
            return;
        }
        CloseClientLinks();
        cycleTerminated = -1;
        vask::wakeSleepingCycle();
        feclog("terminating local cycle");
        millisleep(2 * gSystemDelay);
    }
    if (!waitForThreadEnd(threadEndWaitMs)) {
        feclogEx(2, "SystemKillCycleTimer: cycle thread still running, resources kept");
        return;
    }
    CloseClients(-1);
    if (!libraryThreadsEnded()) {
        feclogEx(2, "SystemKillCycleTimer: library threads still running, mutex sets kept");
        return;
    }
    CloseClientMutexSet();
    CloseSystemMutexSet();
}

void VaskStopCycler()
{
    if (cycleTerminated)
        return;
    SystemKillCycleTimer();
    millisleep(20);
}

void SystemWaitCycleTimer()
{
    {
        std::lock_guard<std::mutex> lock(alive.mutex);
        if (waitedOnce)
            return;
        waitedOnce = true;
    }
    waitForThreadEnd(-1);
}

bool cycleRunsInAnotherThread()
{
    const pthread_t thread = hTmrThread.load();
    return thread != 0 && !pthread_equal(thread, pthread_self());
}

void VaskLoadCycler()
{
}

void VaskStopCyclerEpilog()
{
}

int LaunchRuntimeDebugWindow()
{
    return 0;
}

void cyclog(const char* format, ...)
{
    if (format == nullptr)
        return;
    char text[512 + 1];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, 512, format, args);
    va_end(args);
    text[511] = '\0';
    std::FILE* file = openOwnStream("cycler.log", "a");
    if (file == nullptr)
        return;
    const std::size_t length = std::strlen(text);
    std::fputs(text, file);
    if (length == 0 || text[length - 1] != '\n')
        std::fputc('\n', file);
    std::fclose(file);
}

void SetPutCommandsInCmdlog(int flag)
{
    putCommandsInCmdlog = flag;
}

int GetPutCommandsInCmdlog()
{
    return putCommandsInCmdlog ? -1 : 0;
}
