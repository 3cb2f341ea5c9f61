#ifndef VASK_CLIENT_RENEWAL_H
#define VASK_CLIENT_RENEWAL_H

// What a link expects after its request went out: the heartbeat the watchdog waits for and
// the remaining-transfer count at which a subscription renews its contract.

struct ConTblEntry;

// The heartbeat in seconds of a link whose request has just gone out completely (0 for none);
// a link whose status says its information is static becomes a REGISTER link here.
int assignHeartbeat(ConTblEntry* entry);
// The remaining transfers at which the link renews its subscription.
int getSubsRenewalCutoff(const ConTblEntry* entry);
// A renewal cutoff of percent (10..90) of one minute's transfers: 0, 63 id outside the
// table, 58 empty slot, 37 percent out of range.
int SetSubscriptionRenewalThreshold(int linkId, int percent);
// The link's own cutoff, or 16 without one: 0, 63, 58, or 20 for no out.
int GetSubscriptionRenewalThreshold(int linkId, int* out);

#endif
