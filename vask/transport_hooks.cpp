#include "vask/transport_hooks.h"

#include "vask/client_recv.h"

// interim: the defaults stand in for the owners until they are built; each is safe to reach.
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

int noServerSockets(pollfd*, int start, int)
{
    return start;
}

void noSessions(pollfd*, int)
{
}

void noClientTable(int)
{
}

} // namespace

namespace vask {

TransportHooks transportHooks = {doProcessData, dropGlobals, idleCycle, idleCycle,    idleScheduler, serveNothing,
                                 noReinit,   noServerSockets, noSessions, noClientTable};

} // namespace vask

double thisCycleTime = 0;
