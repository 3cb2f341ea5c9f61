/*
 * Creates and operates a fixed set of 33 process-wide recursive pthread mutexes, each reached
 * through a global handle that points at its own static object. The handles hold their addresses
 * from the start, but the objects become recursive only once InitSystemMutexSet has run, so that
 * call belongs before the first lock. WaitForMutex and ReleaseSystemMutex then lock and unlock by
 * handle, take a null handle as success and otherwise return pthread error numbers. One name table
 * drives both the creation loop and the lookup of names for log messages.
 */
#include "vask/syslib_mutex.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>

#include "vask/syslib_log.h"

namespace {

pthread_mutex_t gSystemMutexObjects[33];

// An entry points at the global handle variable, not at the mutex, so creation and name lookup
// both go by the handle's current value.
struct NamedMutex {
    const char* name;
    MutexHandle* handle;
};

// In creation order.
const NamedMutex systemMutexSet[] = {
    {"SystemInitMutex", &hSystemInitMutex},
    {"SystemServerMutex", &hSystemServerMutex},
    {"SystemKernelMutex", &hSystemKernelMutex},
    {"CycleTriggerMutex", &hCycleTriggerMutex},
    {"SystemClientMutex", &hSystemClientMutex},
    {"SystemGlobalsUpdateMutex", &hSystemGlobalsUpdateMutex},
    {"SystemMCastUpdateMutex", &hSystemMCastUpdateMutex},
    {"LinkCbMutex", &hLinkCbMutex},
    {"LinkTblMutex", &hLinkTblMutex},
    {"XferMutex", &hXferMutex},
    {"SndToPeerMutex", &hSndMutex},
    {"DpdLinkMutex", &hDpdLinkMutex},
    {"McaLinkMutex", &hMcaLinkMutex},
    {"LwdLinkMutex", &hLwdLinkMutex},
    {"LinkDataMutex", &hLinkDataMutex},
    {"LinkLstMutex", &hLinkLstMutex},
    {"TcpBucketMutex", &hTcpBucketMutex},
    {"EnsMutex", &hEnsMutex},
    {"TxMutex", &hTxMutex},
    {"AttrMutex", &hAttrMutex},
    {"GeneralMutex", &hGeneralMutex},
    {"SrvTblMutex", &hSrvTblMutex},
    {"StkAccessMutex", &hStkAccessMutex},
    {"LinkQueueMutex", &hLinkQueueMutex},
    {"ClientTableMutex", &hClientTableMutex},
    {"ContractTableMutex", &hContractTableMutex},
    {"LogMutex", &hLogMutex},
    {"DbMutex", &hDbMutex},
    {"CsvMutex", &hCsvMutex},
    {"MfMutex", &hMfMutex},
    {"HistoryTableMutex", &hHistoryTableMutex},
    {"HistoryCycleMutex", &hHistoryCycleMutex},
    {"AlmTableMutex", &hAlmTblMutex},
};
// Only the number of entries is checked. A new mutex needs a larger object array, a handle with an
// index of its own and a row in the table.
static_assert(sizeof systemMutexSet / sizeof systemMutexSet[0] == 33, "one object per handle");

constexpr int lock_tries = 11;

// The first library calls may come from several threads at once; the set is made once.
std::recursive_mutex setCreation;

// Pthread timed locks take an absolute time, not a duration. With ms = 2500 and the clock at 10 s
// 700000000 ns, the sums are 12 s and 1200000000 ns, which the carry turns into 13 s 200000000 ns.
timespec deadlineAfter(clockid_t clock, int ms)
{
    timespec deadline{};
    clock_gettime(clock, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough, as two parts below a second add up to less than two seconds. Without it
    // the lock call would reject the deadline with EINVAL.
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Timed locks run against the monotonic clock, so a wall-clock step neither lengthens nor
// cuts a wait. ThreadSanitizer does not intercept pthread_mutex_clocklock, so its builds
// lock with the intercepted calls on the equivalent wall-clock deadline.
int timedLock(MutexHandle handle, int ms)
{
#if defined(__SANITIZE_THREAD__)
    // A zero wait is a single try; its failure is reported as ETIMEDOUT to match what the timed
    // call returns for a held mutex.
    if (ms == 0)
        return pthread_mutex_trylock(handle) == 0 ? 0 : ETIMEDOUT;
    const timespec deadline = deadlineAfter(CLOCK_REALTIME, ms);
    return pthread_mutex_timedlock(handle, &deadline);
#else
    const timespec deadline = deadlineAfter(CLOCK_MONOTONIC, ms);
    // With ms = 0 the deadline has already come: a free mutex is still taken, a held one gives
    // ETIMEDOUT at once.
    return pthread_mutex_clocklock(handle, CLOCK_MONOTONIC, &deadline);
#endif
}

} // namespace

// Each index equals the handle's row in systemMutexSet. Two handles with the same index would
// silently share one lock.
MutexHandle hSystemInitMutex = &gSystemMutexObjects[0];
MutexHandle hSystemServerMutex = &gSystemMutexObjects[1];
MutexHandle hSystemKernelMutex = &gSystemMutexObjects[2];
MutexHandle hCycleTriggerMutex = &gSystemMutexObjects[3];
MutexHandle hSystemClientMutex = &gSystemMutexObjects[4];
MutexHandle hSystemGlobalsUpdateMutex = &gSystemMutexObjects[5];
MutexHandle hSystemMCastUpdateMutex = &gSystemMutexObjects[6];
MutexHandle hLinkCbMutex = &gSystemMutexObjects[7];
MutexHandle hLinkTblMutex = &gSystemMutexObjects[8];
MutexHandle hXferMutex = &gSystemMutexObjects[9];
MutexHandle hSndMutex = &gSystemMutexObjects[10];
MutexHandle hDpdLinkMutex = &gSystemMutexObjects[11];
MutexHandle hMcaLinkMutex = &gSystemMutexObjects[12];
MutexHandle hLwdLinkMutex = &gSystemMutexObjects[13];
MutexHandle hLinkDataMutex = &gSystemMutexObjects[14];
MutexHandle hLinkLstMutex = &gSystemMutexObjects[15];
MutexHandle hTcpBucketMutex = &gSystemMutexObjects[16];
MutexHandle hEnsMutex = &gSystemMutexObjects[17];
MutexHandle hTxMutex = &gSystemMutexObjects[18];
MutexHandle hAttrMutex = &gSystemMutexObjects[19];
MutexHandle hGeneralMutex = &gSystemMutexObjects[20];
MutexHandle hSrvTblMutex = &gSystemMutexObjects[21];
MutexHandle hStkAccessMutex = &gSystemMutexObjects[22];
MutexHandle hLinkQueueMutex = &gSystemMutexObjects[23];
MutexHandle hClientTableMutex = &gSystemMutexObjects[24];
MutexHandle hContractTableMutex = &gSystemMutexObjects[25];
MutexHandle hLogMutex = &gSystemMutexObjects[26];
MutexHandle hDbMutex = &gSystemMutexObjects[27];
MutexHandle hCsvMutex = &gSystemMutexObjects[28];
MutexHandle hMfMutex = &gSystemMutexObjects[29];
MutexHandle hHistoryTableMutex = &gSystemMutexObjects[30];
MutexHandle hHistoryCycleMutex = &gSystemMutexObjects[31];
MutexHandle hAlmTblMutex = &gSystemMutexObjects[32];

int gSystemMutexSetInitialized = 0;

// Recursive means that a thread holding the mutex can lock it again and owes one unlock per lock.
// Nothing is allocated: the slot must already point at storage, and a null slot or handle gives
// -1. The mutex must not be in use.
int InitMutex(MutexHandle* slot)
{
    if (slot == nullptr || *slot == nullptr)
        return -1;
    pthread_mutexattr_t attr;
    int result = pthread_mutexattr_init(&attr);
    if (result != 0)
        return result;
    result = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (result == 0)
        result = pthread_mutex_init(*slot, &attr);
    pthread_mutexattr_destroy(&attr);
    return result;
}

// The flag is tested under setCreation, so a second caller waits for the first to finish and then
// returns 0. It is set only after the whole table succeeded; the first failure ends the loop and
// its code is returned.
int InitSystemMutexSet()
{
    std::lock_guard<std::recursive_mutex> creating(setCreation);
    if (gSystemMutexSetInitialized)
        return 0;
    for (const NamedMutex& mutex : systemMutexSet) {
        const int result = InitMutex(mutex.handle);
        if (result != 0) {
            feclogEx(2, "init Mutex %s error %d", mutex.name, result);
            return result;
        }
    }
    gSystemMutexSetInitialized = -1;
    feclogEx(0, "system mutexes initialized");
    return 0;
}

// A negative ms waits without limit, zero or more at most that long. A result of 0 means the
// caller holds the mutex and must release it, except for a null handle, where nothing was locked.
int WaitForMutex(MutexHandle handle, int ms)
{
    if (handle == nullptr)
        return 0;
    if (ms >= 0)
        return timedLock(handle, ms);
    int result = 0;
    // The lock call itself blocks while another thread holds the mutex, so a further pass follows
    // an error, not contention. Only the first error is logged, to keep 11 tries from writing 11
    // messages.
    for (int attempt = 0; attempt < lock_tries; ++attempt) {
        result = pthread_mutex_lock(handle);
        if (result == 0)
            return 0;
        if (attempt == 0)
            feclogEx(1, "%s : %.128s", getSystemMutexName(handle), std::strerror(result));
        sched_yield();
    }
    feclogEx(1, "abandon wait after %d retries", lock_tries);
    return result;
}

// Undoes one lock, so a mutex locked twice by a thread stays closed to others until the second
// release. A thread that does not hold it gets EPERM.
int ReleaseSystemMutex(MutexHandle handle)
{
    if (handle == nullptr)
        return 0;
    const int result = pthread_mutex_unlock(handle);
    if (result != 0 && handle != hLogMutex && handle != hDbMutex)
        feclogEx(2, "ReleaseMutex %s failed : %d", getSystemMutexName(handle), result);
    return result;
}

// The result is a string constant and never null, so it can go straight into a %s and must not be
// freed.
const char* getSystemMutexName(MutexHandle handle)
{
    if (handle == nullptr)
        return "null mutex handle!";
    for (const NamedMutex& mutex : systemMutexSet)
        if (*mutex.handle == handle)
            return mutex.name;
    return "unknown mutex";
}
