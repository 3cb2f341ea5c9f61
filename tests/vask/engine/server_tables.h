#ifndef TESTS_VASK_SERVER_TABLES_H
#define TESTS_VASK_SERVER_TABLES_H

// Empties the server's contract and client tables at the end of a test: every contract
// freed with its records, every client removed, the tables freed. A contract whose own thread
// still runs it is freed once that thread has ended its run, and one whose removal the engine
// refuses (a module call under way elsewhere) once the engine lets it go. Every wait is
// bounded: what is still in use after it stays, and the caller learns of it.

#include <chrono>
#include <cstdio>
#include <thread>

#include "vask/srveng_contract.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"

namespace vasktest {

// Far beyond any run a test makes; a run still out then never ends.
constexpr std::chrono::seconds ownThreadBound{20};

// Whether the contract's own thread ended its run within the bound (at once when none runs).
inline bool awaitOwnThread(const Contract* contract)
{
    const auto end = std::chrono::steady_clock::now() + ownThreadBound;
    while (ownThreadStillRuns(contract)) {
        if (std::chrono::steady_clock::now() >= end) {
            std::fprintf(stderr, "an own thread's run did not end within %lld s\n",
                         static_cast<long long>(ownThreadBound.count()));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// False when a contract's own thread did not end its run: its record stays, with what the
// thread may still use.
inline bool clearServerTables()
{
    bool ended = true;
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        if (ContractList[i] == nullptr)
            continue;
        if (!awaitOwnThread(ContractList[i])) {
            ended = false;
            continue;
        }
        ContractList[i]->busy = 0;
        const auto end = std::chrono::steady_clock::now() + ownThreadBound;
        int cc = 0;
        while ((cc = removeContractTableEntry(i)) == 97 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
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
    return ended;
}

} // namespace vasktest

#endif
