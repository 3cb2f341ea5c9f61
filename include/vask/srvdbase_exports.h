#ifndef VASK_SRVDBASE_EXPORTS_H
#define VASK_SRVDBASE_EXPORTS_H

// The registry of this process's equipment modules: one ExportListItem per module, newest
// first from ExportList. The runtime reads the fields below; the registry fills them.

#include <cstdint>
#include <pthread.h>

#include "vask/syslib_mutex.h"

struct IpNetEntry;
struct PropertyListStruct;
struct EqmDeviceEntry;

// Called with the last and the new declared state (64 characters each) and the reference.
typedef void (*StateChangeFcn)(const char* lastState, const char* newState, void* reference);

constexpr int propertyTableHeads = 212;  // 211 hash chains and one for names holding '*'

struct ExportListItem {
    char context[32];
    char exportName[32];
    char localName[8];  // 6 characters used; the lookup key
    PropertyListStruct* propertyTable[propertyTableHeads];
    EqmDeviceEntry* deviceTable;
    std::int16_t numDevices;
    pthread_t backgroundThread;
    std::int16_t backgroundRunning;  // -1 while the background task runs
    std::int16_t initialized;
    std::uint16_t idle;
    std::uint8_t stopping;  // 255: the module's background thread ends
    StateChangeFcn stateChangeFunction;
    void* stateChangeReference;
    pthread_mutex_t busyMutexObject;
    MutexHandle busyMutex;
    pthread_mutex_t dataProtectionMutexObject;
    MutexHandle dataProtectionMutex;
    char netsFileName[32];  // the write-access network list file, empty until loaded
    std::int32_t numAccessNets;
    IpNetEntry* accessNets;
    std::uint32_t aclFlags;  // 2 module network list, 0x20 property lists, 0x200 device lists
    ExportListItem* next;
};

extern ExportListItem* ExportList;
extern int gEqmListSize;

// The module whose local name equals the first 6 characters of module (exactly); null
// means "INTEQM". Null when none is registered.
ExportListItem* getExportListItem(const char* module);
// Stores the module's state-change function and starts the state trigger of its context with
// keyword (null: the default key): the trigger's code; 86 for an unknown module.
int RegisterStateChangeCallback(StateChangeFcn fn, const char* module, const char* keyword, void* reference);

#endif
