// History points of a time window read back from a record's long-term files, one day (or
// month) file after another, each file given its share of the caller's capacity.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hstlib_internal.h"
#include "hstlib_read_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/hstlib.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "runtime/formats.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// A month taken as 30 days of 86400 s.
constexpr double monthSeconds = 2592000;

bool sameFileDate(const std::tm& a, const std::tm& b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && (useMonthlyHistoryFiles || a.tm_mday == b.tm_mday);
}

// The start of the next file's date: the next local midnight (the next month's first day).
double nextFileStart(const std::tm& current)
{
    // mktime normalises the overflow: 31 December becomes day 32 and so 1 January. Adding 86400 s
    // instead would miss midnight on days when the clock changes.
    std::tm next = current;
    next.tm_hour = next.tm_min = next.tm_sec = 0;
    next.tm_isdst = -1;
    if (useMonthlyHistoryFiles) {
        next.tm_mday = 1;
        ++next.tm_mon;
    } else {
        ++next.tm_mday;
    }
    return static_cast<double>(std::mktime(&next));
}

// The record of the query, copied under the table mutex: its slot, or a negated code.
int copyRecord(HistoryQuery& q, HistoryRecord* copy, int* indexCode)
{
    *indexCode = cc_out_of_range;
    // May rewrite q.index to the device's element, so the index can only be checked after this
    // call.
    const hstlib::RecordLookup found(-1, q.module, q.property, q.device, &q.index, indexCode);
    if (!found.held())
        return -85;
    int slot = found.slot();
    if (slot >= 0) {
        *copy = hstTbl[slot];
        // Without a short-term depth the slot gives way to getRemoteHistoryServer's negated
        // result. The caller tests only the sign, so a 0 lets it go on with the copy already made.
        if (copy->depthShort <= 0)
            slot = -getRemoteHistoryServer(q.module, q.property);
    }
    return slot;
}

} // namespace

// Returns the points delivered, or a negated code. Capacity 1 asks for the number of points
// instead, unless the window is a snapshot, where it means one point.
int getLTSData(HistoryQuery* query, void* output, int format, const char* tag, int capacity, HistoryWindow window,
               HistoryReadResult* stamps)
{
    if (query == nullptr || output == nullptr)
        return -20;
    format = format % 256 + 512;
    LtsReadState x;
    x.now = hstlib::nowLessOne();
    int indexCode = cc_out_of_range;
    HistoryRecord r{};  // a copy: the table may move while the files are read
    if (const int slot = copyRecord(*query, &r, &indexCode); slot < 0)
        return slot;
    const bool summary = r.isSummary != 0;
    int months = summary ? 1 : r.depthLong;
    const int days = summary ? 0 : r.depthLongDays;
    // Points times milliseconds, in seconds: 600 points at 1000 ms span 600 s. A window starting
    // within that span gets 0 from the files.
    const double span = r.depthShort * static_cast<double>(r.pollingRate) / 1000.0;
    HistoryWindow& w = query->window;
    w = window;
    if (w.startTime >= x.now - span)
        return 0;
    if (months <= 0 && days <= 0) {
        if (!r.stsSaved)
            return -cc_at_limit;
        months = 0;
    }
    const double earliest = x.now - (months + 1) * monthSeconds;
    // Only a start of 999 or less is moved up; later ones stay as given. With depthLong 2 it
    // becomes 3 * 2592000 s, or 90 days, before now.
    if (w.startTime <= 999 && w.startTime < earliest)
        w.startTime = earliest;
    if (query->index < 0)
        return query->index;
    // A summary has four elements whatever dataSize says. indexCode tells whether the index came
    // from the caller or from a device of a multi-channel record.
    if (query->index >= (summary ? 4 : r.dataSize))
        return -indexCode;
    if (capacity <= 0)
        return -cc_buffer_too_small;
    x.output = static_cast<unsigned char*>(output);
    x.format = format;
    if (tag != nullptr)
        std::memcpy(x.tag, tag, strnlen(tag, 16));
    // HISTORY output names the format it carries in its tag, so variable length is judged by that
    // one.
    const int carried = format == vask::fmt::history ? ftoi(x.tag) : format;
    x.variable = isVariableLengthFormat(carried) != 0;
    x.snapshot = hstlib::isSnapshot(w);
    x.elementSize = hstlib::outputElementSize(format, x.tag);
    if (x.elementSize < 0)
        return x.elementSize;
    x.earliest = x.now;
    const bool counting = capacity == 1 && !x.snapshot;
    const std::tm stop = hstlib::localOf(w.stopTime);
    const int windowDays = nDaysInTimeSpan(hstlib::localOf(w.startTime), stop);
    int delivered = 0, found = 0, share = 0;
    bool last = false, movedOn = false;
    double start = w.startTime;
    // One file a day of the window (or a month), and the one after it for a snapshot.
    for (int files = 0; files <= windowDays + 1 && !last && (counting || delivered < capacity); ++files) {
        const std::tm current = hstlib::localOf(start);
        const double next = nextFileStart(current);
        if (files == 0 && (sameFileDate(current, stop) || windowDays <= 0)) {
            share = capacity;
            last = true;
        } else if (!sameFileDate(current, stop)) {
            double fileDays = 1;
            // Only a file covering two days or more weighs more than one day, as a monthly file
            // does.
            if (next - start >= 172800)
                fileDays = (next - start) / 86400;
            if (capacity > 1) {
                if (isSimpleFormat(format) || x.snapshot) {
                    share = capacity;
                    last = true;
                } else if (query->sample <= 0) {
                    // share is a running total, so what one file leaves unused passes to the next.
                    // With capacity 100 over 4 days it grows 25, 50, 75; if the first file gives
                    // 10 points, the second is asked for 40. At least one point is added per file.
                    share += std::max(1, static_cast<int>(capacity * fileDays / windowDays));
                    last = share >= capacity;
                } else {
                    share = capacity;
                }
            }
        } else {
            share = capacity;
            last = true;
        }
        share = std::min(share, capacity);
        char name[32];
        makeLtsFileName(name, &r, filePrefixOf(&r), current.tm_year + 1900, current.tm_mon + 1, current.tm_mday);
        const int ask = counting ? 1 : share - delivered;
        // A negative result counts as no points and the walk goes on; only x.cc ends the read with
        // an error.
        const int n = std::max(0, loadLTSData(r, name, *query, start, w.stopTime, ask, x));
        if (x.cc != 0)
            return -x.cc;
        if (counting)
            found += n;
        else
            delivered += n;
        if (query->sample > 0)
            share = 0;
        // A snapshot that finds nothing moves on to the next file, once. The stop time is raised
        // to that file's start, since otherwise the window would end before it began.
        if (x.snapshot && n == 0 && !movedOn) {
            movedOn = true;
            last = false;
            start = next;
            w.stopTime = std::max(w.stopTime, next);
            continue;
        }
        // Elements of variable length come from one file only, the first that gives points.
        if (movedOn || (x.variable && n > 0))
            break;
        start = next;
    }
    if (!x.snapshot)
        assignNumberOfPoints(output, format, capacity, counting ? &found : &delivered, counting ? found : delivered);
    // A count has no last point, so time reports the earliest start among the files that had
    // points.
    if (counting)
        x.last.time = x.earliest;
    if (stamps != nullptr) {
        // Without a point taken the caller's stamps keep their values, except bytes, which is
        // always set.
        if (x.taken || counting)
            *stamps = x.last;
        stamps->bytes = x.position;
    }
    return counting ? found : delivered;
}
