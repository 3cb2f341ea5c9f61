// Putting a property under local history: the checks, the record index, the record's
// parameters, its short-term ring, its long-term storage and its remote history server.

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_start.h"
#include "vask/clnip.h"
#include "vask/csvlib_files.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"

// registerPropertyHistory passes this shared object by a non-const pointer. takeTolerances writes
// to a spec with negative tolerances, and these values have none.
HistorySpec defaultHSpec = {1000, 1000, 600, 1, 900, 10.0f, 0.0f, nullptr, nullptr};
// Once set it stays set in this code, and records added from then on do not use the standard file
// set.
int gIsLclHstLateAddition = 0;
// When nonzero, each further successful registration dumps the manifest again so that it includes
// the new record.
int gHstMfDumped = 0;

namespace {

using namespace vask::codes;
constexpr int longestMonths = 240;
// The most one record's short-term ring may take; depths come from clients too ("ADDHISTORY").
constexpr long long largestRingBytes = 256LL * 1024 * 1024;
// The base format of structs, whose element size comes from the record's tag and not from the
// format.
constexpr int structBase = 7;

// The highest record index seen; the returned index is not counted until a record has it.
std::atomic<int> maxidx{0};

// Rates up to 19 are seconds; none (0 or less, which as seconds could also wrap) is one second.
int rate(int value)
{
    if (value <= 0)
        return 1000;
    // 5 becomes 5000 ms, while 20 stays 20 ms.
    return value <= 19 ? value * 1000 : value;
}

// Keeps the fastest rate asked for so far; lowerPollingToHistoryRate later applies it to the
// server's cycle.
void lowerMinimumRate(int pollingRate)
{
    if (pollingRate < minHistoryPollingRate)
        minHistoryPollingRate = pollingRate;
}

// A negative tolerance excludes points of interest and is not kept (the caller's neither).
void takeTolerances(HistoryRecord& r, HistorySpec& spec)
{
    if (spec.tolerancePct < 0) {
        r.poiMode = 4;
        spec.tolerancePct = 0;
    }
    if (spec.toleranceAbs < 0) {
        r.poiMode = 4;
        spec.toleranceAbs = 0;
    }
    // Above 1 the value is read as percent, otherwise as a fraction: 10 becomes 0.1, 0.5 stays
    // 0.5, and exactly 1 stays 1, the whole.
    r.tolerancePct = spec.tolerancePct > 1.0f ? spec.tolerancePct / 100 : spec.tolerancePct;
    r.toleranceAbs = spec.toleranceAbs;
}

// The code packs two depths: months in the low 16 bits, days in the 5 bits above. 0x00050003 is 3
// months and 5 days. A negative code sets both to -1, and months above the limit are cut to it, so
// 300 becomes 240.
void takeLongDepth(HistoryRecord& r, int code, bool warn)
{
    if (code < 0) {
        r.depthLong = r.depthLongDays = -1;
        return;
    }
    r.depthLong = code & 0xFFFF;
    r.depthLongDays = (code >> 16) & 0x1F;
    if (r.depthLong <= longestMonths)
        return;
    if (warn)
        feclogEx(1, "HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] long term storage truncated from %d to %d months",
                 r.index, r.index, r.eqm, r.device, r.property, r.depthLong, longestMonths);
    r.depthLong = longestMonths;
}

// The existing record takes the new parameters; its ring, files and remote server stay.
int modify(HistoryRecord& r, HistorySpec& spec)
{
    r.heartbeat = spec.heartbeat;
    r.pollingRate = rate(spec.pollingRate);
    r.archiveRate = spec.archiveRate;
    lowerMinimumRate(r.pollingRate);
    takeTolerances(r, spec);
    takeLongDepth(r, spec.depthLong, true);
    feclog("HIST: modifying history parameters for rec %d (0x%x) -> (%.6s)/%.64s[%.64s]", r.index, r.index, r.eqm,
           r.device, r.property);
    // Not a failure here: it tells the caller that no new slot was taken, so that the record is
    // not counted a second time.
    return cc_already_assigned;
}

int elementSize(const HistoryRecord& r, int format)
{
    if (r.dataFormat == structBase)
        return GetStructSize(hstlib::Name(r.tag, 16));
    return GetFormatSize(format);
}

bool keepsStrings(int format)
{
    const int code = format % 256 + 512;
    return code == 569 || code == 572;  // STRING, KEYVALUE
}

// False when an entry would be too large to be counted in bytes.
bool sizeDataPool(HistoryRecord& r, int format)
{
    r.usesDataPool = -1;
    r.poiMode = 0;
    // The room for one entry is derived from the point size, 128 times that for strings, and a
    // tenth of the result once it exceeds 1 MiB. A string point of 10000 bytes gives 1280000 and
    // so 128000. A size already set is kept.
    if (r.poolEntrySize == 0) {
        long long size = r.pointSize;
        if (keepsStrings(format))
            size *= 128;
        if (size > 1048576)
            size /= 10;
        if (size > INT32_MAX)
            return false;
        r.poolEntrySize = static_cast<std::int32_t>(size);
    }
    // Overwritten only now, because the entry size above is derived from the original point size.
    r.pointSize = 16;
    return true;
}

// A record without any long-term depth, polled faster than it is archived, becomes a summary if it
// is a single number: polling at 1000 ms and archiving at 60000 ms qualifies. An array or
// non-number is only logged, and its registration goes on as an ordinary record.
void decideSummary(HistoryRecord& r, int format)
{
    if (r.depthLong != 0 || r.depthLongDays != 0 || r.pollingRate >= r.archiveRate)
        return;
    if (r.dataSize == 1 && isNumberFormat(format)) {
        r.isSummary = -1;
        // Points of interest are excluded for summaries; historyRecordInit turns this mark into 0.
        r.poiMode = 4;
        return;
    }
    feclogEx(1, "HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] cannot store summary or array type or non-number type!",
             r.index, r.index, r.eqm, r.device, r.property);
}

bool todaysFileName(HistoryRecord& r)
{
    std::tm local{};
    if (!hstlib::localNow(&local))
        return false;
    // std::tm counts years from 1900 and months from 0.
    makeLtsFileName(r.fileName, &r, filePrefixOf(&r), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return true;
}

// Fails only for lack of memory. An invalid redirection is logged and dropped, and the record goes
// on without a remote server; fillNewRecord then refuses it if it has no ring either.
int takeRemoteServer(HistoryRecord& r, const HistorySpec& spec)
{
    if (spec.remoteServer == nullptr || spec.remoteServer[0] == '\0')
        return 0;
    r.remoteServer = static_cast<RedirectionInfo*>(std::calloc(1, sizeof(RedirectionInfo)));
    if (r.remoteServer == nullptr)
        return cc_out_of_server_memory;
    ParseRedirector(spec.remoteServer, r.remoteServer);
    if (assertRedirectionValid(hstlib::Name(r.eqm, 6), r.remoteServer)) {
        if (spec.remoteProperty != nullptr) {
            // A property given separately replaces the one parsed from the redirection string. The
            // field is zeroed first so that no tail of a longer name remains.
            std::memset(r.remoteServer->property, 0, sizeof r.remoteServer->property);
            std::memcpy(r.remoteServer->property, spec.remoteProperty,
                        strnlen(spec.remoteProperty, sizeof r.remoteServer->property));
        }
        return 0;
    }
    feclogEx(2, "HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] redirection string %.192s is invalid!", r.index, r.index,
             r.eqm, r.device, r.property, spec.remoteServer);
    std::free(r.remoteServer);
    r.remoteServer = nullptr;
    return 0;
}

// The bytes of a ring of depth n, counted in 64 bits: stamps for n points, values for n + 1.
long long ringBytes(const HistoryRecord& r, long long n)
{
    // 16 bytes per point. A depth of 600 with 4-byte values takes 600 * 16 + 601 * 4 = 12004
    // bytes.
    const long long stamps = static_cast<long long>(sizeof(double) + 2 * sizeof(std::int32_t));
    const long long slot = r.usesDataPool ? static_cast<long long>(sizeof(DataPoolEntry)) + r.poolEntrySize
                                          : static_cast<long long>(r.pointSize);
    return n * stamps + (n + 1) * slot;
}

// Zeroed memory matters to the ring's users: a zero time stamp marks a slot not yet written, and a
// null buffer can be freed.
template <typename T>
T* zeroed(long long n)
{
    return static_cast<T*>(std::calloc(static_cast<std::size_t>(n), sizeof(T)));
}

// Allocates stamps for depthShort points and values for one more. On failure it returns with
// whatever it already has still attached to the record; addHistoryItem then releases that through
// clearSlot.
int allocateRing(HistoryRecord& r)
{
    const long long n = r.depthShort;
    r.timeStamps = zeroed<double>(n);
    r.sysStamps = zeroed<std::int32_t>(n);
    r.usrStamps = zeroed<std::int32_t>(n);
    if (r.usesDataPool) {
        auto* pool = zeroed<DataPoolEntry>(n + 1);
        r.data = pool;
        for (long long i = 0; pool != nullptr && i <= n; ++i) {
            pool[i].buffer = std::calloc(static_cast<std::size_t>(r.poolEntrySize), 1);
            if (pool[i].buffer == nullptr)
                return cc_out_of_local_memory;
            pool[i].capacity = r.poolEntrySize;
        }
    } else {
        r.data = zeroed<unsigned char>((n + 1) * r.pointSize);
    }
    return r.timeStamps != nullptr && r.sysStamps != nullptr && r.usrStamps != nullptr && r.data != nullptr
               ? 0
               : cc_out_of_local_memory;
}

// Completes a record whose names, size and format are already in place. The steps build on each
// other: sizes before the ring limit, rates and depths before the summary decision, the remote
// server before the check of a missing ring. Any error return leaves a partly filled record, which
// addHistoryItem must clear.
int fillNewRecord(int slot, HistoryRecord& r, int format, int index, HistorySpec& spec, unsigned flags)
{
    r.index = static_cast<std::uint32_t>(index);
    // Record indices must be unique. During a normal registration the slot is not counted yet, so
    // the search cannot find r itself.
    const int other = getHstTblEntryFromRecordIndex(r.index);
    if (other >= 0) {
        feclogEx(2, "HIST: cannot add %.64s %.64s to history table, rec %d (0x%x) already assigned to %.64s %.64s",
                 r.property, r.device, index, index, hstTbl[other].property, hstTbl[other].device);
        return cc_already_assigned;
    }
    r.heartbeat = spec.heartbeat;
    r.pollingRate = rate(spec.pollingRate);
    lowerMinimumRate(r.pollingRate);
    r.archiveRate = rate(spec.archiveRate);
    takeTolerances(r, spec);
    // Any of the low three bits overrides the mode, including the 4 set by a negative tolerance.
    if (flags & 7)
        r.poiMode = static_cast<std::int32_t>(flags);
    r.depthShort = spec.depthShort;
    takeLongDepth(r, spec.depthLong, false);
    // A point's bytes are counted in 32 bits, also in the files, and sizes come from clients
    // too ("ADDHISTORY"): a point the count cannot hold is refused.
    const long long pointSize =
        static_cast<long long>(r.dataSize) * elementSize(r, format) + GetFormatHeaderSize(format);
    if (r.dataSize <= 0 || pointSize > INT32_MAX)
        return cc_illegal_size;
    r.pointSize = static_cast<std::int32_t>(pointSize);
    if (r.pointSize <= 0) {
        feclog("HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] record has no record size", r.index, r.index, r.eqm,
               r.device, r.property);
        return cc_configuration_error;
    }
    // Has to come before ringBytes, which reads usesDataPool and the entry size set here.
    if (isVariableLengthFormat(format) && !sizeDataPool(r, format))
        return cc_illegal_size;
    // With 8-byte values a point costs 24 bytes, so the limit allows 11184810 points.
    if (r.depthShort > 0 && ringBytes(r, r.depthShort) > largestRingBytes) {
        feclogEx(1, "HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] short term depth %d out of range", r.index, r.index,
                 r.eqm, r.device, r.property, r.depthShort);
        return cc_out_of_range;
    }
    decideSummary(r, format);
    // Late records are left out of the standard file set, and makeFilesForRecord is then not
    // called for them.
    r.useStdFiles = useStandardFileSet && !gIsLclHstLateAddition ? -1 : 0;
    if (!todaysFileName(r))
        return 66;
    if (const int cc = takeRemoteServer(r, spec))
        return cc;
    // A record without a ring makes sense only if its reads can go elsewhere. The depth is then
    // set to -1, which sends getSTSDataSummary to the remote server.
    if (r.depthShort < 1) {
        if (r.remoteServer == nullptr) {
            feclog("HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] record has no depth and is not redirected !", r.index,
                   r.index, r.eqm, r.device, r.property);
            return cc_configuration_error;
        }
        r.depthShort = -1;
    } else if (const int cc = allocateRing(r)) {
        return cc;
    }
    feclog("HIST: rec %d (0x%x) (%d of %d) -> (%.6s)/%.64s[%.64s] (%d s %d mon %d days, summary: %s)", r.index,
           r.index, slot, maxHistoryRecords, r.eqm, r.device, r.property, r.depthShort, r.depthLong, r.depthLongDays,
           r.isSummary ? "TRUE" : "FALSE");
    // Comes last, when the file name, sizes and depths are final.
    checkFileIntegrity(&r);
    return 0;
}

// Releases what a failed registration allocated: the slot is free (all zero) again.
void clearSlot(HistoryRecord& r)
{
    hstlib::freeRecord(r);
    std::memset(&r, 0, sizeof r);
}

// A full table grows; readers of the table hold its mutex, so it moves under that mutex.
int makeRoom()
{
    if (nHistoryRecords < maxHistoryRecords)
        return 0;
    const int capacity = maxHistoryRecords + addHistoryCapacity;
    if (WaitForMutex(hHistoryTableMutex, -1) != 0)
        return cc_mutex_error;
    // The table may move, so references and pointers to records taken before this call are no
    // longer valid; the caller keeps a slot number instead. If the allocation fails, the old table
    // and its capacity stay in use.
    auto* grown = static_cast<HistoryRecord*>(std::realloc(hstTbl, static_cast<std::size_t>(capacity) * sizeof *hstTbl));
    if (grown != nullptr) {
        // realloc does not clear the added part, and free slots are expected to be all zero.
        std::memset(grown + maxHistoryRecords, 0, static_cast<std::size_t>(addHistoryCapacity) * sizeof *grown);
        hstTbl = grown;
        maxHistoryRecords = capacity;
    }
    ReleaseSystemMutex(hHistoryTableMutex);
    return grown != nullptr ? 0 : cc_out_of_server_memory;
}

// The table of a start, made under the table mutex: a read that a stop left to its thread
// may still look the table up, and finds the old one or this one.
int makeTable()
{
    if (WaitForMutex(hHistoryTableMutex, -1) != 0)
        return cc_mutex_error;
    // An existing table is kept; a new one is made for the first registration and after
    // freeHstMemory.
    if (hstTbl == nullptr)
        hstTbl = static_cast<HistoryRecord*>(std::calloc(static_cast<std::size_t>(maxHistoryRecords), sizeof *hstTbl));
    const bool made = hstTbl != nullptr;
    ReleaseSystemMutex(hHistoryTableMutex);
    return made ? 0 : cc_out_of_local_memory;
}

// Records registered once the window after the server's start has passed are late. The limit
// itself is still in time: with a window of 60, second 60 is not late and second 61 is.
void noteLateAddition()
{
    if (gIsLclHstLateAddition)
        return;
    const long now = static_cast<long>(vask::wallNow().tv_sec);
    if (now - static_cast<long>(gSystemStartupTime) <= gLclHstLateAdditionWindow)
        return;
    gIsLclHstLateAddition = -1;
    feclog("HIST: now marking appended history records as LATE");
}

void countRecord()
{
    // Readers walk the counted records under the table mutex.
    WaitForMutex(hHistoryTableMutex, -1);
    // Raised only when the record is complete, so a walk over the counted records does not meet a
    // half-filled one.
    ++nHistoryRecords;
    ReleaseSystemMutex(hHistoryTableMutex);
}

} // namespace

// Makes the server's cycle fast enough for the fastest history record; both values are only ever
// lowered. With a fastest rate of 200, a polling rate of 1000 and a deadband of 500 both become
// 200, while a deadband of 100 stays.
void lowerPollingToHistoryRate()
{
    if (minHistoryPollingRate >= MaxPollingRate)
        return;
    if (minHistoryPollingRate < gSystemCycleDeadband) {
        feclog("adjust cycle deadband (due to local history subsystem) from %d to %d msec", gSystemCycleDeadband,
               minHistoryPollingRate);
        gSystemCycleDeadband = minHistoryPollingRate;
    }
    MaxPollingRate = minHistoryPollingRate;
}

// Builds the record directly in the given slot, then looks for one with the same names, size and
// format elsewhere in the table. If there is one, the slot is wiped and that record takes the new
// parameters instead. The slot is zeroed again on every failure of the build, so it can be used
// for the next attempt.
int addHistoryItem(int slot, const char* module, const char* property, const char* device, const char* tag,
                   int dataLength, int format, int index, HistorySpec* spec, unsigned flags)
{
    if (hstTbl == nullptr || slot < 0 || slot >= maxHistoryRecords || module == nullptr || property == nullptr ||
        device == nullptr || spec == nullptr)
        return 20;
    std::tm local{};
    // Tested before the slot is touched, so a failing clock leaves it as it was.
    if (!hstlib::localNow(&local))
        return 66;
    HistoryRecord& r = hstTbl[slot];
    // Besides clearing old contents, this pads the names copied below with zeros when they are
    // shorter than their fields.
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.eqm, module, 6);
    std::memcpy(r.property, property, strnlen(property, sizeof r.property));
    std::memcpy(r.device, device, strnlen(device, sizeof r.device));
    if (tag != nullptr)
        std::memcpy(r.tag, tag, strnlen(tag, sizeof r.tag));
    r.dataSize = dataLength;
    // Only the base format is kept: 517 is stored as 5. Lookups compare this byte, and code that
    // needs the full format adds 512.
    r.dataFormat = static_cast<std::uint8_t>(format % 256);
    // A copy, because getHistoryTableIndex may write a size and format into its key.
    HistoryRecord key = r;
    const int existing = getHistoryTableIndex(&key, nHistoryRecords);
    if (existing >= 0 && existing != slot) {
        std::memset(&r, 0, sizeof r);
        return modify(hstTbl[existing], *spec);
    }
    const int cc = fillNewRecord(slot, r, format, index, *spec, flags);
    if (cc != 0)
        clearSlot(r);
    return cc;
}

// Prefers the index the manifest holds for this property, so that a record keeps its number.
// Otherwise it offers one above the highest known. Two calls without a registration between them
// can return the same number, which is why the caller holds the cycle mutex.
int FindAvailableHistoryIndex(const char* module, const char* property, const char* device, int format,
                              int dataLength)
{
    const int kept = findRecordIndexInHstManifest(module, property, device, format, dataLength);
    if (kept >= 0)
        return kept;
    // Starts from the highest index seen by earlier calls, so it does not fall back when the table
    // has been released since.
    int highest = maxidx.load();
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords; ++i)
        highest = std::max(highest, static_cast<int>(hstTbl[i].index));
    // New numbers start above 100: with no records the offer is 101, and after a highest index of
    // 50 it is 151.
    if (highest <= 99)
        highest += 100;
    maxidx.store(highest);
    // Above the highest index there is none: it is offered again, and taken it is refused.
    return highest < INT_MAX ? highest + 1 : highest;
}

int AppendHistoryInformation(const char* module, const char* property, const char* device, int dataLength,
                             int format, int index, HistorySpec* spec)
{
    return AppendHistoryInformationEx(module, property, device, dataLength, format, index, spec, 0);
}

// Checks the arguments, then makes the table and does the rest under the cycle mutex. The table
// mutex is taken inside it by makeRoom and countRecord, so code that needs both must take them in
// this order. A negative index asks for one to be chosen.
int AppendHistoryInformationEx(const char* module, const char* property, const char* device, int dataLength,
                               int format, int index, HistorySpec* spec, unsigned flags)
{
    if (module == nullptr || property == nullptr || device == nullptr || spec == nullptr)
        return 20;
    if (ServerExitCondition != 0)
        return 90;
    if (!isAllowedHistoryFormat(format))
        return 2;
    const PropertyListStruct* entry = GetPropertyListStruct(module, property, device);
    if (entry == nullptr)
        return 36;
    if (dataLength <= 0)
        return 14;
    historyInit(hstlib::Name(GetExportedName(module), 32), module);
    makeDirectoryPath(arcDbPath, 1);
    if (const int cc = makeTable())
        return cc;
    if (WaitForMutex(hHistoryCycleMutex, -1) != 0)
        return cc_mutex_error;
    // Chosen under the mutex, so that two registrations at once do not pick one index.
    if (index < 0)
        index = FindAvailableHistoryIndex(module, property, device, format, dataLength);
    // The first free slot. It stays valid when makeRoom moves the table, unlike a reference to the
    // record.
    const int slot = nHistoryRecords;
    int cc = makeRoom();
    if (cc == 0) {
        // Must run before the record is filled, since the late mark decides whether it uses the
        // standard files.
        noteLateAddition();
        cc = addHistoryItem(slot, module, property, device, entry->tagOut[0] != '\0' ? entry->tagOut : nullptr,
                            dataLength, format, index, spec, flags);
    }
    // Skipped when an existing record was modified, because that returns cc_already_assigned:
    // nothing was added to count or to make files for.
    if (cc == 0) {
        countRecord();
        if (hstTbl[slot].useStdFiles)
            makeFilesForRecord(slot);
        lowerPollingToHistoryRate();
        if (gHstMfDumped)
            dumpHistoryManifest(module, -1);
    }
    ReleaseSystemMutex(hHistoryCycleMutex);
    if (cc != 0 && cc != cc_already_assigned)
        feclog("HIST: rec %d (0x%x) -> (%.6s)/%.64s[%.64s] : %.32s", index, index, module, device, property,
               cc2str(cc));
    return cc;
}

// Registers a property with the default parameters under device "#0", taking size and format from
// its registered output; the -1 lets the record index be chosen.
int registerPropertyHistory(const char* module, const PropertyListStruct* entry)
{
    if (module == nullptr || entry == nullptr)
        return 20;
    const hstlib::Name property(entry->name, 64);
    return AppendHistoryInformation(hstlib::Name(module, 6), property, "#0", entry->sizeOut, entry->formatOut, -1,
                                    &defaultHSpec);
}
