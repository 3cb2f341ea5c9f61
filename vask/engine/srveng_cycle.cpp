#include "vask/srveng_cycle.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "engine/srveng_cycle_stats.h"
#include "serverdb/srvdbase_prpnames.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/word_access.h"
#include "vask/addrtbl.h"
#include "vask/almlib_survey.h"
#include "vask/client_time_sync.h"
#include "vask/client_triggers.h"
#include "vask/hstlib.h"
#include "vask/clnip.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_registration.h"
#include "vask/srveng_gcast.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_left_runs.h"
#include "vask/srveng_settings.h"
#include "vask/srveng_startup.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

int gHaltOnCycleHalt = 0;
std::atomic<int> gIsExitingEQPModules{0};

namespace {

using namespace vask::codes;
constexpr int exitPassesBeforeHalt = 3;
constexpr long manifestDelayMs = 20000;

const char* const stateNames[serverCycleStates] = {"none",
                                                   "idle",
                                                   "initializing",
                                                   "initializing final step",
                                                   "delaying",
                                                   "accepting requests",
                                                   "inside scheduler",
                                                   "calling equipment module/stock property",
                                                   "acquiring property device names",
                                                   "cleanup activities",
                                                   "checking the alarm watch table",
                                                   "processing alarms",
                                                   "initializing local history subsystem",
                                                   "making local history files",
                                                   "calling equipment modules for local history",
                                                   "writing local history information to disk",
                                                   "removing outdated local history files",
                                                   "sending export information to ENS",
                                                   "checking access locks",
                                                   "checking ACL group information",
                                                   "shutting down"};

// The pass statistics, kept by the one thread that holds the server mutex.
struct CycleStatistics {
    timeval lastScheduler{};
    CyclePassStatistics passes;
};
CycleStatistics stats;
timeval startedAt{};
bool manifestsDone = false;

timeval clockNow()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

// Milliseconds from a to b; 65535 once the seconds lie further apart.
long elapsedMs(const timeval& a, const timeval& b)
{
    const long seconds = b.tv_sec - a.tv_sec;
    if (seconds > 65535 || seconds < -65535)
        return 65535;
    return seconds * 1000 + (b.tv_usec - a.tv_usec) / 1000;
}

double seconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

long long monotonicMicroseconds()
{
    const timespec now = vask::monotonicNow();
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void keepStatistics(long long passIdleUs)
{
    const CycleWindowResult second = stats.passes.addPass(monotonicMicroseconds(), passIdleUs);
    if (!second.closed)
        return;
    // Only this thread writes them; the console and the stock query read them meanwhile.
    const int most = std::max(vask::loadWord(gMaxCycleCounts, std::memory_order_relaxed), second.passes);
    vask::storeWord(gMaxCycleCounts, most, std::memory_order_relaxed);
    vask::storeWord(gCycleCounts, second.passes, std::memory_order_relaxed);
    if (gIsCyclePollingMode)
        vask::storeWord(AveBusyTime, most > 0 ? (most - second.passes) * 100 / most : 0, std::memory_order_relaxed);
    else
        vask::storeWord(AveBusyTime, second.busyPercent, std::memory_order_relaxed);
}

// The first passes complete the start-up under the initialisation mutex.
void finishStartup()
{
    gServerCycleState = 3;
    if (WaitForMutex(hSystemInitMutex, gSystemTick) != 0)
        return;
    // Another pass may have finished the start-up while this one waited.
    if (gLastMinuteInitializationDone) {
        ReleaseSystemMutex(hSystemInitMutex);
        return;
    }
    const timeval now = clockNow();
    vask::setCycleTime(seconds(now));
    gLastMinuteInitializationDone = LastMinuteInitialization();
    ReleaseSystemMutex(hSystemInitMutex);
    if (!gSystemRunningStandAlone) {
        if (GetUseGlobalSynchronization())
            SystemStartGlobalSynchronization();
        if (GetUseCycleTrigger())
            SystemStartCycleTrigger();
    }
}

// A configured interval spaces the scheduler's runs, whatever asked for one in between: the
// pass sets the request itself whenever an interval is configured.
void runScheduler(const timeval& start)
{
    const long sinceLast = elapsedMs(stats.lastScheduler, start);
    if (gSchedulerInterval > 0 && sinceLast < gSchedulerInterval)
        return;
    const bool needed = gServerCycleNeedsScheduler != 0 || sinceLast > gSystemCycleDeadband;
    if (!needed)
        return;
    stats.lastScheduler = start;
    double now = vask::cycleTime();
    doScheduler(&now, gSystemTick, 0, nullptr, nullptr);
}

void housekeeping(const timeval& now)
{
    gServerCycleState = 9;
    timeval at = now;
    CleanupIP(&at);
    CleanupStrandedDatagrams();
    SurveyAlarms(&now);
    if (nHistoryRecords > 0)
        historyCycle(gHistoryCycleNeedsScheduler.load() != 0 ? 1 : 0);
    if (!ExportsRegistered) {
        gServerCycleState = 17;
        timeval cycle = now;
        sndRegisteredExports(&cycle);
    }
    gServerCycleState = 18;
    checkAccessLocks(static_cast<std::uint32_t>(now.tv_sec));
    gServerCycleState = 19;
    checkGroupMembers(static_cast<std::uint32_t>(now.tv_sec));
    if (gAllowNetworkAddressResolution)
        reAttachToServiceGroup();
    if (!manifestsDone && elapsedMs(startedAt, now) > manifestDelayMs) {
        manifestsDone = true;
        dumpExportManifests();
    }
}

} // namespace

int GetServerCycleState(char* text)
{
    const int state = gServerCycleState;
    if (text != nullptr) {
        const char* name = state >= 0 && state < serverCycleStates ? stateNames[state] : "";
        std::strncpy(text, name, 64);
    }
    return state;
}

void markServerStart()
{
    startedAt = clockNow();
    manifestsDone = false;
}

int serverCycle()
{
    // The exit passes are counted up from the value read: a restart that clears the condition
    // between the read and the count keeps it cleared (the count of that pass is dropped).
    if (int before = ServerExitCondition.load(); before != 0) {
        gServerCycleState = 20;
        runReaches("exit condition read");
        const int read = before;
        if (ServerExitCondition.compare_exchange_strong(before, read + 1) && read > exitPassesBeforeHalt &&
            gHaltOnCycleHalt && !gIsExitingEQPModules)
            haltServer();
    }
    // Tables that take no client (a module sized them below 1, or a stop freed them) leave the
    // pass nothing to serve: it waits one tick, as its poll for requests would, so that a loop
    // of passes does not spin meanwhile; the exit passes are counted all the same, above.
    if (ClientListCapacity < 1 || ClnTbl == nullptr) {
        millisleep(gSystemTick);
        return 0;
    }
    if (!ServerInitialized)
        return 0;
    if (GetServerCycleIdle()) {
        gServerCycleState = 1;
        timeval now = clockNow();
        AcceptIP(&now);
        return 0;
    }
    if (!gLastMinuteInitializationDone)
        finishStartup();
    if (WaitForMutex(hSystemServerMutex, 0) != 0)
        return cc_call_not_ready;
    timeval now = clockNow();
    vask::setCycleTime(seconds(now));
    const timeval start = now;
    stats.passes.begin(monotonicMicroseconds());
    if (!__atomic_load_n(&gInitVaskServicesDone, __ATOMIC_ACQUIRE)) {
        ReleaseSystemMutex(hSystemServerMutex);
        return 0;
    }
    applySystemDataStamp();
    gServerCycleNeedsScheduler = gSchedulerInterval > 0 ? -1 : 0;
    gServerCycleState = 5;
    AcceptIP(&now);
    vask::setCycleTime(seconds(now));
    const long long passIdleUs = gTimeFdIdleUs.exchange(0);
    runScheduler(start);
    // No call of the cycle is out now.
    applyDeferredWorkAreaSize();
    if (canSendGlobals)
        doGCast(vask::cycleTime());
    if (acquireDeviceNamesFromProperties) {
        gServerCycleState = 8;
        devNamesInitialization();
    }
    housekeeping(now);
    keepStatistics(passIdleUs);
    ReleaseSystemMutex(hSystemServerMutex);
    return 0;
}
