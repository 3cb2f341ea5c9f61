#ifndef VASK_IPLIB_UDPCALL_H
#define VASK_IPLIB_UDPCALL_H

// Sending one packet to a peer and the synchronous UDP call of tExecLink.

#include <atomic>
#include <cstdint>

#include "vask/addrtbl.h"  // FecTblEntry
#include "vask/iplib.h"
#include "vask/syslib_clntbl.h"  // ClnTblEntry

extern int ipLoaded;  // -1 once the IP transport is set up (the transport start sets it)
// Counted by every sender: the client, the server and the connections' send threads.
extern std::atomic<int> selectErrcnt, selectFailcnt, sendtoErrcnt;

// Sends len bytes to the peer: 0, 106 IP not loaded, 22 a datagram above the packet MTU, 110
// no socket, 85 send mutex (or the connection's, held by another packet on it) not had, 127
// or 102 not writable, 102 send failed or the socket closed meanwhile. mode 2 takes no send
// mutex, but the connection's.
int sendIpData(ClnTblEntry* peer, const void* data, int len, int mode, int kind, int stopThreads, int closeNow);

// A call's peer as the address tables held it when copied: where the call goes (slot 0: the
// current name server's entry) and the level of the peer's slot. A failed look-up of another
// thread switches the name server under the tables' lock, so a caller copies the peer under
// that lock before it takes the name-server lock (the tables' lock comes first) and calls
// with the copy.
struct UdpCallPeer {
    int fecIndex = -1;
    FecTblEntry address{};
    int protocolLevel = 0;  // of the slot; a call leaves here the level it ended at
    int transport = 0;      // of the slot
};

// Copies FEC fecIndex's peer under the address tables' lock: 0, or 55 (no such slot) or 81.
int copyUdpCallPeer(int fecIndex, UdpCallPeer* out);

// Enters the level a call ended at into the peer's slot, under the tables' lock, where it
// differs from the level copied.
void enterUdpCallLevel(const UdpCallPeer& peer, int levelCopied);

// Sends length bytes of buffer to FEC fecIndex (0: the current name server) and reads the
// reply into buffer (capacity bytes; a longer reply gives 25). Replies from any other
// address or port are dropped. 0, 55, 131, 45, 46, 94, 25 or the send's code.
int tUDPCall(int fecIndex, unsigned char* buffer, int length, int capacity, int timeout);
// The same to a peer copied before.
int tUDPCallTo(const UdpCallPeer& peer, unsigned char* buffer, int length, int capacity, int timeout);

#endif
