/*
 * Finds devices by name through a chained hash kept in the module's export entry, built once the
 * module has more than mostScannedDevices devices. Nodes hold slot numbers, not pointers, so they
 * stay good when the table is replaced by a larger copy; a lookup reads the name from the table in
 * force. The shown callers that change the chains of a live module do so under the attributes'
 * lock.
 */
#include "srvdbase_devregistry.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vask/errlist.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_strings.h"

namespace vask {

int deviceBucket(const char* name)
{
    // A node is sought only in the bucket of its name, so a slot's node has to be dropped while
    // the slot still has its old name.
    return static_cast<int>(ElfHashN(name, deviceNameWidth) % deviceHashHeads);
}

DeviceHashNode** deviceHashOf(const ExportListItem* item)
{
    return static_cast<DeviceHashNode**>(item->deviceHash);
}

DeviceHashNode** ensureDeviceHash(ExportListItem* item)
{
    // Zeroed heads are empty chains. If the allocation fails the pointer stays null and the next
    // call tries again.
    if (item->deviceHash == nullptr)
        item->deviceHash = std::calloc(deviceHashHeads, sizeof(DeviceHashNode*));
    return deviceHashOf(item);
}

bool addDeviceNode(DeviceHashNode** heads, int bucket, int slot)
{
    // A slot already in the chain counts as success, so adding a whole table twice makes no
    // duplicates; false means no memory.
    for (const DeviceHashNode* node = heads[bucket]; node != nullptr; node = node->next)
        if (node->slot == slot)
            return true;
    auto* node = static_cast<DeviceHashNode*>(std::malloc(sizeof(DeviceHashNode)));
    if (node == nullptr)
        return false;
    node->slot = slot;
    // New nodes go in front. If slots 3 and 9 are added in that order under one name, a lookup
    // meets 9 first.
    node->next = heads[bucket];
    heads[bucket] = node;
    return true;
}

void dropDeviceNode(DeviceHashNode** heads, int bucket, int slot)
{
    // Walking the links rather than the nodes lets the head of a chain be removed like any other
    // node. A slot not found changes nothing.
    for (DeviceHashNode** link = &heads[bucket]; *link != nullptr; link = &(*link)->next) {
        if ((*link)->slot != slot)
            continue;
        DeviceHashNode* node = *link;
        *link = node->next;
        std::free(node);
        return;
    }
}

bool addDeviceNodes(ExportListItem* item, DeviceHashNode** heads)
{
    int slots = 0;
    const EqmDeviceEntry* table = deviceTableOf(item, &slots);
    for (int i = 0; i < item->numDevices && i < slots; ++i) {
        const EqmDeviceEntry& slot = table[i];
        // Unnamed and reserved slots stay out. On failure the nodes added so far remain, and a
        // later call completes them.
        if (slot.name[0] != '\0' && !slot.reserved && !addDeviceNode(heads, deviceBucket(slot.name), i))
            return false;
    }
    return true;
}

void clearDeviceNodes(DeviceHashNode** heads)
{
    // The array of heads stays, empty, so installDeviceTable can refill it at once.
    for (int i = 0; i < deviceHashHeads; ++i)
        while (heads[i] != nullptr) {
            DeviceHashNode* node = heads[i];
            heads[i] = node->next;
            std::free(node);
        }
}

int findHashedDevice(const ExportListItem* item, const char* name)
{
    DeviceHashNode** heads = deviceHashOf(item);
    if (heads == nullptr || vask::deviceTableOf(item) == nullptr)
        return -1;
    // A node alone proves nothing: the slot must lie within the capacity, not be reserved, and
    // bear the name now.
    for (const DeviceHashNode* node = heads[deviceBucket(name)]; node != nullptr; node = node->next)
        if (node->slot < vask::deviceCapacityOf(item) && !vask::deviceTableOf(item)[node->slot].reserved &&
            strncasecmp(vask::deviceTableOf(item)[node->slot].name, name, deviceNameWidth) == 0)
            return node->slot;
    return -1;
}

} // namespace vask

void makeEqpDevicesHashTable(ExportListItem* item)
{
    using namespace vask;
    if (item == nullptr || item->numDevices <= mostScannedDevices)
        return;
    // The module's threads may name and look up devices meanwhile: the hash changes under the
    // attributes' lock (the log waits until it is let go).
    bool made = true;
    {
        const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
        DeviceHashNode** heads = ensureDeviceHash(item);
        made = heads != nullptr && addDeviceNodes(item, heads);
    }
    // Failure is only logged, as the caller gets no code.
    if (!made)
        feclog("makeEqpDevicesHashTable: %.32s", cc2str(74));
}

void freeEqpDevicesHashTable(ExportListItem* item)
{
    using namespace vask;
    DeviceHashNode** heads = item != nullptr ? deviceHashOf(item) : nullptr;
    if (heads == nullptr)
        return;
    // The nodes go before the heads that lead to them. No lock is taken here.
    clearDeviceNodes(heads);
    std::free(heads);
    // With null here findHashedDevice answers -1 and ensureDeviceHash can start afresh.
    item->deviceHash = nullptr;
}
