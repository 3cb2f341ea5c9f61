/*
 * Starts the server's services in order: control structures and IP server first, then alarms, the
 * stock property index, the scheduler thread and the client side.
 */
#include "vask/srveng_resources.h"

#include "syslib_neighbours.h"
#include "vask/almlib.h"
#include "vask/client_start.h"
#include "vask/errlist.h"
#include "vask/srvdbase_identity.h"
#include "vask/srveng_stock.h"
#include "vask/srvip.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_tasks.h"

namespace {

constexpr int nameUnknown = 108;

} // namespace

int initServerTransport()
{
    feclog("initializing server transport");
    const char* message = "server transport initialized";
    // The IP server is started only once the control structures are registered.
    int cc = initControlStructs();
    if (cc != 0) {
        message = "Cannot map header structures";
    } else {
        feclog("initializing ip subsystem");
        cc = initIPServer();
        if (cc != 0)
            message = "UDP/TCP server failed to initialize";
    }
    feclog("%s : %.32s", message, cc2str(cc));
    return cc;
}

int initVaskServices()
{
    if (gInitVaskServicesDone)
        return 0;
    // Returning before the done flag is set lets a later call try again once the name is
    // registered.
    if (!FecNameRegistered) {
        feclogEx(2, "aborting server initialization : fec name is unknown");
        return nameUnknown;
    }
    feclog("initializing vask services");
    // A transport error does not stop the steps below; its code is handed back at the end.
    const int cc = initServerTransport();
    initAlarmServer();
    makeStockPropXRefTable();
    schCreateThread(nullptr);
    initClient();
    gInitVaskServicesDone = -1;
    gInitVaskServicesDelayed = 0;
    feclog("vask services initialized");
    return cc;
}
