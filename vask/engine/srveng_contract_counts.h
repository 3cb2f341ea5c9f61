#ifndef VASK_ENGINE_SRVENG_CONTRACT_COUNTS_H
#define VASK_ENGINE_SRVENG_CONTRACT_COUNTS_H

// The engine's side of the counts a module reads of the contract table without its hold (the
// words, runtime/syslib_contract_counts.h). A section that changes the contract or client table
// under the kernel mutex marks each contract whose counted fields it changes (its state, clients,
// id, polling interval or module, or the slot itself), and publishes what it marked before it
// lets the mutex go (publishContractChanges, srveng_hooks.h): a request's publishing reads the
// slots it changed, not the whole table. Slots the table gains or loses (ncontracts), and every
// slot of a table put in place of the one published, are published without a mark.

struct Contract;

// Marks the contract's slot for the next publishing; a record that is not the table's at its
// index (a run's copy, a record being made outside the table) marks nothing.
void markContractChanged(const Contract* contract);

// Publishes every slot of the table anew: where the tables are put in place or emptied whole.
void publishContractCounts();

// The table slots the publishing has read since the process started.
long contractSlotsPublished();

#endif
