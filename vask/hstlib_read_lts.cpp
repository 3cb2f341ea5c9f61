// History points of a time window read back from a record's long-term files, one day (or
// month) file after another, each file given its share of the caller's capacity. The files
// are read as outside bytes: a point or a pool value that does not fit where it claims to lie
// ends the file's read with the points taken so far.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "hstlib_internal.h"
#include "hstlib_read_internal.h"
#include "syslib_neighbours.h"
#include "vask/hstlib.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"

namespace {

// Error codes kept positive here: FileRead leaves one in LtsRead::cc, and getLTSData() returns it
// negated. outOfRange is also the index code a lookup starts with.
constexpr int illegalFormat = 2, bufferTooSmall = 25, outOfRange = 37, atLimit = 118, notApplicable = 164;
constexpr long long largestPoint = 65536;  // the readers' point buffer
constexpr long long largestPoolValue = 65536;  // the server's work area
// A month is counted as 30 days: 30 * 86400 = 2592000 seconds.
constexpr double monthSeconds = 2592000;

// Closes its file on destruction, so the many early returns of FileRead need no cleanup of their
// own.
struct FileCloser {
    FILE* file = nullptr;
    ~FileCloser()
    {
        if (file != nullptr)
            std::fclose(file);
    }
};

// Returns -1 when the size cannot be had. As a pool size that rejects each pool value, since no
// offset from 0 upwards can then fit.
long long sizeOf(FILE* file)
{
    struct stat info{};
    return ::fstat(::fileno(file), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// Directory and name are joined without a separator, so the directory must end with its own slash.
bool existsIn(const char* directory, const char* name)
{
    struct stat info{};
    char path[128 + 32 + 1];
    std::snprintf(path, sizeof path, "%.128s%.32s", directory, name);
    return ::stat(path, &info) == 0;
}

// One read of a window: what runs from file to file.
struct LtsRead {
    HistoryRecord rec;  // a copy: the table may move while the files are read
    // The caller's own query, not a copy: the reads change its window, index and sample.
    HistoryQuery* q;
    unsigned char* output;
    int format;
    char tag[17] = {};
    double now;
    bool snapshot;
    bool variable;
    int elementSize;
    // Runs on across files, so a later file's points follow those of the earlier ones.
    long long position = 0;  // bytes of the output written
    double earliest;
    HistoryReadResult last;
    bool taken = false;
    // A positive error code that ends the whole read; 0 while all is well.
    int cc = 0;
};

// Reads one file's share of the window. run() checks the record, chooses the directory and takes
// the database mutex; locked() finds the offsets and opens the files; loop() converts the points
// into the shared output. Progress that must outlast the file goes into LtsRead.
class FileRead {
public:
    // room_ is the output position at which this file must stop, counted from the start of the
    // output. With 300 bytes already written and a capacity of 200 it is 500.
    FileRead(LtsRead& read, const char* name, double start, double stop, int capacity)
        : x_(read), r_(read.rec), start_(start), stop_(stop), capacity_(capacity), room_(read.position + capacity)
    {
        std::snprintf(name_, sizeof name_, "%.31s", name);
    }

    int run()
    {
        const bool summary = r_.isSummary != 0;
        const int months = summary ? 1 : r_.depthLong, days = summary ? 0 : r_.depthLongDays;
        if (start_ > stop_ || capacity_ <= 0 || r_.depthLong < 0 || (months <= 0 && days <= 0 && !summary && !r_.stsSaved))
            return 0;
        const double span = r_.depthShort * static_cast<double>(r_.pollingRate) / 1000.0;
        // The short-term memory still covers this start, so no file is read. With 600 points
        // polled every 1000 ms the span is 600 s, and a start 500 s ago gives 0 points here.
        if (span > x_.now - start_)
            return 0;
        stored_ = storedPointSize(&r_);
        const int elements = summary ? 4 : r_.dataSize;
        // A summary record has four values whatever its dataSize is, so the index is checked
        // against 4 there.
        if (stored_ - header() > largestPoint || x_.q->index < 0 || x_.q->index >= elements)
            return 0;
        HistoryWindow& w = x_.q->window;
        // A snapshot delivers the whole data set of one point, so an index or sampling step asked
        // for is dropped.
        if (x_.snapshot) {
            x_.q->index = 0;
            x_.q->sample = 0;
        }
        stamps_ = hstlib::hasStampWindow(w) && !useMinimalStorage;
        // Two points closer together than this count as the same one: a second with minimal
        // storage, otherwise a millisecond.
        timebin_ = useMinimalStorage ? 1.0 : 0.001;
        // A snapshot without stamps may also take a point up to one time bin before the start.
        lower_ = x_.snapshot && !stamps_ ? start_ - timebin_ : start_;
        // Names beginning with "pi" are looked for only in arcDbPath. Other names fall back to
        // arcDbPathSaved when arcDbPath has no such file.
        const bool poi = std::strncmp(name_, "pi", 2) == 0;
        const char* directory = poi || existsIn(arcDbPath, name_) ? arcDbPath : arcDbPathSaved;
        std::snprintf(path_, sizeof path_, "%.128s%.31s", directory, name_);
        directoryLength_ = static_cast<int>(std::strlen(directory));
        if (WaitForMutex(hDbMutex, -1) != 0)
            return 0;
        // The work is a function of its own so that each of its returns comes back here and the
        // mutex is released.
        const int points = locked(poi);
        ReleaseSystemMutex(hDbMutex);
        return points;
    }

private:
    int header() const { return hstlib::ltsHeaderBytes(); }

    int locked(bool poi)
    {
        char path[sizeof path_];
        // The locator may rewrite the name in path, so each search starts from a fresh copy of
        // path_. The name left by the second search is the one opened.
        std::memcpy(path, path_, sizeof path);
        const long long first = locateRecordFromLTS(path, directoryLength_, &r_, start_);
        std::memcpy(path, path_, sizeof path);
        const long long lastAt = locateRecordFromLTS(path, directoryLength_, &r_, stop_);
        if (first < 0 || lastAt < 0)
            return 0;
        // path holds the name the locator found (a standard file's "ta" twin).
        file_.file = std::fopen(path, "rb");
        if (file_.file == nullptr)
            return 0;
        // Judged by the name the locator left, not by the record alone: only a "ts" file of a
        // record with standard files has its first point at byte 16.
        const bool standard = r_.useStdFiles && std::strncmp(path + directoryLength_, "ts", 2) == 0;
        const long long n = pointsBetween(first, lastAt, standard);
        // A capacity of 1 asks for the number of points, not for a point: nothing is converted,
        // and the output stays untouched.
        if (capacity_ == 1 && !x_.snapshot) {
            if (poi) {
                x_.cc = notApplicable;
                return 0;
            }
            x_.last.time = stop_;
            if (n > 0)
                x_.earliest = std::min(x_.earliest, start_);
            return static_cast<int>(std::max(0LL, n));
        }
        // Thins the points so that they spread over the window instead of filling the output from
        // its start. With n = 1000 and a capacity of 100, 1000 / 101 = 9, so the step is 10 and
        // 100 points are taken.
        long long raster = 1;
        if (capacity_ < n)
            raster += n / (capacity_ + 1);
        // A positive sample is the caller's own step and replaces the computed one.
        if (x_.q->sample > 0)
            raster = x_.q->sample;
        if (x_.snapshot)
            raster = 1;
        // A pooled point holds only where its value lies; the value itself is in a second file.
        // Such values convert only to HISTORY, unless the record is an IMAGE or a snapshot is
        // wanted.
        if (r_.usesDataPool) {
            const int recordFormat = 512 + r_.dataFormat;
            if (x_.format != hstlib::HISTORY && recordFormat != hstlib::IMAGE && !x_.snapshot) {
                x_.cc = illegalFormat;
                return 0;
            }
            char pool[128 + 2 + 30 + 1];
            // The pool file lies beside the point file, with the first two characters of the name
            // replaced by "std".
            std::snprintf(pool, sizeof pool, "%.*std%.29s", directoryLength_, path, path + directoryLength_ + 2);
            pool_.file = std::fopen(pool, "rb");
            if (pool_.file == nullptr)
                return 0;
            poolSize_ = sizeOf(pool_.file);
            poolIndex_ = x_.q->index;
            x_.q->index = 0;
        }
        // pointsBetween() moved only its own copies of the offsets, so reading starts at the
        // located point, and loop() passes over points before the lower bound.
        if (std::fseek(file_.file, static_cast<long>(first), SEEK_SET) != 0)
            return 0;
        return loop(raster);
    }

    // The time of the point at offset (it may be no number); false when it cannot be read.
    bool timeAt(long long offset, double* t)
    {
        // Holds the point header alone, so ltsHeaderBytes() must not exceed 16. The name hides the
        // method, hence the this-> below.
        unsigned char header[16];
        const std::size_t bytes = static_cast<std::size_t>(this->header());
        if (std::fseek(file_.file, static_cast<long>(offset), SEEK_SET) != 0 ||
            std::fread(header, 1, bytes, file_.file) != bytes)
            return false;
        *t = hstlib::stampsOfLtsPoint(header).time;
        return true;
    }

    // The points of the window from the located offsets on: the search ends at the window's
    // first point or a little before it, and at its last point or near it, either side.
    long long pointsBetween(long long first, long long last, bool standard)
    {
        // The backward walk must not enter the 16 bytes before a standard file's first point.
        const long long begin = standard ? 16 : 0;
        const long long end = std::min(getFilePosition(file_.file, standard), sizeOf(file_.file));
        double t = 0;
        // A time that is no number fails both comparisons and so counts as outside the window.
        const auto inWindow = [&](long long at) { return timeAt(at, &t) && t >= start_ && t <= stop_; };
        const auto unreadable = [&](long long at) { return !timeAt(at, &t) || !std::isfinite(t); };
        // The first point: the located one steps on past points before the start (or that
        // are no number) and back over points of the window just before it.
        while (first <= last && !inWindow(first))
            first += stored_;
        // Unreadable points are stepped over here, or one of them would hide good points lying
        // before it.
        while (first - stored_ >= begin && (inWindow(first - stored_) || unreadable(first - stored_)))
            first -= stored_;
        // The backward walk may have stopped on an unreadable point, so the offset moves forward
        // again to one inside the window.
        while (first <= last && !inWindow(first))
            first += stored_;
        // The last point likewise, from the other side.
        while (last + 2 * stored_ <= end && (inWindow(last + stored_) || unreadable(last + stored_)))
            last += stored_;
        while (last >= first && !inWindow(last))
            last -= stored_;
        // Both ends count: with 20-byte points, offsets 16 to 76 give 60 / 20 + 1 = 4 points.
        // Crossed offsets mean none.
        return last >= first ? (last - first) / stored_ + 1 : 0;
    }

    // The point's time and stamps from its header; false on a short read. The time may be no
    // number: the caller skips such a point.
    bool readPoint(std::vector<unsigned char>& point, double* t, std::int32_t* sys, std::int32_t* usr)
    {
        // The buffer is exactly one stored point long, so each read leaves the file at the next
        // point.
        if (std::fread(point.data(), 1, point.size(), file_.file) != point.size())
            return false;
        const hstlib::LtsPointStamps stamps = hstlib::stampsOfLtsPoint(point.data());
        *t = stamps.time;
        *sys = stamps.sys;
        *usr = stamps.usr;
        return true;
    }

    // The pool value a point names, checked against the pool file: false when it does not fit.
    bool poolValue(const unsigned char* payload, std::vector<unsigned char>& value)
    {
        // The payload starts with two 64-bit numbers, the value's offset in the pool file and then
        // its size in bytes.
        std::int64_t location[2] = {};
        std::memcpy(location, payload, sizeof location);
        const std::int64_t offset = location[0], size = location[1];
        // The size is subtracted from the file size rather than added to the offset, so a huge
        // offset cannot overflow the sum. In a pool of 1000 bytes a value of 200 may start at 800
        // at the latest. A value shorter than its format's header is refused too.
        if (offset < 0 || size <= 0 || size > largestPoolValue || offset > poolSize_ - size ||
            size < GetFormatHeaderSize(512 + r_.dataFormat))
            return false;
        value.resize(static_cast<std::size_t>(size));
        return std::fseek(pool_.file, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(value.data(), 1, value.size(), pool_.file) == value.size();
    }

    // Converts points from the current file position on and returns how many this file gave. It
    // ends at the window's end, at a short read, when the output is full, on an error, or when the
    // server stops.
    int loop(long long raster)
    {
        HistoryWindow& w = x_.q->window;
        const int recordFormat = r_.isSummary ? 512 : 512 + r_.dataFormat;
        hstlib::PointView view;
        view.format = recordFormat;
        view.count = r_.isSummary ? 4 - x_.q->index : r_.dataSize - x_.q->index;
        if (!r_.usesDataPool) {
            // Summary points are stored as four values of format 512 whatever the record's own
            // format is, so the view is worked out on an altered copy.
            HistoryRecord shape = r_;
            if (r_.isSummary) {
                shape.dataFormat = 0;
                shape.dataSize = 4;
            }
            if (const int cc = hstlib::viewOfPoint(shape, x_.q->index, x_.q->fieldIndex, x_.format == hstlib::HISTORY,
                                                   &view)) {
                x_.cc = cc;
                return 0;
            }
        }
        std::vector<unsigned char> point(static_cast<std::size_t>(stored_));
        std::vector<unsigned char> value;
        // Starting from the window's first stamp makes the one comparison below serve as lower
        // bound and, after the first point, as order check.
        std::int32_t lastStamp = w.startStamp;
        long long lastAdvance = 0;
        int points = 0;
        double t = 0;
        std::int32_t sys = 0, usr = 0;
        while (ServerExitCondition == 0 && readPoint(point, &t, &sys, &usr)) {
            // The read has already moved on by one point, so skipping needs no seek.
            if (!std::isfinite(t))
                continue;
            const std::int32_t stamp = w.useUserStamp ? usr : sys;
            if (x_.snapshot) {
                // The end moves along with the point, so the end test below cannot stop a
                // snapshot: it takes the first point that passes the lower bound, however late it
                // is.
                stop_ = std::max(stop_, t);
                w.stopStamp = std::max(w.stopStamp, stamp);
                if (stamps_ && stamp < w.startStamp)
                    continue;
            }
            // Points are expected in time order, so the first one past the end finishes the file.
            if (t > stop_ || (stamps_ && stamp > w.stopStamp))
                break;
            if ((stamps_ && stamp < lastStamp) || t < lower_)
                continue;
            // The previous point falls into the same time bin, so its place in the output is given
            // back for this one. With a bin of 1 s, a point at 10.4 takes the place of one at
            // 10.0. The first point of a file is not compared with the file before.
            if (x_.taken && points > 0 && std::fabs(t - x_.last.time) < timebin_) {
                x_.position -= lastAdvance;
                --points;
            }
            DTYPE in{};
            in.timeStamp = t;
            in.sysStamp = sys;
            in.dataStamp = usr;
            std::memcpy(in.tag, r_.tag, sizeof r_.tag);
            in.format = static_cast<std::int16_t>(view.format);
            in.elemCount = static_cast<std::uint32_t>(std::max(0, view.count));
            in.data = point.data() + header() + view.offset;
            long long bytes = x_.elementSize;
            if (r_.usesDataPool) {
                if (!poolValue(point.data() + header(), value))
                    break;
                const int format = 512 + r_.dataFormat;
                in.format = static_cast<std::int16_t>(format);
                in.data = value.data();
                // Elements are counted as the bytes after the format's header; text tables, below,
                // count the whole value.
                in.elemCount = static_cast<std::uint32_t>(
                    std::max<long long>(0, static_cast<long long>(value.size()) - GetFormatHeaderSize(format)));
                if (format == hstlib::STRING || format == hstlib::KEYVALUE) {
                    in.elemCount = static_cast<std::uint32_t>(value.size());
                    if (!x_.snapshot) {
                        // Outside a snapshot one entry of the table is delivered, picked by the
                        // index saved in locked(). A missing entry ends the file's read.
                        in.data = const_cast<char*>(hstlib::tableText(value.data(), static_cast<long long>(value.size()),
                                                                       poolIndex_));
                        in.elemCount = 1;
                        if (in.data == nullptr)
                            break;
                    }
                }
                if (x_.variable) {
                    // A HISTORY point carries 16 bytes in front of its value; these count against
                    // the room as well.
                    bytes = static_cast<long long>(value.size()) + (x_.format == hstlib::HISTORY ? 16 : 0);
                    if (x_.position + bytes > outputBytes())
                        break;
                }
            }
            // From here on, points older than this one are skipped, which keeps the output in time
            // order.
            lower_ = t;
            lastStamp = stamp;
            x_.taken = true;
            x_.last = {t, sys, usr};
            DTYPE out{};
            out.format = static_cast<std::int16_t>(x_.format);
            std::memcpy(out.tag, x_.tag, 16);
            out.data = x_.output + x_.position;
            // One data set completes a snapshot, so it returns at once and the output position
            // does not move.
            if (x_.snapshot) {
                out.elemCount = static_cast<std::uint32_t>(r_.usesDataPool ? outputBytes() - x_.position
                                                                           : std::min(r_.dataSize, capacity_));
                x_.cc = getFormattedHistoryDataSet(&out, &in, std::max(1, hstlib::recordElementSize(r_)));
                return x_.cc == 0 ? points + 1 : points;
            }
            // A negative sample asks for a filter: only points whose value lies between the
            // window's limits are delivered.
            if (x_.q->sample < 0 && !isInRange(&in, w.valueLow, w.valueHigh))
                continue;
            out.elemCount = static_cast<std::uint32_t>(x_.variable ? outputBytes() - x_.position - 16 : 1);
            if ((x_.cc = getFormattedHistoryDataPoint(&out, &in)) != 0)
                break;
            ++points;
            x_.position += bytes;
            lastAdvance = bytes;
            // Capacity means bytes for variable-length formats and points for the others.
            if (x_.variable ? x_.position >= outputBytes() : points >= capacity_)
                break;
            // The read itself passed one point, so a step of 10 skips 9 more. Points that were not
            // delivered skip nothing.
            if (raster > 1 && std::fseek(file_.file, static_cast<long>((raster - 1) * stored_), SEEK_CUR) != 0)
                break;
        }
        return points;
    }

    // The output's room in bytes for variable-length points: the capacity counts bytes there.
    long long outputBytes() const { return room_; }

    LtsRead& x_;
    // Refers to the copy in LtsRead, which must outlive this object.
    const HistoryRecord& r_;
    char name_[32];
    char path_[128 + 32 + 1] = {};
    int directoryLength_ = 0;
    double start_, stop_;
    int capacity_;
    long long room_;
    long long stored_ = 0;
    bool stamps_ = false;
    double timebin_ = 0.001;
    double lower_ = 0;
    FileCloser file_, pool_;
    long long poolSize_ = 0;
    int poolIndex_ = 0;
};

// With monthly files, all days of a month share one file, so the day is left out of the
// comparison.
bool sameFileDate(const std::tm& a, const std::tm& b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && (useMonthlyHistoryFiles || a.tm_mday == b.tm_mday);
}

// The start of the next file's date: the next local midnight (the next month's first day).
double nextFileStart(const std::tm& current)
{
    std::tm next = current;
    next.tm_hour = next.tm_min = next.tm_sec = 0;
    // Lets mktime() work out daylight saving for the new date, as a day may have 23 or 25 hours.
    next.tm_isdst = -1;
    if (useMonthlyHistoryFiles) {
        // The day goes to 1 before the month is raised; 31 January would otherwise become 31
        // February, which mktime() turns into a day in March. It also carries month 12 into the
        // next January.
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
    if (WaitForMutex(hHistoryTableMutex, -1) != 0)
        return -85;
    *indexCode = outOfRange;
    int slot = getHstRecIdx(q.module, q.property, q.device, &q.index, indexCode);
    if (slot >= 0) {
        *copy = hstTbl[slot];
        if (copy->depthShort <= 0)
            slot = -getRemoteHistoryServer(q.module, q.property);
    }
    ReleaseSystemMutex(hHistoryTableMutex);
    return slot;
}

} // namespace

// Returns the number of points, or a negated code. The window is split by file date, each file is
// read by a FileRead, and an error in one file ends the call with its code, even when earlier
// files gave points. The caller's query is changed on the way.
int getLTSData(HistoryQuery* query, void* output, int format, const char* tag, int capacity, HistoryWindow window,
               HistoryReadResult* stamps)
{
    if (query == nullptr || output == nullptr)
        return -20;
    // Brings short and full format numbers to the same value: 3 and 515 both become 515.
    format = format % 256 + 512;
    LtsRead x{};
    x.now = hstlib::nowLessOne();
    int indexCode = outOfRange;
    if (const int slot = copyRecord(*query, &x.rec, &indexCode); slot < 0)
        return slot;
    const HistoryRecord& r = x.rec;
    const bool summary = r.isSummary != 0;
    int months = summary ? 1 : r.depthLong;
    const int days = summary ? 0 : r.depthLongDays;
    const double span = r.depthShort * static_cast<double>(r.pollingRate) / 1000.0;
    HistoryWindow& w = query->window;
    w = window;
    // A window that starts within the short-term span is not read from files.
    if (w.startTime >= x.now - span)
        return 0;
    // A record without long-term depth is still read if its short-term data are saved; it then
    // counts as 0 months, which reaches back 30 days.
    if (months <= 0 && days <= 0) {
        if (!r.stsSaved)
            return -atLimit;
        months = 0;
    }
    const double earliest = x.now - (months + 1) * monthSeconds;
    // A start of 999 or less stands for no real time and becomes the earliest one kept. A depth of
    // 2 months gives (2 + 1) * 30 = 90 days back.
    if (w.startTime <= 999 && w.startTime < earliest)
        w.startTime = earliest;
    if (query->index < 0)
        return query->index;
    if (query->index >= (summary ? 4 : r.dataSize))
        return -indexCode;
    if (capacity <= 0)
        return -bufferTooSmall;
    x.q = query;
    x.output = static_cast<unsigned char*>(output);
    x.format = format;
    if (tag != nullptr)
        std::memcpy(x.tag, tag, strnlen(tag, 16));
    // In HISTORY format the tag tells which format is carried inside, and that one decides whether
    // points vary in length.
    const int carried = format == hstlib::HISTORY ? ftoi(x.tag) : format;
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
        // A window within one file date gives that file everything. It also catches a day count of
        // 0, which the share below divides by.
        if (files == 0 && (sameFileDate(current, stop) || windowDays <= 0)) {
            share = capacity;
            last = true;
        } else if (!sameFileDate(current, stop)) {
            // A monthly file covers several days of the window and earns a share to match; below
            // two days it counts as one.
            double fileDays = 1;
            if (next - start >= 172800)
                fileDays = (next - start) / 86400;
            if (capacity > 1) {
                if (isSimpleFormat(format) || x.snapshot) {
                    share = capacity;
                    last = true;
                } else if (query->sample <= 0) {
                    // The share adds up from file to file, so what one file leaves unused passes
                    // to the next. With a capacity of 100 over 10 days it grows by 10 a day: if
                    // the first file gives 4 points, the second is asked for 20 - 4 = 16.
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
        FileRead read(x, name, start, w.stopTime, ask);
        const int n = read.run();
        if (x.cc != 0)
            return -x.cc;
        if (counting)
            found += n;
        else
            delivered += n;
        if (query->sample > 0)
            share = 0;
        // The snapshot's file had nothing at or after the start, so the next file is tried, once
        // only, with the stop moved up to that file's start.
        if (x.snapshot && n == 0 && !movedOn) {
            movedOn = true;
            last = false;
            start = next;
            w.stopTime = std::max(w.stopTime, next);
            continue;
        }
        // Variable-length points end the read after the first file that gives some.
        if (movedOn || (x.variable && n > 0))
            break;
        start = next;
    }
    if (!x.snapshot)
        assignNumberOfPoints(output, format, capacity, counting ? &found : &delivered, counting ? found : delivered);
    // A count reports the start of the first file's part that held points, or the current time if
    // none did.
    if (counting)
        x.last.time = x.earliest;
    if (stamps != nullptr) {
        // Without a point the caller's time and stamps stay as they were; the byte count is set
        // either way.
        if (x.taken || counting)
            *stamps = x.last;
        stamps->bytes = x.position;
    }
    return counting ? found : delivered;
}
