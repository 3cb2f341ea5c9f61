#ifndef VASK_CLIENT_CLOSE_H
#define VASK_CLIENT_CLOSE_H

// Closing links. A persistent link stays CANCEL in the table until the subscription pass has
// sent its cancel; a parent keeps running for its dependents until the last one closes.

// 0; 58 id out of range; 63 empty slot; 132 busy: the link callbacks' mutex (a callback in
// another thread holds it) or the table's not had within 3 ticks each. Busy, the link stays as it
// was, its callback may still run and its buffer still be written: close it again before the
// buffer goes. A call from a callback holds the callbacks' mutex already.
int CloseLink(int linkId);
// CloseLink of the link only while it is still the one that writes into buffer (its caller's
// output): a close tried again after a busy answer finds the slot taken by another link once
// the library closed the first itself meanwhile (its static information, say), and leaves that
// one be. 0 as well when the link is closed or no longer the buffer's.
int closeLinkWritingInto(int linkId, const void* buffer);
// The close of a link of the library whose record (its buffer, its reference) the caller frees
// after it: under the callbacks' mutex, held by the calling thread already or had within 3
// ticks, and tried again for about a second while the table is busy. 132 (busy): the link
// stays whole, its callback may still run with the record and its buffer be written, so the
// record must stay; the caller leaves its close to the link's own callback, which runs under
// that mutex. 0 or CloseLink's other codes.
int closeOwnLink(int linkId);
// The close itself; the caller holds hLinkTblMutex. The link's watchdog, released here, waits
// for the callbacks' mutex 3 ticks at most when this thread does not hold it already (its close
// is left to the watchdog link's next callback then).
void _closeLink(int linkId);
// Takes hLinkTblMutex for 3 ticks and closes: 0, or 132 when busy (the link stays as it was).
int closeLinkLocked(int linkId);
// -1 when the link has dependents, else 0.
int IsParentLink(int linkId);
// The listening links' callback: closes the link after 300 idle updates.
void _cbLnkLsn(int linkId, int status);

// An optional foreign device-interface library installs it; null otherwise.
extern int (*bvqCloseLinkHook)(int linkId);

#endif
