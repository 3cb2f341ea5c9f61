// Looking a silent front end's address up again for a link, and taking a redirected group
// member's link back to its group server.

#include <cstring>

#include "fixed_text.h"
#include "dblib_lock.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_recovery.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/ttycmd.h"

namespace {

constexpr int cc_invalid_link = 58;

bool usedFec(int fecIdx)
{
    return FecTbl != nullptr && fecIdx >= 0 && fecIdx < numFecTblEntries;
}

// A NETWORK link follows its server's multicast group.
void followMulticastGroup(ConTblEntry* e)
{
    if ((e->mode & vask::access::network) == 0 || !usedFec(e->fecIdx))
        return;
    const FecTblEntry& fec = FecTbl[e->fecIdx];
    const McastGroup group = fixMcastHaddr(fec.inAddr, (fec.flags & 1) == 0);
    if (std::memcmp(group.bytes, e->mcastGroup, sizeof e->mcastGroup) == 0)
        return;
    detachPortFromMulticastGroup(mcastClnSck, gtMCastPort, e->mcastGroup, "server specific");
    attachPortToMulticastGroup(mcastClnSck, gtMCastPort, group.bytes, "server specific");
    std::memcpy(e->mcastGroup, group.bytes, sizeof e->mcastGroup);
}

} // namespace

int reAcqAddr(int linkId)
{
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return cc_invalid_link;
    const int fecIdx = e->fecIdx;
    resetLinkTOcounters(fecIdx);
    e->partialCount = e->partialBytes = 0;
    char context[32 + 1] = "", server[32 + 1] = "";
    {
        vask::ScopedSystemMutex lock(hSrvTblMutex);
        if (!lock.held() || !usedFec(fecIdx))
            return 0;
        feclog("Re-acquire address for connection %d: FEC %.16s", linkId, FecTbl[fecIdx].fecName);
        FecTbl[fecIdx].transport = 0;
        const bool known = SrvTbl != nullptr && e->srvIdx >= 0 && e->srvIdx < numSrvTblEntries;
        std::memcpy(context, known ? SrvTbl[e->srvIdx].context : e->context, 32);
        std::memcpy(server, known ? SrvTbl[e->srvIdx].exportName : e->expName, 32);
    }
    if (NameServerLoaded) {
        // interim: the asynchronous name-server query comes with its callback; until then the
        // next send resolves the front end that is now marked unresolved.
        return 0;
    }
    int srvIdx = -1;
    const int found = locateExport(server, context, vask::FieldText<64>(e->devName).c_str(), &srvIdx);
    if (found >= 0) {
        e->fecIdx = found;
        if (srvIdx >= 0)
            e->srvIdx = srvIdx;
        followMulticastGroup(e);
    }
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
    reAcqAddr(link->linkId);
    return -1;
}
