/*
 * Holds the server's run-time settings as globals with setters and getters. Some setters clamp
 * their value, and those for the work area and global synchronization take effect only before
 * ServerInitialized is set. Flags use -1 for true and 0 for false by default. The environment pass
 * in syslib_paths.cpp writes some of the same globals, so the later of the two wins.
 */
#include "vask/syslib_settings.h"

#include "syslib_neighbours.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_cycle_wake.h"
#include "vask/syslib_log.h"

int gBurstLimit = 1000;
int gCycleDelay = 1;
int gCycleMicroDelay = 0;
int gSystemTick = 10;
int useGlobalSynchronization = -1;

int gCatchConsoleBreak = 0;
int gDieOnAddrInUse = -1;
int gDieOnFecIsAlias = 0;
int gDieOnSocketErrors = -1;
int gDieAnotherDay = 0;
DieFcn dieFunction = nullptr;
std::atomic<int> gIsRunningAsServer{0};
int ServerWaiting = 0;
int ServerInitialized = 0;
int MaxSystemTransportSize = 65535;
int gEqmInitializedIdleState = 0;

// At least one packet is always allowed: 0 and negative values become 1. The value in force is
// returned.
int SetBurstLimit(int packets)
{
    gBurstLimit = packets < 1 ? 1 : packets;
    feclog("burst limit set to %d packets", gBurstLimit);
    return gBurstLimit;
}

int GetBurstLimit()
{
    return gBurstLimit;
}

// Negative delays become 0.
int SetCycleDelay(int milliseconds)
{
    gCycleDelay = milliseconds < 0 ? 0 : milliseconds;
    return gCycleDelay;
}

int GetCycleDelay()
{
    return gCycleDelay;
}

int SetCycleMicroDelay(int microseconds)
{
    gCycleMicroDelay = microseconds <= 0 ? 0 : microseconds;
    return gCycleMicroDelay;
}

int GetCycleMicroDelay()
{
    return gCycleMicroDelay;
}

void SetCatchConsoleBreak(int flag)
{
    gCatchConsoleBreak = flag;
}

int GetCatchConsoleBreak()
{
    return gCatchConsoleBreak;
}

void SetDieOnAddressInUse(int flag)
{
    gDieOnAddrInUse = flag;
}

int GetDieOnAddressInUse()
{
    return gDieOnAddrInUse;
}

void SetDieOnFecIsAlias(int flag)
{
    gDieOnFecIsAlias = flag;
}

int GetDieOnFecIsAlias()
{
    return gDieOnFecIsAlias;
}

void SetDieOnSocketError(int flag)
{
    gDieOnSocketErrors = flag;
}

int GetDieOnSocketError()
{
    return gDieOnSocketErrors;
}

void SetDieAnotherDay(int flag)
{
    gDieAnotherDay = flag;
}

void SetDieFunction(DieFcn function)
{
    dieFunction = function;
}

// The flag is stored before the wake, so that the woken cycle already sees it.
void SetRunAsServer()
{
    gIsRunningAsServer = -1;
    // A cycle that slept as a client's runs the server's passes from now on.
    vask::wakeSystemCycle();
}

void SetServerWaiting(int flag)
{
    ServerWaiting = flag;
}

int GetServerWaiting()
{
    return ServerWaiting;
}

int GetServerInitialization()
{
    return ServerInitialized;
}

// Only sizes above 65536 are taken, and only before initialization: 70000 replaces the default of
// 65535, while 32768 leaves it. The process is marked as a server in either case. The log shows
// the requested size, so callers should use the returned one, which is in force.
int setWorkAreaSize(int size)
{
    constexpr int smallest_replacement = 65536;
    if (!ServerInitialized && size > smallest_replacement)
        MaxSystemTransportSize = size;
    SetRunAsServer();
    feclog("work area set to %d bytes", size);
    if (ServerInitialized)
        feclogEx(1, "work area size setting has no effect");
    return MaxSystemTransportSize;
}

int SetWorkAreaSize(int size)
{
    return setWorkAreaSize(size);
}

int GetWorkAreaSize()
{
    return MaxSystemTransportSize;
}

void SetUseGlobalSynchronization(int flag)
{
    const char* text = flag ? "TRUE" : "FALSE";
    // After initialization the request is logged and dropped, and the caller gets no error.
    if (ServerInitialized) {
        feclog("attempt to set global synchronization to %s after server initialization !", text);
        return;
    }
    useGlobalSynchronization = flag;
    feclog("set global synchronization to %s via API", text);
}

int GetUseGlobalSynchronization()
{
    return useGlobalSynchronization;
}

// Returns null for an unknown module and then changes nothing.
ExportListItem* SetServerIdleState(const char* module, int state)
{
    ExportListItem* item = getExportListItem(module);
    if (item == nullptr)
        return nullptr;
    // The state is cut to 16 bits, so -1 reads back as 65535. The release store pairs with the
    // acquire load in GetServerIdleState.
    __atomic_store_n(&item->idle, static_cast<std::uint16_t>(state), __ATOMIC_RELEASE);
    // One value for the whole process, holding the state set last for whichever module.
    gEqmInitializedIdleState = static_cast<std::uint16_t>(state);
    return item;
}

// An unknown module gives 0, the same as a module whose state is 0.
int GetServerIdleState(const char* module)
{
    const ExportListItem* item = getExportListItem(module);
    return item != nullptr ? __atomic_load_n(&item->idle, __ATOMIC_ACQUIRE) : 0;
}
