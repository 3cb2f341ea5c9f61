/*
 * Points a subscription at one shared client entry, NETWORK, addressed to the multicast group,
 * instead of at the caller. The entry is looked up first and built from the caller's transport
 * fields only when absent, so later subscriptions reuse it and must arrive at its protocol level.
 * On success the sub-request carries the shared entry, the contract's id and the network start
 * time.
 */
#include <algorithm>
#include <cstring>

#include "transport/dblib_lock.h"
#include "srveng_intake_internal.h"
#include "runtime/word_access.h"
#include "vask/iplib.h"
#include "vask/iplib_bucket.h"
#include "srveng_answers.h"
#include "vask/srveng_attach.h"
#include "vask/srvip.h"
#include "vask/ttycmd.h"

std::atomic<int> nBusyContractProgress{0};

namespace vask::intake {

namespace {

// An address getInAddr cannot give counts as empty too.
bool isEmptyAddress(const ClnTblEntry* client)
{
    SckAddr copy = client->address;
    const unsigned char* bytes = getInAddr(&copy);
    return bytes == nullptr || std::all_of(bytes, bytes + gInAdrLen, [](unsigned char b) { return b == 0; });
}

} // namespace

int networkClient(Packet& p, Sub& s, Contract* contract, bool* done)
{
    *done = false;
    // The bits above the low four are dropped for good here, so code that runs later sees the
    // reduced mode.
    s.h.mode = static_cast<std::int16_t>(s.h.mode & 0xf);
    if ((s.h.mode & 7) == modeCancel) {
        *done = true;
        return 0;
    }
    ClnTblEntry* network = getNetworkClientFromList();
    // One entry serves all network subscribers, so the levels must match: 92 for a packet below
    // the entry's level, 94 for one above.
    if (network != nullptr && network->vaskProtocol != p.level)
        return p.level < network->vaskProtocol ? 92 : 94;
    const std::uint16_t id = contract->id;
    if (!p.noReply)
        sendMessageToCaller(p.level, p.caller, &s.h, 119, &id, sizeof id);
    if (network == nullptr) {
        ClnTblEntry copy = *p.caller;
        const bool local = copy.inetProtocol == transportLCL || copy.inetProtocol == transportLCL2;
        if (!local && isEmptyAddress(p.caller))
            return 55;
        // A local transport cannot reach a multicast group, so the copy is switched to UDP of the
        // address family in use and to the server's UDP socket.
        if (local) {
            copy.inetProtocol = static_cast<std::uint16_t>(gAfInet == AF_INET6 ? transportUDP6 : transportUDP);
            copy.socket = vask::loadWord(udpSrvSck);
        }
        unsigned char address[16] = {};
        std::memcpy(address, tMCastAddr, sizeof address);
        if (std::all_of(address, address + sizeof address, [](unsigned char b) { return b == 0; }))
            inetAddrFromText(gtMCastAddr, gAfInet, address);
        SckAddr group{};
        sckadr_in(&group, address, gtMCastPort, gAfInet);
        if (vaskDebug)
            dbglog("add NETWORK to client list");
        // The caller's own entry is attached to nothing yet: the lookup must not drop it.
        ++nBusyContractProgress;
        network = LocateConsumerInList(&group);
        --nBusyContractProgress;
        if (network == nullptr)
            return 77;
        // A connection closed on another thread looks for its clients under the table's mutex.
        const vask::ScopedSystemMutex table(hClientTableMutex);
        // These fields come from the copy, not from the caller, so that the UDP switch above takes
        // effect.
        network->socket = copy.socket;
        network->inetProtocol = copy.inetProtocol;
        network->vaskProtocol = copy.vaskProtocol;
        std::memset(network->username, 0, sizeof network->username);
        std::memcpy(network->username, "NETWORK", 7);
        std::memset(network->appType, 0, sizeof network->appType);
        std::memcpy(network->appType, "NETWORK", 7);
        network->pid = -1;
        network->processWord = 0;
    } else if (vaskDebug) {
        dbglog("additional NETWORK client attaching");
    }
    s.client = network;
    s.h.id = static_cast<std::int16_t>(contract->id);
    s.h.startTime = networkStartTime;
    return 0;
}

} // namespace vask::intake
