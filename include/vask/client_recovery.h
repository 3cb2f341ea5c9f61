#ifndef VASK_CLIENT_RECOVERY_H
#define VASK_CLIENT_RECOVERY_H

// Remedies for links that retrying alone does not cure: the black list of addresses that
// must not be attached again for a while, the redirection table of links a server sent
// elsewhere, the forced re-resolution of a front end that keeps timing out, and the link
// error alarms a server process raises for its own failing client links.

#include <cstdint>

#include "vask/client_contbl.h"

// One redirected address: the names before, then after, the redirection.
struct RedirectionItem {
    char context[32];
    char server[32];
    char property[64];
    char device[64];
    char newContext[32];
    char newServer[32];
    char newDevice[64];
    char newProperty[64];
    std::int32_t groupMember;  // learnt from a group server's answer
    RedirectionItem* prev;
    RedirectionItem* next;
};

extern int gBlackLnkTblSize;

// Black list.
// The code an address was black-listed with, 0 when it is not listed.
int getBlackLnkCode(const char* context, const char* server, const char* device, const char* property);
void appendBlackLnkLst(const char* context, const char* server, const char* device, const char* property, int code);
// Forgets every entry; links held back with 113 fall back to 45 so that they are tried again.
void flushBlackLnkLst();

// Redirection.
RedirectionItem* appendRedirectedLinkList(const char* context, const char* server, const char* property,
                                          const char* device, const char* newContext, const char* newServer,
                                          const char* newDevice, const char* newProperty, int groupMember);
// Rewrites the names in place when a record matches (also records filed with "*" as device
// and/or property): -1 redirected, else 0.
int redirectLink(char* context, char* server, char* property, char* device);
// 20 for null, else 0.
int removeRedirectedLink(RedirectionItem* record, int code);
// Reverts every link the record redirected, then removes it.
void rmvRdrInfo(RedirectionItem* record, int code);
void flushRedirectedLinkList();
// Calls visit for every redirection record, bucket by bucket and along each chain, under the
// table's lock.
void forEachRedirection(void (*visit)(const RedirectionItem& record));
// 0 when the entry is an active redirected link whose record's source names are the given
// ones, else -1.
int ConTblRdrCmp(const ConTblEntry* entry, const char* context, const char* server, const char* device,
                 const char* property);

// Forced re-resolution: counts a time-out (45 watchdog, 98 synchronous) against a front end;
// code 0 clears its count.
void checkAddressAcquisition(int fecIdx, int code);

// Looks the link's front end up again (its links' time-out counts start again): 0, or 58.
int reAcqAddr(int linkId);
// -1 while an address query of the re-acquisition runs; forgets it.
int reacquisitionRunning();
void resetReacquisition();
// A link redirected to a group member goes back to its group server: -1 when it did.
int revertGroupMember(ConTblEntry* link, int code);

// Link error alarms of a server process (nothing while the local alarm server does not run).
unsigned int fecLinkErrorAlarmCode(int linkId);
void setFecLinkErrorAlarm(int linkId, int mode);
void clearFecLinkErrorAlarm(int linkId);
void clearFileErrorAlarm();

namespace vask {

// The local alarm server's entry points for the link layer; tests may point one elsewhere and
// must restore it.
struct AlarmHooks {
    // 0 or a code (152 not initialised, 86 unknown module).
    int (*setAlarm)(const char* module, int device, unsigned int code, const void* data, int flags, void* watchEntry,
                    double time);
    void (*removeAlarm)(const char* module, int device, unsigned int code);
    // Counts one clear on the device's alarms of the code.
    void (*clearAlarm)(const char* module, int device, unsigned int code);
    // The first exported module that is initialised, not idle and not the stock module; null
    // when there is none.
    const char* (*alarmModule)();
};
extern AlarmHooks alarmHooks;

} // namespace vask

#endif
