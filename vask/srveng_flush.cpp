#include "vask/srveng_flush.h"

#include <sched.h>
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
constexpr int notReady = 29;

double wallSeconds()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

bool ownThreadRuns(const Contract* c)
{
    return c->separateThread && __atomic_load_n(&c->thread, __ATOMIC_ACQUIRE) != 0;
}

// The record is freed below, so a thread of its own must be done with it first: it answers 29
// while it runs, as the scheduler's last call of a contract without clients waits for (a
// thread that could not start answers nothing). An expired contract only returns its last
// data; a thread started for that would outlive the record, so it is answered here.
void lastCall(Contract* c)
{
    if (c->separateThread && c->state != contractActive && !ownThreadRuns(c)) {
        doContract(c, 0);
        return;
    }
    while (doContract(c, -1) == notReady && (!c->separateThread || ownThreadRuns(c)))
        sched_yield();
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
        if (c->state != contractAvailable) {
            c->header.access |= lastCallBit;
            lastCall(c);
        }
        while (c->nClients > 0 && c->clients != nullptr && removeClientFromContract(c->clients, i) == 0) {
        }
        // The table starts again from its first slot: a record left behind would be
        // overwritten, so a freed one goes; one whose module call is still under way stays
        // with its thread.
        if (removeContractTableEntry(i) == 0) {
            delete c;
            ContractList[i] = nullptr;
        }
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
    ReleaseSystemMutex(hSystemKernelMutex);
    return 0;
}
