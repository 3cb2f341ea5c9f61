#ifndef VASK_SRVDBASE_CALLERS_H
#define VASK_SRVDBASE_CALLERS_H

// What an equipment module may learn, inside its equipment function, about the clients of the
// contract it serves and about the server's contracts, clients and calls. The contract served
// is the one busy in the calling thread for the module; the tables are read without a lock.

#include <cstdint>
#include <sys/socket.h>

struct ExportListItem;

// One caller of the contract being served; a call not made for a client reads as "LOCAL".
struct ClnInfo {
    std::uint16_t mode;  // transfer-mode word
    std::uint32_t pollingInterval;  // ms
    std::uint32_t stamp;  // the caller's start-time tag
    std::uint16_t counter;  // deliveries still owed
    char userName[16];
    sockaddr_storage address;
    std::uint16_t contracts;
    std::uint16_t protocolLevel;
    std::uint16_t transport;  // TransportBits
};

// Fills up to *count records; *count becomes the number of callers, which may exceed it.
// 0, 25 for a missing or non-positive count, 20 for no records.
int GetCallerInformation(const char* module, ClnInfo* callers, int* count);
// The first callers (at most 10) as user names (16 characters each), IPv4 addresses (4 bytes
// each) and protocol levels, each only when its array is given; a caller that is not IPv4 gets
// neither address nor level when addresses are asked for. unused is not filled. *count becomes
// the number of callers: 0, 25, or GetCallerInformation's code.
int GetCallerInfo(const char* module, char* names, void* unused, unsigned char* addresses, short* levels,
                  int* count);
// The first caller's user name in a buffer of the calling thread, null when it cannot be had.
const char* GetCaller(const char* module);
// The served contract's 8-byte slot for the module's own use; null outside the module's
// equipment function.
void** GetContractDataReference(ExportListItem* item);
void** GetContractDataReferenceByEqmName(const char* module);
// Without a module name: all contracts less the expired ones, and all clients; with one: its
// active contracts, and the most clients one of its contracts has. Outside the server cycle's
// call, while the cycle holds the tables, the counts the engine published when it last changed
// them (-97, busy, only for a module name beyond the 64 those keep). GetCallerInformation
// answers 97 (busy) then; the callers of a call in a thread of its own are always had.
int GetNumContracts(const char* module);
int GetNumConsumers(const char* module);
int GetNumCallers(const char* module);
// The module's call counter, -86 for an unknown module.
int GetNumCalls(const char* module);
// The property's public id, -1 when it is not registered.
int GetPropertyId(const char* module, const char* property);

#endif
