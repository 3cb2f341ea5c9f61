#include <cstring>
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
constexpr int groupsListed = 16;

const char* asGiven(const char* eqm)
{
    return eqm != nullptr ? eqm : "";
}

int deviceCount(const ExportListItem& item)
{
    return item.numDevices < vask::deviceCapacityOf(&item) ? item.numDevices : vask::deviceCapacityOf(&item);
}

bool isGroup(const EqmDeviceEntry& device, const char* group)
{
    return device.groupMember != nullptr && strncasecmp(device.groupMember->group, group, 64) == 0;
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
    int count = propertiesListed;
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
    if (vask::deviceTableOf(item) == nullptr)
        return 0;
    for (int i = 0; i < deviceCount(*item); ++i) {
        const EqmDeviceEntry& device = vask::deviceTableOf(item)[i];
        if (device.reserved == 0 && device.name != nullptr)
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
    const int devices = deviceCount(*item);
    // The first device of each distinct group, in order of first appearance.
    int firsts[groupsListed];
    int groups = 0;
    for (int i = 0; i < devices && groups < groupsListed; ++i) {
        const EqmDeviceEntry& device = vask::deviceTableOf(item)[i];
        if (device.groupMember == nullptr)
            continue;
        bool known = false;
        for (int g = 0; g < groups && !known; ++g)
            known = isGroup(device, vask::deviceTableOf(item)[firsts[g]].groupMember->group);
        if (!known)
            firsts[groups++] = i;
    }
    ttyoutput(" Equipment module %.6s has %d registered device groups", asGiven(eqm), groups);
    for (int g = 0; g < groups; ++g) {
        const McaGroupMember& first = *vask::deviceTableOf(item)[firsts[g]].groupMember;
        ttyoutput("\n %d registered members for device group %.64s :", first.size, first.group);
        ttyoutput("   Index : Device Name");
        for (int i = firsts[g]; i < devices; ++i) {
            const EqmDeviceEntry& device = vask::deviceTableOf(item)[i];
            if (isGroup(device, first.group))
                ttyoutput("   %5d : %.64s", device.groupMember->index, device.name != nullptr ? device.name : "");
        }
    }
    return 0;
}

int dumpMcaDeviceMembers(const char* eqm)
{
    return outputMcaDeviceMembers(eqm);
}
