#include "vask/client_notify_hooks.h"

#include "vask/client_cycle.h"
#include "vask/client_filters.h"
#include "vask/client_link_utils.h"
#include "vask/client_mca.h"
#include "vask/client_wildcards.h"

// interim: the defaults stand in for the owners until they are built; each is safe to reach.
namespace {

int notRedirected(ConTblEntry*, int)
{
    return 0;
}

void putErrorValue(ConTblEntry* link)
{
    applyErrorValue(link, link->errorValue);
}

void noWatchdog(int)
{
}

void forgetWatchdog(ConTblEntry* link)
{
    link->lwdNode = nullptr;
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

} // namespace

namespace vask {

ClientNotifyHooks clientNotifyHooks = {
    notRedirected,   isFilterLinkCallback,       putErrorValue, noWatchdog, forgetWatchdog, closeMcaElement,
    releaseWildcardLink, notAGlobal,     noGlobal,       noGlobalMembers, noGlobalRefresh, noBitfield,
    noLocalModules,  releaseCbXRef,
};

} // namespace vask
