#include "ttycmd_neighbours.h"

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

int freeServerMemory()
{
    return 0;
}

int dumpVersion()
{
    return 0;
}

int dumpBuildInfo()
{
    return 0;
}

int dumpServerTime()
{
    return 0;
}

int dumpRegisteredAdmins()
{
    return 0;
}

int dumpMessageList()
{
    return 0;
}

int dumpConsumerList()
{
    return 0;
}

int dumpConsumerStats(int)
{
    return 0;
}

int dumpContractList()
{
    return 0;
}

int dumpContractStats(int)
{
    return 0;
}

int dumpFollowerList(const char*)
{
    return 0;
}

int dumpFecAddr()
{
    return 0;
}

int dumpEqmList()
{
    return 0;
}

int dumpEqmProperties(const char*)
{
    return 0;
}

int dumpEqmDevices(const char*)
{
    return 0;
}

int dumpMcaDeviceMembers(const char*)
{
    return 0;
}

int dumpEqmHistories(const char*)
{
    return 0;
}

int dumpEqmAlmWatch(const char*)
{
    return 0;
}

int dumpPrpDbaList()
{
    return 0;
}

int dumpSettings()
{
    return 0;
}

int dumpEnv()
{
    return 0;
}

int dumpServerStats()
{
    return 0;
}

int quitServer()
{
    return 0;
}

int ExitEQPModules()
{
    return 0;
}

int flushContractTable()
{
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
