#include "vask/clnip.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "iplib_read_sockets.h"
#include "runtime/word_access.h"
#include "vask/client_start.h"
#include "vask/errlist.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_log.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"

int gInitIPClientDone = 0;
int udpClnSck = 0, mcastClnSck = 0, glbClnSck = 0;
int gListenForMCasts = 0;
int gListenForGlobals = -1;
int defaultClientTimeout = 10;
int clientTimeout = 0, clientTimeoutMsec = 10;
timeval conto = {0, 10000};
int gClientBurstLimit = 1000;
std::atomic<unsigned> ReturnToClientCycle{0};
std::atomic<int> gWaitingOnSelect{0};
unsigned char clnWorkArea[clnWorkAreaSize];
unsigned char mcstWorkArea[clnWorkAreaSize];
char gFecAddrBuffer[64] = "";
unsigned char fecAddrMcGrp[16];
// Set by the client stop, cleared by the client start.
ClosingFlag gClientIsClosing;

namespace {

using namespace vask::codes;
constexpr int globals_receive_buffer = 65536;
constexpr int globals_send_buffer = 32768;
constexpr int most_polling = 1000;

void splitClientTimeout()
{
    clientTimeout = defaultClientTimeout / 1000;
    clientTimeoutMsec = defaultClientTimeout % 1000;
    conto.tv_sec = clientTimeout;
    conto.tv_usec = clientTimeoutMsec * 1000;
}

void setConsumerSocketOptions(int socket)
{
    const int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        feclog("cannot set broadcast option on consumer socket !");
    bool ttlSet;
    if (gAfInet == AF_INET6) {
        const int hops = gtMCastTTL;
        ttlSet = setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0;
    } else {
        const unsigned char ttl = static_cast<unsigned char>(gtMCastTTL);
        ttlSet = setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    }
    if (!ttlSet)
        feclog("cannot set multicast time to live on consumer socket!");
    // The reception tells a datagram that came before a link's first request from its answers.
    stampConsumerDatagrams(socket);
}

// Opens the multicast or globals socket unless it exists; clears the listen flag on failure.
void openListenSocket(int* slot, int port, int isGlobals, int* listenFlag)
{
    if (*slot == 0)
        setupGlobalsSocket(slot, port, isGlobals);
    if (*slot == 0)
        *listenFlag = 0;
}

} // namespace

int initIPClient(int port)
{
    if (defaultClientTimeout <= 0)
        defaultClientTimeout = getClockTickMilliseconds();
    if (gInitIPClientDone)
        return 0;
    gInitIPClientDone = -1;
    vask::storeWord(ipLoaded, -1);
    initIpFromEnv();
    splitClientTimeout();
    if (MaxPollingRate > most_polling)
        MaxPollingRate = most_polling;
    if (gSystemCycleDeadband > most_polling)
        gSystemCycleDeadband = most_polling;
    int cc = setupUdpSocket(&udpClnSck, gAfInet, port, -1, max_clnrcvbuf, max_udpsndbuf) == 0 ? 0 : cc_udp_socket_error;
    if (cc == 0) {
        setConsumerSocketOptions(udpClnSck);
        openConsumerWatch();
        std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
        if (gListenForMCasts)
            openListenSocket(&mcastClnSck, gtMCastPort, 0, &gListenForMCasts);
        if (gListenForGlobals)
            openListenSocket(&glbClnSck, gtGCastPort, -1, &gListenForGlobals);
    }
    if (cc != 0)
        feclog("Consumer socket : %s", cc2str(cc));
    return cc;
}

pthread_t setupGlobalsSocket(int* slot, int port, int isGlobals)
{
    const int receiveSize = isGlobals ? globals_receive_buffer : max_clnrcvbuf;
    const int sendSize = isGlobals ? globals_send_buffer : max_udpsndbuf;
    if (setupUdpSocket(slot, gAfInet, port, 0, receiveSize, sendSize) != 0) {
        *slot = 0;
        feclogEx(2, "cannot open %s socket", isGlobals ? "GLOBALS" : "MCAST");
        return 0;
    }
    // The receiver gets its socket as its argument: it never reads the slot, which the
    // client's close clears. The socket is the receiver's from before it runs (a stop may come
    // first) until it ends (see clnip.h); its running flag names it as the socket's user, as
    // one receiver of a kind runs at a time.
    const int sck = *slot;
    const void* receiver = isGlobals ? &glbRecvThreadActive : &mcstRecvThreadActive;
    vask::adoptSocket(sck, receiver);
    void* socketArgument = reinterpret_cast<void*>(static_cast<std::intptr_t>(sck));
    const pthread_t thread = isGlobals ? glbRecvCreateThread(socketArgument) : mcstRecvCreateThread(socketArgument);
    if (thread == 0)
        vask::releaseSocket(sck, receiver);
    return (isGlobals ? hGlbThread : hMcstThread) = thread;
}

namespace {

int listenOn(int* slot, int port, int isGlobals, int* listenFlag)
{
    int cc = cc_tcp_not_supported;
    if (vask::loadWord(ipLoaded)) {
        if (*slot == 0)
            setupGlobalsSocket(slot, port, isGlobals);
        cc = *slot != 0 ? 0 : cc_tcp_socket_error;
    }
    *listenFlag = cc == 0 ? -1 : 0;
    return cc;
}

} // namespace

int ListenForIPMulticasts()
{
    if (gListenForMCasts)
        return 0;
    gListenForMCasts = -1;
    initClient();
    return listenOn(&mcastClnSck, gtMCastPort, 0, &gListenForMCasts);
}

int ListenForIPNetGlobals()
{
    if (gListenForGlobals && glbClnSck != 0)
        return 0;
    return listenOn(&glbClnSck, gtGCastPort, -1, &gListenForGlobals);
}
