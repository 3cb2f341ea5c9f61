/*
 * Holds process-wide server settings and the setters that force numbers into their permitted range
 * before storing them.
 */
#include "vask/srvdbase.h"

int MinPollingRate = 20;
int gAllowRemoteManagement = 0;
int gLogFileAllowScan = 0;
int ignoreCommonDbFiles = 0;
// interim: the server registration fills it.
char gDeviceContext[32 + 1] = "";

int SetMinimumAllowedPollingInterval(int milliseconds)
{
    // Bounds are 10 and 1000 ms: 5 is stored as 10, 5000 as 1000, and the stored value is
    // returned.
    MinPollingRate = milliseconds < 10 ? 10 : milliseconds > 1000 ? 1000 : milliseconds;
    return MinPollingRate;
}

void SetAllowRemoteManagement(int flag)
{
    gAllowRemoteManagement = flag;
}

void SetLogFileAllowScan(int level)
{
    gLogFileAllowScan = level < 0 ? 0 : level > 2 ? 2 : level;
}

int GetLogFileAllowScan()
{
    return gLogFileAllowScan;
}
