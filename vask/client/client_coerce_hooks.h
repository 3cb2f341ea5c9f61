#ifndef VASK_CLIENT_COERCE_HOOKS_H
#define VASK_CLIENT_COERCE_HOOKS_H

// Where the response coercion hands over to code that comes with other parts of the client:
// the redirection list, multi-channel arrays, the listening and synchronous-call callbacks,
// link-error alarms, meta properties and bitfield formats. Notification, relink records and
// the multicast listener are the attach's hooks (client_attach_hooks.h). Each hook points at
// its owner's function; tests may point one elsewhere and must restore it.

#include "vask/client_contbl.h"

namespace vask {

struct CoercionHooks {
    // Redirection list: adds a record (the link's context, server, property and device, then
    // the target's context, server, device and property); the record, or null.
    RedirectionItem* (*appendRedirectedLinkList)(const char* context, const char* server, const char* property,
                                                 const char* device, const char* newContext, const char* newServer,
                                                 const char* newDevice, const char* newProperty, int groupMember);

    // Multi-channel arrays: the record of (context, server, property, array device), or null;
    // a new record for that many channels (elevated for the elevated array), or null.
    McaLinkItem* (*getMcaLinkEntry)(const char* context, const char* server, const char* property,
                                    const char* arrayDevice);
    McaLinkItem* (*addMcaLinkEntry)(const char* context, const char* server, const char* property,
                                    const char* arrayDevice, int channels, int elevated);
    // Stores the array's parent link id in its record.
    void (*setMcaParentLink)(McaLinkItem* record, int linkId);
    // Copies the link's channel out of the parent's data: 0 when taken.
    int (*putMcaValues)(ConTblEntry* link, ConTblEntry* parent);
    // Registers the link as a channel of the array; moves the link's own dependents there.
    int (*addDependentLinkToMca)(McaLinkItem* record, int linkId);
    void (*movDpdToMca)(ConTblEntry* link, McaLinkItem* record);
    // The callback of an array's parent link.
    LinkCallback mcaCallback;

    // The callback of a listening link, and the release of a synchronous caller that waits
    // on the link.
    LinkCallback listeningLinkCallback;
    void (*releaseSynchronousCaller)(int linkId, int status);

    // Clears the link's link-error alarm where the process raises such alarms.
    void (*clearFecLinkErrorAlarm)(ConTblEntry* link);

    // Non-zero when the property ends in a meta-property suffix; base and suffix (without
    // its '.') given back, each at most 64 characters and terminated.
    int (*isMetaProperty)(const char* name, char* base, char* suffix, int flag);
    // The bitfield format that carries an integer format.
    int (*getBitfieldFormat)(int format);
};

extern CoercionHooks coercionHooks;

} // namespace vask

#endif
