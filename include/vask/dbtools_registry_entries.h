#ifndef VASK_DBTOOLS_REGISTRY_ENTRIES_H
#define VASK_DBTOOLS_REGISTRY_ENTRIES_H

// The entries of a module's property and device tables (ExportListItem, syslib_exports.h).
// The network access listing reads their access lists; the server database owns and fills
// them (srvdbase_properties.h, srvdbase_devices.h).

#include <cstdint>

struct AccessList;
struct DTYPE;
struct DevicePropertyList;
struct DeviceRedirection;
struct McaGroupMember;
struct RedirectionInfo;

// A property's values range: units, limits and graph type (LIN 0 .. HEX 7).
struct PropertyRange {
    char units[16];
    float minimum;
    float maximum;
    std::uint8_t graphType;
};

typedef int (*PrpHandlerFcn)(const char* device, const char* property, DTYPE* out, DTYPE* in, short access,
                             void* reference);
typedef void (*PrpSignalFcn)(int signal, int argument, int id, int value, void* reference);

struct PropertyListStruct {
    char name[64];
    char alias[64];
    std::int32_t removed;
    std::int32_t id;  // public id << 8 | head
    std::uint32_t sizeOut;
    std::int32_t sizeIn;
    std::int16_t formatOut;
    std::int16_t formatIn;
    std::int16_t access;
    std::int16_t arrayType;
    PrpHandlerFcn handler;
    void* handlerReference;
    std::int16_t numRows;
    std::int16_t rowSize;
    char tagOut[16];
    char tagIn[16];
    RedirectionInfo* redirection;
    char (*deviceList)[64];  // owned by the first entry of the name
    std::int32_t numDeviceListEntries;
    AccessList* accessList;  // write access; owned by the first entry of the name
    std::uint32_t renewalLength;
    std::int16_t exclusive;
    std::int16_t accessDeadband;
    std::int16_t separateThread;
    std::int16_t strictOutput;
    std::int16_t saveRestore;  // -1: values are saved and restored
    char description[64];
    char* url;
    PropertyRange range;
    PropertyRange xRange;
    void* buffer;
    void* savedValues;
    std::uint32_t savedSize;
    PrpSignalFcn signalFunction;
    void* signalReference;
    std::uint32_t signalMask;
    std::int32_t numCalls;
    std::int64_t resetTime;
    PropertyListStruct* next;
};

struct EqmDeviceEntry {
    char* name;  // 64 characters, not terminated when full
    char* description;
    DeviceRedirection* redirection;
    char* location;
    DevicePropertyList* propertyList;
    AccessList* accessList;
    McaGroupMember* groupMember;
    void* activeAlarms;
    float zPosition;
    std::uint32_t mask;  // 0x80000000: offline
    std::int32_t region;  // 255: none
    std::int32_t number;
    std::int32_t reserved;  // non-zero once the slot was freed
    // -1 while the location is the one the device file gave: only such a location may name
    // environment variables that its redirection expands.
    std::int32_t locationFromFile;
};

#endif
