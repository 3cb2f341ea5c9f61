// The history table: lookups, a record's preparation before its first read, the check of
// multi-channel records against the device manifest, and the release of the table.

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serverdb/srvdbase_devregistry.h"
#include "hstlib_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/client_filters.h"
#include "vask/errlist.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_manifests.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_left_runs.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "runtime/formats.h"

namespace {

// Bit of arrayType that marks a property whose elements are channels, one device each.
constexpr int channelArray = 0x10;
namespace fmt = vask::fmt;

// The module name must match in case, over 6 characters; property and device match without regard
// to case, over 64.
bool sameKey(const HistoryRecord& record, const HistoryRecord& key)
{
    return std::strncmp(record.eqm, key.eqm, 6) == 0 && strncasecmp(record.property, key.property, 64) == 0 &&
           strncasecmp(record.device, key.device, 64) == 0;
}

// The bound for every walk of the table: a null table or a negative n gives 0, so the loops do not
// run, and a large n stops at the counted records.
int searched(int n)
{
    return hstTbl == nullptr ? 0 : std::clamp(n, 0, nHistoryRecords);
}

// The property's registry entry; only "KVREQM" registers its properties per device.
PropertyListStruct* registeredEntry(const HistoryRecord& record, const char* property)
{
    const hstlib::Name module(record.eqm, 6);
    const hstlib::Name device(record.device, 64);
    return GetPropertyListStruct(module, property, std::strcmp(module, "KVREQM") == 0 ? device.text : nullptr);
}

// Reads the channel names of a multi-channel record through its ".MEMBERS" property.
void assignMcaMembers(HistoryRecord& record)
{
    // Cut to 56 characters so that the 8 of ".MEMBERS" still fit into a 64-character property
    // name.
    const hstlib::Name property(record.property, 56);
    char members[56 + 8 + 1];
    std::snprintf(members, sizeof members, "%.56s.MEMBERS", property.text);
    const PropertyListStruct* entry = registeredEntry(record, members);
    ExportListItem* item = getExportListItem(hstlib::Name(record.eqm, 6));
    if (entry == nullptr || item == nullptr || record.dataSize <= 0)
        return;
    const int width = GetFormatSize(entry->formatOut);
    if (width <= 0)
        return;
    // One fixed-width name per channel. The vector owns the bytes and out only points at them, so
    // it has to outlive the call and the loop below.
    std::vector<char> names(static_cast<std::size_t>(record.dataSize) * static_cast<std::size_t>(width));
    DTYPE out{};
    out.elemCount = static_cast<std::uint32_t>(record.dataSize);
    out.format = entry->formatOut;
    out.data = names.data();
    DTYPE in{};
    in.format = fmt::null;
    const hstlib::Name device(record.device, 64);
    const int cc = callEqmForHistory(item, device, members, &out, &in);
    // A code with bit 0x4000 set is not treated as a failure. On any other code the record keeps
    // the cross-reference it had.
    if (cc != 0 && !(cc & 0x4000)) {
        feclog("HIST: get  %.64s MCA members failed : %.32s", record.property, cc2str(cc));
        return;
    }
    // An earlier cross-reference is released first, so preparing a record again does not leak it.
    // If the allocation fails, the pointer is left null and freeRecord can still take it.
    std::free(record.mcaDeviceIndex);
    record.mcaDeviceIndex = static_cast<std::int16_t*>(std::calloc(static_cast<std::size_t>(record.dataSize), 2));
    if (record.mcaDeviceIndex == nullptr)
        return;
    // In a ustring element the text starts 16 bytes in; in other formats it fills the element. A
    // plain 32-byte name gives offset 0 and length 32.
    const int offset = entry->formatOut == fmt::ustring ? 16 : 0;
    const int length = std::min(width - offset, 64);
    for (int i = 0; i < record.dataSize; ++i) {
        const hstlib::Name name(names.data() + static_cast<std::size_t>(i) * width + offset, length);
        record.mcaDeviceIndex[i] = static_cast<std::int16_t>(GetDeviceNumber(item->localName, name));
    }
    feclog("HIST: assigned  %.64s MCA members index cross-reference (%d entries)", record.property, record.dataSize);
}

// A copy: the module renames its devices from its own threads.
std::string deviceName(const ExportListItem& item, int i)
{
    vask::DeviceNameCopy copy{};
    vask::copyDeviceName(&item, i, &copy);
    return copy.name;
}

// The first channel that differs from the manifest's, as text; empty when all agree.
std::string firstChannelDifference(const ExportListItem& item, const PropertyListStruct& entry,
                                   const DeviceManifestRecord* rows, int count)
{
    // A device list of the property's own takes precedence over the module's device names.
    const bool own = entry.deviceList != nullptr && entry.numDeviceListEntries > 0;
    const int registered = own ? entry.numDeviceListEntries : item.numDevices;
    // Only positions present in both lists are compared: 8 registered channels against 10 in the
    // manifest check 8, and a count of 0 finds no difference.
    for (int i = 0; i < std::min(registered, count); ++i) {
        // Has to live as long as current, which may point into it.
        const std::string slotName = own ? std::string() : deviceName(item, i);
        const char* current = own ? entry.deviceList[i] : slotName.c_str();
        if (strncasecmp(current, rows[i].name, 64) == 0)
            continue;
        char text[64 + 64 + 64];
        std::snprintf(text, sizeof text, "current channel %.64s != manifest channel %.64s", current, rows[i].name);
        return text;
    }
    return {};
}

} // namespace

// Returns the slot of the matching record, or -1. The key is also an output: with dataSize 0 the
// first record of that name matches and its size and format are written into the key. With a size
// given, both must agree, and the search goes on past a namesake, since one name may be recorded
// in several shapes.
int getHistoryTableIndex(HistoryRecord* key, int n)
{
    if (key == nullptr)
        return -1;
    for (int i = 0; i < searched(n); ++i) {
        HistoryRecord& record = hstTbl[i];
        if (!sameKey(record, *key))
            continue;
        if (key->dataSize == 0) {
            key->dataSize = record.dataSize;
            key->dataFormat = record.dataFormat;
            return i;
        }
        if (key->dataSize == record.dataSize && key->dataFormat == record.dataFormat)
            return i;
    }
    return -1;
}

int isInHistoryTable(HistoryRecord* key, int n)
{
    if (getHistoryTableIndex(key, n) < 0)
        return 0;
    feclog("HIST: ignoring double entry (%.6s)/%.64s[%.64s]", key->eqm, key->device, key->property);
    return -1;
}

// Translates the record index, which is stored in the record, into its slot in the table; the two
// numbers are independent. Returns -1 when no counted record has it.
int getHstTblEntryFromRecordIndex(std::uint32_t index)
{
    for (int i = 0; i < searched(nHistoryRecords); ++i)
        if (hstTbl[i].index == index)
            return i;
    return -1;
}

int isPrpInHistoryTable(const char* property)
{
    if (property == nullptr)
        return 0;
    for (int i = 0; i < searched(nHistoryRecords); ++i)
        if (strncasecmp(hstTbl[i].property, property, 64) == 0)
            return -1;
    return 0;
}

// Returns -1 for allowed and 0 for refused. The format is first brought into 0 to 255, so 568 is
// tested as 56 and -1 as 255.
int isAllowedHistoryFormat(int format)
{
    switch (((format % 256) + 256) % 256) {
    case 56:   // HISTORY
    case 58:   // ASPECTRUM
    case 59:   // AIMAGE
    case 254:  // DEFAULT
    case 255:  // NULL
        return 0;
    default:
        return -1;
    }
}

// Settles range and poiMode from the property's registry entry. Without an entry the record keeps
// the range it had, and a range that is not above zero switches points of interest off.
void historyRecordInit(HistoryRecord* record)
{
    if (record == nullptr)
        return;
    bool single = record->dataSize == 1;
    if (const PropertyListStruct* entry = registeredEntry(*record, hstlib::Name(record->property, 64))) {
        record->range = entry->range.maximum - entry->range.minimum;
        // Each channel is a value of its own, so the array is treated like a single value below
        // although its dataSize is larger.
        if (entry->arrayType & channelArray) {
            single = true;
            assignMcaMembers(*record);
        }
    }
    // Mode 4 is the mark for "excluded" set at registration and ends here as 0. The negated
    // comparison also catches a range that is not a number. For a range of 100, an absolute
    // tolerance of 0.2 is above 0.1 and gives mode 2; 0.05 with no percentage gives mode 1. Other
    // arrays keep the mode they came with.
    if (excludePointsOfInterest || record->poiMode == 4 || !(record->range > 0))
        record->poiMode = 0;
    else if (single)
        record->poiMode = record->toleranceAbs > 0.001 * record->range || record->tolerancePct > 0 ? 2 : 1;
    record->initialized = -1;
}

// Compares the registered channels with the manifest and resets the record's long-term files at
// the first difference, because stored values are told apart by channel position and would
// otherwise be read as another device's. Does nothing unless the global switch is on and the
// record has more than one element.
void chkMcaIntegrity(HistoryRecord* record)
{
    if (record == nullptr || !gAutoRemoveUnsynchronizedMcaHistories || record->dataSize <= 1)
        return;
    const hstlib::Name module(record->eqm, 6);
    const hstlib::Name property(record->property, 64);
    const ExportListItem* item = getExportListItem(module);
    const PropertyListStruct* entry = registeredEntry(*record, property);
    if (item == nullptr || entry == nullptr || !(entry->arrayType & channelArray))
        return;
    DeviceManifestRecord* rows = nullptr;
    int count = 0;
    // An unreadable manifest counts as empty, so it yields no difference and the files stay.
    if (GetDevicesFromManifest(module, property, &rows, &count) != 0)
        count = 0;
    const std::string difference = firstChannelDifference(*item, *entry, rows, count);
    // The difference is a copy of the text, so the rows can go before it is logged.
    std::free(rows);
    if (difference.empty())
        return;
    resetLTSFiles(record);
    feclogEx(1, "HIST: reset local history files for %.6s/%.64s[%.64s] : %.256s", record->eqm, record->device,
             record->property, difference.c_str());
}

int hasHstFileAlarm()
{
    for (int i = 0; i < searched(nHistoryRecords); ++i)
        if (hstTbl[i].lastWriteStatus != 0)
            return -1;
    return 0;
}

// Answers from the first record with this property, whatever its module or device. When there is
// none, the result is 0 and the caller's depths are left untouched.
int historyRecordDepth(const char* property, std::int16_t* depthShort, std::int16_t* depthLong)
{
    if (property == nullptr)
        return 0;
    for (int i = 0; i < searched(nHistoryRecords); ++i) {
        const HistoryRecord& record = hstTbl[i];
        if (strncasecmp(record.property, property, 64) != 0)
            continue;
        if (depthShort != nullptr)
            *depthShort = static_cast<std::int16_t>(record.depthShort);
        if (depthLong != nullptr)
            *depthLong = static_cast<std::int16_t>(record.depthLong);
        return record.depthShort;
    }
    return 0;
}

// Frees what the record points to but does not clear the pointers: the caller must zero or drop
// the record afterwards. Null pointers are fine, so a half-built record can be passed.
void hstlib::freeRecord(HistoryRecord& record)
{
    std::free(record.remoteServer);
    std::free(record.timeStamps);
    std::free(record.sysStamps);
    std::free(record.usrStamps);
    std::free(record.mcaDeviceIndex);
    if (record.usesDataPool && record.data != nullptr && record.depthShort > 0) {
        auto* pool = static_cast<DataPoolEntry*>(record.data);
        // The pool has one entry more than the depth, as allocateRing makes it, hence the <=. The
        // buffers go before the array that holds their addresses.
        for (int i = 0; i <= record.depthShort; ++i)
            std::free(pool[i].buffer);
    }
    std::free(record.data);
}

void freeHstMemory()
{
    waitForScavenger();
    // Out of use under the table mutex, which every read of the table holds while it is inside
    // the table (a run's ring read among them), and only over work in memory. A run left to its
    // thread by a flush may come back to the table later: it then finds the next start's table.
    runReaches("history table");
    if (WaitForMutex(hHistoryTableMutex, -1) != 0)
        return;
    HistoryRecord* table = hstTbl;
    const int records = nHistoryRecords;
    // Pointer and count are cleared together under the mutex, so searched() gives 0 and later
    // lookups find an empty table. The memory itself is released after the mutex is given back.
    hstTbl = nullptr;
    nHistoryRecords = 0;
    ReleaseSystemMutex(hHistoryTableMutex);
    if (table != nullptr) {
        feclog("freeing local history table (%d records)", records);
        // A run left to its thread may still hold a record it copied (the long-term reads).
        releaseOrKeepForLeftRuns("the local history table", [table, records] {
            // Works on the captured copies: the globals are already cleared, and the release may
            // be put off beyond this call.
            for (int i = 0; i < records; ++i)
                hstlib::freeRecord(table[i]);
            std::free(table);
        });
    }
    hstlib::forgetHistoryHome();
    freeOutdatedFiles();
    resetHistoryCycle();
}

// dst needs room for 323 bytes: 256 of name, 2 of comparator, 64 of value and the terminator. A
// comparator outside 0 to 3 is written as nothing.
char* getHistoryFilterString(const FilterLink* filter, char* dst)
{
    if (dst == nullptr)
        return dst;
    if (filter == nullptr) {
        std::strcpy(dst, "NONE");
        return dst;
    }
    static const char* const comparators[] = {"=", "!=", "<", ">"};
    const char* comparator = filter->comparator >= 0 && filter->comparator < 4 ? comparators[filter->comparator] : "";
    std::snprintf(dst, 323, "%.256s%s%.64s", filter->name, comparator, filter->valueText);
    return dst;
}

int prepIncomingHstFilter(const HistoryFilterRecord* in, HistoryFilterRecord* out)
{
    if (in != nullptr && out != nullptr)
        std::memcpy(out, in, sizeof *out);
    return 0;
}

// Fills one entry for each counted record up to n, so out must have room for that many.
int prepOutgoingHstFilter(HistoryFilterRecord* out, int n)
{
    if (out == nullptr)
        return 0;
    for (int i = 0; i < searched(n); ++i) {
        // Normally i itself; an earlier record with the same names, size and format would be found
        // first.
        out[i].FilterIdx = getHistoryTableIndex(&hstTbl[i], n);
        char text[323];
        getHistoryFilterString(hstTbl[i].filter, text);
        // Zeroed first and then filled to at most one byte less than its size, so the text stays
        // terminated even when it is cut.
        std::memset(out[i].FilterLink, 0, sizeof out[i].FilterLink);
        std::memcpy(out[i].FilterLink, text, std::min(std::strlen(text), sizeof out[i].FilterLink - 1));
    }
    return 0;
}
