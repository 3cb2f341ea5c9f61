/*
 * Holds process-wide tuning values behind setters that clamp input below the allowed minimum and
 * return the value actually stored.
 */
#include "vask/syslib_settings.h"

#include "vask/syslib_log.h"

int gBurstLimit = 1000;
int gCycleDelay = 1;
int gCycleMicroDelay = 0;
int gSystemTick = 10;
int useGlobalSynchronization = -1;

// Zero and negative limits become 1, so SetBurstLimit(-5) stores and returns 1.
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

int SetCycleDelay(int milliseconds)
{
    gCycleDelay = milliseconds < 0 ? 0 : milliseconds;
    return gCycleDelay;
}

int GetCycleDelay()
{
    return gCycleDelay;
}

// Negative delays become 0.
int SetCycleMicroDelay(int microseconds)
{
    gCycleMicroDelay = microseconds <= 0 ? 0 : microseconds;
    return gCycleMicroDelay;
}

int GetCycleMicroDelay()
{
    return gCycleMicroDelay;
}
