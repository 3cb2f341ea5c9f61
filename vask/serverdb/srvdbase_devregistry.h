#ifndef VASK_SRVDBASE_DEVREGISTRY_H
#define VASK_SRVDBASE_DEVREGISTRY_H

// Shared by the device registry's files: the name hash of a module (211 buckets of slot
// numbers keyed by ElfHash of the name cut to 64 characters) and the slot lookup of the
// setters.

#include <cstdint>
#include <mutex>

#include "vask/dbtools_registry_entries.h"
#include "vask/syslib_exports.h"

struct AccessList;
struct DevicePropertyList;
struct DeviceRedirection;
struct McaGroupMember;

namespace vask {

constexpr int deviceHashHeads = 211;
constexpr int deviceNameWidth = 64;
constexpr int mostScannedDevices = 20;

struct DeviceHashNode {
    std::int32_t slot;
    DeviceHashNode* next;
};

int deviceBucket(const char* name);
DeviceHashNode** deviceHashOf(const ExportListItem* item);
// The heads, allocated when missing; null out of memory.
DeviceHashNode** ensureDeviceHash(ExportListItem* item);
// Adds a node for slot at the head of the bucket unless it holds one: false out of memory.
bool addDeviceNode(DeviceHashNode** heads, int bucket, int slot);
void dropDeviceNode(DeviceHashNode** heads, int bucket, int slot);
// Under deviceAttributeMutex(): adds the nodes of the module's named slots in use that are not
// reserved (false out of memory); frees every node of the heads.
bool addDeviceNodes(ExportListItem* item, DeviceHashNode** heads);
void clearDeviceNodes(DeviceHashNode** heads);
// The slot of the bucket whose name equals name, or -1; a reserved slot (a removed device) is
// never answered, as the scan of a small module passes it. The hash and the names change under
// deviceAttributeMutex() (a rename moves a node, a removal frees one): the caller holds it.
int findHashedDevice(const ExportListItem* item, const char* name);

// The lock of a slot's attributes that a module sets and reads from any of its threads: the
// texts (description, location and locationFromFile) and the writes of the numbers (mask,
// region, z position). The cycle's stock device queries, the device manifest and the stock
// settings files take it as well. It is a leaf: no other lock is taken under it and no module
// or callback is called under it, so that a module's thread never waits here for a server
// cycle that waits for the module.
std::mutex& deviceAttributeMutex();

// The module's device table in force. A module may grow it from any of its threads while the
// cycle and the other threads read it (growDeviceTable): the table is loaded whole, and one
// that a growth replaced stays readable until the module goes.
inline EqmDeviceEntry* deviceTableOf(const ExportListItem* item)
{
    return __atomic_load_n(&item->deviceTable, __ATOMIC_ACQUIRE);
}

// The module's device capacity, loaded whole: a growth stores it after the table, so that a
// reader that sees the new capacity finds the new table.
inline std::int16_t deviceCapacityOf(const ExportListItem* item)
{
    return __atomic_load_n(&item->deviceCapacity, __ATOMIC_ACQUIRE);
}

// The table in force and the number of its slots that a reader may index, loaded whole: the
// capacity first, since a growth stores it after the table, so that the table loaded holds at
// least that many slots (a bound by numDevices alone may pass the end of a table loaded
// before a growth).
inline EqmDeviceEntry* deviceTableOf(const ExportListItem* item, int* slots)
{
    const int capacity = deviceCapacityOf(item);
    EqmDeviceEntry* table = deviceTableOf(item);
    *slots = table != nullptr ? capacity : 0;
    return table;
}

// The slot of number (below the capacity) in the module's table in force. A growth replaces
// the table under deviceAttributeMutex(): a writer of a slot finds it under that lock, or its
// write may go to the table just replaced and be lost.
EqmDeviceEntry& deviceSlot(ExportListItem* item, int number);

// Calls change with the device's slot (number below the capacity) of the table in force, under
// deviceAttributeMutex(), and answers what it answers: how every writer of a slot meets a
// growth. change takes no other lock.
template <typename Change>
auto changeDeviceSlot(ExportListItem* item, int number, Change change)
{
    const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
    return change(deviceSlot(item, number));
}

// Calls read with the device's slot (number below the capacity) of the table in force, under
// deviceAttributeMutex(), and answers what it answers: how a reader of a slot's texts, name and
// redirection meets a growth, a rename and a removal (a slot loaded before the lock may be of a
// replaced table, whose texts a removal has freed since). read takes no other lock.
template <typename Read>
auto readDeviceSlot(const ExportListItem* item, int number, Read read)
{
    const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
    const EqmDeviceEntry& slot = deviceTableOf(item)[number];
    return read(slot);
}

// A copy of the device's redirection to another server, taken under deviceAttributeMutex():
// RedirectDeviceName and RemoveDevice free the record they replace once they let the lock go.
// False when the device (number below the capacity) is not redirected to a server.
bool copyDeviceRedirection(const ExportListItem* item, int number, DeviceRedirection* copy);

// A copy of a slot's name (64 characters and their end) and its reserved mark, read under
// deviceAttributeMutex() from the table in force: the module renames and removes its devices
// from its own threads. False when the module has no table or number is not below its capacity.
struct DeviceNameCopy {
    char name[deviceNameWidth + 1];
    bool reserved;
};
bool copyDeviceName(const ExportListItem* item, int number, DeviceNameCopy* copy);

// The number of device ("#<n>" or a name) in the module's table, or the negative code of
// GetDeviceNumber. The caller holds deviceAttributeMutex().
int findDeviceNumber(const ExportListItem* item, const char* device);

// The module's table, made under the attributes' lock when it has none: another of its threads
// may make it, or grow it, at the same time. 0 or 74.
int ensureDeviceTable(ExportListItem* item);

// Puts a table of capacity slots read from the device files in force, in place of the module's
// table, if any: 0, or 135 when the capacity changed meanwhile (the table is then left to the
// caller). See srvdbase_devices.cpp.
int installDeviceTable(ExportListItem* item, EqmDeviceEntry* table, int capacity);

// The lists a removal (or a table read again) takes out of a slot, freed as this goes: after
// the caller's locks, since the access list is freed under the lists' lock, which its readers
// hold while they find and read it. Every reader of a slot's property list or membership
// copies it under deviceAttributeMutex() from the table in force, so none holds one a removal
// has taken out.
struct RemovedDeviceLists {
    AccessList* accessList = nullptr;
    DevicePropertyList* propertyList = nullptr;
    McaGroupMember* groupMember = nullptr;
    RemovedDeviceLists() = default;
    RemovedDeviceLists(const RemovedDeviceLists&) = delete;
    RemovedDeviceLists& operator=(const RemovedDeviceLists&) = delete;
    ~RemovedDeviceLists();
};

// RemoveDevice's part under deviceAttributeMutex(): the device's slot (in use) is found, its hash
// node dropped, its name made "reserved#<n>" and what it owns taken out at once; its texts and
// redirection are freed after the lock, its lists handed to *lists (the property list unless
// another slot shares it). 0 with *number, or 37.
int removeDeviceSlot(ExportListItem* item, const char* device, int* number, RemovedDeviceLists* lists);

// The numbers are also read without the lock (the wildcard filters, the alarms): each is one
// word, loaded and stored whole.
std::uint32_t loadDeviceMask(const EqmDeviceEntry& slot);
void storeDeviceMask(EqmDeviceEntry& slot, std::uint32_t mask);
std::int32_t loadDeviceRegion(const EqmDeviceEntry& slot);
void storeDeviceRegion(EqmDeviceEntry& slot, std::int32_t region);
float loadDeviceZPosition(const EqmDeviceEntry& slot);
void storeDeviceZPosition(EqmDeviceEntry& slot, float z);

// A removal marks a slot reserved, and a naming clears the mark, under deviceAttributeMutex();
// the alarms and the contracts read the mark without it, as one word.
bool loadDeviceReserved(const EqmDeviceEntry& slot);
void storeDeviceReserved(EqmDeviceEntry& slot, bool reserved);

// Replaces a slot's owned text (description, location) by at most 64 characters of text:
// 0, 20, 74. The caller holds deviceAttributeMutex() once other threads may read the slot.
int setOwnedText(char** field, const char* text);

// The module and the number of one of its devices in use, for changeDeviceSlot: 0, 86, 20, 32
// (not a device in use), 152 no table.
int findDevice(const char* module, const char* device, ExportListItem** item, int* number);

} // namespace vask

#endif
