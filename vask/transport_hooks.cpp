#include "vask/transport_hooks.h"

#include "vask/client_recv.h"
#include "vask/srveng_hooks.h"
#include "vask/srvip.h"

// interim: the defaults below stand in for the owners until they are built; each is safe to
// reach.
namespace {

void dropGlobals(SckAddr*, unsigned char*, int)
{
}

void idleCycle()
{
}

void idleScheduler(double, int, int)
{
}

void serveNothing(Contract*)
{
}

void noReinit(int)
{
}

} // namespace

namespace vask {

// The server's sockets and console sessions come from the server transport; the client
// table is the server engine's (interim there).
TransportHooks transportHooks = {doProcessData,  dropGlobals,           idleCycle,    idleCycle,
                                 idleScheduler,  serveNothing,          noReinit,     addServerSocketsToSet,
                                 chkIpcClnLst,   dropClientTableSocket};

} // namespace vask

double thisCycleTime = 0;
