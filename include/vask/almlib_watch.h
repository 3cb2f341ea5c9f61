#ifndef VASK_ALMLIB_WATCH_H
#define VASK_ALMLIB_WATCH_H

// The alarm watch table: property values that the server reads itself at every alarm survey
// and judges against a mask and normal value or against limits with warning bands.

#include <cstdint>

struct FilterLink;

// One watched property. Up to filter it is the "AWSr5" record byte for byte (its first 208
// bytes the "AWSr4" record); the filter text travels in place of the link.
struct AlarmWatchEntry {
    char eqm[8];  // 6 characters used
    char dev[64];  // the first device of a multi-element entry
    char prp[64];
    std::int32_t len;
    std::int32_t fmt;        // base type: format code modulo 256
    std::int32_t arrayType;  // CHANNEL (16): element i belongs to device dev + i
    std::int32_t almSystem;
    std::int32_t genSeverity;
    std::int32_t hiSeverity;
    std::int32_t hiwarnSeverity;
    std::int32_t loSeverity;
    std::int32_t lowarnSeverity;
    std::int32_t valueCheck;  // 0 limits; 1 alarm when masked value differs; -1 when it equals
    std::int32_t valueMask;
    std::int32_t valueNormal;
    std::int32_t cnts;           // violations since the last pass without any
    std::int32_t cntsThreshold;  // negative: the entry is off
    float hiThreshold;
    float loThreshold;
    float hiwarnThreshold;
    float lowarnThreshold;
    std::int32_t code;  // 0: the built-in code
    std::int32_t codeHigh;
    std::int32_t codeHighWarn;
    std::int32_t codeLow;
    std::int32_t codeLowWarn;
    char tagNormal[32];
    char tagHigh[32];
    char tagHighWarn[32];
    char tagLow[32];
    char tagLowWarn[32];
    FilterLink* filter;
    AlarmWatchEntry* next;
};
constexpr int awsR4Bytes = 208;
constexpr int awsR5Bytes = 644;
constexpr int awsSettingsBytes = 388;  // everything before the filter text of "AWSr5"
static_assert(__builtin_offsetof(AlarmWatchEntry, code) == awsR4Bytes, "AWSr4 record");
static_assert(__builtin_offsetof(AlarmWatchEntry, filter) >= awsSettingsBytes, "AWSr5 record");

// The judging parameters of AppendAlarmWatchTable.
struct AlarmWatchThresholds {
    std::int32_t countThreshold;
    std::int32_t hiSeverity, hiwarnSeverity, loSeverity, lowarnSeverity;
    float hiThreshold, hiwarnThreshold, loThreshold, lowarnThreshold;
    std::int32_t mask;
    std::int32_t normal;
    std::int32_t normalNegated;  // non-zero: alarm when equal
    std::int32_t code, codeHigh, codeHighWarn, codeLow, codeLowWarn;
};

// All entries of all modules, newest first, and the number of entries added (rows of a
// loaded file skipped as duplicates count too).
extern AlarmWatchEntry* almWatchList;
extern int nAlmWatchList;

// Loads the module's entries at registration: 0, 38 configuration in code, 42 no file, 74.
int GetAlarmWatchTable(const char* module);
// 0, 20 a missing argument, 2 a format isAllowedAlarmValueFormat refuses, 74.
int AppendAlarmWatchTable(const char* module, const char* property, const char* device, int size, int format,
                          int arrayType, int severity, int alarmSystem, const AlarmWatchThresholds* thresholds);
// Attaches (text) or removes (null or empty) the filter of one entry: 0, 70, 12.
int ApplyAlarmWatchFilter(const char* module, const char* property, const char* device, const char* filter);
// The periodic check, from the alarm survey on the server cycle thread.
void checkAlarmsInWatchTable();
// -1 when an entry of the module watches the property (of the device; none or one with '*':
// any device).
int isWatchedProperty(const char* module, const char* property, const char* device);
void clearWatchTableAlarm(AlarmWatchEntry* entry, int device, std::int32_t keptCode);
// -1 when an entry of the same module, device, property, severity, system, code, mask and
// size is in the table.
int isInWatchTable(const AlarmWatchEntry* entry);
// -1 for double, INT16, BYTE, INT32, float and INT64 (any array bits).
int isAllowedAlarmValueFormat(int format);
void parseNormalValue(const char* text, std::int32_t* value, std::int32_t* check);
// Writes "almwatchmf.csv" of the module (all entries without module): 0, or 21.
int dumpAlarmWatchManifest(const char* module, int debug);
void freeAlmMemory();
// Forgets the entries' filter links (before the filters themselves go).
void clearAlarmWatchFilters();

#endif
