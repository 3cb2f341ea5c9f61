// Summaries of a record's short-term ring over its last seconds: average, mean deviation,
// maximum and minimum. Summary records write them to their long-term files.

#include <algorithm>
#include <cmath>

#include "hstlib_read_internal.h"
#include "vask/hstlib.h"
#include "vask/hstlib_read.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

// Wraps one ring slot in a one-element DTYPE so that GetValuesAsDouble does the conversion; the
// result counts only when *ok comes back true.
double valueAt(const HistoryRecord& r, int slot, bool* ok)
{
    DTYPE point{};
    point.elemCount = 1;
    // The record keeps just the low byte of its format (5 for 517), so 512 is added back.
    point.format = static_cast<std::int16_t>(512 + r.dataFormat);
    point.data = static_cast<unsigned char*>(r.data) + static_cast<long long>(slot) * r.pointSize;
    double value = 0;
    *ok = GetValuesAsDouble(&point, &value, 1) == 0;
    return value;
}

} // namespace

int ringSummary(const HistoryRecord* record, DSUMMARY* summary, double window)
{
    if (record == nullptr || summary == nullptr)
        return 20;
    const HistoryRecord& r = *record;
    // Structs (512 + 7) have no single number to average, and pooled records keep DataPoolEntry
    // items in data, which valueAt does not read.
    if (512 + r.dataFormat == 519 || r.usesDataPool)
        return cc_illegal_format;
    if (r.depthShort <= 1 || r.pollingRate <= 0 || r.timeStamps == nullptr || r.data == nullptr)
        return cc_no_data_in_range;
    double w = window > 0 ? window : 1.0;
    // No more than the ring spans: 600 slots at 1000 ms limit w to 600 s.
    w = std::min(w, r.depthShort * static_cast<double>(r.pollingRate) / 1000.0);
    // At 200 ms a window of 1 s gives 5 slots; one of 0.1 s gives 0 and is refused.
    int n = static_cast<int>(1000.0 / r.pollingRate * w);
    if (n <= 0)
        return cc_invalid_time_interval;
    // The slot after head is the one the module writes next: the walk never reaches it.
    n = std::min(n, r.depthShort - 1);
    const double now = makeDataTimeStamp() - r.pollingRate / 1000.0;
    double sum = 0, deviation = 0, maximum = 0, minimum = 0;
    int k = 0;
    // Oldest first, ending before head: with head 2, depth 10 and n 5 the slots are 7, 8, 9, 0, 1.
    for (int step = 0, slot = (r.head + r.depthShort - n) % r.depthShort; step < n && slot != r.head;
         ++step, slot = (slot + 1) % r.depthShort) {
        // Slots not yet written still have a zero stamp and drop out here with those older than
        // the window.
        if (slot == (r.head + 1) % r.depthShort || r.timeStamps[slot] < now - w)
            continue;
        bool ok = false;
        const double value = valueAt(r, slot, &ok);
        if (!ok)
            return cc_illegal_format;
        ++k;
        sum += value;
        maximum = k == 1 ? value : std::max(maximum, value);
        minimum = k == 1 ? value : std::min(minimum, value);
        // Each value is measured against the mean so far, not the final one: 2 then 4 add |4 - 3|
        // = 1, stored as 1 / 2.
        if (k > 1)
            deviation += std::fabs(value - sum / k);
    }
    if (k == 0)
        return cc_no_data_in_range;
    const auto middle = static_cast<std::int32_t>(now - w / 2);
    *summary = DSUMMARY{sum / k, deviation / k, maximum, minimum, middle, middle, middle, k};
    return 0;
}

int getRBSummary(int slot, DSUMMARY* summary, double window)
{
    if (hstTbl == nullptr || slot < 0 || slot >= nHistoryRecords)
        return 63;
    return ringSummary(&hstTbl[slot], summary, window);
}

int getSTSDataSummary(const char* module, const char* property, const char* device, DSUMMARY* summary, double window)
{
    int index = 0, indexCode = cc_out_of_range;
    const hstlib::RecordLookup found(gSystemTick, module, property, device, &index, &indexCode);
    if (!found.held())
        return cc_semaphore_blocked;
    const int slot = found.slot();
    // The order of the tests matters: a negative slot is a negated code and must not index hstTbl,
    // and a record without a ring goes to its remote server before its data is considered.
    int cc = 0;
    if (slot < 0)
        cc = -slot;
    else if (hstTbl[slot].depthShort <= 0)
        cc = getRemoteHistoryServer(module, property);
    else if (hstTbl[slot].usesDataPool)
        cc = cc_not_implemented;
    else if (index < 0)
        cc = -index;
    else if (index >= hstTbl[slot].dataSize)
        cc = indexCode;
    else
        cc = getRBSummary(slot, summary, window);
    return cc;
}
