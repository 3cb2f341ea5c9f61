// Write access control: the server-wide cache of user groups, its members from a members
// file or the system group database, and the hourly refresh.

#include <grp.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "srvdbase_access_internal.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "runtime/codes.h"

using namespace vask::acl;

namespace {

using namespace vask::codes;
// Keeps one server-wide chain of resolved user groups, which access lists refer to by name. The
// first list that names a group has it resolved and cached, and later lists reuse that entry.
// admits() compares a user with a list's own names first and then with the cached members of its
// groups. checkGroupMembers() resolves the groups again about once an hour and swaps the member
// arrays. Nothing here unlinks an entry, so a pointer to one stays good between two holds of
// listsMutex().
constexpr std::uint32_t refreshInterval = 3599;  // seconds that must have passed, and one more
// The log label of system group members when the users file named no source and the
// environment gives none.
constexpr const char* systemGroupsLabel = "system";

// A cache entry and what its members are resolved again from.
struct CachedGroup {
    UserGroupEntry entry;  // first: entries are linked through entry.next
    char usersFile[64];
    char namedSource[64];  // empty when the users file named none
};

UserGroupEntry* gUsrGrps = nullptr;
int nUsrGrps = 0;

std::uint32_t lastRefresh = 0;
bool refreshStarted = false;

// The cast holds because entry is the first member and addUserGroupToList() allocates a whole
// CachedGroup for each entry it links.
CachedGroup* cachedOf(UserGroupEntry* entry)
{
    return reinterpret_cast<CachedGroup*>(entry);
}

UserGroupEntry* findGroup(const char* group)
{
    for (UserGroupEntry* g = gUsrGrps; g != nullptr; g = g->next)
        if (strncasecmp(g->name, group, 16) == 0)
            return g;
    return nullptr;
}

// getgrent walks process-wide state.
std::mutex& groupDatabaseMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string> systemGroupMembers(const char* groupName)
{
    std::vector<std::string> members;
    std::lock_guard<std::mutex> lock(groupDatabaseMutex());
    setgrent();
    while (const struct group* entry = getgrent()) {
        // The name is compared with case, unlike in findGroup(). The walk goes on after a match,
        // so entries of the same name add up, to MaxNumGroupMembers at most. An unknown group
        // gives no members and no error.
        if (entry->gr_name == nullptr || std::strcmp(entry->gr_name, groupName) != 0)
            continue;
        for (char** m = entry->gr_mem; m != nullptr && *m != nullptr; ++m)
            if (members.size() < static_cast<std::size_t>(MaxNumGroupMembers))
                members.push_back(name16(*m));
    }
    endgrent();
    return members;
}

char (*toArray(const std::vector<std::string>& names))[16]
{
    // One slot is allocated even for no names, so that null means out of memory.
    auto* array = static_cast<char(*)[16]>(std::calloc(names.empty() ? 1 : names.size(), 16));
    for (std::size_t i = 0; array != nullptr && i < names.size(); ++i)
        setName16(array[i], names[i].c_str());
    return array;
}

} // namespace

// Members of the group: its members file beside the users file unless a source is named (or
// that file cannot be read), else the system group database.
int GetUserGroupMembers(const char* usersFile, const char* group, const char* source, char (**members)[16],
                        int* count)
{
    if (group == nullptr || members == nullptr || count == nullptr)
        return 20;
    // The former array is freed here, so *members must be null or come from malloc on entry.
    std::free(*members);
    *members = nullptr;
    *count = 0;
    std::vector<std::string> names;
    std::string label;
    int cc = cc_no_such_file;
    const bool named = source != nullptr && source[0] != '\0';
    if (!named) {
        // For "MOD/users.csv" and group ops this is MOD/ops-members.csv under fecDbPath.
        const std::string path = std::string(fecDbPath) + directoryOf(usersFile) + name16(group) + "-members.csv";
        cc = readUserColumn(path.c_str(), names);
        label = "local";
    }
    // Any failure of the members file leads here, and the result then counts as found, even with
    // no members. A named source skips the file and labels the log; the system database is read in
    // either case.
    if (named || cc != 0) {
        names = systemGroupMembers(name16(group).c_str());
        const char* services = std::getenv("services");
        label = named ? source : services != nullptr && services[0] != '\0' ? services : systemGroupsLabel;
        cc = 0;
    }
    *members = toArray(names);
    if (*members == nullptr) {
        cc = cc_out_of_server_memory;
        feclog("%s group %.16s : %.32s", label.c_str(), group, cc2str(cc));
        return cc;
    }
    *count = static_cast<int>(names.size());
    feclog("%s group %.16s found %d members", label.c_str(), group, *count);
    return 0;
}

namespace vask::acl {

int addUserGroupToList(AccessList& list, int capacity, const char* usersFile, const char* group, const char* source)
{
    if (list.groups == nullptr) {
        const auto slots = static_cast<std::size_t>(capacity > 0 ? capacity : 1);
        list.groups = static_cast<char(*)[16]>(std::calloc(slots, 16));
        list.groupSources = static_cast<char(*)[64]>(std::calloc(slots, 64));
        if (list.groups == nullptr || list.groupSources == nullptr)
            return cc_out_of_server_memory;
    }
    if (list.numGroups >= capacity)
        return cc_out_of_server_memory;
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    if (findGroup(group) == nullptr) {
        auto* cached = static_cast<CachedGroup*>(std::calloc(1, sizeof(CachedGroup)));
        if (cached == nullptr)
            return cc_out_of_server_memory;
        setName16(cached->entry.name, group);
        int n = 0;
        const int cc = GetUserGroupMembers(usersFile, group, source, &cached->entry.members, &n);
        // A group that cannot be resolved is neither cached nor named in the list.
        if (cc != 0) {
            std::free(cached->entry.members);
            std::free(cached);
            return cc;
        }
        cached->entry.numMembers = n;
        std::snprintf(cached->entry.source, sizeof cached->entry.source, "%.63s",
                      source != nullptr && source[0] != '\0' ? source : "registry");
        std::snprintf(cached->usersFile, sizeof cached->usersFile, "%.63s", usersFile != nullptr ? usersFile : "");
        // namedSource stays empty when no source was given, although entry.source then says
        // "registry". The refresh passes it on, so the members file is tried again first.
        std::snprintf(cached->namedSource, sizeof cached->namedSource, "%.63s", source != nullptr ? source : "");
        cached->entry.next = gUsrGrps;
        gUsrGrps = &cached->entry;
        ++nUsrGrps;
    }
    // The list keeps the name and not the entry; admits() looks the group up at each check and so
    // sees refreshed members.
    setName16(list.groups[list.numGroups], group);
    std::snprintf(list.groupSources[list.numGroups], 64, "%.63s", source != nullptr ? source : "");
    ++list.numGroups;
    return 0;
}

int admits(const AccessList& list, const char* user)
{
    if (user == nullptr)
        return 0;
    for (int i = 0; i < list.numUsers; ++i)
        if (sameUser(list.users[i], user))
            return -1;
    for (int i = 0; i < list.numGroups; ++i) {
        // A group that is not in the cache admits nobody. The caller holds listsMutex(), as a
        // refresh may free the member array.
        const UserGroupEntry* group = findGroup(list.groups[i]);
        for (int m = 0; group != nullptr && m < group->numMembers; ++m)
            if (sameUser(group->members[m], user))
                return -1;
    }
    return 0;
}

UserGroupEntry* firstUserGroup()
{
    return gUsrGrps;
}

} // namespace vask::acl

void checkGroupMembers(std::uint32_t now)
{
    struct Pending {
        UserGroupEntry* entry;
        std::string name, usersFile, source;
        char (*members)[16] = nullptr;
        int count = 0;
        int cc = 0;
    };
    std::vector<Pending> pending;
    {
        std::lock_guard<std::recursive_mutex> lock(listsMutex());
        // The first call just starts the clock, since groups are resolved when they are added.
        if (!refreshStarted) {
            refreshStarted = true;
            lastRefresh = now;
            return;
        }
        // With lastRefresh 1000, a call at 4599 returns and one at 4600 goes on. The first test
        // keeps a clock that went back from wrapping the unsigned difference into a huge one.
        if (now <= lastRefresh || now - lastRefresh <= refreshInterval)
            return;
        // Set before the slow reading, so calls that come in meanwhile return at once.
        lastRefresh = now;
        for (UserGroupEntry* g = gUsrGrps; g != nullptr; g = g->next)
            pending.push_back({g, name16(g->name), cachedOf(g)->usersFile, cachedOf(g)->namedSource});
    }
    // Files and the group database are read without holding up the checks.
    for (Pending& p : pending)
        p.cc = GetUserGroupMembers(p.usersFile.c_str(), p.name.c_str(), p.source.c_str(), &p.members, &p.count);
    std::lock_guard<std::recursive_mutex> lock(listsMutex());
    for (Pending& p : pending) {
        // A group that could not be resolved keeps its former members until a later refresh.
        if (p.cc != 0) {
            std::free(p.members);
            continue;
        }
        if (p.count != p.entry->numMembers)
            feclog("update group member list for %.16s", p.name.c_str());
        // The array is swapped even when the count is unchanged, as the names may differ; the
        // count decides just about the log line.
        std::free(p.entry->members);
        p.entry->members = p.members;
        p.entry->numMembers = p.count;
    }
}
