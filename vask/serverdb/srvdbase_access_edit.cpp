// Write access control: the public changes of the users and networks lists and the assigned
// property and device lists.

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "srvdbase_devregistry.h"
#include "srvdbase_prpnames.h"
#include "transport/iplib_nets_internal.h"
#include "srvdbase_access_internal.h"
#include "srvdbase_neighbours.h"
#include "runtime/syslib_replace_file.h"
#include "vask/csvlib_files.h"
#include "vask/dbtools.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_paths.h"
#include "runtime/codes.h"

using namespace vask::acl;

namespace {

using namespace vask::codes;
// Changes write access at run time, in files and in memory. Changes of a module's users rewrite
// its users file and then read the list back from there, while its networks go through
// addRegNetsLst() and rmvRegNetsLst(). Lists assigned to a property or device are kept in memory
// alone: new arrays are built first and then take the place of the old ones under listsMutex().
// Changes of users and of assigned lists drop the remembered last admitted client first, since its
// access may rest on the old list.
constexpr int copiedLineLength = 255;

// Writes the lines through the server files' replacing writer, so that the file in force is
// never left half written and no link planted beside it is followed. 0 or 42.
int replaceFile(const std::string& path, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text.append(line).push_back('\n');
    return replaceFileContents(path.c_str(), text) == 0 ? 0 : cc_no_such_file;
}

// Reads the module's users file again into its list.
void reloadUsers(ExportListItem* item)
{
    // The bits are cleared before the read and set again from what it reports, so a file that has
    // gone leaves them clear. usersFileName must be filled by then; both callers go through
    // usersFileOf() first.
    setFlags(item, aclUsers | aclGroups, 0);
    int flags = 0;
    const std::string localName = name16(item->localName).substr(0, 6);
    getRegUsrsFromFile(localName.c_str(), nullptr, nullptr, &item->accessList, item->usersFileName, "WRITE", &flags);
    setFlags(item, 0, static_cast<std::uint32_t>(flags));
}

// The name stays as getAllowedUsers() left it, so a module that took its list from the common
// users.csv is edited in that file. An empty name is set to the module's own file: "MOD" gives
// "MOD/users.csv".
std::string usersFileOf(ExportListItem* item)
{
    if (item->usersFileName[0] == '\0')
        std::snprintf(item->usersFileName, sizeof item->usersFileName, "%.6s/users.csv", item->localName);
    return std::string(item->usersFileName, strnlen(item->usersFileName, sizeof item->usersFileName));
}

// The module's entries as the users file holds them: names, then groups as read.
std::vector<std::string> entriesOf(const AccessList& list)
{
    std::vector<std::string> entries;
    for (int i = 0; i < list.numUsers; ++i)
        if (list.users[i][0] != '\0')
            entries.push_back(name16(list.users[i]));
    for (int i = 0; i < list.numGroups; ++i) {
        const std::string group = name16(list.groups[i]);
        // Groups get back the form that splitGroupEntry() takes apart: group ops with source unix
        // becomes <unix:ops>, without a source <ops>. Without the brackets the next read would
        // take the group for a user.
        entries.push_back(list.groupSources[i][0] != '\0' ? "<" + std::string(list.groupSources[i]) + ":" + group + ">"
                                                          : "<" + group + ">");
    }
    return entries;
}

bool hasName(const std::vector<std::string>& names, const char* line)
{
    for (const std::string& name : names)
        if (strcasecmp(name.c_str(), line) == 0)
            return true;
    return false;
}

// Users for an assigned list: at most MaxNumAllowedUsers, 16 characters each.
char (*copyUsers(const char (*users)[16], int count))[16]
{
    // At least one slot is allocated, so null means out of memory and not an empty list.
    auto* array = static_cast<char(*)[16]>(std::calloc(static_cast<std::size_t>(count > 0 ? count : 1), 16));
    if (array != nullptr && count > 0)
        std::memcpy(array, users, static_cast<std::size_t>(count) * 16);
    return array;
}

// Replaces the users of a list, which is made when the slot is still null. Both allocations come
// before the old array is freed, so running out of memory leaves the former users in force. Null
// users give an empty list whatever count says. The list's groups and networks are left alone. The
// caller holds listsMutex().
int assignUsers(AccessList*& slot, const char (*users)[16], int count)
{
    count = count < 0 ? 0 : count > MaxNumAllowedUsers ? MaxNumAllowedUsers : count;
    auto* names = copyUsers(users, users != nullptr ? count : 0);
    if (names == nullptr)
        return cc_out_of_server_memory;
    if (slot == nullptr)
        slot = static_cast<AccessList*>(std::calloc(1, sizeof(AccessList)));
    if (slot == nullptr) {
        std::free(names);
        return cc_out_of_server_memory;
    }
    std::free(slot->users);
    slot->users = names;
    slot->numUsers = users != nullptr ? count : 0;
    return 0;
}

int assignNets(AccessList*& slot, const char (*nets)[64], int count)
{
    count = count < 0 ? 0 : count > MaxNumAllowedIPNets ? MaxNumAllowedIPNets : count;
    // The array has its full size from the start and count is held to the same limit, so n cannot
    // run past the end. Empty nets are passed over: of three with an empty second one, the third
    // lands in array[1] and n ends as 2.
    auto* array = static_cast<IpNetEntry*>(std::calloc(MaxNumAllowedIPNets, sizeof(IpNetEntry)));
    if (array == nullptr)
        return cc_out_of_server_memory;
    if (slot == nullptr)
        slot = static_cast<AccessList*>(std::calloc(1, sizeof(AccessList)));
    if (slot == nullptr) {
        std::free(array);
        return cc_out_of_server_memory;
    }
    int n = 0;
    for (int i = 0; nets != nullptr && i < count; ++i) {
        char text[64 + 1];
        std::snprintf(text, sizeof text, "%.64s", nets[i]);
        if (text[0] != '\0')
            array[n++] = vask::nets::parseNet(text, true);
    }
    vask::nets::publish(&slot->numNets, &slot->nets, n, array);
    return 0;
}

// Gives every entry of the property's name the first entry's list.
void shareAccessList(ExportListItem* item, const char* property, AccessList* list)
{
    // The list may just have been made, and then the first entry alone holds it. All chains are
    // walked, so overloads under other heads get the pointer too.
    for (PropertyListStruct* const& head : item->propertyTable)
        for (PropertyListStruct* e = vask::propertyChain(head); e != nullptr; e = e->next)
            if (strncasecmp(e->name, property, sizeof e->name) == 0)
                e->accessList = list;
}

// Slot 0 is a valid answer, so errors come back as negated codes, which the callers turn positive
// again. The number must lie within both numDevices and the table's capacity.
int deviceSlot(ExportListItem* item, const char* device)
{
    if (vask::deviceTableOf(item) == nullptr)
        return -cc_not_initialized;
    const int number = device != nullptr ? GetDeviceNumberEx(item->localName, device, nullptr) : -1;
    if (number < 0 || number >= item->numDevices || number >= vask::deviceCapacityOf(item))
        return -cc_illegal_device;
    return number;
}

} // namespace

int AppendRegisteredUsers(const char* module, const char (*users)[16], int count)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return cc_nonexistent_element;
    if (isUsingXMLFecDatabase)
        return cc_not_implemented;
    // The mutex has to be recursive: reloadUsers() takes it again inside getRegUsrsFromFile().
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    forgetLastAllowedClient();
    std::vector<std::string> added;
    // Names already admitted, directly or through a group, are left out, and so are repeats within
    // the call: "ann" and "ANN " give one new line.
    for (const std::string& name : trimmedNames(users, count))
        if (!admits(item->accessList, name.c_str()) && !hasName(added, name.c_str()))
            added.push_back(name);
    if (added.empty())
        return 0;
    const std::string file = usersFileOf(item);
    const std::string path = std::string(fecDbPath) + file;
    const std::string directory = std::string(fecDbPath) + directoryOf(file.c_str());
    makeDirectoryPath(directory.c_str(), 0);
    std::vector<std::string> lines = {"USERNAME"};
    // The new file is made from the list in memory, so comment lines and further columns of the
    // old file are not carried over.
    for (const std::string& entry : entriesOf(item->accessList))
        lines.push_back(entry);
    lines.insert(lines.end(), added.begin(), added.end());
    // After a failed write the list in memory is not read again and stays as it was.
    if (const int cc = replaceFile(path, lines))
        return cc;
    reloadUsers(item);
    return 0;
}

// Takes the named users' lines out of the file and reads the list again. Unlike appending, it
// filters the file's own text, so comments and group lines pass through. A user admitted through a
// group keeps that access, since the group's line stays.
int rmvRegUserLst(const char* module, const char (*users)[16], int count)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return cc_nonexistent_element;
    if (users == nullptr || count <= 0)
        return cc_argument_list_error;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    if (item->accessList.numUsers == 0)
        return 0;
    if (isUsingXMLFecDatabase)
        return cc_not_implemented;
    forgetLastAllowedClient();
    std::vector<std::string> removed;
    for (const std::string& name : trimmedNames(users, count))
        if (admits(item->accessList, name.c_str()))
            removed.push_back(name);
    if (removed.empty())
        return 0;
    const std::string path = std::string(fecDbPath) + usersFileOf(item);
    if (path.rfind(".csv") == std::string::npos)
        return cc_file_error;
    FILE* original = std::fopen(path.c_str(), "r");
    if (original == nullptr)
        return cc_no_such_file;
    std::vector<std::string> kept;
    char line[copiedLineLength + 1];
    while (csvGetLine(line, sizeof line, original) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        // The whole line is compared, without regard to case, which is why the line end is cut off
        // first. Empty lines are dropped as well.
        if (line[0] != '\0' && !hasName(removed, line))
            kept.push_back(line);
    }
    std::fclose(original);
    if (const int cc = replaceFile(path, kept))
        return cc;
    reloadUsers(item);
    return 0;
}

int RemoveRegisteredUser(const char* module, const char (*users)[16], int count)
{
    return rmvRegUserLst(module, users, count);
}

int AppendRegisteredUserList()
{
    std::printf("this routine has been deprecated; please use AppendRegisteredUsers()\n");
    return cc_function_deprecated;
}

// On entry *count is the room in users, on return the length of the list, which may be greater:
// room for 2 and a list of 5 copies two names and reports 5. A copied name of 16 characters has no
// terminating zero.
int GetRegisteredUsers(const char* module, char (*users)[16], int* count)
{
    if (users == nullptr || count == nullptr)
        return cc_argument_list_error;
    const ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return cc_nonexistent_element;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    for (int i = 0; i < *count && i < item->accessList.numUsers; ++i)
        std::memcpy(users[i], item->accessList.users[i], 16);
    *count = item->accessList.numUsers;
    return 0;
}

namespace {

using NetsEdit = int (*)(const char*, int, std::int32_t*, IpNetEntry**, const char (*)[64], int);

// Common body of adding and removing a module's networks, with edit as the differing step. The
// directory is made first, as the module may not have one yet.
int editModuleNets(const char* module, const char (*nets)[64], int count, NetsEdit edit)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return cc_nonexistent_element;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    if (item->netsFileName[0] == '\0')
        std::snprintf(item->netsFileName, sizeof item->netsFileName, "%.6s/%s", item->localName, netsListFile[0]);
    const std::string file(item->netsFileName, strnlen(item->netsFileName, sizeof item->netsFileName));
    makeDirectoryPath((std::string(fecDbPath) + directoryOf(file.c_str())).c_str(), 0);
    const int cc = edit(file.c_str(), 0, &item->numAccessNets, &item->accessNets, nets, count);
    // aclNets follows the presence of the file after the edit and not cc: a failed edit that
    // leaves the file in place keeps the bit set.
    const bool exists = access((std::string(fecDbPath) + file).c_str(), F_OK) == 0;
    setFlags(item, exists ? 0 : aclNets, exists ? aclNets : 0);
    return cc;
}

} // namespace

int AppendRegisteredNetsList(const char* module, const char (*nets)[64], int count)
{
    return editModuleNets(module, nets, count, addRegNetsLst);
}

int RemoveRegisteredNetsList(const char* module, const char (*nets)[64], int count)
{
    return editModuleNets(module, nets, count, rmvRegNetsLst);
}

int AppendRegisteredBCastNetsList(const char (*nets)[64], int count)
{
    return addRegNetsLst(nullptr, 1, &sizIpBcstLst, &IpBcstLst, nets, count);
}

int RemoveRegisteredBCastNetsList(const char (*nets)[64], int count)
{
    return rmvRegNetsLst(nullptr, 1, &sizIpBcstLst, &IpBcstLst, nets, count);
}

int GetRegisteredNetworks(const char* module, char (*nets)[64], int* count)
{
    if (nets == nullptr || count == nullptr)
        return cc_argument_list_error;
    const ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return cc_nonexistent_element;
    // The networks are read under their own lock and not under listsMutex(). *count is used as in
    // GetRegisteredUsers().
    NetsListReadLock lock;
    for (int i = 0; i < *count && i < item->numAccessNets; ++i)
        vask::nets::netText(item->accessNets[i], nets[i], 64);
    *count = item->numAccessNets;
    return 0;
}

namespace {

// Gives the property's access list (shared by all its overloads) what assign puts into it.
template <typename Assign>
int assignPropertyList(const char* module, const char* property, Assign assign)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr || !item->callable)
        return cc_argument_list_error;
    PropertyListStruct* entry = property != nullptr ? firstPropertyEntry(item, property, false) : nullptr;
    if (entry == nullptr)
        return cc_illegal_property;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    forgetLastAllowedClient();
    // assign gets the slot by reference, since a property without a list has a null one to be
    // filled. On failure nothing is shared with the overloads.
    if (const int cc = assign(entry->accessList))
        return cc;
    shareAccessList(item, entry->name, entry->accessList);
    return 0;
}

} // namespace

int AssignPropertyAccessList(const char* module, const char* property, const char (*users)[16], int count)
{
    return assignPropertyList(module, property, [&](AccessList*& list) { return assignUsers(list, users, count); });
}

int AssignPropertyNetsList(const char* module, const char* property, const char (*nets)[64], int count)
{
    return assignPropertyList(module, property, [&](AccessList*& list) { return assignNets(list, nets, count); });
}

int AssignDeviceAccessList(const char* module, const char* device, const char (*users)[16], int count)
{
    if (module == nullptr)
        return cc_argument_list_error;
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return cc_nonexistent_element;
    const int number = deviceSlot(item, device);
    if (number < 0)
        return -number;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    forgetLastAllowedClient();
    AccessList* list = deviceAccessList(item, number);
    if (list == nullptr)
        return cc_out_of_server_memory;
    if (const int cc = assignUsers(list, users, count))
        return cc;
    // Device bits lie 8 above the module's, property bits 4 above. The bit is set once the list is
    // in place, so a failed assignment sets none.
    setFlags(item, 0, aclUsers << 8);
    return 0;
}

int AssignDeviceNetsList(const char* module, const char* device, const char (*nets)[64], int count)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return cc_argument_list_error;
    const int number = deviceSlot(item, device);
    if (number < 0)
        return -number;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    forgetLastAllowedClient();
    AccessList* list = deviceAccessList(item, number);
    if (list == nullptr)
        return cc_out_of_server_memory;
    if (const int cc = assignNets(list, nets, count))
        return cc;
    // An empty list sets the bit too, since assignNets() succeeds for it.
    setFlags(item, 0, aclNets << 8);
    return 0;
}
