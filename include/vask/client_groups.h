#ifndef VASK_CLIENT_GROUPS_H
#define VASK_CLIENT_GROUPS_H

// Callback groups: the links sharing one callback function are reported with one call per
// round, when every member has reported, with the OR of their codes; a synchronised group
// also learns a head link and the effective update interval. And the switch that suspends
// the callbacks of the application's links.

#include <atomic>
#include <cstdint>

#include "vask/client_contbl.h"

// One member of a group's cached list.
struct GrpMemberItem {
    std::int32_t linkId;       // -1 for a network global
    std::int32_t globalIndex;  // -1 for a link
    std::uint32_t elemCount;
    std::int16_t format;
    std::int16_t xferReason;  // 8 for a global
    std::uint32_t dataStamp;
    std::uint32_t sysStamp;
    double timeStamp;
    char tag[16];
    void* data;
    char name[200];
    GrpMemberItem* next;
};

struct CallbackGroup {
    std::int16_t numPending;
    std::int16_t numInGroup;
    std::int16_t groupStatus;
    std::int16_t syncLevel;  // 0..5, see grpSyncLevelStr
    std::int16_t monotonic;
    std::int32_t updateInterval;  // ms
    std::int32_t timeDispersion;  // ms
    std::int32_t cycleDispersion;
    std::int32_t cycleStamp;
    std::int32_t lastCycleStamp;
    std::int32_t headLink;
    std::int64_t lastUpdateSec, lastUpdateUsec;
    std::int64_t prevUpdateSec, prevUpdateUsec;
    LinkCallback callback;
    GrpMemberItem* members;
    CallbackGroup* next;
};
typedef CallbackGroup GrpTblEntry;

extern std::atomic<CallbackGroup*> grpTbl;  // newest first; entries live until the process ends
extern const char* const grpSyncLevelStr[6];

// The group of a callback, made when missing (null for no callback or no memory).
CallbackGroup* getGrpTblEntry(LinkCallback callback);
CallbackGroup* GetCallbackGroup(LinkCallback callback);
// The member list (built on first use, refreshed afterwards), or null.
GrpMemberItem* GetGroupMemberList(CallbackGroup* group);
// 0; 63 id outside the table; 12 empty slot or mode 0; 135 grouped already; 66 no group.
int addLinkToGroup(int linkId);
int AddLinkToGroup(int linkId);
// 0 (also when not grouped); 63; 12.
int removeLinkFromGroup(int linkId);
int RemoveLinkFromGroup(int linkId);
// -1 when the group's callback runs now (status becomes the round's OR), 0 when not.
int groupCanNotify(ConTblEntry* link, int* status);

// Read by the notifying threads.
extern std::atomic<int> _gSuspendCallbacks;
extern std::atomic<int> _gSuspendCallbacksCounter;
// Nested: as many releases (0) as suspensions (non-zero) resume the callbacks.
int SetSuspendCallbacks(int on);
int GetSuspendCallbacks();
void ResetSuspendCallbacks();
// -1 when callbacks are suspended and this one is subject to it, else 0.
int hasSuppressedCallback(LinkCallback callback);

#endif
