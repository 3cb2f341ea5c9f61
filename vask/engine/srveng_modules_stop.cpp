#include <cstdint>

#include "runtime/syslib_neighbours.h"
#include "vask/almlib_survey.h"
#include "vask/almlib_watch.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_removal.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/srveng_cycle.h"
#include "vask/srveng_left_runs.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"

int ExitEQPModules()
{
    gIsExitingEQPModules = -1;
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        __atomic_store_n(&item->stopping, 255, __ATOMIC_RELEASE);
        feclog("stopping equipment module %.6s", item->localName);
        if (item->backgroundTask != nullptr && item->backgroundInterval > 0)
            millisleep(item->backgroundInterval);
        millisleep(gSystemTick);
        joinBackgroundTask(item);
        if (item->exitFunction != nullptr)
            item->exitFunction();
    }
    gIsExitingEQPModules = 0;
    return 0;
}

// A background task may be waiting for the kernel mutex (a module-callable function that
// needs it) when the stop comes: the tasks are joined before the stop takes that mutex.
void JoinEQPBackgroundTasks()
{
    gIsExitingEQPModules = -1;
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        __atomic_store_n(&item->stopping, 255, __ATOMIC_RELEASE);
        joinBackgroundTask(item);
    }
    gIsExitingEQPModules = 0;
}

int FreeEQPModules()
{
    JoinEQPBackgroundTasks();
    if (const int cc = WaitForMutex(hSystemKernelMutex, -1))
        return cc;
    ExitEQPModules();
    int expected = 0;
    ServerExitCondition.compare_exchange_strong(expected, 1);
    if (ExportList != nullptr)
        dumpMsgTableToFile();
    _SystemReset(0);
    // A run a flush left to its thread may reach any module and the saved values: while one is
    // out, each module stays in memory until the last of them has ended.
    keepModulesForLeftRuns();
    freeSrPrpList();
    // One that stays after its tries is left where it is and the next one is taken: the loop
    // ends whatever the modules do.
    for (ExportListItem* item = ExportList; item != nullptr;) {
        ExportListItem* next = item->next;
        feclog("freeing equipment module memory for %.6s", item->localName);
        tryRemoveEquipmentModule(item->localName);
        item = next;
    }
    // What the modules' start read in goes with them, so that the next start reads it afresh
    // and writes its manifests again.
    freeHstMemory();
    freeAlmMemory();
    gEqmListSize = 0;
    gHstMfDumped = 0;
    gAlmMfDumped = 0;
    feclog("equipment module memory returned to heap");
    ReleaseSystemMutex(hSystemKernelMutex);
    return 0;
}
