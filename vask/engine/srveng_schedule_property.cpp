// Properties delivered now, outside their polling rate.
#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "serverdb/srvdbase_prpnames.h"
#include "runtime/syslib_neighbours.h"
#include "vask/almlib_watch.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_eqm.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/lifelong.h"

namespace {

using namespace vask::codes;
constexpr int customStatusFlag = 0x8000, contractsFlag = 0x0200, alarmWatchFlag = 0x0010, historyFlag = 0x0020;
constexpr int customStatusBit = 0x1000;
constexpr int excludedContract = 0x82;
constexpr std::size_t longestList = 4096;
// A contract's last call at second 1 makes it due at once.
constexpr long dueAtOnce = 1;

struct Item {
    std::string property;
    std::string device;  // empty: every device
};

// "P1,P2<DEV>|P3": a device between '<' and '>'; one with '*' means every device.
Item parseItem(const std::string& text)
{
    Item item;
    const std::size_t open = text.find('<');
    item.property = text.substr(0, open);
    if (open != std::string::npos) {
        const std::size_t close = text.find('>', open);
        item.device = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        if (item.device.find('*') != std::string::npos)
            item.device.clear();
    }
    return item;
}

// Calls fn with each named item of a list whose items stand between ',' or '|'.
template <typename Fn>
void forEachItem(const std::string& list, Fn fn)
{
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find_first_of(",|", start), list.size());
        const Item item = parseItem(list.substr(start, end - start));
        start = end + 1;
        if (!item.property.empty())
            fn(item);
    }
}

bool scheduleContracts(const ExportListItem* module, const Item& item, int status)
{
    bool scheduled = false;
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        Contract* c = ContractList[i];
        if (c == nullptr || c->state != contractActive || c->eqmEntry != module || (c->flags & excludedContract) ||
            c->nClients < 1)
            continue;
        if (strncasecmp(c->header.property, item.property.c_str(), sizeof c->header.property) != 0)
            continue;
        if (!item.device.empty() && strncasecmp(c->header.device, item.device.c_str(), sizeof c->header.device) != 0)
            continue;
        if (status != 0)
            c->sigStatus = status | customStatusBit;
        c->lastCallSeconds = dueAtOnce;
        c->lastCallMicroseconds = 0;
        for (ContractClient* e = c->clients; e != nullptr; e = e->next != e ? e->next : nullptr)
            e->lastDeliverySeconds = e->lastDeliveryMicroseconds = 0;
        scheduled = true;
    }
    return scheduled;
}

// What a call marks for its list: under the kernel mutex, which the scheduler walks the
// contracts under.
struct Marked {
    bool scheduled = false;
    bool watched = false;
    bool ownThread = false;
    bool historyMarked = false;
};

Marked markList(ExportListItem* module, const std::string& list, int flags, int status)
{
    const char* eqm = module->localName;
    Marked m;
    forEachItem(list, [&](const Item& item) {
        PropertyListStruct* entry = nullptr;
        if (lookupPropertyName(module, item.property.c_str(), nullptr, &entry) != 0 || entry == nullptr) {
            if (vaskDebug > 1 || errorDebug)
                dbglog("scheduled property %.64s not found !", item.property.c_str());
            return;
        }
        if ((flags & contractsFlag) && scheduleContracts(module, item, status))
            m.scheduled = true;
        m.ownThread = m.ownThread || entry->separateThread;
        if ((flags & alarmWatchFlag) && isWatchedProperty(eqm, item.property.c_str(), item.device.c_str()))
            m.watched = true;
        if ((flags & historyFlag) && markHistoryAppended(eqm, item.property.c_str(), item.device.c_str()) > 0)
            m.historyMarked = true;
    });
    return m;
}

// A module schedules from its background task, its own threads or a link callback while the
// server cycle may hold the kernel mutex and wait for that very module (its data protection,
// or a lock of the module's own): the call takes the kernel mutex only when it is free. What
// it could not mark then waits here for the next pass of the scheduler, which marks it; a
// module that asks again meanwhile adds nothing.

struct Deferred {
    std::string module;
    std::string list;
    int flags;
    int status;
};

std::mutex deferredLock;  // a leaf: guards the deferred schedules alone

// Lifelong: a module's thread may schedule while the process ends.
std::vector<Deferred>& deferredSchedules()
{
    return vask::lifelong<std::vector<Deferred>>();
}

void defer(const ExportListItem* module, const std::string& list, int flags, int status)
{
    Deferred d{std::string(module->localName, strnlen(module->localName, sizeof module->localName)), list, flags,
               status};
    const std::lock_guard<std::mutex> hold(deferredLock);
    std::vector<Deferred>& deferred = deferredSchedules();
    for (const Deferred& e : deferred)
        if (e.module == d.module && e.list == d.list && e.flags == d.flags && e.status == d.status)
            return;
    deferred.push_back(std::move(d));
}

} // namespace

bool markDeferredSchedules()
{
    std::vector<Deferred> due;
    {
        const std::lock_guard<std::mutex> hold(deferredLock);
        due.swap(deferredSchedules());
    }
    bool watchedRead = false;
    for (const Deferred& d : due) {
        ExportListItem* module = getExportListItem(d.module.c_str());
        if (module == nullptr)
            continue;
        const Marked m = markList(module, d.list, d.flags, d.status);
        // The history cycle is left to the server cycle: this runs inside a pass.
        if (m.historyMarked)
            gHistoryCycleNeedsScheduler = -1;
        watchedRead = watchedRead || (m.watched && !m.ownThread);
    }
    // As the schedule itself would have read its watched properties at once (not when lazy).
    return watchedRead && !gSchedulePropertyLazy;
}

int _SystemSchedulePropertyEx(const char* eqm, const char* properties, int flags)
{
    if (eqm == nullptr || properties == nullptr)
        return cc_argument_list_error;
    ExportListItem* module = getExportListItem(eqm);
    if (module == nullptr)
        return cc_nonexistent_element;
    // Written by a start, a stop and the console while modules schedule.
    if (!__atomic_load_n(&module->initialized, __ATOMIC_ACQUIRE))
        return cc_not_initialized;
    if (__atomic_load_n(&module->idle, __ATOMIC_ACQUIRE))
        return cc_server_idle;
    int status = 0;
    if (flags & customStatusFlag) {
        status = flags & 0x0FFF;
        flags = contractsFlag;
    }
    const std::string list(properties, strnlen(properties, longestList));
    if (WaitForMutex(hSystemKernelMutex, 0) != 0) {
        defer(module, list, flags, status);
        if (hSchedulerSemaphore != nullptr)
            ReleaseSystemSemaphore(hSchedulerSemaphore);
        return 0;
    }
    const Marked m = markList(module, list, flags, status);
    ReleaseSystemMutex(hSystemKernelMutex);
    if (m.historyMarked)
        scheduleHistoryCycle();
    if (gSchedulePropertyLazy) {
        if (m.scheduled && hSchedulerSemaphore != nullptr) {
            ReleaseSystemSemaphore(hSchedulerSemaphore);
            sched_yield();
        }
        return 0;
    }
    // A module schedules inside a call of its own (in a pass, a flush's last call, a run in a
    // thread of its own): the pass in progress serves what it has still to go through, the
    // next pass the rest. A pass here would call the module again inside its call (a lock of
    // the module's own taken twice), and the contract whose call is running, due until that
    // call returns, without end.
    if (m.scheduled && !inSchedulerPass() && callingContract() == nullptr) {
        // The pass calls this module under its data protection, which a background task or a
        // run in a thread of its own holds while it may wait for a lock of the module's own
        // that this caller holds: the protection is taken here only when had at once (it is
        // recursive: a caller that holds it has it), else the marked contracts are left to
        // the next pass.
        const bool protect = gSystemUseDataProtection && module->dataProtectionMutex != nullptr;
        if (protect && WaitForMutex(module->dataProtectionMutex, 0) != 0) {
            if (hSchedulerSemaphore != nullptr)
                ReleaseSystemSemaphore(hSchedulerSemaphore);
        } else {
            // The server cycle's time: the contracts' last calls were stamped on its clock.
            // The call comes from a module, outside the cycle: a pass of the scheduler
            // thread's kind, which calls this module only. Another module's call would wait
            // for that module's data protection without a bound, while this thread may hold a
            // lock its holder waits for (a link callback's reception holds the callbacks'
            // mutex, which that module's background task waits for in a synchronous call).
            double now = vask::cycleTime();
            doSchedulerOfModule(&now, gSystemTick, module);
            if (protect)
                ReleaseSystemMutex(module->dataProtectionMutex);
        }
    }
    // A property whose module function runs in a thread of its own is not read inline.
    if (m.watched && !m.ownThread && almWatchList != nullptr)
        checkAlarmsInWatchTable();
    return 0;
}

int _SystemScheduleProperty(const char* eqm, const char* properties)
{
    return _SystemSchedulePropertyEx(eqm, properties, 0x230);
}

int _SystemFireEvent(const char* eqm, const char* properties)
{
    return _SystemSchedulePropertyEx(eqm, properties, 0x230);
}

int ResetMultiChannelProperty(const char* eqm, const char* properties)
{
    if (eqm == nullptr || properties == nullptr)
        return cc_argument_list_error;
    const ExportListItem* module = getExportListItem(eqm);
    if (module == nullptr)
        return cc_nonexistent_element;
    // Intake holds requests' start-time tags against this floor.
    const std::int64_t now = vask::wallNow().tv_sec;
    const std::string list(properties, strnlen(properties, longestList));
    forEachItem(list, [&](const Item& item) {
        feclog("set mca property reset valid floor for %.8s %.64s", eqm, item.property.c_str());
        vask::forEachOfName(module, item.property.c_str(), [now](PropertyListStruct* entry) {
            __atomic_store_n(&entry->resetTime, now, __ATOMIC_RELAXED);
        });
    });
    return _SystemSchedulePropertyEx(eqm, properties, customStatusFlag | 0xAB);
}
