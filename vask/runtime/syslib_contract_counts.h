#ifndef VASK_SYSLIB_CONTRACT_COUNTS_H
#define VASK_SYSLIB_CONTRACT_COUNTS_H

// The counts and ids a module asks of the server's contract table (GetNumContracts,
// GetNumConsumers, GetNumCallers, GetLastContractId, GetContractAccessRate). With the tables'
// hold had they are read from the table (syslib_contracts.cpp, srvdbase_callers.cpp); without
// it (a module's background task or a run in its own thread that asks while a pass holds the
// kernel mutex) from these whole words, which the engine publishes each time it has changed the
// table (engine/srveng_contract_counts.h). The words live for the process's life, outside the
// records and the table a flush or a stop frees, so a reader without any lock reads nothing
// freed.

// The module names the words keep, for the process's life: a name, once given a slot, keeps it
// (a reader compares it without a lock); the names come from the contracts, which a client asks
// for by module name.
constexpr int publishedModuleNames = 64;
// The table indexes the words keep (the contract table's largest capacity).
constexpr int publishedContractSlots = 0xFFFF;

// What the words hold of one slot of the table: its contract's module name (6 characters, not
// terminated; null for an empty slot), whether it is active, its clients, id and polling interval.
struct CountedContract {
    const char* module = nullptr;
    bool active = false;
    int clients = 0;
    int id = -1;
    int rate = 0;
};

// The engine's writes, the only ones, under the kernel mutex: one slot as it is now (its module's
// counts follow at once, whatever else the slot held before), and the table's used slots and
// totals (all contracts less the expired ones, all clients).
void publishContractSlot(int index, const CountedContract& contract);
void publishContractTotals(int slotsInUse, int contracts, int consumers);

// The words, read without a lock: without a module name (null or empty) all contracts less the
// expired ones, and all clients; with one, its active contracts, and the most clients one of its
// contracts has (a name beyond the words' bound answers -97, busy, while one of its contracts
// may be in the table); the id (-1: none) and polling interval in ms (0: none) of the contract
// at a table index.
int publishedContracts(const char* module);
int publishedConsumers(const char* module);
int publishedContractId(int index);
int publishedAccessRate(int index);

#endif
