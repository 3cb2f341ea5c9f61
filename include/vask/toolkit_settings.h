#ifndef VASK_TOOLKIT_SETTINGS_H
#define VASK_TOOLKIT_SETTINGS_H

// Settings files: one CSV file per module and property ("<home><module>/<property>-settings.csv")
// holding the last saved values of each device, read back when the server starts. Values too
// large for a line live in companion files ("<settings path without .csv>.<slot>") of raw
// native bytes. Every reader and writer holds hDbMutex around the file.

#include <cstdint>
#include <cstdio>

struct DTYPE;
struct ExportListItem;

// The settings file of property (of module, or of the server home without one), or null:
// property or mode null, a common file while ignoreCommonDbFiles is set, open failed. Writing
// into a module directory creates the directory when needed. path (256 bytes) gets the path.
std::FILE* openSettingsFile(const char* module, const char* property, const char* mode, char* path);

// Reads the property's settings file into count elements of format at buffer: 0, 86, 81, 20,
// 42 (not logged), 36, 35 a row beyond the buffer, 59 no rows, or the code of the last row's
// fall-back read from the module. flag 0 lets BOOLEAN values be narrowed to bytes.
int _RestorePropertyValues(const char* module, const char* property, void* buffer, short format, int count,
                           int flag);
int RestorePropertyValues(const char* module, const char* property, void* buffer, short format, int count);
// Writes count elements of data as the property's settings file: 0, 81, 73, 20, 42, 21, 2.
int _SavePropertyValuesEx(const char* module, const char* device, const char* property, void* data, short format,
                          int count, int flag);
int SavePropertyValuesEx(const char* module, const char* device, const char* property, void* data, short format,
                         int count);
int SavePropertyValues(const char* module, const char* property, void* data, short format, int count);

// The stock device properties "ZPOSITION", "DEVMASK", "DEVREGION", "DEVLOCATION" and
// "DEVDESCRIPTION" as attributes of the module's device slots.
int RestoreStockPropertyValues(ExportListItem* item, const char* property);
int SaveStockPropertyValues(ExportListItem* item, const char* property);

// The bytes as the whole file at path, written in one piece: 0, or 21 (also for no bytes).
int dataValuesToFile(const char* path, const void* data, int length);

// TRUE when the value of one device in a single-value DTYPE lies in the property's range or
// was clamped into it (clamp non-zero), or when no check applies.
int AssertRangeValid(const char* module, const char* property, DTYPE* data, int clamp);

// Modification time of the settings file the last successful restore read (seconds).
extern std::int64_t lastSaveRestoreFileTime;

#endif
