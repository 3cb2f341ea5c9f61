#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "srvip_internal.h"
#include "dblib_lock.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/word_access.h"
#include "vask/csvlib_text.h"
#include "vask/dblib_addr.h"
#include "vask/iplib_nets.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

int gPortOffset = 0;
int tcpSrvSck = 0, tcpStrmSck = 0, dbgSrvSck = 0, udpSrvSck = 0, netSrvSck = 0;
int gInitIPServicesDone = 0;
int gStartupDebug = -1;
SrvSckEntry* tcpSckTbl = nullptr;
int nTCPsck = 0, tcpConTblSize = 32;
SrvSckEntry* dbgSckTbl = nullptr;
int nDBGsck = 0, dbgConTblSize = 5;

namespace vask::srvip {

int tcpTableCapacity = 0;
int dbgTableCapacity = 0;

int familyTransport(int ipv4Kind)
{
    if (gAfInet != AF_INET6)
        return ipv4Kind;
    switch (ipv4Kind) {
    case transportTCP: return transportTCP6;
    case transportUDP: return transportUDP6;
    case transportSTREAM: return transportSTREAM6;
    case transportDBGPIPE: return transportDBGPIPE6;
    default: return ipv4Kind;
    }
}

bool isConnectionKind(int transport)
{
    return (transport & connectionTransports) != 0;
}

} // namespace vask::srvip

namespace {

constexpr int listen_backlog = 16;
constexpr int sync_buffer_bytes = 4096;
constexpr int port_retry_ms = 10;
constexpr int port_release_wait_ms = 1000;
using namespace vask::codes;
constexpr const char* step_prefix = "initIPServer() : ";

// A failed step of the UDP sockets: its name and port, and the system's error number.
struct SocketFailure {
    const char* step = nullptr;
    int port = 0;
    int error = 0;
};

bool setOption(int sck, int level, int name, const void* value, socklen_t length)
{
    return setsockopt(sck, level, name, value, length) == 0;
}

// Broadcast on, the multicast hop limit, and multicasts through the configured own address
// as the group joins use it.
const char* prepareRequestSocket(int sck)
{
    const int on = 1;
    if (!setOption(sck, SOL_SOCKET, SO_BROADCAST, &on, sizeof on))
        return "opt BROADCAST";
    if (gAfInet == AF_INET6) {
        const int hops = gtMCastTTL;
        if (!setOption(sck, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops))
            return "opt MULTICAST";
        return nullptr;
    }
    const unsigned char ttl = static_cast<unsigned char>(gtMCastTTL);
    if (!setOption(sck, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl))
        return "opt MULTICAST";
    if (gtEthrAddr[0] != '\0') {
        in_addr own{};
        std::memcpy(&own, tEthrAddr, sizeof own);
        if (!setOption(sck, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own))
            return "opt MULTICAST";
    }
    return nullptr;
}

// A poll of another thread (the server cycle's pass, the client cycle's watch) that held a
// socket when a stop took it out keeps the socket, and its port, until it wakes, which the
// stop's shutdown makes it do at once: a start right after the stop tries a port in use again
// for a while. opened() says whether the try made its socket.
template <typename Open, typename Opened>
void openOncePortIsFree(Open open, Opened opened)
{
    for (int waited = 0;; waited += port_retry_ms) {
        open();
        if (opened() || errno != EADDRINUSE || waited >= port_release_wait_ms)
            return;
        millisleep(port_retry_ms);
    }
}

// Opens a datagram socket into slot, which takes it whole once it is made.
int setupServerUdpSocket(int* slot, int port, int receiveSize, int sendSize)
{
    int cc = 0;
    openOncePortIsFree(
        [&] {
            int sck = vask::loadWord(*slot);
            cc = setupUdpSocket(&sck, gAfInet, port, -1, receiveSize, sendSize);
            vask::storeWord(*slot, sck);
        },
        [&] { return cc == 0; });
    return cc;
}

int openTcpListener(int basePort)
{
    int sck = 0;
    openOncePortIsFree([&] { sck = setupTcpServerSocket(gAfInet, basePort); }, [&] { return sck > 0; });
    return sck;
}

bool openUdpSockets(SocketFailure* failure)
{
    const int requestPort = gtUDPPort + gPortOffset;
    if (setupServerUdpSocket(&udpSrvSck, requestPort, max_srvrcvbuf, max_srvsndbuf) != 0) {
        *failure = {"init udpSrvSck", requestPort, errno};
        return false;
    }
    if (const char* step = prepareRequestSocket(vask::loadWord(udpSrvSck))) {
        *failure = {step, requestPort, errno};
        return false;
    }
    if (gRespondToServiceRequests &&
        setupServerUdpSocket(&netSrvSck, gtNetSrvPort, sync_buffer_bytes, sync_buffer_bytes) != 0) {
        *failure = {"init netSrvSck", gtNetSrvPort, errno};
        return false;
    }
    if (openSyncSocket() != 0) {
        *failure = {"init udpSyncSck", 0, errno};
        return false;
    }
    return true;
}

void closeServerSockets(bool withSyncSocket)
{
    vask::srvip::closeListeningSockets({&tcpSrvSck, &tcpStrmSck, &dbgSrvSck, &udpSrvSck, &netSrvSck});
    if (withSyncSocket)
        vask::srvip::closeListeningSockets({&udpSyncSck});
}

// Logs the failure and applies the die policy: 83 when told to live one more day.
int fatalSocketError(const SocketFailure& failure)
{
    char step[64];
    std::snprintf(step, sizeof step, "%s%s", step_prefix, failure.step);
    errno = failure.error;
    rprtSckErr("initIPServer", step, 0, 0, nullptr);
    char text[256];
    std::snprintf(text, sizeof text, "%s FATAL socket error (%d) with port offset %d (port %d)", step, failure.error,
                  gPortOffset, failure.port);
    feclogEx(2, "%s", text);
    if (dieFunction != nullptr)
        dieFunction(text);
    if (gDieAnotherDay) {
        gDieAnotherDay = 0;
        // Nothing stays bound: a later start finds its ports free.
        closeServerSockets(false);
        return cc_hardware_port_not_available;
    }
    if (!gSufferInSilence)
        dbglog("%s", text);
    std::exit(1);
}

void loadBroadcastNetworks()
{
    getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 1, &sizIpBcstLst, &IpBcstLst);
    if (const char* value = std::getenv("VASK_GLOBALS_BROADCAST_ONLY"))
        SetSendGlobalsAsBroadcastOnly(strtobool(value));
}

void enterRunningState()
{
    vask::storeWord(ipLoaded, -1);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    if (foregroundTTY) {
        foregroundTTY = isatty(STDIN_FILENO) ? -1 : 0;
        if (foregroundTTY && gStartupDebug)
            std::printf("running in foreground\n");
    }
}

void openConsolePipe()
{
    const int listener = vask::srvip::listenOnPipe(gFecName);
    if (listener <= 0) {
        std::perror("IPC listen");
        msglog(-listener, "pipe listener returned %d", listener);
        feclogEx(2, "Cannot start IPC fecconsole Service (error %d)", listener);
    } else {
        feclog("IPC server listening on %.32s (fd %d)", gFecName, listener);
    }
    if (std::signal(SIGHUP, sig_pipe) == SIG_ERR)
        std::printf("signal error\n");
}

SrvSckEntry* allocateTable(int capacity, const char* label)
{
    auto* table = static_cast<SrvSckEntry*>(std::calloc(static_cast<std::size_t>(capacity), sizeof(SrvSckEntry)));
    if (table == nullptr)
        feclogEx(2, "%s connection buffer: couldn't allocate %d connections", label, capacity);
    return table;
}

// The table made anew with the capacity set now. The stop before closed the connections it
// held; any still there were accepted since, on this start's listeners, by a cycle that goes
// on in another thread: they are carried over, so that every connection stays in a table, where
// the cycle polls it and closes it. A table that cannot be made stays as it was.
void renewTable(SrvSckEntry** table, int* capacity, int* used, int wanted, const char* label)
{
    const int kept = *table != nullptr ? *used : 0;
    const int size = std::max(wanted, kept);
    SrvSckEntry* made = allocateTable(size, label);
    if (made == nullptr)
        return;
    if (kept > 0)
        std::copy(*table, *table + kept, made);
    std::free(*table);
    *table = made;
    *capacity = size;
    *used = kept;
}

// Under the bucket mutex: the client cycle's watch of this process copies the connections'
// sockets from the tables in force, also while a warm start makes them anew.
void allocateTables()
{
    using namespace vask::srvip;
    const vask::ScopedSystemMutex tables(hTcpBucketMutex);
    renewTable(&tcpSckTbl, &tcpTableCapacity, &nTCPsck, tcpConTblSize, "TCP");
    renewTable(&dbgSckTbl, &dbgTableCapacity, &nDBGsck, dbgConTblSize, "DBG");
}

} // namespace

int setupTcpServerSocket(int family, int basePort)
{
    const int port = basePort + gPortOffset;
    char text[128];
    std::snprintf(text, sizeof text, "TCP PORT %d: ", port);
    const int on = 1;
    const int off = 0;
    const linger noLinger{0, 0};
    const char* failure = nullptr;
    const int sck = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sck < 0)
        failure = "socket";
    else if (family == AF_INET6 && !setOption(sck, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off))
        failure = "IPV6_V6ONLY";
    else if (!setOption(sck, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on))
        failure = "REUSEADDR";
    else if (!setOption(sck, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger))
        failure = "LINGER";
    else if (!setOption(sck, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on))
        failure = "KEEPALIVE";
    if (failure == nullptr) {
        SckAddr address{};
        sckadr_in(&address, nullptr, port, family);
        if (bind(sck, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(getInAddrLen(family))) != 0)
            failure = "bind";
        else if (listen(sck, listen_backlog) != 0)
            failure = "listen";
        else if (gIsCyclePollingMode && fcntl(sck, F_SETFL, fcntl(sck, F_GETFL) | O_NONBLOCK) != 0)
            failure = "NONBLOCKING";
    }
    if (failure == nullptr) {
        feclog("%s initialized", text);
        return sck;
    }
    const int error = errno;
    std::strncat(text, failure, sizeof text - std::strlen(text) - 1);
    feclogEx(2, "%s socket error", text);
    rprtSckErr("setupTcpServerSocket", text, sck < 0 ? 0 : sck, 0, nullptr);
    if (sck >= 0)
        close(sck);
    errno = error;
    return 0;
}

int initIPServer()
{
    if (gInitIPServicesDone)
        return 0;
    InitSystemMutexSet();
    if (WaitForMutex(hSystemKernelMutex, -1) != 0)
        return 132;
    feclog("Using Port Offset %d", gPortOffset);
    vask::storeWord(tcpSrvSck, openTcpListener(gtTCPPort));
    vask::storeWord(tcpStrmSck, openTcpListener(gtStrmPort));
    if (gAllowRemoteDebugging)
        vask::storeWord(dbgSrvSck, openTcpListener(gtPipePort));
    SocketFailure failure;
    if (!openUdpSockets(&failure)) {
        const int cc = fatalSocketError(failure);
        ReleaseSystemMutex(hSystemKernelMutex);
        return cc;
    }
    vask::srvip::serverSocketsOpened({&tcpSrvSck, &tcpStrmSck, &dbgSrvSck, &udpSrvSck, &netSrvSck});
    loadBroadcastNetworks();
    enterRunningState();
    openConsolePipe();
    allocateTables();
    ReleaseSystemMutex(hSystemKernelMutex);
    gInitIPServicesDone = -1;
    return 0;
}

void closeIPServer()
{
    if (!vask::loadWord(ipLoaded))
        return;
    feclog("closing IP server subsystem");
    closeServerSockets(true);
    vask::srvip::closeConsoleListener();
    // After the listeners: no connection comes in any more to the tables the stop empties.
    vask::srvip::closeConnectionsOfAStop();
}
