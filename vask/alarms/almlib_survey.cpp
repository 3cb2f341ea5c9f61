// The alarm survey: once per survey interval the manifests after start-up, the watch check,
// the resource checks, the file-error state, and the walk over every module's alarms.

#include "serverdb/srvdbase_devregistry.h"
#include "vask/almlib_survey.h"

#include <algorithm>
#include <cstdint>

#include "almlib_internal.h"
#include "runtime/syslib_log_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/almlib.h"
#include "vask/almlib_watch.h"
#include "vask/client_recovery.h"
#include "vask/client_start.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"

std::int64_t newAlarmBaseTime = 0;
int gAlmMfDumped = 0;

namespace {

constexpr long manifestDelay = 60;  // s after start
constexpr std::uint32_t casKeep = 1200;  // s a terminated alarm waits for the central server
constexpr long maximumRemovalWindow = 3600;
constexpr int stateCheckingWatchTable = 10;
constexpr int stateProcessingAlarms = 11;

// When the last survey started, on the monotonic clock: a wall clock set back must not pause
// the survey. Alarm stamps stay on the cycle's (wall-clock) time.
timespec lastSurvey{};
bool surveyed = false;
bool previousFileError = false;

// The alarms were re-stamped for the next second (touchActiveAlarms): no survey before it. A
// cycle time before the touch's own second is a clock set back, not a reason to wait.
bool touchedJustNow(const timeval& now)
{
    return now.tv_sec <= newAlarmBaseTime && now.tv_sec >= newAlarmBaseTime - 1;
}

// Milliseconds in 64 bits: an interval of any length comes due.
bool surveyDue()
{
    return !surveyed || vask::elapsedMilliseconds(lastSurvey, vask::monotonicNow()) >= gAlarmSurveyInterval;
}

int oscillationWindow(const char* module, const ActiveAlarm& record)
{
    const AlarmDefinition* d = getAlarmDefinition(module, record.code);
    const int window = d != nullptr ? d->almOscWindow : gAlmOscillationWindow;
    return std::min(window, 128);
}

void restamp(ActiveAlarm& record, const timeval& now, ExportListItem* item)
{
    record.time = static_cast<std::uint32_t>(now.tv_sec);
    record.timeUSec = static_cast<std::uint32_t>(now.tv_usec);
    RefreshMRT(record.time, item);
}

// Ages one live record: terminated once cleared often enough, else re-stamped when it has
// stood for a heartbeat.
void ageLive(const char* module, ActiveAlarm& record, const timeval& now, ExportListItem* item)
{
    const std::int64_t at = now.tv_sec;
    if (record.clearCount >= oscillationWindow(module, record) - 2 &&
        static_cast<std::int64_t>(record.time) + AlarmWindow < at) {
        record.descriptor = static_cast<std::uint8_t>((record.descriptor & ~almdesc::newAlarm) | almdesc::terminated);
        restamp(record, now, item);
        if (almdbg)
            dbglog("ALM terminate: %.6s <%d> (0x%x)", module, record.code, record.descriptor);
    } else if (static_cast<std::int64_t>(record.time) + AlarmHeartbeat < at) {
        record.descriptor = static_cast<std::uint8_t>(
            (record.descriptor & ~(almdesc::newAlarm | almdesc::dataChanged)) | almdesc::heartbeat);
        restamp(record, now, item);
        if (almdbg)
            dbglog("ALM heartbeat: %.6s <%d> (0x%x)", module, record.code, record.descriptor);
    }
}

struct Walk {
    ExportListItem* item;
    const char* module;
    timeval now;
    long removalWindow;
    bool recount;
};

// What became of a terminated record.
enum class Fate { kept, removed, stays };

Fate ageTerminated(Walk& w, int device, ActiveAlarm*& record)
{
    const std::int64_t at = w.now.tv_sec;
    if (w.item->collapsedPending && at > static_cast<std::int64_t>(w.item->collapsedTime) + AlarmHeartbeat + 20) {
        msglog(0, "collapsed alarms: clear dangling termination pending");
        w.item->collapsedPending = 0;
        touchActiveAlarms(w.item);
    }
    // Waiting for the central server to read it, but not for ever.
    if (!w.item->collapsedPending && record->casMark && at < static_cast<std::int64_t>(record->time) + casKeep)
        return Fate::kept;
    const bool over = static_cast<std::int64_t>(record->time) + w.removalWindow < at;
    const bool transientOver = (record->descriptor & almdesc::transient) &&
                               static_cast<std::int64_t>(record->time) + AlarmInstantWindow < at;
    if (!over && !transientOver)
        return Fate::stays;
    if (almdbg)
        dbglog(over ? "ALM clear: %.6s <%d> (0x%x)" : "ALM clear transient: %.6s <%d> (0x%x)", w.module, record->code,
               record->descriptor);
    record = RemoveAlarmFromList(w.item, device, record);
    return Fate::removed;
}

void recount(Walk& w, const ActiveAlarm& record)
{
    if (!w.recount)
        return;
    const int s = findSeverity(w.module, record.code);
    if (s > w.item->hsvSeverity) {
        w.item->hsvSeverity = static_cast<std::int16_t>(s);
        w.item->hsvCount = 1;
    } else if (s > 0 && s == w.item->hsvSeverity) {
        ++w.item->hsvCount;
    }
}

void walkModule(Walk& w)
{
    ExportListItem* item = w.item;
    // While the module's summary is out, its terminated alarms go at once.
    w.removalWindow = item->collapsedPending ? 0 : std::min<long>(TerminationWindow, maximumRemovalWindow);
    updateCollapsedAlarmMessage(item, &w.now);
    const auto now32 = static_cast<std::uint32_t>(w.now.tv_sec);
    if (now32 > item->mrtTime && item->mrtTime > item->prevMrtTime) {
        item->prevMrtTime = item->mrtTime;
        item->prevMrtCount = item->mrtCount;
    }
    w.recount = item->hsvSeverity == 0;
    for (int device = 0; device < item->numDevices && item->nAlarms > 0; ++device) {
        if (vask::loadDeviceReserved(vask::deviceTableOf(item)[device]))
            continue;
        auto* record = static_cast<ActiveAlarm*>(vask::deviceTableOf(item)[device].activeAlarms);
        while (record != nullptr) {
            if (record->descriptor & almdesc::terminated) {
                const Fate fate = ageTerminated(w, device, record);
                if (fate == Fate::removed)
                    continue;
                if (fate == Fate::kept) {
                    record = record->next;
                    continue;
                }
            } else {
                ageLive(w.module, *record, w.now, item);
            }
            recount(w, *record);
            record = record->next;
        }
    }
}

} // namespace

void resetAlarmSurvey()
{
    lastSurvey = {};
    surveyed = false;
    previousFileError = false;
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        item->collapsedPending = 0;
    newAlarmBaseTime = 0;
    gAlmMfDumped = 0;
    resetResourceChecks();
}

void touchActiveAlarms(ExportListItem* item)
{
    if (item == nullptr || vask::deviceTableOf(item) == nullptr)
        return;
    newAlarmBaseTime = static_cast<std::int64_t>(thisCycleTime) + 1;
    const auto at = static_cast<std::uint32_t>(newAlarmBaseTime);
    int touched = 0;
    for (int device = 0; device < item->numDevices; ++device) {
        const EqmDeviceEntry& slot = vask::deviceTableOf(item)[device];
        if (vask::loadDeviceReserved(slot))
            continue;
        for (auto* r = static_cast<ActiveAlarm*>(slot.activeAlarms); r != nullptr; r = r->next) {
            if (r->descriptor & almdesc::terminated)
                continue;
            r->time = at;
            r->timeUSec = 0;
            ++touched;
        }
    }
    item->mrtTime = item->prevMrtTime = at;
    item->prevMrtCount = static_cast<std::int16_t>(touched);
}

int checkFileErrorAlarms()
{
    // The log writers of every thread set the flag under the log mutex.
    const bool locked = vask::lockLogFiles() == 0;
    const bool logFailed = hasLogFileAlarm != 0;
    if (locked)
        vask::unlockLogFiles();
    const bool error = logFailed || hasHstFileAlarm() != 0;
    if (previousFileError && !error)
        clearFileErrorAlarm();
    previousFileError = error;
    return error ? -1 : 0;
}

void SurveyAlarms(const timeval* now)
{
    if (!AlarmServerInitialized || now == nullptr || touchedJustNow(*now))
        return;
    if (!surveyDue() || ServerExitCondition)
        return;
    lastSurvey = vask::monotonicNow();
    surveyed = true;
    if (!gAlmMfDumped && now->tv_sec > static_cast<long>(gSystemStartupTime) + manifestDelay) {
        dumpAlmManifest(0, gStartupDebug);
        gAlmMfDumped = -1;
    }
    if (almWatchList != nullptr) {
        gServerCycleState = stateCheckingWatchTable;
        checkAlarmsInWatchTable();
    }
    gServerCycleState = stateProcessingAlarms;
    if (gMinDiskSpaceTblSize > 0)
        checkFreeBlocks();
    if (minAvailMemBytes > 0)
        checkAvailMemBytes();
    if (lockAlarmTable() != 0)
        return;
    checkFileErrorAlarms();
    Walk w{};
    w.now = *now;
    almlib::findModule([&](ExportListItem& item) {
        if (__atomic_load_n(&item.idle, __ATOMIC_ACQUIRE) || vask::deviceTableOf(&item) == nullptr)
            return false;
        char module[6 + 1] = "";
        std::copy_n(item.localName, 6, module);
        w.item = &item;
        w.module = module;
        walkModule(w);
        return false;
    });
    unlockAlarmTable();
}
