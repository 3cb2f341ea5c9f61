// Failover settings and the failover roles that a host program gives its modules.
#include "vask/srvdbase_failover.h"

#include "srvdbase_registration_internal.h"
#include "srvdbase_text.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "runtime/codes.h"

// In milliseconds. A value below 50 is ignored without an error, and the one in force stays.
int foPollingInterval = 1000;
// A count of errors; values below 2 are ignored in the same way.
int foThreshold = 5;

namespace {

constexpr int minimumPollingInterval = 50;
constexpr int minimumThreshold = 2;
constexpr int roleMaster = 1, roleSlave = 2;
using namespace vask::codes;

} // namespace

void SetFailoverPollingInterval(int milliseconds)
{
    if (milliseconds < minimumPollingInterval)
        return;
    foPollingInterval = milliseconds;
    feclog("failover polling interval set to %d msec", milliseconds);
}

void SetFailoverThreshold(int count)
{
    if (count < minimumThreshold)
        return;
    foThreshold = count;
    feclog("failover threshold set to %d error counts", count);
}

int SetFailoverMaster(const char* eqm, const char* failoverName)
{
    // A null name selects INTEQM through getExportListItem.
    ExportListItem* item = getExportListItem(eqm);
    if (item == nullptr)
        return cc_nonexistent_element;
    // The name may be cut to the width of its field. The role is set after it.
    vask::setField(item->failoverName, sizeof item->failoverName, failoverName);
    item->failoverRole = roleMaster;
    return 0;
}

int SetFailoverSlave(const char* eqm, const char* failoverName, const char* masterServer)
{
    ExportListItem* item = getExportListItem(eqm);
    if (item == nullptr)
        return cc_nonexistent_element;
    vask::setField(item->failoverName, sizeof item->failoverName, failoverName);
    vask::setField(item->failoverMasterServer, sizeof item->failoverMasterServer, masterServer);
    item->failoverRole = roleSlave;
    // A slave starts without a registration of the failover name.
    item->nameServerFlags = static_cast<std::int16_t>(item->nameServerFlags | vask::registration::failoverFlag);
    return 0;
}

int GetCurrentFailoverState()
{
    // An empty list reports 0, which a list whose modules all have state 0 reports too.
    if (ExportList == nullptr)
        return 0;
    const int state = ExportList->failoverState;
    // The state counts for the server only if all modules share it: states 1, 1 and 2 give -1. The
    // first difference ends the walk.
    for (const ExportListItem* item = ExportList->next; item != nullptr; item = item->next)
        if (item->failoverState != state)
            return -1;
    return state;
}
