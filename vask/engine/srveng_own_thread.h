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

#include "vask/srveng_tables.h"

struct OwnThreadRun {
    enum Phase { running, ended, abandoned };

    Contract work{};                    // the thread's copy of the record
    std::vector<ContractClient> chain;  // a copy of the record's clients, the copy's chain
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
    std::int32_t launchSigStatus = 0, launchFlags = 0;
    std::uint8_t launchAccess = 0;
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
