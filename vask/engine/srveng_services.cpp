#include "srveng_resources.h"

#include <pthread.h>

#include "serverdb/srvdbase_registration_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/almlib.h"
#include "vask/client_settings.h"
#include "vask/client_start.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/srveng_stock.h"
#include "vask/srvip.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_tasks.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
constexpr int shortestPolling = 10;
constexpr const char* serviceModule = "_SRV__";

// The scheduler thread the services started; joined when the servers close.
pthread_t schedulerThread = 0;

// The cycle runs no faster than the shortest polling interval allowed.
void settlePolling()
{
    if (MinPollingRate < shortestPolling)
        MinPollingRate = shortestPolling;
    if (!gCycleDeadbandFixed)
        gSystemCycleDeadband = MinPollingRate;
}

} // namespace

int RegisterLocalServiceModule()
{
    if (const int cc = RegisterEquipmentModule("NETWORK", serviceModule, 0, nullptr, nullptr, nullptr, 0, nullptr))
        return cc;
    ExportListItem* item = getExportListItem(serviceModule);
    if (item == nullptr)
        return cc_nonexistent_element;
    // Answered on the network by every server: never sent to the name server.
    item->nameServerFlags = vask::registration::allDone;
    return 0;
}

int initServerTransport()
{
    feclog("initializing server transport");
    const char* message = "server transport initialized";
    int cc = initControlStructs();
    if (cc != 0) {
        message = "Cannot map header structures";
    } else {
        feclog("initializing ip subsystem");
        cc = initIPServer();
        if (cc != 0)
            message = "UDP/TCP server failed to initialize";
        else if (!gRunServerCycleInSeparateThread)
            // The client's reception must not wait in a pass of the cycle that serves too.
            SetClientTimeout(0);
    }
    feclog("%s : %.32s", message, cc2str(cc));
    return cc;
}

void joinSchedulerThread()
{
    if (schedulerThread == 0)
        return;
    // A module served on the scheduler thread that stops the server cannot wait for itself.
    if (pthread_equal(schedulerThread, pthread_self()))
        pthread_detach(schedulerThread);
    else
        pthread_join(schedulerThread, nullptr);
    schedulerThread = 0;
}

int initVaskServices()
{
    if (__atomic_load_n(&gInitVaskServicesDone, __ATOMIC_ACQUIRE))
        return 0;
    if (!FecNameRegistered) {
        feclogEx(2, "aborting server initialization : fec name is unknown");
        return cc_tcp_host_not_resolved;
    }
    feclog("initializing vask services");
    forgetLastAllowedClient();
    getSrvIPAddr();
    if (gAnswerAddressResolution)
        RegisterLocalServiceModule();
    const int cc = initServerTransport();
    initAlarmServer();
    makeStockPropXRefTable();
    settlePolling();
    schedulerThread = schCreateThread(nullptr);
    initClient();
    __atomic_store_n(&gInitVaskServicesDone, -1, __ATOMIC_RELEASE);
    gInitVaskServicesDelayed = 0;
    const char* owner = whoami(nullptr);
    feclog("Caller ID: %.16s, Owner %.16s", gUserName, owner);
    feclog("vask services initialized");
    return cc;
}
