#ifndef VASK_SRVDBASE_SAVERESTORE_H
#define VASK_SRVDBASE_SAVERESTORE_H

// Save and restore: a property registered with access bit 0x4000 keeps the last written
// values of all its devices in one buffer of its registration entry and in its settings file;
// the stored values are written to the module once before serving and saved after each write.

#include <cstdint>

struct DTYPE;
struct ExportListItem;
struct PropertyListStruct;

struct SaveRestoreItem {
    ExportListItem* module;
    PropertyListStruct* property;
    std::uint32_t applied;
    std::uint32_t restorePoint;  // no stored values: the module's current ones are read instead
    std::uint32_t lastResult;
    std::int64_t fileTime;
    SaveRestoreItem* next;
};

extern SaveRestoreItem* gSrLst;

int isAllowedSaveRestoreFormat(int format);
int isAllowedSaveRestoreTraceArray(int format);
// TRUE when the property qualifies (its value buffer then exists), else FALSE after logging.
int isAllowedSaveRestoreProperty(const ExportListItem* item, const PropertyListStruct* entry);
// Qualifies a property registered with the save-and-restore flag, reads its stored values and
// adds its item.
void registerSaveRestoreProperty(ExportListItem* item, PropertyListStruct* entry);
void addSrPrp(ExportListItem* item, PropertyListStruct* entry, int restoreResult);
SaveRestoreItem* getSaveRestoreItem(const ExportListItem* item, const PropertyListStruct* entry);
void freeSrPrpList();
// The device name of a slot, in a buffer of the calling thread.
const char* getDevNameAtIndex(ExportListItem* item, PropertyListStruct* entry, int index);
// The slot's values in buffer (null: the property's own buffer) of count elements, or null.
void* getDataPtrAtIndex(const PropertyListStruct* entry, void* buffer, int count, int index);
int acqDefPrpValsFromEqm(const char* module, const char* property, void* buffer, int count, int index);
void applyStoredPrpValues(ExportListItem* item);
int ApplyStoredPropertyValues(const char* module, const char* property);
// After a successful write: the written values into the device's slot, the buffer saved.
int writeSrValues(ExportListItem* item, const char* device, const char* property, const DTYPE* in);

#endif
