#ifndef VASK_SRVDBASE_DEVICES_H
#define VASK_SRVDBASE_DEVICES_H

// The device table of an equipment module: slots numbered by their index, whose names lie in
// one block of capacity x 64 characters owned by the table (slot i at i x 64).

#include <cstdint>

struct DevicePropertyList;
struct AccessList;
struct McaGroupMember;

struct DeviceRedirection {
    char context[32];
    char server[32];
    char device[64];
};

// Membership of a device in a multi-channel group.
struct McaGroupMember {
    char groupName[64];
    std::int32_t groupSize;  // above 1
    std::int32_t index;      // the device's index in the group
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
    std::uint32_t mask;
    std::int32_t region;  // 255: none
    std::int32_t number;
    std::int32_t reserved;
};

// A table of capacity zeroed slots and its name block: 0, or 74 (nothing allocated).
int makeEqmDevLst(EqmDeviceEntry** table, int capacity);
// Frees a table made by makeEqmDevLst and the name block (not what the slots own).
void freeEqmDevLst(EqmDeviceEntry* table);
// Moves a table of capacity slots into a new one of newCapacity (larger): the slots keep what
// they own, names move to the new block (old name pointers die), new slots are zeroed and
// numbered. 0, 20, or 74 with the table unchanged.
int growEqmDevLst(EqmDeviceEntry** table, int capacity, int newCapacity);

#endif
