// Write access control: reading users files into the module, property and denied lists, and
// where per-property and per-device lists are looked for.

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "srvdbase_access_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/dbtools_xml.h"
#include "vask/errlist.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

using namespace vask::acl;

// Turns users files, or the name lists of an XML configuration, into access lists and settles
// where property and device files are looked for. getRegUsrsFromFile() does the central work: it
// reads the entries, builds a new list aside and swaps it into the target under listsMutex().
// getAllowedUsers() calls it for a module's own file and then for the common one. setAclFileInfo()
// gives the scan values with which readPropertyAccessLists() looks for a property's files and,
// failing these, for the default ones. The small name and list helpers serve the other parts of
// write access control too.
AccessList gDeniedUsersList = {};

namespace {

using namespace vask::codes;
constexpr int no_column = 78;
constexpr int lineLength = 256;

// The scan flags every later module takes (0: each module decides).
int gUsersScanFlag = 0;
int gNetsScanFlag = 0;

bool isSkippedLine(const char* line)
{
    return line[0] == '\0' || line[0] == '%' || line[0] == ';' || line[0] == '#';
}

// The property wins when a device is given as well: module MOD with property GAIN gives "MOD:
// property GAIN". Without a module the label starts with "FEC".
std::string labelOf(const char* module, const char* device, const char* property)
{
    std::string label = module != nullptr ? name16(module).substr(0, 6) : "FEC";
    if (property != nullptr)
        label += std::string(": property ") + property;
    else if (device != nullptr)
        label += std::string(": device ") + device;
    return label;
}

// The entries of the list: 0, 42 when there is none, or the reader's code.
int readEntries(const char* module, const char* device, const char* property, const char* file, bool write,
                bool wantFlags, std::vector<std::string>& entries)
{
    // The XML lists are asked only when the caller wants flags. No names there counts as a missing
    // file, while a negative answer falls through to the file.
    if (isUsingXMLFecDatabase && wantFlags) {
        NameListEntry* names = nullptr;
        const int n = populateNameList(gFecInfoList, gFecName, module, device, property,
                                       write ? "users_allowed" : "users_denied", &names);
        for (int i = 0; i < n; ++i)
            entries.emplace_back(names[i].name, strnlen(names[i].name, sizeof names[i].name));
        std::free(names);
        if (n >= 0)
            return n > 0 ? 0 : cc_no_such_file;
    }
    if (file == nullptr || file[0] == '\0')
        return cc_no_such_file;
    const std::string path = std::string(fecDbPath) + file;
    return readUserColumn(path.c_str(), entries);
}

// One group entry "<group>" or "<source:group>" into source and group.
void splitGroupEntry(const std::string& entry, std::string& source, std::string& group)
{
    // "<unix:ops>" gives source unix and group ops, "<ops>" an empty source. A missing '>' is
    // accepted, since an entry read from a file is cut to 16 characters and may have lost it.
    std::string text = entry.substr(1);
    const std::size_t close = text.find('>');
    if (close != std::string::npos)
        text.resize(close);
    const std::size_t colon = text.find(':');
    source = colon != std::string::npos ? text.substr(0, colon) : "";
    group = colon != std::string::npos ? text.substr(colon + 1) : text;
    group = name16(group.c_str());
}

// Settles an undecided scan value once and keeps it in the item: 2 for the module's directory, 1
// for the server home, -1 for neither. The server default goes before a look at the disk, and the
// module's directory before the server home. The result is one less, so 2 becomes 1, 1 becomes 0
// and -1 becomes -2; callers test for below zero. Files added after the decision do not change it.
int decideScan(std::int32_t* scan, int serverDefault, const char* localName, const char* pattern)
{
    if (*scan == 0) {
        const std::string own = std::string(fecDbPath) + name16(localName).substr(0, 6) + "/";
        if (serverDefault != 0)
            *scan = serverDefault;
        else if (hasFilesOfType(own.c_str(), pattern))
            *scan = 2;
        else if (hasFilesOfType(fecDbPath, pattern))
            *scan = 1;
        else
            *scan = -1;
    }
    return *scan - 1;
}

} // namespace

namespace vask::acl {

std::recursive_mutex& listsMutex()
{
    // A static inside the function is built at first use, so the order in which source files are
    // initialized does not matter.
    static std::recursive_mutex mutex;
    return mutex;
}

std::string name16(const char* text)
{
    // A 16-character slot may be full and have no terminating zero, so the length is bounded. Null
    // gives an empty string.
    return text != nullptr ? std::string(text, strnlen(text, 16)) : std::string();
}

void setName16(char* slot, const char* text)
{
    const std::size_t length = text != nullptr ? strnlen(text, 16) : 0;
    // The slot is cleared before the copy, so text must not point into it.
    std::memset(slot, 0, 16);
    if (length > 0)
        std::memcpy(slot, text, length);
}

bool sameUser(const char* a, const char* b)
{
    return strncasecmp(a, b, 16) == 0;
}

// Frees the arrays but not the AccessList itself, which a caller that allocated it must free
// afterwards. Shared lists must not be cleared while another entry still points to them.
void clearList(AccessList& list)
{
    std::free(list.users);
    std::free(list.groups);
    std::free(list.groupSources);
    std::free(list.nets);
    list = AccessList{};
}

void replaceUsers(AccessList& to, AccessList& from)
{
    std::free(to.users);
    std::free(to.groups);
    std::free(to.groupSources);
    to.users = from.users;
    to.groups = from.groups;
    to.groupSources = from.groupSources;
    to.numUsers = from.numUsers;
    to.numGroups = from.numGroups;
    // from is reset as a whole so that its arrays have one owner. A networks array in it would be
    // lost, so it must come without one.
    from = AccessList{};
}

std::vector<std::string> trimmedNames(const char (*names)[16], int count)
{
    std::vector<std::string> trimmed;
    for (int i = 0; names != nullptr && i < count; ++i) {
        std::string name = name16(names[i]);
        // Blanks are cut at the end alone; leading ones stay part of the name.
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.pop_back();
        if (!name.empty())
            trimmed.push_back(name);
    }
    return trimmed;
}

int readUserColumn(const char* path, std::vector<std::string>& names)
{
    const int size = GetDataBaseSize(path);
    if (size < 0)
        return -size;
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return cc_no_such_file;
    char line[lineLength];
    int column = -1;
    while (csvGetLine(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (isSkippedLine(line))
            continue;
        // The first line that is neither empty nor a comment must be the header. It gives the
        // column and is not taken as a name itself.
        if (column < 0) {
            column = findcol(line, "USER_NAME");
            if (column < 0)
                break;
            continue;
        }
        char cell[16 + 1] = "";
        getColumnStr(column, line, cell, sizeof cell);
        if (cell[0] != '\0')
            names.push_back(name16(cell));
    }
    std::fclose(file);
    // A file without any header line ends here with no_column too, while a header with no names
    // below it gives 0 and an empty result.
    return column < 0 ? no_column : 0;
}

std::string directoryOf(const char* fileName)
{
    const std::string name = fileName != nullptr ? fileName : "";
    const std::size_t slash = name.rfind('/');
    // The slash is kept so that a file name can be appended directly: "MOD/users.csv" gives
    // "MOD/", "users.csv" gives "".
    return slash != std::string::npos ? name.substr(0, slash + 1) : "";
}


int readUsersOrDefault(const char* localName, const char* device, const char* property, int scan,
                       const char* fallback, AccessList* target, int* flags)
{
    const char* name = property != nullptr ? property : device;
    // For module MOD, property GAIN and scan 1 this reads "MOD/GAIN-users.csv". Any failure, not
    // just a missing file, leads to the fallback, such as "MOD/property-default-users.csv".
    const int cc = getRegUsrsFromFile(localName, device, property, target,
                                      makeListFileName(localName, scan, name, "users.csv"), "WRITE", flags);
    if (cc == 0)
        return 0;
    return getRegUsrsFromFile(localName, device, property, target,
                              makeListFileName(localName, scan, fallback, "users.csv"), "WRITE", flags);
}

int readNetsOrDefault(const char* localName, const char* device, const char* property, int scan,
                      const char* fallback, std::int32_t* count, IpNetEntry** array)
{
    const char* name = property != nullptr ? property : device;
    const int cc = getRegNetsFromFile(localName, property, device, makeListFileName(localName, scan, name, "ipnets.csv"),
                                      0, count, array);
    if (cc == 0)
        return 0;
    return getRegNetsFromFile(localName, property, device, makeListFileName(localName, scan, fallback, "ipnets.csv"),
                              0, count, array);
}

} // namespace vask::acl

// Reads a users list into target. A missing file, or an unreadable one for anything but a module's
// write list, leaves target as it was and the flags at 0. An empty list, or an unusable module
// file, puts an empty list in force with flag 1, so that access is restricted to nobody. Otherwise
// the names and groups are collected in a separate list and swapped in at the end.
int getRegUsrsFromFile(const char* module, const char* device, const char* property, AccessList* target,
                       const char* file, const char* kind, int* flags)
{
    if (target == nullptr)
        return 20;
    if (gVaskConfigurationCoded)
        return cc_not_implemented;
    const char* kindText = kind != nullptr ? kind : "WRITE";
    const bool write = strcasecmp(kindText, "WRITE") == 0;
    const std::string label = labelOf(module, device, property);
    if (flags != nullptr)
        *flags = 0;
    std::vector<std::string> entries;
    const int cc = readEntries(module, device, property, file, write, flags != nullptr, entries);
    const bool moduleList = property == nullptr && device == nullptr;
    // Only a missing module file opens write access to everybody: one that is there but cannot
    // be read (no USER_NAME column, junk) must not, so it admits nobody.
    const bool unusable = cc != 0 && cc != cc_no_such_file && write && moduleList;
    if (cc != 0 && !unusable) {
        if (moduleList)
            feclog("%s: user access : %.16s has %s access", label.c_str(), write ? "EVERYONE" : "NONE", kindText);
        return cc;
    }
    if (cc != 0 || entries.empty()) {
        std::lock_guard<std::recursive_mutex> lock(listsMutex());
        forgetLastAllowedClient();
        AccessList none{};
        replaceUsers(*target, none);
        feclog("%s: user access : %.16s has %s access", label.c_str(), "NONE", kindText);
        // Why an unusable file admits nobody is the caller's to log, with the code returned.
        if (cc == 0)
            dbglog("WARNING: empty users list found => %.16s has %s access to module %.6s", "NONE", kindText,
                   module != nullptr ? module : "");
        if (flags != nullptr)
            *flags = 1;
        return cc;
    }
    // Names and groups each get room for all entries, so neither can overflow: "ann", "<ops>" and
    // "bob" give capacity 3, two users and one group.
    const int capacity = static_cast<int>(entries.size());
    AccessList read{};
    read.users = static_cast<char(*)[16]>(std::calloc(static_cast<std::size_t>(capacity), 16));
    if (read.users == nullptr)
        return cc_out_of_server_memory;
    int result = 0;
    bool named = false;
    for (const std::string& entry : entries) {
        if (entry[0] == '<') {
            std::string source, group;
            splitGroupEntry(entry, source, group);
            // file is passed on so that the group's members file is looked for in the same
            // directory. A group that fails is left out and the rest is still read; the first
            // failure's code is returned although the new list is in force.
            const int gc = addUserGroupToList(read, capacity, file, group.c_str(), source.c_str());
            if (gc == 0) {
                named = true;
                feclog("%s: group %.16s has %s access", label.c_str(), group.c_str(), kindText);
            } else if (result == 0) {
                result = gc;
            }
            continue;
        }
        setName16(read.users[read.numUsers++], entry.c_str());
        feclog("%s: user %.16s has %s access", label.c_str(), entry.c_str(), kindText);
    }
    {
        // The mutex is taken for the swap and not for reading the entries, so checks wait on file
        // access only where addUserGroupToList() resolves a new group.
        std::lock_guard<std::recursive_mutex> lock(listsMutex());
        forgetLastAllowedClient();
        replaceUsers(*target, read);
    }
    clearList(read);
    // 1 says that a list is in force, 4 that at least one group was added to it.
    if (flags != nullptr)
        *flags = 1 | (named ? 4 : 0);
    return result;
}

int getAllowedUsers(const char* module)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 86;
    if (gVaskConfigurationCoded)
        return cc_not_implemented;
    const std::string localName = name16(item->localName).substr(0, 6);
    const std::string own = localName + "/users.csv";
    int cc = cc_no_such_file;
    // The module's own file is tried before the common one. The name is stored ahead of each read,
    // so that later edits go to the file the list came from.
    for (const std::string& name : {own, std::string("users.csv")}) {
        {
            std::lock_guard<std::recursive_mutex> lock(listsMutex());
            std::snprintf(item->usersFileName, sizeof item->usersFileName, "%s", name.c_str());
        }
        setFlags(item, aclUsers | aclGroups, 0);
        int flags = 0;
        cc = getRegUsrsFromFile(localName.c_str(), nullptr, nullptr, &item->accessList, name.c_str(), "WRITE", &flags);
        setFlags(item, 0, static_cast<std::uint32_t>(flags));
        // A module file that is there decides, read or not: the common file is for modules without.
        if (cc != cc_no_such_file)
            break;
    }
    if (cc == cc_no_such_file) {
        std::lock_guard<std::recursive_mutex> lock(listsMutex());
        // Neither file exists, so the name goes back to the module's own file, and a first append
        // creates the list there and not in the common file.
        std::snprintf(item->usersFileName, sizeof item->usersFileName, "%s", own.c_str());
    } else if (cc != 0) {
        feclogEx(2, "%.6s : could not read users file -> %.32s", localName.c_str(), cc2str(cc));
    }
    return cc;
}

// Reports for users and networks where their files are looked for: 1 in the module's directory, 0
// in the server home, below zero nowhere. Both are decided and kept in the item even when the
// caller passes null for one of them. With an XML database both are 1 and nothing is decided.
int setAclFileInfo(const char* module, int* usersScan, int* netsScan)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 20;
    if (isUsingXMLFecDatabase) {
        if (usersScan != nullptr)
            *usersScan = 1;
        if (netsScan != nullptr)
            *netsScan = 1;
        return cc_not_applicable;
    }
    const int users = decideScan(&item->usersScan, gUsersScanFlag, item->localName, "-users.csv");
    const int nets = decideScan(&item->netsScan, gNetsScanFlag, item->localName, "-ipnets.csv");
    if (usersScan != nullptr)
        *usersScan = users;
    if (netsScan != nullptr)
        *netsScan = nets;
    return 0;
}

const char* makeListFileName(const char* module, int inModule, const char* name, const char* kind)
{
    // The buffer belongs to the thread and the next call overwrites it, so a name must be used or
    // copied before that. The longest one is 7 + 64 + 1 + 32 = 104 characters and a zero, which
    // fits in 106.
    thread_local char fileName[8 + 64 + 1 + 32 + 1];
    if (kind == nullptr)
        return nullptr;
    const std::string directory = inModule && module != nullptr ? name16(module).substr(0, 6) + "/" : "";
    std::snprintf(fileName, sizeof fileName, "%s%.64s%s%.32s", directory.c_str(), name != nullptr ? name : "",
                  name != nullptr ? "-" : "", kind);
    return fileName;
}

int SetScanForUsersFiles(const char* module)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item != nullptr)
        item->usersScan = 2;
    else
        gUsersScanFlag = 2;
    return 0;
}

int SetScanForNetsFiles(const char* module)
{
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item != nullptr)
        item->netsScan = 2;
    else
        gNetsScanFlag = 2;
    return 0;
}

void readPropertyAccessLists(ExportListItem* item, PropertyListStruct* entry, int usersScan, int netsScan)
{
    // Overloads share the list of the name's earlier entry (read or assigned).
    for (const PropertyListStruct* e = entry->next; e != nullptr; e = e->next)
        if (strncasecmp(e->name, entry->name, sizeof e->name) == 0 && e->accessList != nullptr) {
            std::lock_guard<std::recursive_mutex> lock(listsMutex());
            // From here on several entries point to one list, so it must not be freed with a
            // single entry.
            entry->accessList = e->accessList;
            return;
        }
    if (usersScan < 0 && netsScan < 0)
        return;
    auto* list = static_cast<AccessList*>(std::calloc(1, sizeof(AccessList)));
    if (list == nullptr)
        return;
    const std::string localName = name16(item->localName).substr(0, 6);
    const std::string property(entry->name, strnlen(entry->name, sizeof entry->name));
    bool read = false;
    if (usersScan >= 0) {
        int flags = 0;
        readUsersOrDefault(localName.c_str(), nullptr, property.c_str(), usersScan, "property-default", list, &flags);
        setFlags(item, 0, static_cast<std::uint32_t>(flags) << 4);
        // An empty users file reports flag 1 and so counts as read: its empty list is kept and not
        // thrown away.
        read = read || flags != 0;
    }
    if (netsScan >= 0) {
        const int cc = readNetsOrDefault(localName.c_str(), nullptr, property.c_str(), netsScan, "property-default",
                                         &list->numNets, &list->nets);
        // The property bit for networks needs at least one network, while a file read without any
        // still keeps the list.
        if (cc == 0 && list->numNets > 0)
            setFlags(item, 0, aclNets << 4);
        read = read || cc == 0;
    }
    // Nothing was found, so accessList stays as it was and does not point to an empty list.
    if (!read) {
        clearList(*list);
        std::free(list);
        return;
    }
    // The list was filled without the mutex because no other thread could see it yet; it becomes
    // visible to the checks here.
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    entry->accessList = list;
}
