#ifndef VASK_SRVDBASE_ACCESS_H
#define VASK_SRVDBASE_ACCESS_H

// Write access control: who may write to an equipment module, one of its properties or one
// of its devices (users, user groups, networks), who is refused everything (the denied
// users of "denyuser.csv"), and the access lock one caller can hold on a module. The lists
// live in CSV files under fecDbPath; a module, property or device without lists is open to
// everybody, an existing but empty users file admits nobody.
//
// Predicates give TRUE (-1) or FALSE (0); the rest a completion code. Lists are replaced
// whole under the access lists' mutex, which the checks hold while they read, so that a
// change made from any thread is serialised with the checks of the server cycle.

#include <cstdint>

#include "vask/syslib_access_types.h"

struct ExportListItem;
struct PropertyListStruct;
struct ClnTblEntry;

constexpr int MaxNumAllowedUsers = 100;
constexpr int MaxNumGroupMembers = 256;

// Module access flags: users file read, networks file read, users file named a group; the
// same facts for some property (<< 4) and some device (<< 8).
constexpr std::uint32_t aclUsers = 0x001;
constexpr std::uint32_t aclNets = 0x002;
constexpr std::uint32_t aclGroups = 0x004;
constexpr std::uint32_t aclPropertyLists = 0x070;
constexpr std::uint32_t aclDeviceLists = 0x700;

// The server's denied users (and groups), read from "denyuser.csv" at server start.
extern AccessList gDeniedUsersList;

// One group of the server-wide group cache (newest first); entries live as long as the
// process.
struct UserGroupEntry {
    char name[16];
    char source[64];  // the source the users file named, else "registry"; the log label
    char (*members)[16];
    std::int32_t numMembers;
    UserGroupEntry* next;
};

// Checks.
int isAllowedUser(const char* module, const char* user);
int isDeniedUser(const char* user);
// TRUE while the denied list holds user or group entries.
int hasDeniedEntries();
int isAllowedPropertyAccess(const char* module, const char* property, const ClnTblEntry* client);
int isAllowedDeviceAccess(const char* module, const char* device, const ClnTblEntry* client);
int isMemberLockSet(const ExportListItem* item, const ClnTblEntry* client);
int isExclusiveProperty(const ExportListItem* item, const char* property);
void checkAccessLocks(std::uint32_t now);
// Refreshes the group cache once more than 3599 s passed since the last refresh (the first
// call only remembers the time).
void checkGroupMembers(std::uint32_t now);

// Takes (type 1 or 2) or clears (0 or 3) the module's access lock for the client at now:
// 0; 37 type above 3; 105 a type-2 lock of another caller; 20 no module or client. The
// duration is kept within 0..60 s.
int setAccessLock(ExportListItem* item, const ClnTblEntry* client, int type, int duration, std::uint32_t now);

// Loading.
int getAllowedUsers(const char* module);
int getRegUsrsFromFile(const char* module, const char* device, const char* property, AccessList* target,
                       const char* file, const char* kind, int* flags);
int setAclFileInfo(const char* module, int* usersScan, int* netsScan);
// "[<module>/][<name>-]<kind>" in a per-thread buffer; null without a kind.
const char* makeListFileName(const char* module, int inModule, const char* name, const char* kind);
int SetScanForUsersFiles(const char* module);
int SetScanForNetsFiles(const char* module);
// Frees a device slot's list (null is ignored).
void freeDeviceAccessList(AccessList* list);
// At a module's removal: its users, groups and networks.
void freeModuleAccessLists(ExportListItem* item);
// At a property's removal: the list it holds (null is ignored), taken from every entry of the
// module that shares it.
void freePropertyAccessList(ExportListItem* item, AccessList* list);
// The property's lists at its registration (shared by the overloads of its name).
void readPropertyAccessLists(ExportListItem* item, PropertyListStruct* entry, int usersScan, int netsScan);

// Public changes.
int AppendRegisteredUsers(const char* module, const char (*users)[16], int count);
int RemoveRegisteredUser(const char* module, const char (*users)[16], int count);
int rmvRegUserLst(const char* module, const char (*users)[16], int count);
int AppendRegisteredUserList();
int GetRegisteredUsers(const char* module, char (*users)[16], int* count);
int AppendRegisteredNetsList(const char* module, const char (*nets)[64], int count);
int RemoveRegisteredNetsList(const char* module, const char (*nets)[64], int count);
int AppendRegisteredBCastNetsList(const char (*nets)[64], int count);
int RemoveRegisteredBCastNetsList(const char (*nets)[64], int count);
int GetRegisteredNetworks(const char* module, char (*nets)[64], int* count);
int AssignPropertyAccessList(const char* module, const char* property, const char (*users)[16], int count);
int AssignPropertyNetsList(const char* module, const char* property, const char (*nets)[64], int count);
int AssignDeviceAccessList(const char* module, const char* device, const char (*users)[16], int count);
int AssignDeviceNetsList(const char* module, const char* device, const char (*nets)[64], int count);

// Console listings.
int dumpRegisteredUsers(const char* module);
int dumpRegisteredGroups(const char* module);

// The server engine's write decision for a request (client, module, property entry or null,
// property, device): 0, or 105 with aclStsErr saying why (logged when logFlag is set).
int chkClnCredentials(const ClnTblEntry* client, ExportListItem* item, const PropertyListStruct* entry,
                      const char* property, const char* device, int logFlag);
extern thread_local char aclStsErr[192 + 1];  // of the calling thread
// Makes the next write of every client go through the full check.
void forgetLastAllowedClient();

#endif
