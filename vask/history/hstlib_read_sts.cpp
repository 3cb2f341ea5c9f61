// History points of a time window read back from a record's short-term ring, and a module's
// preload of a ring. The ring's oldest slot is the one the module writes next, outside the
// table mutex: it is never read.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hstlib_read_internal.h"
#include "vask/hstlib.h"
#include "vask/srveng_left_runs.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

// Reads the points of a window out of a record's ring into the caller's buffer, and fills a ring
// from value/time pairs. getSTSData looks the record up, has recordOf check it, and hands it to a
// RingRead, whose run walks the slots from old to new; take tests each slot with inWindow, fetches
// it with point and converts it. The position, the last point taken and the result code are shared
// between these steps through the members. setSTSData uses the same lookup and checks but writes
// slots from 0 on and then moves the head. Both work directly on hstTbl, so the lookup must stay
// held until they finish.
class RingRead {
public:
    RingRead(const HistoryRecord& r, HistoryQuery& q, void* output, int format, const char* tag, int capacity,
             HistoryWindow w)
        : r_(r), q_(q), output_(static_cast<unsigned char*>(output)), format_(format), capacity_(capacity), w_(w)
    {
        if (tag != nullptr)
            std::memcpy(tag_, tag, strnlen(tag, 16));
    }

    // Points found or written, or a negated code.
    int run(HistoryReadResult* stamps)
    {
        // Points per second from a polling period in milliseconds: a rate of 500 gives 2, and a
        // ring of 600 slots then spans 300 s.
        const double perSecond = 1000.0 / r_.pollingRate;
        const double span = r_.depthShort / perSecond;
        if (hstdbg) {
            dbglog("HIST: looking for %.32s data from %10.4f to %10.4f in short term memory", r_.property,
                   w_.startTime, w_.stopTime);
            if (r_.usesDataPool)
                dbglog("HIST: record is using a data pool");
        }
        // The raster below is derived from the window's length, so a start far before the ring's
        // reach would make the steps much too wide.
        if (w_.startTime < w_.stopTime - span) {
            w_.startTime = w_.stopTime - span;
            if (hstdbg)
                dbglog("HIST: adjust search start time to %10.4f", w_.startTime);
        }
        const bool history = format_ == vask::fmt::history;
        hstlib::PointView view;
        if (!r_.usesDataPool)
            if (const int cc = hstlib::viewOfPoint(r_, q_.index, q_.fieldIndex, history, &view))
                return -cc;
        // The expected points per output place, rounded up only from a fraction of .25: 630 points
        // for 100 places give 7.05, so 7, while 620 give 6.95, so 6. The surplus in the second
        // case is cut off when the capacity is reached.
        int raster = static_cast<int>(0.75 + (w_.stopTime - w_.startTime) * perSecond / capacity_);
        raster = std::max(1, raster);
        if (q_.sample > 0)
            raster = q_.sample;
        // With room for one point the slots are only counted (see take), so none may be stepped
        // over. This also overrides a sample given by the query.
        if (capacity_ == 1)
            raster = 1;
        snapshot_ = hstlib::isSnapshot(w_);
        // A snapshot delivers the whole point, so the view goes back to its first element. q_
        // refers to the caller's query, which therefore has index 0 afterwards.
        if (snapshot_ && capacity_ > 1) {
            raster = 1;
            q_.index = 0;
            view.offset = 0;
            view.count = r_.dataSize;
        }
        if (hstdbg)
            dbglog("HIST: using sampling raster %d", raster);
        if (r_.usesDataPool && !history && 512 + r_.dataFormat != vask::fmt::image && !snapshot_)
            return -cc_illegal_format;
        elementSize_ = hstlib::outputElementSize(format_, tag_);
        // Pool records may go on without a fixed element size, since each entry brings its own
        // length.
        if (elementSize_ <= 0 && !r_.usesDataPool)
            return elementSize_ < 0 ? elementSize_ : -cc_illegal_format;
        const int n = r_.depthShort;
        // The head is the newest slot, so the one after it is the oldest.
        const int oldest = (r_.head + 1) % n;
        int examined = 0;
        // The walk ends on meeting the oldest slot or after about one lap. With n 10, head 4 and
        // raster 3 the oldest is 5 and slots 8, 1, 4 and 7 are examined. Slot 7 already lies past
        // the newest; the lower bound in inWindow keeps it out once a newer point has been taken.
        // A ring of one slot yields nothing.
        for (int slot = (oldest + raster) % n; slot != oldest && static_cast<long long>(raster) * examined < n;
             slot = (slot + raster) % n) {
            ++examined;
            if (!take(slot, view))
                continue;
            if (cc_ != 0 || done_)
                break;
        }
        if (hstdbg)
            dbglog("HIST: found %d records in time range (snapshot: %s)", found_, snapshot_ ? "TRUE" : "FALSE");
        if (!snapshot_)
            assignNumberOfPoints(output_, format_, capacity_, &found_, found_);
        if (cc_ != 0)
            return -cc_;
        // When no point was taken the caller's times stay as they were and only bytes is set, to
        // 0. It is set after the copy, which would otherwise overwrite it.
        if (stamps != nullptr) {
            if (taken_)
                *stamps = last_;
            stamps->bytes = position_;
        }
        // A capacity of 1 asks how many points there are, and larger ones return how many were
        // written. These differ when a value range rejects points.
        return capacity_ > 1 ? written_ : found_;
    }

private:
    bool inWindow(int slot)
    {
        const double t = r_.timeStamps[slot];
        if (t == 0)
            return false;  // never written
        const std::int32_t stamp = w_.useUserStamp ? r_.usrStamps[slot] : r_.sysStamps[slot];
        // The end moves along with each slot seen, so only the start limits a snapshot: it takes
        // the first point at or after it. w_ is a copy, so the caller's window does not change.
        if (snapshot_) {
            w_.stopTime = std::max(w_.stopTime, t);
            w_.stopStamp = std::max(w_.stopStamp, stamp);
        }
        if (hstlib::hasStampWindow(w_)) {
            const std::int32_t lower = taken_ ? lowerStamp_ : (w_.useUserStamp ? w_.useUserStamp : w_.startStamp);
            return stamp >= lower && stamp <= w_.stopStamp;
        }
        // Once a point is taken its time becomes the lower bound, which keeps the output in time
        // order when the walk wraps past the newest slot. Equal times are accepted.
        const double lower = taken_ ? last_.time : w_.startTime;
        return t >= lower && t <= w_.stopTime;
    }

    // The slot's point as the converters read it; false when it cannot be had.
    bool point(int slot, const hstlib::PointView& view, DTYPE* in, long long* bytes)
    {
        *in = DTYPE{};
        in->timeStamp = r_.timeStamps[slot];
        in->sysStamp = r_.sysStamps[slot];
        in->dataStamp = r_.usrStamps[slot];
        std::memcpy(in->tag, r_.tag, sizeof r_.tag);
        if (!r_.usesDataPool) {
            // Slots lie pointSize bytes apart, and the view's offset then leads to the element or
            // field within the slot.
            auto* value = static_cast<unsigned char*>(r_.data) + static_cast<long long>(slot) * r_.pointSize;
            in->data = value + view.offset;
            in->format = static_cast<std::int16_t>(view.format);
            in->elemCount = static_cast<std::uint32_t>(view.count);
            *bytes = elementSize_;
            return true;
        }
        const DataPoolEntry& entry = static_cast<const DataPoolEntry*>(r_.data)[slot];
        const int format = 512 + r_.dataFormat;
        in->format = static_cast<std::int16_t>(format);
        // An index picks one text out of a pooled table, while a snapshot passes the table on
        // whole.
        if ((format == vask::fmt::string || format == vask::fmt::keyvalue) && !snapshot_) {
            in->data = const_cast<char*>(hstlib::tableText(entry.buffer, entry.size, q_.index));
            in->elemCount = 1;
        } else {
            in->data = entry.buffer;
            // Other formats count the bytes after their header; the text formats below count the
            // header too.
            in->elemCount = static_cast<std::uint32_t>(std::max(0, entry.size - GetFormatHeaderSize(format)));
            if (format == vask::fmt::string || format == vask::fmt::keyvalue)
                in->elemCount = static_cast<std::uint32_t>(std::max(0, entry.size));
        }
        *bytes = entry.size + (format_ == vask::fmt::history ? 16 : 0);
        // Null when the entry has no buffer or the table has no valid text at this index; the slot
        // is then passed over like one outside the window.
        return in->data != nullptr;
    }

    // A slot examined: true when taken.
    bool take(int slot, const hstlib::PointView& view)
    {
        if (!inWindow(slot))
            return false;
        DTYPE in{};
        long long bytes = 0;
        if (!point(slot, view, &in, &bytes))
            return false;
        runReaches("history ring");
        if (hstdbg)
            dbglog("HIST: found record at %10.4f", in.timeStamp);
        // Counted before the value range is tested, so found_ can exceed written_.
        ++found_;
        taken_ = true;
        last_ = {in.timeStamp, in.sysStamp, in.dataStamp};
        lowerStamp_ = w_.useUserStamp ? in.dataStamp : in.sysStamp;
        if (capacity_ <= 1 && !snapshot_)
            return true;
        // For variable-length output the capacity is counted in bytes, otherwise in points.
        const bool variable = r_.usesDataPool && (format_ == vask::fmt::history || isVariableLengthFormat(format_));
        // A value is not cut to fit: with capacity 100 and 80 bytes used, a 10-byte entry in
        // history format needs 26 and ends the read.
        if (r_.usesDataPool && position_ + bytes > capacity_ && variable) {
            done_ = true;
            return true;
        }
        DTYPE out{};
        out.format = static_cast<std::int16_t>(format_);
        std::memcpy(out.tag, tag_, 16);
        out.data = output_ + position_;
        if (snapshot_) {
            // The room is given in elements here, but in bytes for a pool record, whose value has
            // its own length.
            out.elemCount = static_cast<std::uint32_t>(std::min(r_.dataSize, capacity_));
            if (r_.usesDataPool)
                out.elemCount = static_cast<std::uint32_t>(capacity_);
            cc_ = getFormattedHistoryDataSet(&out, &in, std::max(1, hstlib::recordElementSize(r_)));
            written_ = cc_ == 0 ? 1 : 0;
            position_ = cc_ == 0 ? bytes : 0;
            done_ = true;
            return true;
        }
        // A negative sample selects by value. A rejected point still counts as taken, and the walk
        // goes on.
        if (q_.sample < 0 && !isInRange(&in, w_.valueLow, w_.valueHigh))
            return true;
        out.elemCount = static_cast<std::uint32_t>(variable ? capacity_ - position_ - 16 : 1);
        cc_ = getFormattedHistoryDataPoint(&out, &in);
        if (cc_ != 0)
            return true;
        ++written_;
        position_ += variable ? bytes : elementSize_;
        done_ = variable ? position_ >= capacity_ : written_ >= capacity_;
        return true;
    }

    const HistoryRecord& r_;
    HistoryQuery& q_;
    unsigned char* output_;
    int format_;
    char tag_[17] = {};
    int capacity_;
    HistoryWindow w_;
    bool snapshot_ = false;
    int elementSize_ = 0;
    // cc_ holds a positive code, which run negates for its caller.
    int found_ = 0, written_ = 0, cc_ = 0;
    bool done_ = false, taken_ = false;
    // Bytes written so far, which is also where the next point goes in output_.
    long long position_ = 0;
    HistoryReadResult last_;
    std::int32_t lowerStamp_ = 0;
};

// The record of the query found (the table mutex held): its slot, or a negated code.
int recordOf(int slot, const HistoryQuery& q, int indexCode, bool redirect)
{
    // The lookup's failure is already a negative code and passes through.
    if (slot < 0)
        return slot;
    // Without a ring, a read asks for the remote history server, while a preload is refused.
    if (hstTbl[slot].depthShort <= 0)
        return redirect ? -getRemoteHistoryServer(q.module, q.property) : -cc_not_allocated;
    if (q.index < 0)
        return q.index;
    // indexCode starts as cc_out_of_range, but the lookup is given its address and may put another
    // code there.
    if (q.index >= hstTbl[slot].dataSize)
        return -indexCode;
    return slot;
}

// The double times of count value/time pairs of 16 bytes.
bool timesAreFinite(const unsigned char* pairs, int count)
{
    for (int k = 0; k < count; ++k) {
        double t = 0;
        // The time is the second half of the pair; memcpy is used because the input need not be
        // aligned for a double.
        std::memcpy(&t, pairs + static_cast<long long>(k) * 16 + 8, sizeof t);
        if (!std::isfinite(t))
            return false;
    }
    return true;
}

} // namespace

int getSTSData(HistoryQuery* query, void* output, int format, const char* tag, int capacity, HistoryWindow window,
               HistoryReadResult* stamps)
{
    if (query == nullptr || output == nullptr)
        return -20;
    int indexCode = cc_out_of_range;
    const hstlib::RecordLookup found(gSystemTick, query->module, query->property, query->device, &query->index,
                                     &indexCode);
    if (!found.held())
        return -cc_semaphore_blocked;
    const int slot = recordOf(found.slot(), *query, indexCode, true);
    if (slot < 0)
        return slot;
    // This also protects the raster calculation in run, which divides by the capacity.
    if (capacity <= 0)
        return -cc_buffer_too_small;
    // Brings the format into the range of the record formats, which are 512 plus a number: 5 and
    // 517 both become 517. The read holds a reference to the slot in hstTbl, so it must end before
    // the lookup does.
    RingRead read(hstTbl[slot], *query, output, format % 256 + 512, tag, capacity, window);
    return read.run(stamps);
}

int setSTSData(const char* module, const char* property, const char* device, int index, const void* input,
               int format, int count)
{
    if (input == nullptr)
        return -20;
    // The history cycle stores under the same mutex.
    HistoryQuery q{module, property, device, index, 0, 0, {}};
    int indexCode = cc_out_of_range;
    const hstlib::RecordLookup found(-1, module, property, device, &q.index, &indexCode);
    if (!found.held())
        return -cc_semaphore_blocked;
    const int slot = recordOf(found.slot(), q, indexCode, false);
    if (slot < 0)
        return slot;
    if (count <= 0)
        return -cc_buffer_too_small;
    HistoryRecord& r = hstTbl[slot];
    // The data of such a record is an array of pool entries, not values, so pairs cannot be copied
    // into it.
    if (r.usesDataPool)
        return -cc_not_allocated;
    const int recordFormat = 512 + r.dataFormat;
    const int in = format % 256 + 512;
    int pairSize = 0, width = 0;
    // Each record format accepts only certain pair formats, and pairSize stays 0 for the others.
    // The pairs are a 4-byte value with a 4-byte integer time, an 8-byte value with a double time,
    // or a value of width bytes with a 4-byte time.
    switch (recordFormat) {
    case 517: pairSize = in == 526 ? 8 : 0; break;
    case 515: pairSize = in == 527 ? 8 : 0; break;
    case 512: pairSize = in == 552 || in == 573 ? 16 : 0; break;
    case 521: case 525: case 531: case 548:
        width = GetFormatSize(recordFormat);
        // The size test ensures the value is as wide as the record's element: one of 2 bytes needs
        // a pair of 6, with its time at offset 2.
        pairSize = GetFormatSize(in) == width + 4 && (in == 533 || in == 534 || in == 535 || in == 549) ? width + 4 : 0;
        break;
    default: return -cc_illegal_format;
    }
    // An input that does not fit the record stores nothing: it is refused, not counted.
    if (pairSize == 0)
        return -cc_illegal_format;
    // When there are more pairs than slots the first ones are dropped: 130 pairs for a depth of
    // 100 skip 30, so the input has to run from oldest to newest.
    const int skip = std::max(0, count - r.depthShort);
    const int stored = count - skip;
    // A time that is no number has no place in the ring's order: the summary's window test
    // would take it in. The whole preload is refused, as an append of such a point is.
    if (pairSize == 16 && !timesAreFinite(static_cast<const unsigned char*>(input), count))
        return -20;
    const int elementSize = GetFormatSize(recordFormat);
    for (int k = 0; k < stored; ++k) {
        const auto* pair = static_cast<const unsigned char*>(input) + static_cast<long long>(k + skip) * pairSize;
        // Only the element at q.index is written, and the point's other elements keep their
        // values. The time belongs to the whole slot, so it is replaced for all of them.
        unsigned char* element = static_cast<unsigned char*>(r.data) + static_cast<long long>(k) * r.pointSize +
                                 static_cast<long long>(q.index) * elementSize;
        if (width > 0) {
            std::memcpy(element, pair, static_cast<std::size_t>(width));
            std::int32_t t = 0;
            std::memcpy(&t, pair + width, sizeof t);
            r.timeStamps[k] = t;
        } else if (pairSize == 16) {
            std::memcpy(element, pair, 8);
            std::memcpy(&r.timeStamps[k], pair + 8, 8);
        } else {
            std::memcpy(element, pair, 4);
            std::int32_t t = 0;
            std::memcpy(&t, pair + 4, sizeof t);
            r.timeStamps[k] = t;
        }
    }
    // The last pair stored becomes the newest point. After 40 pairs in a ring of 100 the head is
    // 39, slot 40 counts as the oldest, and a read with raster 1 starts at 41 and reaches slots 0
    // to 39 last.
    r.head = (stored - 1) % r.depthShort;
    return stored;
}
