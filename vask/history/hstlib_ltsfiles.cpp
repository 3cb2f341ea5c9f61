// The long-term files of history records: names, the standard header, writing a point and
// checking a file's length when its record is registered.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/csvlib_files.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/hstlib_read.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// A stored summary point takes this many bytes in place of the record's pointSize, so with its
// header it fills 64 bytes, or 52 in minimal storage.
constexpr int summaryBytes = 48;
constexpr long capacityWarningPause = 60;  // s

// Thin out repeated log lines, for the whole process. Failures are reported after the file
// mutex is released.
std::atomic<int> lastLoggedWriteCode{0};
long lastCapacityWarning = 0;  // under the file mutex

// A short read counts as failure, so a caller never works with a partly filled buffer.
bool readAt(FILE* file, long long offset, void* into, std::size_t n)
{
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(into, 1, n, file) == n;
}

// A file shorter than the header fails here, which callers report as a file error and not as an
// empty file.
bool readHeader(FILE* file, StdFileHeader* header)
{
    return readAt(file, 0, header, sizeof *header);
}

// Whether a standard header's used length (32 bits) can count the bytes up to the write
// position end: what it could not count is not written.
bool headerCounts(long long end)
{
    // The 16 header bytes are not part of the used length: the largest end that passes is
    // 4294967295 + 16 = 4294967311.
    return end - 16 <= static_cast<long long>(UINT32_MAX);
}

// The size is what the system knows of the file, so bytes still in the stream's buffer are missing
// from it until a flush.
long long fileSize(FILE* file)
{
    struct stat info{};
    return ::fstat(::fileno(file), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// Opens a long-term file for writing: a standard file must exist, others are appended to.
FILE* openForWriting(const char* path, bool standard)
{
    // A standard file must not be opened for appending: its header at offset 0 is rewritten after
    // each write, and append mode would send those bytes to the end.
    if (standard)
        return hstlib::openRegularStream(path, O_RDWR, "r+b");
    return hstlib::openRegularStream(path, O_RDWR | O_CREAT | O_APPEND, "a+b");
}

// Opens a file of the static area for saving points: nothing lays a standard file out there
// beforehand, so a missing one is made with an empty header.
FILE* openForSaving(const char* path, bool standard, int pointSize)
{
    if (!standard)
        return openForWriting(path, false);
    FILE* file = hstlib::openRegularStream(path, O_RDWR | O_CREAT, "r+b");
    if (file == nullptr || fileSize(file) != 0)
        return file;
    // Only an empty file gets this header, so saving again into an existing one goes on after its
    // points. The point size has to be right from the start, because getNumberOfRecords refuses a
    // file whose header names another.
    const StdFileHeader header{0, 0, static_cast<std::uint32_t>(pointSize), 0};
    if (std::fwrite(&header, sizeof header, 1, file) != 1 || std::fflush(file) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// Has to run straight after the failed open, while errno still tells its reason.
void reportOpenFailure(const char* path)
{
    if (errorDebug)
        dbglog("%s : %s", path, std::strerror(errno));
}

// A failed open of a standard file retries its pending rotation, then re-makes its files.
void recoverRotation(HistoryRecord& r)
{
    // An empty pending name means that no rotation is outstanding, so the open failed for another
    // reason and nothing is tried here.
    if (r.pendingFileName[0] == '\0')
        return;
    const hstlib::Name pending(r.pendingFileName, 32), current(r.fileName, 32);
    if (rotateHistoryFile(pending, current, &r) == 0)
        return;
    feclogEx(1, "HIST: attempt to recover from history file rotation error by re-making file records where necessary");
    // makeFilesForRecord takes a table position, which exists only for a record inside the counted
    // part of the table; for one outside it nothing is re-made.
    if (hstTbl != nullptr && &r >= hstTbl && &r < hstTbl + nHistoryRecords)
        makeFilesForRecord(static_cast<int>(&r - hstTbl));
}

// The slots to write: the newest point, after the one before it when that one is newer than
// the last archived point and the value changed.
std::vector<int> pointsToWrite(const HistoryRecord& r, int changed)
{
    // The slot before head wraps round the ring: with depthShort 10 and head 0 it is slot 9. With
    // depthShort 1 it is head itself, and the test below then leaves it out.
    const int before = r.head == 0 ? r.depthShort - 1 : r.head - 1;
    // With lastArchived 1000, the point before at 1010 and the newest at 1020, both are written,
    // oldest first, so the file keeps its time order. Had the point before been at 1000 it would
    // be in the file already, and only the newest goes out.
    if (changed && r.lastArchived > 100.0 && before != r.head && r.timeStamps[before] > r.lastArchived &&
        r.timeStamps[r.head] > r.timeStamps[before])
        return {before, r.head};
    return {r.head};
}

// The pool file of a data-pool record and its write position.
struct Pool {
    // Stays null until writePoolValue first needs it. The position then moves on in memory from
    // value to value and reaches the file's header only at the end of Writer::run.
    FILE* file = nullptr;
    long long position = 0;
    ~Pool()
    {
        if (file != nullptr)
            std::fclose(file);
    }
};

// Does one write of one record and lives no longer than that call. It expects the file mutex to be
// held and a ring whose head lies within depthShort, both of which WriteRecordToLTS sees to.
class Writer {
public:
    Writer(HistoryRecord& r, bool toStaticArea) : r_(r), standard_(r.useStdFiles != 0), saving_(toStaticArea)
    {
        directory_ = toStaticArea ? arcDbPathSaved : arcDbPath;
        std::snprintf(path_, sizeof path_, "%.128s%.32s", directory_, r.fileName);
    }
    ~Writer()
    {
        if (file_ != nullptr)
            std::fclose(file_);
    }

    // Points are written first and the headers' used lengths moved on last. If a standard file's
    // write fails half-way, its header still ends at the old points, and the next write starts
    // over the torn bytes.
    int run(int changed, bool toStaticArea)
    {
        if (toStaticArea && !makeDirectoryPath(arcDbPathSaved, 1))
            return cc_file_error;
        file_ = open(path_);
        if (file_ == nullptr) {
            reportOpenFailure(path_);
            if (standard_)
                recoverRotation(r_);
            // Even a successful recovery does not write this point: the call fails, and
            // lastArchived stays where it was.
            return cc_file_error;
        }
        const long long position = getFilePosition(file_, standard_);
        // The seek is needed even where the position would already be right: getFilePosition has
        // just read a standard header, and a C stream needs a positioning call between reading and
        // writing. Files opened for appending take their writes at the end regardless.
        if (position < 0 || std::fseek(file_, static_cast<long>(position), SEEK_SET) != 0)
            return cc_file_error;
        const std::vector<int> slots = pointsToWrite(r_, changed);
        // With a used length of 1024 the position is 1040, and two points of 64 bytes give the end
        // 1168. It is worked out beforehand so that a header that could not count it stops the
        // write before the first byte.
        const long long end =
            position + static_cast<long long>(storedPointSize(&r_)) * static_cast<long long>(slots.size());
        if (standard_ && !headerCounts(end))
            return cc_file_error;
        for (const int slot : slots)
            if (const int cc = writePoint(slot))
                return cc;
        if (standard_) {
            warnBeyondCapacity(end);
            if (const int cc = setFilePosition(file_, end))
                return cc;
            // The pool's header moves too, since the next write takes its starting place for new
            // values from there.
            if (pool_.file != nullptr)
                if (const int cc = setFilePosition(pool_.file, pool_.position))
                    return cc;
        }
        // A saved copy is no archive: the record's last archived point stays where it was.
        if (!saving_)
            rememberArchived(slots.back());
        return 0;
    }

private:
    FILE* open(const char* path) const
    {
        return saving_ ? openForSaving(path, standard_, storedPointSize(&r_)) : openForWriting(path, standard_);
    }

    // Header and payload are gathered in one buffer and go out together. For a data-pool record
    // the value itself is written to the pool file first, so the point never goes out before the
    // bytes it refers to.
    int writePoint(int slot)
    {
        std::vector<unsigned char> point;
        appendHeader(point, slot);
        if (r_.usesDataPool) {
            if (const int cc = writePoolValue(slot, point))
                return cc;
        } else if (r_.isSummary) {
            // The payload is computed from the ring instead of copied from a slot. The bytes are
            // kept as well, so that rememberArchived stores exactly what went into the file.
            DSUMMARY summary{};
            if (const int cc = ringSummary(&r_, &summary, r_.archiveRate / 1000.0))
                return cc;
            const auto* bytes = reinterpret_cast<const unsigned char*>(&summary);
            point.insert(point.end(), bytes, bytes + summaryBytes);
            std::memcpy(lastSummary_, bytes, summaryBytes);
        } else {
            // Slot 3 of 8-byte points starts at byte 24; the product is widened first so that a
            // deep ring of large points cannot overflow an int.
            const auto* value = static_cast<const unsigned char*>(r_.data) + static_cast<long long>(slot) * r_.pointSize;
            point.insert(point.end(), value, value + r_.pointSize);
        }
        return std::fwrite(point.data(), 1, point.size(), file_) == point.size() ? 0 : cc_no_file_space;
    }

    void appendHeader(std::vector<unsigned char>& point, int slot) const
    {
        // Minimal storage keeps whole seconds only: a time of 1000.75 is stored as 1000, and the
        // system and user stamps are not stored.
        if (useMinimalStorage) {
            const auto seconds = static_cast<std::int32_t>(r_.timeStamps[slot]);
            const auto* bytes = reinterpret_cast<const unsigned char*>(&seconds);
            point.insert(point.end(), bytes, bytes + sizeof seconds);
            return;
        }
        // This structure has to stay at 16 bytes, the header size that storedPointSize counts and
        // the search steps by.
        LtsRecordHeader header{r_.timeStamps[slot], r_.sysStamps[slot], r_.usrStamps[slot]};
        const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
        point.insert(point.end(), bytes, bytes + sizeof header);
    }

    // The point holds only the value's offset in the pool file and its size. A 200-byte value at
    // position 516 is stored as 516 and 200, and the next value starts at 716. These 16 bytes must
    // agree with the record's pointSize, from which run works out the file's end.
    int writePoolValue(int slot, std::vector<unsigned char>& point)
    {
        if (pool_.file == nullptr) {
            char path[128 + 2 + 30 + 1];
            // The pool file shares the rest of the record's file name: "ts250317.1f" has its
            // values in "td250317.1f".
            std::snprintf(path, sizeof path, "%.128std%.30s", directory_, r_.fileName + 2);
            pool_.file = open(path);
            if (pool_.file == nullptr)
                return cc_file_error;
            pool_.position = getFilePosition(pool_.file, standard_);
            if (pool_.position < 0)
                return cc_file_error;
        }
        const DataPoolEntry& entry = static_cast<const DataPoolEntry*>(r_.data)[slot];
        const std::int64_t location[2] = {pool_.position, entry.size};
        const auto* bytes = reinterpret_cast<const unsigned char*>(location);
        point.insert(point.end(), bytes, bytes + sizeof location);
        // An empty value writes nothing: fwrite then returns 0, which equals size, and the
        // position stays put.
        const std::size_t size = entry.size > 0 && entry.buffer != nullptr ? static_cast<std::size_t>(entry.size) : 0;
        if (standard_ && !headerCounts(pool_.position + static_cast<long long>(size)))
            return cc_file_error;
        if (std::fseek(pool_.file, static_cast<long>(pool_.position), SEEK_SET) != 0 ||
            std::fwrite(entry.buffer, 1, size, pool_.file) != size)
            return cc_no_file_space;
        pool_.position += static_cast<long long>(size);
        return 0;
    }

    void warnBeyondCapacity(long long position) const
    {
        // The capacity leaves out the 16-byte header: with 6400 the warning starts at position
        // 6417. It is only a warning, and the write goes on.
        if (position <= static_cast<long long>(r_.fileCapacity) + 16)
            return;
        const long now = static_cast<long>(vask::wallNow().tv_sec);
        // The pause is shared by all records, so a warning for one file also holds back those for
        // others until more than 60 seconds have passed.
        if (now - lastCapacityWarning <= capacityWarningPause)
            return;
        lastCapacityWarning = now;
        feclogEx(1, "HIST: record position %d in %.32s exceeds capacity %d", static_cast<int>(position), r_.fileName,
                 r_.fileCapacity);
    }

    // The ring has one slot beyond depthShort, which holds the last archived value. Its memory
    // must therefore always be laid out for depthShort + 1 entries.
    void rememberArchived(int slot)
    {
        if (r_.usesDataPool) {
            auto* pool = static_cast<DataPoolEntry*>(r_.data);
            DataPoolEntry& last = pool[r_.depthShort];
            const DataPoolEntry& value = pool[slot];
            // The buffer only grows, so most values reuse it. When realloc fails the old block is
            // still valid, and returning here leaves both the old copy and its lastArchived time,
            // which belong together.
            if (value.size > last.capacity) {
                void* grown = std::realloc(last.buffer, static_cast<std::size_t>(value.size));
                if (grown == nullptr)
                    return;
                last.buffer = grown;
                last.capacity = value.size;
            }
            last.size = value.size;
            if (value.size > 0 && value.buffer != nullptr)
                std::memcpy(last.buffer, value.buffer, static_cast<std::size_t>(value.size));
        } else {
            auto* data = static_cast<unsigned char*>(r_.data);
            unsigned char* last = data + static_cast<long long>(r_.depthShort) * r_.pointSize;
            // The smaller of the two sizes keeps the copy inside the slot when pointSize is below
            // 48.
            if (r_.isSummary)
                std::memcpy(last, lastSummary_, static_cast<std::size_t>(std::min(r_.pointSize, summaryBytes)));
            else
                std::memmove(last, data + static_cast<long long>(slot) * r_.pointSize,
                             static_cast<std::size_t>(r_.pointSize));
        }
        // Set last, once the copy is in place; pointsToWrite compares against it to tell which
        // points are already in the file.
        r_.lastArchived = r_.timeStamps[slot];
    }

    HistoryRecord& r_;
    const bool standard_;
    const bool saving_;  // into the static area
    const char* directory_;
    char path_[128 + 32 + 1];
    FILE* file_ = nullptr;
    Pool pool_;
    unsigned char lastSummary_[summaryBytes] = {};
};

void reportWriteFailure(const HistoryRecord& r, int outcome)
{
    dbglog("HIST: write record to long-term storage %.32s : %.32s", r.fileName, cc2str(outcome));
    // The exchange logs a code once until a different one comes, whichever record it is from. A
    // success in between does not reset it, so the same failure afterwards shows only in the debug
    // log.
    if (lastLoggedWriteCode.exchange(outcome) != outcome)
        feclog("HIST: write record %.32s  to %.128s: %.32s", r.fileName, arcDbPath, cc2str(outcome));
    setFileErrorAlarm(hstlib::Name(r.fileName, 32));
}

} // namespace

const char* GetFilePrefix(int position)
{
    // A position outside the counted records gets the prefix of a record without standard files,
    // not an error.
    const bool counted = hstTbl != nullptr && position >= 0 && position < nHistoryRecords;
    return filePrefixOf(counted ? &hstTbl[position] : nullptr);
}

const char* filePrefixOf(const HistoryRecord* record)
{
    // Standard files take "ts" in either storage mode, so that name does not tell whether the
    // points have the 4-byte or the 16-byte header.
    if (record != nullptr && record->useStdFiles)
        return "ts";
    return useMinimalStorage ? "ar" : "ta";
}

void makeLtsFileName(char* name, const HistoryRecord* record, const char* prefix, int year, int month, int day)
{
    // Index 31 on day 17 of month 3 in 2025 gives "ta250317.1f" with the prefix "ta", and
    // "ta250301.1f" with monthly files, where the day is fixed at 1 so that the whole month shares
    // one file.
    std::snprintf(name, 32, "%s%02d%02d%02d.%0x", prefix, year % 100, month, useMonthlyHistoryFiles ? 1 : day,
                  record->index);
}

int storedPointSize(const HistoryRecord* record)
{
    // An 8-byte point takes 24 bytes, or 12 in minimal storage. The mode is not read from the
    // file, so a file must be read in the mode it was written in.
    return (record->isSummary ? summaryBytes : record->pointSize) + (useMinimalStorage ? 4 : 16);
}

long long getFilePosition(FILE* file, int standard)
{
    if (file == nullptr)
        return -cc_file_error;
    if (!standard) {
        // Without the flush, points still in the stream's buffer would be missing from the size.
        std::fflush(file);
        return fileSize(file);
    }
    StdFileHeader header{};
    if (!readHeader(file, &header)) {
        rprtSckErr("getFilePosition", "read", -1, 0, nullptr);
        return -cc_file_error;
    }
    // The used length starts after the header, so 640 used bytes mean that the next point goes to
    // offset 656.
    return static_cast<long long>(header.usedLength) + 16;
}

int setFilePosition(FILE* file, long long position)
{
    // Only the used length and the time are replaced; the point size behind them stays. Position
    // must be at least 16, or the subtraction wraps to a huge length. The stream is left just
    // after these 8 bytes, so a caller that goes on writing has to seek first.
    const std::uint32_t head[2] = {static_cast<std::uint32_t>(position - 16),
                                   static_cast<std::uint32_t>(vask::wallNow().tv_sec)};
    if (file == nullptr || std::fseek(file, 0, SEEK_SET) != 0 || std::fwrite(head, 1, sizeof head, file) != sizeof head ||
        std::fflush(file) != 0) {
        rprtSckErr("setFilePosition", "write", -1, 0, nullptr);
        return cc_file_error;
    }
    return 0;
}

// Torn bytes at the end are not counted: 130 bytes of 64-byte points give 2. Failures are
// negative: -103 for an unusable argument or a point size other than the header's, the file error
// otherwise. A standard header's count is not compared with the file's real length, which is left
// to the caller.
int getNumberOfRecords(FILE* file, int pointSize, int standard)
{
    if (file == nullptr || pointSize <= 0)
        return -103;
    if (!standard) {
        const long long size = fileSize(file);
        return size < 0 ? -cc_file_error : static_cast<int>(size / pointSize);
    }
    StdFileHeader header{};
    if (!readHeader(file, &header))
        return -cc_file_error;
    if (header.pointSize != static_cast<std::uint32_t>(pointSize))
        return -103;
    return static_cast<int>(header.usedLength / static_cast<std::uint32_t>(pointSize));
}

// A failed write still returns 0: its code is in the record's lastWriteStatus, and a caller that
// needs to know must look there. Only a null record or a mutex that cannot be had gives another
// result.
int WriteRecordToLTS(HistoryRecord* record, int changed, int staticArea)
{
    if (record == nullptr)
        return 20;
    if (WaitForMutex(hDbMutex, -1) != 0)
        return cc_mutex_error;
    // Stands as the result when the ring is not allocated or head lies outside it, in which case
    // no file is touched.
    int outcome = cc_file_error;
    if (record->timeStamps != nullptr && record->data != nullptr && record->depthShort > 0 && record->head >= 0 &&
        record->head < record->depthShort) {
        // The writer's scope ends before the mutex is released, so its files are flushed and
        // closed while no other write can come between.
        Writer writer(*record, staticArea != 0);
        outcome = writer.run(changed, staticArea != 0);
    }
    record->lastWriteStatus = outcome;
    ReleaseSystemMutex(hDbMutex);
    if (outcome != 0)
        reportWriteFailure(*record, outcome);
    return 0;
}

int WriteRecordToPIF(HistoryRecord* record)
{
    if (record == nullptr)
        return 20;
    // The copy is shallow: it takes its own file name and flags, while the ring behind timeStamps
    // and data is still the record's. lastArchived and lastWriteStatus are set on the copy, so the
    // record's own do not change.
    HistoryRecord copy = *record;
    std::snprintf(copy.fileName, sizeof copy.fileName, "pi%.29s", record->fileName + 2);
    // Makes the "pi" file a plain appended one without a header, even for a record with standard
    // files.
    copy.useStdFiles = 0;
    return WriteRecordToLTS(&copy, 0, 0);
}

int checkFileIntegrity(HistoryRecord* record)
{
    if (record == nullptr)
        return 20;
    char path[128 + 32 + 1];
    std::snprintf(path, sizeof path, "%.128s%.32s", arcDbPath, record->fileName);
    const bool standard = record->useStdFiles != 0;
    // A standard file is opened for writing because its repair rewrites the header; any other file
    // is only measured and at most renamed.
    FILE* file = standard ? hstlib::openRegularStream(path, O_RDWR, "r+b")
                          : hstlib::openRegularStream(path, O_RDONLY, "rb");
    // A file that does not exist yet is no fault, since a new record has none; whatever else stops
    // the open is reported.
    if (file == nullptr)
        return errno == ENOENT ? 0 : cc_file_error;
    const long long position = getFilePosition(file, standard);
    if (position < 0) {
        std::fclose(file);
        return cc_file_error;
    }
    const long long used = standard ? position - 16 : position;
    const long long size = storedPointSize(record);
    int cc = 0;
    // With 64-byte points a used length of 200 leaves 8 bytes over. In a standard file it is cut
    // to 192, so the header's position becomes 208 and the next point overwrites the torn one.
    if (used % size != 0) {
        feclog("HIST: file alignment issue with %.32s (file will be reinitialized)", record->fileName);
        if (standard) {
            // The whole points before the torn one are kept.
            cc = setFilePosition(file, 16 + used / size * size);
        } else {
            // Other files have no header to shorten, so the whole file is set aside under a new
            // name, replacing an earlier one of that name, and the next write creates a fresh
            // file. The result stays 0 in this case.
            std::fclose(file);
            file = nullptr;
            char defunct[128 + 32 + 8 + 1];
            std::snprintf(defunct, sizeof defunct, "%.128s%.32s.defunct", arcDbPath, record->fileName);
            std::rename(path, defunct);
        }
    }
    if (file != nullptr)
        std::fclose(file);
    return cc;
}
