// Write access control: the checks the server engine makes per request, and the access lock.

#include <strings.h>

#include <mutex>

#include "srvdbase_devregistry.h"
#include "srvdbase_access_internal.h"
#include "srvdbase_neighbours.h"
#include "vask/iplib.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_stock.h"

using namespace vask::acl;

namespace {

// True is -1 here, so results are to be tested against zero, not compared with 1.
constexpr int TRUE = -1;
constexpr int FALSE = 0;
constexpr int longestLock = 60;

// A property or device list: its users and groups, then its networks.
int listAdmits(const AccessList* list, const ClnTblEntry* client)
{
    // Both halves must admit the client: the name has to pass the users and groups, and the
    // address the networks. A half without entries restricts nothing, so an empty list admits
    // everyone.
    if (list->numUsers > 0 || list->numGroups > 0)
        if (!admits(*list, client->username))
            return FALSE;
    if (list->numNets > 0 && !IsMemberOfIPNetsList(&list->numNets, &list->nets, &client->address))
        return FALSE;
    return TRUE;
}

} // namespace

// A null or unregistered module gives TRUE, as there is no list to ask.
int isAllowedUser(const char* module, const char* user)
{
    const ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return TRUE;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    return admits(item->accessList, user);
}

// Uses the same test as the allowed lists with the opposite meaning: TRUE speaks against the user.
// hasDeniedEntries tells whether the list has any entries at all.
int isDeniedUser(const char* user)
{
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    return admits(gDeniedUsersList, user);
}

int hasDeniedEntries()
{
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    return gDeniedUsersList.numUsers + gDeniedUsersList.numGroups > 0 ? TRUE : FALSE;
}

// Answers for the property's own list only. A missing argument, property or list gives TRUE, so
// the module's list has to be asked separately through isAllowedUser.
int isAllowedPropertyAccess(const char* module, const char* property, const ClnTblEntry* client)
{
    const ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr || !item->callable || client == nullptr || property == nullptr)
        return TRUE;
    const PropertyListStruct* entry = firstPropertyEntry(item, property, false);
    if (entry == nullptr)
        return TRUE;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    return entry->accessList == nullptr ? TRUE : listAdmits(entry->accessList, client);
}

int isAllowedDeviceAccess(const char* module, const char* device, const ClnTblEntry* client)
{
    const ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr || !item->callable || client == nullptr || device == nullptr)
        return TRUE;
    // The flag spares modules without device lists the name lookup below.
    if ((flagsOf(item) & aclDeviceLists) == 0 || vask::deviceTableOf(item) == nullptr)
        return TRUE;
    const int number = GetDeviceNumberEx(item->localName, device, nullptr);
    // The number must lie within both the device count and the table's capacity before the slot is
    // read; a name that gives no such number is not restricted.
    if (number < 0 || number >= item->numDevices || number >= vask::deviceCapacityOf(item))
        return TRUE;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    // The slot's list is set and taken out under the attributes' lock, and a removal frees it
    // under the lists' lock, held here while it is found and read.
    const AccessList* list =
        vask::readDeviceSlot(item, number, [](const EqmDeviceEntry& slot) { return slot.accessList; });
    return list == nullptr ? TRUE : listAdmits(list, client);
}

// TRUE means that no lock stands in the client's way: either none is held or this client holds it.
// With a lock held, a null client gets FALSE.
int isMemberLockSet(const ExportListItem* item, const ClnTblEntry* client)
{
    if (item == nullptr)
        return TRUE;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    const EqmAccessLock& held = item->accessLock;
    if (held.type == 0)
        return TRUE;
    if (client == nullptr)
        return FALSE;
    // The holder is known by user name and address together, so the same user at another address
    // does not count as the holder.
    return sameUser(held.holder.username, client->username) && sckadrcmp(&held.holder.address, &client->address) == 0
               ? TRUE
               : FALSE;
}

int isExclusiveProperty(const ExportListItem* item, const char* property)
{
    if (item == nullptr || property == nullptr || IsStockProperty(property))
        return 0;
    const PropertyListStruct* entry = firstPropertyEntry(item, property, false);
    // The cast to an unsigned 16-bit value keeps the result from being negative; 0 stands for not
    // exclusive, and stock properties give it without a lookup.
    return entry != nullptr ? static_cast<std::uint16_t>(entry->exclusive) : 0;
}

void checkAccessLocks(std::uint32_t now)
{
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        EqmAccessLock& held = item->accessLock;
        // The sum is made in 64 bits so that a late start cannot wrap round. A lock started at 100
        // for 60 is still held at 160 and cleared at 161.
        if (held.type != 0 && held.duration >= 0 &&
            static_cast<std::uint64_t>(held.start) + static_cast<std::uint64_t>(held.duration) < now)
            held = EqmAccessLock{};
    }
}

int setAccessLock(ExportListItem* item, const ClnTblEntry* client, int type, int duration, std::uint32_t now)
{
    if (item == nullptr || client == nullptr)
        return 20;
    if (type < 0 || type > 3)
        return 37;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    EqmAccessLock& held = item->accessLock;
    // Only a lock of type 2 keeps other clients from changing or clearing it. The call takes the
    // lists' mutex again, which works because the mutex is recursive.
    if (held.type == 2 && !isMemberLockSet(item, client))
        return 105;
    // Types 0 and 3 both clear the lock, whatever duration was passed.
    if (type == 0 || type == 3) {
        held = EqmAccessLock{};
        return 0;
    }
    held.holder = *client;
    held.type = type;
    // The duration is brought into 0 to 60: -5 becomes 0, 45 stays and 90 becomes 60. The negative
    // durations that checkAccessLocks never expires are therefore not set here.
    held.duration = duration < 0 ? 0 : duration > longestLock ? longestLock : duration;
    held.start = now;
    return 0;
}
