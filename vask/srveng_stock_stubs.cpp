// interim: every stock and meta handler answers "not implemented" until the server engine's
// handlers of its group are built.
#include "vask/srveng_handlers.h"

namespace {

constexpr int cc_not_implemented = 38;

} // namespace

#define VASK_STOCK_STUB(name) \
    int name(Contract*, void*, void*) \
    { \
        return cc_not_implemented; \
    }

// Properties, stock properties, the server's address and last accesses, failover.
VASK_STOCK_STUB(propsQuery)
VASK_STOCK_STUB(npropsQuery)
VASK_STOCK_STUB(metapropsQuery)
VASK_STOCK_STUB(propStatsQuery)
VASK_STOCK_STUB(stockpropsQuery)
VASK_STOCK_STUB(nstockpropsQuery)
VASK_STOCK_STUB(getSrvAddressParams)
VASK_STOCK_STUB(getLastAccessList)
VASK_STOCK_STUB(failoverStateQuery)

// Alarms, watch tables, filters, annotations and messages.
VASK_STOCK_STUB(alarmsQuery)
VASK_STOCK_STUB(nalarmsQuery)
VASK_STOCK_STUB(alarmDefsQuery)
VASK_STOCK_STUB(nalarmDefsQuery)
VASK_STOCK_STUB(alarmWindowQuery)
VASK_STOCK_STUB(alarmFlush)
VASK_STOCK_STUB(almFilterOuery)
VASK_STOCK_STUB(hstFilterQuery)
VASK_STOCK_STUB(nalarmWatchQuery)
VASK_STOCK_STUB(alarmWatchQuery)
VASK_STOCK_STUB(localAnnotatedCMTQuery)
VASK_STOCK_STUB(localAnnotatedCMTSQuery)
VASK_STOCK_STUB(msgDisplay)

// Server information, statistics, logs and files.
VASK_STOCK_STUB(activityQuery)
VASK_STOCK_STUB(contractsQuery)
VASK_STOCK_STUB(contblQuery)
VASK_STOCK_STUB(clientsQuery)
VASK_STOCK_STUB(getServerSettings)
VASK_STOCK_STUB(getServerStats)
VASK_STOCK_STUB(getServerSckErrors)
VASK_STOCK_STUB(getErrorDescription)
VASK_STOCK_STUB(getAppVersion)
VASK_STOCK_STUB(getVASKVersion)
VASK_STOCK_STUB(getServerOS)
VASK_STOCK_STUB(getServerDescription)
VASK_STOCK_STUB(getServerLocation)
VASK_STOCK_STUB(getServerSubsystem)
VASK_STOCK_STUB(getServerStarttime)
VASK_STOCK_STUB(getServerBaseline)
VASK_STOCK_STUB(getAppDate)
VASK_STOCK_STUB(getSrvManifestPath)
VASK_STOCK_STUB(getSrvCmdLine)
VASK_STOCK_STUB(getSrvCwd)
VASK_STOCK_STUB(getSrvPid)
VASK_STOCK_STUB(getManifest)
VASK_STOCK_STUB(getFecLog)
VASK_STOCK_STUB(getFecLogFile)
VASK_STOCK_STUB(getFecFile)
VASK_STOCK_STUB(getSelfTestFile)
VASK_STOCK_STUB(getFecLogFileList)
VASK_STOCK_STUB(setLogDepth)
VASK_STOCK_STUB(setLogCommands)
VASK_STOCK_STUB(setDebugLevel)

// Access lists, followers, the access lock and remote administration.
VASK_STOCK_STUB(getRegisteredUserList)
VASK_STOCK_STUB(getNumRegisteredUsers)
VASK_STOCK_STUB(addRegisteredUser)
VASK_STOCK_STUB(rmvRegisteredUser)
VASK_STOCK_STUB(getDeniedUserList)
VASK_STOCK_STUB(getAdminsUserList)
VASK_STOCK_STUB(getRegisteredIPNetList)
VASK_STOCK_STUB(getNumRegisteredIPNets)
VASK_STOCK_STUB(addRegisteredIPNet)
VASK_STOCK_STUB(rmvRegisteredIPNet)
VASK_STOCK_STUB(getRegisteredIPXNetList)
VASK_STOCK_STUB(getNumRegisteredIPXNets)
VASK_STOCK_STUB(followersQuery)
VASK_STOCK_STUB(lockAccess)
VASK_STOCK_STUB(srvExit)
VASK_STOCK_STUB(srvReset)
VASK_STOCK_STUB(srvInit)
VASK_STOCK_STUB(srvReex)
VASK_STOCK_STUB(srvIdle)

// History records and server globals.
VASK_STOCK_STUB(nhistoryRecordsQuery)
VASK_STOCK_STUB(historyRecordsQuery)
VASK_STOCK_STUB(historyRecordsAppend)
VASK_STOCK_STUB(globalsRecordsQuery)

// Meta properties: units and limits, history, history read-back, names, descriptions, links and gates.
VASK_STOCK_STUB(HISTQueryFunction)
VASK_STOCK_STUB(HRBQueryFunction)
