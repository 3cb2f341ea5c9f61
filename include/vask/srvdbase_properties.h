#ifndef VASK_SRVDBASE_PROPERTIES_H
#define VASK_SRVDBASE_PROPERTIES_H

// The property registry of each equipment module: entries chained in the module's
// propertyTable by ElfHash of the name modulo 211 (head 211 for names holding '*'), newest
// first; entries of one name in a chain are overloads of the property.

#include <cstdint>

#include "vask/dbtools_registry_entries.h"
#include "vask/srvdbase_exports.h"
#include "vask/toolkit_prpquery_rows.h"

struct DTYPE;
struct LocalCaller;
struct RedirectionInfo;

constexpr int propertyHashHeads = 211;

// The property list of a device, shared by the slots that name the same list.
struct DevicePropertyList {
    char (*names)[64];
    std::int32_t count;
    char name[64];
};

// Access bits that registration takes out of the stored word.
constexpr int accessHistoryRecord = 0x20;
constexpr int accessStrictOutput = 0x100;
constexpr int accessExclusive = 0x800;
constexpr int accessSaveRestore = 0x4000;
// Lookup flags.
constexpr int lookupWritable = 2;
constexpr int lookupSaveRestore = 0x4000;

// Registration: the public id, or a negated completion code.
int RegisterPropertyInformationEx(const char* module, const char* property, const DTYPE* out, const DTYPE* in,
                                  short access, short arrayType, std::uint16_t rowLength, const char* description,
                                  const PropertyRange* outRange, const PropertyRange* inRange, int id,
                                  const char* redirection);
int RegisterPropertyInformation(const char* module, const char* property, const DTYPE* out, const DTYPE* in,
                                short access, short arrayType, std::uint16_t rowLength, const char* description,
                                int id, const char* redirection);
int RegisterPropertyEx(const char* module, const char* property, int count, int format, int access,
                       const char* description, int id);
int RegisterProperty(const char* module, const char* property, int count, int format, int access,
                     const char* description);
int RegisterPropertyAndHandlerEx(const char* module, PrpHandlerFcn handler, const char* property, const DTYPE* out,
                                 const DTYPE* in, short access, short arrayType, std::uint16_t rowLength,
                                 const char* description, const PropertyRange* outRange,
                                 const PropertyRange* inRange, int id, void* reference);
int RegisterPropertyAndHandler(const char* module, PrpHandlerFcn handler, const char* property, const DTYPE* out,
                               const DTYPE* in, short access, short arrayType, std::uint16_t rowLength,
                               const char* description, const PropertyRange* outRange,
                               const PropertyRange* inRange, int id);
int AssignPropertyHandlerEx(const char* module, const char* property, PrpHandlerFcn handler, void* reference);
int AssignPropertyHandler(const char* module, const char* property, PrpHandlerFcn handler);
int RemoveProperty(const char* module, const char* property);
int RegisterPropertyQueryFunction(const char* module, PrpQueryFcn fn, int numProperties);
int RegisterXPropertyQueryFunction(const char* module, XPrpQueryFcn fn, int numProperties);
int SetCallPropertyInSeparateThread(const char* module, const char* property, int value);
int callEqmInSeparateThread(const char* module, const char* property, int access);
int RegisterPropertySignalFunction(const char* module, const char* property, PrpSignalFcn fn, int mask,
                                   void* reference);
void sendPrpSignal(const PropertyListStruct* entry, int signal, int argument, int value);

// Lookups. The entry a lookup returns stays valid until the next lookup of a module with a
// query function (the provisional entry is shared).
PropertyListStruct* GetPropertyListStructEx(const char* module, const char* property, const char* device,
                                            int flags);
PropertyListStruct* GetPropertyListStruct(const char* module, const char* property, const char* device);
int GetRegisteredPropertyListStruct(const char* module, const char* property, PropertyListStruct* copy);
int RegisteredPropertyIsWritable(const char* module, const char* property);
int GetPrpId(const char* module, const char* property);
PropertyListStruct* lookupPropertyId(ExportListItem* item, std::int16_t id);
int lookupPropertyName(ExportListItem* item, const char* property, const char* device, PropertyListStruct** entry);
int isPropertyRedirected(ExportListItem* item, const PropertyListStruct* entry, const char* device);
int GetRegisteredPropertyList(const char* module, char (*names)[64], int* count);
int isOverloadedWriteProperty(const ExportListItem* item, const PropertyListStruct* entry);
int isSpectrumArray(const char* module, const char* property);
int isChannelArray(const char* module, const char* property);
// The first entry of the name in its head (removed ones included when asked), or null.
PropertyListStruct* firstPropertyEntry(const ExportListItem* item, const char* property, bool withRemoved);

// Buffers and renewal.
int SetPropertyBuffer(const char* module, const char* property, void* buffer);
void* GetPropertyBuffer(const char* module, const char* property);
int SetPropertySubscriptionRenewalLength(const char* module, const char* property, int length);
int GetPropertySubscriptionRenewalLength(const char* module, const char* property, int* length);
// Hands the buffer to the contracts of the property: 0, or 97 when one is busy.
int setContractListBuffers(const char* module, const char* property, void* buffer);

// Device lists of properties and property lists of devices.
// The ".NAM" query calls its module as the local client "LOCAL_QUERY", prepared by the calling
// thread's first query (srveng_local_caller.h).
extern thread_local LocalCaller gLocalQueryCaller;
int GetDeviceListFromProperty(const char* module, const char* property, char (*names)[64], int* count);
// The entry with its device list fetched from the ".NAM" companion, or null.
PropertyListStruct* AssignDeviceListFromProperty(const char* module, const char* property);
int AssignDeviceListToProperty(const char* module, const char* property, const char (*names)[64], int count);
int resetPropertyDeviceList(const char* module, const char* property);
int hasPropertyDeviceList(const char* module, const char* property);
int AssignPropertyList(const char* module, const char* device, const char* listName, int count,
                       const char (*names)[64]);
int hasDevicePropertyList(const char* module, const char* device);
int getEqpPropertyList(const char* module, const char* listName, DevicePropertyList* list);

#endif
