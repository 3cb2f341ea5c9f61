#include "engine/srveng_contract_counts.h"
#include "vask/srveng_removal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "transport/dblib_lock.h"
#include "runtime/syslib_neighbours.h"
#include "vask/srvdbase_exports.h"
#include "vask/srveng_attach.h"
#include "srveng_own_thread.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_processes.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"

namespace {

const char* stateText(int state)
{
    switch (state) {
    case contractActive:
        return "active";
    case contractExpired:
        return "expired";
    default:
        return "available";
    }
}

bool validIndex(int index)
{
    return ContractList != nullptr && index >= 0 && index < ncontracts;
}

// The contract's slot is its own again once no chain entry refers to the client.
void releaseChain(Contract* contract)
{
    for (ContractClient* entry = contract->clients; entry != nullptr;) {
        ContractClient* next = entry->next != entry ? entry->next : nullptr;
        if (entry->client != nullptr && entry->client->numContracts > 0)
            --entry->client->numContracts;
        ++StaleData;
        delete entry;
        entry = next;
    }
    contract->clients = nullptr;
    contract->nClients = 0;
}

int chainLength(const Contract* contract)
{
    int n = 0;
    for (const ContractClient* e = contract->clients; e != nullptr && e->next != e; e = e->next)
        ++n;
    return n;
}

// A chain that disagrees with its count is cut back to it.
void repairChain(Contract* contract)
{
    if (contract->clients == nullptr) {
        contract->nClients = 0;
        return;
    }
    if (contract->nClients == 0) {
        feclogEx(1, "removed phantom user list from contract");
        releaseChain(contract);
        return;
    }
    ContractClient* last = contract->clients;
    for (int i = 1; i < contract->nClients && last->next != nullptr; ++i)
        last = last->next;
    if (last->next != nullptr) {
        feclog("removed phantom user from contract");
        ContractClient* rest = last->next;
        last->next = nullptr;
        Contract cut{};
        cut.clients = rest;
        releaseChain(&cut);
    }
}

bool clientHoldsSocket(int sck)
{
    const vask::ScopedSystemMutex table(hClientTableMutex);
    for (int i = 0; table.held() && ClnTbl != nullptr && i < nconsumers; ++i)
        if (ClnTbl[i] != nullptr && ClnTbl[i]->socket == sck)
            return true;
    return false;
}

int resourceBusy(const Contract* contract)
{
    if (contract->busy || ownThreadStillRuns(contract))
        return -1;
    if (contract->eqmEntry == nullptr)
        return IsStockProperty(contract->header.property) ? gStockResourceBusy : 0;
    // A call in a thread of its own sets it beside this pass.
    return __atomic_load_n(&contract->eqmEntry->busy, __ATOMIC_RELAXED) != 0 ? -1 : 0;
}

// What the record owns goes; the record stays, available, for its slot's reuse.
void releaseRecord(Contract* contract)
{
    markContractChanged(contract);
    releaseChain(contract);
    contract->state = contractAvailable;
    std::free(contract->inBuf);
    contract->inBuf = nullptr;
    std::free(contract->inStrings);
    contract->inStrings = nullptr;
    if (!contract->noCompare)
        std::free(contract->deliveryBuf);
    contract->deliveryBuf = contract->outBuf = nullptr;
    contract->outInWorkArea = 0;
    std::free(contract->adjBuf);
    contract->adjBuf = nullptr;
    std::free(contract->ext);
    contract->ext = nullptr;
    contract->extSize = 0;
}

// How long a single caller waits for its answer: the client library's synchronous call waits
// its interval, with forced output (a time-out of a second or more) twice that and 100 ms
// more, and ten times as long for a transfer over a stream.
long singleCallerWaitMs(const ContractClient* entry)
{
    const long wait = 2L * (std::max<long>(entry->pollingInterval, 0) + 50);
    return (entry->mode & vask::transfer::stream) ? 10 * wait : wait;
}

// The first entry of a single caller that has waited longer than it waits; the ones still
// waiting have their wait's start noted.
ContractClient* singleCallerGone(Contract* contract, double now)
{
    for (ContractClient* e = contract->clients; e != nullptr; e = e->next != e ? e->next : nullptr) {
        if ((e->mode & 7) != modeSingle || e->renewalCounter == 0)
            continue;
        if (e->waitStart <= 0 || now < e->waitStart)
            e->waitStart = now;
        else if ((now - e->waitStart) * 1000.0 > static_cast<double>(singleCallerWaitMs(e)))
            return e;
    }
    return nullptr;
}

} // namespace

void releaseSingleCallersPastTheirWait(Contract* contract, double now)
{
    // A removal may repair the chain and free other entries: the walk starts over after each.
    while (ContractClient* gone = singleCallerGone(contract, now)) {
        if (vaskDebug > 1)
            dbglog("single call of %.16s to (%.6s)/%.64s[%.64s] given up after %.0f msecs",
                   gone->client != nullptr ? gone->client->username : "", contract->header.eqm,
                   contract->header.device, contract->header.property, (now - gone->waitStart) * 1000.0);
        if (removeClientFromContract(gone, contract->index) != 0)
            return;
    }
}

bool ofAnotherProcess(const ContractClient* entry, const ClnTblEntry* client, bool untold)
{
    return client != nullptr && otherProcesses(entry->pid, entry->processWord, untold ? 0 : client->pid,
                                               untold ? 0 : client->processWord);
}

void endLinksTakenOver(ClnTblEntry* client, bool untold, std::int32_t subId, std::uint32_t startTime)
{
    if (client == nullptr || !client->otherProcessLinks)
        return;
    // A removal may repair a chain and free other entries: the walk starts over after each.
    for (;;) {
        bool others = false;
        ContractClient* taken = nullptr;
        int index = -1;
        for (int i = 0; ContractList != nullptr && i < ncontracts && taken == nullptr; ++i) {
            const Contract* contract = ContractList[i];
            if (contract == nullptr)
                continue;
            for (ContractClient* e = contract->clients; e != nullptr; e = e->next != e ? e->next : nullptr) {
                if (e->client != client || !ofAnotherProcess(e, client, untold))
                    continue;
                others = true;
                if (e->subId == subId && e->startTime == startTime) {
                    taken = e;
                    index = i;
                    break;
                }
            }
        }
        if (taken == nullptr) {
            // A process that tells no id sees no other process's entries once those that tell
            // one are gone, but its own are another's to the process kept for the client.
            if (!others && !untold)
                client->otherProcessLinks = 0;
            return;
        }
        if (vaskDebug)
            dbglog("link %d of process %d at %.16s taken over by process %d: its entry ends", static_cast<int>(subId),
                   static_cast<int>(taken->pid), client->username, untold ? 0 : static_cast<int>(client->pid));
        if (removeClientFromContract(taken, index) != 0)
            return;
    }
}

int removePhantomClientFromContracts(const ClnTblEntry* client, const char* reason, int lock)
{
    if (ContractList == nullptr) {
        ncontracts = 0;
        return 66;
    }
    if (lock && WaitForMutex(hClientTableMutex, -1) != 0)
        return 132;
    for (int i = 0; i < ncontracts; ++i) {
        Contract* contract = ContractList[i];
        if (contract == nullptr)
            continue;
        // Every entry of the client: a single call may be served beside its subscription.
        for (ContractClient** link = &contract->clients; *link != nullptr;) {
            if ((*link)->client != client) {
                link = &(*link)->next;
                continue;
            }
            ContractClient* entry = *link;
            *link = entry->next;
            char address[40 + 8] = "";
            inetStrAdr(&client->address, address, 1);
            feclog("remove phantom client %.16s at %.40s from %s contract (%.6s)/%.64s[%.64s] : %s", client->username,
                   address, stateText(contract->state), contract->header.eqm, contract->header.device,
                   contract->header.property, reason != nullptr ? reason : "");
            delete entry;
            if (contract->nPending > 0)
                --contract->nPending;
        }
        const int clients = chainLength(contract);
        if (contract->nClients != clients)
            markContractChanged(contract);
        contract->nClients = clients;
    }
    if (lock)
        ReleaseSystemMutex(hClientTableMutex);
    return 0;
}

int removeClientFromContract(ContractClient* entry, int index)
{
    if (!validIndex(index) || ContractList[index] == nullptr)
        return 63;
    if (WaitForMutex(hClientTableMutex, -1) != 0)
        return 132;
    Contract* contract = ContractList[index];
    markContractChanged(contract);
    int cc = 0;
    if (contract->clients == nullptr) {
        cc = 66;
    } else {
        if (vaskDebug > 1 && entry->client != nullptr)
            dbglog("remove consumer %.16s from contract %d", entry->client->username, index);
        ++StaleData;
        ContractClient** link = &contract->clients;
        while (*link != nullptr && *link != entry) {
            if ((*link)->next == *link)
                (*link)->next = nullptr;
            else
                link = &(*link)->next;
        }
        if (*link == nullptr) {
            feclog("removed client not found in contract");
            cc = 88;
        } else {
            *link = entry->next;
            if (entry->client != nullptr && entry->client->numContracts > 0)
                --entry->client->numContracts;
            if (contract->nClients > 0)
                --contract->nClients;
            if (entry->blkNum < entry->numBlks)
                contract->nPending = 0;
            delete entry;
        }
        repairChain(contract);
        if (contract->clients != nullptr) {
            int rate = contract->clients->pollingInterval;
            for (const ContractClient* e = contract->clients->next; e != nullptr; e = e->next)
                rate = findpoll(rate, e->pollingInterval);
            contract->pollingInterval = rate;
        }
    }
    ReleaseSystemMutex(hClientTableMutex);
    return cc;
}

int removeClientTableEntry(int index)
{
    if (ClnTbl == nullptr || index < 0 || index >= nconsumers)
        return 63;
    ClnTblEntry* client = ClnTbl[index];
    if (client == nullptr)
        return 66;
    if (vaskDebug > 1)
        dbglog("remove client %.16s", client->username);
    if (ContractList != nullptr)
        removePhantomClientFromContracts(client, "client removed", 0);
    // A connection's send thread that closes its socket looks for the socket's client under the
    // client table's lock alone (it may hold no other): the entry goes under that lock.
    WaitForMutex(hClientTableMutex, -1);
    std::free(client);
    for (int i = index; i + 1 < nconsumers; ++i)
        ClnTbl[i] = ClnTbl[i + 1];
    ClnTbl[--nconsumers] = nullptr;
    ReleaseSystemMutex(hClientTableMutex);
    return 0;
}

int removeClient(ClnTblEntry* client)
{
    for (int i = 0; ClnTbl != nullptr && i < nconsumers; ++i)
        if (ClnTbl[i] == client)
            return removeClientTableEntry(i);
    return 12;
}

void dropClientTableSocket(int sck)
{
    // Most sockets closed are the client side's own, and a thread that closes one may hold the
    // link table: only a server client's socket waits for the tables' locks.
    if (!clientHoldsSocket(sck))
        return;
    // The scheduler walks the clients and the contracts' chains under the kernel mutex alone.
    const vask::ScopedSystemMutex kernel(hSystemKernelMutex);
    const vask::ScopedSystemMutex table(hClientTableMutex);
    if (!kernel.held() || !table.held())
        return;
    for (int i = 0; ClnTbl != nullptr && i < nconsumers; ++i) {
        ClnTblEntry* client = ClnTbl[i];
        if (client == nullptr || client->socket != sck)
            continue;
        client->socket = 0;
        if (ContractList != nullptr && removePhantomClientFromContracts(client, "socket closed", 0) == 0)
            client->numContracts = 0;
    }
    publishContractChanges();
}

int removeContractTableEntry(int index)
{
    if (!validIndex(index))
        return 20;
    Contract* contract = ContractList[index];
    if (contract == nullptr)
        return 66;
    if (contract->sigStatus == 91 && vaskDebug)
        dbglog("remove contract %d (not yet posted)", index);
    // A run of its own thread that ended hands its buffers back first.
    collectOwnThread(contract);
    // The module may still write into the contract's buffers: freeing waits for a later pass.
    if (resourceBusy(contract)) {
        if (vaskDebug)
            dbglog("remove contract %d (eqm still busy)", index);
        if (ownThreadStillRuns(contract) && vaskDebug)
            dbglog("postpone remove contract %d", index);
        return 97;
    }
    if (vaskDebug > 1)
        dbglog("remove contract %d", index);
    releaseRecord(contract);
    return 0;
}

void releaseContractAfterLastCall(Contract* contract)
{
    if (contract == nullptr)
        return;
    // The last call left no run of the record's own out; one that were would keep the buffers
    // it works on, as a run left to its thread does.
    if (!abandonOwnThread(contract))
        collectOwnThread(contract);
    releaseRecord(contract);
}
