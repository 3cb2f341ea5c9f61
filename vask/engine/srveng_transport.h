#ifndef VASK_SRVENG_TRANSPORT_H
#define VASK_SRVENG_TRANSPORT_H

// What a client's transport decides about the packets a server sends it.

#include "vask/iplib_udpcall.h"

extern int gUseMmfJumbos;  // shared-memory local clients take whole results in one block (0)

// -1 when a whole result goes to the client in one block.
int isJumboDelivery(const ClnTblEntry* client);
// -1 when the client may be given results of any size at all (stream kinds).
int isJumboDeliveryAllowed(const ClnTblEntry* client);
// -1 for TCP, TCP6, STREAM and STREAM6.
int isTcpKind(int transport);
// The data bytes one packet to the client carries at the level (headers taken off), rounded
// down to whole elements of elementSize when that is positive.
int clientPacketPayload(const ClnTblEntry* client, int level, int elementSize);
// The sub-response header's size at the level: 24, 44 or 56; 0 for another level.
int subResponseHeaderSize(int level);
// The response header's size: 32 above level 6, else 2.
int responseHeaderSize(int level);

#endif
