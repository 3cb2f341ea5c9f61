#include "srveng_resources.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "serverdb/srvdbase_neighbours.h"
#include "vask/client_triggers.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_globals.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_listings.h"
#include "vask/srvdbase_server.h"
#include "vask/srveng_gcast.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srveng_settings.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"

int gAnswerAddressResolution = 0;
int gInitVaskServicesDelayed = 0;
std::time_t gServerStartTime = 0;

namespace {

using namespace vask::codes;
constexpr int leastBurstLimit = 10;
constexpr unsigned smallTransport = 65535;

// The wire carries host order: a big-endian host cannot talk to its peers.
void chkEndian()
{
    if (!isBigEndianHost()) {
        feclog("%s %s", "UNIX", "host is little endian");
        return;
    }
    const char* problem = "MAJOR PROBLEM: big-endian host linked with link-endian library!";
    if (dieFunction != nullptr)
        dieFunction(problem);
    std::printf("%s\n", problem);
    std::fflush(stdout);
    if (!gDieAnotherDay)
        std::exit(1);
    gDieAnotherDay = 0;
}

// The clock and the network come first: every wait of the start counts in ticks, and the
// network settings say whether this server is on its own.
void readHostSettings()
{
    gSystemTick = getClockTickMilliseconds();
    initIpFromEnv();
    // Without a name server there is no central alarm server or cycler to reach either.
    if (gSystemRunningStandAlone)
        gIgnoreCentralServices = -1;
}

void logVersion()
{
    const LibraryVersion v = libraryVersion();
    feclog("VERSION : %d.%02d.%04d", v.major, v.minor, v.revision);
    feclog("BUILD ID: %d", vaskBuildId);
    feclog("OS      : %s", "UNIX");
}

const char* logScanText(int level)
{
    return level <= 0 ? "NONE" : level == 1 ? "FEC directories" : "FULL";
}

// A transport larger than the work area takes a work area of its size.
void sizeWorkArea()
{
    const unsigned transport = MaxSystemTransportSize > 0 ? static_cast<unsigned>(MaxSystemTransportSize) : 0;
    if (srvWorkAreaSize > smallTransport && transport > smallTransport && srvWorkAreaSize < transport)
        srvWorkAreaSize = transport;
}

// A variable that is set reads as true for "TRUE", "YES" or "ON" in any case; unset: null.
const bool* envFlag(const char* name, bool* value)
{
    const char* text = std::getenv(name);
    if (text == nullptr)
        return nullptr;
    *value = strcasecmp(text, "TRUE") == 0 || strcasecmp(text, "YES") == 0 || strcasecmp(text, "ON") == 0;
    return value;
}

void readStartupEnvironment()
{
    if (const char* text = std::getenv("VASK_BURSTLIMIT")) {
        const int packets = std::atoi(text);
        gBurstLimit = packets < leastBurstLimit ? leastBurstLimit : packets;
    }
    bool on = false;
    if (envFlag("VASK_NETWORKADDRESS_RESOLUTION", &on))
        gAnswerAddressResolution = on ? -1 : 0;
    if (envFlag("VASK_USE_GLOBAL_SYNCHRONIZATION", &on)) {
        useGlobalSynchronization = on ? -1 : 0;
        feclog("set global synchronization to %s via environment", on ? "TRUE" : "FALSE");
    }
    if (envFlag("VASK_USE_CYCLE_TRIGGER", &on)) {
        useCycleTrigger = on ? -1 : 0;
        feclog("Use Cycle Trigger set to %s via environment", on ? "TRUE" : "FALSE");
    }
    if (const char* text = std::getenv("FEC_MAXIMUM_NUM_CONTRACTS"))
        SetContractListCapacity(std::atoi(text));
}

int allocateWorkArea()
{
    // Kept over a restart of the start-up while it holds the size asked for: a larger one may
    // have been made since.
    if (tmpWorkArea != nullptr && static_cast<unsigned>(tmpWorkAreaSize) >= srvWorkAreaSize)
        return 0;
    void* area = std::calloc(1, srvWorkAreaSize);
    if (area == nullptr) {
        feclogEx(2, "Temp Work Space: insufficient memory");
        return cc_out_of_server_memory;
    }
    std::free(tmpWorkArea);
    tmpWorkArea = area;
    tmpWorkAreaSize = static_cast<int>(srvWorkAreaSize);
    return 0;
}

int allocateTables()
{
    if (allocServerTables() != 0) {
        feclogEx(2, "Contract Table: insufficient memory");
        return cc_out_of_server_memory;
    }
    feclog("Contract Table: reserved space for %d entries", ContractListCapacity);
    feclog("Client Table: reserved space for %d entries", ClientListCapacity);
    if (canSendGlobals && allocGCastTable() != 0) {
        feclogEx(2, "Globals List: insufficient memory");
        return cc_out_of_server_memory;
    }
    return 0;
}

// What the server reads at start; each reader logs its own trouble and a missing file is
// no error here.
void readConfiguration()
{
    getFecInfoList();
    GetAliasTable(nullptr);
    getRegisteredExports("exports.csv", nullptr);
    getFecName();
    getRegUsrsFromFile(nullptr, nullptr, nullptr, &gDeniedUsersList, "denyuser.csv", "DENIED", nullptr);
}

} // namespace

int initVaskResources()
{
    chkEndian();
    readHostSettings();
    readStartupEnvironment();
    logVersion();
    sizeWorkArea();
    feclog("Work Area: %u", srvWorkAreaSize);
    feclog("Temp Size: %u", srvWorkAreaSize);
    feclog("FEC: is running multi-threaded");
    feclog("FEC HOME : [%.128s]", fecDbPath);
    feclog("Allowed Log File Scanning : %s", logScanText(gLogFileAllowScan));
    gServerStartTime = std::time(nullptr);
    if (const int cc = allocateWorkArea())
        return cc;
    // A process that only acts as a client keeps no server tables.
    if (MaxNumClients < 1)
        return 0;
    if (const int cc = allocateTables())
        return cc;
    readConfiguration();
    if (FecNameRegistered)
        return initVaskServices();
    gInitVaskServicesDelayed = -1;
    feclog("delaying system initialization");
    return 0;
}
