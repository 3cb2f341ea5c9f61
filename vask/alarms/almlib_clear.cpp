// Clearing and removing alarms, and freeing alarm records.

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include "serverdb/srvdbase_devregistry.h"
#include "almlib_internal.h"
#include "vask/almlib.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

// The sum is taken in int and capped at almFullyCleared, so repeated clears stay at that value
// instead of wrapping the 8-bit counter back to a low one.
void countClear(ActiveAlarm* record)
{
    record->clearCount = static_cast<std::uint8_t>(std::min<int>(record->clearCount + 1, almFullyCleared));
}

// Head of the device's chain, null when it has no alarms. The index is not checked here, and the
// table is looked up afresh on each call because a growth may replace it, so call this with the
// alarm table locked and a verified device number.
ActiveAlarm* alarmsOf(ExportListItem* item, int device)
{
    return static_cast<ActiveAlarm*>(vask::deviceTableOf(item)[device].activeAlarms);
}

// The module, when its device may take alarm clears: initialised server, device table,
// device accepted.
ExportListItem* clearableDevice(const char* module, int device)
{
    if (!AlarmServerInitialized)
        return nullptr;
    ExportListItem* item = almlib::module(module);
    if (item == nullptr || vask::deviceTableOf(item) == nullptr || verifyDeviceNr(item, device) != 0)
        return nullptr;
    return item;
}

// Marks records only; none is unlinked or freed here. A transient alarm is finished by a single
// clear, while the others move one count closer to almFullyCleared with each call. The caller
// holds the alarm table lock.
void clearDevice(ExportListItem* item, int device)
{
    for (ActiveAlarm* record = alarmsOf(item, device); record != nullptr; record = record->next) {
        if (record->descriptor & almdesc::transient)
            record->clearCount = almFullyCleared;
        else
            countClear(record);
    }
}

} // namespace

// Counts a clear only on records raised through the same watch entry, so one watch entry cannot
// clear another's alarm with the same code. A null watchEntry matches the records that have none.
void lasClearAlarm(const char* module, int device, std::uint32_t code, AlarmWatchEntry* watchEntry)
{
    // Its raisers (link layer, resource checks) run outside the alarm table mutex.
    if (lockAlarmTable() != 0)
        return;
    if (ExportListItem* item = clearableDevice(module, device)) {
        for (ActiveAlarm* record = alarmsOf(item, device); record != nullptr; record = record->next) {
            // Only the low 16 bits identify the alarm here: a record with code 0x20049 matches a
            // clear for 0x49. RemoveAlarm compares the full code instead.
            if ((record->code & 0xFFFFu) != (code & 0xFFFFu))
                continue;
            // A cleared file error ends the file-error alarm at once; the device's other
            // alarms are not the file's.
            if ((code & 0xFFFFu) == cc_file_error)
                record->clearCount = almFullyCleared;
            else if (record->watchEntry == watchEntry)
                countClear(record);
        }
    }
    unlockAlarmTable();
}

// Device -1 stands for every device of the module, so it skips the device number check and walks
// the whole table under one hold of the lock.
void ClearAlarm(const char* module, int device)
{
    if (!AlarmServerInitialized)
        return;
    ExportListItem* item = almlib::module(module);
    if (item == nullptr || __atomic_load_n(&item->idle, __ATOMIC_ACQUIRE) || vask::deviceTableOf(item) == nullptr)
        return;
    if (device != -1 && verifyDeviceNr(item, device) != 0)
        return;
    if (lockAlarmTable() != 0)
        return;
    if (device != -1) {
        clearDevice(item, device);
    } else {
        for (int i = 0; i < item->numDevices; ++i)
            clearDevice(item, i);
    }
    unlockAlarmTable();
}

void ClearDeviceAlarm(const char* module, const char* device)
{
    // A null name is not taken as "ALL"; it goes to GetDeviceNumber like an ordinary name. The
    // comparison ignores case, so "all" works too.
    const bool all = device != nullptr && strcasecmp(device, "ALL") == 0;
    ClearAlarm(module, all ? -1 : GetDeviceNumber(module, device));
}

// Unlike ClearAlarm, which counts clears, this takes the alarm straight to almFullyCleared
// whatever its count was. The record stays in the chain.
void RemoveAlarm(const char* module, int device, std::uint32_t code)
{
    if (!AlarmServerInitialized) {
        if (almdbg)
            dbglog("ALM: RemoveAlarm failed : alarm service not initialized");
        return;
    }
    ExportListItem* item = almlib::module(module);
    if (item == nullptr || __atomic_load_n(&item->idle, __ATOMIC_ACQUIRE)) {
        if (almdbg)
            dbglog("ALM: RemoveAlarm failed : equipment module %s %s", module != nullptr ? module : "",
                   item == nullptr ? "does not exist" : "is idle");
        return;
    }
    // A growth of the table replaces it under the alarm table's lock: here only its presence counts.
    if (vask::deviceTableOf(item) == nullptr || verifyDeviceNr(item, device) != 0) {
        if (almdbg)
            dbglog("ALM: RemoveAlarm failed : %.32s (%.6s) device %d is not valid", item->exportName, item->localName,
                   device);
        return;
    }
    if (lockAlarmTable() != 0)
        return;
    bool matched = false;
    // The walk goes on after a hit, so if several records carry the code, each of them is marked.
    for (ActiveAlarm* record = alarmsOf(item, device); record != nullptr; record = record->next) {
        if (record->code == code) {
            record->clearCount = almFullyCleared;
            matched = true;
        }
    }
    unlockAlarmTable();
    // Logged after the unlock, so that writing the log does not hold up other users of the table.
    if (!matched && almdbg > 2)
        dbglog("ALM: RemoveAlarm %.32s (%.6s) device %d no action : alarm code %d is not an active alarm",
               item->exportName, item->localName, device, code);
}

void RemoveDeviceAlarm(const char* module, const char* device, std::uint32_t code)
{
    const int number = GetDeviceNumber(module, device);
    const ExportListItem* item = almlib::module(module);
    // The log line is limited to modules that have finished initialising. RemoveAlarm is called
    // either way and makes its own checks.
    if (number < 0 && item != nullptr && __atomic_load_n(&item->initialized, __ATOMIC_ACQUIRE))
        feclogEx(1, "ALM: RemoveDeviceAlarm failed : device %.64s is not valid for %.6s", device != nullptr ? device : "",
                 item->localName);
    RemoveAlarm(module, number, code);
}

// Frees the records but cannot reset the pointer that led to them, so the caller must null its
// activeAlarms afterwards, as RemoveAllAlarms does.
void freeActiveAlarms(void* chain)
{
    auto* record = static_cast<ActiveAlarm*>(chain);
    while (record != nullptr) {
        // Read before the free, since the record's memory may not be touched after it.
        ActiveAlarm* next = record->next;
        std::free(record);
        record = next;
    }
}

// Returns 86 for an unknown module, 85 when the table mutex is not obtained and 0 otherwise. The
// outcome of the central server's removal is not part of the result.
int RemoveAllAlarms(const char* module)
{
    ExportListItem* item = almlib::module(module);
    if (item == nullptr)
        return 86;
    if (WaitForMutex(hAlmTblMutex, -1) != 0)
        return 85;
    for (int i = 0; vask::deviceTableOf(item) != nullptr && i < item->numDevices; ++i) {
        freeActiveAlarms(vask::deviceTableOf(item)[i].activeAlarms);
        vask::deviceTableOf(item)[i].activeAlarms = nullptr;
    }
    // The counters describe the chains just freed, so they are reset under the same hold of the
    // mutex; otherwise another thread could see alarms counted that no longer exist.
    item->nAlarms = item->mrtCount = item->prevMrtCount = item->hsvSeverity = item->hsvCount = 0;
    // With every record gone, terminated ones too, no time or summary alarm stands for them.
    item->mrtTime = item->prevMrtTime = 0;
    item->collapsedStatus = item->collapsedSeverity = 0;
    item->collapsedTime = item->collapsedTimeUSec = item->collapsedStart = item->collapsedStartUSec = 0;
    item->collapsedCount = 0;
    item->collapsedPending = 0;
    // Released before the central server is called: that call waits on the network, and on success
    // it takes this same mutex itself.
    unlockAlarmTable();
    rmvAlarmsFromCAS(module);
    return 0;
}

// Returns the record's successor, so a caller can delete while walking the chain. The successor
// also comes back when the record is not found, in which case nothing is freed or counted down. It
// takes no lock itself.
ActiveAlarm* RemoveAlarmFromList(ExportListItem* item, int device, ActiveAlarm* record)
{
    if (record == nullptr)
        return nullptr;
    ActiveAlarm* following = record->next;
    if (item == nullptr || vask::deviceTableOf(item) == nullptr || device < 0 || device >= item->numDevices)
        return following;
    // Points at the link that leads to the record, either the table's head pointer or a
    // predecessor's next, so removing the first record needs no special case.
    auto** link = reinterpret_cast<ActiveAlarm**>(&vask::deviceTableOf(item)[device].activeAlarms);
    while (*link != nullptr && *link != record)
        link = &(*link)->next;
    if (*link == nullptr)
        return following;
    *link = following;
    // Both counts are tested separately, because they belong to two different times. Only the
    // count falls; the time itself stays.
    if (record->time == item->mrtTime)
        --item->mrtCount;
    if (record->time == item->prevMrtTime)
        --item->prevMrtCount;
    // The record's own severity: a filter may have given it another than its code's.
    if (item->hsvSeverity == record->severity) {
        // With hsvCount 3, one removal leaves 2 and the severity stands. With hsvCount 1 the last
        // record of that severity goes, and both fields fall to 0.
        if (--item->hsvCount <= 0)
            item->hsvCount = item->hsvSeverity = 0;
    }
    std::free(record);
    --item->nAlarms;
    return following;
}
