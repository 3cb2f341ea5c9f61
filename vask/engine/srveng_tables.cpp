#include "vask/srveng_tables.h"

#include <algorithm>
#include <cstdlib>

#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srvdbase_server.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

Contract** ContractList = nullptr;
int ncontracts = 0;
int nExpiredContracts = 0;
int ContractListCapacity = 1000;
ClnTblEntry** ClnTbl = nullptr;
int nconsumers = 0;
int ClientListCapacity = 100;

ContractTablesHold::ContractTablesHold(int waitTicks)
    : held_(WaitForMutex(hSystemKernelMutex, waitTicks * gSystemTick) == 0)
{
}

ContractTablesHold::~ContractTablesHold()
{
    if (held_)
        ReleaseSystemMutex(hSystemKernelMutex);
}

int allocServerTables()
{
    // Entries still listed belong to their callers; a table that holds some stays as it is.
    if ((ContractList != nullptr && ncontracts > 0) || (ClnTbl != nullptr && nconsumers > 0))
        return 0;
    // Fewer contracts than 16-bit ids, so that a free id always remains for a new one.
    const int contractCapacity = std::min(MaxNumContracts, maxContractCapacity);
    auto** contracts = static_cast<Contract**>(std::calloc(static_cast<std::size_t>(contractCapacity), sizeof(Contract*)));
    auto** clients = static_cast<ClnTblEntry**>(std::calloc(static_cast<std::size_t>(MaxNumClients), sizeof(ClnTblEntry*)));
    if (contracts == nullptr || clients == nullptr) {
        std::free(contracts);
        std::free(clients);
        return 74;
    }
    // A module's reads (ContractTablesHold) may come from any of its threads meanwhile.
    WaitForMutex(hSystemKernelMutex, -1);
    freeServerTables();
    ContractList = contracts;
    ContractListCapacity = contractCapacity;
    ClnTbl = clients;
    ClientListCapacity = MaxNumClients;
    ReleaseSystemMutex(hSystemKernelMutex);
    return 0;
}

void freeServerTables()
{
    // A module's background task or a run left to its thread may read the tables at a stop;
    // they read them under the kernel mutex.
    WaitForMutex(hSystemKernelMutex, -1);
    std::free(ContractList);
    ContractList = nullptr;
    ncontracts = nExpiredContracts = 0;
    std::free(ClnTbl);
    ClnTbl = nullptr;
    nconsumers = 0;
    ReleaseSystemMutex(hSystemKernelMutex);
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
