// Points that reach a record's ring from outside the history cycle: a module's own point,
// and the ring's points saved to the long-term file on request; and the archiving of the
// newest point that the cycle shares with them.

#include <strings.h>

#include <cmath>
#include <cstring>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/hstlib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

int findRecord(const char* module, const char* property, const char* device, int size, int format)
{
    HistoryRecord key{};
    std::strncpy(key.eqm, module, 6);
    std::memcpy(key.property, property, strnlen(property, sizeof key.property));
    std::memcpy(key.device, device, strnlen(device, sizeof key.device));
    key.dataSize = size;
    key.dataFormat = static_cast<std::uint8_t>(format % 256);
    return getHistoryTableIndex(&key, nHistoryRecords);
}

int storePoint(const char* module, const char* property, const char* device, const DTYPE* point)
{
    const int position =
        findRecord(module, property, device, static_cast<int>(point->elemCount), point->format);
    if (position < 0)
        return cc_not_allocated;
    HistoryRecord& r = hstTbl[position];
    // A data pool's entries own their buffers, and a record kept elsewhere has no ring: the
    // point is not copied over either.
    if (r.usesDataPool)
        return cc_illegal_format;
    if (r.depthShort <= 0 || r.timeStamps == nullptr || r.data == nullptr)
        return cc_not_allocated;
    if (point->timeStamp < r.timeStamps[r.head])
        return cc_out_of_sequence;
    const int next = (r.head + 1) % r.depthShort;
    r.timeStamps[next] = point->timeStamp;
    r.sysStamps[next] = point->sysStamp;
    r.usrStamps[next] = point->dataStamp;
    std::memcpy(static_cast<unsigned char*>(r.data) + static_cast<long long>(next) * r.pointSize, point->data,
                static_cast<std::size_t>(r.pointSize));
    r.appended = -1;
    r.head = next;
    archiveNewestPoint(position, false);
    return 0;
}

} // namespace

void archiveNewestPoint(int position, bool fromCycle)
{
    const int decision = needToArchiveRecord(position);
    if (decision == 0)
        return;
    // The cycle's state is the cycle's own: a module's append in its thread leaves it alone.
    if (fromCycle)
        gServerCycleState = 15;
    HistoryRecord& r = hstTbl[position];
    WriteRecordToLTS(&r, fromCycle && decision == 2 ? -1 : 0, 0);
    if (isPointOfInterest(&r))
        WriteRecordToPIF(&r);
}

int AppendHistoryData(const char* module, const char* property, const char* device, const DTYPE* point)
{
    // A stamp that is no number has no place in the ring's order, nor in a day file's.
    if (module == nullptr || property == nullptr || point == nullptr || point->data == nullptr ||
        !std::isfinite(point->timeStamp))
        return 20;
    if (device == nullptr)
        device = "#0";
    // The record is looked up under the mutex: registration may move the table meanwhile.
    if (WaitForMutex(hHistoryTableMutex, 3 * gSystemTick) != 0)
        return cc_semaphore_blocked;
    const int cc = hstTbl != nullptr ? storePoint(module, property, device, point) : cc_not_allocated;
    ReleaseSystemMutex(hHistoryTableMutex);
    return cc;
}

int SaveShortTermData(const char* module, const char* property, const char* device, void*, HistoryWindow window)
{
    if (module == nullptr || property == nullptr)
        return 20;
    if (device == nullptr)
        device = "#0";
    if (WaitForMutex(hHistoryCycleMutex, -1) != 0)
        return cc_mutex_error;
    const int position = hstTbl != nullptr ? findRecord(module, property, device, 0, 0) : -1;
    if (position < 0 || hstTbl[position].depthShort <= 0 || hstTbl[position].timeStamps == nullptr) {
        ReleaseSystemMutex(hHistoryCycleMutex);
        return cc_not_allocated;
    }
    // Readers and appends see head moved while the points are written: they wait.
    WaitForMutex(hHistoryTableMutex, -1);
    HistoryRecord& r = hstTbl[position];
    const bool stamps = window.startStamp > 0 && window.stopStamp >= window.startStamp;
    const int n = r.depthShort, h = r.head;
    int cc = 0;  // the first write's failure
    // The oldest slot is the one the module writes next: the walk starts after it.
    for (int step = 0, i = (h + 2) % n; step < n && i != h; ++step, i = (i + 1) % n) {
        const double t = r.timeStamps[i];
        if (window.startTime > t || (stamps && r.sysStamps[i] < window.startStamp))
            continue;
        if (t > window.stopTime || (stamps && r.sysStamps[i] > window.stopStamp))
            break;
        r.head = i;
        const int written = WriteRecordToLTS(&r, 0, -1);
        if (cc == 0)
            cc = written != 0 ? written : r.lastWriteStatus;
    }
    r.head = h;
    r.stsSaved = -1;
    ReleaseSystemMutex(hHistoryTableMutex);
    ReleaseSystemMutex(hHistoryCycleMutex);
    return cc;
}

int markHistoryAppended(const char* module, const char* property, const char* device)
{
    if (module == nullptr || property == nullptr)
        return 0;
    int marked = 0;
    WaitForMutex(hHistoryTableMutex, -1);
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords; ++i) {
        HistoryRecord& r = hstTbl[i];
        if (std::strncmp(r.eqm, module, 6) != 0 || strncasecmp(r.property, property, 64) != 0 ||
            (device != nullptr && device[0] != '\0' && strncasecmp(r.device, device, 64) != 0))
            continue;
        r.appended = -1;
        ++marked;
    }
    ReleaseSystemMutex(hHistoryTableMutex);
    return marked;
}

void scheduleHistoryCycle()
{
    // The lazy scheduler leaves the pass to the server cycle, unthrottled.
    gHistoryCycleNeedsScheduler = -1;
    if (!gSchedulePropertyLazy)
        historyCycle(1);
}
