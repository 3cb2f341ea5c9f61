/*
 * Holds process-wide server settings together with the functions that set and read them. Many
 * setters store their argument as given, with any nonzero value meaning on and -1 the usual form
 * of true. Others limit the value or adjust a second setting with it: the minimum polling interval
 * and the system cycle deadband pull each other along, and the renewal length determines its
 * multiplier. The stand-alone flag can be changed only before the server is initialized.
 */
#include "vask/srvdbase.h"

#include <cstdio>

#include "srvdbase_neighbours.h"
#include "vask/addrtbl.h"
#include "vask/clnip.h"
#include "vask/srvdbase_config.h"
#include "vask/srveng_attach.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/ttycmd.h"

int MinPollingRate = 20;
int gCycleDeadbandFixed = 0;
int gAllowRemoteExit = 0;
int gAllowRemoteInit = 0;
int gAllowRemoteReset = 0;
int gLogFileAllowScan = 1;
int ignoreCommonDbFiles = 0;
int gAutoAdjustWorkAreaSize = -1;
int MaxNumGCasts = 100;
int GCastTblCapacity = 100;
int gRejectOverloadedMetaProperties = 0;
int gEnforceMcaAccess = -1;
int gSchedulerInterval = 0;
int gSubRenewalLength = 60;
int gSubRenewalMultiplier = 1;
int enforceMcaAcquisition = 0;
int gSynchronizeContracts = -1;
int gRetardSingleContractRemoval = -1;
int gAllowBkgTaskReentrancy = 0;
long long appmktime = 0;
char appmkversion[64 + 1] = "1.00.0000";
char gDeviceContext[32 + 1] = "";

namespace {

constexpr int shortestPollingInterval = 10;
constexpr int longestPollingInterval = 1000;
constexpr int shortestRenewal = 60;
constexpr int longestRenewal = 32767;
constexpr int largestRenewalMultiplier = 500;

// Expects low to be no greater than high; both limits are themselves allowed values.
int clamp(int value, int low, int high)
{
    return value < low ? low : value > high ? high : value;
}

} // namespace

int SetMinimumAllowedPollingInterval(int milliseconds)
{
    // The interval is held to 10 to 1000 ms, and the deadband may not stay above it. With a
    // deadband of 50, a request for 5 gives an interval of 10 and lowers the deadband to 10. The
    // return value is the interval in force, not the one asked for.
    MinPollingRate = clamp(milliseconds, shortestPollingInterval, longestPollingInterval);
    feclog("minimum allowed polling interval set to %d", MinPollingRate);
    if (MinPollingRate < gSystemCycleDeadband) {
        feclog("adjust system cycle deadband from %d to %d", gSystemCycleDeadband, MinPollingRate);
        gSystemCycleDeadband = MinPollingRate;
        // Marks the deadband as set by a call; a deadband that needed no change leaves the mark
        // alone.
        gCycleDeadbandFixed = -1;
    }
    return MinPollingRate;
}

int GetMinimumAllowedPollingInterval()
{
    return MinPollingRate;
}

void SetSystemCycleDeadband(int milliseconds)
{
    feclog("set system cycle deadband from %d to %d", gSystemCycleDeadband, milliseconds);
    gSystemCycleDeadband = milliseconds;
    gCycleDeadbandFixed = -1;
    // The opposite direction of SetMinimumAllowedPollingInterval: a longer deadband raises the
    // interval to match. The 1000 ms limit is not applied here, so a deadband of 1500 makes the
    // interval 1500.
    if (MinPollingRate < milliseconds) {
        feclog("adjust minimum allowed polling interval from %d to %d", MinPollingRate, milliseconds);
        MinPollingRate = static_cast<std::uint16_t>(milliseconds);
    }
}

int GetSystemCycleDeadband()
{
    return gSystemCycleDeadband;
}

void SetAllowRemoteManagement(int flag)
{
    gAllowRemoteExit = gAllowRemoteInit = gAllowRemoteReset = flag;
}

int GetAllowedRemoteManagement()
{
    // Reports -1 when at least one of the three permissions is on, so the flag given to
    // SetAllowRemoteManagement does not come back as it was: 1 is read as -1.
    return gAllowRemoteExit || gAllowRemoteInit || gAllowRemoteReset ? -1 : 0;
}

void SetLogFileAllowScan(int level)
{
    // Out-of-range levels are moved to the nearest limit: 5 becomes 2 and -1 becomes 0.
    gLogFileAllowScan = clamp(level, 0, 2);
}

int GetLogFileAllowScan()
{
    return gLogFileAllowScan;
}

void SetIgnoreCommonFiles(int flag)
{
    ignoreCommonDbFiles = flag;
}

int GetIgnoreCommonFiles()
{
    return ignoreCommonDbFiles;
}

void SetConfigurationCoded(int flag)
{
    gVaskConfigurationCoded = flag;
}

int GetConfigurationCoded()
{
    return gVaskConfigurationCoded;
}

void SetInitializeIdle(int flag)
{
    gEqmInitializedIdleState = flag;
}

void SetAutoAdjustWorkAreaSize(int flag)
{
    gAutoAdjustWorkAreaSize = flag;
}

void SetGCastTableCapacity(int capacity)
{
    // A negative capacity is ignored, zero is accepted. The value goes to MaxNumGCasts, while
    // GetGCastTableCapacity reads GCastTblCapacity.
    if (capacity >= 0)
        MaxNumGCasts = capacity;
}

int GetGCastTableCapacity()
{
    return GCastTblCapacity;
}

void SetRejectOverloadedMetaProperties(int flag)
{
    gRejectOverloadedMetaProperties = flag;
}

int GetRejectOverloadedMetaProperties()
{
    return gRejectOverloadedMetaProperties;
}

void SetEnforceMultiChannelAccess(int flag)
{
    gEnforceMcaAccess = flag;
}

int GetEnforceMultiChannelAccess()
{
    return gEnforceMcaAccess;
}

void SetSchedulerInterval(int milliseconds)
{
    gSchedulerInterval = milliseconds;
}

int GetSchedulerInterval()
{
    return gSchedulerInterval;
}

// A warm restart sets it in the system cycle's thread while the server cycle reads it: whole
// words.
void SetServerCycleIdle(int flag)
{
    __atomic_store_n(&gServerCycleIdle, flag, __ATOMIC_RELEASE);
}

int GetServerCycleIdle()
{
    // The acquire load pairs with the release store in SetServerCycleIdle, so a thread that sees
    // the new flag also sees what was written before it.
    return __atomic_load_n(&gServerCycleIdle, __ATOMIC_ACQUIRE);
}

void SetSystemSubscriptionRenewalLength(int length)
{
    // Kept before the overwrite, because the link counters are reset only when the length in force
    // gets shorter.
    const int previous = gSubRenewalLength;
    gSubRenewalLength = clamp(length, shortestRenewal, longestRenewal);
    // Whole multiples of 60, rounded down: 150 gives 2. The longest length, 32767, would give 546
    // and is held to 500.
    gSubRenewalMultiplier = clamp(gSubRenewalLength / shortestRenewal, 1, largestRenewalMultiplier);
    if (gSubRenewalLength < previous)
        resetLinkCounters();
    feclog("set subscription renewal length to %d", gSubRenewalLength);
}

int GetSystemSubscriptionRenewalLength()
{
    return gSubRenewalLength;
}

void SetEnforceMcaAcquisition(int flag)
{
    enforceMcaAcquisition = flag;
}

int GetEnforceMcaAcquisition()
{
    return enforceMcaAcquisition;
}

void SetSystemSynchronizeContracts(int flag)
{
    gSynchronizeContracts = flag;
}

int GetSystemSynchronizeContracts()
{
    return gSynchronizeContracts;
}

void SetRetardSingleContractRemoval(int flag)
{
    gRetardSingleContractRemoval = flag;
}

int GetRetardSingleContractRemoval()
{
    return gRetardSingleContractRemoval;
}

void SetAllowBackgroundTaskReentrancy(int flag)
{
    gAllowBkgTaskReentrancy = flag;
}

int GetAllowBackgroundTaskReentrancy()
{
    return gAllowBkgTaskReentrancy;
}

int GetAllowNetworkAddressResolution()
{
    return gAllowNetworkAddressResolution;
}

void SetAppDate(long long seconds)
{
    appmktime = seconds;
}

void SetAppVersion(int major, int minor, int build)
{
    // Pads to the form of the default text: 1, 2, 3 becomes "1.02.0003".
    std::snprintf(appmkversion, sizeof appmkversion, "%d.%02d.%04d", major, minor, build);
}

int SetStandAlone(int flag)
{
    // After initialization the request is refused with 135 and the flag keeps its value.
    if (ServerInitialized) {
        feclogEx(1, "setting stand-alone via API refused as it has not effect");
        return 135;
    }
    gSystemRunningStandAlone = flag;
    return 0;
}

int IsStandAlone()
{
    return gSystemRunningStandAlone;
}
