// The newest point of a record's long-term files, the start time a depth in points reaches
// back to, and the calendar days of a window.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "hstlib_internal.h"
#include "hstlib_read_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/hstlib.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// getLastLTSData leaves the output untouched and returns 0 for a record whose pointSize is above
// this.
constexpr long long largestPoint = 65536;
// Counted in files by getStartTimeFromDepth: with monthly files each step back is a month, not a
// day.
constexpr int daysSearched = 30;

bool hasLongDepth(const HistoryRecord& r)
{
    // openNewest counts depthLong in months; either depth alone is enough for long-term files.
    return r.depthLong > 0 || r.depthLongDays > 0;
}

// A copy of the record at slot taken under the table mutex: false when there is none.
bool copyOf(int slot, HistoryRecord* copy)
{
    // The caller works on the copy after the mutex is released, so file reads neither hold up the
    // table nor depend on it staying in place.
    WaitForMutex(hHistoryTableMutex, -1);
    const bool found = hstTbl != nullptr && slot >= 0 && slot < nHistoryRecords;
    if (found)
        *copy = hstTbl[slot];
    ReleaseSystemMutex(hHistoryTableMutex);
    return found;
}

// The slot of the record (the element index may change), copied: or a negated lookup code.
int lookUp(const char* module, const char* property, const char* device, int* index, HistoryRecord* copy)
{
    int code = cc_out_of_range;
    // found holds the table mutex until this function returns, so the copy below is taken from the
    // same table the slot was found in.
    const hstlib::RecordLookup found(-1, module, property, device, index, &code);
    // When the mutex was not obtained slot() says nothing of the record, so a code of its own is
    // returned.
    const int slot = found.held() ? found.slot() : -cc_semaphore_blocked;
    if (slot >= 0)
        *copy = hstTbl[slot];
    return slot;
}

// The day before (the month before, for monthly files).
void stepBack(std::tm& day)
{
    // From 1 March 2024 the month goes from 2 to 1 and the day becomes 29; from January it wraps
    // to December of the year before. Monthly files stay on day 1, so each call moves one whole
    // month.
    if (useMonthlyHistoryFiles || day.tm_mday <= 1) {
        if (--day.tm_mon < 0) {
            day.tm_mon = 11;
            --day.tm_year;
        }
        day.tm_mday = useMonthlyHistoryFiles ? 1 : hstlib::daysInMonth(day.tm_mon, day.tm_year);
    } else {
        --day.tm_mday;
    }
}

std::string fileOf(const HistoryRecord& r, const std::tm& day)
{
    char name[32];
    // std::tm counts years from 1900 and months from 0, while the file name takes calendar
    // numbers.
    makeLtsFileName(name, &r, filePrefixOf(&r), day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    return name;
}

// The newest file's descriptor, or -1.
int openNewest(const HistoryRecord& r)
{
    std::tm day = hstlib::localOf(hstlib::nowLessOne());
    // A depth in days adds one month, since it can reach back over a month's start. With depthLong
    // 2 and no days, the current month and the two before it are searched.
    const int months = std::max(0, r.depthLong) + (r.depthLongDays > 0 ? 1 : 0);
    for (int passed = 0; passed <= months;) {
        const int fd = ::open(hstlib::homePath(fileOf(r, day).c_str()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        const int month = day.tm_mon;
        stepBack(day);
        // Only a change of month counts, so with daily files every day of a month is tried and
        // days without a file are passed over.
        if (day.tm_mon != month)
            ++passed;
    }
    return -1;
}

// The points a file holds (a standard file's header says how many).
long long pointsIn(const HistoryRecord& r, const std::string& name)
{
    FILE* file = std::fopen(hstlib::homePath(name.c_str()).c_str(), "rb");
    if (file == nullptr)
        return 0;
    const int n = getNumberOfRecords(file, storedPointSize(&r), r.useStdFiles ? -1 : 0);
    std::fclose(file);
    // A negative result counts as no points, as does a file that cannot be opened, so callers can
    // add the numbers up.
    return std::max(0, n);
}

double midnightOf(std::tm day)
{
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving applies at that midnight; the flag carried
    // over from another hour could shift the result by an hour.
    day.tm_isdst = -1;
    return static_cast<double>(std::mktime(&day));
}

// The last point's value, elements index on, into count elements of format.
int convert(const HistoryRecord& r, const unsigned char* value, int index, void* output, int format, int count)
{
    const int recordFormat = 512 + r.dataFormat;
    // No more elements than the point holds from index on: dataSize 10, index 7 and count 5 give
    // 3. The caller must have checked that index lies within dataSize.
    const int n = std::min(r.dataSize - index, count);
    const int size = std::max(1, hstlib::recordElementSize(r));
    DTYPE src{};
    src.elemCount = static_cast<std::uint32_t>(n);
    src.format = static_cast<std::int16_t>(recordFormat);
    std::memcpy(src.tag, r.tag, sizeof r.tag);
    // The source starts at the wanted element. The cast only fits the DTYPE field; the stored
    // value is read from here.
    src.data = const_cast<unsigned char*>(value) + static_cast<long long>(index) * size;
    switch (format) {
    case 512: case 513: case 515: case 517: case 518: case 576: case 577: case 578:
        return GetValuesAsAny(&src, output, format, GetFormatSize(format), n, 0);
    case 516: case 520: case 521: case 525: case 531: case 536: case 548: case 569:
        return GetValuesAsStringEx(&src, output, format, n, 0);
    default: break;
    }
    // Other formats are copied as stored, which needs the record's own format and room for the
    // whole point. With pointSize 40 and 8-byte elements a count of 4 offers only 32 bytes, so
    // nothing is written and the result is 0.
    if (GetFormatHeaderSize(format) > 0 || format != recordFormat ||
        static_cast<long long>(count) * size < r.pointSize)
        return 0;
    std::memcpy(output, value, static_cast<std::size_t>(r.pointSize));
    return 0;
}

} // namespace

// Days touched by the window, both end days included: whole months are added up, then the days
// after stop and before start are taken off. From 30 January to 2 February 2024 that is 31 + 29 -
// 27 - 29 = 4. A stop date before the start date gives zero or less, which getLTSData relies on.
int nDaysInTimeSpan(const std::tm& start, const std::tm& stop)
{
    int days = 0;
    int year = start.tm_year, month = start.tm_mon;
    // A window of more than a century is not one the files can hold.
    for (int months = 0; months < 1200 && (year < stop.tm_year || (year == stop.tm_year && month <= stop.tm_mon));
         ++months) {
        days += hstlib::daysInMonth(month, year);
        if (++month == 12) {
            month = 0;
            ++year;
        }
    }
    days -= hstlib::daysInMonth(stop.tm_mon, stop.tm_year) - stop.tm_mday;
    days -= start.tm_mday - 1;
    return days;
}

// The caller owns the descriptor and must close it; -1 means no such slot or no file found.
int openMostRecentLTS(int slot)
{
    HistoryRecord r;
    return copyOf(slot, &r) ? openNewest(r) : -1;
}

// A positive depth is looked up by counting the points in the files, newest first; a negative one
// skips the files and is estimated from the polling rate. A failed look-up comes back as its
// negative code in place of a time.
double getStartTimeFromDepth(const char* module, const char* property, const char* device, int depth)
{
    const double now = hstlib::nowLessOne();
    int index = 0;
    HistoryRecord r{};
    const int slot = lookUp(module, property, device, &index, &r);
    if (slot < 0)
        return slot;
    const bool estimate = depth < 0;
    // In 64 bits: the magnitude of the most negative int is no int.
    const long long wanted = std::llabs(static_cast<long long>(depth));
    if (!estimate && (r.isSummary || r.depthLong > 0)) {
        std::tm day = hstlib::localOf(now);
        std::tm examined = day;
        long long count = 0;
        bool any = false;
        for (int d = 0; d < daysSearched; ++d) {
            const long long points = pointsIn(r, fileOf(r, day));
            if (points > 0) {
                const bool first = !any;
                any = true;
                count += points;
                // The file that goes beyond the depth is left out, unless it is the first with
                // points. For 100 points with 60 today and 80 yesterday the sum is 140, so the
                // start is today's midnight.
                if (count > wanted)
                    return midnightOf(first ? day : examined);
            }
            examined = day;
            // An exact match takes this file in: 60 today and 40 yesterday for 100 points give
            // yesterday's midnight. Without any, depth 0 would match on an empty day before a
            // point was seen.
            if (count == wanted && any)
                return midnightOf(day);
            stepBack(day);
        }
        // The files searched hold fewer points than wanted, so the start is the oldest date
        // examined.
        if (any)
            return midnightOf(examined);
    }
    return now - std::min<double>(r.pollingRate * static_cast<double>(wanted) / 1000.0, r.depthShort);
}

// Errors are returned as positive codes. A 0 does not prove that a value was written: points too
// large, a null output or an index outside the record also give 0 and leave stamps untouched.
int getLastLTSData(int slot, int index, void* output, int format, int count, HistoryReadResult* stamps)
{
    if (count <= 0)
        return cc_buffer_too_small;
    if (hstTbl == nullptr)
        return cc_not_allocated;
    if (ServerExitCondition != 0)
        return cc_server_not_responding;
    HistoryRecord r{};
    if (!copyOf(slot, &r))
        return cc_invalid_index;
    if (!hasLongDepth(r))
        return cc_invalid_data;
    if (r.pointSize > largestPoint || output == nullptr || index < 0 || index >= r.dataSize)
        return 0;
    const int fd = openNewest(r);
    if (fd < 0)
        return cc_file_error;
    FILE* file = ::fdopen(fd, "rb");
    // Once fdopen succeeds, fclose closes the descriptor too; when it fails the descriptor is
    // still ours to close.
    if (file == nullptr) {
        ::close(fd);
        return cc_file_error;
    }
    const long long stored = storedPointSize(&r);
    std::vector<unsigned char> point(static_cast<std::size_t>(stored));
    // Held from finding the end to the last read. The loop leaves by break, not return, so that
    // the release below is always reached.
    WaitForMutex(hDbMutex, -1);
    const long long end = getFilePosition(file, r.useStdFiles ? -1 : 0);
    // The points of a standard file begin after 16 bytes. With 48-byte points and an end at 112,
    // offsets 64 and 16 are tried and -32 ends the loop.
    const long long first = r.useStdFiles ? 16 : 0;
    // The last point whose time is a number: one that is not is passed by.
    bool read = false;
    hstlib::LtsPointStamps header;
    for (long long at = end - stored; !read && at >= first; at -= stored) {
        if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
            std::fread(point.data(), 1, point.size(), file) != point.size())
            break;
        header = hstlib::stampsOfLtsPoint(point.data());
        read = std::isfinite(header.time);
    }
    ReleaseSystemMutex(hDbMutex);
    std::fclose(file);
    if (!read)
        return cc_file_error;
    // A pool record's point only says where its value lies in another file.
    const int cc = r.usesDataPool ? 0
                                  : convert(r, point.data() + hstlib::ltsHeaderBytes(), index, output,
                                            format % 256 + 512, count);
    // Stamps are filled in even when the conversion failed or the value lies in a data pool.
    if (header.time > 0 && stamps != nullptr) {
        HistoryReadResult last;
        last.time = header.time;
        last.sysStamp = header.sys;
        last.usrStamp = header.usr;
        *stamps = last;
    }
    return cc;
}

int GetLastStoredData(const char* module, const char* property, const char* device, int index, void* buffer,
                      int format, int count)
{
    return GetLastStoredDataEx(module, property, device, index, buffer, format, count, nullptr);
}

// Look-up failures are negative, later ones positive. A record without long-term depth gives 0
// here, before getLastLTSData could report it as an error.
int GetLastStoredDataEx(const char* module, const char* property, const char* device, int index, void* buffer,
                        int format, int count, double* timeStamp)
{
    HistoryRecord r{};
    const int slot = lookUp(module, property, device, &index, &r);
    if (slot < 0)
        return slot;
    if (!hasLongDepth(r))
        return 0;
    // The look-up may have replaced index with a negative device number; its magnitude is returned
    // as the code.
    if (index < 0)
        return -index;
    if (index >= r.dataSize)
        return cc_out_of_range;
    if (count <= 0)
        return cc_buffer_too_small;
    HistoryReadResult stamps;
    // The table mutex is free again by now, so getLastLTSData takes its own copy of the record by
    // slot.
    const int cc = getLastLTSData(slot, index, buffer, format, count, &stamps);
    if (cc == 0 && timeStamp != nullptr)
        *timeStamp = stamps.time;
    return cc;
}
