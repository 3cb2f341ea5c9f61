/*
 * Takes equipment modules into the export list, with their functions, background task and device
 * count, and runs their initialisation. The public registration calls cast typed functions to void
 * pointers and meet in _registerEquipmentModule, which fills the entry and then, under
 * hSystemInitMutex, initialises the module at once if the engine has already done the others.
 * Otherwise initialisation is left for later. runModuleInitialisation casts the init function back
 * by the hasReference flag, so that flag and the reference must be set before it runs.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/fixed_text.h"
#include "srvdbase_prpnames.h"
#include "srvdbase_neighbours.h"
#include "runtime/syslib_neighbours.h"
#include "vask/addrtbl.h"
#include "vask/almlib_watch.h"
#include "vask/csvlib_text.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvip.h"
#include "vask/clnip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/ttycmd.h"

// Zero means that registration only stores the init function; nonzero makes
// _registerEquipmentModule initialise the new module itself.
int EquipmentModulesInitialized = 0;
int ExportsRegistered = 0;

namespace {

constexpr int defaultBackgroundInterval = 1000;

// Compares six characters at most, so a name field filled to its sixth byte needs no terminator
// here.
bool isLocalName(const char* localName, const char* name)
{
    return std::strncmp(localName, name, 6) == 0;
}

// A thread of its own for the background task: 0 or 60 (the entry stays registered).
int startBackgroundThread(ExportListItem* item, void* background, int interval)
{
    const vask::FieldText<8> localName(item->localName);
    feclog("FEC: module %.6s is using multi-threaded background tasks", localName.c_str());
    joinBackgroundTask(item);  // a registration again replaces the running task
    // Lowered after the join and before the new thread starts, so that thread does not meet a stop
    // request meant for the one before it.
    __atomic_store_n(&item->stopping, 0, __ATOMIC_RELEASE);
    auto* task = static_cast<BkgTaskRecord*>(std::calloc(1, sizeof(BkgTaskRecord)));
    if (task == nullptr) {
        feclogEx(2, "_registerEquipmentModule : cannot allocate background thread task!");
        return 60;
    }
    *task = BkgTaskRecord{background, interval, item->hasReference, item, item->reference};
    // Cleared before the thread exists, because a later clear could wipe out what the thread has
    // stored there.
    __atomic_store_n(&item->backgroundRunning, 0, __ATOMIC_RELEASE);
    item->backgroundTask = task;
    item->backgroundThread = bkgCreateThread(task);
    // With this pointer null, _registerEquipmentModule leaves the cycle's pacing alone: the task
    // has its interval in its own record.
    item->backgroundFunction = nullptr;
    return 0;
}

// The cycle's pacing follows a background task the cycle runs itself.
void paceCycleFor(int interval)
{
    // The deadband is only ever lowered here: with 100 msec in force, an interval of 50 makes it
    // 50 and one of 200 leaves it. MaxPollingRate takes the interval in both cases, and the caller
    // lets through only intervals below it.
    if (interval < static_cast<int>(gSystemCycleDeadband)) {
        feclog("adjust cycle deadband (due to background task) from %d to %d msec", gSystemCycleDeadband, interval);
        gSystemCycleDeadband = interval;
    }
    MaxPollingRate = interval;
}

void listExportedProperties(const ExportListItem* item)
{
    const vask::FieldText<32> exportName(item->exportName);
    const vask::FieldText<8> localName(item->localName);
    ttyoutput("Exporting the following properties for %.32s (%.6s) via configuration file:\n", exportName.c_str(),
              localName.c_str());
    for (PropertyListStruct* const& head : item->propertyTable)
        for (const PropertyListStruct* entry = vask::propertyChain(head); entry != nullptr; entry = entry->next)
            ttyoutput("\t%.64s (%s) -> %.64s <-\n", entry->name, itom(entry->access), "");
}

// A module registered after the engine initialised the others is initialised at once.
void initialiseLateModule(ExportListItem* item)
{
    const vask::FieldText<8> localName(item->localName);
    const vask::FieldText<32> exportName(item->exportName);
    feclog("%.6s : late equipment module registration", localName.c_str());
    if (gExportListEmptyInitialization) {
        gLastMinuteInitializationDone = 0;
        feclog("reset last-minute initialization");
    }
    // The module's own init function comes first, so the history, alarm and access data are loaded
    // for a module that has already set itself up.
    runModuleInitialisation(item);
    // The history rows of "history.csv" name the module by its export name.
    historyInit(exportName.c_str(), localName.c_str());
    GetAlarmWatchTable(localName.c_str());
    getAllowedUsers(localName.c_str());
    getAllowedNets(localName.c_str());
    getFollowersFromFile(localName.c_str());
    eqmInitMutexSet(item);
    __atomic_store_n(&item->idle, static_cast<std::uint16_t>(gEqmInitializedIdleState), __ATOMIC_RELEASE);
    // Stored after the idle state and with release order: a thread that loads this -1 with acquire
    // also sees that state and the initialisation done before it.
    __atomic_store_n(&item->initialized, static_cast<std::int16_t>(-1), __ATOMIC_RELEASE);
    item->startTime = item->baselineTime = std::time(nullptr);
    if (gLastMinuteInitializationDone && gStartupDebug)
        listExportedProperties(item);
    feclog("%.6s marked as initialized (idle state : %s)", localName.c_str(), __atomic_load_n(&item->idle, __ATOMIC_ACQUIRE) ? "TRUE" : "FALSE");
}

} // namespace

// Returns 0 or the code of the step that failed. Nothing here undoes RegisterExport after a later
// failure, so the entry then stays in the list.
int _registerEquipmentModule(const char* exportText, const char* localName, int numDevices, void* eqm, void* init,
                             void* background, int interval, EqmExitFcn exit, void* reference)
{
    fixFecRepository();
    // Trimmed in a copy: the caller's text may be constant.
    char trimmed[128 + 1] = "";
    if (exportText != nullptr)
        std::strncat(trimmed, exportText, sizeof trimmed - 1);
    strtrm(trimmed);
    const char* exportName = exportText != nullptr ? trimmed : nullptr;
    // A count of 0 is taken as one device; RegisterServer, by contrast, refuses 0 beforehand.
    if (numDevices == 0)
        numDevices = 1;
    int result = RegisterExport(exportName, localName, numDevices);
    if (result != 0) {
        feclog("RegisterExport %.32s (%.6s) %d devices : %.32s", exportName != nullptr ? exportName : "(null)",
               localName != nullptr ? localName : "(null)", numDevices, cc2str(result));
        return result;
    }
    ExportListItem* item = getExportListItem(localName);
    if (item == nullptr) {
        feclogEx(2, "_registerEquipmentModule (%.6s) : non existent element", localName != nullptr ? localName : "(null)");
        return 86;
    }
    if (isLocalName(item->localName, "ENSEQM"))
        gIgnoreVolatileAddressCache = -1;
    if (isLocalName(item->localName, "ENSEQM") || isLocalName(item->localName, "GRPEQM") ||
        isLocalName(item->localName, "CASEQM") || std::strcmp(gFecName, "GENS") == 0)
        item->centralAlarmsCleared = -1;
    // Set before the background thread is started, because startBackgroundThread copies both
    // values into the task record.
    if (reference != nullptr) {
        item->hasReference = -1;
        item->reference = reference;
    }
    item->equipmentFunction = eqm;
    item->callable = eqm != nullptr ? 1 : 0;
    item->backgroundFunction = background;
    // An interval of 0 or less becomes 1000 msec, which is what RegisterServer gets for its 0.
    if (interval < 1)
        interval = defaultBackgroundInterval;
    if (background != nullptr && useMultiThreadedBackgroundTasks) {
        result = startBackgroundThread(item, background, interval);
        if (result != 0)
            return result;
    }
    item->backgroundInterval = interval;
    // Only a background task still left to the cycle passes, as the threaded path has nulled
    // backgroundFunction. The test against MaxPollingRate lets the fastest task set the pace.
    if (!gIsCyclePollingMode && item->backgroundFunction != nullptr && interval < MaxPollingRate)
        paceCycleFor(interval);
    item->initFunction = init;
    item->exitFunction = exit;
    // Held until the release at the end, so late initialisations and manifest updates run one at a
    // time; a return added in between must release it.
    if (WaitForMutex(hSystemInitMutex, -1) != 0) {
        feclogEx(2, "_registerEquipmentModule : cannot get system initialization mutex !");
        return 132;
    }
    const vask::FieldText<8> name(item->localName);
    feclog("%12s task registration: %s %s %s", name.c_str(), init != nullptr ? "INIT" : "----",
           background != nullptr ? "BCKG" : "----", exit != nullptr ? "EXIT" : "----");
    if (EquipmentModulesInitialized)
        initialiseLateModule(item);
    updateFecManifest(name.c_str());
    ExportsRegistered = 0;
    ReleaseSystemMutex(hSystemInitMutex);
    return 0;
}

int RegisterEquipmentModule(const char* exportName, const char* localName, int numDevices, EqmFcn eqm,
                            EqmInitFcn init, BkgTaskFcn background, int interval, EqmExitFcn exit)
{
    return _registerEquipmentModule(exportName, localName, numDevices, reinterpret_cast<void*>(eqm),
                                    reinterpret_cast<void*>(init), reinterpret_cast<void*>(background), interval, exit,
                                    nullptr);
}

int RegisterEquipmentModuleEx(const char* exportName, const char* localName, int numDevices, EqmRefFcn eqm,
                              EqmRefInitFcn init, BkgTaskArgFcn background, int interval, EqmExitFcn exit,
                              void* reference)
{
    return _registerEquipmentModule(exportName, localName, numDevices, reinterpret_cast<void*>(eqm),
                                    reinterpret_cast<void*>(init), reinterpret_cast<void*>(background), interval, exit,
                                    reference);
}

// Registers the server as the module INTEQM without functions, then names its devices. names needs
// numDevices entries; a name that fails is logged and the loop goes on.
int RegisterServer(const char* exportName, int numDevices, const char* const* names)
{
    if (exportName == nullptr || numDevices == 0)
        return 20;
    int result = RegisterEquipmentModule(exportName, "INTEQM", numDevices, nullptr, nullptr, nullptr, 0, nullptr);
    if (result == 0 && names != nullptr) {
        for (int i = 0; i < numDevices; ++i) {
            result = RegisterDeviceName("INTEQM", names[i], i);
            if (result != 0)
                feclogEx(2, "RegisterServer %.32s : RegisterDeviceName %.64s failed : %.32s", exportName, names[i],
                         cc2str(result));
        }
        return result;
    }
    if (result == 0)
        return 0;
    feclog("RegisterServer: %s (%d devices) : %.32s", exportName, numDevices, cc2str(result));
    return result;
}

void runModuleInitialisation(ExportListItem* item)
{
    // The pointer must be called with the type it was registered with: hasReference, set for a
    // non-null reference alone, chooses between the form with an argument and the one without.
    if (item->initFunction != nullptr) {
        if (item->hasReference)
            reinterpret_cast<EqmRefInitFcn>(item->initFunction)(item->reference);
        else
            reinterpret_cast<EqmInitFcn>(item->initFunction)();
    }
    // Runs even for a module without an init function, unless this is the central alarm server.
    if (!gIsCentralAlarmServer)
        rmvAlarmsFromCAS(vask::FieldText<8>(item->localName).c_str());
}
