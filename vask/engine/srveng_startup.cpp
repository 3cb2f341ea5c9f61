/*
 * Takes the registered equipment modules from the export list into service and reports how far
 * that has come. LastMinuteInitialization makes two passes over ExportList: startModule readies
 * each module's lock, tables and mutexes, then prepareModule loads stored values and rules, and
 * delayed network services are started between the two. SystemRunning is set after both passes.
 * Progress is kept in global flags, where -1 stands for done and 0 for not yet. Device lists taken
 * from properties, manifest dumps and the exit request are entry points of their own, which this
 * sequence does not call.
 */
#include "vask/srveng_startup.h"

#include <strings.h>

#include <cstring>
#include <ctime>

#include "runtime/fixed_text.h"
#include "serverdb/srvdbase_prpnames.h"
#include "runtime/syslib_neighbours.h"
#include "vask/almlib_watch.h"
#include "vask/hstlib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_failover.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_manifests.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_regions.h"
#include "vask/srvdbase_saverestore.h"
#include "srveng_resources.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/toolkit_settings.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

std::atomic<int> gLastMinuteInitializationDone{0};
int gExportListEmptyInitialization = 0;
int gInitVaskServicesDone = 0;
int SystemRunning = 0;

namespace {

using namespace vask::codes;
constexpr const char* namesSuffix = ".NAM";
constexpr int failoverSlave = 2;
// The device attributes every module keeps in settings files, restored in this order.
constexpr const char* stockDeviceAttributes[] = {"ZPOSITION", "DEVMASK", "DEVREGION", "DEVLOCATION",
                                                 "DEVDESCRIPTION"};

void startModule(ExportListItem* item)
{
    // The acquire pairs with the release store of -1 below: a thread that reads -1 here also sees
    // the access lock, watch table, history and mutex set prepared before it. A repeated
    // InitEqpModules skips modules already started, so their access lock is not wiped again.
    if (__atomic_load_n(&item->initialized, __ATOMIC_ACQUIRE)) {
        feclog("%.6s : already initialized", item->localName);
        return;
    }
    std::memset(&item->accessLock, 0, sizeof item->accessLock);
    runModuleInitialisation(item);
    // The seventh byte stays zero, so a name that fills all six bytes of the field still ends
    // properly.
    char localName[6 + 1] = "";
    std::memcpy(localName, item->localName, 6);
    GetAlarmWatchTable(localName);
    historyInit(vask::FieldText<32>(item->exportName).c_str(), vask::FieldText<8>(item->localName).c_str());
    eqmInitMutexSet(item);
    __atomic_store_n(&item->initialized, static_cast<std::int16_t>(-1), __ATOMIC_RELEASE);
    item->startTime = item->baselineTime = std::time(nullptr);
    feclog("%.6s marked as initialized (idle state : %s)", item->localName, __atomic_load_n(&item->idle, __ATOMIC_ACQUIRE) ? "TRUE" : "FALSE");
}

// A registered property "X.NAM" names the device list of its module's property X.
void takeNamesOf(ExportListItem* item)
{
    for (PropertyListStruct* const& head : item->propertyTable)
        for (PropertyListStruct* p = vask::propertyChain(head); p != nullptr; p = p->next) {
            const std::size_t n = strnlen(p->name, sizeof p->name);
            // A bare ".NAM" is skipped because nothing would be left to look up. For "TEMP.NAM", n
            // is 8 and the suffix 4, so the last four characters are compared without regard to
            // case and "TEMP" is copied. The target always ends in a zero, being four characters
            // shorter than the field.
            if (p->removed || p->id < 0 || n <= std::strlen(namesSuffix) ||
                strcasecmp(p->name + n - std::strlen(namesSuffix), namesSuffix) != 0)
                continue;
            char target[sizeof p->name] = {};
            std::memcpy(target, p->name, n - std::strlen(namesSuffix));
            AssignDeviceListFromProperty(item->localName, target);
        }
}

void listExports(const ExportListItem* item)
{
    const vask::FieldText<32> exportName(item->exportName);
    const vask::FieldText<8> localName(item->localName);
    ttyoutput("Exporting the following properties for %.32s (%.6s):\n", exportName.c_str(), localName.c_str());
    for (PropertyListStruct* const& head : item->propertyTable)
        for (const PropertyListStruct* entry = vask::propertyChain(head); entry != nullptr; entry = entry->next)
            ttyoutput("\t%.64s (%s) -> %.64s <-\n", entry->name, itom(entry->access), entry->description);
}

// What a started module takes up before it serves: its stored values, region rules and device
// attributes, and, as a failover slave, the watch of its master.
void prepareModule(ExportListItem* item)
{
    const vask::FieldText<8> localName(item->localName);
    applyStoredPrpValues(item);
    applyRegionRules(item);
    RestoreStockValues(localName.c_str());
    if (item->failoverRole == failoverSlave)
        startFailoverMonitor(localName.c_str());
    if (gStartupDebug)
        listExports(item);
}

} // namespace

int RestoreStockValues(const char* module)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return cc_nonexistent_element;
    for (const char* attribute : stockDeviceAttributes)
        RestoreStockPropertyValues(item, attribute);
    return 0;
}

void InitEqpModules()
{
    feclog("startup initialization of equipment modules");
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        startModule(item);
}

// Returns 1 even when the export list is empty or the delayed services fail to start; their result
// is not looked at here. It does not set gLastMinuteInitializationDone itself.
int LastMinuteInitialization()
{
    if (ExportList == nullptr) {
        gExportListEmptyInitialization = -1;
        feclogEx(1, "initializing with empty export list!");
    }
    InitEqpModules();
    EquipmentModulesInitialized = -1;
    // A server that had no name at start gets its services now (or tries again next pass).
    if (gInitVaskServicesDelayed)
        initVaskServices();
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        prepareModule(item);
    feclog("FEC: system marked as running");
    SystemRunning = -1;
    return 1;
}

int hasServerWork()
{
    // The conditional binds more loosely than the || chain, so any one of the three conditions
    // gives -1.
    return gEqmListSize > 0 || FecNameRegistered || gInitVaskServicesDelayed ? -1 : 0;
}

void devNamesInitialization()
{
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (item->hasPropertyDeviceLists)
            takeNamesOf(item);
    acquireDeviceNamesFromProperties = 0;
}

void dumpExportManifests()
{
    // The lengths 5 and 4 take in the closing zero, so whole names are compared: "ens" returns
    // here, while "ENS1" goes on to the dumps.
    if (strncasecmp(gFecName, "GENS", 5) == 0 || strncasecmp(gFecName, "ENS", 4) == 0)
        return;
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        dumpDevicesManifest(item->localName, 0);
        dumpPropertiesManifest(item->localName, 0);
    }
}

int ServerIsInitialized(const char* module)
{
    // Has three outcomes: an error code for an unknown module, -1 when started, 0 when not yet.
    // Compare with -1, since a plain nonzero test would take the error for a yes.
    const ExportListItem* item = getExportListItem(module);
    return item == nullptr ? cc_nonexistent_element : (__atomic_load_n(&item->initialized, __ATOMIC_ACQUIRE) ? -1 : 0);
}

int FecIsInitialized()
{
    return gLastMinuteInitializationDone ? -1 : 0;
}

void ResetLastMinuteInitialization()
{
    gLastMinuteInitializationDone = 0;
}

int quitServer()
{
    int expected = 0;
    // The first call turns 0 into 1 and returns 0. When the exchange fails it loads the current
    // value into expected, so a later call returns the 1 already there.
    if (ServerExitCondition.compare_exchange_strong(expected, 1))
        return 0;
    return expected;
}
