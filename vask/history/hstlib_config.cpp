// A module's local history start: the environment, the history home and the configured
// records of "history.csv" or the XML database.

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cstdint>
#include <limits>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/clnip.h"
#include "vask/csvlib_files.h"
#include "vask/csvlib_text.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/dbtools_xml.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_disk_space.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_system.h"
#include "runtime/formats.h"
#include "runtime/codes.h"

namespace {

namespace fmt = vask::fmt;
using namespace vask::codes;
// Turns a module's configured history rows into registered records. historyInit settles the
// history home, reads the environment once per process and calls LoadHistoryInformation, which
// fetches the rows, makes room in hstTbl and passes each row that fits the module and export name
// to takeRow. There the text columns are parsed into a HistorySpec and the record is added at
// position nHistoryRecords. The order matters: the environment may change how files are kept, and
// the files are made only after the records exist. One bad row is skipped, while running out of
// memory ends the load.
constexpr int nopoiFlags = 4;

// Stores the offset of the member in HistoryInfoRow, so a column is tied to its field by name and
// not by its place in the row.
#define HISTORY_COLUMN(column, fallback, format, count, field) \
    {column, fallback, -1, format, count, offsetof(HistoryInfoRow, field), nullptr, 0}
// The second argument is the text used as default, so a row may leave out the rates or the
// heartbeat; nullptr means there is none. The width given for a text column must not exceed its
// member in HistoryInfoRow.
CsvColumn historyInfoColumns[] = {
    HISTORY_COLUMN("INDEX", nullptr, 515, 1, index),
    HISTORY_COLUMN("LOCAL_NAME", nullptr, 516, 8, localName),
    HISTORY_COLUMN("PROPERTY", nullptr, 516, 64, property),
    HISTORY_COLUMN("DEVICE", nullptr, 516, 64, device),
    HISTORY_COLUMN("DATA_LENGTH", "1", 515, 1, dataLength),
    HISTORY_COLUMN("DATA_CAPACITY", "0", 515, 1, dataCapacity),
    HISTORY_COLUMN("FORMAT", nullptr, 516, 64, format),
    HISTORY_COLUMN("HEARTBEAT", "900", 515, 1, heartbeat),
    HISTORY_COLUMN("POLLING_RATE", "1000", 515, 1, pollingRate),
    HISTORY_COLUMN("ARCHIVE_RATE", "1000", 515, 1, archiveRate),
    HISTORY_COLUMN("TOLERANCE", nullptr, 516, 64, tolerance),
    HISTORY_COLUMN("SHORT_DEPTH", "0", 515, 1, shortDepth),
    HISTORY_COLUMN("LONG_DEPTH", "0", 516, 64, longDepth),
    HISTORY_COLUMN("EXPORT_NAME", nullptr, 516, 32, exportName),
    HISTORY_COLUMN("REMOTE_SERVER", nullptr, 516, 96, remoteServer),
    HISTORY_COLUMN("FILTER", nullptr, 516, 256, filter),
};
#undef HISTORY_COLUMN
// The 16 is the number of columns above and has to change with them.
CsvDb csvHistoryInfoDb = {historyInfoColumns, 16, 0, csvStdInit, csvStdIterator, csvStdExit,
                          0,                  nullptr, sizeof(HistoryInfoRow), 0};

// A text column may fill its array without a terminator, so the length is bounded by N, which is
// taken from the array itself.
template <std::size_t N>
std::string field(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

// An unset variable counts as false.
bool environmentSays(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && strtobool(value);
}

// The first name wins whenever it is set, even to an empty text; the second is looked at only if
// it is not.
const char* firstEnvironment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : std::getenv(fallback);
}

void readEnvironment()
{
    // Settings change only for variables that are present, so values set by the program beforehand
    // stay in force otherwise.
    if (const char* blocks = firstEnvironment("VASK_HISTORY_FREE_BLOCKS", "HISTORY_FREE_BLOCKS")) {
        minFreeDiskSpaceInBlocks = std::strtoul(blocks, nullptr, 10);
        feclog("HIST: set minimum free disk free space to %lu from environment", minFreeDiskSpaceInBlocks);
    }
    // If the program has already chosen the standard files nothing is checked. Otherwise files
    // found in the history home decide first, and the environment only if there are none.
    if (!useStandardFileSet) {
        if (checkForStandardFiles() || checkForStandardFilesEnvironment())
            useStandardFileSet = -1;
        else
            feclog("HIST: not using standard non-fragmented history files");
    }
    if (const char* extra = std::getenv("VASK_HISTORY_EXTRA_LOGGING"))
        hstlog = std::atoi(extra);
    // Works in one direction: a true value sets the flag, while a false one leaves it as it is and
    // does not clear it.
    if (environmentSays("VASK_HISTORY_NOPOI")) {
        excludePointsOfInterest = -1;
        feclog("HIST: Points of interest file will not be kept according to environment");
    }
    if (environmentSays("VASK_HISTORY_DEACTIVATE_ON_ERROR")) {
        gHstDeactivateOnError = -1;
        feclog("HIST: access error will deactivate record according to environment");
    }
    if (const char* window = std::getenv("VASK_HISTORY_LATE_ADDITION_WINDOW")) {
        gLclHstLateAdditionWindow = std::atoi(window);
        feclog("HIST: set late addition window to %d seconds from environment", gLclHstLateAdditionWindow);
    }
    if (environmentSays("VASK_HISTORY_AUTOREMOVE_UNSYNCHRONIZED")) {
        gAutoRemoveUnsynchronizedMcaHistories = -1;
        feclog("HIST: set AutoRemoveUnsynchronizedHistories to %s from environment", "TRUE");
    }
}

// The rows of the XML database or of the module's (else the common) file: 0 or a code.
int readRows(const char* fileName, const char* module, HistoryInfoRow** rows, int* count)
{
    if (isUsingXMLFecDatabase) {
        feclog("HIST: looking in fec.xml for local history configurations ...");
        const int n = populateHRS(gFecName, gFecInfoList, rows);
        // A negative count is an error code with its sign turned, so -n hands the plain code to
        // the caller.
        if (n < 0)
            return -n;
        *count = n;
        return 0;
    }
    auto read = [&](const char* file) {
        feclog("HIST: looking in %.128s%.32s for local history configurations ...", fecDbPath, file);
        void* records = nullptr;
        // The reader allocates the records. On failure they are freed here; on success they belong
        // to the caller through *rows.
        const int cc = csvReadFile(fecDbPath, file, &csvHistoryInfoDb, &records);
        if (cc != 0) {
            std::free(records);
            return cc;
        }
        *rows = static_cast<HistoryInfoRow*>(records);
        *count = records != nullptr ? csvHistoryInfoDb.numRecords : 0;
        return 0;
    };
    if (module != nullptr) {
        // Room for six characters of module name, the separator and the file name; snprintf cuts a
        // longer name.
        char file[6 + 1 + 96];
        std::snprintf(file, sizeof file, "%.6s%c%s", module, '/', fileName);
        // If the module's own file cannot be read, whatever the reason, the common file is tried
        // next.
        if (read(file) == 0)
            return 0;
    }
    if (ignoreCommonDbFiles)
        return cc_no_such_file;
    return read(fileName);
}

// Room for the rows: a table made for them when none holds records yet.
int prepareTable(int rows)
{
    // Under the table mutex: a read that a stop left to its thread may still look the table up.
    if (WaitForMutex(hHistoryTableMutex, -1) != 0)
        return cc_mutex_error;
    // The table is replaced only while it is empty, because freeing it later would lose registered
    // records. It grows once the rows would take more than half: with room for 100, 51 rows lead
    // to 51 plus addHistoryCapacity.
    if (nHistoryRecords == 0 && rows > maxHistoryRecords / 2) {
        std::free(hstTbl);
        hstTbl = nullptr;
        maxHistoryRecords = rows + addHistoryCapacity;
    }
    // Zeroed, so that unused entries start with null pointers and zero times.
    if (hstTbl == nullptr)
        hstTbl = static_cast<HistoryRecord*>(std::calloc(static_cast<std::size_t>(maxHistoryRecords), sizeof *hstTbl));
    // Noted before the mutex is released, since the shared pointer should not be read after that.
    const bool made = hstTbl != nullptr;
    ReleaseSystemMutex(hHistoryTableMutex);
    return made ? 0 : cc_out_of_local_memory;
}

// The format's base and the tag of a structure; false (logged) for a row to skip.
bool rowFormat(const HistoryInfoRow& row, int* base, char* tag)
{
    const std::string text = field(row.format);
    const int code = text.empty() ? 767 : ftoi(text.c_str());
    if (code == fmt::struct_) {
        // The tag follows the first dot of the format text; a text without a dot, or with nothing
        // behind it, is refused.
        const std::size_t dot = text.find('.');
        if (dot == std::string::npos || dot + 1 >= text.size()) {
            feclogEx(2, "HIST: structure format given without tag!");
            return false;
        }
        // Copies at most 16 characters and adds no terminator to a full tag, so the buffer must
        // have 17 zeroed bytes, as it has in takeRow.
        std::strncpy(tag, text.c_str() + dot + 1, 16);
    }
    if (!isAllowedHistoryFormat(code)) {
        const std::string property = field(row.property), device = field(row.device);
        feclogEx(2, "HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : illegal format", row.index, row.index,
                 field(row.localName).c_str(), device.c_str(), property.c_str());
        return false;
    }
    *base = code % 256;
    return true;
}

// Registers one row: 0, or the registration's code.
int takeRow(const HistoryInfoRow& row)
{
    int base = 0;
    char tag[16 + 1] = {};
    if (!rowFormat(row, &base, tag))
        return -1;
    HistorySpec spec{};
    spec.pollingRate = row.pollingRate;
    spec.archiveRate = row.archiveRate;
    spec.depthShort = row.shortDepth;
    spec.heartbeat = row.heartbeat;
    const bool nopoi = parseTolerance(field(row.tolerance).c_str(), &spec.tolerancePct, &spec.toleranceAbs);
    // The spec keeps a pointer into this string, so the string has to live until addHistoryItem
    // has returned.
    const std::string remote = field(row.remoteServer);
    spec.remoteServer = remote.empty() ? nullptr : remote.c_str();
    int months = 0, days = 0;
    parseLongDepth(field(row.longDepth).c_str(), &months, &days);
    // Months go into the low 16 bits and days into the five bits above: 2 months and 10 days give
    // 2 + 10 * 65536 = 655362. A negative month count becomes -1 as a whole.
    spec.depthLong = months < 0 ? -1 : (months & 0xFFFF) | (days & 0x1F) << 16;
    const std::string module = field(row.localName).substr(0, 6), property = field(row.property),
                      device = field(row.device);
    // The new record goes to the first free position. The base is below 256, and 512 is added
    // back: format 515 came out of rowFormat as 3 and is passed as 515 again.
    const int cc = addHistoryItem(nHistoryRecords, module.c_str(), property.c_str(), device.c_str(),
                                  tag[0] != '\0' ? tag : nullptr, row.dataLength, base + 512, row.index, &spec,
                                  nopoi ? nopoiFlags : 0);
    if (cc != 0)
        return cc;
    // Counted only after success, so a failed row leaves its position for the next one.
    ++nHistoryRecords;
    const std::string filter = field(row.filter);
    // The filter is applied by record index and therefore needs the record to exist. If it fails,
    // the record stays, without the filter.
    if (!filter.empty())
        if (const int fc = ApplyHistoryFilter(row.index, filter.c_str()))
            feclogEx(2, "HIST: could not apply filter %.256s to record %d : %.32s", filter.c_str(), row.index,
                     cc2str(fc));
    return 0;
}

bool isRowOf(const HistoryInfoRow& row, const char* exportName, const char* module)
{
    // Six characters of the module name count, and their case matters. The export name is compared
    // without case, and a row that leaves it empty belongs to every server.
    if (module != nullptr && std::strncmp(row.localName, module, 6) != 0)
        return false;
    const std::string exported = field(row.exportName);
    return exported.empty() || exportName == nullptr || strncasecmp(exported.c_str(), exportName, 32) == 0;
}

// Kept for the whole process, because historyInit runs again for further modules.
bool environmentRead = false;

} // namespace

// Reads "3" as 3 months, "10 days" as 10 days, and "2.45" as 2 months and 45 days, which becomes 3
// months and 14 days at 31 days a month. Empty or null text gives 0 for both.
void parseLongDepth(const char* text, int* months, int* days)
{
    // The file's counts may be of any length: they stay at the ends of an int.
    const auto saturated = [](long long n) { return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX)); };
    int m = 0, d = 0;
    if (text != nullptr && *text != '\0') {
        char* rest = nullptr;
        const long long number = saturated(std::strtoll(text, &rest, 10));
        while (*rest == ' ')
            ++rest;
        // Three letters in any case are enough, so "day" and "Days" both work.
        if (strncasecmp(rest, "day", 3) == 0) {
            d = static_cast<int>(number);
        } else {
            long long total = number;
            if (*rest == '.') {
                const long long extra = std::strtoll(rest + 1, nullptr, 10);
                // The first number is already held to an int, so this sum fits in 64 bits, and the
                // total is held to an int again below.
                total += extra / 31;
                d = static_cast<int>(extra % 31);
            }
            m = saturated(total);
        }
    }
    if (months != nullptr)
        *months = m;
    if (days != nullptr)
        *days = d;
}

// Takes a relative and an absolute part in either order: "5%+0.2" and "0.2+5%" both give 0.05 and
// 0.2, and "1.5" alone is absolute. The result is true when the text holds "NOPOI".
bool parseTolerance(const char* text, float* pct, float* abs)
{
    std::string tolerance = text != nullptr ? std::string(text, strnlen(text, 64)) : std::string();
    const std::size_t nopoi = tolerance.find("NOPOI");
    // Everything from the word on is dropped, so it belongs at the end of the text.
    if (nopoi != std::string::npos)
        tolerance.erase(nopoi);
    const std::size_t plus = tolerance.find('+');
    // Without a plus sign this is the whole text and the second part is empty.
    const std::string first = tolerance.substr(0, plus);
    const std::string second = plus != std::string::npos ? tolerance.substr(plus + 1) : std::string();
    *pct = 0;
    *abs = 0;
    if (first.find('%') != std::string::npos) {
        *pct = std::strtof(first.c_str(), nullptr) / 100;
        if (!second.empty())
            *abs = std::strtof(second.c_str(), nullptr);
    } else {
        *abs = std::strtof(first.c_str(), nullptr);
        // After an absolute first part the second counts only with a percent sign: "0.2+0.3" gives
        // 0.2.
        if (second.find('%') != std::string::npos)
            *pct = std::strtof(second.c_str(), nullptr) / 100;
    }
    return nopoi != std::string::npos;
}

int checkForStandardFiles()
{
    // A cheaper way out before the directory is read name by name.
    if (!hasFilesOfType(arcDbPath, "ts"))
        return 0;
    // Only names beginning with "ts" count.
    DIR* directory = ::opendir(arcDbPath);
    // Ends at the first matching name or when readdir has no more entries; a directory that cannot
    // be opened counts as holding none.
    bool found = false;
    while (directory != nullptr && !found)
        if (const dirent* entry = ::readdir(directory))
            found = std::strncmp(entry->d_name, "ts", 2) == 0;
        else
            break;
    if (directory != nullptr)
        ::closedir(directory);
    if (found)
        feclog("HIST: found standard non-fragmented history files in history home");
    return found ? -1 : 0;
}

int checkForStandardFilesEnvironment()
{
    const char* value = firstEnvironment("VASK_HISTORY_ALLOC_FILESET", "HISTORY_ALLOC_FILESET");
    if (value == nullptr || !strtobool(value))
        return 0;
    feclog("HIST: environment variable set to allocate standard non-fragmented history files in history home");
    return -1;
}

// Returns 0 or a code. Rows that are skipped or refused do not show in the result, except for lack
// of memory.
int LoadHistoryInformation(const char* fileName, const char* exportName, const char* module)
{
    if (gVaskConfigurationCoded)
        return cc_not_implemented;
    if (fileName == nullptr)
        return 20;
    HistoryInfoRow* rows = nullptr;
    int count = 0;
    int cc = readRows(fileName, module, &rows, &count);
    // Comes after the reading because the table is sized by the number of rows.
    if (cc == 0)
        cc = prepareTable(count);
    // A full table ends the loop without an error, and the rows left over are not registered.
    for (int i = 0; cc == 0 && i < count && nHistoryRecords < maxHistoryRecords; ++i)
        if (isRowOf(rows[i], exportName, module) && takeRow(rows[i]) == cc_out_of_local_memory)
            cc = cc_out_of_local_memory;
    if (cc == 0) {
        if (useStandardFileSet) {
            feclog("HIST: using standard non-fragmented history files at initialization");
            // Covers all records in the table, including those from earlier loads.
            for (int i = 0; i < nHistoryRecords; ++i)
                makeFilesForRecord(i);
        }
        lowerPollingToHistoryRate();
    }
    // Reached on success and failure alike; free accepts the null pointer left by a read that
    // brought nothing.
    std::free(rows);
    // A missing file is normal for a server without configured history, so it is returned but not
    // logged.
    if (cc != 0 && cc != cc_no_such_file)
        feclog("HIST: %s : %.32s", fileName, cc2str(cc));
    return cc;
}

void historyInit(const char* exportName, const char* module)
{
    if (ServerExitCondition != 0 || (exportName == nullptr && module == nullptr))
        return;
    // Without a module name there is no entry to mark, and such a call is not held back by the
    // check below.
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item != nullptr && item->historyInitialized)
        return;
    gServerCycleState = 12;
    feclog("HIST: initializing local history subsystem for module %s", module != nullptr ? module : "(null)");
    if (!hstlib::historyHomeFixed()) {
        fixHistoryRepository();
        feclog("HISTORY HOME : %s", arcDbPath);
    }
    if (historyHomeIsUsable()) {
        // A home not made yet has no file system to ask: its count is not logged then.
        const std::uint64_t freeBlocks = getAvailableDiskSpaceInBlocks(arcDbPath);
        // The largest value is the answer when the space could not be determined.
        if (freeBlocks != std::numeric_limits<std::uint64_t>::max())
            feclog("HIST: file system has %llu free blocks", static_cast<unsigned long long>(freeBlocks));
        if (!environmentRead) {
            environmentRead = true;
            readEnvironment();
        }
        // The result is not used: a server whose configuration cannot be read still starts, only
        // without these records.
        LoadHistoryInformation("history.csv", exportName, module);
        // The directory is made only once there is something to keep in it.
        if (nHistoryRecords > 0)
            makeDirectoryPath(arcDbPath, 1);
        fixHistoryStaticRepository();
    }
    // Set even when the history home was not usable, so a module gets one attempt and later calls
    // return at once.
    if (item != nullptr)
        item->historyInitialized = -1;
}
