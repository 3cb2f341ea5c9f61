/*
 * Releases the access lists of an export item: the module-wide nets and access list under the
 * lists lock, or a single property's list once it is detached from the item's entries.
 */
#include <mutex>

#include "transport/iplib_nets_internal.h"
#include "srvdbase_prpnames.h"
#include "srvdbase_access_internal.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"

using namespace vask::acl;

void freeModuleAccessLists(ExportListItem* item)
{
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    vask::nets::publish(&item->numAccessNets, &item->accessNets, 0, nullptr);
    clearList(item->accessList);
}

void freePropertyAccessList(ExportListItem* item, AccessList* list)
{
    if (list == nullptr)
        return;
    // Overloads (and entries assigned by name) hold the same list: it goes once.
    for (PropertyListStruct* const& head : item->propertyTable)
        for (PropertyListStruct* e = vask::propertyChain(head); e != nullptr; e = e->next)
            if (e->accessList == list)
                e->accessList = nullptr;
    // Freed after the loop, which leaves no entry of this item pointing to released memory.
    freeDeviceAccessList(list);
}
