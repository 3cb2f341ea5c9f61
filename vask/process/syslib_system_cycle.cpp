// The system cycle: run by exactly one thread (the first that calls it), over and over.

#include <csignal>

#include "runtime/syslib_neighbours.h"
#include "runtime/word_access.h"
#include "vask/client_contbl.h"
#include "vask/clnip.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_startup.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"

namespace {

void probe(const char* text)
{
    if (ttimeprobe)
        SystemTimeProbe(text);
}

// Returns true when the server cycle ran inline.
bool serverSide()
{
    if (gRunServerCycleInSeparateThread) {
        if (gNeedToStartSrvCycleThread)
            srvCycleCreateThread(nullptr);
        if (gIsRunningAsServer && !__atomic_load_n(&gInitVaskServicesDone, __ATOMIC_ACQUIRE))
            millisleep(1);
        return false;
    }
    if (!hasServerWork())
        return false;
    vask::transportHooks.serverCycle();
    return true;
}

// The console's break (SIGINT, SIGTERM) ends the process as "quit" does.
void honourBreak()
{
    if (!gConsoleBreak)
        return;
    gConsoleBreak = 0;
    feclog("received break signal: closing down");
    msglog(0, "received break signal: closing down");
    InterpretCommand("quit");
}

// Links or the globals socket: the client cycle has work. The count is read under the table
// mutex when it is free at once; an attach that holds it is about to add a link.
bool hasClientWork()
{
    if (vask::loadWord(glbClnSck) != 0)
        return true;
    if (WaitForMutex(hLinkTblMutex, 0) != 0)
        return true;
    const bool links = nConnectionTableEntries > 0;
    ReleaseSystemMutex(hLinkTblMutex);
    return links;
}

} // namespace

int _SystemCycle(int checkForeground)
{
    probe("SystemCycle entered");
    if (!isAllowedSystemCycle()) {
        millisleep(gSystemTick);
        return 0;
    }
    honourBreak();
    if (!cycle_priority_fixed)
        fixSystemCyclePriority();
    foregroundTTY = checkForeground ? IsInForeground() : 0;
    const bool serverRan = serverSide();
    vask::serverEngineHooks.checkTasklist();
    bool clientRan = false;
    if (hasClientWork()) {
        vask::transportHooks.clientCycle();
        clientRan = true;
    }
    if (_gNeedWarmRestart)
        _SystemReInit();
    if (!serverRan && !clientRan)
        millisleep(gSystemTick);
    probe("SystemCycle returning");
    if (!gIsRunningAsServer && ttimeprobe > 0)
        --ttimeprobe;
    return static_cast<int>(ReturnToServerCycle.load() | ReturnToClientCycle.load());
}

void _SystemEngine()
{
    if (gEqmListSize > 0 && !gRunServerCycleInSeparateThread)
        vask::transportHooks.serverCycle();
    if (nConnectionTableEntries > 0)
        vask::transportHooks.clientCycle();
}
