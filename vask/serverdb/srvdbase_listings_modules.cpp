/*
 * Lists the exported equipment modules and, for one module, its properties, devices or device
 * groups. The module list walks ExportList; the device listings look up the module's entry first
 * and fail with a code if there is none. As devices can change while a listing runs, names are
 * copied before they are printed, singly for the device list and all together under a lock for the
 * groups.
 */
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <strings.h>

#include "srvdbase_devregistry.h"
#include "srvdbase_listings_internal.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_listings.h"
#include "vask/srvdbase_properties.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
constexpr int propertiesListed = 100;
// Groups beyond the first 16 are neither listed nor counted in the heading.
constexpr int groupsListed = 16;

const char* asGiven(const char* eqm)
{
    return eqm != nullptr ? eqm : "";
}

int deviceCount(const ExportListItem& item)
{
    // The smaller of count and capacity, so a loop over the devices stays inside the table.
    return item.numDevices < vask::deviceCapacityOf(&item) ? item.numDevices : vask::deviceCapacityOf(&item);
}

} // namespace

int outputEqmList()
{
    vask::ColumnLine line;
    line.put(0, " MODULE");
    line.put(10, "EXPORT NAME");
    line.put(30, "CONTEXT");
    line.put(50, "SUBSYSTEM");
    line.print();
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        line.put(0, " %.6s", item->localName);
        line.put(10, "%.32s", item->exportName);
        line.put(30, "%.32s", item->context);
        line.put(50, "%.16s", item->subSystem);
        line.print();
    }
    return 0;
}

int dumpEqmList()
{
    return outputEqmList();
}

int outputEqmProperties(const char* eqm)
{
    char names[propertiesListed][64];
    // Passed in as the room in the array and used afterwards as the number of names to print.
    int count = propertiesListed;
    // A failure returns its code before the heading is printed.
    if (const int code = GetRegisteredPropertyList(eqm, names, &count); code != 0)
        return code;
    ttyoutput(" Registered Properties for %.6s (1st 100):", asGiven(eqm));
    for (int i = 0; i < count; ++i)
        ttyoutput(" %.32s", names[i]);
    return 0;
}

int dumpEqmProperties(const char* eqm)
{
    return outputEqmProperties(eqm);
}

int outputEqmDevices(const char* eqm)
{
    const ExportListItem* item = getExportListItem(eqm);
    if (item == nullptr)
        return cc_nonexistent_element;
    ttyoutput(" Registered Devices for %.6s :", asGiven(eqm));
    // A module without a device table is a success with an empty list here, whereas
    // outputMcaDeviceMembers reports it as not initialized.
    if (vask::deviceTableOf(item) == nullptr)
        return 0;
    for (int i = 0; i < deviceCount(*item); ++i) {
        // A copy: the module renames and removes its devices from its own threads.
        vask::DeviceNameCopy device{};
        // Slots that cannot be copied or are only reserved are passed over.
        if (vask::copyDeviceName(item, i, &device) && !device.reserved)
            ttyoutput(" %.64s", device.name);
    }
    return 0;
}

int dumpEqmDevices(const char* eqm)
{
    return outputEqmDevices(eqm);
}

int outputMcaDeviceMembers(const char* eqm)
{
    const ExportListItem* item = getExportListItem(eqm);
    if (item == nullptr)
        return cc_nonexistent_element;
    if (vask::deviceTableOf(item) == nullptr)
        return cc_not_initialized;
    // The members, copied under the attributes' lock from the table in force (the module names
    // its devices and sets their memberships from its own threads), and listed after it.
    struct Member {
        std::string group, name;
        int size, index;
    };
    std::vector<Member> members;
    {
        // The inner block ends the lock before any output, so a slow console does not hold up the
        // module's threads.
        const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
        int slots = 0;
        const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
        // Bounded by the slots of this very table too, since the count is read separately and may
        // not match it.
        for (int i = 0; i < deviceCount(*item) && i < slots; ++i)
            if (const McaGroupMember* member = table[i].groupMember)
                members.push_back(Member{std::string(member->group, strnlen(member->group, 64)),
                                         std::string(table[i].name, strnlen(table[i].name, 64)), member->size,
                                         member->index});
    }
    // The first member of each distinct group, in order of first appearance.
    std::vector<std::size_t> firsts;
    // Keeps indexes into members, not names: for groups A, B, a, B it holds 0 and 1, as case is
    // ignored.
    for (std::size_t m = 0; m < members.size() && firsts.size() < static_cast<std::size_t>(groupsListed); ++m) {
        bool known = false;
        for (std::size_t g = 0; g < firsts.size() && !known; ++g)
            known = strcasecmp(members[firsts[g]].group.c_str(), members[m].group.c_str()) == 0;
        if (!known)
            firsts.push_back(m);
    }
    ttyoutput(" Equipment module %.6s has %d registered device groups", asGiven(eqm), static_cast<int>(firsts.size()));
    for (std::size_t first : firsts) {
        const Member& head = members[first];
        // The size comes from the first member's own record, so it can differ from the number of
        // lines that follow.
        ttyoutput("\n %d registered members for device group %.64s :", head.size, head.group.c_str());
        ttyoutput("   Index : Device Name");
        // Starts at the group's first member, because no earlier one can belong to it.
        for (std::size_t m = first; m < members.size(); ++m)
            if (strcasecmp(members[m].group.c_str(), head.group.c_str()) == 0)
                ttyoutput("   %5d : %.64s", members[m].index, members[m].name.c_str());
    }
    return 0;
}

int dumpMcaDeviceMembers(const char* eqm)
{
    return outputMcaDeviceMembers(eqm);
}
