/*
 * Holds the process-wide network settings (address family, ports, multicast addresses, TTL, packet
 * size, socket buffer sizes) with their defaults, and the checks on new values. A setter that
 * refuses a value returns a nonzero code and keeps the old one. Nothing here takes a lock or
 * touches an open socket: the values count when other code reads them. initAddresses reads the
 * family, the legacy rules and the service address in a single run, so they must be set before it
 * to have an effect there.
 */
#include <cstdio>
#include <cstring>

#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"

int gAfInet = 2;
int gInAdrLen = 4;
char gLoopbackAddr[40 + 1] = "127.0.0.1";
int gtUDPPort = 9003;
int gtTCPPort = 8503;
int gtStrmPort = 10003;
int gtPipePort = 10503;
int gtNetSrvPort = 9002;
int gtGCastPort = 8004;
int gtMCastPort = 9503;
// The first port of the range setupUdpSocket tries for client sockets, not one fixed port.
int gtUDPClnPort = 8050;
int gMultiCastUseLegacyRules = 0;
int gtMCastTTL = 16;
int gPacketMtu = 1472;
int max_clnrcvbuf = 65536;
int max_srvrcvbuf = 65536;
int max_srvsndbuf = 32768;
int max_clnsndbuf = 32768;
int max_udpsndbuf = 32768;
// While nonzero, as by default, reAttachToServiceGroup returns without joining the group again.
int inhibitReattachToServiceGroup = -1;
int gIsCyclePollingMode = 0;
int gMCastAddrAssigned = 0;
char gRouteProbeAddr[40 + 1] = "192.0.2.1";

namespace {

constexpr int minimum_port = 1024;
constexpr int minimum_buffer = 4096;
constexpr int address_length = 40;

char netSrvAddrBuffer[address_length + 1] = "239.1.1.2";
char gtMCastAddrBuffer[address_length + 1] = "239.1.1.1";
char legacyAddrBuffer[address_length + 1] = "238.1.1.1";

int setPort(int* setting, int port)
{
    if (port < minimum_port)
        return 72;
    *setting = port;
    return 0;
}

int validAddress(const char* text)
{
    // When the IPv4 form fails, the IPv6 check's code is the answer.
    return isInvalidIpV4Addr(text) == 0 ? 0 : isInvalidIpV6Addr(text);
}

// The check comes before the copy, so a refused text leaves the old address in use. The text is
// copied into the setting's own buffer and need not outlive the call. A null kind leaves out the
// log line.
int setAddress(const char** setting, char* buffer, const char* text, const char* kind)
{
    if (const int cc = validAddress(text); cc != 0)
        return cc;
    std::snprintf(buffer, address_length + 1, "%.40s", text);
    *setting = buffer;
    if (kind != nullptr)
        feclog("assign %sserver multicast address to %s", kind, buffer);
    return 0;
}

unsigned int atLeast(unsigned int size)
{
    return size < minimum_buffer ? minimum_buffer : size;
}

} // namespace

// The setters overwrite the buffers in place, so a pointer got earlier from GetMCastAddr or its
// like shows the new address too.
const char* gtNetSrvAddr = netSrvAddrBuffer;
const char* gtMCastAddr = gtMCastAddrBuffer;
const char* gtMCastAddrLegacy = legacyAddrBuffer;

void SetAfInet(int family)
{
    // 10 is AF_INET6 on Linux; every other value selects IPv4. The address length and loopback
    // text must change together with the family.
    if (family == 10) {
        gAfInet = 10;
        gInAdrLen = 16;
        std::snprintf(gLoopbackAddr, sizeof gLoopbackAddr, "::1");
        std::snprintf(netSrvAddrBuffer, sizeof netSrvAddrBuffer, "ff05::0:0:0:0:1:1:2");
        std::snprintf(gtMCastAddrBuffer, sizeof gtMCastAddrBuffer, "ff05::");
        gtNetSrvAddr = netSrvAddrBuffer;
        gtMCastAddr = gtMCastAddrBuffer;
    } else {
        gAfInet = 2;
        gInAdrLen = 4;
        std::snprintf(gLoopbackAddr, sizeof gLoopbackAddr, "127.0.0.1");
    }
    feclog("INET family set to %s", gAfInet == 10 ? "IPv6" : "IPv4");
}

int GetAfInet() { return gAfInet; }
int SetSrvUDPPort(int port) { return setPort(&gtUDPPort, port); }
int GetSrvUDPPort() { return gtUDPPort; }
int SetSrvTCPPort(int port) { return setPort(&gtTCPPort, port); }
int GetSrvTCPPort() { return gtTCPPort; }
int SetGCastPort(int port) { return setPort(&gtGCastPort, port); }
int GetGCastPort() { return gtGCastPort; }
int SetMCastPort(int port) { return setPort(&gtMCastPort, port); }
int GetMCastPort() { return gtMCastPort; }
int SetClnUDPPort(int port) { return setPort(&gtUDPClnPort, port); }
int GetClnUDPPort() { return gtUDPClnPort; }

int SetNetSrvAddr(const char* text) { return setAddress(&gtNetSrvAddr, netSrvAddrBuffer, text, nullptr); }
const char* GetNetSrvAddr() { return gtNetSrvAddr; }
int SetMCastAddr(const char* text)
{
    const int cc = setAddress(&gtMCastAddr, gtMCastAddrBuffer, text, "");
    // Once this is nonzero, initAddresses keeps the address instead of storing the group it
    // derives, unless legacy rules are on.
    if (cc == 0)
        gMCastAddrAssigned = -1;
    return cc;
}
const char* GetMCastAddr() { return gtMCastAddr; }
int SetGCastAddr(const char* text) { return SetMCastAddr(text); }
const char* GetGCastAddr() { return GetMCastAddr(); }
int SetMCastAddrLegacy(const char* text) { return setAddress(&gtMCastAddrLegacy, legacyAddrBuffer, text, "legacy "); }
const char* GetMCastAddrLegacy() { return gtMCastAddrLegacy; }
void SetUseMCastLegacyRules(int flag) { gMultiCastUseLegacyRules = flag; }
int GetUseMCastLegacyRules() { return gMultiCastUseLegacyRules; }

int SetMCastTTL(int ttl)
{
    if (ttl <= 0)
        return 72;
    gtMCastTTL = ttl;
    feclog("multicast TTL set to %d", ttl);
    return 0;
}

int GetMCastTTL() { return gtMCastTTL; }

int SetPacketMTU(int mtu)
{
    if (mtu > 65536)
        return 72;
    // Zero or less is stored as 0, and 1 to 511 as 512.
    gPacketMtu = mtu <= 0 ? 0 : (mtu < 512 ? 512 : mtu);
    feclog("packet MTU set to %d", gPacketMtu);
    // Until gInitIPClientDone is set, the UDP send buffer is raised to hold two packets: with
    // 32768 bytes, an MTU of 20000 is above the half of 16384 and makes it 40000, while 1472
    // leaves it alone.
    if (!gInitIPClientDone && max_udpsndbuf / 2 < gPacketMtu)
        _SystemAssignUdpSendBufferSpace(2 * gPacketMtu);
    return 0;
}

int GetPacketMTU() { return gPacketMtu; }
void SetSufferInSilence(int flag) { gSufferInSilence = flag; }

int _SystemAssignBufferSpaceEx(int clientReceive, int serverReceive, int clientSend, int serverSend)
{
    // The client size leads: 262144 for the client alone gives the server 131072, and 100000 gives
    // both 100000. With a server size alone, the client keeps its current size. Two zeros leave
    // both sizes as they are.
    if (clientReceive != 0 || serverReceive != 0) {
        unsigned int cr = clientReceive != 0 ? static_cast<unsigned int>(clientReceive) : static_cast<unsigned int>(max_clnrcvbuf);
        cr = atLeast(cr);
        unsigned int sr = serverReceive != 0 ? static_cast<unsigned int>(serverReceive) : (cr > 131072 ? cr / 2 : cr);
        sr = atLeast(sr);
        max_clnrcvbuf = static_cast<int>(cr);
        max_srvrcvbuf = static_cast<int>(sr);
        feclog("client socket recv buffer space set to %d bytes", max_clnrcvbuf);
        feclog("server socket recv buffer space set to %d bytes", max_srvrcvbuf);
    }
    // Here the server size leads: 100000 for the server alone gives the client 50000, and 65536
    // gives both 65536. With a client size alone, the server keeps its current size.
    if (clientSend != 0 || serverSend != 0) {
        unsigned int ss = serverSend != 0 ? static_cast<unsigned int>(serverSend) : static_cast<unsigned int>(max_srvsndbuf);
        ss = atLeast(ss);
        const unsigned int cs = clientSend != 0 ? static_cast<unsigned int>(clientSend) : (ss > 65536 ? ss / 2 : ss);
        max_srvsndbuf = static_cast<int>(ss);
        max_clnsndbuf = static_cast<int>(cs);
        feclog("client socket send buffer space set to %d bytes", max_clnsndbuf);
        feclog("server socket send buffer space set to %d bytes", max_srvsndbuf);
    }
    return 0;
}

int _SystemAssignBufferSpace(int clientReceive, int serverSend)
{
    return _SystemAssignBufferSpaceEx(clientReceive, 0, 0, serverSend);
}

int _SystemAssignUdpSendBufferSpace(int size)
{
    max_udpsndbuf = static_cast<int>(atLeast(static_cast<unsigned int>(size)));
    feclog("udp client socket send buffer space set to %d bytes", max_udpsndbuf);
    return 0;
}

int isInvalidIpV4Addr(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 20;
    int dots = 0;
    for (int i = 0; i < 16 && text[i] != '\0' && text[i] != ':' && text[i] != '|'; ++i) {
        if (text[i] == '.')
            ++dots;
        else if (text[i] < '0' || text[i] > '9')
            return 72;
    }
    return dots == 3 ? 0 : 72;
}

int isInvalidIpV6Addr(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 20;
    if (isIpv4on6(text))
        return 0;
    int colons = 0;
    int i = 0;
    for (; i < 40 && text[i] != '\0' && text[i] != '|'; ++i) {
        if (text[i] == ':')
            ++colons;
        else if (!std::strchr("0123456789abcdefABCDEF", text[i]))
            return 72;
    }
    // strstr also looks behind a '|', so a "::" counts only if it starts before the end of the
    // scan. "ff05::1" passes with two colons; an address without "::" needs the seven that part
    // its eight groups.
    const bool compressed = std::strstr(text, "::") != nullptr && std::strstr(text, "::") < text + i;
    return compressed || colons >= 7 ? 0 : 72;
}
