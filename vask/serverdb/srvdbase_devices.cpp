#include "vask/srvdbase_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/lifelong.h"
#include "srvdbase_devregistry.h"
#include "srvdbase_neighbours.h"
#include "transport/dblib_lock.h"
#include "vask/errlist.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"

using vask::deviceNameWidth;

namespace {

constexpr int largestCapacity = 32767;

char* newNameBlock(int capacity)
{
    return static_cast<char*>(std::calloc(static_cast<std::size_t>(capacity), deviceNameWidth));
}

char* nameOf(char* block, int index)
{
    return block + static_cast<std::size_t>(index) * deviceNameWidth;
}

void freePropertyList(DevicePropertyList* list)
{
    if (list == nullptr)
        return;
    std::free(list->names);
    std::free(list);
}

// What a slot owns but its property list and its name.
void freeSlotTexts(EqmDeviceEntry& slot)
{
    // A module's thread may read or set the texts meanwhile: they leave the slot under the
    // attributes' lock and are freed after it.
    char* description = nullptr;
    char* location = nullptr;
    {
        const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
        std::swap(description, slot.description);
        std::swap(location, slot.location);
    }
    std::free(description);
    std::free(slot.redirection);
    std::free(location);
    freeDeviceAccessList(slot.accessList);
    std::free(slot.groupMember);
    freeActiveAlarms(slot.activeAlarms);
    slot.redirection = nullptr;
    slot.accessList = nullptr;
    slot.groupMember = nullptr;
    slot.activeAlarms = nullptr;
}

bool sharedElsewhere(const EqmDeviceEntry* table, int index, int count)
{
    for (int i = 0; i < count; ++i)
        if (i != index && table[i].propertyList == table[index].propertyList)
            return true;
    return false;
}

int refuseGrowth(int code)
{
    feclogEx(2, "could not increase device capacity: %.32s", cc2str(code));
    return code;
}

// The grown copy of a table of capacity slots: the slots keep what they own, their names move
// to the copy's block. 0 or 74 (nothing allocated); the table itself is left as it is.
int copyGrown(const EqmDeviceEntry* table, int capacity, int newCapacity, EqmDeviceEntry** grown)
{
    if (makeEqmDevLst(grown, newCapacity) != 0)
        return 74;
    char* names = (*grown)[0].name;
    for (int i = 0; i < capacity; ++i) {
        std::memcpy(nameOf(names, i), table[i].name, deviceNameWidth);
        (*grown)[i] = table[i];
        (*grown)[i].name = nameOf(names, i);
    }
    return 0;
}

// Tables that a growth replaced while the server ran. A module's threads read slots without
// the kernel mutex (the getters, a slot found before the growth), so a replaced table and its
// name block stay until the module's current table is freed; what the slots own went over to
// the new table. A growth makes room for twice the old capacity at least, and a later growth
// within that room changes the capacity alone: a module that grows one device at a time
// replaces its table a few times, and what is kept is less than the table in use.
struct ReplacedTable {
    const ExportListItem* module;
    EqmDeviceEntry* table;
};
struct Replaced {
    std::vector<ReplacedTable> tables;
    std::map<const ExportListItem*, int> room;  // slots made for a grown table, beyond its capacity
};
std::mutex replacedLock;

// Lifelong: a module still registered at the process's end keeps its tables to the end.
Replaced& replaced()
{
    return vask::lifelong<Replaced>();
}

// The slots the module's table has: its capacity, or the room a growth made.
int roomOf(const ExportListItem* module)
{
    const std::lock_guard<std::mutex> held(replacedLock);
    const auto r = replaced().room.find(module);
    const int capacity = vask::deviceCapacityOf(module);
    return r != replaced().room.end() ? std::max(r->second, capacity) : capacity;
}

void keepReplaced(const ExportListItem* module, EqmDeviceEntry* table, int room)
{
    const std::lock_guard<std::mutex> held(replacedLock);
    replaced().tables.push_back(ReplacedTable{module, table});
    replaced().room[module] = room;
}

} // namespace

void freeReplacedDeviceTables(const ExportListItem* module)
{
    std::vector<EqmDeviceEntry*> going;
    {
        const std::lock_guard<std::mutex> held(replacedLock);
        std::vector<ReplacedTable>& tables = replaced().tables;
        for (auto r = tables.begin(); r != tables.end();) {
            if (r->module == module) {
                going.push_back(r->table);
                r = tables.erase(r);
            } else {
                ++r;
            }
        }
        replaced().room.erase(module);
    }
    for (EqmDeviceEntry* table : going)
        freeEqmDevLst(table, 0);
}

vask::RemovedDeviceLists::~RemovedDeviceLists()
{
    freeDeviceAccessList(accessList);
    freePropertyList(propertyList);
    std::free(groupMember);
}

int vask::removeDeviceSlot(ExportListItem* item, const char* device, int* number, RemovedDeviceLists* lists)
{
    char* description = nullptr;
    char* location = nullptr;
    DeviceRedirection* redirection = nullptr;
    {
        const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
        *number = findDeviceNumber(item, device);
        int slots = 0;
        EqmDeviceEntry* table = deviceTableOf(item, &slots);
        if (*number < 0 || *number >= item->numDevices || *number >= slots)
            return 37;
        EqmDeviceEntry& slot = table[*number];
        if (DeviceHashNode** heads = deviceHashOf(item))
            dropDeviceNode(heads, deviceBucket(slot.name), *number);
        std::swap(description, slot.description);
        std::swap(location, slot.location);
        std::swap(redirection, slot.redirection);
        std::swap(lists->accessList, slot.accessList);
        std::swap(lists->groupMember, slot.groupMember);
        if (slot.propertyList != nullptr && !sharedElsewhere(table, *number, slots))
            lists->propertyList = slot.propertyList;
        slot.propertyList = nullptr;
        char name[deviceNameWidth + 1];
        std::snprintf(name, sizeof name, "reserved#%d", *number);
        std::memset(slot.name, 0, deviceNameWidth);
        std::memcpy(slot.name, name, std::strlen(name));
        vask::storeDeviceReserved(slot, true);
    }
    std::free(description);
    std::free(location);
    std::free(redirection);
    return 0;
}

// At a module's registration the table read from its device files is the module's first, but the
// server's start reads the device files of every module in the list again, also of a module the
// program registered before it, whose threads may read and grow its table meanwhile. So the
// table is put in place as a growth puts its copy: under the alarm table's and the attributes'
// locks, stored whole, its room and the name hash made anew in the same hold, the table it
// replaces kept until the module goes. The devices' alarms stay with their numbers; the old
// slots' texts, redirections and lists are freed after the lock, as a removal frees them.
int vask::installDeviceTable(ExportListItem* item, EqmDeviceEntry* table, int capacity)
{
    std::vector<void*> texts;
    // Freed as the function ends, after the locks.
    const std::unique_ptr<RemovedDeviceLists[]> lists = std::make_unique<RemovedDeviceLists[]>(capacity);
    EqmDeviceEntry* old = nullptr;
    bool hashed = true;
    {
        const ScopedSystemMutex alarms(hAlmTblMutex);
        const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
        if (capacity != deviceCapacityOf(item))
            return 135;
        old = deviceTableOf(item);
        for (int i = 0; old != nullptr && i < capacity; ++i) {
            EqmDeviceEntry& slot = old[i];
            std::swap(table[i].activeAlarms, slot.activeAlarms);
            texts.insert(texts.end(), {slot.description, slot.location, slot.redirection});
            std::swap(lists[i].accessList, slot.accessList);
            std::swap(lists[i].groupMember, slot.groupMember);
            if (slot.propertyList != nullptr && !sharedElsewhere(old, i, i))
                lists[i].propertyList = slot.propertyList;  // the first slot that holds it
            slot.description = slot.location = nullptr;
            slot.redirection = nullptr;
        }
        for (int i = 0; old != nullptr && i < capacity; ++i)
            old[i].propertyList = nullptr;
        __atomic_store_n(&item->deviceTable, table, __ATOMIC_RELEASE);
        {
            // The room a former growth made was the old table's: a growth after this hold sees
            // the new table's own size, or it would raise the capacity past its slots.
            const std::lock_guard<std::mutex> held(replacedLock);
            replaced().room.erase(item);
            if (old != nullptr)
                replaced().tables.push_back(ReplacedTable{item, old});
        }
        if (DeviceHashNode** heads = deviceHashOf(item)) {
            clearDeviceNodes(heads);
            hashed = item->numDevices <= mostScannedDevices || addDeviceNodes(item, heads);
        }
    }
    for (void* text : texts)
        std::free(text);
    if (!hashed)
        feclog("makeEqpDevicesHashTable: %.32s", cc2str(74));
    return 0;
}

int makeEqmDevLst(EqmDeviceEntry** table, int capacity)
{
    if (table == nullptr || capacity < 1)
        return 20;
    auto* slots = static_cast<EqmDeviceEntry*>(std::calloc(static_cast<std::size_t>(capacity), sizeof(EqmDeviceEntry)));
    char* names = newNameBlock(capacity);
    if (slots == nullptr || names == nullptr) {
        std::free(slots);
        std::free(names);
        return 74;
    }
    for (int i = 0; i < capacity; ++i) {
        slots[i].name = nameOf(names, i);
        slots[i].number = i;
    }
    *table = slots;
    return 0;
}

int freeEqmDevLst(EqmDeviceEntry* table, int count)
{
    if (table == nullptr)
        return count;
    std::free(table[0].name);
    for (int i = 0; i < count; ++i) {
        freeSlotTexts(table[i]);
        DevicePropertyList* list = table[i].propertyList;
        if (list == nullptr)
            continue;
        for (int j = i; j < count; ++j)
            if (table[j].propertyList == list)
                table[j].propertyList = nullptr;
        freePropertyList(list);
    }
    std::free(table);
    return count;
}

void freeEqmDevType(EqmDeviceEntry* table, int index, int count)
{
    if (table == nullptr || index < 0 || index >= count)
        return;
    EqmDeviceEntry& slot = table[index];
    freeSlotTexts(slot);
    if (slot.propertyList != nullptr && !sharedElsewhere(table, index, count))
        freePropertyList(slot.propertyList);
    slot.propertyList = nullptr;
    char name[deviceNameWidth + 1];
    std::snprintf(name, sizeof name, "reserved#%d", index);
    std::memset(slot.name, 0, deviceNameWidth);
    std::memcpy(slot.name, name, std::strlen(name));
    vask::storeDeviceReserved(slot, true);
}

int GetSizeDeviceCapacity(const char* module)
{
    const ExportListItem* item = getExportListItem(module);
    return item != nullptr ? vask::deviceCapacityOf(item) : -20;
}

int SetSizeDeviceCapacity(const char* module, int capacity)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr || capacity == 0)
        return refuseGrowth(20);
    if (vask::deviceCapacityOf(item) == 0)
        return refuseGrowth(152);
    if (capacity <= vask::deviceCapacityOf(item))
        return refuseGrowth(135);
    if (capacity > largestCapacity)
        return refuseGrowth(37);
    const int cc = growDeviceTable(item, capacity);
    return cc != 0 ? refuseGrowth(cc) : 0;
}

int growEqmDevLst(EqmDeviceEntry** table, int capacity, int newCapacity)
{
    if (table == nullptr || *table == nullptr || capacity < 1 || newCapacity <= capacity)
        return 20;
    EqmDeviceEntry* grown = nullptr;
    if (copyGrown(*table, capacity, newCapacity, &grown) != 0)
        return 74;
    freeEqmDevLst(*table, 0);
    *table = grown;
    return 0;
}

int growDeviceTable(ExportListItem* item, int capacity)
{
    if (item == nullptr || capacity <= vask::deviceCapacityOf(item) || capacity > largestCapacity)
        return 20;
    // A module may grow its table while its threads and the cycle read it: the copy is made
    // under the attributes' lock (no setter writes the old slots meanwhile, and each finds its
    // slot under it), published whole, and the old table stays (keepReplaced). The capacity
    // grows after the table: a reader without the lock that sees the new capacity finds the
    // new table.
    // The alarm table's lock too: a module's thread sets and removes its devices' alarms in
    // their slots under it alone, and a change to the old slot after the copy would be lost (a
    // removed alarm still listed in the new one). It is never held across a module's call.
    const vask::ScopedSystemMutex alarms(hAlmTblMutex);
    const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
    // Another thread of the module may have grown the table since the check above: a smaller
    // capacity stored now would leave its slots above it out of the next growth's copy.
    if (capacity <= vask::deviceCapacityOf(item))
        return 0;
    if (capacity > vask::mostScannedDevices && vask::ensureDeviceHash(item) == nullptr)
        return 74;
    if (vask::deviceTableOf(item) != nullptr && capacity > roomOf(item)) {
        // The slots a growth makes are zeroed, numbered and named: those beyond the capacity
        // are ready for the next growth.
        const int room = std::min(largestCapacity, std::max(capacity, 2 * static_cast<int>(vask::deviceCapacityOf(item))));
        EqmDeviceEntry* old = vask::deviceTableOf(item);
        EqmDeviceEntry* grown = nullptr;
        if (copyGrown(old, vask::deviceCapacityOf(item), room, &grown) != 0)
            return 74;
        __atomic_store_n(&item->deviceTable, grown, __ATOMIC_RELEASE);
        keepReplaced(item, old, room);
    }
    __atomic_store_n(&item->deviceCapacity, static_cast<std::int16_t>(capacity), __ATOMIC_RELEASE);
    return 0;
}
