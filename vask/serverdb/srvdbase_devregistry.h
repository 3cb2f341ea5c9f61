#ifndef VASK_SRVDBASE_DEVREGISTRY_H
#define VASK_SRVDBASE_DEVREGISTRY_H

// Shared by the device registry's files: the name hash of a module (211 buckets of slot
// numbers keyed by ElfHash of the name cut to 64 characters) and the slot lookup of the
// setters.

#include <cstdint>

struct ExportListItem;
struct EqmDeviceEntry;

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
// The slot of the bucket whose name equals name, or -1.
int findHashedDevice(const ExportListItem* item, const char* name);

// Replaces a slot's owned text (description, location) by at most 64 characters of text:
// 0, 20, 74.
int setOwnedText(char** field, const char* text);

// The slot of a device of the module: 0, 86, 20, 32 (not a device in use), 152 no table.
int getDeviceRef(const char* module, const char* device, EqmDeviceEntry** slot);

} // namespace vask

#endif
