// Looking a silent front end's address up again for a link (from the address files, or by an
// asynchronous question to the name server), and taking a redirected group member's link back
// to its group server.

#include <cstdio>
#include <cstring>

#include "transport/dblib_internal.h"
#include "transport/dblib_lock.h"
#include "runtime/fixed_text.h"
#include "vask/addrtbl.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_recovery.h"
#include "client_reacquire.h"
#include "client_recv_lookups.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/word_access.h"

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;
constexpr int queryTimeoutMs = 500;
constexpr int queryStarting = -2;  // fecAddrAcqId while the query's link is being attached

// The pending query's names and answer; one query at a time (fecAddrAcqId).
char exportNameTarget[32 + 1] = "";
char exportContextTarget[32 + 1] = "";
char deviceNameTarget[64 + 1] = "";
unsigned char ayncFecAddressBuf[200];

bool usedFec(int fecIdx)
{
    return FecTbl != nullptr && fecIdx >= 0 && fecIdx < numFecTblEntries;
}

bool knownServer(int srvIdx)
{
    return SrvTbl != nullptr && srvIdx >= 0 && srvIdx < numSrvTblEntries;
}

// The link's server names as the server table knows them.
void serverNames(const ConTblEntry* e, char (&context)[32 + 1], char (&server)[32 + 1])
{
    const bool known = knownServer(e->srvIdx);
    std::memcpy(context, known ? SrvTbl[e->srvIdx].context : e->context, 32);
    std::memcpy(server, known ? SrvTbl[e->srvIdx].exportName : e->expName, 32);
    context[32] = server[32] = '\0';
}

// Moves the client multicast socket from a group to the one of the front end; false when the
// group stays.
bool moveMulticastGroup(unsigned char (&group)[16], const FecTblEntry& fec)
{
    const McastGroup next = fixMcastHaddr(fec.inAddr, (fec.flags & 1) == 0);
    if (std::memcmp(next.bytes, group, sizeof group) == 0)
        return false;
    detachPortFromMulticastGroup(mcastClnSck, gtMCastPort, group, "server specific");
    attachPortToMulticastGroup(mcastClnSck, gtMCastPort, next.bytes, "server specific");
    std::memcpy(group, next.bytes, sizeof group);
    return true;
}

// A NETWORK link follows its server's multicast group.
void followMulticastGroup(ConTblEntry* e)
{
    if ((e->mode & vask::access::network) != 0 && usedFec(e->fecIdx))
        moveMulticastGroup(e->mcastGroup, FecTbl[e->fecIdx]);
}

void endQuery()
{
    std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
    fecAddrAcqId = -1;
}

bool isZero(const unsigned char (&bytes)[16])
{
    for (unsigned char b : bytes)
        if (b != 0)
            return false;
    return true;
}

// Every link of the server goes to the front end; with a moved group every link of that front
// end follows it.
void pointServerLinks(int srvIdx, int fecIdx, const unsigned char* movedGroup)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr)
            continue;
        if (e->srvIdx == srvIdx)
            e->fecIdx = fecIdx;
        if (movedGroup != nullptr && e->fecIdx == fecIdx)
            std::memcpy(e->mcastGroup, movedGroup, sizeof e->mcastGroup);
    }
}

// A failed query, after the switch to the next name server: the cache files may know the
// server; a name the name server denies black-lists the server's links.
void fallBackToCacheFiles(int srvIdx, int code)
{
    char fecName[16 + 1] = "";
    int found = -1;
    const int fecIdx = GetAddressFromNameFile(gAddrCacheFilePath, exportContextTarget, exportNameTarget, fecName,
                                              deviceNameTarget, &found);
    if (fecIdx >= 0) {
        fixFecProtocol(fecIdx);
        pointServerLinks(found, fecIdx, nullptr);
        return;
    }
    if (code == cc_nonexistent_name)
        addServerLinksToBlackList(srvIdx);
}

// What an answer changed in the tables, for what follows once their lock is let go.
struct Entered {
    bool taken = false;  // false: the FEC table had no room
    int fecIdx = -1;
    bool changed = false, addressChanged = false;
    bool renamed = false;
    SrvTblEntry before{};  // the server's entry it replaced, when renamed
    SrvTblEntry server{};
    FecTblEntry fec{};  // the front end's entry as it stands now
};

// The answer into the tables; called holding hSrvTblMutex, which guards them alone: nothing
// else is waited for and nothing logged here (followAnswer does, without the lock).
Entered enterAnswer(int linkId, int srvIdx)
{
    Entered entered;
    FecTblEntry fec{};
    SrvTblEntry server{};
    prepIncomingAddress(gEnsAddrPktSize, ayncFecAddressBuf, &fec, &server);
    ens_errcnt = 0;
    if (exportContextTarget[0] != '\0' && strnicmp(server.context, exportContextTarget, 32) != 0)
        vask::dblib::setField(server.context, sizeof server.context, exportContextTarget);
    const ConTblEntry* link = conTblEntry(linkId);
    int fecIdx = getFecIndex(vask::FieldText<16>(fec.fecName).c_str());
    if (fecIdx < 0 && numFecTblEntries >= FecTblSize)
        return entered;
    if (srvIdx < numSrvTblEntries) {
        const SrvTblEntry& old = SrvTbl[srvIdx];
        if (strnicmp(old.exportName, server.exportName, 32) != 0 || strnicmp(old.eqpModule, server.eqpModule, 6) != 0) {
            entered.renamed = entered.changed = true;
            entered.before = old;
        }
    } else {
        ++numSrvTblEntries;
        entered.changed = true;
    }
    SrvTbl[srvIdx] = server;
    if (fecIdx < 0) {
        fecIdx = numFecTblEntries++;
        entered.changed = entered.addressChanged = true;
    } else if (std::strncmp(FecTbl[fecIdx].ipAddr, fec.ipAddr, sizeof fec.ipAddr) != 0 ||
               FecTbl[fecIdx].portOffset != fec.portOffset) {
        entered.changed = entered.addressChanged = true;
    }
    if (link == nullptr || link->fecIdx != fecIdx)
        entered.changed = true;
    // The name-server slots are never overwritten by answers.
    if (fecIdx > 1) {
        FecTbl[fecIdx] = fec;
        vask::dblib::fixFecProtocolLocked(fecIdx);
    }
    entered.taken = true;
    entered.fecIdx = fecIdx;
    entered.server = server;
    entered.fec = FecTbl[fecIdx];
    return entered;
}

// The server's links go to the front end the answer named; logged here, without the tables'
// lock.
void followAnswer(const Entered& entered, int linkId, int srvIdx)
{
    if (!entered.taken)
        return;
    if (entered.renamed)
        feclog("ENS: name change in assignment %.32s %.6s vs %.32s %.6s\n", entered.before.exportName,
               entered.before.eqpModule, entered.server.exportName, entered.server.eqpModule);
    const bool groupMoved = !isZero(fecAddrMcGrp) && moveMulticastGroup(fecAddrMcGrp, entered.fec);
    pointServerLinks(srvIdx, entered.fecIdx, groupMoved ? fecAddrMcGrp : nullptr);
    const ConTblEntry* link = conTblEntry(linkId);
    if (entered.addressChanged)
        feclog("ENS: /%.32s/%.32s [FEC %.16s] added", exportContextTarget, exportNameTarget, entered.fec.fecName);
    else if (!entered.changed && link != nullptr && link->rdrItem != nullptr)
        rmvRdrInfo(link->rdrItem, link->linkStatus);
}

} // namespace

int asyncRelocateExport(int linkId)
{
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return cc_invalid_link;
    if (!vask::loadWord(NameServerLoaded))
        return -cc_call_not_ready;
    int idle = -1;
    if (!fecAddrAcqId.compare_exchange_strong(idle, queryStarting))
        return -cc_call_not_ready;
    char context[32 + 1], server[32 + 1];
    {
        // The reception and the client cycle ask, holding the link-callback mutex: the tables
        // are waited for a tick at most. Busy, no question goes out; a later re-acquisition asks.
        vask::ScopedSystemMutex lock(hSrvTblMutex, addressTablesWaitMs());
        if (!lock.held()) {
            endQuery();
            return -cc_call_not_ready;
        }
        serverNames(e, context, server);
    }
    std::memcpy(exportNameTarget, server, sizeof exportNameTarget);
    std::memcpy(exportContextTarget, context, sizeof exportContextTarget);
    std::memcpy(deviceNameTarget, vask::FieldText<64>(e->devName).c_str(), sizeof deviceNameTarget);
    if (e->mode & vask::transfer::network)
        std::memcpy(fecAddrMcGrp, e->mcastGroup, sizeof fecAddrMcGrp);
    else
        std::memset(fecAddrMcGrp, 0, sizeof fecAddrMcGrp);
    if (vaskDebug)
        dbglog(" ENS: asynchronous query /%.32s/%.32s", context, server);
    char device[64 + 1 + 32 + 1];
    std::snprintf(device, sizeof device, "%.64s/%.32s", "ENSEQM", context[0] != '\0' ? context : "#2");
    std::memset(ayncFecAddressBuf, 0, sizeof ayncFecAddressBuf);
    DTYPE output{static_cast<std::uint32_t>(gEnsAddrPktSize), fmt::struct_, 0, 0, 0, 0, "", ayncFecAddressBuf};
    const int id = AttachLinkEx(device, server, &output, nullptr, vask::access::read, queryTimeoutMs, fecAddrAcqCb,
                                vask::transfer::single, linkId);
    if (id < 0) {
        endQuery();
        if (vaskDebug)
            dbglog("ENS: error in asynchronous query : %.32s", cc2str(-id));
        return -id;
    }
    // The answer may have ended the query already.
    int starting = queryStarting;
    fecAddrAcqId.compare_exchange_strong(starting, id);
    return id;
}

void fecAddrAcqCb(int linkId, int code)
{
    if (vaskDebug >= 2)
        dbglog("asyncRelocate callback for link %d <%d>", linkId, code);
    int srvIdx = -1;
    Entered entered;
    int switchedTo = -1;
    {
        // The notification walk runs this: it waits for the tables no longer than a name query
        // may hold them. Not had, the answer is let go as a failed lock is, and a later
        // re-acquisition asks again. What follows from the answer, the log included, comes
        // once they are let go.
        vask::ScopedSystemMutex lock(hSrvTblMutex, queryTimeoutMs);
        if (!lock.held() || SrvTbl == nullptr || FecTbl == nullptr) {
            endQuery();
            return;
        }
        srvIdx = vask::dblib::findServerIndex(exportContextTarget, exportNameTarget);
        if (srvIdx < 0 && numSrvTblEntries >= SrvTblSize) {
            endQuery();
            return;
        }
        if (srvIdx < 0)
            srvIdx = numSrvTblEntries;
        // An older name server: the next re-acquisition asks with the size it understands.
        if (code == cc_illegal_read_write || code == cc_illegal_size) {
            gEnsAddrPktSize = code == cc_illegal_read_write ? 122 : 168;
            endQuery();
            return;
        }
        if (code == 0)
            entered = enterAnswer(linkId, srvIdx);
        else
            switchedTo = vask::dblib::switchNameServer();
    }
    if (code == 0) {
        followAnswer(entered, linkId, srvIdx);
        endQuery();
        return;
    }
    vask::dblib::logNameServerSwitch(switchedTo);
    fallBackToCacheFiles(srvIdx, code);
    endQuery();
}

bool beginReacquisition(int linkId, ReacquiredServer* server, int tablesWaitMs)
{
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return false;
    const int fecIdx = e->fecIdx;
    resetLinkTOcounters(fecIdx);
    e->partialCount = e->partialBytes = 0;
    char fecName[16 + 1] = "";
    {
        vask::ScopedSystemMutex lock(hSrvTblMutex, tablesWaitMs);
        if (!lock.held() || !usedFec(fecIdx))
            return false;
        std::snprintf(fecName, sizeof fecName, "%.16s", FecTbl[fecIdx].fecName);
        FecTbl[fecIdx].transport = 0;
        serverNames(e, server->context, server->name);
    }
    // Logged once the tables are let go: a log write may wait on its file.
    feclog("Re-acquire address for connection %d: FEC %.16s", linkId, fecName);
    if (vask::loadWord(NameServerLoaded)) {
        asyncRelocateExport(linkId);  // the answer comes to fecAddrAcqCb
        return false;
    }
    std::snprintf(server->device, sizeof server->device, "%s", vask::FieldText<64>(e->devName).c_str());
    return true;
}

void takeReacquiredAddress(ConTblEntry* e, int fecIdx, int srvIdx)
{
    if (e == nullptr || fecIdx < 0)
        return;
    e->fecIdx = fecIdx;
    if (srvIdx >= 0)
        e->srvIdx = srvIdx;
    followMulticastGroup(e);
}

int reAcqAddr(int linkId)
{
    ReacquiredServer server{};
    if (conTblEntry(linkId) == nullptr)
        return cc_invalid_link;
    if (!beginReacquisition(linkId, &server, -1))
        return 0;
    int srvIdx = -1;
    const int found = locateExport(server.name, server.context, server.device, &srvIdx);
    takeReacquiredAddress(conTblEntry(linkId), found, srvIdx);
    return 0;
}

int reacquisitionRunning()
{
    return fecAddrAcqId != -1 ? -1 : 0;
}

void resetReacquisition()
{
    fecAddrAcqId = -1;
}

// A link that a group server sent to one of its members goes back on a "not found" answer.
int revertGroupMember(ConTblEntry* link, int code)
{
    RedirectionItem* r = link->rdrItem;
    if (r == nullptr || r->groupMember == 0)
        return 0;
    rmvRdrInfo(r, code);
    // The notification walk asks, holding the link-callback mutex: the look-up is queued.
    vask::recv::queueReacquisition(link->linkId);
    return -1;
}
