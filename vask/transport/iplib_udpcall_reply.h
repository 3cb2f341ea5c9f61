#ifndef VASK_TRANSPORT_IPLIB_UDPCALL_REPLY_H
#define VASK_TRANSPORT_IPLIB_UDPCALL_REPLY_H

// How the synchronous UDP call judges a datagram that came back from the asked peer.

// The call's verdict on a reply of length bytes: 0 taken (its link id in *linkId), 46 a
// size the header does not state, 94 no reply of level 5 to 7 or refused as such; -1 a late
// duplicate of the reply taken before, whose link id was lastLinkId.
constexpr int udpCallReplyRepeated = -1;
int udpCallReplyVerdict(const unsigned char* reply, int length, int lastLinkId, int* linkId);

#endif
