/*
 * Fills the table of client notification hooks with the functions that serve them, using small
 * adapters where a hook needs another call shape and do-nothing defaults for two others.
 */
#include "vask/client_notify_hooks.h"

#include "vask/client_cycle.h"
#include "vask/client_filters.h"
#include "vask/client_globals.h"
#include "vask/client_link_utils.h"
#include "vask/client_mca.h"
#include "vask/client_recovery.h"
#include "vask/client_watchdogs.h"
#include "vask/client_wildcards.h"

namespace {

// The hook passes just the link, so the value stored in the link itself is the one applied.
void putErrorValue(ConTblEntry* link)
{
    applyErrorValue(link, link->errorValue);
}

void askForWatchdog(int linkId)
{
    attachLwdLink(linkId);
}

// interim: the toolkit's bitfield registry and the local calls replace these two.
void noBitfield(const char*, const char*)
{
}

int noLocalModules(const char*, const char*, DTYPE*, DTYPE*, int)
{
    return 38;  // not implemented
}

} // namespace

namespace vask {

// Entries bind by position, so their order must follow the struct's fields.
ClientNotifyHooks clientNotifyHooks = {
    revertGroupMember, isFilterLinkCallback, putErrorValue, askForWatchdog, releaseLwdLink, closeMcaElement,
    releaseWildcardLink, readGlobalForCall, closeGlobalOfLink, addGlobalGroupMembers, refreshGlobalGroupMember,
    noBitfield,
    noLocalModules,  releaseCbXRef,
};

} // namespace vask
