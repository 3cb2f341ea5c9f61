// Standard file sets: a record's pre-allocated files of worst-case size, one a day of its
// long-term depth, made when it is registered and recycled from its outdated files.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_system.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

// A scan stops once it holds this many names; the rest wait for a rescan.
constexpr int listCapacity = 100;
// 31 characters and the terminator; the scan passes over longer names.
constexpr int nameWidth = 32;
using namespace vask::codes;
constexpr int accepted = 49;  // bytes a standard file may exceed its capacity by

// The recyclable-file list: names taken from its end.
char (*outdatedFiles)[nameWidth] = nullptr;
int nOutdatedFiles = 0;
// Nonzero when the last scan filled the list, so more outdated files may remain on disk.
int canRescanOutdatedFiles = 0;
// Files of the cutoff month, dated on or after the cutoff day, that the last scan left in use.
int nStdDailyFiles = 0;

bool validPosition(int position)
{
    return hstTbl != nullptr && position >= 0 && position < nHistoryRecords;
}

struct Depth {
    int months;
    int days;
};

// A summary record counts as one month deep, whatever its own depth fields say.
Depth depthOf(const HistoryRecord& r)
{
    return r.isSummary ? Depth{1, 0} : Depth{r.depthLong, r.depthLongDays};
}

// A failed fstat gives -1, which the callers' size > 0 tests treat like an empty file.
long long fileSize(int descriptor)
{
    struct stat info{};
    return ::fstat(descriptor, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// A file descriptor closed on every path.
struct File {
    // Negative means nothing to close.
    int fd = -1;
    ~File()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The index is passed twice, for a decimal and a hex conversion, so the format must take its
// arguments in exactly this order.
void logRecord(const char* format, const HistoryRecord& r, const char* what)
{
    feclog(format, r.index, r.index, r.eqm, r.device, r.property, what);
}

// Takes the last name of the list for the file name (and its pool file), once the list runs
// dry scanning again when the last scan had filled it.
void recycleInto(int position, const char* name)
{
    // The caller must have checked that the list is not empty and that the target name is free,
    // since the rename would replace an existing file.
    HistoryRecord& r = hstTbl[position];
    const std::string old = outdatedFiles[--nOutdatedFiles];
    if (hstlog)
        feclog("HIST: recycle history file %.32s to %.32s", old.c_str(), name);
    std::rename(hstlib::homePath(old.c_str()).c_str(), hstlib::homePath(name).c_str());
    // The pool file has to follow its data file, as the two are matched by name alone.
    if (r.usesDataPool) {
        const std::string from = hstlib::homePath(hstlib::companion(old.c_str(), "td").c_str());
        const std::string to = hstlib::homePath(hstlib::companion(name, "td").c_str());
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            feclogEx(2, "could not rename data pool file %s to %s", from.c_str(), to.c_str());
            std::perror("rename data pool file");
        }
    }
    // Recycled files now carry new names, so a new scan finds only what is left. With 250 outdated
    // files the scans give 100, 100 and 50, and the last one clears the flag.
    if (nOutdatedFiles == 0 && canRescanOutdatedFiles) {
        const Depth depth = depthOf(r);
        const int more = scanForOutdatedFiles(position, depth.months, depth.days);
        if (hstlog)
            feclog("HIST: rescanning for outdated files for rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : %d additional files",
                   r.index, r.index, r.eqm, r.device, r.property, more);
    }
}

// Whether the current file's header fits the record and the file's own date.
bool headerFits(int descriptor, const char* name, int stored, const std::tm& fileDate,
                int* cc)
{
    StdFileHeader header{};
    if (::pread(descriptor, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        feclogEx(2, "HIST: error reading local history standard file : %s", name);
        *cc = cc_file_error;
        // True here only prevents a reset; the caller sees the error in cc and gives up, leaving
        // the file as it is.
        return true;
    }
    if (header.pointSize != static_cast<std::uint32_t>(stored)) {
        feclog("HIST: needed to adjust record size in local history standard file : %s", name);
        return false;
    }
    // Never written to, so it fits any date.
    if (header.usedLength == 0 && header.lastWrite == 0)
        return true;
    const std::time_t written = header.lastWrite;
    std::tm when{};
    if (localtime_r(&written, &when) == nullptr)
        return false;
    // A recycled file still carries its old write time and fails here, which is what gets its
    // header reset. Monthly files need only year and month to agree.
    return when.tm_year == fileDate.tm_year && when.tm_mon == fileDate.tm_mon &&
           (useMonthlyHistoryFiles || when.tm_mday == fileDate.tm_mday);
}

} // namespace

// The most points one file must hold, or -20 without a usable archive rate. The rate is in
// milliseconds per point: 1000 with the default reserve gives 86400 + 1000 = 87400 points, or
// 2709400 for a monthly file.
int getWorstCaseNumRecordsInFile(const HistoryRecord* record)
{
    if (record == nullptr || record->archiveRate <= 0)
        return -20;
    const double perDay = 1000.0 / record->archiveRate * 86400 + stdWorstCaseSpillOver;
    const long long points = static_cast<long long>(perDay);
    return static_cast<int>(useMonthlyHistoryFiles ? points * 31 : points);
}

// Space for one file in each month of the depth plus the current month, in units of 1000 bytes.
// With 87400 points of 12 bytes a file takes 1048816 bytes, or 1048 units, and two months of depth
// give 3144. A depth in days alone gives 0, and the caller multiplies by 31 for daily files.
long long getWorstCaseFileSpaceSizeBlocks(const HistoryRecord* record)
{
    if (record == nullptr)
        return 0;
    const Depth depth = depthOf(*record);
    if (depth.months <= 0)
        return 0;
    const long long bytes =
        static_cast<long long>(getWorstCaseNumRecordsInFile(record)) * storedPointSize(record) + 16;
    return bytes / 1000 * (depth.months + 1);
}

int outdatedFilesLeft()
{
    return nOutdatedFiles;
}

int outdatedFilesMayRescan()
{
    return canRescanOutdatedFiles;
}

// The count and flag go with the memory, so nothing is taken from a freed list; the next scan
// allocates again.
void freeOutdatedFiles()
{
    std::free(outdatedFiles);
    outdatedFiles = nullptr;
    nOutdatedFiles = 0;
    canRescanOutdatedFiles = 0;
}

// Refills the list with the record's files dated before today less the given depth, and returns
// how many it holds, or a negative code. The list is shared by all records, so each scan discards
// what an earlier one found.
int scanForOutdatedFiles(int position, int months, int days)
{
    if (ServerExitCondition != 0)
        return -90;
    nStdDailyFiles = 0;
    if (outdatedFiles == nullptr)
        outdatedFiles = static_cast<char(*)[nameWidth]>(std::calloc(listCapacity, nameWidth));
    if (outdatedFiles == nullptr)
        return -74;
    if (!validPosition(position))
        return -63;
    nOutdatedFiles = 0;
    if (months <= 0 && days <= 0)
        return 0;
    std::tm local{};
    if (!hstlib::localNow(&local))
        return -66;
    // File names carry two-digit years, so the cutoff is kept in that form.
    int year = local.tm_year % 100;
    int month = local.tm_mon + 1 - months;
    // Five months back from March gives -2, which becomes October of the year before.
    while (month <= 0) {
        month += 12;
        --year;
    }
    int day = local.tm_mday - days;
    // Borrows the length of the preceding month: on 5 March, 10 days back is -5, and in a 28-day
    // February that becomes the 23rd.
    if (day <= 0) {
        if (--month <= 0) {
            month = 12;
            --year;
        }
        day += hstlib::daysInMonth(month - 1, local.tm_year + 1900);
    }
    const HistoryRecord& r = hstTbl[position];
    DIR* directory = ::opendir(arcDbPath);
    while (directory != nullptr && nOutdatedFiles < listCapacity) {
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr)
            break;
        const char* name = entry->d_name;
        // The length test keeps the later copy from cutting a name short, since a shortened name
        // could no longer be renamed.
        if (!hstlib::isFileOf(name, r.index) || std::strlen(name) >= nameWidth ||
            !hstlib::isLongTermFileName(name, nullptr) || !hstlib::isRegularFile(hstlib::homePath(name).c_str()))
            continue;
        // The date sits at fixed places behind the two-letter prefix: "ts240305" reads as year 24,
        // month 3, day 5.
        const int y = (name[2] - '0') * 10 + name[3] - '0';
        const int m = (name[4] - '0') * 10 + name[5] - '0';
        const int d = (name[6] - '0') * 10 + name[7] - '0';
        if (y > year || (y == year && m > month))
            continue;
        if (y == year && m == month) {
            // With a depth in months only, the whole cutoff month is still kept.
            if (days <= 0)
                continue;
            if (d >= day) {
                ++nStdDailyFiles;
                continue;
            }
        }
        std::snprintf(outdatedFiles[nOutdatedFiles++], nameWidth, "%s", name);
    }
    if (directory != nullptr)
        ::closedir(directory);
    canRescanOutdatedFiles = nOutdatedFiles == listCapacity ? -1 : 0;
    return nOutdatedFiles;
}

// Prepares the complete file set of one record. A file that fails is logged and the others are
// still tried, so 0 does not mean that each file was made.
int makeFilesForRecord(int position)
{
    std::tm local{};
    const bool haveTime = hstlib::localNow(&local);
    if (ServerExitCondition != 0)
        return 90;
    if (!validPosition(position))
        return 63;
    const HistoryRecord& r = hstTbl[position];
    const Depth depth = depthOf(r);
    if (depth.months < 0)
        return 103;
    gServerCycleState = 13;
    const int found = scanForOutdatedFiles(position, depth.months, depth.days);
    char what[40];
    // The scan reports errors as negative codes, while cc2str is given the positive form.
    if (found >= 0)
        std::snprintf(what, sizeof what, "found %d recyclable files", found);
    else
        std::snprintf(what, sizeof what, "%.32s", cc2str(-found));
    logRecord("HIST: check standard files for rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : %.32s", r, what);
    int first = 1, last = useMonthlyHistoryFiles ? 1 : 31;
    if (depth.days > 0 && haveTime && !useMonthlyHistoryFiles) {
        const int today = local.tm_mday;
        first = today - depth.days;
        last = today;
        // The window reaches back past the 1st, so its missing days become extra day numbers after
        // today. On the 5th with 10 days of depth, first is -5 and last becomes 5 + 6 = 11, giving
        // 11 files. If the scan found 4 files still in use, last is 5 + 10 - 4, again 11.
        if (first <= 0) {
            last += nStdDailyFiles > 0 ? depth.days - nStdDailyFiles : 1 - first;
            // More kept files than days of depth would pull last below today, and today's file
            // would be left out.
            if (last < today)
                last = today;
            first = 1;
        }
    }
    // m counts months back from the current one, and each month gets the same range of days.
    for (int m = 0; m <= depth.months; ++m)
        for (int d = first; d <= last; ++d)
            if (const int cc = makeStandardFiles(position, m, d))
                feclog("HIST: make local history files : %s", cc2str(cc));
    return 0;
}

// Makes one day's file, plus its pool file if the record uses one: recycles an outdated file or
// creates a new one, brings it to worst-case size and gives it a fresh header where needed.
// Returns 0 or a positive code.
int makeStandardFiles(int position, int monthsBack, int day)
{
    if (ServerExitCondition != 0)
        return 90;
    if (!validPosition(position))
        return 63;
    std::tm local{};
    if (!hstlib::localNow(&local))
        return 66;
    HistoryRecord& r = hstTbl[position];
    int month = local.tm_mon + 1 - monthsBack;
    int year = local.tm_year + 1900;
    while (month <= 0) {
        month += 12;
        --year;
    }
    const bool current = monthsBack == 0 && (useMonthlyHistoryFiles || day == local.tm_mday);
    char name[nameWidth];
    makeLtsFileName(name, &r, GetFilePrefix(position), year, month, day);
    const std::string path = hstlib::homePath(name);
    // This must come before the open below, because O_CREAT would make the name exist and nothing
    // would ever be recycled.
    if (nOutdatedFiles > 0 && outdatedFiles != nullptr && ::access(path.c_str(), F_OK) != 0)
        recycleInto(position, name);
    File file;
    file.fd = hstlib::openRegular(path.c_str(), O_RDWR | O_CREAT | O_APPEND);
    if (file.fd < 0)
        return cc_file_error;
    const int stored = storedPointSize(&r);
    const long long points = getWorstCaseNumRecordsInFile(&r);
    const long long capacity = points * stored + 16;
    r.fileCapacity = static_cast<std::int32_t>(capacity);
    const bool initialized = EquipmentModulesInitialized != 0;
    File pool;
    bool poolAccepted = false;
    bool existed = false;
    if (r.usesDataPool) {
        const std::string poolPath = hstlib::homePath(hstlib::companion(name, "td").c_str());
        pool.fd = hstlib::openRegular(poolPath.c_str(), O_RDWR | O_CREAT | O_APPEND);
        if (pool.fd < 0)
            return cc_file_error;
        const long long poolCapacity = points * r.poolEntrySize + 16;
        const long long size = fileSize(pool.fd);
        if (size > 0) {
            existed = true;
            // Once the equipment modules are initialized, any non-empty file is taken at its
            // present size. Before that, the pool must lie between its capacity and 4095 bytes
            // more.
            poolAccepted = initialized || (size >= poolCapacity && size <= poolCapacity + 4095);
            if (!poolAccepted)
                feclog("HIST: rec %d (0x%x) file pool capacity for %d records needs to be adjusted to %d records",
                       r.index, r.index, static_cast<int>(r.poolEntrySize > 0 ? (size - 16) / r.poolEntrySize : 0),
                       static_cast<int>(points));
        }
    }
    // An accepted pool file vouches for the data file too, whose size is then not looked at.
    bool allocate = !poolAccepted;
    if (!poolAccepted) {
        const long long size = fileSize(file.fd);
        if (size > 0) {
            existed = true;
            // Before initialization a record with a pool cannot pass on the data file alone; both
            // files are then sized again.
            if (initialized || (!r.usesDataPool && size >= capacity && size <= capacity + accepted))
                allocate = false;
            else
                feclog("HIST: rec %d (0x%x) file space capacity for %d records needs to be adjusted to %d records",
                       r.index, r.index, static_cast<int>((size - 16) / stored), static_cast<int>(points));
        }
    }
    if (allocate) {
        if (vaskDebug)
            dbglog("make standard local history file : %s", path.c_str());
        // Logged for day 1 only, so a month's worth of files produces one notice.
        if (day == 1) {
            feclog("HIST: creating file space for history rec %d (0x%x) (depth %d months)", r.index, r.index,
                   monthsBack);
            if (!useMonthlyHistoryFiles)
                feclog("file space includes 31 separate files per month");
            const long long blocks = getWorstCaseFileSpaceSizeBlocks(&r) * (useMonthlyHistoryFiles ? 1 : 31);
            feclog("HIST: file space for history rec %d (0x%x) requires %d blocks", r.index, r.index,
                   static_cast<int>(blocks));
        }
        if (!_stdFileSetProbe_) {
            // Extends the file with zero bytes, or cuts an oversized one down to capacity.
            if (::ftruncate(file.fd, static_cast<off_t>(capacity)) != 0)
                return cc_no_file_space;
            if (pool.fd >= 0 && ::ftruncate(pool.fd, static_cast<off_t>(points * r.poolEntrySize + 16)) != 0)
                return cc_no_file_space;
        }
    }
    bool reset = false;
    // Only the file now in use has its header checked; a file that was just created gets a new
    // header below in any case.
    if (current && existed) {
        std::tm fileDate{};
        fileDate.tm_year = year - 1900;
        fileDate.tm_mon = month - 1;
        fileDate.tm_mday = day;
        int cc = 0;
        reset = !headerFits(file.fd, name, stored, fileDate, &cc);
        if (cc != 0)
            return cc;
    }
    ::close(file.fd);
    // Stops the destructor from closing the same number again, which by then might belong to
    // another open file.
    file.fd = -1;
    // resetStats opens the file by name with its own descriptor, free of the append mode used
    // here.
    if (!existed || reset) {
        resetStats(name, stored);
        if (pool.fd >= 0)
            resetStats(hstlib::companion(name, "td").c_str(), stored);
    }
    return 0;
}
