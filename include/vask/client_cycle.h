#ifndef VASK_CLIENT_CYCLE_H
#define VASK_CLIENT_CYCLE_H

// The client cycle: take in what arrived, send pending requests, run the connection watchdog
// (time-outs, re-sends, address re-acquisition, idle connections), then notify the links.
// It runs in the system-cycle thread or in a synchronous caller's thread; the system client
// mutex lets one of them at a time do the network part.

#include <atomic>

#include "vask/client_contbl.h"

struct McaLinkItem;

// Watchdog counters and the last link error (lastLnkErr, its source and text live with the
// attach).
extern std::atomic<unsigned> nConnectionTimeouts;

void clientCycle();
// The watchdog pass: 0.
int checkConnections();
// The wall millisecond at which the earliest link seen by the watchdog's last pass times out,
// -1 when none will; a pass that could not look at the links asks for the next a tick on.
long long watchdogDueMs();
void checkClientNotification();
// Whether the notification walk has work: links marked since a walk found none.
bool notificationWalkPending();
// Local pipes need no servicing here; kept in the cycle's order.
void checkRemotePipe();
void SetClientCycleIdle(int flag);
int GetClientCycleIdle();
// -1 for the socket-level codes 106, 109, 110, 131 and 175; else 0.
int isSckError(int code);
// The link's error value into each of its output elements once it has 2 time-outs or more.
void applyErrorValue(ConTblEntry* link, const void* value);
void resetLinkTOcounters(int fecIdx);
// 0 while some subscription of the front end has 9 time-outs or fewer, else 1.
int allLinksAboveThreshold(int fecIdx);
// -1 when every subscription of the front end is past its threshold and no re-acquisition
// runs, else 0.
int mayReacquireAddress(int fecIdx);

namespace vask {

// What the cycle hands to the link recovery, the access locks, the multi-channel arrays and
// the network globals. Each hook points at its owner's function; tests may point one
// elsewhere and must restore it.
struct ClientCycleHooks {
    // Attaches the link again with the format the server offered: the link's new status.
    int (*reAttachLink)(int linkId, int structure);
    // -1 while any access lock is held; the locks' pass.
    int (*accessLocksHeld)();
    void (*checkAccessLockItems)();
    // Forgets a closed multi-channel parent's array record.
    void (*removeMcaRecord)(McaLinkItem* record);
    // Address re-acquisition of a front end for the link: whether one runs, start, forget.
    int (*reacquisitionRunning)();
    int (*startReacquisition)(int linkId);
    void (*resetReacquisition)();
    // The front-end link error alarm of a server process.
    void (*raiseFecLinkErrorAlarm)(int linkId);
    // Empties the link black list (every 300 s).
    void (*emptyBlackList)();
    // The network globals' time-outs, once per pass.
    void (*globalsWatchdog)();
    // The client stop releases the globals table and the multi-channel list.
    void (*flushGlobalsTable)();
    void (*rmvMcaLinkList)();
};

// Each hook points at its owner; a test may point one elsewhere.
extern ClientCycleHooks clientCycleHooks;

} // namespace vask

#endif
