#ifndef VASK_CLIENT_WATCHDOGS_H
#define VASK_CLIENT_WATCHDOGS_H

// Link watchdogs: one small TIMER link to a server's "SRVSTARTTIME" watches the server for
// all its event-driven links, so that a silent server is noticed within the watchdog's
// polling interval instead of the links' 62 s heartbeat.

#include <cstdint>

#include "vask/client_contbl.h"

struct LinkWatchdogNode {
    std::int32_t linkId;      // the watchdog link, -1 once closed
    std::int32_t lastStatus;
    std::int32_t users;
    std::int32_t startTime;   // the value read: the server's start time
    LinkWatchdogNode* next;
};

extern int lwdPollingInterval;  // ms, 1000

// 37 outside 50..10000, else 0.
int SetLinkWatchdogPollingInterval(int ms);
int GetLinkWatchdogPollingInterval();
// The watchdog link's id, or -58, -164, -132, -51 or the negated attach code.
int attachLwdLink(int linkId);
// The watchdog link's callback; it closes a node without users (its close was busy).
void lwdCallback(int linkId, int code, void* node);
// Closes the watchdog's link and frees the node, under the callbacks' mutex (held here or had
// within 3 ticks); busy, the node stays for its link's next callback to close.
void lwdCloseLink(LinkWatchdogNode* node);
// The close of a link that uses a watchdog (under the link table): the last user closes it,
// never waiting for the callbacks' mutex without a bound.
void releaseLwdLink(ConTblEntry* link);

#endif
