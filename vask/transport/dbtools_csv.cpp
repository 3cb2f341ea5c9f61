/*
 * Loads CSV files into arrays of records and writes them back, guided by a CsvDb descriptor. A
 * load counts the lines first, has initFcn prepare storage and addresses, matches the header, then
 * converts row by row while iterateFcn moves the targets on; exitFcn ends the pass. With the
 * standard functions a column target is an offset at rest and an address during a transfer. One
 * descriptor can therefore serve only one transfer at a time, which the CSV mutex ensures once it
 * exists.
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vask/csvlib_files.h"
#include "vask/csvlib_text.h"
#include "vask/dbtools.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_rewrite.h"
#include "vask/ttycmd.h"

namespace {

constexpr int line_capacity = 350;   // 349 characters and the terminator
// Equal to the longest line that readRows accepts, so a cell from such a line is not cut.
constexpr int cell_capacity = 349;
constexpr int write_line = 512;
constexpr int write_cell = 256;

// Used by both the counting pass and the reading pass; if the two disagreed, the record count
// would not fit the rows.
bool isComment(const char* line)
{
    return *line == '\0' || *line == '%' || *line == ';' || *line == '#';
}

// Serialises the shared descriptors once the mutex set exists.
class CsvLock {
public:
    // Before the mutex set exists the lock counts as held without a wait, and taken_ stays false
    // so that the destructor releases nothing. A failed wait leaves held_ false, and the callers
    // return 81.
    CsvLock() : held_(!gSystemMutexSetInitialized || WaitForMutex(hCsvMutex, -1) == 0), taken_(gSystemMutexSetInitialized != 0) {}
    ~CsvLock()
    {
        if (held_ && taken_)
            ReleaseSystemMutex(hCsvMutex);
    }
    bool held() const { return held_; }

private:
    bool held_;
    bool taken_;
};

// No separator is inserted, so the directory must bring its own at the end. The precisions limit
// the result to 128 + 96 characters, which the callers' buffers hold with the terminator.
void joinPath(char* path, std::size_t size, const char* directory, const char* fileName)
{
    if (directory != nullptr && *directory != '\0')
        std::snprintf(path, size, "%.128s%.96s", directory, fileName);
    else
        std::snprintf(path, size, "%.128s", fileName);
}

// With records at address 4096 and an offset of 40, the target becomes 4136 and the 40 is parked
// in offset. The way back copies the parked value, so steps made by the iterator need no undoing.
// Two calls with true in a row would park an address as if it were an offset.
void setTargets(CsvDb* db, bool pointers)
{
    for (int i = 0; i < db->numColumns; ++i) {
        CsvColumn& column = db->columns[i];
        if (pointers) {
            column.offset = column.target;
            column.target = reinterpret_cast<std::intptr_t>(db->records) + column.offset;
        } else {
            column.target = column.offset;
        }
    }
}

// Converts one data row into the current record.
void readRow(CsvDb* db, const char* fileName, const char* line)
{
    const int internal = isInternalCsvDb(db);
    for (int i = 0; i < db->numColumns; ++i) {
        CsvColumn& column = db->columns[i];
        char cell[cell_capacity + 1] = "";
        if (column.index >= 0) {
            const int cc = getColumnStr(column.index, line, cell, cell_capacity);
            if (cc != 0) {
                feclogEx(2, "file %s (column %.32s entry %d) : %.32s", fileName, column.name, i, cc2str(cc));
                // The field keeps what it held before, and the remaining columns are still
                // converted.
                continue;
            }
        }
        // An absent column and an empty cell both take the default; a null default counts as empty
        // text.
        if (column.index < 0 || cell[0] == '\0')
            std::snprintf(cell, sizeof cell, "%s", column.defaultText != nullptr ? column.defaultText : "");
        const int cc = _csvAssignValue(reinterpret_cast<void*>(column.target), column.format, column.count, cell, internal);
        if (cc != 0) {
            feclogEx(2, "csvAssignValue %s (column %.32s entry %d) : %.32s", fileName, column.name, i, cc2str(cc));
            continue;
        }
        // A check function sees the text after the default was put in. If it returns non-zero the
        // rest of the row is not converted, yet the row still counts as stored.
        if (column.checkFcn != nullptr && column.checkFcn(cell) != 0)
            break;
    }
}

// Reads header and rows; at most `limit` rows are stored (negative: no limit).
int readRows(CsvDb* db, const char* fileName, FILE* file, int limit)
{
    char line[line_capacity];
    bool headerSeen = false;
    int rows = 0;
    while (csvGetLine(line, sizeof line, file) != nullptr) {
        strtrm(line);
        if (isComment(line))
            continue;
        if (!headerSeen) {
            if (line[0] == ',')
                continue;
            headerSeen = true;
            int found = 0;
            for (int i = 0; i < db->numColumns; ++i) {
                char header[line_capacity];
                // findcol upper-cases what it is given, so each lookup gets a fresh copy of the
                // header.
                std::memcpy(header, line, sizeof header);
                db->columns[i].index = findcol(header, db->columns[i].name);
                found += db->columns[i].index >= 0;
            }
            // One known column is enough to accept the header. This return skips exitFcn, which is
            // why csvReadFile restores the targets itself on code 78.
            if (found == 0)
                return 78;
            continue;
        }
        // The limit comes from an earlier pass over the file; should the file have grown since,
        // the extra rows must not run past the record array.
        if (limit >= 0 && rows >= limit)
            break;
        readRow(db, fileName, line);
        ++rows;
        // csvStdIterator returns -1 for a table without a record size, so such a table takes its
        // first data row and stops.
        if (db->iterateFcn != nullptr && db->iterateFcn(db) != 0)
            break;
    }
    if (db->exitFcn != nullptr)
        db->exitFcn(db);
    return 0;
}

} // namespace

// The result travels as the internal flag to the value conversion, where -1 forces four-byte
// booleans whatever gMarshallBooleanAsByte says.
int isInternalCsvDb(const CsvDb* db)
{
    return db == &csvHstMfDb ? -1 : 0;
}

int isReservedFileName(const char*)
{
    return 0;
}

int MakeDirectoryPath(const char* path, int logFlag)
{
    return makeDirectoryPath(path, logFlag);
}

// Frees the array of an earlier load unless the caller owns it, so pointers into that array end
// with a reload. New storage is zeroed, and the offsets then become addresses in the first record.
void csvStdInit(CsvDb* db)
{
    if (db == nullptr || db->recordSize <= 0)
        return;
    db->recordIndex = 0;
    if (db->records != nullptr && !(db->flags & csvRecordsOfCaller)) {
        std::free(db->records);
        db->records = nullptr;
    }
    if (db->records == nullptr && db->numRecords > 0)
        db->records = std::calloc(static_cast<std::size_t>(db->numRecords), static_cast<std::size_t>(db->recordSize));
    setTargets(db, true);
}

int csvStdIterator(CsvDb* db)
{
    if (db == nullptr || db->recordSize <= 0)
        return -1;
    for (int i = 0; i < db->numColumns; ++i)
        if (db->columns[i].format != 767)
            db->columns[i].target += db->recordSize;
    ++db->recordIndex;
    return 0;
}

void csvStdExit(CsvDb* db)
{
    if (db == nullptr || db->recordSize <= 0)
        return;
    setTargets(db, false);
}

// Returns the number of data rows without the header, or a negative error code. A header, a
// comment and three rows count as 4 and give 3; a file with only a header gives 0, as does one
// without contents.
int GetDataBaseSize(const char* path)
{
    if (path == nullptr || *path == '\0')
        return -20;
    if (isReservedFileName(path))
        return -141;
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return -42;
    char line[line_capacity + 1];
    int count = 0;
    for (int number = 0; std::fgets(line, sizeof line, file) != nullptr; ++number) {
        const std::size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] != '\n') {
            int c = std::fgetc(file);
            // Reading one more character tells a last line without a newline, which is fine, from
            // a line that is too long.
            if (c != EOF) {
                feclogEx(1, "file %s line %d is too long", path, number);
                while (c != EOF && c != '\n')
                    c = std::fgetc(file);
            }
        }
        strtrm(line);
        count += !isComment(line);
    }
    std::fclose(file);
    if (count == 0) {
        feclogEx(1, "file %s found, but has no contents", path);
        return 0;
    }
    return count - 1;
}

int GetCsvDataBaseSize(const char* path)
{
    return GetDataBaseSize(path);
}

// The holder, if given, points to the caller's record pointer: it is read to find existing storage
// and receives the array afterwards. Returns 0 or a positive code; on failure the holder is set to
// null and the record count to 0.
int csvReadFile(const char* directory, const char* fileName, CsvDb* db, void* holder)
{
    if (fileName == nullptr || db == nullptr)
        return 20;
    CsvLock lock;
    if (!lock.held())
        return 81;
    auto** slot = static_cast<void**>(holder);
    char path[128 + 96 + 1];
    joinPath(path, sizeof path, directory, fileName);
    const int previous = db->numRecords;
    db->records = nullptr;
    int cc = 0;
    const int size = GetDataBaseSize(path);
    std::optional<ScopedDebugEcho> echo;
    bool targetsSet = false;
    if (size < 0) {
        cc = -size;
    } else {
        db->numRecords = size;
        db->records = slot != nullptr ? *slot : nullptr;
        // Only a pointer that is already set at the first load marks the array as the caller's.
        // After that csvLoadedOnce is set, and a non-null holder normally carries the array from
        // the load before.
        if (db->records != nullptr && !(db->flags & csvLoadedOnce))
            db->flags |= csvRecordsOfCaller;
        if (sendToDbgNow() == 0)
            echo.emplace(1);
        // If 10 records were held and the file now has 14, an own array is replaced by csvStdInit
        // with room for 14, while a caller's array keeps 10 and the last four rows are not read.
        if (previous > 0 && previous < db->numRecords && db->records != nullptr) {
            feclog("re-load database file %.32s requires more storage space", fileName);
            if (db->flags & csvRecordsOfCaller) {
                feclogEx(1, "database storage container was pre-allocated: memory overwrite ?");
                // The caller's array holds the previous count: store no more than that.
                db->numRecords = previous;
            }
        }
        if (db->initFcn != nullptr)
            db->initFcn(db);
        targetsSet = db->recordSize > 0;
        db->flags |= csvLoadedOnce;
        // Published only after initFcn, which may have replaced the array.
        if (slot != nullptr)
            *slot = db->records;
        FILE* file = std::fopen(path, "r");
        if (file == nullptr) {
            cc = 42;
        } else {
            cc = readRows(db, fileName, file, db->recordSize > 0 ? db->numRecords : -1);
            std::fclose(file);
        }
    }
    if (cc != 0) {
        // Targets left as pointers would be taken for offsets by the next read.
        if (targetsSet && cc != 0 && (cc == 42 || cc == 78))
            setTargets(db, false);
        // An array owned by the caller is not freed here, though the holder no longer points to
        // it.
        if (db->records != nullptr && !(db->flags & csvRecordsOfCaller))
            std::free(db->records);
        db->records = nullptr;
        if (slot != nullptr)
            *slot = nullptr;
        db->numRecords = 0;
        // A file that cannot be opened is reported through the return value 42 alone, without a
        // log entry from here.
        if (cc != 42)
            feclogEx(2, "csvReadFile %s : %.32s", fileName, cc2str(cc));
    }
    return cc;
}

int csvWriteFile(const char* directory, const char* fileName, CsvDb* db)
{
    if (fileName == nullptr || db == nullptr)
        return 20;
    CsvLock lock;
    if (!lock.held())
        return 81;
    char path[128 + 96 + 1];
    joinPath(path, sizeof path, directory, fileName);
    FILE* file = openOwnStream(path, "w");
    if (file == nullptr)
        return 21;
    for (int i = 0; i < db->numColumns; ++i)
        std::fprintf(file, "%s%s", i > 0 ? "," : "", db->columns[i].name);
    std::fputc('\n', file);
    const bool records = db->recordSize > 0;
    // The targets are set directly because initFcn would not do here: csvStdInit frees an own
    // array and puts a zeroed one in its place. exitFcn turns them back into offsets after the
    // rows.
    if (records)
        setTargets(db, true);
    const int internal = isInternalCsvDb(db);
    for (int row = 0; row < db->numRecords; ++row) {
        char line[write_line] = "";
        for (int i = 0; i < db->numColumns; ++i) {
            const CsvColumn& column = db->columns[i];
            char cell[write_line] = "";
            _csvGetValue(reinterpret_cast<const void*>(column.target), column.format, column.count, cell, internal);
            cell[write_cell] = '\0';
            // A row that does not fit the line is cut at the last whole cell.
            const std::size_t used = std::strlen(line);
            // The 2 stands for the comma and the terminator: 400 characters used and a cell of 110
            // make 512, so the row ends before that cell.
            if (used + std::strlen(cell) + 2 >= sizeof line)
                break;
            std::snprintf(line + used, sizeof line - used, "%s%s", i > 0 ? "," : "", cell);
        }
        std::fprintf(file, "%s\n", line);
        if (db->iterateFcn != nullptr && db->iterateFcn(db) != 0)
            break;
    }
    if (db->exitFcn != nullptr)
        db->exitFcn(db);
    std::fclose(file);
    return 0;
}
