#ifndef VASK_SYSLIB_MUTEX_H
#define VASK_SYSLIB_MUTEX_H

// The process-wide set of 33 named recursive mutexes. Every handle points from the start to a
// static mutex object of its own; creating the set initialises those objects in place.

#include <pthread.h>

typedef pthread_mutex_t* MutexHandle;

extern MutexHandle hSystemInitMutex, hSystemServerMutex, hSystemKernelMutex,
    hCycleTriggerMutex, hSystemClientMutex, hSystemGlobalsUpdateMutex, hSystemMCastUpdateMutex,
    hLinkCbMutex, hLinkTblMutex, hXferMutex, hSndMutex, hDpdLinkMutex, hMcaLinkMutex,
    hLwdLinkMutex, hLinkDataMutex, hLinkLstMutex, hTcpBucketMutex, hEnsMutex, hTxMutex,
    hAttrMutex, hGeneralMutex, hSrvTblMutex, hStkAccessMutex, hLinkQueueMutex,
    hClientTableMutex, hContractTableMutex, hLogMutex, hDbMutex, hCsvMutex, hMfMutex,
    hHistoryTableMutex, hHistoryCycleMutex, hAlmTblMutex;

extern int gSystemMutexSetInitialized;

// Creates the set once: 0, or the error of the first mutex that could not be made (the set
// then stays not created and the next call tries again).
int InitSystemMutexSet();
// Initialises the mutex the slot's handle points to as recursive; -1 for no slot.
int InitMutex(MutexHandle* slot);
// Locks: a negative time waits without limit, otherwise at most ms milliseconds (0: only
// when free at once). 0 when locked, else the error (ETIMEDOUT when the time passed). A null
// handle succeeds at once.
int WaitForMutex(MutexHandle handle, int ms);
// Unlocks; 0 for a null handle, else the system's result.
int ReleaseSystemMutex(MutexHandle handle);
// The display name of a handle of the set, "null mutex handle!" or "unknown mutex".
const char* getSystemMutexName(MutexHandle handle);

#endif
