#ifndef VASK_SRVDBASE_DEVICES_H
#define VASK_SRVDBASE_DEVICES_H

// The device table of an equipment module: slots numbered by their index, whose names lie in
// one block of capacity x 64 characters owned by the table (slot i at i x 64). Clients name a
// device or give '#' and its number; up to 20 devices are found by a scan, more through a
// 211-bucket hash of the names.

#include <cstdint>

#include "vask/dbtools_registry_entries.h"

struct DevicePropertyList;
struct AccessList;
struct ExportListItem;

struct DeviceRedirection {
    char context[32];
    char server[32];
    char device[64];
};

// Membership of a device in a multi-channel group.
struct McaGroupMember {
    char group[64];
    std::int32_t size;  // above 1
    std::int32_t index;
};

constexpr std::uint32_t deviceOffline = 0x80000000u;

// A table of capacity zeroed slots and its name block: 0, or 74 (nothing allocated).
int makeEqmDevLst(EqmDeviceEntry** table, int capacity);
// Frees the table, its name block and what its count slots own; returns count.
int freeEqmDevLst(EqmDeviceEntry* table, int count);
// Moves a table of capacity slots into a new one of newCapacity (larger): the slots keep what
// they own, names move to the new block (old name pointers die), new slots are zeroed and
// numbered. 0, 20, or 74 with the table unchanged.
int growEqmDevLst(EqmDeviceEntry** table, int capacity, int newCapacity);
// Raises the module's capacity, growing its table and building the name hash past 20 devices:
// 0, 20 (not larger, or beyond 32767) or 74 with the module unchanged.
int growDeviceTable(ExportListItem* item, int capacity);
// Frees the tables that growDeviceTable replaced for the module, once nothing reads them: with
// the module's current table.
void freeReplacedDeviceTables(const ExportListItem* module);
// Frees what slot index owns (a property list another of the count slots uses is only
// detached) and marks it reserved as "reserved#<index>".
void freeEqmDevType(EqmDeviceEntry* table, int index, int count);
// Builds the name hash of a module with more than 20 devices.
void makeEqpDevicesHashTable(ExportListItem* item);
// Frees the module's name hash.
void freeEqpDevicesHashTable(ExportListItem* item);

// Name to slot number, or a negative code: -86 unknown module, -20 no name, -35 a '#'
// number that is negative or not below the limit, -160 no table, -32 not found. With a
// property its own device list is searched first. A limit of 0 takes any '#' number (callers
// that index a table bound it themselves), a negative limit the number of devices.
int GetValidDeviceNumber(const char* module, const char* device, const char* property, int limit);
int GetDeviceNumberEx(const char* module, const char* device, const char* property);
int GetDeviceNumber(const char* module, const char* device);

// Names slot number (a name known at another slot moves, leaving "#<k>" there): 0, 86, 20,
// 141 invalid name, 37 number out of range, 74.
int RegisterDeviceName(const char* module, const char* device, int number);
// Frees a named slot, which stays reserved: 0, 85, 86, 152, 37, 132.
int RemoveDevice(const char* module, const char* device);
// The slot's requests go to the target: 0, 20, 86, 152, 32, 92 refused, 74.
int RedirectDeviceName(const char* module, const char* device, const char* redirection);

// Setters: 0, or the slot lookup's code (86, 20, 32, 152); texts are cut at 64 characters.
int SetDeviceDescription(const char* module, const char* device, const char* text);
int RegisterDeviceDescription(const char* module, const char* device, const char* text);
int SetDeviceLocation(const char* module, const char* device, const char* text);
int SetDeviceMask(const char* module, const char* device, std::uint32_t mask);
int SetDeviceOfflineStatus(const char* module, const char* device, int offline);
int SetDeviceZPosition(const char* module, const char* device, float z);
int SetDeviceRegion(const char* module, const char* device, const char* region);

// Getters never fail. Texts are per-thread copies, valid until the thread's next call.
const char* GetDeviceName(const char* module, int number);         // or "DEVICE <n>"
const char* GetDeviceDescription(const char* module, int number);  // or "<export> device <n>"
const char* GetDeviceLocation(const char* module, int number);     // or the server's location
std::uint32_t GetDeviceMask(const char* module, int number);
std::uint32_t GetDeviceOfflineStatus(const char* module, int number);
float GetDeviceZPosition(const char* module, int number);
// The name block (64-character steps) or null.
const char* GetExportedDeviceList(const char* module);
// The property's own device list when it has one, else the module's name block, else null.
const char* getFirstDevice(const char* module, const char* property);
const char* GetExportedName(const char* module);
// Devices in use that are not reserved; -20 for an unknown module.
int GetNumberRegisteredDevices(const char* module);
int getNumReservedDevices(const ExportListItem* item);
int GetSizeDeviceCapacity(const char* module);
// Grows the table: 0, 20, 152 no capacity yet, 135 not larger, 37 beyond 32767, 74.
int SetSizeDeviceCapacity(const char* module, int capacity);

// Multi-channel groups: a device's membership (0, 20, 86, 63 index, 14 size, 32, 152, 74);
// the distinct group names of the module's devices and the members of one group by their
// index, into count x 64 characters (count in and out): 0, 20, 86, 152, 23 for a count below 1.
int RegisterMultiChannelGroupDevice(const char* module, const char* group, const char* device, int index, int size);
int GetDeviceGroups(const char* module, char (*names)[64], int* count);
int GetGroupDeviceMembers(const char* module, const char* group, char (*names)[64], int* count);
// The module's equipment group (32 characters), its index in it and optionally the device
// prefix and postfix (8 characters each): 0, 86, 20, 37 negative index.
int JoinEquipmentGroup(const char* module, const char* group, int index);
int JoinEquipmentGroupEx(const char* module, const char* group, int index, const char* prefix, const char* postfix);

#endif
