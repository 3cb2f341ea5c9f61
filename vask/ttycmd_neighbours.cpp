#include "ttycmd_neighbours.h"

#include "vask/syslib_log.h"

// interim: every definition here stands in for its owner until that is built; tables are
// empty, nothing is found, listings print nothing, actions and setters do nothing.

int gAlmCollapseWindow = 100;
int gAlmOscillationWindow = 8;

int findLinkByKeyPrefix(const char*, int)
{
    return -1;
}

const char* getExportedModuleName(int)
{
    return nullptr;
}

int quitServer()
{
    return 0;
}

int ExitEQPModules()
{
    return 0;
}

// interim: no contract table yet; the flush is only reported.
int flushContractTable()
{
    feclog("contract table flushed");
    return 0;
}

int SetAlarmCollapseWindow(int)
{
    return 0;
}

int SetAlarmOscillationWindow(int)
{
    return 0;
}

int RemoveAllAlarms(const char*)
{
    return 0;
}

int dumpAlmManifest(int, int)
{
    return 0;
}

int dumpHistoryManifest(const char*, int)
{
    return 0;
}

int dumpAlmSettings()
{
    return 0;
}
