/*
 * Sends one packet to the globals destinations over the UDP server socket: the listed broadcast
 * networks first, then the multicast group unless that is switched off. sendIPgcast copies the
 * destinations, holds the server sockets, takes hSndMutex and sends to one destination after
 * another until one fails. Switching to broadcasts only also makes sure that a network is listed,
 * falling back on the local subnet.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "iplib_nets_internal.h"
#include "runtime/word_access.h"
#include "vask/iplib_nets.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

int gSndIpBroadcastsOnly = 0;

namespace {

using namespace vask::codes;
constexpr int send_mutex_wait_ms = 100;

struct Destination {
    // A copy, so that the address stays valid when the network list is replaced after its lock is
    // let go.
    SckAddr address;
    const char* kind;  // "broadcast" or "multicast"
};

// The broadcast networks, then the globals group unless globals go as broadcasts only.
std::vector<Destination> destinations()
{
    std::vector<Destination> out;
    {
        NetsListReadLock lock;
        for (int i = 0; IpBcstLst != nullptr && i < sizIpBcstLst; ++i)
            out.push_back({IpBcstLst[i].addr, "broadcast"});
    }
    // Two listed networks give three destinations, or two with broadcasts only. No network and
    // broadcasts only give none, which sendIPgcast reports as a configuration error.
    if (!gSndIpBroadcastsOnly)
        out.push_back({tGCastSckAddr, "multicast"});
    return out;
}

// The local subnet's broadcast address at the globals port, when no network is listed.
void useLocalSubnet()
{
    // The check and the publishing share one lock, so two callers can't both find the list empty
    // and each publish their own.
    std::lock_guard<std::recursive_mutex> edit(vask::nets::editMutex());
    if (sizIpBcstLst > 0)
        return;
    // The list gets its full capacity, zeroed, though only one entry is filled. If the allocation
    // fails, the list stays empty.
    auto* list = static_cast<IpNetEntry*>(std::calloc(MaxNumAllowedIPNets, sizeof(IpNetEntry)));
    if (list == nullptr)
        return;
    unsigned char broadcast[16] = {};
    applyBcstAddr(gAfInet, getmyipaddr(), broadcast);
    sckadr_in(&list[0].addr, broadcast, gtGCastPort, gAfInet);
    list[0].bits = gAfInet == AF_INET6 ? 128 : 32;
    vask::nets::publish(&sizIpBcstLst, &IpBcstLst, 1, list);
    feclog("GLB: using local subnet as broadcast net");
}

int sendTo(int sck, const Destination& to, const void* packet, int length, char* debugLine, std::size_t debugSize)
{
    pollfd entry{sck, POLLOUT, 0};
    // The look does not wait, because the caller holds hSndMutex; a socket without room fails the
    // send at once.
    const int ready = poll(&entry, 1, 0);
    if (ready < 0) {
        rprtSckErr("sendIPgcast", "select", sck, 0, nullptr);
        return cc_udp_socket_error;
    }
    if (ready == 0 || (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(entry.revents & POLLOUT)) {
        if (vaskDebug >= 2 || errorDebug)
            dbglog("socket %s: write set not ready", getSckStr(sck));
        return cc_udp_socket_error;
    }
    if (vaskDebug >= 2) {
        char text[40 + 1] = "";
        inetStrAdr(&to.address, text, 0);
        // The line is only prepared here and logged by sendIPgcast once the mutex is free. Each
        // destination overwrites it, so the last one tried is what appears.
        std::snprintf(debugLine, debugSize, "UDP %s : %.30s ", to.kind, text);
    }
    const socklen_t addressLength = static_cast<socklen_t>(getInAddrLen(to.address.ss_family));
    if (sendto(sck, packet, static_cast<std::size_t>(length), 0, reinterpret_cast<const sockaddr*>(&to.address),
               addressLength) < 0) {
        if (vaskDebug >= 1 || errorDebug)
            dbglog("UDP: %s failed", to.kind);
        return cc_tcp_socket_error;
    }
    return 0;
}

} // namespace

void SetSendGlobalsAsBroadcastOnly(int flag)
{
    feclog("GLB: setting SendGlobalsAsBroadcastOnly to %s", flag ? "TRUE" : "FALSE");
    // Clearing the flag later brings the multicast group back but leaves a local subnet added here
    // in the list.
    gSndIpBroadcastsOnly = flag;
    if (flag)
        useLocalSubnet();
}

int sendIPgcast(const void* packet, int length)
{
    if (!vask::loadWord(ipLoaded))
        return cc_tcp_not_supported;
    if (packet == nullptr || length <= 0)
        return cc_argument_list_error;
    const std::vector<Destination> targets = destinations();
    if (targets.empty())
        return cc_configuration_error;
    // A module's thread sends here beside a stop, which closes the socket: the number is held
    // for the sends, and a socket already taken out sends nothing.
    const vask::srvip::ServerSocketsHeld held;
    const int sck = vask::loadWord(udpSrvSck);
    if (sck <= 0)
        return cc_udp_socket_error;
    if (WaitForMutex(hSndMutex, send_mutex_wait_ms) != 0)
        return cc_semaphore_blocked;
    char debugLine[128] = "";
    int cc = 0;
    // The first failure ends the round. The multicast group comes last, so a failed broadcast
    // keeps the packet from it too.
    for (const Destination& to : targets)
        if ((cc = sendTo(sck, to, packet, length, debugLine, sizeof debugLine)) != 0)
            break;
    ReleaseSystemMutex(hSndMutex);
    if (debugLine[0] != '\0')
        dbglog("%s", debugLine);
    return cc;
}
