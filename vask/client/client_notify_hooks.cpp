/*
 * Fills the table through which the notification, the synchronous calls and the close reach other
 * parts of the client. Most entries are the owners' functions themselves; small adapters stand in
 * where the argument lists differ.
 */
#include "client_notify_hooks.h"

#include <cstdio>

#include "vask/client_cycle.h"
#include "vask/client_filters.h"
#include "vask/client_globals.h"
#include "vask/client_link_utils.h"
#include "client_mca.h"
#include "vask/client_recovery.h"
#include "vask/client_watchdogs.h"
#include "vask/client_wildcards.h"
#include "vask/srvdbase_server.h"
#include "vask/toolkit_bitfields.h"

namespace {

void putErrorValue(ConTblEntry* link)
{
    applyErrorValue(link, link->errorValue);
}

void askForWatchdog(int linkId)
{
    attachLwdLink(linkId);
}

void acquireBitfield(const char* name, const char* tag)
{
    // The precision stops the read after 16 characters, so a tag that fills its field needs no
    // terminator.
    char text[16 + 1];
    std::snprintf(text, sizeof text, "%.16s", tag);
    acquireAndRegisterBitfield(name, text);  // a bitfield it cannot learn is simply not cut out
}

int callLocalModule(const char* name, const char* property, DTYPE* output, DTYPE* input, int access)
{
    return ExecLocalLink(name, property, output, input, static_cast<short>(access));
}

} // namespace

namespace vask {

// The entries are matched by position to the struct's fields. Several share a signature, so
// swapping two of them would still compile.
ClientNotifyHooks clientNotifyHooks = {
    revertGroupMember, isFilterLinkCallback, putErrorValue, askForWatchdog, releaseLwdLink, closeMcaElement,
    releaseWildcardLink, readGlobalForCall, closeGlobalOfLink, moveGlobalOfLink, addGlobalGroupMembers, refreshGlobalGroupMember,
    acquireBitfield,
    callLocalModule,  releaseCbXRef,
};

} // namespace vask
