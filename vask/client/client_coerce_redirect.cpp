/*
 * Moves a link to another server when the answer carries a redirection. prepRedirString turns the
 * payload into a full record, taking from the link what the server left out, and redirect builds
 * the target name from it and calls _attachLink with the link's own buffers, callback, mode and
 * user reference. What must outlast the attach is kept in locals and written back to the entry
 * afterwards. A failure is logged and gives 0, so the packet is walked as usual.
 */
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client_coerce_internal.h"
#include "runtime/codes.h"
#include "vask/client_cycle_sleep.h"
#include "vask/addrtbl.h"
#include "vask/client_attach.h"
#include "client_coerce.h"
#include "client_coerce_hooks.h"
#include "vask/client_contbl.h"
#include "vask/client_linkdata.h"
#include "vask/client_wirehdr.h"
#include "vask/clnip.h"
#include "vask/dblib_groupcache.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"

namespace {

using namespace vask::codes;
constexpr int level5RecordBytes = 32;
constexpr std::size_t longestSuffixedProperty = 48;  // a longer target keeps its name
constexpr std::size_t longestSuffix = 15;

bool isEmpty(const char* field) { return field[0] == '\0'; }

// A terminated copy of a field of the record.
template <std::size_t N>
void terminated(char (&out)[N + 1], const char (&field)[N])
{
    std::memcpy(out, field, N);
    out[N] = '\0';
}

// The link's meta-property suffix goes with it to a plain target property, unless the target
// server is the history server of a history property.
void keepMetaSuffix(const ConTblEntry* link, RedirectionRecord* r)
{
    char target[64 + 1], base[64 + 1], suffix[64 + 1], server[32 + 1];
    terminated(target, r->property);
    // A target property that brings its own suffix is left as the server named it.
    if (vask::coercionHooks.isMetaProperty(target, base, suffix, -1))
        return;
    char property[64 + 1];
    std::snprintf(property, sizeof property, "%.64s", link->prpName);
    suffix[0] = '\0';
    if (!vask::coercionHooks.isMetaProperty(property, base, suffix, -1))
        return;
    terminated(server, r->server);
    const std::size_t length = std::strlen(target);
    // The bound guarantees room: at most 47 characters, the dot and 15 of the suffix make 63,
    // which leaves the last of the 64 bytes for the terminator.
    if (IsMetaToHistory(property, server) || length >= longestSuffixedProperty)
        return;
    // Writes from the old terminator onwards, so the target name itself stays as it is.
    std::snprintf(r->property + length, sizeof r->property - length, ".%.*s", static_cast<int>(longestSuffix),
                  suffix);
}

struct Objects {
    DTYPE output;
    DTYPE input;
};

// The link's own buffers, so that the re-initialised entry keeps serving the caller.
Objects linkObjects(const ConTblEntry* e)
{
    // The second argument of getAssignedDataLength picks the direction, 0 for the output and -1
    // for the input. The pointers are the caller's buffers, not copies.
    Objects o{};
    o.output = DTYPE{static_cast<std::uint32_t>(getAssignedDataLength(e, 0)), e->formatOut, 0, 0, 0, 0, "", e->dataOut};
    std::memcpy(o.output.tag, e->strTagOut, sizeof o.output.tag);
    o.input = DTYPE{static_cast<std::uint32_t>(getAssignedDataLength(e, -1)), e->formatIn, 0, 0, 0, 0, "", e->dataIn};
    std::memcpy(o.input.tag, e->strTagIn, sizeof o.input.tag);
    return o;
}

// Returns 0 so that the caller can pass it straight on and the answer goes to the walk. The link's
// redirection record is dropped for cc_server_redirection and kept for the other code.
int redirectionFailed(ConTblEntry* e, int code, const char* target, const char* property, unsigned answerCode)
{
    msglog(code, "cannot attach to redirection link %.132s[%.64s] : %.32s", target, property, cc2str(code));
    if (answerCode == vask::cc_server_redirection)
        e->rdrItem = nullptr;
    return 0;
}

} // namespace

int prepRedirString(const ConTblEntry* link, RedirectionRecord* redirection, const unsigned char* payload,
                    int payloadBytes)
{
    const int level = link->protocolLevel;
    if (level != 5 && level != 6 && level != 7)
        return cc_illegal_protocol;
    const int needed = level == 5 ? level5RecordBytes : static_cast<int>(sizeof(RedirectionRecord));
    // Both refusals come before the first write, which is what leaves the record untouched on an
    // error.
    if (payload == nullptr || payloadBytes < needed)
        return cc_data_lost;
    RedirectionRecord& r = *redirection;
    if (level == 5) {
        // Level 5 sends just two 16-byte names, server and property, in 32 bytes. Zeroing first
        // terminates them in their wider fields; context and device are not sent and come from the
        // link.
        std::memset(&r, 0, sizeof r);
        std::memcpy(r.server, payload, 16);
        std::memcpy(r.property, payload + 16, 16);
        std::memcpy(r.context, link->context, sizeof r.context);
        std::memcpy(r.device, link->devName, sizeof r.device);
    } else {
        std::memcpy(&r, payload, sizeof r);
        if (isEmpty(r.context))
            std::memcpy(r.context, link->context, sizeof r.context);
        if (isEmpty(r.device))
            std::memcpy(r.device, link->devName, sizeof r.device);
    }
    // An empty property means the link's own name, which already includes any meta suffix, so the
    // suffix needs care just for a name the server sent.
    if (isEmpty(r.property))
        std::memcpy(r.property, link->prpName, sizeof r.property);
    else
        keepMetaSuffix(link, &r);
    return 0;
}

namespace vask::coerce {

// Codes 121 and 130: the link's entry is attached anew to the server the record names.
int redirect(const Answer& a)
{
    ConTblEntry* e = a.link;
    const unsigned code = static_cast<std::uint16_t>(a.summary->compCode);
    RedirectionRecord r{};
    char target[1 + 32 + 1 + 32 + 1 + 64 + 1], property[64 + 1];
    if (const int cc = prepRedirString(e, &r, a.payload, a.payloadBytes); cc != 0) {
        std::snprintf(property, sizeof property, "%.64s", e->prpName);
        return redirectionFailed(e, cc, "", property, code);
    }
    // The context is still empty here when neither record nor link has one; the target is then
    // server/device without the leading slash that introduces a context.
    if (isEmpty(r.context))
        std::snprintf(target, sizeof target, "%.32s/%.64s", r.server, r.device);
    else
        std::snprintf(target, sizeof target, "/%.32s/%.32s/%.64s", r.context, r.server, r.device);
    std::snprintf(property, sizeof property, "%.64s", r.property);
    Objects objects = linkObjects(e);
    msglog(0, "redirect %.32s/%.64s %.64s to %.128s %.64s", e->expName, e->devName, e->prpName, target, property);

    // The fixed-width fields may be filled to the last byte, so terminated copies go to the group
    // cache and the redirection list.
    char context[32 + 1], server[32 + 1], linkProperty[64 + 1], device[64 + 1];
    std::snprintf(context, sizeof context, "%.32s", e->context);
    std::snprintf(server, sizeof server, "%.32s", e->expName);
    std::snprintf(linkProperty, sizeof linkProperty, "%.64s", e->prpName);
    std::snprintf(device, sizeof device, "%.64s", e->devName);
    char newContext[32 + 1], newServer[32 + 1], newDevice[64 + 1];
    std::snprintf(newContext, sizeof newContext, "%.32s", r.context);
    std::snprintf(newServer, sizeof newServer, "%.32s", r.server);
    std::snprintf(newDevice, sizeof newDevice, "%.64s", r.device);
    // The index is checked against the table before it is used; a link without a valid front end
    // counts as no group member.
    const bool groupMember = FecTbl != nullptr && e->fecIdx >= 0 && e->fecIdx < numFecTblEntries &&
                             strncasecmp(FecTbl[e->fecIdx].fecName, "GENS", sizeof FecTbl[0].fecName) == 0;
    if (groupMember)
        addToGroupCacheList(context, server, newServer, device);

    // Saved because the attach re-initialises the entry, and needed again below for a caller that
    // is still waiting.
    const std::int16_t waiting = e->waiting, timeouts = e->timeouts;
    e->rdrIndex = a.linkId;
    e->isPending = 0;
    e->socket = 0;
    RedirectionItem* item = coercionHooks.appendRedirectedLinkList(
        context, server, linkProperty, device, newContext, newServer, newDevice, property, groupMember ? -1 : 0);
    // The link's own id as last argument makes the attach reuse this entry, where arrayParent
    // passes -1 for a new link.
    const int id = _attachLink(target, property, &objects.output, &objects.input, e->access, e->pollRate, e->callback,
                               e->mode, e->callbackId, e->hasUserRef ? e->userRef : nullptr, e->rdrIndex);
    if (id < 0)
        return redirectionFailed(e, -id, target, property, code);
    ConTblEntry* entry = conTblEntry(id);
    // Marks the synchronous caller as waiting again, so that the new server's answer can release
    // it; other values stay as the attach set them.
    if (timeouts == -1)
        entry->timeouts = -1;
    entry->waiting = waiting;
    // Wakes a sleeping client cycle, so the link attached anew need not wait for the sleep to run
    // out.
    ++ReturnToClientCycle;
    vask::wakeSleepingCycle();
    // Set after the attach, on the entry it returned, since a value stored earlier would not
    // outlast the re-initialisation.
    entry->rdrItem = item;
    stampRequest(entry, a.now);
    return -1;
}

} // namespace vask::coerce
