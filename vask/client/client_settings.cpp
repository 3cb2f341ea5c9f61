// The process-wide client switches: plain stores with their range rules.

#include "vask/client_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vask/client_notify.h"
#include "vask/client_recv.h"
#include "vask/clnip.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"

int gAlwaysRetry = -1;
int gUseSynchronousNotification = 0;
int SystemSuppressHeartbeatNotification = -1;
int gClnRecvQueueDepth = 10;
int useMultiThreadedCycler = 0;
int GlobalHeartbeat = 1;
double gSyncTolerance = 0.1;
char gKavroUserName[16 + 1] = "";
std::atomic<int> lastLnkErr{0};
std::atomic<int> lastLnkErrSrc{0};
char gLastStatusString[192 + 1] = "";

namespace {

constexpr double minimumSyncTolerance = 0.1;

// Held over both the name and userNameAsked, so two first requests cannot both fill the name from
// the environment.
std::mutex userNameMutex;
bool userNameAsked = false;

} // namespace

void SetAutoLinkWatchdogs(int flag)
{
    gAutoLinkWatchdogs = flag;
}

void SetAlwaysRetry(int flag)
{
    gAlwaysRetry = flag;
}

int GetAlwaysRetry()
{
    return gAlwaysRetry;
}

void UseMultiThreadedCycler(int flag)
{
    useMultiThreadedCycler = flag;
}

void UseSynchronousNotification(int flag)
{
    gUseSynchronousNotification = flag;
}

void SetGlobalsHeartbeat(int seconds)
{
    // Zero and negative values are ignored and the earlier heartbeat stays.
    if (seconds > 0)
        GlobalHeartbeat = seconds;
}

int GetGlobalsHeartbeat()
{
    return GlobalHeartbeat;
}

void SetClnRecvQueueDepth(int depth)
{
    // Unlike the heartbeat, a negative depth is not ignored: it is stored as 0.
    gClnRecvQueueDepth = depth < 0 ? 0 : depth;
}

int GetClnRecvQueueDepth()
{
    return gClnRecvQueueDepth;
}

void SetSynchronizationTolerance(double seconds)
{
    // Too small a value is dropped, not raised to the minimum: 0.05 after 2.0 leaves 2.0 in force.
    // A NaN fails the comparison and is dropped too.
    if (seconds >= minimumSyncTolerance)
        gSyncTolerance = seconds;
}

double GetSynchronizationTolerance()
{
    return gSyncTolerance;
}

void SetAutoLinkErrorAlarms(int flag)
{
    gAutoLinkErrorAlarms = flag;
}

int GetAutoLinkErrorAlarms()
{
    return gAutoLinkErrorAlarms;
}

// Null clears the name and anything past 16 characters is cut. Clearing it before the first
// GetKavroUserName still lets the environment supply one; clearing it afterwards leaves it empty.
void SetKavroUserName(const char* name)
{
    {
        std::lock_guard<std::mutex> lock(userNameMutex);
        std::snprintf(gKavroUserName, sizeof gKavroUserName, "%.16s", name != nullptr ? name : "");
    }
    feclog("KAVRO username set to %.16s", gKavroUserName);
}

// The name is taken from KAVRO_USER once, when the program set none before the first request.
const char* GetKavroUserName()
{
    std::lock_guard<std::mutex> lock(userNameMutex);
    if (!userNameAsked) {
        // Set even when the variable is missing, so the environment is looked at once and a later
        // change to it has no effect.
        userNameAsked = true;
        const char* value = std::getenv("KAVRO_USER");
        if (gKavroUserName[0] == '\0' && value != nullptr)
            std::snprintf(gKavroUserName, sizeof gKavroUserName, "%.16s", value);
    }
    // Points at the shared buffer, not at a copy: a later SetKavroUserName changes the text the
    // caller holds.
    return gKavroUserName;
}

void SetInterpretConsoleCommands(int flag)
{
    foregroundTTY = flag;
}

int GetInterpretConsoleCommands()
{
    return foregroundTTY;
}

void SetClientBurstLimit(int packets)
{
    if (packets > 0)
        gClientBurstLimit = packets;
}

int SetClientTimeout(int ms)
{
    if (defaultClientTimeout >= 0) {
        // Whole seconds and the remainder are kept apart: 2500 becomes 2 and 500. With a negative
        // defaultClientTimeout neither is touched.
        clientTimeout = ms / 1000;
        clientTimeoutMsec = ms % 1000;
    }
    return clientTimeoutMsec;
}

void SetSuppressHeartbeatNotification(int flag)
{
    SystemSuppressHeartbeatNotification = flag;
}
