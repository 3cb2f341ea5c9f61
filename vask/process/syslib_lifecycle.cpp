// The server start and stop, the reset after the modules were freed, the warm restart, and
// the small process-wide settings and queries.

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/syslib_neighbours.h"
#include "runtime/ttycmd_neighbours.h"
#include "vask/client_contbl.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/almlib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_users.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_startup.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/word_access.h"

std::atomic<int> ServerExitCondition{0};
int _gNeedWarmRestart = 0;
int _gReinitIdleTime = 0;
int gSystemExitCode = 0;
int gSystemUseDataProtection = 0;
SystemHookFcn _preSysIniFcn = nullptr;
SystemHookFcn _postSysIniFcn = nullptr;
std::atomic<int> gServerCycleState{0};
int gEqmSyncLockCount = 0;
int gRequireAcknowledgments = 1;
std::atomic<int> gSystemDataStamp{0};
int gIsDynamicLoad = 0;
int gWarmRestartCountdown = 5;

namespace {

using namespace vask::codes;
constexpr int stoppingStage = 4;
constexpr int startupWaitTicks = 1000;
constexpr int warmRestartCycles = 5;

void callHook(SystemHookFcn fn)
{
    if (fn != nullptr)
        fn();
}

bool isFalse(const char* text)
{
    return text != nullptr && (strcasecmp(text, "FALSE") == 0 || strcasecmp(text, "NO") == 0);
}

int initialiseServer()
{
    fixLocalTimeSettings();
    fixFecRepository();
    getAdmins();
    if (!GetSystemLogging() && FeclogDepth > 0)
        openFeclogRing();
    tzset();
    const int cc = vask::serverEngineHooks.initResources();
    if (cc == 0) {
        getAlmSettings();
        if (gRunServerCycleInSeparateThread)
            gNeedToStartSrvCycleThread = -1;
        ServerInitialized = -1;
    }
    return cc;
}

// A tick's timed lock of each mutex, released when had: a mutex left held by a dead holder
// does not block the restart.
void probeMutexes()
{
    const MutexHandle order[] = {
        hSystemClientMutex, hSystemGlobalsUpdateMutex, hLinkCbMutex, hSystemMCastUpdateMutex, hSystemInitMutex,
        hSystemServerMutex, hSystemKernelMutex, hLinkTblMutex, hXferMutex, hSndMutex, hDpdLinkMutex, hMcaLinkMutex,
        hLwdLinkMutex, hLinkDataMutex, hLinkLstMutex, hTcpBucketMutex, hEnsMutex, hTxMutex, hAttrMutex,
        hGeneralMutex, hSrvTblMutex, hStkAccessMutex, hLinkQueueMutex, hClientTableMutex, hContractTableMutex,
        hLogMutex, hCsvMutex, hMfMutex, hHistoryTableMutex, hHistoryCycleMutex, hAlmTblMutex};
    if (!gSystemMutexSetInitialized)
        return;
    for (MutexHandle handle : order)
        if (WaitForMutex(handle, gSystemTick) == 0)
            ReleaseSystemMutex(handle);
}

void resetModules(int level)
{
    for (ExportListItem* m = ExportList; m != nullptr; m = m->next) {
        // Only its holder can release a module's mutex: a reset probes it, as it probes the
        // data protection.
        if (m->busyMutex != nullptr && WaitForMutex(m->busyMutex, gSystemTick) == 0)
            ReleaseSystemMutex(m->busyMutex);
        if (m->dataProtectionMutex != nullptr && WaitForMutex(m->dataProtectionMutex, gSystemTick) == 0)
            ReleaseSystemMutex(m->dataProtectionMutex);
        if (level > 0) {
            __atomic_store_n(&m->initialized, static_cast<std::int16_t>(0), __ATOMIC_RELEASE);
            __atomic_store_n(&m->idle, static_cast<std::uint16_t>(0), __ATOMIC_RELEASE);
        }
    }
}

void closeClientTable()
{
    if (conTbl.load() == nullptr)
        return;
    CloseClientLinks();
    if (WaitForMutex(hLinkTblMutex, -1) != 0)
        return;
    for (int i = 1; i < nConnectionTableEntries; ++i)
        emptyConTblEntry(i);
    nConnectionTableEntries = vask::loadWord(NameServerLoaded) && !ServerExitCondition ? 1 : 0;
    ReleaseSystemMutex(hLinkTblMutex);
}

void freeResources(int exitProcess)
{
    if (!gSystemMutexSetInitialized)
        return;
    if (nConnectionTableEntries > 0 || nglobals > 0)
        CloseClients(-1);
    // The background tasks end before the kernel mutex is taken: a task may wait for it.
    if (gIsRunningAsServer)
        JoinEQPBackgroundTasks();
    // Up to the console pipe's close: a start meanwhile would open its own, closed here.
    const ServerStopUnderWay stopping;
    if (WaitForMutex(hSystemKernelMutex, -1) == 0) {
        stopServerEngine();
        char pipe[32 + 1] = "";
        if (GetIpcPipeName(pipe) == 0)
            CloseIpcPipe(pipe);
        ReleaseSystemMutex(hSystemKernelMutex);
    }
    if (exitProcess)
        std::exit(gSystemExitCode);
}

} // namespace

int _SystemInit(int foreground)
{
    // A redundant call changes nothing: a stop of the started server may be under way, and its
    // exit condition is what its threads end on. A start while a stop is still freeing what the
    // start would make (the stop took the start back first) would have it freed under the new
    // server: it is refused, as a start that cannot have the server mutex is, and starts no
    // server (the caller asks again once the stop has ended). Read in this order: a stop marks
    // itself before it clears the start.
    if (__atomic_load_n(&ServerInitialized, __ATOMIC_SEQ_CST)) {
        feclog("SystemInit: redundant call to SystemInit() ignored");
        return 0;
    }
    if (serverStopUnderWay()) {
        feclogEx(2, "SystemInit: a stop of the server is under way => cannot initialize");
        return cc_semaphore_error;
    }
    const char* logCommands = std::getenv("FEC_LOG_COMMANDS");
    SetRunAsServer();
    // A stop leaves its exit condition set; a server started again runs.
    ServerExitCondition = 0;
    gServerCycleState = 2;
    if (isFalse(logCommands))
        SetPutCommandsInFeclog(0);
    callHook(_preSysIniFcn);
    foregroundTTY = foreground;
    InitSystemMutexSet();
    if (WaitForMutex(hSystemServerMutex, -1) != 0) {
        feclogEx(2, "SystemInit: cannot acquire SystemServerMutex => cannot initialize");
        return cc_semaphore_error;
    }
    const int cc = initialiseServer();
    ReleaseSystemMutex(hSystemServerMutex);
    callHook(_postSysIniFcn);
    feclog("SystemInit: %.32s", cc2str(cc));
    return cc;
}

void _SystemDelay(int ms)
{
    if (ms >= 0) {
        millisleep(ms);
        return;
    }
    for (;;)
        millisleep(1000);
}

int _SystemStop(int exitProcess)
{
    if (gIsRunningAsServer) {
        for (int tick = 0; tick < startupWaitTicks && !FecIsInitialized(); ++tick) {
            millisleep(gSystemTick);
            YieldThread();
        }
        if (!FecIsInitialized()) {
            feclogEx(3, "Force VASK Server stop due to initialization/termination deadlock.");
            // The deadlocked threads may hold what exit handlers need: end at once, and as a
            // failure, so that a supervisor sees that the stop did not complete.
            std::_Exit(EXIT_FAILURE);
        }
    }
    feclog("Stopping VASK process ...");
    ServerExitCondition = stoppingStage;
    freeResources(exitProcess);
    return 0;
}

int _SystemReset(int level)
{
    if (gIsRunningAsServer)
        feclog("SystemReset called (level %d)", level);
    ReturnToClientCycle = 0;
    ReturnToServerCycle = 0;
    closeClientTable();
    probeMutexes();
    resetSystemCycleThread();
    resetModules(level);
    if (level > 0)
        ResetLastMinuteInitialization();
    gSystemStartupTime = static_cast<std::uint32_t>(vask::wallNow().tv_sec);
    return 0;
}

int SetSystemReinitIdleTime(int seconds)
{
    _gReinitIdleTime = seconds < 0 ? 0 : seconds;
    return _gReinitIdleTime;
}

int SystemReInit(int idleSeconds)
{
    SetSystemReinitIdleTime(idleSeconds);
    _gNeedWarmRestart = -1;
    return 0;
}

void _reinit(int seconds)
{
    if (seconds > 0) {
        feclog("pausing re-initialization for %d seconds", seconds);
        millisleep(seconds * 1000);
    }
    feclog("re-initializing FEC");
    ServerExitCondition = 0;
    callHook(_postSysIniFcn);
    SetServerCycleIdle(0);
    ResetLastMinuteInitialization();
}

void _SystemReInit()
{
    if (gWarmRestartCountdown-- > 0)
        return;
    _gNeedWarmRestart = 0;
    // From this thread: the flush takes the kernel mutex itself.
    flushContractTable();
    SetServerCycleIdle(-1);
    FreeEQPModules();
    freeUserCommands();
    ServerExitCondition = 0;
    for (ExportListItem* m = ExportList; m != nullptr; m = m->next)
        __atomic_store_n(&m->initialized, static_cast<std::int16_t>(0), __ATOMIC_RELEASE);
    callHook(_postSysCycFcn);
    gWarmRestartCountdown = warmRestartCycles;
    gNeedToStartSrvCycleThread = -1;
    if (_gReinitIdleTime > 0)
        reinitCreateThread();
    else
        _reinit(_gReinitIdleTime);
}

void SetPreSystemInitFunction(SystemHookFcn fn)
{
    _preSysIniFcn = fn;
}

void SetPostSystemInitFunction(SystemHookFcn fn)
{
    _postSysIniFcn = fn;
}

void SetSystemCleanupFunction(SystemHookFcn fn)
{
    _postSysCycFcn = fn;
}

int LockEquipmentModules()
{
    if (gEqmSyncLockCount)
        return cc_already_assigned;
    if (WaitForMutex(hSystemServerMutex, -1) != 0)
        return cc_semaphore_blocked;
    gEqmSyncLockCount = -1;
    return 0;
}

int UnlockEquipmentModules()
{
    if (!gEqmSyncLockCount)
        return 0;
    gEqmSyncLockCount = 0;
    return ReleaseSystemMutex(hSystemServerMutex) == 0 ? 0 : cc_semaphore_error;
}

int SystemVersion(unsigned char* version)
{
    static const unsigned char digits[4] = {5, 2, 0, 5};
    if (version != nullptr)
        std::memcpy(version, digits, sizeof digits);
    int packed = 0;
    std::memcpy(&packed, digits, sizeof digits);
    return packed;
}

int SetSystemUserName(const char* name)
{
    if (name == nullptr)
        return cc_argument_list_error;
    std::memset(gUserName, 0, 16);
    std::strncpy(gUserName, name, 16);
    return 0;
}

const char* GetSystemErrorString(int code, char* buffer)
{
    static const char nullPointer[] = "[null pointer passed!]";
    if (buffer == nullptr)
        return nullPointer;
    if (code >= 0 && code < numErr)
        std::snprintf(buffer, 32, "%.31s", erlst[code]);
    else
        std::snprintf(buffer, 32, "%s", "[not a system error code!]");
    return buffer;
}

void SetSystemUseDataProtection(int flag)
{
    gSystemUseDataProtection = flag;
}

int GetSystemUseDataProtection()
{
    return gSystemUseDataProtection;
}

void SetSystemRequireAcknowledgments(int flag)
{
    gRequireAcknowledgments = flag;
}

int GetSystemRequireAcknowledgments()
{
    return gRequireAcknowledgments;
}

void SetSystemDataStamp(int stamp)
{
    gSystemDataStamp = stamp;
}

int MakeSystemDataStamp()
{
    return gSystemDataStamp;
}

int IsServerRunning()
{
    return SystemRunning;
}

int VaskLoadedDynamically()
{
    return gIsDynamicLoad;
}
