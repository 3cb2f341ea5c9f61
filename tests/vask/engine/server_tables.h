#ifndef TESTS_VASK_SERVER_TABLES_H
#define TESTS_VASK_SERVER_TABLES_H

// Empties the server's contract and client tables at the end of a test: every contract
// freed with its records, every client removed, the tables freed. A contract whose own thread
// still runs it is freed once that thread has ended its run, and one whose removal the engine
// refuses (a module call under way elsewhere) once the engine lets it go.

#include <sched.h>

#include <chrono>
#include <cstdio>

#include "vask/srveng_contract.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"

namespace vasktest {

inline void awaitOwnThread(const Contract* contract)
{
    while (ownThreadStillRuns(contract))
        sched_yield();
}

inline void clearServerTables()
{
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        if (ContractList[i] == nullptr)
            continue;
        awaitOwnThread(ContractList[i]);
        ContractList[i]->busy = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int cc = 0;
        while ((cc = removeContractTableEntry(i)) == 97 && std::chrono::steady_clock::now() < end)
            sched_yield();
        // A record still refused stays, and leaks where the leak checker sees it: its buffers
        // may still be in use.
        if (cc == 97) {
            std::fprintf(stderr, "contract %d is still busy: left\n", i);
            continue;
        }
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
