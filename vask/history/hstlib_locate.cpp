// Finding the point of a time in a long-term file. The file is not trusted: every offset
// stays within the points it holds, and no point is read more than once a search.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hstlib_internal.h"
#include "vask/hstlib.h"
#include "vask/syslib_log.h"

namespace {

constexpr long long readError = -21;
constexpr long long noSuchFile = -42;

class Search {
public:
    Search(FILE* file, long long first, long long size, bool minimal, long long points)
        : file_(file), first_(first), last_(first + (points - 1) * size), size_(size), minimal_(minimal),
          budget_(points), reads_(4 * points + 16)
    {
    }

    // The time of the point at offset; false on a read error, or when no point of the file
    // has a time that is a number. A point whose time is no number takes the time of the next
    // good point after it (at the file's end: just after the last good one), so that the order
    // holds, the search ends on it only before the points of its time, and the readers skip it.
    bool timeAt(long long offset, double* t)
    {
        --budget_;
        for (long long at = offset; at <= last_; at += size_)
            if (const int read = readTime(at, t); read != 0)
                return read > 0;
        for (long long at = offset - size_; at >= first_; at -= size_)
            if (const int read = readTime(at, t); read != 0) {
                *t = std::nextafter(*t, HUGE_VAL);
                return read > 0;
            }
        return false;
    }

    // 1 a time that is a number, 0 one that is not, -1 a read error (or too many reads).
    int readTime(long long offset, double* t)
    {
        // Runs of bad points are read again by later steps: a file of little else is given up.
        if (--reads_ < 0)
            return -1;
        if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0)
            return -1;
        if (minimal_) {
            std::int32_t seconds = 0;
            if (std::fread(&seconds, sizeof seconds, 1, file_) != 1)
                return -1;
            *t = seconds;
        } else if (std::fread(t, sizeof *t, 1, file_) != 1) {
            return -1;
        }
        return std::isfinite(*t) ? 1 : 0;
    }

    // One step's read at a, also kept in read: 0, -1 a read error, 1 when the file's points
    // have all been read once (times out of order: the search ends at a point at or before t).
    int probe(long long a, double* ta, double* read)
    {
        if (budget_ <= 0)
            return 1;
        if (!timeAt(a, ta))
            return -1;
        *read = *ta;
        return 0;
    }

    // lo + whole points of (hi - lo) by fraction, kept between lo and hi.
    long long between(long long lo, long long hi, double fraction) const
    {
        const double points = static_cast<double>((hi - lo) / size_);
        const double step = std::isfinite(fraction) ? std::clamp(std::trunc(points * fraction), 0.0, points) : 0.0;
        return lo + static_cast<long long>(step) * size_;
    }

    // The offset at which the search for t ends, or -21.
    long long find(double t)
    {
        long long lo = first_, hi = last_, a = lo;
        double tlo = 0, thi = 0;
        if (!timeAt(lo, &tlo))
            return readError;
        if (tlo > t || hi == lo)
            return lo;
        if (!timeAt(hi, &thi))
            return readError;
        if (t > thi)
            return hi;
        while (hi - lo > size_) {
            if (t > thi)
                return hi;
            double read = thi;
            while (thi > tlo) {
                a = between(lo, hi, (t - tlo) / (thi - tlo));
                if (a >= hi)
                    break;
                double ta = 0;
                if (const int cc = probe(a, &ta, &read))
                    return cc < 0 ? readError : lo;
                if (ta < t)
                    break;
                hi = a;
                thi = ta;
            }
            lo = a;
            tlo = read;
            read = tlo;
            while (thi > tlo) {
                a = hi - (between(lo, hi, (thi - t) / (thi - tlo)) - lo);
                if (a <= lo)
                    break;
                double ta = 0;
                if (const int cc = probe(a, &ta, &read))
                    return cc < 0 ? readError : lo;
                if (ta > t)
                    break;
                lo = a;
                tlo = ta;
            }
            hi = a;
            thi = read;
        }
        return a;
    }

private:
    FILE* file_;
    long long first_;
    long long last_;  // the last point's offset
    long long size_;
    bool minimal_;
    long long budget_;
    long long reads_;
};

} // namespace

long long locateRecordFromLTS(char* path, int prefixPosition, const HistoryRecord* record, double t)
{
    if (path == nullptr || record == nullptr || prefixPosition < 0 ||
        static_cast<std::size_t>(prefixPosition) + 2 > std::strlen(path))
        return noSuchFile;
    bool standard = record->useStdFiles && std::strncmp(path + prefixPosition, "ts", 2) == 0;
    const long long size = storedPointSize(record);
    FILE* file = hstlib::openRegularStream(path, O_RDONLY, "rb");
    if (file == nullptr && standard) {
        std::memcpy(path + prefixPosition, "ta", 2);
        standard = false;
        file = hstlib::openRegularStream(path, O_RDONLY, "rb");
    }
    if (file == nullptr)
        return noSuchFile;
    const long long first = standard ? 16 : 0;
    struct stat info{};
    const long long held = ::fstat(::fileno(file), &info) == 0 ? (info.st_size - first) / size : 0;
    const int counted = getNumberOfRecords(file, static_cast<int>(size), standard);
    // The header's count is taken only as far as the file holds the points.
    const long long points = std::min<long long>(counted, held);
    long long answer = first;
    if (counted < 0 || held < 0)
        answer = readError;
    else if (points > 0)
        answer = Search(file, first, size, useMinimalStorage != 0, points).find(t);
    if (answer == readError)
        feclogEx(2, "HIST: error reading file %.256s", path);
    std::fclose(file);
    return answer;
}
