#ifndef VASK_SRVENG_INTAKE_H
#define VASK_SRVENG_INTAKE_H

// Request intake: every request packet a server receives becomes contracts with their
// callers attached; refusals are answered at once. Runs under the system kernel mutex.

#include "vask/iplib_udpcall.h"
#include "vask/srveng_reqhdr.h"
#include "vask/srveng_tables.h"

extern double rejectEarlierThan;  // cycle seconds before which intake refuses every packet
extern int nDataOutBuffers;       // output buffers a contract keeps (2)

// One packet of length received bytes; requests begin within the first limit bytes. 0, the
// code that ended the whole packet, or 29 (unanswered) while intake is suspended.
int getConsumerRequest(ClnTblEntry* client, unsigned char* packet, int length, int limit);

// Once a server cycle: frees the reassembly slots of inputs whose sender went quiet for more
// than 5 s, and recounts the slots still assembling (nBusyContractProgress).
void CleanupStrandedDatagrams();

// 0 when the input equals the contract's stored input.
int cmpArrayInput(const Contract* contract, const unsigned char* data, int length);
// Stores the input in the contract as the module sees it: 0; 30 a record that points outside
// the input; 74.
int prepArrayInput(Contract* contract, const unsigned char* data, int length);
// 140 (use the channel array) or 180 (use the elevated channel array).
int getMcaPrpCc(const ContractHeader* header);
// -1 when an element caller of a channel array must be sent to the array.
int chkMcaHandshake(const SubReqHdr* header, int level);
// The own-thread value of the contract's property.
int IsPropertyCalledInSeparateThread(Contract* contract);

// One scheduler pass: mode 0 from the server cycle and 2 from the scheduler thread (both take
// the kernel mutex, waiting up to wait ms), 1 for a single call alone in its packet (client
// and contract given; intake holds the mutex). Due contracts are run and their results
// delivered. now, when positive, is the pass's clock (else the system's). 0, or 29 when the
// mutex was not had.
int doScheduler(double* now, int wait, int mode, ClnTblEntry* client, Contract* contract);
// A pass of the scheduler thread's kind (mode 2) that calls only module's contracts: a module's
// schedule runs it in the module's thread, which may hold a lock that another module's thread
// holds while it waits for that module's data protection (a link callback's reception holds the
// link callbacks' mutex, which another module's background task waits for in a synchronous
// call under its protection). The other modules' due contracts are left to the next pass.
int doSchedulerOfModule(double* now, int wait, const ExportListItem* module);
// True while this thread runs a scheduler pass (a module's call inside it included).
bool inSchedulerPass();
// Marks the schedules that a module asked for while the kernel mutex was held elsewhere;
// called by a pass of the scheduler under the kernel mutex. True when one of them names a
// watched property that the schedule would have read at once: the pass has the watch table
// checked once it let the kernel mutex go.
bool markDeferredSchedules();
namespace vask {
// What the scheduler was last handed.
struct SchedulerRecord {
    int calls = 0;
    int mode = 0;
    ClnTblEntry* client = nullptr;
    Contract* contract = nullptr;
};
extern SchedulerRecord schedulerRecord;
} // namespace vask

#endif
