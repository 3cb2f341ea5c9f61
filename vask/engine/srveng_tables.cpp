#include "engine/srveng_contract_counts.h"
#include "vask/srveng_tables.h"

#include <algorithm>
#include <cstdlib>

#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srvdbase_server.h"
#include "vask/syslib_mutex.h"

Contract** ContractList = nullptr;
int ncontracts = 0;
int nExpiredContracts = 0;
int ContractListCapacity = 1000;
ClnTblEntry** ClnTbl = nullptr;
int nconsumers = 0;
int ClientListCapacity = 100;

ContractTablesHold::ContractTablesHold(int waitMs) : held_(WaitForMutex(hSystemKernelMutex, waitMs) == 0)
{
}

ContractTablesHold::~ContractTablesHold()
{
    if (held_)
        ReleaseSystemMutex(hSystemKernelMutex);
}

namespace {

// Puts the tables in place (with their capacities, when given) under the kernel mutex, which a
// module's reads of them hold (ContractTablesHold) from any of its threads, and frees the ones
// they replace after it is let go.
void installServerTables(Contract** contracts, int contractCapacity, ClnTblEntry** clients, int clientCapacity)
{
    WaitForMutex(hSystemKernelMutex, -1);
    Contract** replacedContracts = ContractList;
    ClnTblEntry** replacedClients = ClnTbl;
    ContractList = contracts;
    ClnTbl = clients;
    ncontracts = nExpiredContracts = 0;
    nconsumers = 0;
    // A table made is as large as its capacity says, however small; the capacities of a stop's
    // freed tables stay for the listings.
    if (contracts != nullptr)
        ContractListCapacity = contractCapacity;
    if (clients != nullptr)
        ClientListCapacity = clientCapacity;
    publishContractCounts();
    ReleaseSystemMutex(hSystemKernelMutex);
    std::free(replacedContracts);
    std::free(replacedClients);
}

} // namespace

int allocServerTables()
{
    // Entries still listed belong to their callers; a table that holds some stays as it is.
    if ((ContractList != nullptr && ncontracts > 0) || (ClnTbl != nullptr && nconsumers > 0))
        return 0;
    // Fewer contracts than 16-bit ids, so that a free id always remains for a new one.
    // A size a module set below 1 makes a table that takes nobody (one slot is made all the same,
    // since an allocation of none may answer null).
    const int contractCapacity = std::clamp(MaxNumContracts, 0, maxContractCapacity);
    const int clientCapacity = std::max(MaxNumClients, 0);
    auto** contracts =
        static_cast<Contract**>(std::calloc(static_cast<std::size_t>(std::max(contractCapacity, 1)), sizeof(Contract*)));
    auto** clients =
        static_cast<ClnTblEntry**>(std::calloc(static_cast<std::size_t>(std::max(clientCapacity, 1)), sizeof(ClnTblEntry*)));
    if (contracts == nullptr || clients == nullptr) {
        std::free(contracts);
        std::free(clients);
        return 74;
    }
    installServerTables(contracts, contractCapacity, clients, clientCapacity);
    return 0;
}

void freeServerTables()
{
    // A module's background task or a run left to its thread may still read them at a stop.
    installServerTables(nullptr, 0, nullptr, 0);
}

// The scheduler's and the server cycle's statistics and settings.
unsigned gContractMisses = 0, gContractDelays = 0, gClientMisses = 0, gClientReconnects = 0, gClientRetries = 0;
unsigned gSingleLinkCount = 0;
std::atomic<unsigned> UDPcount{0};
std::atomic<unsigned> TCPcount{0};
unsigned gBurstLimitReachedCount = 0;
int AveBusyTime = 0;
int gCycleCounts = 0, gMaxCycleCounts = 1;
unsigned srvWorkAreaSize = 65536;
void* tmpWorkArea = nullptr;
int tmpWorkAreaSize = 0;
int gTcpBurstLimit = 0;
unsigned gTransportCeiling = 65535;
