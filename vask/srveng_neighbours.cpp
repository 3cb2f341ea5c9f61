#include "vask/almlib.h"
#include "vask/srveng_eqm.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_resources.h"
#include "vask/srvdbase_users.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_flush.h"
#include "vask/srveng_startup.h"
#include "vask/srvdbase.h"
#include "vask/syslib_system.h"

namespace {

// The local alarm settings are the alarm server's; a missing file is no error there.
void loadAlarmSettings()
{
    getAlmSettings();
}

// The administrators are the server database's; a missing file is no error here.
void loadAdmins()
{
    getAdmins();
}

// The warm restart flushes from its own thread: the flush takes the kernel mutex itself.
void flushAll()
{
    flushContractTable();
}

} // namespace

namespace vask {

ServerEngineHooks serverEngineHooks = {getConsumerRequest,
                                       initVaskResources,
                                       loadAdmins,
                                       loadAlarmSettings,
                                       ResetLastMinuteInitialization,
                                       checkTasklist,
                                       stopServerEngine,
                                       flushAll,
                                       SetServerCycleIdle,
                                       _SystemScheduleProperty};

} // namespace vask

