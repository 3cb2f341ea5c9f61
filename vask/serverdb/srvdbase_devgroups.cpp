/*
 * Keeps the membership of single devices in multi-channel groups, and of whole modules in
 * equipment groups. A device's membership hangs on its slot and holds the group name, an index and
 * a size; the two listings work out groups and members by walking the slots, as no separate list
 * of groups exists. Registration and listings meet under the attributes' lock. A module's own
 * group is stored directly in its export entry.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "srvdbase_devregistry.h"
#include "srvdbase_text.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"

using namespace vask;

namespace {

constexpr int groupNameWidth = 64;

bool inGroup(const EqmDeviceEntry& slot, const char* group)
{
    // A device that never joined a group has no member block. GetGroupDeviceMembers calls this
    // with the attributes' lock held, which keeps the block in place during the comparison.
    return slot.groupMember != nullptr && strncasecmp(slot.groupMember->group, group, groupNameWidth) == 0;
}

int devicesOf(const ExportListItem* item)
{
    // The device count may exceed the slots at hand, so loops over slots take the smaller of the
    // two.
    return item->numDevices < vask::deviceCapacityOf(item) ? item->numDevices : vask::deviceCapacityOf(item);
}

// The module of a listing: 0 with *item set, else the listing's code.
int listingModule(const char* module, const void* names, const int* count, const ExportListItem** item)
{
    if (module == nullptr || names == nullptr || count == nullptr)
        return 20;
    *item = getExportListItem(module);
    if (*item == nullptr)
        return 86;
    // The callers clear *count names before they look at a slot, so a count below 1 has to be
    // refused here.
    if (*count < 1)
        return 23;
    return vask::deviceTableOf((*item)) == nullptr ? 152 : 0;
}

} // namespace

int RegisterMultiChannelGroupDevice(const char* module, const char* group, const char* device, int index, int size)
{
    if (module == nullptr || group == nullptr || device == nullptr)
        return 20;
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return 86;
    // The index is a place within the group, yet its limit is the module's number of devices.
    if (index < 0 || index >= item->numDevices)
        return 63;
    // A group has at least two members.
    if (size <= 1)
        return 14;
    const int number = GetDeviceNumber(module, device);
    if (number < 0 || number >= devicesOf(item))
        return 32;
    if (vask::deviceTableOf(item) == nullptr)
        return 152;
    // Another of the module's threads may grow the table: the membership is made aside and
    // set in the slot of the table in force, under the attributes' lock.
    auto* made = static_cast<McaGroupMember*>(std::calloc(1, sizeof(McaGroupMember)));
    if (made == nullptr)
        return 74;
    // The change answers true only if the slot now owns the new block. A device that already has a
    // membership keeps its old block, overwritten in place, so registering it again moves it to
    // the new group: it is in one group at a time.
    const bool taken = vask::changeDeviceSlot(item, number, [&](EqmDeviceEntry& slot) {
        const bool fresh = slot.groupMember == nullptr;
        if (fresh)
            slot.groupMember = made;
        setField(slot.groupMember->group, groupNameWidth, group);
        slot.groupMember->index = index;
        slot.groupMember->size = size;
        return fresh;
    });
    // The block was not handed to a slot and would otherwise leak.
    if (!taken)
        std::free(made);
    return 0;
}

int GetDeviceGroups(const char* module, char (*names)[64], int* count)
{
    const ExportListItem* item = nullptr;
    const int cc = listingModule(module, names, count, &item);
    if (cc != 0)
        return cc;
    // On entry *count is the number of names the caller has room for; on return it is the number
    // filled in.
    std::memset(names, 0, static_cast<std::size_t>(*count) * groupNameWidth);
    int listed = 0;
    // The module sets memberships from its own threads, under the attributes' lock, in the
    // table in force.
    const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
    int slots = 0;
    const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
    // A full list ends the walk early and still returns 0, so a result equal to the room given may
    // leave out groups.
    for (int i = 0; i < devicesOf(item) && i < slots && listed < *count; ++i) {
        const McaGroupMember* member = table[i].groupMember;
        if (member == nullptr)
            continue;
        // Names differing only in case are one group, listed in the spelling of its lowest slot:
        // BPM, bpm and MAG in slots 0 to 2 give BPM and MAG, count 2.
        bool known = false;
        for (int j = 0; j < listed && !known; ++j)
            known = strncasecmp(names[j], member->group, groupNameWidth) == 0;
        if (!known)
            std::memcpy(names[listed++], member->group, groupNameWidth);
    }
    *count = listed;
    return 0;
}

int GetGroupDeviceMembers(const char* module, const char* group, char (*names)[64], int* count)
{
    const ExportListItem* item = nullptr;
    const int cc = group != nullptr ? listingModule(module, names, count, &item) : 20;
    if (cc != 0)
        return cc;
    std::memset(names, 0, static_cast<std::size_t>(*count) * groupNameWidth);
    // Starting at -1 makes the count 0 when no device matches.
    int highest = -1;
    // The module names its devices and sets their memberships from its own threads, under the
    // attributes' lock, in the table in force.
    const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
    int slots = 0;
    const EqmDeviceEntry* table = vask::deviceTableOf(item, &slots);
    for (int i = 0; i < devicesOf(item) && i < slots; ++i) {
        const EqmDeviceEntry& slot = table[i];
        // The index picks the caller's row directly, so a member whose index lies beyond the room
        // is left out.
        if (!inGroup(slot, group) || slot.groupMember->index < 0 || slot.groupMember->index >= *count)
            continue;
        // Names are placed by index, not in slot order. Members with index 0 and 3 fill rows 0 and
        // 3, rows 1 and 2 stay blank and the count is 4. If two devices have the same index, the
        // higher slot's name stays.
        std::memcpy(names[slot.groupMember->index], slot.name, groupNameWidth);
        if (slot.groupMember->index > highest)
            highest = slot.groupMember->index;
    }
    *count = highest + 1;
    return 0;
}

int JoinEquipmentGroupEx(const char* module, const char* group, int index, const char* prefix, const char* postfix)
{
    // A null module gets the same 86 as an unknown one.
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    if (group == nullptr)
        return 20;
    if (index < 0)
        return 37;
    setField(item->group, sizeof item->group, group);
    item->groupIndex = index;
    // Null leaves the stored prefix or postfix as it was; an empty string replaces it.
    if (prefix != nullptr)
        setField(item->groupDevicePrefix, sizeof item->groupDevicePrefix, prefix);
    if (postfix != nullptr)
        setField(item->groupDevicePostfix, sizeof item->groupDevicePostfix, postfix);
    return 0;
}

int JoinEquipmentGroup(const char* module, const char* group, int index)
{
    // Joining this way keeps a prefix and postfix set by an earlier JoinEquipmentGroupEx.
    return JoinEquipmentGroupEx(module, group, index, nullptr, nullptr);
}
