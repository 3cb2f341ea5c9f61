#ifndef VASK_SRVENG_ATTACH_H
#define VASK_SRVENG_ATTACH_H

// Attaching a caller to the contract its request found or made: the chain entry, the
// packetisation of its deliveries, its renewal counter and whether a delivery is due at once.

#include "vask/iplib_udpcall.h"
#include "vask/srveng_reqhdr.h"
#include "vask/srveng_tables.h"

constexpr int modeCancel = 0, modeSingle = 1, modeTimer = 3, modeDataChange = 2, modeEvent = 6;
constexpr int modeRetry = 0x800;
constexpr int networkStartTime = 255;  // the start-time tag of a network subscription

struct AttachRequest {
    Contract* contract;
    ClnTblEntry* client;
    const SubReqHdr* header;
    int level;
    int outputBytes;
    int elementSize;
    bool made;   // the contract was made by this request
    bool stock;  // a stock property: the caller is not a follower
    // The request told no process id (a legacy header, or an id of 0): its entry is of no
    // process that tells one, whatever process is kept for the client.
    bool untold = false;
    // Out: the request is a single call (run at once when alone in its packet) and a delivery
    // was made due at once.
    bool single = false;
    bool dueNow = false;
};

constexpr int attachGoesOn = -1;
// attachGoesOn, or the code that ends the request: 0 (an own-thread single call), 58 (a
// cancel that made its contract; not answered), 74.
int attachClient(AttachRequest& request);

// The polling interval of a contract at current ms when a client asking requested joins.
int findpoll(int requested, int current);
// The renewal multiplier of the contract's client.
int getThisSubscriptionRenewalMultiplier(const Contract* contract, const ContractClient* client);
// Lowers the renewal counters of every contract client to the renewal length now set.
void resetLinkCounters();

#endif
