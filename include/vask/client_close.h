#ifndef VASK_CLIENT_CLOSE_H
#define VASK_CLIENT_CLOSE_H

// Closing links. A persistent link stays CANCEL in the table until the subscription pass has
// sent its cancel; a parent keeps running for its dependents until the last one closes.

// 0; 58 id out of range; 63 empty slot; 132 table busy (the link is only cancelled).
int CloseLink(int linkId);
// The close itself; the caller holds hLinkTblMutex.
void _closeLink(int linkId);
// Takes hLinkTblMutex for 3 ticks and closes; when busy the link is only cancelled: 0 or 132.
int closeLinkLocked(int linkId);
// -1 when the link has dependents, else 0.
int IsParentLink(int linkId);
// The listening links' callback: closes the link after 300 idle updates.
void _cbLnkLsn(int linkId, int status);

// An optional foreign device-interface library installs it; null otherwise.
extern int (*bvqCloseLinkHook)(int linkId);

#endif
