#ifndef VASK_SRVENG_CONTRACT_H
#define VASK_SRVENG_CONTRACT_H

// One run of a contract: a stock property, a meta property answered by its modifier or the
// module's own call, with the output prepared before and post-processed after the call.

#include <cstdint>

#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"

// Bits a run's code carries beside its low 12 bits: a signal waiting in sigStatus, a
// delivered size that changed, a code that goes out with valid data.
constexpr int contractSignalPending = 0x1000;
constexpr int contractSizeChanged = 0x2000;
constexpr int contractWithData = 0x4000;

// -1 (default): the output is zeroed before a module call; 0: a short answer's tail is.
extern int SystemPresetMemory;
// Set while a stock write runs (with hStkAccessMutex held).
extern int gStockResourceBusy;

// Runs the contract once; scheduled is non-zero unless its own thread runs it. The code with
// the bits above; a handler's negative answer is 4.
int doContract(Contract* contract, int scheduled);
// The last call of a contract whose record is freed next (no clients left, or the table
// flushed): returns false once no thread of its own still uses the record; true after
// lastContractCallWaitMs with a thread still out, which is left the contract's buffers to
// free: the record, without them and available, is its caller's to free. A call that answers
// 29 is made again meanwhile; an own thread's run that ended with 29 is not. An expired
// contract without a running thread only returns its last data: none is started for it.
constexpr int lastContractCallWaitMs = 2000;
bool lastContractCall(Contract* contract);
// What an own thread does with the copy of the record its run works on: runs it and hands the
// code to the scheduler.
void serveOwnThreadContract(Contract* contract);
// True while the contract's own thread has not ended its run.
bool ownThreadStillRuns(const Contract* contract);
// The server's data stamp a run takes: that of the pass that started it for an own thread's run.
double runDataStamp(const Contract* contract);
// Calls a stock or modifier handler: its code, or 29 while another stock write runs.
int callStk(Contract* contract, void* out, void* in, StockHandler handler);
// Recomputes every client's delivery sizes for the code: the output bytes without status.
int renegotiateContract(Contract* contract, int code);
// Masks an integer output in place (as booleans: 1 where all mask bits are set): the count,
// the format for one that cannot be gated, 0 for no data.
int gateOutputData(void* data, int count, int format, std::uint32_t mask, int asBoolean);
// "(EQM)/DEVICE[PROPERTY]" of ContractList[index] into buffer (256 bytes; the calling thread's
// own for null), or "--non existent--". It reads the table: under the kernel mutex only.
const char* getContractKey(char* buffer, int index);
// The same of a record or of a run's copy of it, from its own header: a run in its own thread
// names its contract by this, since the table's slot may hold another record by then.
const char* contractKeyOf(char* buffer, const Contract* contract);
// Clears the contract's and its module's status texts before a module call.
void zeroEqmStatus(Contract* contract);
// -1 when a started call has been pending for about the contract's polling interval.
int isLateResponding(const Contract* contract);

#endif
