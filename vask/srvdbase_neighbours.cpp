#include "srvdbase_neighbours.h"

#include <cstdio>
#include <strings.h>

#include "srvdbase_text.h"
#include "vask/client_wirehdr.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_formats.h"

// interim: every definition here stands in for its owner until that is built; each answers
// as a server with no configuration files, aliases, access lists, save and restore, alarms
// or history would.

int isCentralAlarmServer = 0;            // interim: the local alarm server sets it
int gExportListEmptyInitialization = 0;  // interim: the server engine sets it
int gLastMinuteInitializationDone = 0;   // interim: the server engine sets it
// interim: the server engine allocates its work area at start.
void* tmpWorkArea = nullptr;
int tmpWorkAreaSize = 0;

// interim: the server identity's checks move offsets off the multicast port.
int validatePortOffset(int offset)
{
    return offset;
}

// interim: the console listings give the library version.
const char* GetSystemVersionString()
{
    thread_local char version[16 + 1];
    std::snprintf(version, sizeof version, "%d.%d.%d", (vaskVersionWord >> 16) & 0xff, (vaskVersionWord >> 8) & 0xff,
                  vaskVersionWord & 0xff);
    return version;
}

// interim: the server identity reads "exports.csv"; without it there is nothing to export.
int getRegisteredExports(const char*)
{
    return 86;
}

// interim: the server identity reads "fecid.csv".
int getFecName()
{
    return 0;
}

// interim: the description grammar; until then the text is plain description.
void ParsePropertyDescription(char* text, PropertyListStruct* entry)
{
    vask::setField(entry->description, sizeof entry->description, text);
}

// interim: the alias table.
const char* getLocalAliasOf(const char*)
{
    return nullptr;
}

// interim: the alias table.
const char* getPropertyAliasOf(const char*)
{
    return nullptr;
}

// interim: the device registry's hash; lookups scan the table meanwhile.
void makeEqpDevicesHashTable(ExportListItem*) {}

// interim: the device registry; the name goes into its slot.
int RegisterDeviceName(const char* module, const char* device, int number)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return 86;
    if (device == nullptr)
        return 20;
    if (item->deviceTable == nullptr || number < 0 || number >= item->deviceCapacity)
        return 32;
    vask::setField(item->deviceTable[number].name, 64, device);
    return 0;
}

// interim: the device registry; a linear scan of the named slots.
int GetDeviceNumberEx(const char* module, const char* device, const char*)
{
    const ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return -86;
    if (device == nullptr || item->deviceTable == nullptr)
        return -20;
    for (int i = 0; i < item->numDevices && i < item->deviceCapacity; ++i)
        if (strncasecmp(item->deviceTable[i].name, device, 64) == 0)
            return i;
    return -32;
}

// interim: redirections; none are taken.
int applyRedirectionInfoToProperty(PropertyListStruct*, const char*)
{
    return 0;
}

// interim: redirections; none are taken.
int findRedirection(ExportListItem*, const PropertyListStruct*, const char*)
{
    return 0;
}

// interim: redirections.
void SetRedirectionParameters(ExportListItem*, const EqmDeviceEntry*, const char*) {}

// interim: write access control; open to everybody.
int getAllowedUsers(const char*)
{
    return 0;
}

// interim: write access control; no per-property lists.
void setAclFileInfo(ExportListItem*, int* usersIndex, int* netsIndex)
{
    *usersIndex = -1;
    *netsIndex = -1;
}

// interim: write access control.
void readPropertyAccessLists(ExportListItem*, PropertyListStruct*, int, int) {}

// interim: region rules.
int getRegionRules(ExportListItem*)
{
    return 0;
}

// interim: device files; no device names.
EqmDeviceEntry* GetEqpDeviceNames(const char*, const char*, int, int* found)
{
    if (found != nullptr)
        *found = 0;
    return nullptr;
}

// interim: manifests.
void updateFecManifest(const char*) {}

// interim: followers.
int getFollowersFromFile(const char*)
{
    return 0;
}

int isAllowedSaveRestoreProperty(const ExportListItem*, const PropertyListStruct*)
{
    return 0;
}

int isBitfieldProperty(const char*, const char*)
{
    return 0;
}

int isStructProperty(const char*, const char*)
{
    return 0;
}

// interim: alarms and history are the server engine's.
void getAlarmInfoTable(ExportListItem*) {}
void rmvAlarmsFromCAS(const char*) {}
void historyInit(const char*, const char*) {}
void GetAlarmWatchTable(const char*) {}
void AppendHistoryInformation(const char*, const PropertyListStruct*) {}

// interim: no contracts until the server engine exists.
void resetLinkCounters() {}

// interim: the stock-property table's structure tags.
int stockFieldResult(ExportListItem*, const char*, const char*)
{
    return 36;
}

// interim: the meta-property table.
int IsMetaProperty(const char*)
{
    return 0;
}

// interim: the server engine's call: the property handler, else the equipment function.
int callEqm(ExportListItem* item, const char* device, PropertyListStruct* entry, DTYPE* out, DTYPE* in, int access)
{
    const auto accessWord = static_cast<short>(access);
    if (entry->handler != nullptr)
        return entry->handler(device, entry->name, out, in, accessWord, entry->handlerReference);
    if (item->equipmentFunction == nullptr)
        return 86;
    if (item->hasReference)
        return reinterpret_cast<EqmRefFcn>(item->equipmentFunction)(device, entry->name, out, in, accessWord,
                                                                    item->reference);
    return reinterpret_cast<EqmFcn>(item->equipmentFunction)(device, entry->name, out, in, accessWord);
}
