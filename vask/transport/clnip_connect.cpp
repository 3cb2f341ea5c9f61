#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "clnip_internal.h"
#include "iplib_read_sockets.h"
#include "dblib_lock.h"
#include "runtime/word_access.h"
#include "vask/addrtbl.h"
#include "vask/dblib_addr.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"

TcpClnSck* tcpClnSckTbl = nullptr;

namespace {

using namespace vask::codes;
constexpr int connect_window_ms = 200;
constexpr long long clock_step_ms = 65535LL * 1000;
// Transports that carry a FEC's connections or datagrams.
constexpr int ip_transports = transportTCP | transportUDP | transportSTREAM | transportTCP6 | transportUDP6 |
                              transportSTREAM6;

void setOption(int sck, int level, int option, int value, const char* label)
{
    if (setsockopt(sck, level, option, &value, sizeof value) != 0)
        rprtSckErr("connectTCP", label, sck, 0, nullptr);
    else if (option == SO_RCVBUF || option == SO_SNDBUF)
        checkSckBufferSpace(sck, value, option, "TCP client");
}

// Connects the non-blocking socket, retrying every system tick for 200 ms: 0 or 98.
int connectWithin(int sck, const SckAddr& address, int family)
{
    const timespec start = vask::monotonicNow();
    const auto length = static_cast<socklen_t>(getInAddrLen(family));
    for (;;) {
        if (connect(sck, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EISCONN)
            return 0;
        const long long elapsed = vask::elapsedMilliseconds(start, vask::monotonicNow());
        if (elapsed < 0 || elapsed > connect_window_ms || elapsed > clock_step_ms)
            return cc_connection_timeout;
        millisleep(gSystemTick > 0 ? gSystemTick : 1);
    }
}

bool isKnownFec(int fecIdx)
{
    return FecTbl != nullptr && fecIdx >= 0 && fecIdx < numFecTblEntries;
}

// Whether the front end's entry names an IP transport. A look-up of another thread rewrites
// the entry under the address tables' lock, so it is read under it too; a look-up that holds
// the lock longer than a tick leaves the answer to the connection in hand, which only a front
// end reached over IP has.
bool reachedOverIp(int fecIdx)
{
    const vask::ScopedSystemMutex tables(hSrvTblMutex, addressTablesWaitMs());
    if (!tables.held())
        return fecIdx >= 0;
    return isKnownFec(fecIdx) && (FecTbl[fecIdx].transport & ip_transports) != 0;
}

} // namespace

namespace clnip {

void closeConnection(int sck)
{
    vask::closeSharedSocket(sck);
}

} // namespace clnip

int connectTCP(ConTblEntry* link, int basePort, int transport)
{
    if (link == nullptr || !isKnownFec(link->fecIdx))
        return cc_not_allocated;
    const FecTblEntry& fec = FecTbl[link->fecIdx];
    const int family = getInetFamily(transport);
    SckAddr address{};
    sckadr_in(&address, fec.inAddr, static_cast<std::uint16_t>(basePort + fec.portOffset), family);
    const int sck = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    link->socket = sck < 0 ? 0 : sck;
    if (sck < 0) {
        rprtSckErr("connectTCP", "socket", 0, 0, nullptr);
        return cc_tcp_socket_error;
    }
    setOption(sck, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    setOption(sck, SOL_SOCKET, SO_RCVBUF, max_clnrcvbuf, "SO_RCVBUF");
    setOption(sck, SOL_SOCKET, SO_SNDBUF, max_clnsndbuf, "SO_SNDBUF");
    const int flags = fcntl(sck, F_GETFL);
    int cc = flags < 0 || fcntl(sck, F_SETFL, flags | O_NONBLOCK) != 0 ? cc_tcp_connect_error : 0;
    if (cc == 0)
        cc = connectWithin(sck, address, family);
    if (cc != 0) {
        close(sck);
        link->socket = 0;
        return cc;
    }
    getTcpClnSck(sck, link->fecIdx, transport);
    return 0;
}

TcpClnSck* getTcpClnSck(int sck, int fecIdx, int transport)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0)
        return nullptr;
    TcpClnSck* record = tcpClnSckTbl;
    while (record != nullptr && record->sck != sck)
        record = record->next;
    if (record == nullptr && fecIdx >= 0 && transport >= 0) {
        record = static_cast<TcpClnSck*>(std::malloc(sizeof(TcpClnSck)));
        if (record != nullptr) {
            *record = TcpClnSck{sck, transport, fecIdx, tcpClnSckTbl};
            tcpClnSckTbl = record;
        } else {
            feclog("cannot get TCP client socket: %.32s", cc2str(60));
        }
    }
    ReleaseSystemMutex(hLinkLstMutex);
    return record;
}

int getTcpClnSckFec(int sck)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0)
        return -1;
    const TcpClnSck* record = getTcpClnSck(sck, -1, -1);
    const int fecIdx = record != nullptr ? record->fecIdx : -1;
    ReleaseSystemMutex(hLinkLstMutex);
    return fecIdx;
}

void rmvTcpClnSck(int sck)
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0)
        return;
    for (TcpClnSck** at = &tcpClnSckTbl; *at != nullptr; at = &(*at)->next) {
        if ((*at)->sck == sck) {
            TcpClnSck* gone = *at;
            *at = gone->next;
            std::free(gone);
            break;
        }
    }
    ReleaseSystemMutex(hLinkLstMutex);
}

void rmvTcpClnSckList()
{
    // A receive thread may take out its own record meanwhile: the list is read under its
    // mutex only.
    if (WaitForMutex(hLinkLstMutex, -1) != 0)
        return;
    while (TcpClnSck* gone = tcpClnSckTbl) {
        tcpClnSckTbl = gone->next;
        std::free(gone);
    }
    ReleaseSystemMutex(hLinkLstMutex);
}

void clnip::abandonConnectionLists()
{
    tcpClnSckTbl = nullptr;
    tcpIdleConnectionList = nullptr;
}

void closeIPConnectionToFec(int fecIdx, int sck)
{
    if (!vask::loadWord(ipLoaded) || !reachedOverIp(fecIdx))
        return;
    // The request pass reads and sets the links' sockets under the table mutex; a receive
    // thread that lost its connection clears them under it too.
    const bool locked = WaitForMutex(hLinkTblMutex, -1) == 0;
    clnip::forEachLink([&](ConTblEntry& link) {
        if (link.fecIdx != fecIdx)
            return;
        link.socket = 0;
        if (link.mode & (vask::transfer::connect | vask::transfer::stream))
            feclog("%s connection to /%.32s/%.32s/%.64s[%.64s] terminated", transportName(link.transport),
                   link.context, link.expName, link.devName, link.prpName);
    });
    if (locked)
        ReleaseSystemMutex(hLinkTblMutex);
    if (sck != 0) {
        clnip::closeConnection(sck);
        rmvTcpClnSck(sck);
    }
}

void closeIPClients()
{
    if (!vask::loadWord(ipLoaded))
        return;
    closeConsumerSocket();
    // The globals and multicast sockets are their receivers' while those run (clnip.h).
    for (int* slot : {&mcastClnSck, &glbClnSck}) {
        // Whole words: the cycle thread looks at the globals socket's slot beside a stop.
        const int sck = vask::exchangeWord(*slot, 0);
        if (sck != 0 && (slot != &mcastClnSck || gListenForMCasts))
            vask::closeSharedSocket(sck);
    }
    // Receive threads that lose their connection read and clear the links' sockets under the
    // table mutex: so does this walk.
    const bool locked = WaitForMutex(hLinkTblMutex, -1) == 0;
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        ConTblEntry* link = conTblEntry(i);
        if (link == nullptr)
            continue;
        if (const int sck = link->socket; sck != 0) {
            clnip::closeConnection(sck);
            for (int later = i + 1; later < n; ++later)
                if (ConTblEntry* other = conTblEntry(later); other != nullptr && other->socket == sck)
                    other->socket = 0;
        }
        link->socket = 0;
        feclog("%s link to /%.32s/%.32s/%.64s[%.64s] terminated", transportName(link->transport), link->context,
               link->expName, link->devName, link->prpName);
    }
    if (locked)
        ReleaseSystemMutex(hLinkTblMutex);
    freeBucketList();
}
