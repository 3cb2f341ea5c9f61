#ifndef VASK_SRVENG_RECORDS_H
#define VASK_SRVENG_RECORDS_H

// What a server keeps beside its contracts and clients: the reassembly slots of inputs that
// span datagrams, the ring of the last write calls, contract ids and the matching of
// contract identities. Touched under the system kernel mutex only.

#include <cstdint>

#include "vask/iplib.h"
#include "vask/srveng_tables.h"

// One slot of the reassembly of an input that spans datagrams.
struct AssemblyEntry {
    SckAddr peer;
    std::int16_t subId;    // the sender's link id
    std::uint16_t nBlksIn;  // distinct blocks received
    std::uint16_t blkId;   // id of the transfer
    std::uint8_t assemblyState;  // 0 free, 1 assembling, 2 complete
    unsigned char* buffer;  // the input, then one received mark a block
    std::int32_t started;  // seconds of the first datagram
    std::uint32_t starttime;  // the sender's start-time tag
    long long length = 0;     // the input's bytes the buffer was made for
    std::int32_t mtu = 0;     // input bytes a block, as the transfer began
    std::uint16_t numBlks = 0;  // blocks of the transfer, as it began
    // The first block's extension (a long device name's tail), which the completed request
    // names: the later blocks carry none.
    unsigned char* firstExt = nullptr;
    int firstExtSize = 0;
};
constexpr int assemblySlots = 5;
extern AssemblyEntry conprg[assemblySlots];

// One record of the ring of the last write calls.
struct WriteAccessEntry {
    char user[16];
    char addr[40];  // the caller's address as text
    char prp[64];
    char dev[64];
    double timestamp;  // the server's data time stamp at the write
    std::int32_t port;
    char eqm[8];
};
constexpr int writeAccessRecords = 100;
extern WriteAccessEntry wrAccTbl[writeAccessRecords];
extern int wrAccTblPtr;  // the newest record, -1 before the first write

// Allocates the contract and client tables at the capacities set last (MaxNumContracts, at
// most maxContractCapacity, and MaxNumClients): 0, or 74 out of memory. Tables that still
// list entries are kept.
constexpr int maxContractCapacity = 0xFFFF;
int allocServerTables();
// Frees both tables (not the entries they list).
void freeServerTables();

// Index of the contract whose module call is under way (-1 before the first); not reset after.
extern int gEqmFcnContractTableId;

// 0 when two contract identities match: property, device, module and sizes, the formats and
// tags byte for byte, and the read and write bits of the access; -1 otherwise.
int concmp(const ContractHeader* a, const ContractHeader* b);
// -1 when two identities are equal (the tags compared as texts of at most 16 characters), 0
// otherwise or when either is null.
int contractsEqual(const ContractHeader* a, const ContractHeader* b);
// The next id that no contract of the table holds (available slots do not count); 1 first.
std::uint16_t getNextFreeContractID();
// Records a successful write call of the contract in the write-access ring.
void appendWriteAccessTable(const Contract* contract);

#endif
