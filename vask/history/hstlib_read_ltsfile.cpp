// The points of one long-term file within a window, thinned by a raster when the file holds
// more than the caller's share of the capacity. Points of interest kept beside the file fill
// the gaps the raster leaves. The files are read as outside bytes: a point or a pool value
// that does not fit where it claims to lie ends the file's read with the points taken so far.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hstlib_internal.h"
#include "hstlib_read_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/hstlib.h"
#include "vask/syslib_mutex.h"
#include "runtime/formats.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
constexpr long long largestPoint = 65536;      // the readers' point buffer
constexpr long long largestPoolValue = 65536;  // the server's work area
constexpr double hintGap = 2;                  // s between two points taken before hints are looked for
constexpr int hintsPerGap = 2;

struct FileCloser {
    FILE* file = nullptr;
    ~FileCloser()
    {
        if (file != nullptr)
            std::fclose(file);
    }
};

long long sizeOf(FILE* file)
{
    struct stat info{};
    return ::fstat(::fileno(file), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

long long sizeIn(const char* directory, const char* name)
{
    struct stat info{};
    char path[128 + 32 + 1];
    std::snprintf(path, sizeof path, "%.128s%.32s", directory, name);
    return ::stat(path, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

bool isPointsOfInterestFile(const char* name)
{
    return std::strncmp(name, "pi", 2) == 0;
}

class FileRead {
public:
    FileRead(LtsReadState& read, const HistoryRecord& record, HistoryQuery& query, const char* name, double start,
             double stop, int capacity)
        : x_(read), r_(record), q_(query), start_(start), stop_(stop), capacity_(capacity),
          room_(read.position + capacity)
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
        if (span > x_.now - start_)
            return 0;
        stored_ = storedPointSize(&r_);
        const int elements = summary ? 4 : r_.dataSize;
        if (stored_ - header() > largestPoint || q_.index < 0 || q_.index >= elements)
            return 0;
        const HistoryWindow& w = q_.window;
        if (x_.snapshot) {
            q_.index = 0;
            q_.sample = 0;
        }
        stamps_ = hstlib::hasStampWindow(w) && !useMinimalStorage;
        timebin_ = useMinimalStorage ? 1.0 : 0.001;
        tolerance_ = useMinimalStorage ? 1.0 : 0.5;
        lower_ = x_.snapshot && !stamps_ ? start_ - timebin_ : start_;
        poi_ = isPointsOfInterestFile(name_);
        const char* directory = poi_ || sizeIn(arcDbPath, name_) >= 0 ? arcDbPath : arcDbPathSaved;
        std::snprintf(path_, sizeof path_, "%.128s%.31s", directory, name_);
        directoryLength_ = static_cast<int>(std::strlen(directory));
        if (WaitForMutex(hDbMutex, -1) != 0)
            return 0;
        const int points = locked();
        ReleaseSystemMutex(hDbMutex);
        return points;
    }

private:
    int header() const { return hstlib::ltsHeaderBytes(); }

    int locked()
    {
        char path[sizeof path_];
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
        const bool standard = r_.useStdFiles && std::strncmp(path + directoryLength_, "ts", 2) == 0;
        const long long n = pointsBetween(first, lastAt, standard);
        if (capacity_ == 1 && !x_.snapshot) {
            if (poi_)
                return -cc_not_applicable;
            x_.last.time = stop_;
            if (n > 0)
                x_.earliest = std::min(x_.earliest, start_);
            return static_cast<int>(std::max(0LL, n));
        }
        long long raster = 1;
        if (capacity_ < n)
            raster += n / (capacity_ + 1);
        // Points of interest are read only whole, a gap's few at a time.
        if (poi_ && (raster > 1 || n == 0))
            return -cc_not_applicable;
        if (q_.sample > 0)
            raster = q_.sample;
        if (x_.snapshot)
            raster = 1;
        raster = withHints(raster, n, hintPercentage(standard));
        if (r_.usesDataPool) {
            const int recordFormat = 512 + r_.dataFormat;
            if (x_.format != vask::fmt::history && recordFormat != vask::fmt::image && !x_.snapshot) {
                x_.cc = cc_illegal_format;
                return 0;
            }
            char pool[128 + 2 + 30 + 1];
            std::snprintf(pool, sizeof pool, "%.*std%.29s", directoryLength_, path, path + directoryLength_ + 2);
            pool_.file = std::fopen(pool, "rb");
            if (pool_.file == nullptr)
                return 0;
            poolSize_ = sizeOf(pool_.file);
            poolIndex_ = q_.index;
            q_.index = 0;
        }
        if (std::fseek(file_.file, static_cast<long>(first), SEEK_SET) != 0)
            return 0;
        return loop(raster);
    }

    // The share of the file's points kept as points of interest, in percent (at least 1), or
    // 0 when they are not used: none kept, or so many that they are no hints. A standard
    // file's size is that of its points, not of the space laid out for them.
    int hintPercentage(bool standard) const
    {
        if (poi_)
            return 0;
        const long long size = standard ? getFilePosition(file_.file, -1) - 16 : sizeOf(file_.file);
        char name[32];
        std::snprintf(name, sizeof name, "pi%.29s", name_ + 2);
        const long long hints = sizeIn(arcDbPath, name);
        if (size <= 0 || hints <= 0 || hints * 10 >= size)
            return 0;
        return static_cast<int>(std::max(1LL, 100 * hints / size));
    }

    // The raster that leaves room in the capacity for the hints expected between its steps.
    long long withHints(long long raster, long long n, int percentage)
    {
        // Values of their own lengths are counted in bytes: no room is set aside for hints.
        if (raster <= 1 || percentage <= 0 || x_.variable || r_.usesDataPool)
            return raster;
        const long long expected = std::max(1LL, n * percentage / 100);
        if (3 * expected >= capacity_)
            return raster;
        hints_ = true;
        return n / (capacity_ - expected) + 1;
    }

    // The points of interest between two points taken, at most limit of them, into the
    // output after the points so far: how many.
    int readHints(double from, double to, int limit)
    {
        HistoryRecord plain = r_;
        plain.useStdFiles = 0;
        HistoryQuery query = q_;
        query.sample = std::min(0, q_.sample);
        query.window.startTime = from;
        query.window.stopTime = to;
        char name[32];
        std::snprintf(name, sizeof name, "pi%.29s", name_ + 2);
        return std::max(0, loadLTSData(plain, name, query, from, to, limit, x_));
    }

    // The time of the point at offset (it may be no number); false when it cannot be read.
    bool timeAt(long long offset, double* t)
    {
        unsigned char bytes[16];
        const std::size_t n = static_cast<std::size_t>(header());
        if (std::fseek(file_.file, static_cast<long>(offset), SEEK_SET) != 0 ||
            std::fread(bytes, 1, n, file_.file) != n)
            return false;
        *t = hstlib::stampsOfLtsPoint(bytes).time;
        return true;
    }

    // The points of the window from the located offsets on: the search ends at the window's
    // first point or a little before it, and at its last point or near it, either side.
    long long pointsBetween(long long first, long long last, bool standard)
    {
        const long long begin = standard ? 16 : 0;
        const long long end = std::min(getFilePosition(file_.file, standard), sizeOf(file_.file));
        double t = 0;
        const auto inWindow = [&](long long at) { return timeAt(at, &t) && t >= start_ && t <= stop_; };
        const auto unreadable = [&](long long at) { return !timeAt(at, &t) || !std::isfinite(t); };
        // The first point: the located one steps on past points before the start (or that
        // are no number) and back over points of the window just before it.
        while (first <= last && !inWindow(first))
            first += stored_;
        while (first - stored_ >= begin && (inWindow(first - stored_) || unreadable(first - stored_)))
            first -= stored_;
        while (first <= last && !inWindow(first))
            first += stored_;
        // The last point likewise, from the other side.
        while (last + 2 * stored_ <= end && (inWindow(last + stored_) || unreadable(last + stored_)))
            last += stored_;
        while (last >= first && !inWindow(last))
            last -= stored_;
        return last >= first ? (last - first) / stored_ + 1 : 0;
    }

    // The point's time and stamps from its header; false on a short read. The time may be no
    // number: the caller skips such a point.
    bool readPoint(std::vector<unsigned char>& point, double* t, std::int32_t* sys, std::int32_t* usr)
    {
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
        std::int64_t location[2] = {};
        std::memcpy(location, payload, sizeof location);
        const std::int64_t offset = location[0], size = location[1];
        if (offset < 0 || size <= 0 || size > largestPoolValue || offset > poolSize_ - size ||
            size < GetFormatHeaderSize(512 + r_.dataFormat))
            return false;
        value.resize(static_cast<std::size_t>(size));
        return std::fseek(pool_.file, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(value.data(), 1, value.size(), pool_.file) == value.size();
    }

    int loop(long long raster)
    {
        HistoryWindow& w = q_.window;
        const int recordFormat = r_.isSummary ? 512 : 512 + r_.dataFormat;
        hstlib::PointView view;
        view.format = recordFormat;
        view.count = r_.isSummary ? 4 - q_.index : r_.dataSize - q_.index;
        if (!r_.usesDataPool) {
            HistoryRecord shape = r_;
            if (r_.isSummary) {
                shape.dataFormat = 0;
                shape.dataSize = 4;
            }
            if (const int cc = hstlib::viewOfPoint(shape, q_.index, q_.fieldIndex, x_.format == vask::fmt::history, &view)) {
                x_.cc = cc;
                return 0;
            }
        }
        std::vector<unsigned char> point(static_cast<std::size_t>(stored_));
        std::vector<unsigned char> value;
        std::int32_t lastStamp = w.startStamp;
        long long lastAdvance = 0;
        int points = 0;
        double t = 0, previous = 0;
        std::int32_t sys = 0, usr = 0;
        while (ServerExitCondition == 0 && readPoint(point, &t, &sys, &usr)) {
            if (!std::isfinite(t))
                continue;
            // The points of interest the raster stepped over since the point taken before.
            if (hints_ && points > 0 && t > previous + hintGap) {
                const int limit = std::min(hintsPerGap, capacity_ - points - 1);
                if (limit > 0) {
                    // Not past the window's end, where this point may already lie.
                    points += readHints(previous + tolerance_, std::min(t - tolerance_, stop_), limit);
                    if (x_.cc != 0 || points >= capacity_)
                        break;
                    lastAdvance = 0;
                }
            }
            const std::int32_t stamp = w.useUserStamp ? usr : sys;
            if (x_.snapshot) {
                stop_ = std::max(stop_, t);
                w.stopStamp = std::max(w.stopStamp, stamp);
                if (stamps_ && stamp < w.startStamp)
                    continue;
            }
            if (t > stop_ || (stamps_ && stamp > w.stopStamp))
                break;
            if ((stamps_ && stamp < lastStamp) || t < lower_)
                continue;
            if (x_.taken && points > 0 && lastAdvance > 0 && std::fabs(t - x_.last.time) < timebin_) {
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
                in.elemCount = static_cast<std::uint32_t>(
                    std::max<long long>(0, static_cast<long long>(value.size()) - GetFormatHeaderSize(format)));
                if (format == vask::fmt::string || format == vask::fmt::keyvalue) {
                    in.elemCount = static_cast<std::uint32_t>(value.size());
                    if (!x_.snapshot) {
                        in.data = const_cast<char*>(hstlib::tableText(value.data(), static_cast<long long>(value.size()),
                                                                       poolIndex_));
                        in.elemCount = 1;
                        if (in.data == nullptr)
                            break;
                    }
                }
                if (x_.variable) {
                    bytes = static_cast<long long>(value.size()) + (x_.format == vask::fmt::history ? 16 : 0);
                    if (x_.position + bytes > outputBytes())
                        break;
                }
            }
            lower_ = t;
            lastStamp = stamp;
            x_.taken = true;
            x_.last = {t, sys, usr};
            DTYPE out{};
            out.format = static_cast<std::int16_t>(x_.format);
            std::memcpy(out.tag, x_.tag, 16);
            out.data = x_.output + x_.position;
            if (x_.snapshot) {
                out.elemCount = static_cast<std::uint32_t>(r_.usesDataPool ? outputBytes() - x_.position
                                                                           : std::min(r_.dataSize, capacity_));
                x_.cc = getFormattedHistoryDataSet(&out, &in, std::max(1, hstlib::recordElementSize(r_)));
                return x_.cc == 0 ? points + 1 : points;
            }
            if (q_.sample < 0 && !isInRange(&in, w.valueLow, w.valueHigh))
                continue;
            out.elemCount = static_cast<std::uint32_t>(x_.variable ? outputBytes() - x_.position - 16 : 1);
            if ((x_.cc = getFormattedHistoryDataPoint(&out, &in)) != 0)
                break;
            ++points;
            previous = t;
            x_.position += bytes;
            lastAdvance = bytes;
            if (x_.variable ? x_.position >= outputBytes() : points >= capacity_)
                break;
            if (raster > 1 && std::fseek(file_.file, static_cast<long>((raster - 1) * stored_), SEEK_CUR) != 0)
                break;
        }
        return points;
    }

    // The output's room in bytes for variable-length points: the capacity counts bytes there.
    long long outputBytes() const { return room_; }

    LtsReadState& x_;
    const HistoryRecord& r_;
    HistoryQuery& q_;
    char name_[32];
    char path_[128 + 32 + 1] = {};
    int directoryLength_ = 0;
    double start_, stop_;
    int capacity_;
    long long room_;
    long long stored_ = 0;
    bool poi_ = false;
    bool stamps_ = false;
    bool hints_ = false;
    double timebin_ = 0.001;
    double tolerance_ = 0.5;
    double lower_ = 0;
    FileCloser file_, pool_;
    long long poolSize_ = 0;
    int poolIndex_ = 0;
};

} // namespace

int loadLTSData(const HistoryRecord& record, const char* file, HistoryQuery& query, double start, double stop,
                int capacity, LtsReadState& state)
{
    if (file == nullptr)
        return 0;
    FileRead read(state, record, query, file, start, stop, capacity);
    return read.run();
}
