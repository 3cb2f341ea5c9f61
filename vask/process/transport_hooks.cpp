#include "vask/transport_hooks.h"

#include "vask/client_cycle.h"
#include "vask/client_globals.h"
#include "vask/client_recv.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_cycle.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srvip.h"
#include "vask/syslib_system.h"

namespace {

void runServerCycle()
{
    serverCycle();
}

// The scheduler thread's passes run every contract not served by a thread of its own.
void runScheduler(double cycleTime, int tick, int mode)
{
    double now = cycleTime;
    doScheduler(&now, tick, mode, nullptr, nullptr);
}

} // namespace

namespace vask {

// The reception and the client cycle are the client's, the warm restart the lifecycle's, the
// server's sockets and console sessions the server transport's; the server cycle, the
// scheduler, the client table and the own-thread contracts are the server engine's.
TransportHooks transportHooks = {doProcessData,       getGlobalUpdate,       clientCycle,
                                 runServerCycle,      runScheduler,          serveOwnThreadContract,
                                 _reinit,             watchServerSockets,    unwatchServerSockets,
                                 chkIpcClnLst,        dropClientTableSocket};

} // namespace vask

double thisCycleTime = 0;
