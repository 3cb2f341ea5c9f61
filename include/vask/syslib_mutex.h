#ifndef VASK_SYSLIB_MUTEX_H
#define VASK_SYSLIB_MUTEX_H

// The process-wide set of 33 named recursive mutexes, the two mutexes of each equipment
// module, and the library's counting semaphores. Every handle of the set points from the
// start to a static mutex object of its own; creating the set initialises those objects in
// place.
//
// Which of them guards what, which are held across module calls and callbacks, the order they
// are taken in and which module-callable functions take them: vask/LOCKS.md.

#include <pthread.h>
#include <semaphore.h>

struct ExportListItem;

typedef pthread_mutex_t* MutexHandle;
typedef sem_t* SemaphoreHandle;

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
// Destroys the set but for the client and globals-update mutexes, and the modules' mutexes;
// 152 when it was not created.
int CloseSystemMutexSet();
// Joins the globals and multicast receive threads and destroys the client and
// globals-update mutexes.
int CloseClientMutexSet();
// Creates a module's data-protection and busy mutexes: 0, 20 no module, 135 made already.
int eqmInitMutexSet(ExportListItem* module);
// Initialises the mutex the slot's handle points to as recursive; -1 for no slot.
int InitMutex(MutexHandle* slot);
// -1 for no handle, else the system's result.
int CloseSystemMutex(MutexHandle handle);
// Locks: a negative time waits without limit (at most 11 tries), otherwise at most ms
// milliseconds on the monotonic clock (0: only when free at once). 0 when locked, else the
// error (ETIMEDOUT when the time passed). A null handle succeeds at once.
int WaitForMutex(MutexHandle handle, int ms);
// Unlocks; 0 for a null handle, else the system's result.
int ReleaseSystemMutex(MutexHandle handle);
// The display name of a handle of the set or of a module, "null mutex handle!" or
// "unknown mutex".
const char* getSystemMutexName(MutexHandle handle);
// -1 when the mutex cannot be taken within one system tick, else 0.
int isMutexBusy(MutexHandle handle);
// The state of the 33 mutexes on the console, one line each.
int dumpSemaphores();

// Semaphores: process-private, created with count 0.
extern SemaphoreHandle hNotificationSemaphore;  // "notifier": synchronous calls
extern SemaphoreHandle hSchedulerSemaphore;     // "sched": the scheduler thread
// A new semaphore, or null (logged with the name).
SemaphoreHandle CreateSystemSemaphore(const char* name);
// A negative time waits until posted; otherwise at most ms milliseconds (0: only when
// posted already). 0 when taken, else non-zero.
int WaitForSemaphore(SemaphoreHandle handle, int ms);
int ReleaseSystemSemaphore(SemaphoreHandle handle);
void FreeSystemSemaphore(SemaphoreHandle handle);
// 0, or 81 when the notification semaphore cannot be made.
int initNotifierSemaphore();

#endif
