#include "vask/client_cycle_sleep.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "transport/dblib_lock.h"
#include "runtime/syslib_client_mutex.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/word_access.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_recv.h"
#include "client_subscribe.h"
#include "vask/clnip.h"
#include "vask/srvip.h"
#include "vask/syslib_cycle_wake.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/tcycler.h"
#include "vask/ttycmd.h"

namespace {

constexpr int pollSetSize = 64;

// Set while the cycle thread sleeps, before it looks a last time for pending work: a mark
// counted before that look is seen by it, one counted after it sees the flag and wakes it.
std::atomic<bool> sleeping{false};
thread_local int ownLinksDepth = 0;

bool hasClientWork()
{
    return nConnectionTableEntries > 0 || vask::loadWord(glbClnSck) != 0;
}

// What the next pass would do at once, or what must be looked at every pass: besides the
// client's work, a kill, and a process that now runs the server side. Each producer on another
// thread wakes the sleep after it set what is read here.
bool workPending()
{
    return gClientCycleIdle || ttimeprobe || _gNeedWarmRestart || gConsoleBreak || cycleTerminated || gIsRunningAsServer ||
           ReturnToClientCycle.load() != 0 ||
           ReturnToServerCycle.load() != 0 || needToAcknowledge.load() != 0 || linksMarkedForSending() ||
           notificationWalkPending() || vask::clientCycleHooks.accessLocksHeld();
}

// Until the earliest link time-out the watchdog knows of, at most until the next second of the
// wall clock, in which the watchdog's once-per-second work falls.
int dueInMs()
{
    const timespec now = vask::wallNow();
    const long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    long long ms = 1000 - now.tv_nsec / 1000000;
    if (const long long due = watchdogDueMs(); due >= 0)
        ms = std::min(ms, std::max(0LL, due - nowMs));
    return static_cast<int>(ms);
}

} // namespace

namespace vask {

void sleepUntilClientWork()
{
    if (gIsRunningAsServer || !hasClientWork() || !isAllowedSystemCycle())
        return;
    pollfd set[pollSetSize];
    int count = 0;
    {
        // A console opened or closed by another thread, and a start or stop, change these
        // descriptors under the client mutex; the sleep itself does not hold it (a stop wakes
        // it before it closes them). Claimed, as a start claims it: an application thread that
        // loops client passes would otherwise take it again ahead of this wait, pass after pass.
        const ClientMutexClaim clientMutex(-1, ClientMutexClaim::WakeReceiveLoop::whenBusy);
        if (!clientMutex.held())
            return;
        // Without the watch, a mark could not end the sleep: the passes go on at the client
        // time-out.
        if (consumerWatchFd() == udpClnSck)
            return;
        count = addClientSocketsToSet(set, 0, pollSetSize - 1);
    }
    // The consumer's own wake is taken by whichever thread takes in next, a synchronous caller
    // too: the producers that only this thread serves have a wake of their own.
    if (const int wake = cycleWakeDescriptor(); wake >= 0)
        set[count++] = pollfd{wake, POLLIN, 0};
    drainSystemCycleWake();
    sleeping.store(true);
    if (!workPending()) {
        gWaitingOnSelect = -1;
        poll(set, static_cast<nfds_t>(count), dueInMs());
        gWaitingOnSelect = 0;
    }
    sleeping.store(false);
}

void wakeSleepingCycle()
{
    wakeSystemCycle();
}

void wakeCycleForMarkedLink()
{
    if (ownLinksDepth == 0 && sleeping.load())
        wakeReceiveLoop();
}

void wakeCycleForNewLink()
{
    if (ownLinksDepth == 0)
        wakeSystemCycle();
}

CallerSeesToOwnLinks::CallerSeesToOwnLinks()
{
    ++ownLinksDepth;
}

CallerSeesToOwnLinks::~CallerSeesToOwnLinks()
{
    --ownLinksDepth;
}

} // namespace vask
