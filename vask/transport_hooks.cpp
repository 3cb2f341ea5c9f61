#include "vask/transport_hooks.h"

#include "vask/client_cycle.h"
#include "vask/client_globals.h"
#include "vask/client_recv.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_hooks.h"
#include "vask/srvip.h"
#include "vask/syslib_system.h"

// interim: the defaults below stand in for the owners until they are built; each is safe to
// reach.
namespace {

void idleCycle()
{
}

void idleScheduler(double, int, int)
{
}

} // namespace

namespace vask {

// The reception and the client cycle are the client's, the warm restart the lifecycle's, the
// server's sockets and console sessions the server transport's; the client table and the
// own-thread contracts are the server engine's (the table interim there).
TransportHooks transportHooks = {doProcessData,  getGlobalUpdate,       clientCycle,  idleCycle,
                                 idleScheduler,  serveOwnThreadContract, _reinit,      addServerSocketsToSet,
                                 chkIpcClnLst,   dropClientTableSocket};

} // namespace vask

double thisCycleTime = 0;
