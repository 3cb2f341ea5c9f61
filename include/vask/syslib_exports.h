#ifndef VASK_SYSLIB_EXPORTS_H
#define VASK_SYSLIB_EXPORTS_H

// The entry of one equipment module. The runtime reads its mutexes, background task and
// state; the registry of the server database makes and fills the entries
// (srvdbase_exports.h).

#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "vask/syslib_access_types.h"
#include "vask/syslib_mutex.h"

struct IpNetEntry;
struct PropertyListStruct;
struct EqmDeviceEntry;
struct PrpQueryRow;
struct XPrpQueryRow;
struct RgnRule;
struct AlarmDefinition;

// Called with the last and the new declared state (64 characters each) and the reference.
typedef void (*StateChangeFcn)(const char* lastState, const char* newState, void* reference);
typedef void (*EqmExitFcn)();
// Property query functions: the number of rows, which *rows may be pointed at.
typedef int (*PrpQueryFcn)(const char* device, PrpQueryRow** rows);
typedef int (*XPrpQueryFcn)(const char* device, XPrpQueryRow** rows);

constexpr int propertyTableHeads = 212;  // 211 hash chains and one for names holding '*'

struct ExportListItem {
    char context[32];
    char exportName[32];
    char subSystem[16];
    char localName[8];  // 6 characters used; the lookup key
    char localAlias[8];
    char group[32];
    char groupDevicePrefix[8];
    char groupDevicePostfix[8];
    char region[16];
    std::int32_t groupIndex;
    std::int32_t moduleIndex;
    PropertyListStruct* propertyTable[propertyTableHeads];
    PrpQueryFcn propertyQueryFunction;
    XPrpQueryFcn xPropertyQueryFunction;
    std::int16_t hasPropertyDeviceLists;  // -1 once a property has its own devices
    std::int16_t hasDeviceNames;
    EqmDeviceEntry* deviceTable;
    void* deviceHash;
    std::int16_t numProperties;
    std::int16_t numDevices;
    std::int16_t deviceCapacity;
    std::int16_t hasDevicePropertyLists;
    std::int16_t nameServerFlags;  // 1 registered, 2 group joined, 4 failover registration settled
    std::int16_t defaultRegion;
    std::int16_t centralAlarmsCleared;
    std::int32_t callable;  // 1 equipment function, -1 property handlers, 0 neither
    void* equipmentFunction;  // EqmFcn, or EqmRefFcn when hasReference
    void* backgroundFunction;  // BkgTaskFcn or BkgTaskArgFcn; null when it has a thread
    pthread_t backgroundThread;
    void* backgroundTask;  // the thread's BkgTaskRecord, freed once the thread is joined
    std::int32_t backgroundInterval;  // ms
    std::int16_t backgroundRunning;  // -1 while the background task runs
    long backgroundLastSeconds, backgroundLastMicroseconds;  // the pass that last ran it
    char (*propertyNameCache)[64];  // the property names a property wildcard walks; owned
    std::int32_t propertyNameCacheCapacity;
    std::int16_t initialized;
    std::uint16_t idle;
    std::uint8_t stopping;  // 255: the module's background thread ends
    std::uint8_t busy;      // 255 while the server engine runs the equipment function
    std::uint32_t numCalls;  // calls the server engine made of the module
    // Contract runs in threads of their own that are out on the module, plus moduleLeftList
    // once the module left ExportList (srvdbase_removal.h). Such a run reaches this entry, its
    // property entries, devices and mutexes without a lock: a module removed while runs are
    // out keeps all it owns, and the thread that ends the last run frees it. Changed only
    // atomically.
    std::uint32_t runHolds;
    // Write calls are serialised: -1 while one holds busyMutex; the failed waits in a row.
    std::int16_t writeBusy;
    std::uint16_t busyRetries;
    void* initFunction;  // EqmInitFcn, or EqmRefInitFcn when hasReference
    EqmExitFcn exitFunction;
    char callInfo[192];
    std::int32_t hasReference;
    void* reference;
    std::time_t startTime;
    std::time_t baselineTime;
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
    std::int16_t numFollowers;
    std::int16_t followerCapacity;
    char (*followers)[64];  // owned; changed only under the followers' lock
    std::int32_t numRegionRules;
    RgnRule* regionRules;  // owned; longest pattern first
    std::int32_t failoverRole;   // 0 none, 1 master, 2 slave
    std::int32_t failoverState;  // 0 none, 1 master, 2 slave with the master present, 3 slave in charge
    char failoverName[32];
    char failoverMasterServer[32];
    // Write access: the module's users and groups (its networks are accessNets), the users
    // file (relative to fecDbPath), where property and device lists are looked for (0 not
    // decided, 1 fecDbPath, 2 the module directory, -1 nowhere) and the access lock.
    AccessList accessList;
    char usersFileName[32];
    std::int32_t usersScan;
    std::int32_t netsScan;
    EqmAccessLock accessLock;
    // The local alarm server's state of the module, changed under hAlmTblMutex: its records
    // (terminated ones included), most recent time and highest severity with their counts,
    // the summary alarm that stands for a too long list, and its alarm definitions.
    std::int16_t nAlarms;
    std::int16_t mrtCount;
    std::uint32_t mrtTime;
    std::uint32_t prevMrtTime;
    std::int16_t prevMrtCount;
    std::int16_t hsvSeverity;
    std::int16_t hsvCount;
    std::uint8_t collapsedStatus;
    std::uint8_t collapsedSeverity;
    std::uint32_t collapsedTime;
    std::uint32_t collapsedTimeUSec;
    std::uint32_t collapsedStart;
    std::uint32_t collapsedStartUSec;
    std::uint16_t collapsedCount;
    std::int16_t collapsedPending;  // -1: the summary went out and its end is not yet read
    std::int16_t numAlarmDefinitions;
    AlarmDefinition* alarmDefinitions;  // newest first
    std::int16_t historyInitialized;  // -1 once the module's local history started
    ExportListItem* next;
};

namespace vask {

// The newest entry of one head of the module's property table. A module may register a
// property while the server serves it: an entry is made whole, id included, and then published
// at its head (publishPropertyEntry of the registry, a release store); every walk loads the head
// here (an acquire load), so it sees an entry complete or not at all. An entry's next is set before it
// is published and never changes; entries go only with the module.
inline PropertyListStruct* propertyChain(PropertyListStruct* const& head)
{
    return __atomic_load_n(&head, __ATOMIC_ACQUIRE);
}
inline PropertyListStruct* propertyChain(const ExportListItem* item, int head)
{
    return propertyChain(item->propertyTable[head]);
}

} // namespace vask

#endif
