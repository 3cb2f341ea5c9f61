#ifndef VASK_DBLIB_GROUPCACHE_H
#define VASK_DBLIB_GROUPCACHE_H

// Group memberships learned from group redirections, queued and then kept in the cache
// directory: GROUPS/<context>/<group>.csv ("Members") and
// GROUPS/<context>/<member>/devices.csv ("Devices"). Context, group and member names holding
// '/', '\' or ".." are refused (141).

#include "vask/dblib_ens.h"

struct GrpCacheItem {
    char context[32 + 1];
    char group[32 + 1];
    char member[32 + 1];
    char device[64 + 1];
    GrpCacheItem* next;
};
extern GrpCacheItem* gGrpCacheList;  // guarded by hDbMutex
extern int nGrpCacheListItems;
extern long gLastGroupCacheAddTime;

int addToGroupCacheList(const char* context, const char* group, const char* member, const char* device);
// Writes the queued items once 4 s passed without additions; at most limit + 1 when limit > 0.
void flushGroupCacheList(int limit);
// 0, 132, 97, 21, 50.
int addToGroupCacheFile(const char* basePath, const char* columnName, const char* value, int width);
int addServerToGroupCacheFile(const char* directory, const char* context, const char* group, const char* member);
int addDeviceToMemberCacheFile(const char* directory, const char* context, const char* member, const char* device);
// The members (32 characters in 64-byte slots) into *holder, reallocated when *capacity is
// smaller; *capacity becomes the count. 0 or a completion code.
int GetGroupMembersFromFile(const char* directory, const char* context, const char* group, char** holder, int* capacity);
// -1 when the member's devices file lists the device, else 0.
int grpFileHasDevice(const char* directory, const char* context, const char* member, const char* device);

#endif
