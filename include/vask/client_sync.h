#ifndef VASK_CLIENT_SYNC_H
#define VASK_CLIENT_SYNC_H

// Synchronous calls: a SINGLE link whose caller waits for the answer, with the retries that
// the server's codes ask for (a listening link, the next name server).

#include "vask/syslib_clntbl.h"
#include "vask/syslib_formats.h"

// Request flags of a synchronous call's access word, taken out before the attach.
constexpr int accessReceivedCount = 0x4000;  // the output's count becomes the received count
constexpr int accessExtendedResult = 0x0400;  // 0x2000 count differs, 0x8000 redirected
constexpr int accessSuspendCallbacks = 0x0080;

int ExecLinkEx(const char* name, const char* property, DTYPE* output, DTYPE* input, short access, short timeout);
int ExecLink(const char* name, const char* property, DTYPE* output, DTYPE* input, short access);
// ExecLinkEx, also giving the address of the peer whose answer completed the call (zeroed,
// family AF_UNSPEC, when no answer came from an address).
int execLinkAnsweredBy(const char* name, const char* property, DTYPE* output, DTYPE* input, short access,
                       short timeout, SckAddr* answeredBy);
// 0 the link completed, -1 ms (negative: no limit) passed first, 149 the process terminates.
int WaitForSyncLink(int linkId, int ms);
// The same for a caller that shares another caller's synchronous link: it leaves that
// caller's wait mark alone and is done when the link has its answer or was given up.
int waitForOthersSyncLink(int linkId, int ms);
// The synchronous links' callback: releases the waiting caller.
void _cbExecLink(int linkId, int status);
// Runs the subscription pass at once while the receive loop waits in its first poll.
void ensureSendRequest();
void waitClientNotify(int linkId, int ms);
// 0; 20 id out of range; 58 empty or cancelled link.
int PutLnkTimeStamp(int linkId);
int PutLnkErrorValue(int linkId, const void* value);  // 64 bytes of value
// The same for the caller's bytes (at most 64).
int putLinkErrorValue(int linkId, const void* value, unsigned bytes);

// An optional foreign device-interface library installs it; null otherwise.
extern int (*bvqExecLinkHook)(const char* name, const char* property, DTYPE* output, DTYPE* input, int access,
                              int timeout);
extern int gNoMsgLog;  // 0

#endif
