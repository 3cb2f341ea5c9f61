#include <atomic>
#include <cstdlib>

#include "runtime/syslib_neighbours.h"
#include "vask/client_stop.h"
#include "vask/dbtools_xml.h"
#include "vask/iplib.h"
#include "serverdb/srvdbase_neighbours.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_identity.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_left_runs.h"
#include "vask/srveng_records.h"
#include "srveng_resources.h"
#include "vask/srveng_startup.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"

namespace {

constexpr int settleTicks = 2;
constexpr int historyCycleWaitTicks = 10;

// Stops under way, each counted from before it takes the start back until it has freed all.
std::atomic<int> stopsUnderWay{0};

// The scheduler thread waits on its semaphore without limit: it sees the exit condition only
// once woken.
void wakeScheduler()
{
    ReleaseSystemSemaphore(hSchedulerSemaphore);
}

} // namespace

void SetServerExitCondition(int n)
{
    if (n < 0)
        return;
    ServerExitCondition = n;
    if (n == 0 || !gIsRunningAsServer)
        return;
    // The history cycle must not start a module call while the links go: it starts none once
    // it sees the exit condition, and its pass is waited for here. The wait has a bound: a
    // module's background task may call this while it holds the module's data protection,
    // which the history pass's module call waits for.
    const bool holdsHistoryCycle = WaitForMutex(hHistoryCycleMutex, historyCycleWaitTicks * gSystemTick) == 0;
    wakeScheduler();
    millisleep(settleTicks * gSystemTick);
    CloseClientLinks();
    millisleep(settleTicks * gSystemTick);
    if (holdsHistoryCycle)
        ReleaseSystemMutex(hHistoryCycleMutex);
}

void CloseServers()
{
    int expected = 0;
    ServerExitCondition.compare_exchange_strong(expected, 1);
    wakeScheduler();
    joinSchedulerThread();
    closeIPServer();
    __atomic_store_n(&gInitVaskServicesDone, 0, __ATOMIC_RELEASE);
    gInitIPServicesDone = 0;
    gInitIPClientDone = 0;
    FecNameRegistered = 0;
    gLastMinuteInitializationDone = 0;
    SystemRunning = 0;
    // After the stop's mark (a start that reads 0 here reads the mark too, until the stop ends).
    __atomic_store_n(&ServerInitialized, 0, __ATOMIC_SEQ_CST);
    if (gFecInfoList != nullptr)
        freeFecListMemory(gFecInfoList);
    gFecInfoList = nullptr;
    isUsingXMLFecDatabase = 0;
    fecXmlDone = 0;
}

ServerStopUnderWay::ServerStopUnderWay()
{
    stopsUnderWay.fetch_add(1, std::memory_order_seq_cst);
}

ServerStopUnderWay::~ServerStopUnderWay()
{
    stopsUnderWay.fetch_sub(1, std::memory_order_seq_cst);
}

bool serverStopUnderWay()
{
    return stopsUnderWay.load(std::memory_order_seq_cst) > 0;
}

void stopServerEngine()
{
    // A client-only process stops its client side alone: an exit condition set here would
    // end its calls after a restart of its cycle.
    if (!gIsRunningAsServer)
        return;
    const ServerStopUnderWay stopping;
    CloseServers();
    runReaches("servers closed");
    // The contracts get their last call while their modules are still there.
    flushContractTable();
    FreeEQPModules();
    freeServerTables();
    // The work area: only the cycle writes it, but a module may have been handed it.
    releaseOrKeepForLeftRuns("the work area", [area = tmpWorkArea] { std::free(area); });
    tmpWorkArea = nullptr;
    tmpWorkAreaSize = 0;
    rmvBitFieldList();
}
