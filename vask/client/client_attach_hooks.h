#ifndef VASK_CLIENT_ATTACH_HOOKS_H
#define VASK_CLIENT_ATTACH_HOOKS_H

// Where the attach and the link lookup hand over to code that comes with other parts of the
// client: notification and callback groups, multi-channel records, synchronous waits, the
// black list, redirection and relinking, network globals, wildcards, bitfields and the
// re-packing of adjustable input. Each hook points at its owner's function; tests may point
// one elsewhere and must restore it.

#include <atomic>
#include <cstdint>

#include "vask/client_contbl.h"
#include "vask/client_settings.h"
#include "vask/syslib_formats.h"

namespace vask {

struct ClientAttachHooks {
    // Notification and groups.
    void (*notifyClient)(int linkId, int status);
    // Copies a parent's current data into a new dependent's buffer.
    void (*copyDependentData)(ConTblEntry* dependent, ConTblEntry* parent);
    // Joins the link to the group of its callback: 0 joined, else no such group.
    int (*joinCallbackGroup)(ConTblEntry* link, int synchronise);
    // -1 when the callback is the synchronous call's own, else 0.
    int (*isSynchronousCallback)(LinkCallback callback);
    // The link id of a multi-channel record's parent link, or -1.
    int (*mcaParentLink)(const McaLinkItem* record);
    // The caller's data (bytes long) as the link's error value.
    void (*putErrorValue)(int linkId, const void* value, std::uint32_t bytes);

    // Synchronous wait for a link's first answer (it drives the subscription pass): 0 when
    // the link completed, -1 when ms passed first, 149 when the process terminates.
    int (*waitForSyncLink)(int linkId, int ms);

    // Black list: the code an address was black-listed with, 0 when it is not.
    int (*blackListedCode)(const char* context, const char* server, const char* device, const char* property);
    void (*appendBlackList)(const char* context, const char* server, const char* device, const char* property,
                            int code);

    // Redirection: rewrites the names in place; -1 when redirected, else 0.
    int (*redirectLink)(char* context, char* server, char* property, char* device);
    // 0 when the entry is the redirected form of the address, else -1.
    int (*redirectedFrom)(const ConTblEntry* entry, const char* context, const char* server, const char* device,
                          const char* property);

    // Relink: the record for the request (may adapt the output and cut the property), or none.
    RelinkItem* (*relinkLink)(const char* context, const char* server, char* property, const char* device,
                              DTYPE* output, std::uint64_t* serial);
    // -1 when the entry's relink record keys another link than key, so that sharing holds.
    int (*relinkKeyDiffers)(const ConTblEntry* entry, const char* key);
    void (*appendRelink)(ConTblEntry* entry, const char* tag, int format, int size, int code);
    // Registers the link's callback with its record and takes the record's callback.
    void (*registerRelinkCallback)(ConTblEntry* entry);

    // Network globals: -1 when the names are a global; the subscription's index or the
    // negated code; the bookkeeping of a link that holds the global.
    int (*isGlobalsLink)(const char* context, const char* server, const char* property);
    int (*recvGlobal)(const char* keyword, DTYPE* output, unsigned* flushes);
    void (*holdGlobal)(int globalIndex, int linkId, int dependent, unsigned flushes);
    // An attach that failed before its link took the subscription's entry over ends it.
    void (*dropGlobal)(int globalIndex, unsigned flushes);
    int (*listenForMulticasts)();

    // Wildcards: non-zero for a stock property; the wildcard's set-up (the DEFAULT output
    // already adapted by the attach) returns its code.
    int (*isStockProperty)(const char* property);
    int (*numberOfDevices)(const char* name);
    int (*assignWildcardLink)(int linkId);

    // Bitfields: -1 when the property names a field of the output's bitfield (the name is cut
    // at its last '.'), else 0.
    int (*bitfieldProperty)(const char* fullName, const char* context, const char* server, char* property,
                            DTYPE* output);

    // Adjustable-length input re-packed into one flat buffer, or none.
    DTYPE* (*remapAdjustableInput)(DTYPE* input);

    // A foreign device-interface attach with a user reference (through a callback
    // cross-reference slot): the hook's id or the negated code.
    int (*foreignAttachWithReference)(const char* name, const char* property, DTYPE* output, DTYPE* input,
                                      int access, int interval, LinkCallback callback, int mode, int callbackId,
                                      void* reference);

    // The name requests to kavro request modules carry, or null/empty for none.
    const char* (*kavroUserName)();
};

extern ClientAttachHooks clientAttachHooks;

} // namespace vask

#endif
