// The history cycle: each pass reads every due record's property as the internal caller
// "LOCAL_HISTORY", stores the point in the record's ring and lets the archive decision send
// it to the long-term file; it also changes the day's files, writes the manifests after the
// start and starts the scavenger.

#include <cmath>
#include <cstring>
#include <ctime>

#include "hstlib_daychange.h"
#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_filters.h"
#include "vask/client_start.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"
#include "runtime/codes.h"

// Works through hstTbl one pass at a time under hHistoryCycleMutex. historyCycle applies the
// throttle, opens any change of day and hands the positions in turn to cycleRecord. That prepares
// the shared call block under the table mutex, calls the module with that mutex released, and
// passes the outcome to store or failed, which take the mutex again. The change of day is closed
// after the loop, followed by the manifests and the scavenger.
int gHstIsCycling = 0;
std::atomic<int> gHistoryCycleNeedsScheduler{-1};

namespace {

namespace fmt = vask::fmt;
using namespace vask::codes;
constexpr long manifestDelay = 60;      // s after the start
constexpr long homeManifestDelay = 30;  // s after the start

// One din and one dout serve all records, so a result must be stored before prepareCall runs for
// the next record.
struct CycleState {
    double lastCycleTime = 0;  // of the last pass not throttled
    bool homeManifestDone = false;
    DTYPE din{};
    DTYPE dout{};
};
CycleState cycle;

bool throttled(double now)
{
    const double since = now - cycle.lastCycleTime;
    // The gap is capped at 65535 s, which also covers a lastCycleTime of 0, where it would be the
    // whole time since the epoch. With a minimum rate of 1000 ms and a tick of 100, a gap of 0.95
    // s goes ahead and one of 0.85 s is throttled.
    const long long ms = since > 65535 ? 65535000LL : static_cast<long long>(since * 1000);
    if (ms < minHistoryPollingRate - gSystemTick)
        return true;
    cycle.lastCycleTime = now;
    return false;
}

bool isDue(const HistoryRecord& r, double now)
{
    double t = r.timeStamps[r.head];
    if (t == 0)
        t = now - r.pollingRate / 1000.0;
    // The unsigned cast makes a stamp ahead of now count as long overdue: 2 s ahead gives -2000,
    // which wraps to 4294965296. A clock set back therefore does not stall the record until time
    // catches up.
    std::uint32_t elapsed = static_cast<std::uint32_t>(static_cast<long long>((now - t) * 1000));
    if (r.appended)
        elapsed = 2u * static_cast<std::uint32_t>(r.pollingRate);
    return elapsed >= static_cast<std::uint32_t>(r.pollingRate - gSystemTick);
}

void prepareCall(HistoryRecord& r, int next)
{
    DTYPE& out = cycle.dout;
    out = DTYPE{};
    out.elemCount = static_cast<std::uint32_t>(r.dataSize);
    out.format = static_cast<std::int16_t>(512 + r.dataFormat);
    std::memcpy(out.tag, r.tag, sizeof out.tag);
    out.data = r.usesDataPool ? static_cast<DataPoolEntry*>(r.data)[next].buffer
                              : static_cast<unsigned char*>(r.data) + static_cast<long long>(next) * r.pointSize;
    // The stamps are preset so that store can tell whether the module supplied its own: an
    // unchanged value means it did not.
    out.timeStamp = gServerDataTimeStamp;
    out.sysStamp = gSystemDataStamp;
    out.dataStamp = 0;
    r.lastCallTime = gServerDataTimeStamp;
    gServerCycleState = 14;
}

void failed(HistoryRecord& r, int slot, int cc)
{
    if (vaskDebug || hstdbg)
        dbglog("HIST: (%d) %.64s %.64s : <%d> %.32s", slot, r.device, r.property, cc, cc2str(cc));
    // These two count as temporary: appended stays set, so a reading it forced is still due on the
    // next pass.
    if (cc == cc_operation_busy || cc == cc_call_not_ready) {
        cycle.lastCycleTime = 0;  // the next pass is not throttled
        return;
    }
    WaitForMutex(hHistoryTableMutex, -1);
    if (cc != cc_link_timeout && gHstDeactivateOnError) {
        r.depthShort = -1;
        feclogEx(1, "HIST: de-activating record (%d) %.64s %.64s due to error <%d> : %.32s", slot, r.device,
                 r.property, cc, cc2str(cc));
    }
    r.appended = 0;
    ReleaseSystemMutex(hHistoryTableMutex);
}

void store(HistoryRecord& r, int position, int next, double stampGiven, int sysGiven, int timeout)
{
    // If the mutex is not obtained in time, or the pool entry cannot grow, the point is dropped:
    // head stays put and the next reading fills the same slot.
    if (WaitForMutex(hHistoryTableMutex, timeout) != 0)
        return;
    const DTYPE& out = cycle.dout;
    if (!r.usesDataPool || rewireDataPool(&cycle.dout, &r, next) == 0) {
        // A stamp that is no number could never be passed by a later one: the pass's time
        // stands in for it.
        const bool own = out.timeStamp != stampGiven && std::isfinite(out.timeStamp);
        r.timeStamps[next] = own ? out.timeStamp : gServerDataTimeStamp;
        r.sysStamps[next] = out.sysStamp == sysGiven ? gSystemDataStamp.load() : out.sysStamp;
        r.usrStamps[next] = out.dataStamp;
        // Head moves once the data and all three stamps are in place, and before
        // archiveNewestPoint, which is given only the record's position.
        r.head = next;
        const bool allowed = r.filter == nullptr || r.filter->valid;
        if (hstdbg && r.filter != nullptr)
            dbglog("HIST: (%d) %.64s %.64s : filter is %s", position, r.device, r.property,
                   r.filter->valid ? "valid" : "not valid");
        if (allowed)
            archiveNewestPoint(position, true);
        r.appended = 0;
    }
    ReleaseSystemMutex(hHistoryTableMutex);
}

// One record of a pass.
void cycleRecord(int position, const std::tm& today, long now, int timeout)
{
    HistoryRecord& r = hstTbl[position];
    ExportListItem* item = getExportListItem(hstlib::Name(r.eqm, 6));
    if (item == nullptr || item->callable == 0 || __atomic_load_n(&item->idle, __ATOMIC_ACQUIRE)) {
        // A record that cannot be read is still marked as handled, or endDayChange would keep the
        // change of day open for it.
        hstlib::skipDayChange(position);
        return;
    }
    if (!r.initialized) {
        historyRecordInit(&r);
        chkMcaIntegrity(&r);
    }
    if (r.depthShort <= 0) {
        hstlib::skipDayChange(position);
        return;
    }
    // On a timeout the record is not marked, so a pending change of day is tried again for it on
    // the next pass.
    if (WaitForMutex(hHistoryTableMutex, timeout) != 0)
        return;
    // Comes before the reading, so that r.fileName already names the new day's file when the point
    // is archived.
    hstlib::changeDay(position, today, now);
    const double passTime = vask::cycleTime();
    gServerDataTimeStamp = PutDataTimeStampU(static_cast<long>(passTime),
                                             static_cast<long>((passTime - static_cast<long>(passTime)) * 1e6),
                                             gDataTimeStampOffset);
    const bool due = isDue(r, gServerDataTimeStamp);
    // Wraps at the depth: with depthShort 5, head 4 leads to slot 0.
    const int next = (r.head + 1) % r.depthShort;
    if (due)
        prepareCall(r, next);
    ReleaseSystemMutex(hHistoryTableMutex);
    if (!due)
        return;
    const double stampGiven = cycle.dout.timeStamp;
    const int sysGiven = cycle.dout.sysStamp;
    const int cc = callEqmForHistory(item, hstlib::Name(r.device, 64), hstlib::Name(r.property, 64), &cycle.dout,
                                     &cycle.din);
    r.lastCallStatus = cc;
    if (cc != 0 && !(cc & 0x4000))
        failed(r, position, cc);
    else
        store(r, position, next, stampGiven, sysGiven, timeout);
}

void writeManifests(long now)
{
    const long since = now - static_cast<long>(gSystemStartupTime);
    if (!gHstMfDumped && since > manifestDelay) {
        dumpHstManifests(gStartupDebug);
        gHstMfDumped = -1;
    }
    // Tried again on later passes while the answer is cc_operation_busy; any other result ends the
    // attempts.
    if (!cycle.homeManifestDone && since > homeManifestDelay)
        cycle.homeManifestDone = updateHstHomeManifest() != cc_operation_busy;
}

} // namespace

void historyCycle(int mode)
{
    if (ServerExitCondition != 0 || ServerWaiting)
        return;
    const int timeout = mode != 0 ? 3 * gSystemTick : gSystemTick;
    if (WaitForMutex(hHistoryCycleMutex, timeout) != 0)
        return;
    gHistoryCycleNeedsScheduler = 0;
    const double now = vask::cycleTime();
    if (mode == 0 && throttled(now)) {
        ReleaseSystemMutex(hHistoryCycleMutex);
        return;
    }
    if (!gHstIsCycling) {
        cycle.din = DTYPE{};
        cycle.din.format = fmt::null;
        gHstIsCycling = -1;
    }
    const std::time_t lasttime = static_cast<std::time_t>(now);
    std::tm today{};
    if (localtime_r(&lasttime, &today) == nullptr) {
        feclogEx(2, "HIST: historyCycle: cannot obtain localtime !");
        ReleaseSystemMutex(hHistoryCycleMutex);
        return;
    }
    hstlib::beginDayChange(today);
    // Once the server exits, no further module call: its links may be going meanwhile.
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords && ServerExitCondition == 0; ++i)
        cycleRecord(i, today, static_cast<long>(lasttime), timeout);
    hstlib::endDayChange(today);
    writeManifests(static_cast<long>(lasttime));
    // A scavenging request raised during a change of day stays in gScavengeFiles until every
    // record has changed over.
    if (gScavengeFiles.load() != 0 && !hstlib::dayChangePending())
        doLtsScavenger();
    ReleaseSystemMutex(hHistoryCycleMutex);
}

void resetHistoryCycle()
{
    // The day marks are kept by table position, so they must not outlive the table. Zeroing
    // lastCycleTime below lets the next pass through the throttle.
    hstlib::forgetDayChange();
    cycle.lastCycleTime = 0;
    cycle.homeManifestDone = false;
    gHstIsCycling = 0;
}
