#ifndef TESTS_VASK_SERVER_TABLES_H
#define TESTS_VASK_SERVER_TABLES_H

// Empties the server's contract and client tables at the end of a test: every contract
// freed with its records, every client removed, the tables freed. A contract whose own thread
// still runs it is freed once that thread has posted its result, as the engine's removal
// waits for it.

#include <sched.h>

#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"
#include "runtime/codes.h"

namespace vasktest {

inline void awaitOwnThread(const Contract* contract)
{
    while (contract->separateThread && __atomic_load_n(&contract->thread, __ATOMIC_ACQUIRE) != 0 &&
           __atomic_load_n(&contract->lastReturnCode, __ATOMIC_ACQUIRE) == vask::codes::cc_call_not_ready)
        sched_yield();
}

inline void clearServerTables()
{
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        if (ContractList[i] == nullptr)
            continue;
        awaitOwnThread(ContractList[i]);
        ContractList[i]->busy = 0;
        removeContractTableEntry(i);
        delete ContractList[i];
        ContractList[i] = nullptr;
    }
    ncontracts = 0;
    while (nconsumers > 0)
        removeClientTableEntry(nconsumers - 1);
    freeServerTables();
}

} // namespace vasktest

#endif
