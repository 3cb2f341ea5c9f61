/*
 * Takes equipment modules out of a running server, one by name or the whole list at teardown. A
 * removal unlinks the entry under the system server mutex, stops its background thread, drops its
 * saved-value items and then frees its memory, unless calls are still running in it. The field
 * runHolds carries both the number of running calls and the moduleLeftList mark, so either the
 * removal or the last call to finish does the freeing, and never both. Each holdModuleForRun
 * therefore needs exactly one releaseModuleOfRun.
 */
#include "srvdbase_devregistry.h"
#include "vask/srvdbase_removal.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <strings.h>

#include "srvdbase_neighbours.h"
#include "vask/almlib.h"
#include "vask/errlist.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_deadband.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"

namespace {

constexpr int teardownAttempts = 3;

void freeRedirections(RedirectionInfo* record)
{
    while (record != nullptr) {
        RedirectionInfo* next = record->next;
        std::free(record);
        record = next;
    }
}

// Items of the module's properties go with them.
void dropSaveRestoreItems(const ExportListItem* item)
{
    // Walks the links rather than the items, so the head needs no special case. After a removal
    // the link already leads to the following item and must not advance.
    for (SaveRestoreItem** link = &gSrLst; *link != nullptr;) {
        SaveRestoreItem* srItem = *link;
        if (srItem->module == item) {
            *link = srItem->next;
            std::free(srItem);
        } else {
            link = &srItem->next;
        }
    }
}

void freeProperties(ExportListItem* item)
{
    for (PropertyListStruct*& head : item->propertyTable) {
        while (head != nullptr) {
            PropertyListStruct* entry = head;
            head = entry->next;
            freeRedirections(entry->redirection);
            std::free(entry->deviceList);
            // Overloads further down the chain may share the device list just freed. Their
            // pointers are cleared here, or the list would be freed again when their turn comes.
            freePropertyOverloadReferences(entry);
            freePropertyAccessList(item, entry->accessList);
            std::free(entry->savedValues);
            std::free(entry->url);
            std::free(entry);
        }
    }
}

// What ties the module to the rest of the process goes with its removal: its background thread
// and its saved values.
void retireModule(ExportListItem* item)
{
    // The thread may still be in its function: it ends, and is joined, before its data go.
    __atomic_store_n(&item->stopping, 255, __ATOMIC_RELEASE);
    // A module with a background thread gets one of its own intervals to notice the mark before
    // the join.
    if (item->backgroundThread != 0)
        millisleep(item->backgroundInterval);
    millisleep(gSystemTick);
    joinBackgroundTask(item);
    dropSaveRestoreItems(item);
}

// What the module owns, the entry last.
void freeModuleMemory(ExportListItem* item)
{
    forgetPropertyLookupsOf(item);
    freeProperties(item);
    freeEqpDevicesHashTable(item);
    freeEqmDevLst(vask::deviceTableOf(item), vask::deviceCapacityOf(item));
    // Cleared at once, because the item is still handed to other functions that must not meet the
    // freed table.
    item->deviceTable = nullptr;
    freeReplacedDeviceTables(item);
    freeModuleAccessLists(item);
    freeAlarmDefinitions(item);
    std::free(item->followers);
    std::free(item->propertyNameCache);
    std::free(item->regionRules);
    if (item->busyMutex != nullptr)
        pthread_mutex_destroy(item->busyMutex);
    if (item->dataProtectionMutex != nullptr)
        pthread_mutex_destroy(item->dataProtectionMutex);
    std::free(item);
}

void freeDeadbandList()
{
    while (prpDbaLst != nullptr) {
        PrpDbaItem* next = prpDbaLst->next;
        std::free(prpDbaLst);
        prpDbaLst = next;
    }
}

} // namespace

void freePropertyOverloadReferences(PropertyListStruct* entry)
{
    if (entry == nullptr)
        return;
    char (*shared)[64] = entry->deviceList;
    for (PropertyListStruct* e = entry; e != nullptr; e = e->next) {
        if (strncasecmp(e->name, entry->name, sizeof e->name) != 0)
            continue;
        if (e->deviceList == shared)
            e->deviceList = nullptr;
    }
}

int RemoveEquipmentModule(const char* localName)
{
    // The mutex stays held through the stopping of the thread and the freeing. A timeout returns
    // 85 with the list unchanged; an unknown name returns 86.
    if (WaitForMutex(hSystemServerMutex, 3 * gSystemTick) != 0)
        return 85;
    ExportListItem* item = unlinkExportEntry(localName);
    if (item == nullptr) {
        ReleaseSystemMutex(hSystemServerMutex);
        return 86;
    }
    retireModule(item);
    char name[6 + 1] = {};
    std::memcpy(name, item->localName, 6);
    // From here on only the runs still out reach the entry, and the last of them frees it: the
    // entry may be gone as soon as the mark is set.
    if (__atomic_fetch_or(&item->runHolds, moduleLeftList, __ATOMIC_ACQ_REL) != 0)
        feclog("equipment module %.6s left to its running calls", name);
    else
        freeModuleMemory(item);
    ReleaseSystemMutex(hSystemServerMutex);
    return 0;
}

// The count is raised without a look at moduleLeftList, so the caller must be sure that the entry
// cannot be freed meanwhile.
void holdModuleForRun(ExportListItem* item)
{
    if (item != nullptr)
        __atomic_add_fetch(&item->runHolds, 1, __ATOMIC_ACQ_REL);
}

void releaseModuleOfRun(ExportListItem* item)
{
    // With two calls out at removal, the first release leaves the mark plus 1 and returns; the
    // second leaves the mark alone and frees. Without the mark the count just drops, even to 0.
    if (item == nullptr || __atomic_sub_fetch(&item->runHolds, 1, __ATOMIC_ACQ_REL) != moduleLeftList)
        return;
    char name[6 + 1] = {};
    std::memcpy(name, item->localName, 6);
    freeModuleMemory(item);
    feclog("equipment module %.6s freed after its last call", name);
}

int tryRemoveEquipmentModule(const char* localName)
{
    int cc = 0;
    for (int attempt = 0; attempt < teardownAttempts; ++attempt)
        if ((cc = RemoveEquipmentModule(localName)) == 0)
            return 0;
    feclogEx(2, "could not free EQM %.6s : %.32s", localName, cc2str(cc));
    return cc;
}

int freeServerMemory()
{
    feclog("freeing allocated memory");
    freeAliasTable();
    freeDeadbandList();
    // Empties gSrLst first, so the removals below find no saved-value items left to drop.
    freeSrPrpList();
    freeErrorTable();
    while (ExportList != nullptr) {
        // The name passed on lies inside the entry itself; it is read again only after a failed
        // removal, when the entry has not been freed.
        ExportListItem* head = ExportList;
        // One that stays is left behind, so that the teardown ends whatever the modules do.
        if (tryRemoveEquipmentModule(head->localName) != 0)
            unlinkExportEntry(head->localName);
    }
    gEqmListSize = 0;
    return 0;
}
