#ifndef VASK_CLIENT_NOTIFY_HOOKS_H
#define VASK_CLIENT_NOTIFY_HOOKS_H

// Where the notification, the synchronous calls and the close hand over to code that comes
// with other parts of the client: redirection and re-acquisition, filter links, error values,
// link watchdogs, multi-channel records, wildcards, network globals, bitfields, the server's
// local calls and the foreign interface's callback slots. The client cycle is the transport's
// hook (transport_hooks.h); the black list the attach's (client_attach_hooks.h). Each hook
// points at its owner's function; tests may point one elsewhere and must restore it.

#include "vask/client_contbl.h"

struct CallbackGroup;
struct GrpMemberItem;

namespace vask {

struct ClientNotifyHooks {
    // A link redirected to a group member goes back to its original server on a "not found"
    // code: -1 when it did (no callback now), else 0.
    int (*revertGroupMember)(ConTblEntry* link, int code);
    // -1 for the callback of filter links.
    int (*isFilterCallback)(LinkCallback callback);
    // Puts the link's error value into its output.
    void (*applyErrorValue)(ConTblEntry* link);
    // Link watchdogs: one for a link's first delivery; the close's release of the link's record.
    void (*attachLinkWatchdog)(int linkId);
    void (*releaseLinkWatchdog)(ConTblEntry* link);
    // A closing channel of a multi-channel array hands its role to its first dependent and
    // leaves the array's record.
    void (*closeMcaElement)(ConTblEntry* link);
    // Closes the members of a wildcard link and frees its record: -1 when it had members.
    int (*releaseWildcard)(ConTblEntry* link);
    // Network globals: a synchronous read of a global (-1 when handled, the code in *result);
    // the release of a link's global and the buffer it takes while its dependents stay; the
    // group members that are globals (pushed at *head).
    int (*readGlobal)(const char* name, const char* property, DTYPE* output, int access, int* result);
    // (globalIndex of the table that flushes counted: a later table's entry at the index is
    // another link's.)
    void (*closeGlobalLink)(int globalIndex, unsigned flushes, int linkId);
    void (*moveGlobalLink)(int globalIndex, unsigned flushes, int linkId, void* buffer);
    int (*addGlobalMembers)(CallbackGroup* group, GrpMemberItem** head);
    void (*refreshGlobalMember)(GrpMemberItem* item);
    // Registers the bitfield of an output's tag for a name.
    void (*acquireBitfield)(const char* name, const char* tag);
    // A call to an equipment module of this process.
    int (*execLocalLink)(const char* name, const char* property, DTYPE* output, DTYPE* input, int access);
    // Releases the foreign interface's callback slot of that number.
    void (*releaseCallbackSlot)(int slot);
};

// Each hook points at its owner; the bitfield and local-call hooks keep a safe default until
// theirs exist (see the .cpp).
extern ClientNotifyHooks clientNotifyHooks;

} // namespace vask

#endif
