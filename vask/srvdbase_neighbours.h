#ifndef VASK_SRVDBASE_NEIGHBOURS_H
#define VASK_SRVDBASE_NEIGHBOURS_H

// What the module and property registries call of the rest of the server database and of
// the server engine (srvdbase_neighbours.cpp until their owners exist).

#include <cstdint>

struct ExportListItem;
struct PropertyListStruct;
struct EqmDeviceEntry;
struct DTYPE;

// Server identity and configuration files.
int validatePortOffset(int offset);
const char* GetSystemVersionString();
int getRegisteredExports(const char* localName);
int getFecName();
void ParsePropertyDescription(char* text, PropertyListStruct* entry);
// Aliases, device registry and write access.
const char* getLocalAliasOf(const char* localName);
const char* getPropertyAliasOf(const char* property);
void makeEqpDevicesHashTable(ExportListItem* item);
int RegisterDeviceName(const char* module, const char* device, int number);
int GetDeviceNumberEx(const char* module, const char* device, const char* property);
int applyRedirectionInfoToProperty(PropertyListStruct* entry, const char* redirection);
void SetRedirectionParameters(ExportListItem* item, const EqmDeviceEntry* slot, const char* property);
int getAllowedUsers(const char* module);
// -1 when a redirection record of the entry applies to the device (copied into callInfo).
int findRedirection(ExportListItem* item, const PropertyListStruct* entry, const char* device);
// The per-property users and networks list indices of module (negative: none).
void setAclFileInfo(ExportListItem* item, int* usersIndex, int* netsIndex);
void readPropertyAccessLists(ExportListItem* item, PropertyListStruct* entry, int usersIndex, int netsIndex);
// Device files, regions, manifests, followers.
int getRegionRules(ExportListItem* item);
EqmDeviceEntry* GetEqpDeviceNames(const char* module, const char* property, int count, int* found);
void updateFecManifest(const char* localName);
int getFollowersFromFile(const char* module);
// Save and restore.
int isAllowedSaveRestoreProperty(const ExportListItem* item, const PropertyListStruct* entry);
// Structures and bitfields.
int isBitfieldProperty(const char* name, const char* tag);
int isStructProperty(const char* name, const char* tag);
// Server engine: history, alarms, meta and stock properties, calls into the module.
void getAlarmInfoTable(ExportListItem* item);
void rmvAlarmsFromCAS(const char* localName);
void historyInit(const char* context, const char* localName);
void GetAlarmWatchTable(const char* localName);
void AppendHistoryInformation(const char* localName, const PropertyListStruct* entry);
int IsMetaProperty(const char* name);
// The stock-property table's answer to a field of a name that no registered property
// resolves: 167 with the stock tag in callInfo, else 36.
int stockFieldResult(ExportListItem* item, const char* name, const char* field);
// Lowers the renewal counters of the contracts' clients to the new renewal length.
void resetLinkCounters();
int callEqm(ExportListItem* item, const char* device, PropertyListStruct* entry, DTYPE* out, DTYPE* in,
            int access);
extern int isCentralAlarmServer;
// The scratch work area (the server engine's intake keeps its own receive buffer).
extern void* tmpWorkArea;
extern int tmpWorkAreaSize;
extern int gExportListEmptyInitialization;
extern int gLastMinuteInitializationDone;

#endif
