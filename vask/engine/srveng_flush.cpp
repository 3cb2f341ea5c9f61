#include "engine/srveng_contract_counts.h"
#include "vask/srveng_flush.h"

#include <sys/time.h>

#include "vask/srveng_contract.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_removal.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"

namespace {

constexpr double refuseSeconds = 5.0;
constexpr int lastCallBit = 0x80;

double wallSeconds()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

} // namespace

int flushContractTable()
{
    // The console and the failover monitor call this from threads of their own: the
    // scheduler and intake walk the same tables under the kernel mutex.
    if (const int cc = WaitForMutex(hSystemKernelMutex, -1))
        return cc;
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        Contract* c = ContractList[i];
        if (c == nullptr)
            continue;
        bool leftToThread = false;
        if (c->state != contractAvailable) {
            c->header.access |= lastCallBit;
            leftToThread = lastContractCall(c);
        }
        while (c->nClients > 0 && c->clients != nullptr && removeClientFromContract(c->clients, i) == 0) {
        }
        // The table starts again from its first slot: a record left behind would be
        // overwritten, so every record goes. After its last call none of its own calls is out,
        // and another record's call of the same module (the module's busy flag, which makes a
        // pass put a removal off) reaches nothing of it. One whose own thread did not come
        // back was left without its buffers, and that thread no longer touches it.
        if (!leftToThread)
            releaseContractAfterLastCall(c);
        delete c;
        ContractList[i] = nullptr;
    }
    ncontracts = nExpiredContracts = 0;
    if (WaitForMutex(hClientTableMutex, -1) == 0) {
        while (nconsumers > 0 && removeClientTableEntry(nconsumers - 1) == 0) {
        }
        ReleaseSystemMutex(hClientTableMutex);
    }
    nconsumers = 0;
    feclog("contract table flushed");
    rejectEarlierThan = wallSeconds() + refuseSeconds;
    publishContractCounts();
    ReleaseSystemMutex(hSystemKernelMutex);
    return 0;
}
