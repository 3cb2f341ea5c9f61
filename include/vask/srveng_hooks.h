#ifndef VASK_SRVENG_HOOKS_H
#define VASK_SRVENG_HOOKS_H

// What the server transport uses of the server engine: the client table, the request header
// reader and the hand-over of one complete request packet. Tests may point a hook elsewhere
// and must restore it.

#include <atomic>
#include <cstdint>

#include "vask/iplib_udpcall.h"

// The client table, guarded by hClientTableMutex: nconsumers used entries of
// ClientListCapacity, the later entries moving up when one is removed.
constexpr int ClientListCapacity = 100;
extern ClnTblEntry* ClnTbl[ClientListCapacity];
extern int nconsumers;
extern std::atomic<int> nBusyContractProgress;  // contracts being set up keep entries alive
extern std::atomic<int> StaleData;              // deliveries still to be made
extern std::atomic<unsigned> UDPcount;          // datagram requests read
void removeClientTableEntry(int index);
// Client entries that hold the closed socket get socket 0 (their contracts' deliveries end).
void dropClientTableSocket(int sck);

// The request header of level 7 as read from the wire (little-endian).
struct ReqHdrStruct {
    std::uint32_t totalSizeBytes;  // the whole packet, header included
    std::uint32_t headerSizeBytes;
    std::uint32_t pid;
    std::int32_t vaskVersion;
    std::int16_t numberSegments;
    std::int16_t vaskProtocol;
    std::uint16_t endianness;
    std::uint16_t encoding;
    char userName[16];
    char userType[8];
};
constexpr int requestHeaderBytes = 48;
constexpr int legacyRequestHeaderBytes = 22;

// Reads the request header at packet (received bytes there): the protocol level; a level-6
// or older header is widened into the level-7 form. -1 when a level-7 header states a header
// size below 48 or the bytes do not hold the header.
int prepIncomingRequestHdr(ReqHdrStruct* out, const unsigned char* packet, int received);

namespace vask {

struct ServerEngineHooks {
    // One complete request packet of the client (length bytes at packet); mtu is the packet
    // size replies keep to.
    int (*getConsumerRequest)(ClnTblEntry* client, unsigned char* packet, int length, int mtu);
};

// interim: requests are dropped until the server engine takes them.
extern ServerEngineHooks serverEngineHooks;

} // namespace vask

#endif
