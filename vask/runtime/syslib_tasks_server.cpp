/*
 * Holds the thread bodies that drive the server through its transport hooks. The scheduler, client
 * and server threads loop until ServerExitCondition ends them, while the contract and reinit
 * threads make one hook call and finish. The condition is tested between hook calls, so it does
 * not cut short a call in progress.
 */
#include "syslib_neighbours.h"
#include "vask/client_contbl.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"

void* schThreadTask(void*)
{
    // schCreateThread creates the semaphore before it starts this thread.
    if (hSchedulerSemaphore == nullptr)
        return nullptr;
    while (!ServerExitCondition) {
        WaitForSemaphore(hSchedulerSemaphore, -1);
        // The exit paths post the semaphore a last time to end this thread.
        if (ServerExitCondition)
            break;
        vask::transportHooks.scheduler(vask::cycleTime(), gSystemTick, 2);
    }
    return nullptr;
}

void* clThreadTask(void* contract)
{
    vask::transportHooks.serveContract(static_cast<Contract*>(contract));
    return nullptr;
}

void* clnThreadTask(void*)
{
    feclog("client cycle thread starting");
    gClnThreadRunning = -1;
    while (!ServerExitCondition) {
        // Without connections, the one-tick sleep keeps the loop from spinning; the hook is still
        // called.
        if (nConnectionTableEntries == 0)
            millisleep(gSystemTick);
        vask::transportHooks.clientCycle();
    }
    feclog("client cycle thread terminating");
    return nullptr;
}

void* srvThreadTask(void*)
{
    // Stages 1 to 4 keep the server loop running; 5 ends it.
    constexpr int finalExitStage = 5;
    feclog("server cycle thread starting");
    gSrvThreadRunning = -1;
    // The server cycle goes on through the earlier exit stages: it takes part in the stop.
    while (ServerExitCondition < finalExitStage) {
        if (gEqmListSize == 0)
            millisleep(gSystemTick);
        vask::transportHooks.serverCycle();
    }
    gNeedToStartSrvCycleThread = -1;
    feclog("FEC: server thread terminating");
    return nullptr;
}

void* reinitThreadTask(void*)
{
    vask::transportHooks.reinit(_gReinitIdleTime);
    return nullptr;
}
