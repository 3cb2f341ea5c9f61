#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "transport/dblib_lock.h"
#include "srvdbase_devregistry.h"
#include "srvdbase_neighbours.h"
#include "vask/almlib.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_redirection.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

using namespace vask;

namespace {

constexpr char deviceNameForbidden[] = "\"[^*&]";
constexpr int removalTicks = 3;

bool isDeviceNameOf(const EqmDeviceEntry& slot, const char* name)
{
    return strncasecmp(slot.name, name, deviceNameWidth) == 0;
}

// The index of name in the property's own device list, or -1; *devices becomes the list's
// length when the property has one.
int findInPropertyList(const char* module, const char* property, const char* name, int* devices)
{
    const PropertyListStruct* entry = AssignDeviceListFromProperty(module, property);
    if (entry == nullptr || entry->deviceList == nullptr)
        return -1;
    for (int i = 0; i < entry->numDeviceListEntries; ++i)
        if (strncasecmp(entry->deviceList[i], name, deviceNameWidth) == 0)
            return i;
    *devices = entry->numDeviceListEntries;
    return -1;
}

// "#<n>": n when it is not negative and below a positive limit (any with limit 0), else -35.
int numberGiven(const char* device, int limit)
{
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(device + 1, &end, 10);
    if (errno == ERANGE || value < 0 || value > INT_MAX)
        return -35;
    if (limit == 0 || value < limit)
        return static_cast<int>(value);
    return -35;
}

// Under deviceAttributeMutex(): a rename moves the name and its hash node, a removal drops the
// node and frees it, a growth replaces the table. A removed device's slot is no device: its
// "reserved#<n>" is a mark, not a name, and the hash holds no node for it (a removal drops the
// node, the hash is built without reserved slots), so the scan of a small module passes it too
// and a look-up gives the same answer whatever the module's size.
int findByName(const ExportListItem* item, const char* device)
{
    if (item->numDevices > mostScannedDevices)
        return findHashedDevice(item, device);
    int slots = 0;
    const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
    const int devices = std::min<int>(item->numDevices, slots);
    for (int i = 0; i < devices; ++i)
        if (!table[i].reserved && isDeviceNameOf(table[i], device))
            return i;
    return -1;
}

bool isValidDeviceName(const char* name)
{
    return std::strpbrk(name, deviceNameForbidden) == nullptr;
}

// Moves the hash node of the name from its former slot to number, under deviceAttributeMutex().
int rehash(ExportListItem* item, const char* name, int former, int number)
{
    DeviceHashNode** heads = deviceHashOf(item);
    if (vask::deviceCapacityOf(item) <= mostScannedDevices || heads == nullptr)
        return 0;
    const int bucket = deviceBucket(name);
    if (former >= 0 && former != number)
        dropDeviceNode(heads, bucket, former);
    return addDeviceNode(heads, bucket, number) ? 0 : 74;
}

} // namespace

int vask::ensureDeviceTable(ExportListItem* item)
{
    const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
    if (vask::deviceTableOf(item) != nullptr)
        return 0;
    EqmDeviceEntry* made = nullptr;
    if (makeEqmDevLst(&made, vask::deviceCapacityOf(item)) != 0)
        return 74;
    __atomic_store_n(&item->deviceTable, made, __ATOMIC_RELEASE);
    return 0;
}

int vask::findDeviceNumber(const ExportListItem* item, const char* device)
{
    if (device == nullptr || device[0] == '\0')
        return -20;
    if (device[0] == '#')
        return numberGiven(device, 0);
    if (vask::deviceTableOf(item) == nullptr)
        return -160;
    const int found = findByName(item, device);
    return found >= 0 ? found : -32;
}

bool vask::copyDeviceName(const ExportListItem* item, int number, DeviceNameCopy* copy)
{
    copy->name[0] = '\0';
    copy->reserved = false;
    const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
    int slots = 0;
    const EqmDeviceEntry* table = deviceTableOf(item, &slots);
    if (number < 0 || number >= slots)
        return false;
    std::strncat(copy->name, table[number].name, deviceNameWidth);
    copy->reserved = table[number].reserved != 0;
    return true;
}

bool vask::copyDeviceRedirection(const ExportListItem* item, int number, DeviceRedirection* copy)
{
    return readDeviceSlot(item, number, [copy](const EqmDeviceEntry& slot) {
        if (slot.redirection == nullptr || slot.redirection->server[0] == '\0')
            return false;
        *copy = *slot.redirection;
        return true;
    });
}

int GetValidDeviceNumber(const char* module, const char* device, const char* property, int limit)
{
    const ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return -86;
    if (device == nullptr || device[0] == '\0')
        return -20;
    int devices = item->numDevices;
    if (property != nullptr) {
        const int listed = findInPropertyList(module, property, device, &devices);
        if (listed >= 0)
            return listed;
    }
    if (limit < 0)
        limit = devices;
    if (device[0] == '#')
        return numberGiven(device, limit);
    if (vask::deviceTableOf(item) == nullptr)
        return -160;
    int found = -1;
    {
        const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
        found = findByName(item, device);
    }
    return found >= 0 ? found : -32;
}

int GetDeviceNumberEx(const char* module, const char* device, const char* property)
{
    return GetValidDeviceNumber(module, device, property, 0);
}

int GetDeviceNumber(const char* module, const char* device)
{
    return GetValidDeviceNumber(module, device, nullptr, 0);
}

int RegisterDeviceName(const char* module, const char* device, int number)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    if (device == nullptr)
        return 20;
    if (!isValidDeviceName(device))
        return 141;
    if (number < 0 || number >= vask::deviceCapacityOf(item))
        return 37;
    if (vask::ensureDeviceTable(item) != 0)
        return 74;
    if (std::strlen(device) > deviceNameWidth)
        feclogEx(1, "device name %s truncated to %d characters", device, deviceNameWidth);
    char name[deviceNameWidth + 1] = "";
    std::strncat(name, device, deviceNameWidth);
    // A growth may replace the table from another of the module's threads, and its other
    // threads and the server look names up meanwhile: the slots are found and written, and the
    // hash changed, under the attributes' lock.
    int cc = 0;
    {
        const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
        int former = -1;
        if (name[0] != '#') {
            former = findByName(item, name);
            if (former == number) {
                storeDeviceReserved(deviceSlot(item, number), false);
                return 0;
            }
            if (former >= 0) {
                char* formerName = deviceSlot(item, former).name;
                std::memset(formerName, 0, deviceNameWidth);
                std::snprintf(formerName, deviceNameWidth, "#%d", former);
            }
        }
        EqmDeviceEntry& slot = deviceSlot(item, number);
        // The node of the name the slot had goes with it.
        if (DeviceHashNode** heads = deviceHashOf(item))
            dropDeviceNode(heads, deviceBucket(slot.name), number);
        std::memset(slot.name, 0, deviceNameWidth);
        std::memcpy(slot.name, name, std::strlen(name));
        storeDeviceReserved(slot, false);
        storeDeviceRegion(slot, item->defaultRegion);
        cc = rehash(item, name, former, number);
    }
    GetDeviceAclInfo(module, number);
    if (number == 0 && name[0] != '\0')
        __atomic_store_n(&item->hasDeviceNames, static_cast<std::int16_t>(-1), __ATOMIC_RELAXED);
    return cc;
}

int RemoveDevice(const char* module, const char* device)
{
    // Freed as the call ends, after its locks.
    vask::RemovedDeviceLists lists;
    ScopedSystemMutex kernel(hSystemKernelMutex, removalTicks * gSystemTick);
    if (!kernel.held())
        return 85;
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    if (vask::deviceTableOf(item) == nullptr)
        return 152;
    // The alarm table's lock first: a growth takes it too, so the table in force stays while the
    // device's alarms leave it. The slot is found, renamed and emptied under the attributes' lock
    // (removeDeviceSlot): the module's other threads name and look up devices meanwhile.
    ScopedSystemMutex alarms(hAlmTblMutex);
    if (!alarms.held())
        return 132;
    int number = -1;
    if (const int cc = vask::removeDeviceSlot(item, device, &number, &lists))
        return cc;
    // The device's alarms leave the module's counts with it.
    auto* alarm = static_cast<ActiveAlarm*>(vask::deviceTableOf(item)[number].activeAlarms);
    while (alarm != nullptr)
        alarm = RemoveAlarmFromList(item, number, alarm);
    return 0;
}

int RedirectDeviceName(const char* module, const char* device, const char* redirection)
{
    ExportListItem* item = nullptr;
    int number = -1;
    if (const int found = vask::findDevice(module, device, &item, &number); found != 0)
        return found;
    if (redirection == nullptr)
        return 20;
    RedirectionInfo target{};
    ParseRedirector(redirection, &target);
    if (!assertRedirectionValid(module, &target))
        return 92;
    auto* record = static_cast<DeviceRedirection*>(std::malloc(sizeof(DeviceRedirection)));
    if (record == nullptr)
        return 74;
    std::memcpy(record->context, target.context, sizeof record->context);
    std::memcpy(record->server, target.server, sizeof record->server);
    std::memcpy(record->device, target.device, sizeof record->device);
    // In the slot of the table in force: a module may grow its table meanwhile.
    DeviceRedirection* before = vask::changeDeviceSlot(item, number, [record](EqmDeviceEntry& slot) {
        DeviceRedirection* was = slot.redirection;
        slot.redirection = record;
        return was;
    });
    std::free(before);
    return 0;
}
