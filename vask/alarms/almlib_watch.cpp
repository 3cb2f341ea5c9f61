// The alarm watch table: its entries from the watch files, the XML database and the module
// API, their filters, the watch manifest, and the definitions the entries' codes stand for.

#include "vask/almlib_watch.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <utility>

#include "almlib_internal.h"
#include "vask/almlib.h"
#include "vask/client_filters.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/dbtools_xml.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_manifests.h"
#include "vask/srveng_left_runs.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_paths.h"
#include "vask/ttycmd.h"
#include "runtime/syslib_neighbours.h"

// Kept in step with the list by hand: raised after each entry is pushed and zeroed by
// freeAlmMemory. A new path that calls push has to raise it too.
int nAlmWatchList = 0;

namespace {

// Each column carries the byte offset of its field in AlarmWatchRow, so renaming or moving a field
// there needs no change to the column list.
#define WATCH_COLUMN(column, fallback, format, count, field) \
    {column, fallback, -1, format, count, offsetof(AlarmWatchRow, field), nullptr, 0}
// The fallback text differs on purpose: thresholds, codes, mask and alarm system fall back to "0",
// while severities fall back to empty text. A severity that ends up at zero or below is filled in
// by defaultSeverities.
CsvColumn watchColumns[] = {
    WATCH_COLUMN("LOCAL_NAME", "", 516, 8, eqm),
    WATCH_COLUMN("DEVICE_NAME", "", 516, 64, dev),
    WATCH_COLUMN("PROPERTY", "", 516, 64, prp),
    WATCH_COLUMN("SIZE", "", 515, 1, len),
    WATCH_COLUMN("FORMAT", "", 516, 64, format),
    WATCH_COLUMN("SEVERITY", "", 515, 1, genSeverity),
    WATCH_COLUMN("SEVERITY_HIGH", "", 515, 1, hiSeverity),
    WATCH_COLUMN("SEVERITY_LOW", "", 515, 1, loSeverity),
    WATCH_COLUMN("SEVERITY_HIGHWARN", "", 515, 1, hiwarnSeverity),
    WATCH_COLUMN("SEVERITY_LOWWARN", "", 515, 1, lowarnSeverity),
    WATCH_COLUMN("ALARM_SYSTEM", "0", 515, 1, almSystem),
    WATCH_COLUMN("MASK", "0", 515, 1, valueMask),
    WATCH_COLUMN("NORMAL", "0", 516, 64, normal),
    WATCH_COLUMN("COUNT_THRESHOLD", "0", 515, 1, cntsThreshold),
    WATCH_COLUMN("HIGH", "0", 517, 1, hiThreshold),
    WATCH_COLUMN("LOW", "0", 517, 1, loThreshold),
    WATCH_COLUMN("HIGHWARN", "0", 517, 1, hiwarnThreshold),
    WATCH_COLUMN("LOWWARN", "0", 517, 1, lowarnThreshold),
    WATCH_COLUMN("ALARM_CODE", "0", 515, 1, code),
    WATCH_COLUMN("ALARM_CODE_HIGH", "0", 515, 1, codeHigh),
    WATCH_COLUMN("ALARM_CODE_HIGHWARN", "0", 515, 1, codeHighWarn),
    WATCH_COLUMN("ALARM_CODE_LOW", "0", 515, 1, codeLow),
    WATCH_COLUMN("ALARM_CODE_LOWWARN", "0", 515, 1, codeLowWarn),
    WATCH_COLUMN("ALARM_TAG_NORMAL", "", 516, 32, tagNormal),
    WATCH_COLUMN("ALARM_TAG_HIGH", "", 516, 32, tagHigh),
    WATCH_COLUMN("ALARM_TAG_HIGHWARN", "", 516, 32, tagHighWarn),
    WATCH_COLUMN("ALARM_TAG_LOW", "", 516, 32, tagLow),
    WATCH_COLUMN("ALARM_TAG_LOWWARN", "", 516, 32, tagLowWarn),
    WATCH_COLUMN("FILTER", "", 516, 256, filter),
};
#undef WATCH_COLUMN
// The 29 is the number of elements in watchColumns and must change with them. numRecords is
// overwritten by a read, so readRows fetches it right after the read it belongs to.
CsvDb csvAlmWatchFileDb = {watchColumns, 29, 0, csvStdInit, csvStdIterator, csvStdExit,
                           0,            nullptr, sizeof(AlarmWatchRow), 0};

// A row's settings are copied into an entry byte for byte: the two layouts agree up to them.
static_assert(offsetof(AlarmWatchRow, format) == awsSettingsBytes &&
                  offsetof(AlarmWatchRow, tagLowWarn) == offsetof(AlarmWatchEntry, tagLowWarn),
              "a watch file's row begins with the entry's settings");

constexpr const char* watchFile = "almwatch.csv";
constexpr const char* watchManifest = "almwatchmf.csv";

// Set once a load has delivered rows. From then on readRows neither queries the XML database again
// nor falls back to the common file, until freeAlmMemory resets it.
bool watchTableLoaded = false;

// The built-in rows the entry's codes are made from, in the order of its code fields.
constexpr int builtInCodes[] = {103, 122, 124, 123, 125};

// Zero or below counts as not given. The limits are settled before their warnings, which are
// derived from them: genSeverity 10 alone gives 10 for high and low and 8 for both warnings, while
// a given hiSeverity of 12 makes the high warning 10.
void defaultSeverities(AlarmWatchEntry* e)
{
    if (e->hiSeverity <= 0)
        e->hiSeverity = e->genSeverity;
    if (e->hiwarnSeverity <= 0)
        e->hiwarnSeverity = e->hiSeverity - 2;
    if (e->loSeverity <= 0)
        e->loSeverity = e->genSeverity;
    if (e->lowarnSeverity <= 0)
        e->lowarnSeverity = e->loSeverity - 2;
}

// With keepGiven only the empty tags are made up, which suits rows from a file. Without it all
// five are rebuilt from the property name.
void defaultTags(AlarmWatchEntry* e, bool keepGiven)
{
    struct Tag {
        char* field;
        const char* format;
    };
    // Each precision leaves room for its suffix and the terminator in 32 bytes: 23 characters plus
    // " invalid" is 31, and 20 plus " near limit" is 31 as well. Longer property names are cut,
    // never the suffix.
    const Tag tags[] = {{e->tagNormal, "%.23s invalid"},
                        {e->tagHigh, "%.22s too high"},
                        {e->tagHighWarn, "%.20s near limit"},
                        {e->tagLow, "%.23s too low"},
                        {e->tagLowWarn, "%.20s near limit"}};
    // prp may fill its 64 bytes without a terminator, so it is formatted from a copy that has one.
    char property[64 + 1] = "";
    std::memcpy(property, e->prp, sizeof e->prp);
    for (const Tag& t : tags) {
        if (keepGiven && t.field[0] != '\0')
            continue;
        std::memset(t.field, 0, 32);
        std::snprintf(t.field, 32, t.format, property);
    }
}

// Treats the five code fields as an array starting at code: 0 code, 1 high, 2 high warning, 3 low,
// 4 low warning. They must stay adjacent and in the order of builtInCodes, or
// appendCodeDefinitions and watchDefinition pair codes with the wrong rows.
const std::int32_t* codeFields(const AlarmWatchEntry* e)
{
    return &e->code;
}

// Uses the same index as codeFields, counting in steps of 32 bytes from tagNormal: index 3 lies 96
// bytes on, at tagLow. The tag fields must therefore stay adjacent, equally wide and in the order
// of the codes.
const char* tagField(const AlarmWatchEntry* e, int i)
{
    return e->tagNormal + 32 * i;
}

// A definition in the module for each of the entry's own codes, from the built-in row it
// replaces.
void appendCodeDefinitions(const char* module, const AlarmWatchEntry* e, const char* filter)
{
    for (int i = 0; i < 5; ++i) {
        const std::int32_t code = codeFields(e)[i];
        // Zero or below means the entry names no code of its own here, so no definition is made
        // for that case.
        if (code <= 0)
            continue;
        AlarmDefinition made{};
        char tag[32 + 1] = "";
        std::memcpy(tag, tagField(e, i), 32);
        // For example, a codeHigh of 900 is field 1: row 122 serves as the template, and the
        // definition gets code 900 and the text of tagHigh.
        cloneADS(&made, getErrTblADS(builtInCodes[i]), code, tag);
        AppendAlarmInfoTableEx(module, &made, filter);
    }
}

// The table owns the entry from here on, and freeAlmMemory frees it. Since new entries go to the
// head, searches meet the latest one first.
void push(AlarmWatchEntry* e)
{
    e->next = almWatchList;
    almWatchList = e;
}

// Rows of the module's watch entries: the XML database's or its file's, else the common
// file's. 0, 42 or a code.
int readRows(const char* module, AlarmWatchRow** rows, int* count)
{
    // The XML query takes no module name, so one successful load has to do for all modules. A
    // later call returns 0 and leaves the count untouched, which the caller sees as nothing to
    // add.
    if (isUsingXMLFecDatabase) {
        if (watchTableLoaded)
            return 0;
        const int n = populateAWS(gFecName, gFecInfoList, rows);
        // A negative result is an error code with its sign turned: -74 is returned as 74.
        if (n < 0)
            return -n;
        *count = n;
        return 0;
    }
    char file[6 + 1 + 16] = "";
    std::snprintf(file, sizeof file, "%.6s/%s", module, watchFile);
    void* read = nullptr;
    int cc = csvReadFile(fecDbPath, file, &csvAlmWatchFileDb, &read);
    // Only result 42 leads to the common file, and only while no rows have been loaded. Otherwise
    // a module without its own file simply gets 42 back.
    if (cc == 42 && !watchTableLoaded && !ignoreCommonDbFiles) {
        std::free(read);
        read = nullptr;
        cc = csvReadFile(fecDbPath, watchFile, &csvAlmWatchFileDb, &read);
    }
    // After a failure the buffer is freed here, so the caller receives rows to free only along
    // with a 0.
    if (cc != 0) {
        std::free(read);
        return cc;
    }
    *rows = static_cast<AlarmWatchRow*>(read);
    *count = read != nullptr ? csvAlmWatchFileDb.numRecords : 0;
    return 0;
}

// One row into a new entry at the head of the table: 0, 74, or 2 for a refused format
// (skipped with a warning).
int takeRow(const char* module, AlarmWatchRow& row)
{
    // A text column may fill its whole field, and these three are used as C strings below.
    row.format[sizeof row.format - 1] = '\0';
    row.normal[sizeof row.normal - 1] = '\0';
    row.filter[sizeof row.filter - 1] = '\0';
    const int format = ftoi(row.format);
    if (!isAllowedAlarmValueFormat(format)) {
        feclogEx(1, "ALM: watch file : format %.64s not allowed", row.format);
        return 2;
    }
    auto* e = static_cast<AlarmWatchEntry*>(std::calloc(1, sizeof(AlarmWatchEntry)));
    if (e == nullptr)
        return 74;
    // Copies just the leading settings. Whatever lies behind them in the entry is zero from calloc
    // or set in the lines that follow.
    std::memcpy(e, &row, awsSettingsBytes);
    e->arrayType = getArrayType(row.format);
    // Stores the base format without its offset: 517 becomes 5. Code that needs the full number
    // adds 512 again, as dumpAlarmWatchManifest does.
    e->fmt = format % 256;
    e->valueCheck = 0;
    e->valueNormal = 0;
    // Without a mask valueCheck stays 0, which makes the periodic check compare the value with the
    // thresholds. With a mask it compares the masked bits with valueNormal instead.
    if (row.valueMask != 0)
        parseNormalValue(row.normal, &e->valueNormal, &e->valueCheck);
    e->cnts = 0;
    defaultSeverities(e);
    defaultTags(e, true);
    e->filter = row.filter[0] != '\0' ? getFilterLinkFromParsableString(row.filter) : nullptr;
    // Done before push for the same reason as in AppendAlarmWatchTable.
    appendCodeDefinitions(module, e, row.filter);
    push(e);
    return 0;
}

} // namespace

// Returns -1 for allowed and 0 for refused. The remainder folds both spellings together, so 5 and
// 517 are each tested as 517, while 4 and 516 both fall to the default and are refused.
int isAllowedAlarmValueFormat(int format)
{
    switch (format % 256 + 512) {
    case 512: case 513: case 514: case 515: case 517: case 518:
        return -1;
    default:
        return 0;
    }
}

// A leading '!' turns the test round: check 1 raises the alarm when the masked value differs from
// the normal one, -1 when it equals it. Base 0 accepts hex and octal, so "!0x10" gives value 16
// and check -1, and "010" gives 8. Text without a number gives 0.
void parseNormalValue(const char* text, std::int32_t* value, std::int32_t* check)
{
    const char* at = text != nullptr ? text : "";
    const bool negated = at[0] == '!';
    if (negated)
        ++at;
    if (value != nullptr)
        *value = static_cast<std::int32_t>(std::strtol(at, nullptr, 0));
    if (check != nullptr)
        *check = negated ? -1 : 1;
}

// Returns -1 when an entry agrees in names, size, severity, system, code and mask. Thresholds,
// tags, format and filter are not compared, so a row that differs only in those counts as present
// and GetAlarmWatchTable skips it.
int isInWatchTable(const AlarmWatchEntry* entry)
{
    if (entry == nullptr)
        return 0;
    for (const AlarmWatchEntry* e = almWatchList; e != nullptr; e = e->next)
        if (std::strncmp(e->eqm, entry->eqm, 6) == 0 && std::strncmp(e->dev, entry->dev, 64) == 0 &&
            std::strncmp(e->prp, entry->prp, 64) == 0 && e->genSeverity == entry->genSeverity &&
            e->almSystem == entry->almSystem && e->code == entry->code && e->valueMask == entry->valueMask &&
            e->len == entry->len)
            return -1;
    return 0;
}

// Ignores case, unlike isInWatchTable, and answers -1 for a match. A '*' anywhere in the device
// name stands for all devices: "PUMP*" matches whatever device the entry has.
int isWatchedProperty(const char* module, const char* property, const char* device)
{
    if (module == nullptr || property == nullptr)
        return 0;
    const bool anyDevice = device == nullptr || device[0] == '\0' || std::strchr(device, '*') != nullptr;
    for (const AlarmWatchEntry* e = almWatchList; e != nullptr; e = e->next)
        if (strncasecmp(e->eqm, module, 6) == 0 && strncasecmp(e->prp, property, sizeof e->prp) == 0 &&
            (anyDevice || strncasecmp(e->dev, device, sizeof e->dev) == 0))
            return -1;
    return 0;
}

// Can be called repeatedly, for one module after another: rows already listed are passed over, and
// existing entries are left as they are.
int GetAlarmWatchTable(const char* module)
{
    if (gVaskConfigurationCoded)
        return 38;
    char name[6 + 1] = "";
    std::snprintf(name, sizeof name, "%.6s", module != nullptr ? module : "");
    feclog("ALM: check for watch table for equipment module %.6s", name);
    AlarmWatchRow* rows = nullptr;
    int count = 0;
    int cc = readRows(name, &rows, &count);
    if (cc == 0 && count > 0) {
        // Set as soon as rows arrive, even if every one of them is then skipped.
        watchTableLoaded = true;
        // The count is of entries in the table: a skipped row is none.
        for (int i = 0; i < count; ++i) {
            // The probe holds the row in entry form for the comparison. As accepted rows are
            // listed at once, a duplicate further down the same file is caught too.
            AlarmWatchEntry probe{};
            std::memcpy(&probe, &rows[i], awsSettingsBytes);
            if (isInWatchTable(&probe))
                continue;
            const int taken = takeRow(name, rows[i]);
            // Lack of memory ends the load, but entries taken before it stay listed and counted. A
            // refused format costs only its own row and leaves the result at 0.
            if (taken == 74) {
                cc = 74;
                break;
            }
            if (taken == 0)
                ++nAlmWatchList;
        }
    }
    // The entries hold their own copies of the settings, so the rows can go.
    std::free(rows);
    feclog("ALM: watch file : %.32s", cc == 0 ? "found" : cc2str(cc));
    return cc;
}

// Adds one entry from code and returns 0, 20 for a null argument, 2 for a refused format or 74
// without memory. It does not look for duplicates: the same call made twice lists two entries.
int AppendAlarmWatchTable(const char* module, const char* property, const char* device, int size, int format,
                          int arrayType, int severity, int alarmSystem, const AlarmWatchThresholds* thresholds)
{
    int cc = 0;
    AlarmWatchEntry* e = nullptr;
    if (module == nullptr || property == nullptr || device == nullptr || thresholds == nullptr)
        cc = 20;
    else if (!isAllowedAlarmValueFormat(format))
        cc = 2;
    else if ((e = static_cast<AlarmWatchEntry*>(std::calloc(1, sizeof(AlarmWatchEntry)))) == nullptr)
        cc = 74;
    if (cc == 0) {
        // The entry is zeroed and the copies stop at the field width, so a shorter name ends in
        // zeros while one of full width has no terminator.
        std::memcpy(e->eqm, module, strnlen(module, 6));
        std::memcpy(e->prp, property, strnlen(property, sizeof e->prp));
        std::memcpy(e->dev, device, strnlen(device, sizeof e->dev));
        e->len = size;
        e->fmt = format % 256;
        e->arrayType = arrayType;
        e->genSeverity = severity;
        e->almSystem = alarmSystem;
        e->cntsThreshold = thresholds->countThreshold;
        if (thresholds->mask != 0) {
            e->valueMask = thresholds->mask;
            e->valueNormal = thresholds->normal;
            e->valueCheck = thresholds->normalNegated ? -1 : 1;
        }
        e->hiThreshold = thresholds->hiThreshold;
        e->hiwarnThreshold = thresholds->hiwarnThreshold;
        e->loThreshold = thresholds->loThreshold;
        e->lowarnThreshold = thresholds->lowarnThreshold;
        e->hiSeverity = thresholds->hiSeverity;
        e->hiwarnSeverity = thresholds->hiwarnSeverity;
        e->loSeverity = thresholds->loSeverity;
        e->lowarnSeverity = thresholds->lowarnSeverity;
        defaultSeverities(e);
        e->code = thresholds->code;
        e->codeHigh = thresholds->codeHigh;
        e->codeHighWarn = thresholds->codeHighWarn;
        e->codeLow = thresholds->codeLow;
        e->codeLowWarn = thresholds->codeLowWarn;
        defaultTags(e, false);
        // Before the entry is listed: a listed entry's code counts as assigned already.
        char name[6 + 1] = "";
        std::memcpy(name, e->eqm, 6);
        // No filter text goes with the definitions; ApplyAlarmWatchFilter can attach a filter to
        // the entry afterwards.
        appendCodeDefinitions(name, e, nullptr);
        push(e);
        ++nAlmWatchList;
    }
    feclog("LAS: append %.6s/%.64s[%.64s] to alarm watch table : %.32s", module != nullptr ? module : "",
           device != nullptr ? device : "", property != nullptr ? property : "", cc2str(cc));
    return cc;
}

// Empty or null text removes the filter. Only the first match is changed, which is the entry added
// last.
int ApplyAlarmWatchFilter(const char* module, const char* property, const char* device, const char* filter)
{
    const bool given = filter != nullptr && filter[0] != '\0';
    FilterLink* link = nullptr;
    // The text is parsed before the search, so unusable text returns 70 with the entry's present
    // filter untouched.
    if (given && (link = getFilterLinkFromParsableString(filter)) == nullptr)
        return 70;
    AlarmWatchEntry* e = almWatchList;
    for (; e != nullptr; e = e->next)
        if (module != nullptr && property != nullptr && device != nullptr && std::strncmp(e->eqm, module, 8) == 0 &&
            strncasecmp(e->dev, device, 64) == 0 && strncasecmp(e->prp, property, 64) == 0)
            break;
    // The link just obtained has found no entry to hold it, so it is given back before returning
    // 12. A null name ends here as well, since it matches nothing.
    if (e == nullptr) {
        releaseAlarmFilter(link);
        return 12;
    }
    char description[320] = "remove any applied filters";
    FilterLink* const old = e->filter;
    e->filter = link;
    // The link replaced goes too, unless the same text gave the same link or others hold it.
    if (old != link)
        releaseAlarmFilter(old);
    if (given)
        std::snprintf(description, sizeof description, "apply filter %.192s %.2s %.64s", link->name,
                      getComparatorString(link->comparator), link->valueText);
    feclog("LAS: %.6s/%.64s[%.64s] -> %s", module, device, property, description);
    return 0;
}

int dumpAlarmWatchManifest(const char* module, int debug)
{
    // Without entries, or without a row to write further down, the result is 0 and replaceMfFile
    // is not called.
    if (almWatchList == nullptr)
        return 0;
    const bool all = module == nullptr || module[0] == '\0';
    std::string text;
    char filter[256 + 1] = "";
    char line[2048];  // the widest fields and numbers fit well within
    std::string cells[8];
    for (const AlarmWatchEntry* e = almWatchList; e != nullptr; e = e->next) {
        if (!all && std::strncmp(e->eqm, module, 6) != 0)
            continue;
        // Names and tags with a ',' are quoted; one that no cell keeps whole leaves its row out.
        const std::pair<const char*, std::size_t> fields[8] = {
            {e->dev, sizeof e->dev},
            {e->prp, sizeof e->prp},
            {e->tagNormal, sizeof e->tagNormal},
            {e->tagHigh, sizeof e->tagHigh},
            {e->tagHighWarn, sizeof e->tagHighWarn},
            {e->tagLow, sizeof e->tagLow},
            {e->tagLowWarn, sizeof e->tagLowWarn},
            {getAlarmFilterString(e->filter, filter), 256}};
        bool kept = true;
        for (int i = 0; i < 8 && kept; ++i)
            kept = csvRowCell(fields[i].first, fields[i].second, cells[i]);
        if (!kept) {
            feclogEx(1, "ALM: a watch entry of %.6s cannot be kept in %s : row skipped", e->eqm, watchManifest);
            continue;
        }
        // The heading goes in with the first row kept, so empty text after the loop means that no
        // row was.
        if (text.empty())
            text = "LocalName, DeviceName, Property, Size, Format, Severity, SeverityHigh, SeverityLow, "
                   "SeverityHighWarn, SeverityLowWarn, AlarmSystem, Mask, Normal, CountThreshold, High, Low, HighWarn, "
                   "LowWarn, AlarmCode, AlarmCodeHigh, AlarmCodeHighWarn, AlarmCodeLow, AlarmCodeLowWarn, "
                   "AlarmTagNormal, AlarmTagHigh, AlarmTagHighWarn, AlarmTagLow, AlarmTagLowWarn, Filter\n";
        // The widths allow two quotes around a full field: 66 for 64 characters, 34 for 32 and 258
        // for 256.
        std::snprintf(line, sizeof line,
                      "%.6s, %.66s, %.66s, %d, %s, %d, %d, %d, %d, %d, %d, %d, %d, %d, %f, %f, %f, %f, %d, %d, %d, %d, "
                      "%d, %.34s, %.34s, %.34s, %.34s, %.34s, %.258s\n",
                      e->eqm, cells[0].c_str(), cells[1].c_str(), e->len, GetFormatAsString(e->fmt % 256 + 512), e->genSeverity,
                      e->hiSeverity, e->loSeverity, e->hiwarnSeverity, e->lowarnSeverity, e->almSystem, e->valueMask,
                      e->valueNormal, e->cntsThreshold, e->hiThreshold, e->loThreshold, e->hiwarnThreshold,
                      e->lowarnThreshold, e->code, e->codeHigh, e->codeHighWarn, e->codeLow, e->codeLowWarn,
                      cells[2].c_str(), cells[3].c_str(), cells[4].c_str(), cells[5].c_str(), cells[6].c_str(),
                      cells[7].c_str());
        text += line;
    }
    if (text.empty())
        return 0;
    if (replaceMfFile(all ? nullptr : module, watchManifest, text) != 0)
        return 21;
    if (debug)
        dbglog("local alarm watch info written");
    return 0;
}

void freeAlmMemory()
{
    // The list is detached and the globals are reset before the release, so a new walk finds an
    // empty table while the captured pointer still reaches the old entries.
    AlarmWatchEntry* list = almWatchList;
    if (list != nullptr)
        feclog("freeing alarm watch table (%d records)", nAlmWatchList);
    almWatchList = nullptr;
    nAlmWatchList = 0;
    watchTableLoaded = false;
    // A module's call left to its thread by a flush may still walk the entries.
    releaseOrKeepForLeftRuns("the alarm watch table", [list]() mutable {
        while (list != nullptr) {
            AlarmWatchEntry* next = list->next;
            std::free(list);
            list = next;
        }
    });
}

// Entries stay listed and are checked unfiltered from now on. Only the pointers are cleared;
// releaseAlarmFilter is not called.
void clearAlarmWatchFilters()
{
    for (AlarmWatchEntry* e = almWatchList; e != nullptr; e = e->next)
        e->filter = nullptr;
}

// Maps an entry's own code back to the built-in row it was cloned from, or null if no entry uses
// it. Within an entry warnings are tried first: a code shared by high and high warning yields row
// 124, not 122.
AlarmDefinition* almlib::watchDefinition(std::uint32_t code)
{
    // Per entry: high warning, high, low warning, low, then the mask code.
    constexpr int order[] = {2, 1, 4, 3, 0};
    const auto c = static_cast<std::int32_t>(code);
    for (const AlarmWatchEntry* e = almWatchList; e != nullptr; e = e->next)
        for (const int field : order)
            if (codeFields(e)[field] == c)
                return getErrTblADS(builtInCodes[field]);
    return nullptr;
}

int getAlarmWatchCount()
{
    return nAlmWatchList;
}
