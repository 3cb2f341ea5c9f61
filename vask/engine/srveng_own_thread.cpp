#include "srveng_own_thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "srveng_contract_counts.h"
#include "vask/srvdbase_removal.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_left_runs.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"
#include "serverdb/srvdbase_neighbours.h"

namespace {

bool isRunCopy(const Contract* c)
{
    return c != nullptr && c->ownRun != nullptr && &c->ownRun->work == c;
}

// The copy's own chain, and its callers as they are now: clients leave the record's chain, and
// the client table frees them, while the run goes on. The kernel mutex that the launch runs
// under keeps them in the table meanwhile.
void copyChain(OwnThreadRun* run, const Contract* c)
{
    for (const ContractClient* e = c->clients; e != nullptr; e = e->next != e ? e->next : nullptr) {
        run->chain.push_back(*e);
        run->callers.push_back(e->client != nullptr ? *e->client : ClnTblEntry{});
    }
    for (std::size_t i = 0; i < run->chain.size(); ++i) {
        ContractClient& entry = run->chain[i];
        entry.next = i + 1 < run->chain.size() ? &run->chain[i + 1] : nullptr;
        if (entry.client != nullptr)
            entry.client = &run->callers[i];
    }
    run->work.clients = run->chain.empty() ? nullptr : run->chain.data();
}

// A record with one output buffer has the module write into the cycle's work area, or into the
// buffer that deliveries read: a run out in its own thread writes into a block of its own.
bool giveRunItsOwnOutput(OwnThreadRun* run, const Contract* c)
{
    if (c->noCompare || c->outBuf == nullptr || c->outCapacity <= 0 ||
        (c->deliveryBuf != nullptr && c->outBuf == c->deliveryBuf + c->outCapacity))
        return true;
    run->outBlock = static_cast<unsigned char*>(std::calloc(1, static_cast<std::size_t>(c->outCapacity)));
    if (run->outBlock == nullptr)
        return false;
    run->outBlockBytes = c->outCapacity;
    run->work.outBuf = run->outBlock;
    return true;
}

// What the contract owned and its abandoned run still used.
void freeRunBuffers(OwnThreadRun* run)
{
    Contract& w = run->work;
    std::free(run->outBlock);
    std::free(w.inBuf);
    std::free(w.inStrings);
    if (!w.noCompare) {
        if (run->launchBlock != w.deliveryBuf)
            std::free(run->launchBlock);
        std::free(w.deliveryBuf);
    }
    std::free(w.adjBuf);
    std::free(w.ext);
}

} // namespace

pthread_t launchOwnThread(Contract* c)
{
    auto* run = new OwnThreadRun;
    run->work = *c;
    run->work.ownRun = run;
    run->work.thread = 0;
    run->work.busy = 0;
    // The run writes its own block or its record's: the work area belongs to the cycle.
    run->work.outInWorkArea = 0;
    copyChain(run, c);
    run->stamp = gServerDataTimeStamp;
    run->launchBlock = c->deliveryBuf;
    run->launchSigStatus = c->sigStatus;
    run->launchAccess = c->header.access;
    if (!giveRunItsOwnOutput(run, c)) {
        delete run;
        return 0;
    }
    c->ownRun = run;
    holdModuleForRun(c->eqmEntry);
    const pthread_t handle = clCreateThread(&run->work);
    if (handle == 0) {
        c->ownRun = nullptr;
        releaseModuleOfRun(c->eqmEntry);
        std::free(run->outBlock);
        delete run;
    }
    return handle;
}

bool ownThreadStillRuns(const Contract* c)
{
    return c != nullptr && c->ownRun != nullptr &&
           c->ownRun->phase.load(std::memory_order_acquire) == OwnThreadRun::running;
}

int collectOwnThread(Contract* c)
{
    OwnThreadRun* run = c->ownRun;
    if (run == nullptr || run->phase.load(std::memory_order_acquire) != OwnThreadRun::ended)
        return -1;
    const Contract& w = run->work;
    c->sizeElements = w.sizeElements;
    c->tv_sec = w.tv_sec;
    c->tv_usec = w.tv_usec;
    c->userStamp = w.userStamp;
    c->sysStamp = w.sysStamp;
    std::memcpy(c->statusText, w.statusText, sizeof c->statusText);
    c->isStock = w.isStock;
    c->dataReference = w.dataReference;
    c->adjBuf = w.adjBuf;
    // Only what the run changed: intake may have set these anew meanwhile.
    if (w.sigStatus != run->launchSigStatus)
        c->sigStatus = w.sigStatus;
    if ((run->launchAccess & 0x40) && !(w.header.access & 0x40))
        c->header.access &= static_cast<std::uint8_t>(~0x40);
    // The mark of a run that answered "not ready" as the run left it, as a run in the cycle
    // leaves it: nothing sets it while a run is out, which has not answered yet.
    c->flags = (c->flags & ~0x4) | (w.flags & 0x4);
    if (w.deliveryBuf != run->launchBlock) {
        std::free(run->launchBlock);
        c->deliveryBuf = w.deliveryBuf;
        c->outBuf = w.outBuf;
        c->outCapacity = w.outCapacity;
        c->outInWorkArea = 0;
    }
    // The work area may have moved while the run was out.
    if (c->outInWorkArea)
        c->outBuf = static_cast<unsigned char*>(tmpWorkArea);
    // The output as a run in the cycle would have left it, where the scheduler compares it.
    if (run->outBlock != nullptr && w.outBuf == run->outBlock && c->outBuf != nullptr)
        std::memcpy(c->outBuf, run->outBlock, static_cast<std::size_t>(std::min(run->outBlockBytes, c->outCapacity)));
    std::free(run->outBlock);
    const int code = run->code;
    c->lastReturnCode = code;
    c->ownRun = nullptr;
    __atomic_store_n(&c->thread, pthread_t{}, __ATOMIC_RELEASE);
    delete run;
    return code;
}

bool abandonOwnThread(Contract* c)
{
    OwnThreadRun* run = c->ownRun;
    int phase = OwnThreadRun::running;
    // Counted before the run can see itself abandoned: its end is never counted first. The
    // ticket is the run's before the exchange, which hands it to the run's thread.
    const LeftRun left = noteRunLeftToItsThread();
    if (run != nullptr)
        run->left = left;
    if (run == nullptr ||
        !run->phase.compare_exchange_strong(phase, OwnThreadRun::abandoned, std::memory_order_acq_rel)) {
        noteLeftRunEnded(left);
        return false;
    }
    c->inBuf = nullptr;
    c->inStrings = nullptr;
    c->adjBuf = nullptr;
    c->ext = nullptr;
    c->extSize = 0;
    c->deliveryBuf = c->outBuf = nullptr;
    c->outInWorkArea = 0;
    c->ownRun = nullptr;
    __atomic_store_n(&c->thread, pthread_t{}, __ATOMIC_RELEASE);
    // Without its buffers the record must not run again, whether or not its removal follows now.
    c->state = contractAvailable;
    markContractChanged(c);
    return true;
}

bool isRecordBlockOfRun(const Contract* c, const unsigned char* block)
{
    return isRunCopy(c) && block == c->ownRun->launchBlock;
}

double runDataStamp(const Contract* c)
{
    return isRunCopy(c) ? c->ownRun->stamp : gServerDataTimeStamp;
}

void serveOwnThreadContract(Contract* work)
{
    OwnThreadRun* run = work->ownRun;
    if (!isRunCopy(work)) {
        __atomic_store_n(&work->lastReturnCode, doContract(work, 0), __ATOMIC_RELEASE);
        return;
    }
    ExportListItem* module = work->eqmEntry;  // held since the launch
    run->code = doContract(work, 0);
    int phase = OwnThreadRun::running;
    const bool leftToThread =
        !run->phase.compare_exchange_strong(phase, OwnThreadRun::ended, std::memory_order_acq_rel);
    LeftRun left = 0;
    if (leftToThread) {
        // The contract went away while the run went on: what it owned is the run's to free.
        left = run->left;
        freeRunBuffers(run);
        delete run;
    }
    releaseModuleOfRun(module);
    // Last: what a stop kept for the runs left out may go with this one.
    if (leftToThread)
        noteLeftRunEnded(left);
}
