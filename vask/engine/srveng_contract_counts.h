#ifndef VASK_ENGINE_SRVENG_CONTRACT_COUNTS_H
#define VASK_ENGINE_SRVENG_CONTRACT_COUNTS_H

// The counts and ids a module asks of the contract table (GetNumContracts, GetNumConsumers,
// GetNumCallers, GetLastContractId, GetContractAccessRate). With the tables' hold had they are
// read from the table; without it (a module's background task or a run in its own thread that
// asks while a pass holds the kernel mutex) from whole words that the engine publishes each
// time it has changed the table. The words live for the process's life, outside the records
// and the table a flush or a stop frees, so a reader without any lock reads nothing freed.

// The module names the words keep, for the process's life: a name, once given a slot, keeps it
// (a reader compares it without a lock); the names come from the contracts, which a client asks
// for by module name.
constexpr int publishedModuleNames = 64;

// Recounts and publishes. Every section that changes the contract or client table calls it
// under the kernel mutex before it lets that go (the only writer of the words).
void publishContractCounts();

// Without a module name (null or empty): all contracts less the expired ones, and all clients;
// with one: its active contracts, and the most clients one of its contracts has. Published
// words keep a bounded number of module names: a name beyond them answers -97 (busy) without
// the hold while one of its contracts is in the table.
int countContracts(const char* module);
int countConsumers(const char* module);

// The id (-1: none) and polling interval in ms (0: none) of the contract at a table index.
int contractIdAt(int index);
int accessRateAt(int index);

#endif
