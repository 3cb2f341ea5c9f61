#ifndef VASK_ADDRTBL_H
#define VASK_ADDRTBL_H

// The address tables of front ends and servers; slots 0 and 1 of both belong to the name
// server ("ENS" / "ENSEQM") and the group name server ("GENS" / "GRPEQM"). Guarded by
// hSrvTblMutex; entries are only appended.

#include <cstdint>

struct FecTblEntry {
    char fecName[16];          // compared without regard to case
    unsigned char inAddr[16];  // IPv4 in 4 bytes, IPv6 in 16, IPX network 4 + node 6
    unsigned char macAddr[8];  // 6 bytes used; zero when unknown
    char ipAddr[40];
    std::int32_t portOffset;
    std::int32_t transport;  // TransportBits, 0 = not yet usable
    std::int32_t protocolLevel;
    std::uint32_t flags;  // bit 0: modern multicast rules
};
static_assert(sizeof(FecTblEntry) == 96, "front-end record");

struct SrvTblEntry {
    char fecName[16];
    char subSystem[16];
    char exportName[32];
    char eqpModule[8];  // 6 characters used
    char context[32];
};
static_assert(sizeof(SrvTblEntry) == 104, "server record");

// The fixed front-end record of older peers.
struct FecData {
    char fecName[16];
    unsigned char ipxAddr[16];
    char ipAddr[16];
    std::uint32_t inAddr;  // network byte order
    std::int32_t portOffset;
    std::int32_t transport;
    std::int32_t protocolLevel;
};
static_assert(sizeof(FecData) == 64, "old front-end record");

constexpr int fecTransportIpx = 1;
constexpr int fecTransportTcp = 4;
constexpr int fecTransportPipe = 32;

extern FecTblEntry* FecTbl;
extern SrvTblEntry* SrvTbl;
extern int FecTblSize, SrvTblSize;
extern int numFecTblEntries, numSrvTblEntries;
extern int MaxTblAllocationSize;  // a positive value overrides both sizes (-1)
extern int gUseLoopback, gNoLoopback;
extern int gAllowNetworkAddressResolution, gIgnoreVolatileAddressCache;
extern int gIgnoreAddressCacheOnUnknownAddress;
extern int dbaseloaded;

// The size both tables are made with: MaxTblAllocationSize when positive, else size, else the
// connection-table capacity.
int addressTableSize(int size);
// Makes both tables zeroed at that size (once; 0, or 51); frees them.
int assignAddressTables(int size);
void freeAddressTables();

void SetUseLoopback(int flag);
int GetUseLoopback();
void SetForceSharedMemory(int flag);
int GetForceSharedMemory();

// "IPX", "SPX", "TCP", "UDP", "LCL", "STREAM", "DBGPIPE", "TCP6", "UDP6", "STREAM6",
// "DBGPIPE6", "---".
const char* transportName(int transport);

#endif
