#ifndef VASK_CLIENT_GLOBALS_H
#define VASK_CLIENT_GLOBALS_H

// Network globals: named values that servers multicast to the globals port. A process
// subscribes a global into its own buffer; the globals receive thread ("RcvGlb") decodes every
// datagram and notifies the subscribers. Functions returning an index give the negated
// completion code on failure. The table and the per-context cache are guarded by
// hSystemGlobalsUpdateMutex.

#include <atomic>
#include <cstdint>

#include "vask/client_contbl.h"
#include "vask/iplib.h"
#include "vask/syslib_formats.h"

struct CallbackGroup;
struct GrpMemberItem;

// One subscribed global (zero-filled at creation).
struct GlbTblEntry {
    char context[32];
    char server[32];
    char keyword[64];
    std::int16_t size;    // element capacity of data; a byte capacity while format is DEFAULT
    std::int16_t format;  // DEFAULT (766) adopts the first value's format and size
    std::int64_t timeStamp;      // seconds of the last accepted value
    std::int64_t timeStampUSec;
    std::int64_t lastUpdateSec;  // arrival of the last value or watchdog event
    std::int64_t lastUpdateUSec;
    void* data;
    void* convBuffer;  // the library's, for values of another format
    std::int32_t heartbeat;  // seconds; -1 not watched
    unsigned char srcAddr[16];  // the sending server, all zero when unknown
    unsigned char mcastGroup[16];
    std::int32_t cbId;
    LinkCallback cbFcn;
    std::int16_t users;
    std::int16_t notifyReady;  // -1 when a notification may start
    std::int16_t grouped;
    std::int16_t closed;  // -1: the slot may be reused
    std::int16_t hasCbId;
    std::int16_t lastSize;
    std::int16_t status;
    std::int32_t timeouts;
    std::int32_t linkId;  // connection-table link id + 1, 0 none
    std::int32_t dataStamp;
    std::int32_t sysStamp;
    std::int16_t hasUserRef;
    std::int16_t inCallback;
    std::int16_t received;  // -1 once a value or a watchdog time-out was delivered
    std::int16_t primary;
    std::int16_t ownsBuffer;  // -1: data is the library's
    std::int16_t byteOrder;
    CallbackGroup* group;
    void* userRef;
    std::int16_t knownSenderOnly;  // -1: items only from the known srcAddr
    std::int32_t convCapacity;     // bytes convBuffer holds
    // A link's entry is its own, shared with no other subscription (each holder has its own
    // buffer, link slot and close): its link id + 1 once the attach handed it over, -1 before;
    // 0 for any other subscription.
    std::int32_t holderLink;
};

constexpr int globalsCacheKeywords = 100;

// The cache of one context's globals server (newest first from glbPrmLst).
struct GlbPrmEntry {
    char context[32];
    char keywords[globalsCacheKeywords][64];
    void* values[globalsCacheKeywords];
    unsigned char formats[globalsCacheKeywords];  // format - 512
    unsigned char sizes[globalsCacheKeywords];
    std::int32_t count;
    std::int32_t hasLastUpdate;
    std::int64_t timeStamp;
    std::int32_t timeStampUSec;
    std::int32_t dataStamp;
    std::int32_t sysStamp;
    unsigned char srcAddr[16];
    GlbPrmEntry* next;
};

extern GlbTblEntry** glbTbl;
extern int nglobals;
extern int gLastGlobalDataSize;
extern int BRDcount;
// Entries are complete before they are published at the head and live until the process ends;
// their cached values change under the globals mutex only.
extern std::atomic<GlbPrmEntry*> glbPrmLst;

// Subscriptions: the table index, or the negated code (also given to the callback).
int recvNetGlobal(const char* keyword, DTYPE* dout, LinkCallback callback);
int recvNetGlobalEx(const char* keyword, DTYPE* dout, LinkCallback callback, int cbId);
int recvNetGlobalEx2(const char* keyword, DTYPE* dout, LinkCallback callback, int cbId, void* userRef);
int _recvGlobal(const char* keyword, DTYPE* dout, LinkCallback callback, int cbId, void* userRef);
// The same for the synchronisation services: items count only from the server the address
// tables name for the global.
int recvKnownSenderGlobal(const char* keyword, DTYPE* dout, LinkCallback callback, int cbId, void* userRef);
// A synchronisation service's subscription (no callback id), tried again while the globals
// mutex is busy, five tries at most: 0 or the last try's code.
int subscribeSyncService(const char* keyword, DTYPE* dout, LinkCallback callback, void* userRef);

int GetGlobalLinkId(const char* keyword);
int GetGlobalLinkIdFromCallbackId(int cbId);
// A copy of the entry in a buffer of the calling thread, overwritten by its next call; null
// for an index outside the table or a closed entry.
GlbTblEntry* GetGlobalListElement(int index);
GlbTblEntry* getGlobalFromKeyword(const char* context, const char* keyword);
int getGlobalTableIndex(int start, const char* context, const char* server, const char* keyword);
// Splits text in place: 0 or 54.
int parseGlobalsKeyword(char* text, char** context, char** server, char** keyword);
int isGlobalsParameter(const char* context, const char* server, const char* keyword);
int isGlobalsLink(const char* context, const char* server, const char* property);
int ctxok(const char* itemContext, const char* context);
GlbPrmEntry* getGlbPrmByIP(const unsigned char* address);
int glbcpy(DTYPE* dout, GlbTblEntry* entry);
void flushGlobalsTable();
int ListenForNetGlobals();
int ListenForMulticasts();
int dumpGlobals();

// Closing: 58 index outside the table; 57 no entry of that name; 132 the globals mutex not had
// within 3 ticks (a globals callback of another thread): the subscription stays as it was and
// its buffer may still be written, so close it again before that buffer goes. Once 0, the
// reception writes into the buffer no more.
int CloseGlobalLink(int index);
int CloseNetGlobal(const char* keyword);

// One datagram of received bytes from the sender.
void getGlobalUpdate(SckAddr* from, unsigned char* packet, int received);
// The item header at in (88 bytes) in the current layout: 88.
int prepIncomingGCastHeader(unsigned char* out, const unsigned char* in, int level);
int getGlobalFromLastUpdate(const char* keyword, const unsigned char* srcAddr, double now);

// The notification of one global (a valid index); the heartbeat watchdog, once per pass.
void NotifyGlobalClient(int globalIndex, int status);
void checkGlobalsHeartbeats();
// Open entries that hold the multicast group.
int globalsGroupUsers(const unsigned char* group);

// What links, synchronous calls and callback groups hand over to the globals: a link's
// subscription (index or negated code), an entry of its own, and the table's flush count then
// (*flushes); the link that holds it, when the table of that count still stands (a dependent,
// which its parent's notification feeds, lets it go), or the end of that entry when the attach
// failed before its link took it; a synchronous read of a global
// (-1 when handled, the code in *result); the close of a link's global (only the entry that link
// holds) and the new buffer of a closed link that its dependents keep; the group members that
// are globals (pushed at *head: 0 or 51) and their refresh.
int recvGlobalForLink(const char* keyword, DTYPE* output, unsigned* flushes);
void holdGlobalForLink(int index, int linkId, int dependent, unsigned flushes);
void dropUnclaimedGlobal(int index, unsigned flushes);
int readGlobalForCall(const char* name, const char* property, DTYPE* output, int access, int* result);
void closeGlobalOfLink(int index, unsigned flushes, int linkId);
void moveGlobalOfLink(int index, unsigned flushes, int linkId, void* buffer);
int addGlobalGroupMembers(CallbackGroup* group, GrpMemberItem** head);
void refreshGlobalGroupMember(GrpMemberItem* item);

// Accessors by globals index, and by the callback id of the subscription.
double GetGlobalsTimeStamp(int index);
double GetGlobalsTimeStampFromCallbackId(int cbId);
int GetLastGlobalDataSize(int index);
int GetLastGlobalDataSizeFromCallbackId(int cbId);
int GetGlobalDataType(int index);
int GetGlobalDataTypeFromCallbackId(int cbId);
int GetGlobalsSystemStamp(int index);
int GetGlobalsDataStamp(int index);

#endif
