// Write access control: the console listings of the users lists and the user groups.

#include <cstring>
#include <mutex>

#include "srvdbase_devregistry.h"
#include "srvdbase_prpnames.h"
#include "srvdbase_access_internal.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/ttycmd.h"

using namespace vask::acl;

namespace {

bool selected(const ExportListItem* item, const char* module)
{
    // A null or empty module name selects every module; otherwise the first six characters decide.
    return module == nullptr || module[0] == '\0' || std::strncmp(item->localName, module, 6) == 0;
}

void dumpRegisteredUsersList(const AccessList& list)
{
    // The users heading is printed even when there are none, the groups heading only when groups
    // exist. Names are limited to 16 characters in the format, so a full field needs no
    // terminator.
    dbglog("\tWrite Access open to users:\n");
    for (int i = 0; i < list.numUsers; ++i)
        dbglog("\t  %.16s\n", list.users[i]);
    if (list.numGroups == 0)
        return;
    dbglog("\tWrite Access open to groups:\n");
    for (int i = 0; i < list.numGroups; ++i)
        dbglog("\t  %.16s\n", list.groups[i]);
}

// The result points into the cached group list, not to a copy, so callers use it while they hold
// the lists' lock.
const UserGroupEntry* cachedGroup(const char* name)
{
    for (const UserGroupEntry* g = firstUserGroup(); g != nullptr; g = g->next)
        if (sameUser(g->name, name))
            return g;
    return nullptr;
}

} // namespace

int dumpRegisteredUsers(const char* module)
{
    // Held for the whole listing, so that the lists read below are not freed by
    // freeDeviceAccessList while they are being printed.
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        if (!selected(item, module))
            continue;
        dbglog("Equipment Module : %.8s\n", item->localName);
        // Read once per module, so the tests for the module, its properties and its devices all
        // work on the same value.
        const std::uint32_t flags = flagsOf(item);
        if (!(flags & (aclUsers | aclGroups))) {
            dbglog("\tWrite Access open to all users\n");
            continue;
        }
        dumpRegisteredUsersList(item->accessList);
        // The user and group bits appear three times: unshifted for the module, 4 bits higher for
        // its properties and 8 bits higher for its devices. Testing them first saves walking the
        // whole property table when no property has such a list.
        if (flags & ((aclUsers | aclGroups) << 4))
            for (PropertyListStruct* const& head : item->propertyTable)
                for (const PropertyListStruct* e = vask::propertyChain(head); e != nullptr; e = e->next)
                    if (!e->removed && e->accessList != nullptr && e->accessList->numUsers > 0) {
                        // Entries marked as removed can still be in the chain, which is why the
                        // mark is tested before the list is used.
                        dbglog("    Property : %.64s\n", e->name);
                        dumpRegisteredUsersList(*e->accessList);
                    }
        // The loop stops at the smaller of the device count and the table's capacity, so with 10
        // devices and room for 8 it ends after slot 7.
        if ((flags & ((aclUsers | aclGroups) << 8)) && vask::deviceTableOf(item) != nullptr)
            for (int i = 0; i < item->numDevices && i < vask::deviceCapacityOf(item); ++i) {
                // Found in the table in force: a removal frees the list it takes out under this
                // hold's lock, after it.
                const AccessList* list = vask::readDeviceSlot(
                    item, i, [](const EqmDeviceEntry& slot) -> const AccessList* { return slot.accessList; });
                if (list != nullptr && list->numUsers > 0) {
                    vask::DeviceNameCopy device{};  // the module renames its devices meanwhile
                    vask::copyDeviceName(item, i, &device);
                    dbglog("    Device : %.64s\n", device.name);
                    dumpRegisteredUsersList(*list);
                }
            }
    }
    return 0;
}

// Shows only the groups of each module's own list, not those of its properties or devices.
int dumpRegisteredGroups(const char* module)
{
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        if (!selected(item, module))
            continue;
        dbglog("Equipment Module : %.8s\n", item->localName);
        if (item->accessList.numGroups == 0) {
            dbglog("\tno groups registered");
            continue;
        }
        // The list holds only group names; the source and the member count come from the cached
        // group. A name with no cached group prints nothing.
        for (int i = 0; i < item->accessList.numGroups; ++i)
            if (const UserGroupEntry* g = cachedGroup(item->accessList.groups[i]))
                dbglog("\tWrite Access granted to %.64s group %.16s (%d members)", g->source, g->name,
                       g->numMembers);
    }
    return 0;
}
