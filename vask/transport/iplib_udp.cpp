#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "srvip_internal.h"
#include "runtime/word_access.h"
#include "vask/iplib.h"
#include "vask/srvip.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

unsigned char tMCastAddr[16];
unsigned char tMCastAddrLegacy[16];
unsigned char tGCastAddrLegacy[16];
unsigned char tNetSrvAddr[16];
unsigned char tEthrAddr[16];
SckAddr tGCastSckAddr;
int udpSyncSck = 0;

namespace {

constexpr int port_span = 9050;
// Counted by every maker of a client socket, two at once too (module threads that make the
// synchronous call's socket again after a stop); the bind itself tells which of them has a port.
std::atomic<std::uint16_t> nextClientPort{0};

// The client sockets' ports: port_span of them from gtUDPClnPort on, none above 65535 (a port
// past it would let the system choose one).
struct ClientPorts {
    int first;
    int count;
    int wrap(int port) const { return first + ((port - first) % count + count) % count; }
};

ClientPorts clientPorts()
{
    const int first = std::clamp(gtUDPClnPort, 1, 65535);
    return ClientPorts{first, std::min(port_span, 65536 - first)};
}

void initAddresses()
{
    const unsigned char* own = getmyipaddr();
    feclog("determined local host ip address to be : %.40s", getmyipaddrstr());
    if (gAfInet == AF_INET)
        inetAddrFromText("238.1.1.1", AF_INET, tMCastAddrLegacy);
    const McastGroup group = fixMcastHaddr(own, gMultiCastUseLegacyRules);
    std::memcpy(tMCastAddr, group.bytes, sizeof tMCastAddr);
    if (!gMCastAddrAssigned || gMultiCastUseLegacyRules) {
        SckAddr sa {};
        sckadr_in(&sa, tMCastAddr, 0, gAfInet);
        char text[40 + 1];
        if (inetStrAdr(&sa, text, 0) == 0)
            SetMCastAddr(text);
    }
    if (gAfInet == AF_INET)
        inetAddrFromText("238.1.1.0", AF_INET, tGCastAddrLegacy);
    sckadr_in(&tGCastSckAddr, tMCastAddr, gtGCastPort, gAfInet);
    inetAddrFromText(gtNetSrvAddr, gAfInet, tNetSrvAddr);
    if (gtEthrAddr[0] != '\0')
        inetAddrFromText(gtEthrAddr, gAfInet, tEthrAddr);
}

// Sets a buffer size; a refusal is reported, a smaller grant logged.
void setBufferSize(int socket, int option, int size)
{
    if (setsockopt(socket, SOL_SOCKET, option, &size, sizeof size) != 0)
        rprtSckErr("setupUdpSocket", option == SO_RCVBUF ? "RCVBUF" : "SNDBUF", socket, 0, nullptr);
    else
        checkSckBufferSpace(socket, size, option, "UDP");
}

// Opens and binds one socket to the port; the failing step's word, or null.
const char* openBound(int family, int requested, int bindPort, int receiveSize, int sendSize, int* socketOut)
{
    const int socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    *socketOut = socket < 0 ? 0 : socket;
    if (socket < 0)
        return "socket";
    const int off = 0;
    const int on = 1;
    if (family == AF_INET6 && setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        return "IPV6_V6ONLY";
    if (isMCastPort(requested) && setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return "REUSEADDR";
    if (receiveSize > 0)
        setBufferSize(socket, SO_RCVBUF, receiveSize);
    if (sendSize != 0)
        setBufferSize(socket, SO_SNDBUF, sendSize);
    SckAddr sa {};
    sckadr_in(&sa, nullptr, bindPort, family);
    if (bind(socket, reinterpret_cast<sockaddr*>(&sa), static_cast<socklen_t>(getInAddrLen(family))) != 0)
        return "cannot bind";
    return nullptr;
}

} // namespace

int setupUdpSocket(int* slot, int family, int port, int initAddressesFlag, int receiveSize, int sendSize)
{
    initIpFromEnv();
    static std::once_flag addressesMade;
    if (initAddressesFlag)
        std::call_once(addressesMade, initAddresses);
    if (slot == nullptr) {
        rprtSckErr("setupUdpSocket", "(null entry)", 0, 0, nullptr);
        return 20;
    }
    char label[32];
    std::snprintf(label, sizeof label, "UDP PORT %d: ", port);
    const ClientPorts ports = clientPorts();
    std::uint16_t unset = 0;
    nextClientPort.compare_exchange_strong(unset, static_cast<std::uint16_t>(ports.first));
    int bindPort = port != 0 ? port : ports.wrap(nextClientPort.load());
    int socket = 0;
    const char* failure;
    // Each start takes the port after the last one taken: a process that starts again and again
    // goes round the range, and a port another socket holds (of this process, or of a forked
    // child that counts on from where the fork left its parent) is passed over, every port of
    // the range once at most.
    int tried = 1;
    while ((failure = openBound(family, port, bindPort, receiveSize, sendSize, &socket)) != nullptr) {
        const bool retry = port == 0 && std::strcmp(failure, "cannot bind") == 0 && tried < ports.count;
        if (!retry)
            break;
        close(socket);
        bindPort = ports.wrap(bindPort + 1);
        ++tried;
    }
    if (failure == nullptr && port == 0)
        nextClientPort = static_cast<std::uint16_t>(ports.wrap(bindPort + 1));
    if (failure == nullptr && port == gtNetSrvPort)
        attachPortToMulticastGroup(socket, port, tNetSrvAddr, "services");
    if (failure == nullptr && gIsCyclePollingMode && fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK) != 0)
        failure = "NONBLOCKING";
    if (failure != nullptr) {
        char what[64];
        std::snprintf(what, sizeof what, "%s%s", label, failure);
        rprtSckErr("setupUdpSocket", what, socket, 0, nullptr);
        if (socket > 0)
            close(socket);
        vask::storeWord(*slot, 0);
        return 131;
    }
    // Whole words: the cycle thread looks at the globals socket's slot beside a start.
    vask::storeWord(*slot, socket);
    feclog("%s bound to %d (socket %d %sblocking)", label, bindPort, socket, gIsCyclePollingMode ? " non-" : " ");
    return 0;
}

int openSyncSocket()
{
    constexpr int bufferBytes = 4096;
    if (vask::loadWord(udpSyncSck) > 0)
        return 0;
    int sck = 0;
    if (const int cc = setupUdpSocket(&sck, gAfInet, 0, 0, bufferBytes, bufferBytes); cc != 0)
        return cc;
    // Two makers at once (a server's start beside a module's call): one socket stays.
    int none = 0;
    if (!vask::compareExchangeWord(udpSyncSck, none, sck))
        close(sck);
    return 0;
}

int reAttachToServiceGroup()
{
    static time_t lastRejoin = 0;
    if (inhibitReattachToServiceGroup)
        return 0;
    const time_t now = vask::monotonicNow().tv_sec;
    if (lastRejoin != 0 && now - lastRejoin < 300)
        return 0;
    lastRejoin = now;
    // A stop in another thread may take the socket out: its number is held for the join.
    const vask::srvip::ServerSocketsHeld held;
    const int sck = vask::loadWord(netSrvSck);
    return sck > 0 ? attachPortToMulticastGroup(sck, gtNetSrvPort, tNetSrvAddr, "services") : 0;
}

void checkSckBufferSpace(int socket, int requested, int option, const char* label)
{
    static std::mutex lastLock;
    static char lastLine[255 + 1] = "";
    int assigned = 0;
    socklen_t length = sizeof assigned;
    if (getsockopt(socket, SOL_SOCKET, option, &assigned, &length) != 0 || assigned >= requested)
        return;
    char line[255 + 1];
    std::snprintf(line, sizeof line, "%s %s: requested %d bytes buffer space, assigned %d bytes !", label,
                  option == SO_RCVBUF ? "receive" : "send", requested, assigned);
    std::lock_guard<std::mutex> lock(lastLock);
    if (std::strcmp(line, lastLine) == 0)
        return;
    std::snprintf(lastLine, sizeof lastLine, "%s", line);
    feclog("%s", line);
}

const char* getSckStr(int socket)
{
    static thread_local char text[16];
    std::snprintf(text, sizeof text, "%d", socket);
    return text;
}

void FD_MERGE(void* target, const void* source)
{
    auto* to = static_cast<unsigned char*>(target);
    const auto* from = static_cast<const unsigned char*>(source);
    for (int i = 0; i < 128; ++i)
        to[i] |= from[i];
}

void dumpSckSettings(int socket)
{
    int receive = 0;
    int send = 0;
    socklen_t length = sizeof receive;
    getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive, &length);
    length = sizeof send;
    getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &send, &length);
    ttyoutput("\tRCV buffer space : %d bytes\n", receive);
    ttyoutput("\tSND buffer space : %d bytes\n", send);
}

namespace {

void dumpSocketLine(const char* format, int socket)
{
    ttyoutput(format, getSckStr(socket));
    if (socket != 0)
        dumpSckSettings(socket);
}

// Lists from a copy: a connection closed meanwhile on another thread moves the later
// entries up.
void dumpDaughterSockets(const vask::srvip::ConnectionTable& table, int mask, const char* format)
{
    // The capacity as it stands: a start in another thread may make the table anew.
    const int capacity = vask::srvip::tableInForce(table).capacity;
    std::vector<SrvSckEntry> entries(static_cast<std::size_t>(capacity > 0 ? capacity : 0));
    const int n = vask::srvip::copyEntries(table, entries.data(), capacity);
    for (int i = 0; i < n; ++i)
        if (entries[i].transport & mask)
            dumpSocketLine(format, entries[i].sck);
}

void dumpServerSockets()
{
    dumpSocketLine("UDP server socket (udpSrvSck) : %s\n", vask::loadWord(udpSrvSck));
    dumpSocketLine("UDP network address request socket (netSrvSck) : %s\n", vask::loadWord(netSrvSck));
    dumpSocketLine("TCP server socket (tcpSrvSck) : %s\n", vask::loadWord(tcpSrvSck));
    using vask::srvip::tcpConnections;
    dumpDaughterSockets(tcpConnections, transportTCP | transportTCP6, "TCP server daughter socket : %s\n");
    dumpSocketLine("TCP server stream socket (tcpStrmSck) : %s\n", vask::loadWord(tcpStrmSck));
    dumpDaughterSockets(tcpConnections, transportSTREAM | transportSTREAM6, "STREAM server daughter socket : %s\n");
    dumpSocketLine("TCP server debug socket (dbgSrvSck) : %s\n", vask::loadWord(dbgSrvSck));
    // Remote consoles live in their own table.
    dumpDaughterSockets(vask::srvip::remoteConsoles, transportDBGPIPE | transportDBGPIPE6,
                        "server debug daughter socket : %s\n");
}

} // namespace

// Lists the server's sockets and the client's that exist so far.
int dumpSocketSettings()
{
    ttyoutput("Server Socket Settings (%s) :\n", gAfInet == AF_INET6 ? "IPv6" : "IPv4");
    if (gIsRunningAsServer)
        dumpServerSockets();
    else
        ttyoutput("NOT running as server!\n");
    ttyoutput("Client Socket Settings      :\n");
    ttyoutput("UDP client socket for trivial synchronous calls (udpSyncSck) : %s\n",
              getSckStr(vask::loadWord(udpSyncSck)));
    if (vask::loadWord(udpSyncSck) != 0)
        dumpSckSettings(vask::loadWord(udpSyncSck));
    return 0;
}
