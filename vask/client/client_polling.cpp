#include "vask/client_attach.h"
#include "vask/srvdbase.h"

namespace {

// Longer intervals of subscriptions fall onto a fixed grid, so that links to one server
// share the server's schedule.
int gridInterval(int ms)
{
    if (ms < 170)
        return 100;
    if (ms < 250)
        return 200;
    if (ms < 350)
        return 300;
    if (ms < 450)
        return 400;
    if (ms < 750)
        return 500;
    if (ms < 1000)
        return 1000;
    return ms / 1000 * 1000;
}

} // namespace

int makeValidPollingInterval(int ms, int mode)
{
    if (ms <= 0)
        return 1000;
    if ((mode & 0x7) <= 1)
        return ms;
    if (ms < MinPollingRate)
        return MinPollingRate;
    return ms > 100 ? gridInterval(ms) : ms;
}
