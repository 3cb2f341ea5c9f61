// The history manifests: a module's "hstmf.csv" keeps record indexes stable from one start
// to the next; "historymf.csv" in the history home lists the records of every server
// writing there.

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/syslib_temporary_lock.h"
#include "vask/csvlib_text.h"
#include "vask/dblib_addr.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_manifests.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

// Turns the records in hstTbl into rows of two CSV manifests and reads them back. The module
// manifest is rebuilt from the table alone and is later searched for the index a record was listed
// under. The home manifest is merged: under a lock the old rows are read, those of other servers
// are kept and compared with the local table, and this server's rows are written afresh. Row
// builders answer an empty string for a record they reject, so appending their result adds
// nothing. The order of the cells has to match the header text that the two writers put first.
constexpr const char* moduleManifest = "hstmf.csv";
constexpr const char* homeManifest = "historymf.csv";
constexpr bool bigEndianHost = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

std::string formatName(const HistoryRecord& r)
{
    // The record holds only the low byte of its format, so adding 512 restores the full code: 521
    // is kept as 9 and becomes 521 again.
    std::string name = itof(r.dataFormat + 512);
    const hstlib::Name tag(r.tag, 16);
    if (tag.text[0] != '\0')
        name += std::string(".") + tag.text;
    return name;
}

// The record's names as cells of a manifest row; false (logged) for names no cell keeps whole.
bool nameCells(const char* property, const char* device, int index, const char* file, std::string& p,
               std::string& d)
{
    // The second name is not converted once the first is refused, so p and d are usable only after
    // true.
    if (csvRowCell(property, 64, p) && csvRowCell(device, 64, d))
        return true;
    feclogEx(1, "HIST: rec %d (0x%x) : a name cannot be kept in %s : row skipped", index, index, file);
    return false;
}

std::string moduleLine(const HistoryRecord& r)
{
    std::string property, device;
    if (!nameCells(r.property, r.device, static_cast<int>(r.index), moduleManifest, property, device))
        return "";
    // Days follow the months after a dot: 3 months and 10 days read "3.10", which is two counts
    // and not a decimal fraction. Without days only the months stand there.
    char days[16] = "";
    if (r.depthLongDays > 0)
        std::snprintf(days, sizeof days, ".%d", r.depthLongDays);
    char line[512];
    std::snprintf(line, sizeof line, "%d, %.6s, %.66s, %.66s, %d, %.16s, %d, %d, %d, %s, %d, %d%s\n", r.index, r.eqm,
                  property.c_str(), device.c_str(), r.dataSize, formatName(r).c_str(), r.heartbeat, r.pollingRate, r.archiveRate,
                  getStrToleranceForManifest(r.toleranceAbs, r.tolerancePct), r.depthShort, r.depthLong, days);
    return line;
}

// Depths come as arguments and not from r, because the caller lists summary records with a depth
// of their own.
std::string homeLine(const HistoryRecord& r, int months, int days)
{
    std::string property, device;
    if (!nameCells(r.property, r.device, static_cast<int>(r.index), homeManifest, property, device))
        return "";
    char extra[16] = "";
    if (days > 0)
        std::snprintf(extra, sizeof extra, ".%d", days);
    char line[512];
    // The last cell tells the byte order of the host that writes the row, so it may only be
    // computed for this server's own records.
    std::snprintf(line, sizeof line, "%.16s, %.6s, %d, %d, %d, %.66s, %.66s, %d, %.16s, %d%s, %s\n", gFecName, r.eqm,
                  gPortOffset, r.index, r.useStdFiles, property.c_str(), device.c_str(), r.dataSize, itof(r.dataFormat + 512),
                  months, extra, bigEndianHost ? "TRUE" : "FALSE");
    return line;
}

std::string otherServersLine(const HistoryManifestRow& row)
{
    std::string property, device;
    if (!nameCells(row.property, row.device, row.index, homeManifest, property, device))
        return "";
    char line[512];
    // Format and long depth were read as text and go back as text, so a depth such as "3.10"
    // survives the round trip unchanged. The byte order is the row's own, not this host's.
    std::snprintf(line, sizeof line, "%.16s, %.6s, %d, %d, %d, %.66s, %.66s, %d, %.16s, %.16s, %s\n", row.fecName,
                  row.localName, row.port, row.index, row.stdFiles, property.c_str(), device.c_str(), row.dataLength,
                  row.format, row.longDepth, row.bigEndian ? "TRUE" : "FALSE");
    return line;
}

void warnConflicts(const HistoryManifestRow& row)
{
    for (int i = 0; i < nHistoryRecords; ++i) {
        const HistoryRecord& r = hstTbl[i];
        // The index alone decides: names of long-term files end in it, so equal indexes in one
        // home are worth a warning even when module and property differ. The row is kept all the
        // same.
        if (r.index != static_cast<std::uint32_t>(row.index))
            continue;
        feclogEx(1,
                 "HIST: WARNING -> record %d (%.6s/%.64s[%.64s]) appears to conflict with local history of "
                 "%.6s/%.64s[%.64s] on FEC %.16s",
                 i, r.eqm, r.device, r.property, hstlib::Name(row.localName, 6).text, hstlib::Name(row.device, 64).text,
                 hstlib::Name(row.property, 64).text, hstlib::Name(row.fecName, 16).text);
    }
}

// The rows of a directory's "historymf.csv" (the caller's to free): 0 or the reader's code.
// Servers share the directory: whatever else stands under the name (a FIFO would hold the
// reader up for good) is no manifest, 21.
int readHomeManifest(const char* directory, HistoryManifestRow** rows, int* count)
{
    *rows = nullptr;
    *count = 0;
    struct stat info{};
    // The directory is joined to the name as it is and must end in a slash. When stat fails, as
    // for a missing file, the CSV reader is still called and its code is the one reported.
    if (::stat((std::string(directory) + homeManifest).c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return 21;
    void* read = nullptr;
    // The row count lives in the shared csvHstMfDb, so it has to be taken right after this read,
    // before another one replaces it.
    const int cc = csvReadFile(directory, homeManifest, &csvHstMfDb, &read);
    *rows = static_cast<HistoryManifestRow*>(read);
    *count = cc == 0 && read != nullptr ? csvHstMfDb.numRecords : 0;
    return cc;
}

} // namespace

bool hstlib::isOwnManifestLine(const HistoryManifestRow& row)
{
    // The FEC name plays no part: a row is this server's when the port offset agrees and its
    // module is exported here. Modules are compared without case over 6 characters.
    if (row.port != gPortOffset)
        return false;
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (strncasecmp(item->localName, row.localName, 6) == 0)
            return true;
    return false;
}

bool hstlib::manifestListsOtherServers(const char* directory)
{
    HistoryManifestRow* rows = nullptr;
    int count = 0;
    // The reader's code is dropped: a manifest that cannot be read yields no rows, and the answer
    // is then false.
    readHomeManifest((std::string(directory) + "/").c_str(), &rows, &count);
    bool other = false;
    for (int i = 0; i < count && !other; ++i)
        other = !isOwnManifestLine(rows[i]);
    std::free(rows);
    return other;
}

const char* getStrToleranceForManifest(float abs, float pct)
{
    // Per thread: the manifests and the listings render tolerances at the same time.
    thread_local char text[64];
    // A positive percentage wins over the absolute value: 5 percent gives "5%", an absolute 0.5
    // alone gives "0.5", and neither gives "0". The next call in the same thread overwrites the
    // text.
    if (pct > 0)
        std::snprintf(text, sizeof text, "%g%%", static_cast<double>(pct));
    else
        std::snprintf(text, sizeof text, "%g", static_cast<double>(abs));
    return text;
}

int dumpHistoryManifest(const char* module, int verbose)
{
    const bool all = module == nullptr || module[0] == '\0';
    std::string text;
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords; ++i) {
        const HistoryRecord& r = hstTbl[i];
        if (!all && std::strncmp(r.eqm, module, 6) != 0)
            continue;
        // The header is added with the first matching record, so an empty text afterwards means
        // that none matched and the existing manifest stays untouched.
        if (text.empty())
            text = "Index, LocalName, Property, Device, DataLength, Format, Heartbeat, PollingRate, ArchiveRate, "
                   "Tolerance, ShortDepth, LongDepth\n";
        text += moduleLine(r);
    }
    if (text.empty())
        return 0;
    if (replaceMfFile(all ? nullptr : module, moduleManifest, text) != 0)
        return 21;
    if (verbose)
        dbglog("local history manifest written");
    return 0;
}

void dumpHstManifests(int verbose)
{
    feclog("dump history manifests");
    // The result is not looked at, so a module whose manifest cannot be written does not keep the
    // others from theirs.
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next)
        dumpHistoryManifest(hstlib::Name(item->localName, 6), verbose);
}

int findRecordIndexInHstManifest(const char* module, const char* property, const char* device, int format, int size)
{
    if (module == nullptr || property == nullptr || device == nullptr)
        return -1;
    // 42 stands until the file is open, 50 marks a missing column. Both are logged below, while a
    // readable manifest without a matching row just gives -1.
    int cc = 42;
    int found = -1;
    if (FILE* file = getMfFile(module, "r", moduleManifest)) {
        static const char* const names[] = {"LOCALNAME", "PROPERTY", "DEVICE", "FORMAT", "DATALENGTH", "INDEX"};
        int columns[6] = {};
        bool header = false;
        char line[256];
        cc = 0;
        while (found < 0 && cc == 0 && csvGetLine(line, sizeof line, file) != nullptr) {
            strtrm(line);
            if (line[0] == '\0' || std::strchr("%;#\n", line[0]) != nullptr)
                continue;
            if (!header) {
                // The first line that is neither blank nor a comment is the header. Columns are
                // found by name, so their order in the file is free, but all six must exist.
                header = true;
                for (int c = 0; c < 6 && cc == 0; ++c) {
                    // Each name is looked up in a fresh copy, so nothing findcol does to its
                    // argument can disturb the next lookup or the line.
                    char copy[sizeof line];
                    std::memcpy(copy, line, sizeof copy);
                    columns[c] = findcol(copy, names[c]);
                    if (columns[c] < 0)
                        cc = 50;
                }
                continue;
            }
            std::string cells[6];
            for (int c = 0; c < 6; ++c)
                cells[c] = colptr(columns[c], line);
            // Formats are compared by their low byte, so 9 and 521 match. Names must agree in case
            // here, and the first matching row with a valid index ends the search.
            if (std::strncmp(cells[0].c_str(), module, 6) == 0 && std::strncmp(cells[1].c_str(), property, 64) == 0 &&
                std::strncmp(cells[2].c_str(), device, 64) == 0 && ftoi(cells[3].c_str()) % 256 == format % 256 &&
                std::atoi(cells[4].c_str()) == size)
                found = std::atoi(cells[5].c_str());
        }
        std::fclose(file);
    }
    if (cc == 42 || cc == 50)
        feclogEx(1, "HIST: cannot find record index for %.6s/%.64s[%.64s] %d %.32s value(s) in manifest: %.32s", module,
                 device, property, size, GetFormatAsString(format), cc2str(cc));
    return found;
}

int updateHstHomeManifest()
{
    if (ServerExitCondition != 0 || hstTbl == nullptr || nHistoryRecords == 0)
        return 0;
    char path[128 + 16];
    std::snprintf(path, sizeof path, "%.128s%s", arcDbPath, homeManifest);
    // The servers of a host share the home manifest: its temporary is their lock.
    vask::TemporaryLock lock(std::string(path) + ".tmp");
    // The lock is taken before the old rows are read. Otherwise two servers could merge from the
    // same old file, and the later rename would lose the rows of the earlier one.
    if (const int refused = lock.acquire(0666))
        return refused;
    FILE* file = lock.openStream();
    if (file == nullptr)
        return 21;
    std::string text = "FecName, LocalName, Port, Index, StdFiles, Property, Device, DataLength, Format, LongDepth, "
                       "BigEndian\n";
    HistoryManifestRow* rows = nullptr;
    int count = 0;
    const int cc = readHomeManifest(arcDbPath, &rows, &count);
    feclog("update history home manifest");
    for (int i = 0; i < count; ++i) {
        // Own rows are dropped because they are rebuilt from hstTbl below. That is also how a
        // record that no longer exists leaves the manifest.
        if (hstlib::isOwnManifestLine(rows[i]))
            continue;
        text += otherServersLine(rows[i]);
        warnConflicts(rows[i]);
    }
    std::free(rows);
    for (int i = 0; i < nHistoryRecords; ++i) {
        const HistoryRecord& r = hstTbl[i];
        // A summary record is listed with one month and no days whatever its depths say. Other
        // records without any long-term depth are left out.
        const int months = r.isSummary ? 1 : r.depthLong;
        const int days = r.isSummary ? 0 : r.depthLongDays;
        if (months > 0 || days > 0)
            text += homeLine(r, months, days);
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered data may fail only at the close, so the rename waits for both results. fclose
    // stands first in the condition so that the stream is closed even after a short write.
    if (std::fclose(file) != 0 || !written || lock.renameOver(path) != 0)
        return 21;
    return cc;
}
