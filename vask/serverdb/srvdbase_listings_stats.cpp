/*
 * Prints two reports on the terminal: running statistics of the server and client sides, and the
 * current settings. Both read global counters and settings directly and keep nothing, so a report
 * is no single snapshot: values may move between one line and the next. The statistics leave out
 * the block of a side that has no table entries, while the settings are printed in full. The two
 * dump commands only pass on to the output functions, which other code can call as well.
 */
#include <ctime>
#include <sys/socket.h>

#include "srvdbase_listings_internal.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/word_access.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_groups.h"
#include "vask/client_notify.h"
#include "vask/client_recv.h"
#include "vask/client_settings.h"
#include "vask/client_start.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/hstlib_tables.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_listings.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_tables.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_tasks.h"
#include "vask/ttycmd.h"

namespace {

// Anything but 0 counts as set, so a flag holding -1 reads "yes" just as one holding 1.
const char* yesNo(int flag)
{
    return flag != 0 ? "yes" : "no";
}

} // namespace

// The counters come in two kinds: those read with load(), and plain words read through
// vask::loadWord. Other threads may be changing them, so a new line for such a counter should use
// the matching read and not the bare name.
int outputServerStats()
{
    const std::time_t started = static_cast<std::time_t>(gSystemStartupTime);
    // The buffer starts empty, and the ctime text keeps its own newline here, so the format adds
    // none.
    char since[26 + 1] = "";
    ctime_r(&started, since);
    ttyoutput("Running since %s", since);
    ttyoutput("Total TCP requests  : %u\n", TCPcount.load());
    ttyoutput("Total UDP requests  : %u\n", UDPcount.load());
    ttyoutput("Total KBD commands  : %u\n", static_cast<unsigned>(vask::loadWord(CMDcount)));
    ttyoutput("CLN sck RCV Buffers : %d\n", max_clnrcvbuf);
    ttyoutput("CLN sck SND Buffers : %d\n", max_clnsndbuf);
    ttyoutput("SRV sck RCV Buffers : %d\n", max_srvrcvbuf);
    ttyoutput("SRV sck SND Buffers : %d\n", max_srvsndbuf);
    ttyoutput("UDP sck SND Buffers : %d\n", max_udpsndbuf);
    // With gEqmListSize at 0 the whole server block is skipped, from the work area down to the
    // idle flag, and no table is asked for its number of clients or contracts.
    if (gEqmListSize > 0) {
        ttyoutput("Server Work Area    : %u bytes\n", srvWorkAreaSize);
        // Counted under the contract tables' hold (-97 while it cannot be had).
        ttyoutput("Registered clients  : %d\n", GetNumConsumers(nullptr));
        ttyoutput("Registered contracts: %d\n", GetNumContracts(nullptr));
        ttyoutput("Contract misses     : %u\n", vask::loadWord(gContractMisses));
        ttyoutput("Contract delays     : %u\n", vask::loadWord(gContractDelays));
        ttyoutput("Client misses       : %u\n", vask::loadWord(gClientMisses));
        ttyoutput("Client reconnects   : %u\n", vask::loadWord(gClientReconnects));
        ttyoutput("Client retries      : %u\n", vask::loadWord(gClientRetries));
        ttyoutput("Synchronous calls   : %u\n", vask::loadWord(gSingleLinkCount));
        ttyoutput("Bursts              : %u\n", vask::loadWord(gBurstLimitReachedCount));
        ttyoutput("Server Cycle Idle   : %s\n", vask::trueFalse(gServerCycleIdle));
    }
    // The client block depends on the connection table alone, so a process can show both blocks,
    // either one or neither.
    if (nConnectionTableEntries > 0) {
        ttyoutput("Connection arrivals : %u\n", nArrivals.load());
        ttyoutput("Connection timeouts : %u\n", nConnectionTimeouts.load());
        ttyoutput("Incomplete transfers: %u\n", nPartialTransfers.load());
        ttyoutput("Client Work Area    : %u bytes\n", static_cast<unsigned>(clnWorkAreaSize));
        ttyoutput("Client Cycle Idle   : %s\n", vask::trueFalse(gClientCycleIdle));
    }
    // From here on the lines concern the process as a whole and are shown whatever tables exist.
    ttyoutput("System Polling intvl: %d msec\n", gSystemCycleDeadband);
    ttyoutput("System Idle time    : %d msec\n", vask::loadWord(gSystemCycleIdleTime));
    ttyoutput("CPU usage           : %d percent\n", vask::loadWord(AveBusyTime));
    ttyoutput("Average Cycles/sec  : %d Hz\n", vask::loadWord(gCycleCounts));
    ttyoutput("Max Cycles/sec      : %d Hz\n", vask::loadWord(gMaxCycleCounts));
    ttyoutput("Contract Data Stale : %d counts\n", StaleData.load());
    // The cast is needed because a variadic call does no conversion to the int that %d expects.
    ttyoutput("Delivery Stale      : %d counts\n", static_cast<int>(ReturnToServerCycle.load()));
    return 0;
}

int dumpServerStats()
{
    return outputServerStats();
}

// Prints the settings as they stand at the call, in three blocks: server, client and directories.
// Precisions such as %.16s and %.128s bound how much of a text is shown, so a longer path is cut
// to 128 characters.
int outputSettings()
{
    ttyoutput("Server Settings      :");
    ttyoutput("FEC name             : %.16s\n", gFecName);
    ttyoutput("Port offset          : %d\n", gPortOffset);
    ttyoutput("Server Work Area     : %u bytes\n", srvWorkAreaSize);
    ttyoutput("System Cycle interval: %d msec\n", gSystemCycleDeadband);
    ttyoutput("Min Polling interval : %d msec\n", MinPollingRate);
    ttyoutput("Contract tbl capacity: %d items\n", ContractListCapacity);
    ttyoutput("Contract renewal len : %d items\n", gSubRenewalLength);
    ttyoutput("Client tbl capacity  : %d items\n", ClientListCapacity);
    ttyoutput("Req ack. on change   : %s\n", yesNo(gRequireAcknowledgments));
    ttyoutput("Retard cont. removal : %s\n", yesNo(gRetardSingleContractRemoval));
    // Only AF_INET6 reads as IPv6; any other value is shown as IPv4.
    ttyoutput("INET family          : %s\n", gAfInet == AF_INET6 ? "IPv6" : "IPv4");
    ttyoutput("Server Burst Limit   : %d packets\n", gBurstLimit);
    // The delay has two parts that are shown side by side and not summed: 2 and 500 print as "2
    // msec 500 usec".
    ttyoutput("Burst Cycle Delay    : %d msec %d usec\n", gCycleDelay, gCycleMicroDelay);
    ttyoutput("Server Packet MTU    : %d bytes\n", gPacketMtu);
    ttyoutput("TCP maximum msg size : %d bytes (STREAM mode)\n", gMaxTcpMsgSize);
    ttyoutput("TCP tbl capacity     : %d items\n", tcpConTblSize);
    // The number counts blocks, not bytes: a limit of 4 stands for 4 * 16 = 64 KB, and 0 for no
    // limit.
    ttyoutput("TCP Burst Limit      : %d blocks (16-KB blocks; 0 => no burst limit)\n", gTcpBurstLimit);
    ttyoutput("Server Send Buffers  : %d bytes\n", max_srvsndbuf);
    ttyoutput("Server Recv Buffers  : %d bytes\n", max_srvrcvbuf);
    ttyoutput("udp Send Buffers     : %d bytes\n", max_udpsndbuf);
    // For this flag and the task and thread flags below, nonzero picks the first word, so 0 reads
    // as eager, not re-entrant and common.
    ttyoutput("Server Scheduling    : %s\n", gSchedulePropertyLazy != 0 ? "lazy" : "eager");
    ttyoutput("Scheduler interval   : %d msec\n", gSchedulerInterval);
    ttyoutput("Server tasks         : %s\n", gAllowBkgTaskReentrancy != 0 ? "re-entrant" : "not re-entrant");
    ttyoutput("Server cycle thread  : %s\n", gRunServerCycleInSeparateThread != 0 ? "separate" : "common");
    ttyoutput("Transport thread     : %s\n", gRunTransportInSeparateThread != 0 ? "separate" : "common");
    ttyoutput("Transport Ceiling    : %u bytes\n", gTransportCeiling);
    ttyoutput("Allow remote exit    : %s\n", yesNo(gAllowRemoteExit));
    ttyoutput("Allow remote init    : %s\n", yesNo(gAllowRemoteInit));
    ttyoutput("Allow remote reset   : %s\n", yesNo(gAllowRemoteReset));
    ttyoutput("Client Settings      :");
    ttyoutput("Client Work Area     : %u bytes\n", static_cast<unsigned>(clnWorkAreaSize));
    ttyoutput("Connect. tbl capacity: %d items\n", gConTblCapacity);
    ttyoutput("Client Burst Limit   : %d packets\n", gClientBurstLimit);
    ttyoutput("Client Send Buffers  : %d bytes\n", max_clnsndbuf);
    ttyoutput("Client Recv Buffers  : %d bytes\n", max_clnrcvbuf);
    ttyoutput("Client Recv Queue    : %d items\n", gClnRecvQueueDepth);
    ttyoutput("use loopback addr    : %s\n", yesNo(gUseLoopback));
    ttyoutput("use watchdog links   : %s\n", yesNo(gAutoLinkWatchdogs));
    ttyoutput("allow common links   : %s\n", yesNo(allowCommonLinks));
    ttyoutput("retry on timeout     : %s\n", yesNo(gAlwaysRetry));
    ttyoutput("callbacks suspended  : %s\n", yesNo(GetSuspendCallbacks()));
    ttyoutput("Directory Settings   :");
    ttyoutput("VASK HOME            : %.128s\n", vaskHomePath);
    ttyoutput("FEC HOME             : %.128s\n", fecDbPath);
    ttyoutput("FEC LOG              : %.128s\n", gFeclogPath);
    ttyoutput("HISTORY HOME         : %.128s\n", arcDbPath);
    // The startup directory may be null, and a null must not reach %s, so a fallback text takes
    // its place.
    const char* directory = SystemGetStartupDirectory();
    ttyoutput("WORKING DIRECTORY    : %.128s\n", directory != nullptr ? directory : "(unknown)");
    return 0;
}

int dumpSettings()
{
    return outputSettings();
}
