// The decisions taken after each new point of a record: whether it goes to the long-term
// file, and whether it is also a point of interest.

#include <cmath>
#include <cstring>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/hstlib.h"
#include "vask/syslib_time.h"

namespace {

// Decides from a record's ring of recent points whether the newest one matters. The ring fills
// slots 0 to depthShort - 1, head marks the newest, and the extra slot at depthShort holds the
// value that archiving compares against. Both public functions check the record first and then
// hand two slots and a threshold function to compareByFormat, which picks the number type and lets
// compare walk the values. needToArchiveRecord answers 0 for no, 1 when due or when pooled data
// changed, and 2 for a change in value; isPointOfInterest answers -1 or 0.
enum class Change { unknown, beyond, within };

// Copies the value out, so the data need not be aligned for T.
template <typename T>
T element(const unsigned char* data, long long i)
{
    T value;
    std::memcpy(&value, data + i * static_cast<long long>(sizeof(T)), sizeof value);
    return value;
}

// Walks count values of type T (stepping over the second member of pairs): beyond at the
// first change above threshold(previous value).
template <typename T, typename Threshold>
Change compare(const unsigned char* now, const unsigned char* before, long long count, int step, bool isSigned,
               Threshold threshold)
{
    // A step of 2 looks at the first member of each pair: three pairs are six values, read at 0, 2
    // and 4.
    for (long long i = 0; i < count; i += step) {
        const float current = static_cast<float>(element<T>(now, i));
        const float previous = static_cast<float>(element<T>(before, i));
        const float change = std::fabs(current - previous);
        // The size of the previous value sets a relative threshold, so its sign is dropped: with 1
        // % and 0.5, a previous -200 allows a change of 2.5, not -1.5.
        const double reference = isSigned ? std::fabs(static_cast<double>(previous)) : static_cast<double>(previous);
        // A change equal to the threshold is still within, so zero tolerance reports any
        // difference at all. A NaN compares false and counts as within.
        if (change > threshold(reference))
            return Change::beyond;
    }
    return Change::within;
}

// Every pair of a pair format is compared: its first member, dataSize pairs of two values.
template <typename Threshold>
Change compareByFormat(const HistoryRecord& r, const unsigned char* now, const unsigned char* before,
                       Threshold threshold)
{
    const long long n = r.dataSize;
    switch (r.dataFormat) {
    case 0: return compare<double>(now, before, n, 1, true, threshold);
    case 40:  // DBLDBL
    case 61:  // DBLTIME
        return compare<double>(now, before, 2 * n, 2, true, threshold);
    case 5: return compare<float>(now, before, n, 1, true, threshold);
    case 14:  // FLTINT
    case 31:  // POINT
        return compare<float>(now, before, 2 * n, 2, true, threshold);
    case 3: return compare<std::int32_t>(now, before, n, 1, true, threshold);
    case 15: return compare<std::int32_t>(now, before, 2 * n, 2, true, threshold);  // INTINT
    case 1: return compare<std::int16_t>(now, before, n, 1, true, threshold);
    case 64: return compare<std::uint16_t>(now, before, n, 1, false, threshold);
    case 2: return compare<std::uint8_t>(now, before, n, 1, false, threshold);
    case 65: return compare<std::uint32_t>(now, before, n, 1, false, threshold);
    // No numeric comparison exists for other formats; the callers choose what that means.
    default: return Change::unknown;
    }
}

const unsigned char* slot(const HistoryRecord& r, int i)
{
    // The product is made in 64 bits so that a deep record of large points does not overflow. An i
    // of depthShort is allowed and gives the slot behind the ring.
    return static_cast<const unsigned char*>(r.data) + static_cast<long long>(i) * r.pointSize;
}

bool hasLongTermStorage(const HistoryRecord& r)
{
    return r.isSummary || r.depthLong > 0 || r.depthLongDays > 0;
}

bool hasNewestPoint(const HistoryRecord& r)
{
    return r.timeStamps != nullptr && r.data != nullptr && r.depthShort > 0 && r.head >= 0 && r.head < r.depthShort;
}

// Pool entries hold a size and a pointer, so the buffers themselves are compared. Different sizes
// are a change, two empty entries are none, and a null buffer equals only another null one.
int poolChange(const HistoryRecord& r)
{
    const auto* pool = static_cast<const DataPoolEntry*>(r.data);
    const DataPoolEntry& now = pool[r.head];
    const DataPoolEntry& last = pool[r.depthShort];
    if (now.size != last.size)
        return 1;
    if (now.size <= 0)
        return 0;
    if (now.buffer == nullptr || last.buffer == nullptr)
        return now.buffer != last.buffer ? 1 : 0;
    return std::memcmp(now.buffer, last.buffer, static_cast<std::size_t>(now.size)) != 0 ? 1 : 0;
}

} // namespace

int needToArchiveRecord(int position)
{
    const double now = makeDataTimeStamp();
    if (ServerExitCondition != 0 || hstTbl == nullptr || position < 0 || position >= nHistoryRecords)
        return 0;
    HistoryRecord& r = hstTbl[position];
    // A negative archive rate or heartbeat switches archiving off for the record.
    if (!hasLongTermStorage(r) || r.archiveRate < 0 || r.heartbeat < 0 || !hasNewestPoint(r))
        return 0;
    const double t = r.timeStamps[r.head];
    // A point no newer than the last archived one is not taken twice.
    if (r.lastArchived >= t)
        return 0;
    // Minimal storage keeps at most one point per whole second: 100.9 is dropped after 100.2.
    if (useMinimalStorage && static_cast<long long>(t) == static_cast<long long>(r.lastArchived))
        return 0;
    // With nothing archived yet, the last time is set back by one archive interval, 5 seconds for
    // a rate of 5000. This is stored in the record even if the answer turns out to be 0.
    if (r.lastArchived == 0)
        r.lastArchived = now - r.archiveRate / 1000.0;
    std::uint32_t elapsed = static_cast<std::uint32_t>(static_cast<long long>((now - r.lastArchived) * 1000));
    // Appended points do not wait for the clock: twice the rate always passes the test below.
    if (r.appended && !r.isSummary)
        elapsed = 2u * static_cast<std::uint32_t>(r.archiveRate);
    if (elapsed < static_cast<std::uint32_t>(r.archiveRate))
        return 0;
    // The heartbeat is in seconds and elapsed in milliseconds, so 900 means 900000. Once it has
    // run out the point is due even if unchanged; a heartbeat of 0 makes every point due that
    // passes the rate.
    if (static_cast<unsigned long long>(elapsed) >= 1000ull * static_cast<unsigned>(r.heartbeat) || r.isSummary)
        return 1;
    if (r.usesDataPool)
        return poolChange(r);
    const unsigned char* newest = slot(r, r.head);
    const unsigned char* last = slot(r, r.depthShort);
    const double pct = r.tolerancePct, absolute = r.toleranceAbs;
    switch (compareByFormat(r, newest, last, [&](double previous) { return previous * pct + absolute; })) {
    case Change::beyond: return 2;
    case Change::within: return 0;
    case Change::unknown: break;
    }
    // Without a numeric comparison any differing byte counts as a change.
    return std::memcmp(newest, last, static_cast<std::size_t>(r.pointSize)) != 0 ? 2 : 0;
}

int isPointOfInterest(const HistoryRecord* record)
{
    if (record == nullptr || record->poiMode == 0 || !hasNewestPoint(*record))
        return 0;
    const HistoryRecord& r = *record;
    // With head at 1 and no time in the last slot the ring has not gone round yet, and no
    // comparison is made.
    if (r.head == 1 && r.timeStamps[r.depthShort - 1] == 0)
        return 0;
    // Steps back round the ring: with depth 100 and head 0 the point before is in slot 99. With
    // depth 1 it is the point itself, which never differs.
    const int before = r.head == 0 ? r.depthShort - 1 : r.head - 1;
    const double pct = r.tolerancePct, absolute = r.toleranceAbs;
    Change change;
    // A known range gives one fixed threshold for all values, whatever the previous value was.
    if (r.poiMode == 1 && r.range > 0) {
        const float threshold = static_cast<float>(gPoiRangeFactor * r.range);
        change = compareByFormat(r, slot(r, r.head), slot(r, before), [&](double) { return threshold; });
    } else {
        // Without range and tolerance the threshold would be 0 and every change would become a
        // point of interest.
        if (r.poiMode == 1 && pct + absolute == 0)
            return 0;
        change = compareByFormat(r, slot(r, r.head), slot(r, before),
                                 [&](double previous) { return (previous * pct + absolute) * gPoiToleranceFactor; });
    }
    // Formats that cannot be compared as numbers give unknown, and so never a point of interest.
    return change == Change::beyond ? -1 : 0;
}
