// Write access control of single devices: the lists read from "<device>-users.csv" and
// "<device>-ipnets.csv" (else the "device-default" files) and their release with the slot.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/iplib_nets_internal.h"
#include "srvdbase_access_internal.h"
#include "srvdbase_devregistry.h"
#include "vask/errlist.h"
#include "vask/srvdbase_devfiles.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "runtime/codes.h"

using namespace vask::acl;

namespace {

using namespace vask::codes;

// A negative scan value skips that file. Each file is read before the lists' lock is taken, so
// access checks do not wait for it, and a read that gives an error code leaves the list in force
// unchanged.
int readDeviceLists(ExportListItem* item, int number, int usersScan, int netsScan)
{
    const std::string localName(item->localName, strnlen(item->localName, 6));
    // The name is copied out of the slot, so the file reads below work on a string of their own.
    const std::string device = vask::readDeviceSlot(item, number, [](const EqmDeviceEntry& slot) {
        return std::string(slot.name, strnlen(slot.name, vask::deviceNameWidth));
    });
    if (usersScan >= 0) {
        AccessList read{};
        int flags = 0;
        const int cc = readUsersOrDefault(localName.c_str(), device.c_str(), nullptr, usersScan, "device-default",
                                          &read, &flags);
        if (cc == 0) {
            std::lock_guard<std::recursive_mutex> lock(listsMutex());
            AccessList* list = deviceAccessList(item, number);
            if (list == nullptr) {
                clearList(read);
                return cc_out_of_server_memory;
            }
            // Done under the same lock as the replacement, so no check that takes this lock can
            // fall between the two.
            forgetLastAllowedClient();
            replaceUsers(*list, read);
            // The networks come from their own file below, or not at all.
            vask::nets::publish(&list->numNets, &list->nets, 0, nullptr);
            // Device flags sit 8 bits above the module's own; the listing in dumpRegisteredUsers
            // tests them at the same place.
            setFlags(item, 0, static_cast<std::uint32_t>(flags) << 8);
        }
        // Reached after success and failure alike, so what is left in read is released here in
        // both cases.
        clearList(read);
    }
    if (netsScan >= 0) {
        std::int32_t count = 0;
        IpNetEntry* nets = nullptr;
        const int cc = readNetsOrDefault(localName.c_str(), device.c_str(), nullptr, netsScan, "device-default",
                                         &count, &nets);
        if (cc == 0) {
            std::lock_guard<std::recursive_mutex> lock(listsMutex());
            AccessList* list = deviceAccessList(item, number);
            if (list == nullptr) {
                // The networks have not been handed to publish yet, so they must be freed here.
                // After publish they belong to the list and are not freed in this function.
                std::free(nets);
                return cc_out_of_server_memory;
            }
            forgetLastAllowedClient();
            vask::nets::publish(&list->numNets, &list->nets, count, nets);
            setFlags(item, 0, aclNets << 8);
        } else {
            std::free(nets);
        }
    }
    return 0;
}

} // namespace

AccessList* vask::acl::deviceAccessList(ExportListItem* item, int number)
{
    return vask::changeDeviceSlot(item, number, [](EqmDeviceEntry& slot) {
        // The list is made on first use. calloc leaves its counts at 0, so a new list restricts
        // nobody until it is filled; the result is null when memory runs out. The memory must go
        // back through std::free, as freeDeviceAccessList does.
        if (slot.accessList == nullptr)
            slot.accessList = static_cast<AccessList*>(std::calloc(1, sizeof(AccessList)));
        return slot.accessList;
    });
}

// A number of -1 reads the lists of all devices, any other valid number those of one device. The
// module is checked first because the later tests read from its item.
int GetDeviceAclInfo(const char* module, int number)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    int cc = 0;
    if (item == nullptr)
        cc = cc_nonexistent_element;
    else if (vask::deviceTableOf(item) == nullptr)
        cc = cc_not_initialized;
    else if (number < -1 || number >= item->numDevices || number >= vask::deviceCapacityOf(item))
        cc = cc_illegal_device;
    if (cc == 0) {
        // Starting at -1 means that a file is skipped unless setAclFileInfo gives it a scan value.
        int usersScan = -1;
        int netsScan = -1;
        setAclFileInfo(module, &usersScan, &netsScan);
        const int first = number < 0 ? 0 : number;
        // The end is exclusive. With 10 devices and a capacity of 8, -1 covers 0 to 7, while
        // number 3 covers only 3. The first error ends the loop, and devices already done keep
        // their new lists.
        const int last = number < 0 ? std::min<int>(item->numDevices, vask::deviceCapacityOf(item)) : number + 1;
        for (int i = first; i < last && cc == 0; ++i)
            cc = readDeviceLists(item, i, usersScan, netsScan);
    }
    if (cc != 0)
        feclogEx(2, "GetDeviceAclInfo for module %.6s failed: %.32s", module != nullptr ? module : "", cc2str(cc));
    return cc;
}

void freeDeviceAccessList(AccessList* list)
{
    if (list == nullptr)
        return;
    // Waits for readers that found the list under this lock. The caller must have taken the list
    // out of its slot before, or the slot would point to freed memory.
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    vask::nets::publish(&list->numNets, &list->nets, 0, nullptr);
    clearList(*list);
    std::free(list);
}
