#include "vask/srveng_settings.h"

#include <cstdio>

#include "vask/clnip.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"

// Whether the server cycle has a thread of its own, and whether a scheduled property waits
// for the scheduler's next run instead of being called at once.
int gRunServerCycleInSeparateThread = 0;
int gSchedulePropertyLazy = 0;
int useCycleTrigger = -1;
// The longest polling interval (ms) and the dead band of the system and server cycles.
int MaxPollingRate = 1000;
int gSystemCycleDeadband = 10;

namespace {

constexpr int outputBuffers = 2;

char globalsType[8 + 1] = "";

} // namespace

void SetServerTransportCeiling(int bytes)
{
    const int ceiling = bytes < MaxSystemTransportSize ? MaxSystemTransportSize : bytes;
    gTransportCeiling = static_cast<unsigned>(ceiling);
    feclog("server transport ceiling set to %d bytes", ceiling);
}

int GetServerTransportCeiling()
{
    return static_cast<int>(gTransportCeiling);
}

// Deliveries compare the new output with the last one delivered: two buffers are what
// they rely on.
int SetNumberDataOutputBuffers(int)
{
    nDataOutBuffers = outputBuffers;
    return outputBuffers;
}

int GetNumberDataOutputBuffers()
{
    return nDataOutBuffers;
}

void SetTcpBurstLimit(int blocks)
{
    gTcpBurstLimit = blocks;
}

int GetTcpBurstLimit()
{
    return gTcpBurstLimit;
}

void SetGlobalsType(const char* type)
{
    if (type != nullptr)
        std::snprintf(globalsType, sizeof globalsType, "%.8s", type);
}

const char* GetGlobalsType()
{
    return globalsType;
}

void SetUseCycleTrigger(int flag)
{
    useCycleTrigger = flag ? -1 : 0;
    feclog("Use Cycle Trigger set to %s", flag ? "ON" : "OFF");
}

int GetUseCycleTrigger()
{
    return useCycleTrigger;
}
