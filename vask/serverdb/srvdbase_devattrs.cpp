/*
 * Sets and reads what a module keeps for each of its devices, such as description, location, mask,
 * region and position. Setters look the device up by name and pass a small change function on to
 * changeDeviceSlot; getters go by number through slotAt. Texts are read under the attribute mutex
 * and handed out as per-thread copies, while mask, region and position go through relaxed atomics.
 * The table may grow meanwhile, so the capacity is checked before the table pointer is loaded.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/fixed_text.h"
#include "srvdbase_devregistry.h"
#include "srvdbase_neighbours.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_properties.h"

using namespace vask;

namespace {

constexpr char noSuchDevice[] = "no such device";

// The slot of number in a module's devices in use, or null.
const EqmDeviceEntry* slotAt(const char* module, int number, const ExportListItem** owner = nullptr)
{
    const ExportListItem* item = getExportListItem(module);
    // Handed out ahead of the checks, so the owner may be set although no slot is found.
    if (owner != nullptr)
        *owner = item;
    if (item == nullptr || number < 0 || number >= item->numDevices)
        return nullptr;
    // A growth publishes the table before the capacity (growDeviceTable).
    if (number >= deviceCapacityOf(item))
        return nullptr;
    // Loaded after the capacity: the table seen is then the one that capacity belongs to, or a
    // later one.
    EqmDeviceEntry* table = vask::deviceTableOf(item);
    return table != nullptr ? &table[number] : nullptr;
}

// A per-thread terminated copy of at most 64 characters.
const char* threadCopy(const char* text)
{
    // Shared by the getters that copy a text: a name from GetDeviceName is overwritten when the
    // same thread then gets a stored description.
    thread_local char copy[deviceNameWidth + 1];
    copy[0] = '\0';
    std::strncat(copy, text, deviceNameWidth);
    return copy;
}

// Each set of argument types has its own buffer per thread, and calls with the same types
// overwrite one another's result.
template <typename... Args>
const char* threadFormat(const char* format, Args... args)
{
    thread_local char text[deviceNameWidth + 32 + 1];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

} // namespace

namespace vask {

// Replaces an owned text of the slot by at most 64 characters of text.
int setOwnedText(char** field, const char* text)
{
    // A null text is refused before anything is touched, so the old text stays.
    if (text == nullptr)
        return 20;
    // Allocated once at full width, so later texts of any length reuse the same buffer.
    if (*field == nullptr) {
        *field = static_cast<char*>(std::malloc(deviceNameWidth + 1));
        if (*field == nullptr)
            return 74;
    }
    (*field)[0] = '\0';
    // The text must not lie in the field's own buffer, which has just been emptied.
    std::strncat(*field, text, deviceNameWidth);
    return 0;
}

} // namespace vask

// The mutex is built on first use, so it is ready even for a caller that runs during static
// initialisation. It is not recursive: a change function must not call a getter that locks it.
std::mutex& vask::deviceAttributeMutex()
{
    static std::mutex attributes;
    return attributes;
}

// Checks nothing: the item must have a table and the number must be below its capacity. The
// reference must not be kept across a growth, which moves the slots.
EqmDeviceEntry& vask::deviceSlot(ExportListItem* item, int number)
{
    return deviceTableOf(item)[number];
}

// Relaxed order is enough here and in the accessors below, as a reader needs one untorn value and
// draws no conclusion from it about other fields.
std::uint32_t vask::loadDeviceMask(const EqmDeviceEntry& slot)
{
    return __atomic_load_n(&slot.mask, __ATOMIC_RELAXED);
}

void vask::storeDeviceMask(EqmDeviceEntry& slot, std::uint32_t mask)
{
    __atomic_store_n(&slot.mask, mask, __ATOMIC_RELAXED);
}

std::int32_t vask::loadDeviceRegion(const EqmDeviceEntry& slot)
{
    return __atomic_load_n(&slot.region, __ATOMIC_RELAXED);
}

void vask::storeDeviceRegion(EqmDeviceEntry& slot, std::int32_t region)
{
    __atomic_store_n(&slot.region, region, __ATOMIC_RELAXED);
}

bool vask::loadDeviceReserved(const EqmDeviceEntry& slot)
{
    return __atomic_load_n(&slot.reserved, __ATOMIC_RELAXED) != 0;
}

void vask::storeDeviceReserved(EqmDeviceEntry& slot, bool reserved)
{
    __atomic_store_n(&slot.reserved, reserved ? -1 : 0, __ATOMIC_RELAXED);
}

float vask::loadDeviceZPosition(const EqmDeviceEntry& slot)
{
    float z = 0.0f;
    // The generic form is needed for a float; the _n builtins take integers and pointers only.
    __atomic_load(&slot.zPosition, &z, __ATOMIC_RELAXED);
    return z;
}

void vask::storeDeviceZPosition(EqmDeviceEntry& slot, float z)
{
    __atomic_store(&slot.zPosition, &z, __ATOMIC_RELAXED);
}

namespace {

// A module calls the setters and getters from its equipment function, its background task,
// its own threads and link callbacks, while the server cycle may hold the kernel mutex and
// wait for that very module: they take the attributes' own lock only, which nobody holds
// across a module call.
template <typename Change>
int changeSlot(const char* module, const char* device, Change change)
{
    ExportListItem* item = nullptr;
    int number = -1;
    if (const int found = findDevice(module, device, &item, &number); found != 0)
        return found;
    return changeDeviceSlot(item, number, change);
}

} // namespace

// Returns 86 for an unknown module, 20 for a null device name, 32 for a device not found in the
// range in use and 152 when there is no table. Both outputs may be written on failure too, so they
// count only when the result is 0.
int vask::findDevice(const char* module, const char* device, ExportListItem** item, int* number)
{
    *item = module != nullptr ? getExportListItem(module) : nullptr;
    if (*item == nullptr)
        return 86;
    if (device == nullptr)
        return 20;
    *number = GetDeviceNumberEx(module, device, nullptr);
    // A growth publishes the table before the capacity (growDeviceTable).
    if (*number < 0 || *number >= (*item)->numDevices || *number >= deviceCapacityOf(*item))
        return 32;
    return deviceTableOf(*item) != nullptr ? 0 : 152;
}

int SetDeviceDescription(const char* module, const char* device, const char* text)
{
    return changeSlot(module, device, [text](EqmDeviceEntry& slot) { return setOwnedText(&slot.description, text); });
}

int RegisterDeviceDescription(const char* module, const char* device, const char* text)
{
    return SetDeviceDescription(module, device, text);
}

int SetDeviceLocation(const char* module, const char* device, const char* text)
{
    return changeSlot(module, device, [text](EqmDeviceEntry& slot) {
        // The caller's text takes over, so the slot no longer counts as filled from a file.
        slot.locationFromFile = 0;
        return setOwnedText(&slot.location, text);
    });
}

int SetDeviceMask(const char* module, const char* device, std::uint32_t mask)
{
    return changeSlot(module, device, [mask](EqmDeviceEntry& slot) {
        storeDeviceMask(slot, mask);
        return 0;
    });
}

int SetDeviceOfflineStatus(const char* module, const char* device, int offline)
{
    return changeSlot(module, device, [offline](EqmDeviceEntry& slot) {
        // The load and the store are two steps, joined into one change by the attributes' lock
        // that setters take; atomics alone could lose a mask written in between. Other bits of the
        // mask are kept.
        const std::uint32_t mask = loadDeviceMask(slot);
        storeDeviceMask(slot, offline ? mask | deviceOffline : mask & ~deviceOffline);
        return 0;
    });
}

int SetDeviceZPosition(const char* module, const char* device, float z)
{
    return changeSlot(module, device, [z](EqmDeviceEntry& slot) {
        storeDeviceZPosition(slot, z);
        return 0;
    });
}

int SetDeviceRegion(const char* module, const char* device, const char* region)
{
    // Resolved before changeSlot, so the region lookup does not run under the attributes' lock.
    const int valid = GetValidDeviceRegion(module, region);
    return changeSlot(module, device, [valid](EqmDeviceEntry& slot) {
        storeDeviceRegion(slot, valid);
        return 0;
    });
}

const char* GetDeviceName(const char* module, int number)
{
    // Under the lock: the module renames and removes its devices from its other threads.
    {
        const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
        const EqmDeviceEntry* slot = slotAt(module, number);
        if (slot != nullptr && slot->name[0] != '\0')
            return threadCopy(slot->name);
    }
    // Serves both an unnamed slot and a number out of range, so "DEVICE 7" does not prove that
    // device 7 exists.
    return threadFormat("DEVICE %d", number);
}

const char* GetDeviceDescription(const char* module, int number)
{
    // The slot is found under the lock: a growth of the table moves the slots under it.
    const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
    const ExportListItem* item = nullptr;
    const EqmDeviceEntry* slot = slotAt(module, number, &item);
    if (slot == nullptr)
        return noSuchDevice;
    // Copied while the lock is held, because setOwnedText rewrites the same buffer in place.
    if (slot->description != nullptr)
        return threadCopy(slot->description);
    // A slot was found, so item is not null here. Export name PUMPS and number 3 give "PUMPS
    // device 3".
    return threadFormat("%.32s device %d", item->exportName, number);
}

const char* GetDeviceLocation(const char* module, int number)
{
    const std::lock_guard<std::mutex> attributes(deviceAttributeMutex());
    const EqmDeviceEntry* slot = slotAt(module, number);
    if (slot == nullptr)
        return noSuchDevice;
    if (slot->location != nullptr)
        return threadCopy(slot->location);
    // A device without a location of its own reports the one in gFecInfo, cut to 48 characters.
    return threadFormat("%.48s", gFecInfo.location);
}

// An unknown device gives 0, which cannot be told from an empty mask; GetDeviceOfflineStatus then
// reports it as not offline.
std::uint32_t GetDeviceMask(const char* module, int number)
{
    const EqmDeviceEntry* slot = slotAt(module, number);
    return slot != nullptr ? loadDeviceMask(*slot) : 0;
}

std::uint32_t GetDeviceOfflineStatus(const char* module, int number)
{
    // Yields the bit itself, so test it for non-zero rather than for 1.
    return GetDeviceMask(module, number) & deviceOffline;
}

float GetDeviceZPosition(const char* module, int number)
{
    const EqmDeviceEntry* slot = slotAt(module, number);
    return slot != nullptr ? loadDeviceZPosition(*slot) : 0.0f;
}

// Not a copy: the result points at the name in the table's first slot and is good only as long as
// that table.
const char* GetExportedDeviceList(const char* module)
{
    const ExportListItem* item = getExportListItem(module);
    return item != nullptr && vask::deviceTableOf(item) != nullptr ? vask::deviceTableOf(item)[0].name : nullptr;
}

const char* getFirstDevice(const char* module, const char* property)
{
    // A device list of the property's own takes precedence over the module's table.
    if (property != nullptr) {
        const PropertyListStruct* entry = AssignDeviceListFromProperty(module, property);
        if (entry != nullptr && entry->deviceList != nullptr)
            return entry->deviceList[0];
    }
    return GetExportedDeviceList(module);
}

const char* GetExportedName(const char* module)
{
    const ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return nullptr;
    // One byte longer than the field, as a name of full width has no terminator there. The
    // thread's next call overwrites it.
    thread_local char name[sizeof item->exportName + 1];
    std::memcpy(name, FieldText<sizeof item->exportName>(item->exportName).c_str(), sizeof name);
    return name;
}

// Takes the attribute mutex itself, so it must not be called by a thread that already holds it.
int getNumReservedDevices(const ExportListItem* item)
{
    if (item == nullptr)
        return 0;
    // A removal and a naming mark and clear the slots under the attributes' lock.
    const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
    int slots = 0;
    const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
    int reserved = 0;
    // The device count and the table size are read separately, so the smaller one ends the walk.
    for (int i = 0; i < item->numDevices && i < slots; ++i)
        reserved += table[i].reserved != 0;
    return reserved;
}

int GetNumberRegisteredDevices(const char* module)
{
    const ExportListItem* item = getExportListItem(module);
    // Ten devices with two reserved count as 8. An unknown module gives -20, which sets it apart
    // from a module without devices.
    return item != nullptr ? item->numDevices - getNumReservedDevices(item) : -20;
}
