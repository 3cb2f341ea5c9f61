#ifndef VASK_SRVENG_REMOVAL_H
#define VASK_SRVENG_REMOVAL_H

// Taking clients out of contracts and contracts out of the table. The caller holds the
// system kernel mutex; removeClientTableEntry runs under the client-table mutex its caller
// holds.

#include "vask/iplib_udpcall.h"
#include "vask/srveng_tables.h"

// Takes the client's first entry out of every contract: 0; 66 without a contract table; 132
// when lock is set and the client-table mutex is not had.
int removePhantomClientFromContracts(const ClnTblEntry* client, const char* reason, int lock);
// Takes one entry out of contract index: 0; 63 bad index; 132; 66 no clients; 88 not in the chain.
int removeClientFromContract(ContractClient* entry, int index);
// Takes the single callers out of the contract, unanswered, that have waited for its answer
// longer than a caller waits (the pass's clock, now, in seconds): one whose call is not ready
// would otherwise keep its place in the client table for as long as the call is not ready (a
// run in the contract's own thread may never come back). A caller still waiting has the start
// of its wait noted.
void releaseSingleCallersPastTheirWait(Contract* contract, double now);
// True when the entry was made by another process than the one the client's request in hand
// comes from (otherProcesses of their process ids and words): the process kept for the client,
// or, when the request told no process id (untold), a process that tells none.
bool ofAnotherProcess(const ContractClient* entry, const ClnTblEntry* client, bool untold);
// Ends the client's entries that another process made under the link id and start time that the
// process of the client's request in hand (as ofAnotherProcess) now attaches under: a delivery
// under them would reach the new link as its own. Nothing while the client has no entries of
// another process (otherProcessLinks), which a request that told its process id clears once it
// finds none left.
void endLinksTakenOver(ClnTblEntry* client, bool untold, std::int32_t subId, std::uint32_t startTime);
// Removes a client by pointer: 0, or 12 when it is not in the table.
int removeClient(ClnTblEntry* client);
// Frees a contract slot for reuse: 0; 20 bad index; 66 an empty slot; 97 while the module's
// call for it is under way.
int removeContractTableEntry(int index);
// Frees what a record owns once its last call has come back (lastContractCall answered false),
// and leaves it available. No call of the record's own is out then, so a module still busy
// with another record's call, which makes removeContractTableEntry wait, keeps nothing here.
void releaseContractAfterLastCall(Contract* contract);

#endif
