#ifndef VASK_SRVDBASE_ACCESS_INTERNAL_H
#define VASK_SRVDBASE_ACCESS_INTERNAL_H

// What the parts of write access control share.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/iplib_acl_flags.h"
#include "vask/srvdbase_access.h"

namespace vask::acl {

// Guards every users list, the group cache, the access locks and the last admitted client.
// Taken before the network lists' locks.
std::recursive_mutex& listsMutex();

// The access list of the module's device number (in use), made when it has none; null out of
// memory. The caller holds listsMutex(), under which the checks read a slot's list; the slot is
// found under the device attributes' lock, in the table in force (a growth copies the slots
// under that lock, and a list set in a replaced table's slot would be lost).
AccessList* deviceAccessList(ExportListItem* item, int number);

// A 16-character name in 16 + 1 characters.
std::string name16(const char* text);
bool sameUser(const char* a, const char* b);
// Copies at most 16 characters into a 16-character slot, zero-filled behind them.
void setName16(char* slot, const char* text);
// -1 when user is one of the list's names or a member of one of its groups (cached).
int admits(const AccessList& list, const char* user);

// The list's arrays freed and its counts cleared (its networks too).
void clearList(AccessList& list);
// Moves from's users and groups into to (its networks stay), freeing to's former arrays.
void replaceUsers(AccessList& to, AccessList& from);

// The trimmed, non-empty names (16 characters each).
std::vector<std::string> trimmedNames(const char (*names)[16], int count);

// The group resolved, cached when new, and named in the list's next group slot: 0 or the
// resolution's code.
int addUserGroupToList(AccessList& list, int capacity, const char* usersFile, const char* group, const char* source);

// The newest entry of the group cache; read under listsMutex.
UserGroupEntry* firstUserGroup();

// The USER_NAME cells of a one-column file (path absolute), 16 characters each, skipping
// empty ones: 0 (possibly none), 42 no file, 78 no such column, or the size code.
int readUserColumn(const char* path, std::vector<std::string>& names);

// The directory part of a name relative to fecDbPath ("" or "MOD/").
std::string directoryOf(const char* fileName);

// The users list of "<name>-users.csv" (name: the property, else the device), else of
// "<fallback>-users.csv", in the module's directory when scan is 1, else in the server home:
// 0 or the fallback read's code.
int readUsersOrDefault(const char* localName, const char* device, const char* property, int scan,
                       const char* fallback, AccessList* target, int* flags);
// The same for the networks of "-ipnets.csv" files.
int readNetsOrDefault(const char* localName, const char* device, const char* property, int scan,
                      const char* fallback, std::int32_t* count, IpNetEntry** array);

} // namespace vask::acl

#endif
