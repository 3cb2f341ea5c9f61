// A module's alarm definition file and the alarm settings file.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "almlib_internal.h"
#include "vask/almlib.h"
#include "vask/client_filters.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/dbtools_xml.h"
#include "vask/errlist.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_regions.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "runtime/syslib_neighbours.h"

namespace {

// Loads alarm definitions and alarm settings from the XML database or from CSV files. getAlarmInfo
// visits the registered modules that have no definitions yet; for each, the rows are read into one
// buffer, checked and corrected in place, and copied into heap records pushed on the module's
// list. getAlmSettings reads a single record and overwrites only those global settings that have a
// positive value in it. Both loaders refuse with 38 when the configuration is coded, and both
// treat 42, nothing found, as normal.
#define ALARM_COLUMN(column, fallback, format, count, field) \
    {column, fallback, -1, format, count, offsetof(AlarmInfoRow, field), nullptr, 0}
// Each entry ties a column name to a byte offset in AlarmInfoRow, so its format and count must fit
// the type and size of that field.
CsvColumn alarmInfoColumns[] = {
    ALARM_COLUMN("ALARM_TAG", "", 516, 32, almTag),
    ALARM_COLUMN("ALARM_CODE", "0", 515, 1, almCode),
    ALARM_COLUMN("ALARM_MASK", "0", 515, 1, almMask),
    ALARM_COLUMN("SEVERITY", "1", 513, 1, almSeverity),
    ALARM_COLUMN("DATA_FORMAT", "", 516, 64, dataFormat),
    ALARM_COLUMN("DATA_ARRAYSIZE", "0", 514, 1, almDataLen),
    ALARM_COLUMN("ALARM_TEXT", "not supplied", 516, 64, almText),
    ALARM_COLUMN("DEVICE_TEXT", "not supplied", 516, 64, devText),
    ALARM_COLUMN("DATA_TEXT", "not supplied", 516, 64, dataText),
    ALARM_COLUMN("URL", "not supplied", 516, 128, url),
    ALARM_COLUMN("ALARM_SYSTEM", "0", 513, 1, almSystem),
    ALARM_COLUMN("FILTER", "", 516, 256, filter),
};
#undef ALARM_COLUMN
// The 12 must equal the number of columns above. The reader leaves its row count in numRecords of
// this shared object, so it has to be fetched before the next file is read.
CsvDb csvAlarmInfoDb = {alarmInfoColumns, 12, 0, csvStdInit, csvStdIterator, csvStdExit,
                        0,                nullptr, sizeof(AlarmInfoRow), 0};

#define SETTINGS_COLUMN(column, field) {column, "", -1, 515, 1, offsetof(AlarmSettings, field), nullptr, 0}
CsvColumn alarmSettingsColumns[] = {
    SETTINGS_COLUMN("MINIMUM_WINDOW", minimumWindow),    SETTINGS_COLUMN("TRANSIENT_WINDOW", transientWindow),
    SETTINGS_COLUMN("DATACHANGE_WINDOW", dataChangeWindow), SETTINGS_COLUMN("TERMINATE_WINDOW", terminateWindow),
    SETTINGS_COLUMN("OSCILLATION_WINDOW", oscillationWindow), SETTINGS_COLUMN("COLLAPSE_WINDOW", collapseWindow),
    SETTINGS_COLUMN("HEARTBEAT", heartbeat),              SETTINGS_COLUMN("TABLE_SIZE", tableSize),
};
#undef SETTINGS_COLUMN
// The 8 must equal the number of settings columns, and the record size must stay that of
// AlarmSettings, into which the offsets point.
CsvDb csvAlmSettingsDb = {alarmSettingsColumns, 8, 0, csvStdInit, csvStdIterator, csvStdExit,
                          0,                    nullptr, sizeof(AlarmSettings), 0};

constexpr const char* settingsFile = "almsettings.csv";

// Rows of the module's definitions: the XML database's or the first file found. 0, 42 when
// there is none, or a code.
int readDefinitionRows(const char* module, AlarmInfoRow** rows, int* count)
{
    // populateADS returns a row count or a negated code: 5 means five rows, -42 becomes 42.
    if (isUsingXMLFecDatabase) {
        const int n = populateADS(gFecName, module, gFecInfoList, rows);
        if (n < 0)
            return -n;
        *count = n;
        return 0;
    }
    // Pairs of inModule and perModule in order of preference. For a module PUMPS1 that is
    // alarms.csv, then pumps1-alarms.csv, both with inModule set, then the same two names without
    // it.
    const int places[][2] = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
    for (const auto& place : places) {
        const char* file = makeAlarmsFileName(module, place[0], place[1]);
        void* read = nullptr;
        const int cc = csvReadFile(fecDbPath, file, &csvAlarmInfoDb, &read);
        // Only a file that is not there leads on to the next place. Any other code ends the
        // search, so a file that fails to read is reported and not hidden by a later one.
        if (cc == 42)
            continue;
        if (cc != 0) {
            std::free(read);
            return cc;
        }
        feclog("alarm definition file %s found!", file);
        *rows = static_cast<AlarmInfoRow*>(read);
        *count = read != nullptr ? csvAlarmInfoDb.numRecords : 0;
        return 0;
    }
    return 42;
}

// Rows are pushed at the head one by one, so the list runs opposite to the file, and of two rows
// with the same code the later one is found first.
void takeDefinitions(ExportListItem* item, AlarmInfoRow* rows, int count)
{
    for (int i = 0; i < count; ++i) {
        AlarmInfoRow& row = rows[i];
        // Validation must come before the copy because it corrects the row in place: severity,
        // tag, format and length.
        if (row.almCode == 0 || !validateAlarmDefinition(&row))
            continue;
        auto* made = static_cast<AlarmDefinition*>(std::calloc(1, sizeof(AlarmDefinition)));
        // Out of memory ends the loading but keeps the definitions already pushed.
        if (made == nullptr)
            return;
        // This works only while AlarmInfoRow and AlarmDefinition agree in layout over their first
        // adsRecordBytes.
        std::memcpy(made, &row, adsRecordBytes);
        made->almOscWindow = 8;
        made->almOscPinned = 0;
        // A filter text that fills its field has no terminating zero, so the last byte is given up
        // for one before the text is parsed.
        row.filter[sizeof row.filter - 1] = '\0';
        made->filter = row.filter[0] != '\0' ? getFilterLinkFromParsableString(row.filter) : nullptr;
        almlib::pushDefinition(item, made);
    }
}

void takeSetting(std::int32_t value, int& setting, const char* line)
{
    // Zero and negative values count as not set and leave the current setting alone. The log line
    // must contain exactly one %d.
    if (value <= 0)
        return;
    setting = value;
    feclog(line, value);
}

} // namespace

const char* makeAlarmsFileName(const char* module, int inModule, int perModule)
{
    if (!perModule || module == nullptr)
        return makeDbFileName(module, "alarms.csv", inModule);
    // A module name has at most 6 characters and may lack a terminating zero at full length, hence
    // the bounded copy.
    std::string file(module, strnlen(module, 6));
    for (char& c : file)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    file += "-alarms.csv";
    return makeDbFileName(module, file.c_str(), inModule);
}

int validateAlarmDefinition(AlarmInfoRow* row)
{
    // Severities outside the range are pulled to its nearer end: 20 becomes 15 and -3 becomes 0.
    row->almSeverity = std::clamp<std::int16_t>(row->almSeverity, 0, 15);
    if (row->almTag[0] == '\0')
        std::memcpy(row->almTag, row->almText, sizeof row->almTag);
    // Without data the format text is not looked at, so a row with a bad format but length 0 is
    // still accepted.
    if (row->almDataLen == 0) {
        row->almDataFormat = 255;
        return -1;
    }
    row->dataFormat[sizeof row->dataFormat - 1] = '\0';
    // Keeps the low byte, the form in which definitions store a format; 512 is added back where
    // the format functions need it.
    const int format = ftoi(row->dataFormat) % 256;
    // Returning 0 makes takeDefinitions drop the whole row, not just its data.
    if (!isAllowedAlarmDataFormat(format)) {
        row->almDataFormat = 255;
        row->almDataLen = 0;
        feclogEx(1, "LAS: alarm data format %.64s not allowed", row->dataFormat);
        return 0;
    }
    row->almDataFormat = static_cast<std::uint8_t>(format);
    const int size = GetFormatSize(format + 512);
    // Cuts the element count so that the data fits in almDataBytes: with 4-byte elements at most
    // almDataBytes / 4 remain. A format of unknown size gets 0.
    row->almDataLen = static_cast<std::uint8_t>(size > 0 ? std::min<int>(row->almDataLen, almDataBytes / size) : 0);
    return -1;
}

int getAlarmInfoTable(ExportListItem* item)
{
    if (gVaskConfigurationCoded)
        return 38;
    int cc = 86;
    if (item != nullptr) {
        // The seventh byte stays zero and terminates a localName that uses its full 6 characters.
        char module[6 + 1] = "";
        std::memcpy(module, item->localName, 6);
        AlarmInfoRow* rows = nullptr;
        int count = 0;
        cc = readDefinitionRows(module, &rows, &count);
        if (cc == 0) {
            takeDefinitions(item, rows, count);
            feclog("read ALM file for %.6s", module);
        }
        // Runs on failure too, where rows may still be null. The pushed definitions are copies and
        // do not point into this buffer.
        std::free(rows);
    }
    // Failures are only logged and the result is still 0, so a caller learns whether anything was
    // loaded from the module's list, as getAlarmInfo does.
    if (cc != 0 && cc != 42)
        feclog("getAlarmInfoTable : %.32s", cc2str(cc));
    return 0;
}

void getAlarmInfo()
{
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        // Definitions already present, for instance appended by the module, take the place of the
        // file. It also keeps a second call from loading the rows twice.
        if (item->alarmDefinitions != nullptr)
            continue;
        getAlarmInfoTable(item);
        if (item->alarmDefinitions == nullptr)
            feclog("ALM: no alarm information for %.6s", item->localName);
    }
}

int getAlmSettings()
{
    if (gVaskConfigurationCoded)
        return 38;
    AlarmSettings* record = nullptr;
    void* read = nullptr;
    int cc;
    if (isUsingXMLFecDatabase) {
        cc = populateAlmSettings(gFecName, gFecInfoList, &record);
    } else {
        cc = csvReadFile(fecDbPath, settingsFile, &csvAlmSettingsDb, &read);
        // In this branch record points into read, which is why read is freed only after the
        // settings are taken. A file without rows changes nothing and still counts as found.
        if (cc == 0 && read != nullptr && csvAlmSettingsDb.numRecords > 0)
            record = static_cast<AlarmSettings*>(read);
    }
    if (record != nullptr) {
        takeSetting(record->minimumWindow, AlarmWindow, "ALM: minimum window set to %d from file");
        takeSetting(record->collapseWindow, gAlmCollapseWindow, "ALM: collapse window set to %d alarms from file");
        takeSetting(record->dataChangeWindow, AlarmDataChangeWindow, "ALM: data-change window set to %d sec from file");
        takeSetting(record->oscillationWindow, gAlmOscillationWindow,
                    "ALM: oscillation window set to %d clear counts from file");
        takeSetting(record->terminateWindow, TerminationWindow, "ALM: termination window set to %d sec from file");
        takeSetting(record->transientWindow, AlarmInstantWindow, "ALM: transient alarm window set to %d sec from file");
        takeSetting(record->heartbeat, AlarmHeartbeat, "ALM: heartbeat set to %d sec from file");
        // The size is bounded before it is stored: 40000 becomes 32767. An unset size passes 0
        // directly, so it neither reaches boundedTableSize nor changes the limit.
        takeSetting(record->tableSize > 0 ? almlib::boundedTableSize(record->tableSize) : 0, MaxNumberAlarms,
                    "ALM: max. table size set to %d from file");
    }
    std::free(read);
    if (cc == 42)
        return 0;
    feclog("alarm settings file %s: %.32s", settingsFile, cc == 0 ? "found" : cc2str(cc));
    return cc;
}
