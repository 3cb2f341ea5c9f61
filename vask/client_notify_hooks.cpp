#include "vask/client_notify_hooks.h"

#include "vask/client_cycle.h"
#include "vask/client_recovery.h"
#include "vask/client_watchdogs.h"

// interim: the defaults stand in for the owners until they are built; each is safe to reach.
namespace {

int notAFilter(LinkCallback)
{
    return 0;
}

void putErrorValue(ConTblEntry* link)
{
    applyErrorValue(link, link->errorValue);
}

void askForWatchdog(int linkId)
{
    attachLwdLink(linkId);
}

void noArrayRecord(ConTblEntry*)
{
}

int noWildcardMembers(ConTblEntry* link)
{
    link->wcItem = nullptr;
    return 0;
}

int notAGlobal(const char*, const char*, DTYPE*, int, int*)
{
    return 0;
}

void noGlobal(int)
{
}

int noGlobalMembers(CallbackGroup*, GrpMemberItem**)
{
    return 0;
}

void noGlobalRefresh(GrpMemberItem*)
{
}

void noBitfield(const char*, const char*)
{
}

int noLocalModules(const char*, const char*, DTYPE*, DTYPE*, int)
{
    return 38;  // not implemented
}

void noCallbackSlot(int)
{
}

} // namespace

namespace vask {

ClientNotifyHooks clientNotifyHooks = {
    revertGroupMember, notAFilter,       putErrorValue, askForWatchdog, releaseLwdLink, noArrayRecord,
    noWildcardMembers, notAGlobal,     noGlobal,       noGlobalMembers, noGlobalRefresh, noBitfield,
    noLocalModules,  noCallbackSlot,
};

} // namespace vask
