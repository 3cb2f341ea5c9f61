#include "vask/syslib_mutex.h"

#include <atomic>
#include <initializer_list>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>

#include "fixed_text.h"

#include "syslib_neighbours.h"
#include "vask/syslib_thread.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

pthread_mutex_t gSystemMutexObjects[33];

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
static_assert(sizeof systemMutexSet / sizeof systemMutexSet[0] == 33, "one object per handle");

constexpr int lock_tries = 11;

// The first library calls may come from several threads at once; the set is made once.
std::recursive_mutex setCreation;

// Timed locks run against the monotonic clock, so a wall-clock step neither lengthens nor
// cuts a wait. ThreadSanitizer does not intercept pthread_mutex_clocklock, so its builds
// lock with the intercepted calls on the equivalent wall-clock deadline.
int timedLock(MutexHandle handle, int ms)
{
    // A free mutex is taken without reading the clock for a deadline.
    if (pthread_mutex_trylock(handle) == 0)
        return 0;
    if (ms == 0)
        return ETIMEDOUT;
#if defined(__SANITIZE_THREAD__)
    const timespec deadline = vask::realtimeDeadline(ms);
    return pthread_mutex_timedlock(handle, &deadline);
#else
    const timespec deadline = vask::monotonicDeadline(ms);
    return pthread_mutex_clocklock(handle, CLOCK_MONOTONIC, &deadline);
#endif
}

bool setCreationRunning = false;

void destroyModuleMutexes()
{
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        if (item->busyMutex != nullptr)
            CloseSystemMutex(item->busyMutex);
        if (item->dataProtectionMutex != nullptr)
            CloseSystemMutex(item->dataProtectionMutex);
        item->busyMutex = nullptr;
        item->dataProtectionMutex = nullptr;
    }
}

} // namespace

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

namespace {

// The set stands: set once it is made, cleared as its close begins (both under setCreation).
// Every table access of a call asks for the set, nearly always long after it was made.
std::atomic<bool> setStanding{false};

constexpr int setSize = sizeof gSystemMutexObjects / sizeof gSystemMutexObjects[0];

// This thread's holds of each mutex of the set, recursive ones counted: all that a forked child
// has of the set's holds, since the parent's other threads, and their holds with them, do not
// go on in it.
thread_local int holdsOfThisThread[setSize] = {};

int* holdsHere(MutexHandle handle)
{
    const auto at = reinterpret_cast<std::uintptr_t>(handle);
    const auto first = reinterpret_cast<std::uintptr_t>(&gSystemMutexObjects[0]);
    if (at < first || at >= first + sizeof gSystemMutexObjects)
        return nullptr;
    return &holdsOfThisThread[(at - first) / sizeof gSystemMutexObjects[0]];
}

// In a forked child, where only the forking thread runs: a mutex that another thread of the
// parent held at the fork (a client pass across its poll, a reader in its attach, a receiver in
// its callbacks) would stay held for good, and the start, stop and calls of the child wait for
// the mutexes without limit or for their bounds. Each mutex of the set is made anew and the
// forking thread's own holds are taken again: a recursive mutex knows its holder by the
// thread's id, which the kernel gives anew in the child, so even the forking thread's holds
// would not be its own any more.
void takeOverTheSetInAChild()
{
    if (!setStanding.load())
        return;
    for (int i = 0; i < setSize; ++i) {
        MutexHandle handle = &gSystemMutexObjects[i];
        InitMutex(&handle);
        for (int hold = 0; hold < holdsOfThisThread[i]; ++hold)
            pthread_mutex_lock(handle);
    }
}

// Registered as the library is loaded: every fork after it has the handler.
[[maybe_unused]] const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, takeOverTheSetInAChild);

} // namespace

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

namespace {

// Makes the set under the creation lock: 0, -1 when it stood already, or the failing mutex's
// code. A failure is logged here: the log finds no set then and takes no log mutex.
int createSystemMutexSet()
{
    std::lock_guard<std::recursive_mutex> creating(setCreation);
    if (gSystemMutexSetInitialized)
        return -1;
    // A log written while the set is made must not try to create it again.
    if (setCreationRunning)
        return 152;
    setCreationRunning = true;
    initNotifierSemaphore();
    for (const NamedMutex& mutex : systemMutexSet) {
        const int result = InitMutex(mutex.handle);
        if (result != 0) {
            feclogEx(2, "init Mutex %s error %d", mutex.name, result);
            setCreationRunning = false;
            return result;
        }
    }
    gSystemMutexSetInitialized = -1;
    setStanding.store(true, std::memory_order_release);
    gStockResourceBusy = 0;
    setCreationRunning = false;
    return 0;
}

} // namespace

int InitSystemMutexSet()
{
    if (setStanding.load(std::memory_order_acquire))
        return 0;
    // The log of a set made takes the log mutex, which a writer of the log holds when it
    // makes sure of the set: the creation lock is not held then.
    const int result = createSystemMutexSet();
    if (result == -1)
        return 0;
    if (result == 0)
        feclogEx(0, "system mutexes initialized");
    return result;
}

int CloseSystemMutexSet()
{
    std::lock_guard<std::recursive_mutex> creating(setCreation);
    if (!gSystemMutexSetInitialized)
        return 152;
    setStanding.store(false, std::memory_order_release);
    FreeSystemSemaphore(hSchedulerSemaphore);
    hSchedulerSemaphore = nullptr;
    FreeSystemSemaphore(hNotificationSemaphore);
    hNotificationSemaphore = nullptr;
    const MutexHandle order[] = {
        hSystemMCastUpdateMutex, hLinkCbMutex, hSystemInitMutex, hSystemServerMutex,
        hSystemKernelMutex, hCycleTriggerMutex, hLinkTblMutex, hXferMutex, hSndMutex,
        hDpdLinkMutex, hMcaLinkMutex, hLwdLinkMutex, hLinkDataMutex, hLinkLstMutex,
        hTcpBucketMutex, hEnsMutex, hTxMutex, hAttrMutex, hGeneralMutex, hSrvTblMutex,
        hStkAccessMutex, hLinkQueueMutex, hClientTableMutex, hContractTableMutex, hLogMutex,
        hDbMutex, hCsvMutex, hMfMutex, hHistoryTableMutex, hHistoryCycleMutex, hAlmTblMutex};
    for (MutexHandle handle : order)
        CloseSystemMutex(handle);
    destroyModuleMutexes();
    gSystemMutexSetInitialized = 0;
    gStockResourceBusy = 0;
    return 0;
}

int CloseClientMutexSet()
{
    for (pthread_t* thread : {&hGlbThread, &hMcstThread})
        joinSharedThread(thread, -1);
    CloseSystemMutex(hSystemClientMutex);
    CloseSystemMutex(hSystemGlobalsUpdateMutex);
    return 0;
}

int eqmInitMutexSet(ExportListItem* module)
{
    if (module == nullptr) {
        feclogEx(2, "eqmInitMutexSet: non existent element");
        return 20;
    }
    const vask::FieldText<8> name(module->localName);
    feclog("%.6s : intializing Equipment module mutex set", name.c_str());
    if (_gNeedWarmRestart)
        return 0;
    if (module->dataProtectionMutex != nullptr) {
        feclog("%.6s : eqmInitMutexSet: mutex set already initialized", name.c_str());
        return 135;
    }
    std::memset(&module->dataProtectionMutexObject, 0, sizeof module->dataProtectionMutexObject);
    module->dataProtectionMutex = &module->dataProtectionMutexObject;
    int result = InitMutex(&module->dataProtectionMutex);
    if (result != 0) {
        module->dataProtectionMutex = nullptr;
        feclogEx(2, "%.6s : Cannot create Data Protection Mutex: error %d", name.c_str(), result);
        return result;
    }
    std::memset(&module->busyMutexObject, 0, sizeof module->busyMutexObject);
    module->busyMutex = &module->busyMutexObject;
    result = InitMutex(&module->busyMutex);
    if (result != 0) {
        module->busyMutex = nullptr;
        feclogEx(2, "%.6s : Cannot create Eqm Busy Mutex: error %d", name.c_str(), result);
        return result;
    }
    feclog("%.6s : Equipment module mutex set initialized", name.c_str());
    return 0;
}

int CloseSystemMutex(MutexHandle handle)
{
    return handle == nullptr ? -1 : pthread_mutex_destroy(handle);
}

namespace {

int lockWithin(MutexHandle handle, int ms)
{
    if (ms >= 0)
        return timedLock(handle, ms);
    // A free mutex is taken at once.
    if (pthread_mutex_trylock(handle) == 0)
        return 0;
    int result = 0;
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

} // namespace

int WaitForMutex(MutexHandle handle, int ms)
{
    if (handle == nullptr)
        return 0;
    const int result = lockWithin(handle, ms);
    if (result == 0)
        if (int* holds = holdsHere(handle))
            ++*holds;
    return result;
}

int ReleaseSystemMutex(MutexHandle handle)
{
    if (handle == nullptr)
        return 0;
    const int result = pthread_mutex_unlock(handle);
    if (result == 0)
        if (int* holds = holdsHere(handle))
            --*holds;
    // The log and database mutexes fail silently: their failure would be logged under them.
    if (result != 0 && !ServerExitCondition && handle != hLogMutex && handle != hDbMutex)
        feclogEx(2, "ReleaseMutex %s failed : %d", getSystemMutexName(handle), result);
    return result;
}

const char* getSystemMutexName(MutexHandle handle)
{
    if (handle == nullptr)
        return "null mutex handle!";
    for (const NamedMutex& mutex : systemMutexSet)
        if (*mutex.handle == handle)
            return mutex.name;
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        if (handle == item->dataProtectionMutex)
            return "DataProtectionMutex";
        if (handle == item->busyMutex)
            return "EqmBusyMutex";
    }
    return "unknown mutex";
}

int isMutexBusy(MutexHandle handle)
{
    if (WaitForMutex(handle, gSystemTick) != 0)
        return -1;
    ReleaseSystemMutex(handle);
    return 0;
}

int dumpSemaphores()
{
    struct Row {
        const char* label;
        MutexHandle handle;
    };
    const Row rows[] = {
        {"system kernel        : ", hSystemKernelMutex}, {"recv globals         : ", hSystemGlobalsUpdateMutex},
        {"server init          : ", hSystemInitMutex}, {"server cycle         : ", hSystemServerMutex},
        {"client table         : ", hClientTableMutex}, {"contract table       : ", hContractTableMutex},
        {"addr table list      : ", hSrvTblMutex}, {"link table           : ", hLinkTblMutex},
        {"stock property access: ", hStkAccessMutex}, {"client transfer      : ", hXferMutex},
        {"send to peer         : ", hSndMutex}, {"link table queue     : ", hLinkQueueMutex},
        {"link table list      : ", hLinkLstMutex}, {"link dependency list : ", hDpdLinkMutex},
        {"mca link list        : ", hMcaLinkMutex}, {"link watchdog list   : ", hLwdLinkMutex},
        {"link data protection : ", hLinkDataMutex}, {"history table        : ", hHistoryTableMutex},
        {"history cycle        : ", hHistoryCycleMutex}, {"alarm table          : ", hAlmTblMutex},
        {"client cycle         : ", hSystemClientMutex}, {"recv mcast updates   : ", hSystemMCastUpdateMutex},
        {"link callback        : ", hLinkCbMutex}, {"cycle trigger        : ", hCycleTriggerMutex},
        {"tcp bucket           : ", hTcpBucketMutex}, {"ens access           : ", hEnsMutex},
        {"trivial sync link    : ", hTxMutex}, {"attribute access     : ", hAttrMutex},
        {"system calloc        : ", hGeneralMutex}, {"log file             : ", hLogMutex},
        {"db file              : ", hDbMutex}, {"csv file             : ", hCsvMutex},
        {"manifest             : ", hMfMutex},
    };
    static_assert(sizeof rows / sizeof rows[0] == 33, "one line per mutex of the set");
    InitSystemMutexSet();
    for (const Row& row : rows) {
        // Printing takes the log mutex itself, so its state is read first.
        const char* state = isMutexBusy(row.handle) ? "BUSY" : "FREE";
        ttyoutput("%s%s", row.label, state);
    }
    return 0;
}
