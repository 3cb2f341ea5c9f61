/*
 * Keeps the front-end and server address tables as plain process globals that other code, such as
 * the TCP client, indexes directly. assignAddressTables gives both the same capacity or allocates
 * neither, and freeAddressTables returns to the unallocated state that lets a later assign
 * allocate again. No lock is taken here. The rest holds loopback settings and transport names.
 */
#include "vask/addrtbl.h"

#include <cstdlib>

#include "dblib_local_snapshot.h"
#include "vask/client_contbl.h"

FecTblEntry* FecTbl = nullptr;
SrvTblEntry* SrvTbl = nullptr;
int FecTblSize = 0, SrvTblSize = 0;
int numFecTblEntries = 0, numSrvTblEntries = 0;
int MaxTblAllocationSize = -1;
int gUseLoopback = 0, gNoLoopback = 0;
int gAllowNetworkAddressResolution = 0, gIgnoreVolatileAddressCache = 0;
int gIgnoreAddressCacheOnUnknownAddress = 0;
int dbaseloaded = 0;

int addressTableSize(int size)
{
    // A positive MaxTblAllocationSize overrides even a larger request: with 100 set, a call for
    // 500 gives 100.
    if (MaxTblAllocationSize > 0)
        return MaxTblAllocationSize;
    return size > 0 ? size : gConTblCapacity;
}

int assignAddressTables(int size)
{
    // Existing tables are kept at their old size, whatever size asks for.
    if (FecTbl != nullptr && SrvTbl != nullptr)
        return 0;
    const int n = addressTableSize(size);
    auto* fec = static_cast<FecTblEntry*>(std::calloc(static_cast<std::size_t>(n), sizeof(FecTblEntry)));
    auto* srv = static_cast<SrvTblEntry*>(std::calloc(static_cast<std::size_t>(n), sizeof(SrvTblEntry)));
    // free accepts null, so one failed allocation releases the other and the globals stay
    // unchanged.
    if (fec == nullptr || srv == nullptr) {
        std::free(fec);
        std::free(srv);
        return 51;
    }
    FecTbl = fec;
    SrvTbl = srv;
    FecTblSize = SrvTblSize = n;
    numFecTblEntries = numSrvTblEntries = 0;
    vask::dblib::forgetLocalFilesReads();
    return 0;
}

void freeAddressTables()
{
    std::free(FecTbl);
    std::free(SrvTbl);
    FecTbl = nullptr;
    SrvTbl = nullptr;
    FecTblSize = SrvTblSize = 0;
    numFecTblEntries = numSrvTblEntries = 0;
    vask::dblib::forgetLocalFilesReads();
    dbaseloaded = 0;
}

void SetUseLoopback(int flag) { gUseLoopback = flag; }
int GetUseLoopback() { return gUseLoopback; }
void SetForceSharedMemory(int flag) { gNoLoopback = flag; }
int GetForceSharedMemory() { return gNoLoopback; }

const char* transportName(int transport)
{
    // Matches one exact bit: TCP and UDP together, 4 + 8 = 12, come out as "---".
    switch (transport) {
    case 1: return "IPX";
    case 2: return "SPX";
    case 4: return "TCP";
    case 8: return "UDP";
    case 16:
    case 32: return "LCL";
    case 64: return "STREAM";
    case 128: return "DBGPIPE";
    case 256: return "TCP6";
    case 512: return "UDP6";
    case 1024: return "STREAM6";
    case 2048: return "DBGPIPE6";
    default: return "---";
    }
}
