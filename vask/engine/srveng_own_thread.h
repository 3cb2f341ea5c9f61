#ifndef VASK_SRVENG_OWN_THREAD_H
#define VASK_SRVENG_OWN_THREAD_H

// A contract run in a thread of its own. The thread works on a copy of the record taken under
// the kernel mutex when it starts, and never touches the record itself: the scheduler, intake
// and delivery go on with the record meanwhile. What the run changed is taken into the record
// under the kernel mutex once the run has ended; a run whose contract went away first is left
// to its thread, which frees what the contract still owned when it ends. The run holds the
// copy's module (eqmEntry) from the launch to its thread's end (holdModuleForRun): a module
// removed meanwhile is freed by that thread, after the run.

#include <pthread.h>

#include <atomic>
#include <vector>

#include "vask/srveng_left_runs.h"

#include "vask/srveng_tables.h"
#include "vask/syslib_clntbl.h"

// What the copy `work` points at while the run is out, and who may free it meanwhile:
// - clients: the run's own chain (`chain`); each entry's client points into `callers`, the
//   clients as they were at the launch. The cycle frees the record's chain entries and the
//   client table's entries at will (a reset connection, a cancel, a flush); the run's copies
//   go with the run only.
// - inBuf, inStrings, ext: the record's input, made with the record and only read after that,
//   by the run and by intake (which compares requests with it). Nobody frees them while the
//   run is out: the record's removal waits for the run (97); a flush that gives up on the run
//   hands them to the run, whose thread frees them when it ends.
// - deliveryBuf, outBuf: at the launch the record's block (`launchBlock`): deliveries read its
//   first buffer, the run writes the module's output into the second. A record with one
//   buffer (the cycle's shared work area, or the buffer deliveries read) has its run write into
//   `outBlock` instead, the run's own, copied to the record's output at the collection and
//   freed then, or by an abandoned run's thread. A run that needs more room makes a block of
//   its own; that block is the run's until it is collected, when the record takes it and
//   `launchBlock` is freed. Nobody else frees the record's block while the
//   run is out: removal waits, a flush hands it to the run as above, and a property buffer set
//   meanwhile waits for the run (97). A property that has a buffer of its own (noCompare) has
//   that buffer as both: the module's, never freed by the engine, and written by the module in
//   the run's thread. No delivery of data is made while the run is out: it waits, still owed,
//   for the collection and goes with the run's result.
// - adjBuf: the record's elements of an adjustable output, or, when the record had none, the
//   run's own until it is collected; freed like the input.
// - eqmEntry, prpEntry: the module's entry and the property's entry of the registry, and what
//   they reach (devices, property lists, the module's function): the engine keeps them, and
//   reuses none of their memory, until the run's thread has ended, through a stop or a warm
//   restart as well.
// - dataReference: the module's own pointer, taken back into the record at the collection.
// - What the run's handler reaches beyond the copy, run by run (gStockProperty[].ownThread and
//   StockModifier[].ownThread, and a module's property registered to run in its own thread).
//   While a run that a flush left to its thread is out, a stop or warm restart frees none of it:
//   it takes the tables out of use and keeps them until the last such run has ended
//   (srveng_left_runs.h); a warm restart's start makes fresh ones beside them.
//   - History meta properties (.HIST .HST .HIST@ .HST@, and .ARCH .ARC .AR with their '@'
//     forms, which answer a redirection): the history table and each record's ring, stamps and
//     redirection, read under hHistoryTableMutex (the ring read, the record copies of the
//     long-term reads and of the depth look-up, the summaries); the long-term files under the
//     history home (text that a start writes only when it changes); the module's property entries and its query
//     functions, through the run's module and the property look-up (which holds the module it
//     reads). The stop takes the table out of use under hHistoryTableMutex, which a read holds
//     only across work in memory, and keeps it; the modules as below.
//   - LOGFILE: the log's ring or fec.log; SRVLOGFILE and SRVBINFILE: files in the log
//     directory through the log services, the administrators list of the access check (freed
//     only with the server's memory at the process's end) and the module entry's callInfo;
//     MANIFEST: fecmf.csv in the address-cache directory. The log's state and the paths are
//     never freed while the process lives; the module entry is the run's.
//   - A module's call: its module, devices and property lists (the run's); any other module it
//     looks up, with its devices and property lists, the saved values, the alarm watch table
//     and the history table, through the module-callable functions; the cycle's work area, if
//     a module kept it. A stop holds every module for the left runs (keepModulesForLeftRuns)
//     and keeps the others; the module's own data are the module's to keep.
//   The runs read no contract or client table (their chain and callers are copies, a run that
//   asks who calls is answered from its copy, and its debug texts name it from its copy's
//   header: contractKeyOf), so those go at a stop as before. A start
//   after the stop makes its history table under the table mutex, where a run finds it.
// - ownRun: this run. The record points at it until it is collected (by the cycle, under the
//   kernel mutex, once the run ended) or abandoned (then the thread deletes it when it ends);
//   `phase` decides between the two.
struct OwnThreadRun {
    enum Phase { running, ended, abandoned };

    Contract work{};                    // the thread's copy of the record
    std::vector<ContractClient> chain;  // a copy of the record's clients, the copy's chain
    std::vector<ClnTblEntry> callers;   // the chain's clients at the launch, entry by entry
    std::atomic<int> phase{running};
    int code = 0;                 // the run's code, once ended
    double stamp = 0;             // the data stamp of the pass that started the run
    unsigned char* launchBlock = nullptr;  // the record's output block when the run started
    // The run's own output area, made at the launch when the record's output is not its block's
    // second buffer (one buffer: the cycle's shared work area, or the buffer deliveries read).
    // Only the run writes it; the collection copies it to the record's output and frees it, an
    // abandoned run's thread frees it.
    unsigned char* outBlock = nullptr;
    std::int32_t outBlockBytes = 0;
    std::int32_t launchSigStatus = 0;
    std::uint8_t launchAccess = 0;
    // Its ticket with the keeper of what stops keep (srveng_left_runs.h), once abandoned: written
    // before the exchange of phase that abandons it, read by the run's thread after its own.
    LeftRun left = 0;
};

// Starts the contract's thread: its handle, or 0 when none started (the contract stays
// without a run).
pthread_t launchOwnThread(Contract* contract);
// Takes an ended run into the record: its code, or -1 when there is no ended run.
int collectOwnThread(Contract* contract);
// Leaves a running thread the contract's buffers and takes the record out of its run, the
// record available: false when the run ended meanwhile (collect it then).
bool abandonOwnThread(Contract* contract);
// True when block is the record's output block that an own thread's copy replaced: it is freed
// when the run is collected, not by the copy.
bool isRecordBlockOfRun(const Contract* contract, const unsigned char* block);

#endif
