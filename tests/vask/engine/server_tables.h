#ifndef TESTS_VASK_SERVER_TABLES_H
#define TESTS_VASK_SERVER_TABLES_H

// Empties the server's contract and client tables at the end of a test: every contract
// freed with its records, every client removed, the tables freed.

#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_removal.h"

namespace vasktest {

inline void clearServerTables()
{
    for (int i = 0; ContractList != nullptr && i < ncontracts; ++i) {
        if (ContractList[i] == nullptr)
            continue;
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
