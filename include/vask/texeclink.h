#ifndef VASK_TEXECLINK_H
#define VASK_TEXECLINK_H

// The smallest synchronous call: one request datagram to a front end of the address table,
// one reply, no connection-table entry. Callers are serialised on hTxMutex.

#include "vask/iplib_udpcall.h"
#include "vask/syslib_formats.h"

// The status text of the last failed call and the output elements it received.
extern char tExecLinkReturnedCompletion[192 + 1];
extern int tExecLinkReturnedDataSize;

// 0, the server's code, or 152, 87, 20, 26, 37, 22, 94, 85, 98, 2 and the codes of tUDPCall.
int tExecLink(const char* fecName, const char* eqm, const char* device, const char* property, DTYPE* dout,
              DTYPE* din, int access, int timeout);

// The same call to a peer copied before (see UdpCallPeer); the level the call went out at is
// left in the copy, which the caller enters with enterUdpCallLevel once it may take the
// address tables' lock.
int tExecLinkTo(UdpCallPeer* peer, const char* eqm, const char* device, const char* property, DTYPE* dout,
                DTYPE* din, int access, int timeout);

#endif
