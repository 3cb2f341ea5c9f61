#ifndef VASK_SRVENG_SEND_H
#define VASK_SRVENG_SEND_H

// Sending one packet to a client record over its transport; the client's request pass sends
// its requests through it too.

#include "vask/iplib_udpcall.h"

constexpr int sendDirect = 1;  // at once, on the caller's thread
constexpr int sendReply = 2;   // a reply: through the connection's sender where it has one

// 0; 109 (TCP kinds) or 131 (datagram kinds) when the record has no socket, unless the client
// is closing; 17 when no stream sender starts; 94 for another transport; 20 for no record; or
// the send's code.
int sendToPeer(ClnTblEntry* peer, const void* data, int length, int kind, int first);

#endif
