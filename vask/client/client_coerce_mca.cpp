/*
 * Turns an ordinary link into one channel of a multi-channel array when the server's answer asks
 * for it. joinChannelArray reads channel count and index from the summary, builds the array's key
 * and data types from the link, and then, under the array mutex, finds or makes the array's record
 * and parent link. The link takes its value from the parent if data is already there, and is
 * afterwards registered as a dependent of the array. That order matters, because registration
 * clears the mark of a waiting synchronous caller.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client_coerce_internal.h"
#include "transport/dblib_lock.h"
#include "vask/client_attach.h"
#include "client_attach_hooks.h"
#include "client_coerce_hooks.h"
#include "vask/client_contbl.h"
#include "vask/client_wirehdr.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

namespace {

using namespace vask::codes;
namespace fmt = vask::fmt;
constexpr int sendMark = 0x3FFF;
constexpr char arrayDevicePrefix[] = "mcaDev=>";
constexpr std::size_t arrayDevicePrefixLength = sizeof arrayDevicePrefix - 1;

// The array's device: named by the payload, else the first array of the server.
void arrayDevice(const vask::coerce::Answer& a, char (&device)[64 + 1])
{
    // The default stays when the payload is absent, shorter than the 8-character prefix, or starts
    // with something else.
    std::snprintf(device, sizeof device, "#0");
    if (a.payload == nullptr || a.payloadBytes < static_cast<int>(arrayDevicePrefixLength) ||
        std::memcmp(a.payload, arrayDevicePrefix, arrayDevicePrefixLength) != 0)
        return;
    const auto* name = reinterpret_cast<const char*>(a.payload + arrayDevicePrefixLength);
    // The name need not be terminated in the packet, so the search stops at the payload's end: a
    // 20-byte payload leaves at most 12 characters of name.
    const std::size_t length = strnlen(name, static_cast<std::size_t>(a.payloadBytes) - arrayDevicePrefixLength);
    std::snprintf(device, sizeof device, "%.*s", static_cast<int>(length < 64 ? length : 64), name);
}

// What identifies the array and what its parent link is attached with. The strings are one byte
// longer than the link's fields, so a name that fills its field still gets a terminator.
struct ArrayRequest {
    char context[32 + 1], server[32 + 1], property[64 + 1], device[64 + 1];
    DTYPE output, input;
    bool elevated;
};

// The array's record and its parent link, made when the array is new: the parent's id, or -1
// with the reason logged.
int arrayParent(ConTblEntry* e, ArrayRequest& q, int channels, McaLinkItem** record)
{
    *record = vask::coercionHooks.getMcaLinkEntry(q.context, q.server, q.property, q.device);
    // For a known array the parent's id comes from the record; channel count and data types of
    // this request are not used.
    if (*record != nullptr)
        return vask::clientAttachHooks.mcaParentLink(*record);
    *record = vask::coercionHooks.addMcaLinkEntry(q.context, q.server, q.property, q.device, channels,
                                                  q.elevated ? -1 : 0);
    if (*record == nullptr) {
        msglog(cc_code_failure, "cannot add mca link for /%.32s/%.32s %.64s (out of memory?)", q.context,
               q.server, q.property);
        return -1;
    }
    if (q.elevated)
        q.output.format = static_cast<std::int16_t>(getElevatedMcaFormat(q.output.format));
    char name[1 + 32 + 1 + 32 + 1 + 64 + 1];
    std::snprintf(name, sizeof name, "/%.32s/%.32s/%.64s", q.context, q.server, q.device);
    // The parent takes over the access, poll rate and mode of the link that caused it. The record
    // goes along as user reference, which is where takeChannel finds it again through
    // parent->userRef.
    const int parent = _attachLink(name, q.property, &q.output, &q.input, e->access, e->pollRate,
                                   vask::coercionHooks.mcaCallback, e->mode, noCallbackId, *record, -1);
    vask::coercionHooks.setMcaParentLink(*record, parent);
    // A negative id is the negated error code, hence -parent for the log and cc2str.
    if (parent < 0) {
        msglog(-parent, "cannot attach mca link for /%.32s/%.32s/%.64s %.64s (%.32s)", q.context, q.server, q.device,
               q.property, cc2str(-parent));
        return -1;
    }
    if (ConTblEntry* p = conTblEntry(parent))
        p->mcaPending = *record;
    return parent;
}

// A parent that has data hands this link its channel at once.
void takeChannelNow(ConTblEntry* e, ConTblEntry* parent)
{
    // mcaElement counts from 1, so a parent of 16 elements serves 1 to 16. The test for positive
    // comes before the unsigned cast, and the copy is tried last, when the element is known to lie
    // within the parent's data.
    if (!parent->hasData || e->mcaElement <= 0 || static_cast<std::uint32_t>(e->mcaElement) > parent->sizeOut ||
        vask::coercionHooks.putMcaValues(e, parent) != 0)
        return;
    // Status, source and text are copied before notifyClient, which is handed the status just
    // taken over.
    e->linkStatus = parent->linkStatus;
    e->statusSource = parent->statusSource;
    std::memcpy(e->statusText, parent->statusText, sizeof e->statusText);
    parent->needsNotification = -1;
    parent->isUnchanged = 0;
    e->isPending = 1;
    vask::clientAttachHooks.notifyClient(e->linkId, e->linkStatus);
    // A timeouts value of -1 marks a synchronous caller waiting on this link; it has its data now
    // and is released.
    if (e->timeouts == -1)
        vask::coercionHooks.releaseSynchronousCaller(e->linkId, e->linkStatus);
}

void becomeChannel(ConTblEntry* e, int id, ConTblEntry* parent, int parentId, McaLinkItem* record,
                   const timespec& now)
{
    e->timeouts = 0;
    // The parent does the reading for its channels, so a cutoff set on the channel has to move to
    // it; zero leaves the parent's value alone.
    if (e->renewalCutoff > 0)
        parent->renewalCutoff = e->renewalCutoff;
    e->mcaLink = record;
    e->parentLink = parentLinkFor(parentId);
    e->mode = vask::transfer::registered;
    e->heartbeat = 0;
    vask::coerce::stampRequest(e, now);
    e->isPending = 1;
    if (gIsRunningAsServer)
        vask::coercionHooks.clearFecLinkErrorAlarm(e);
    // The link is registered first, then its own dependents follow it to the array.
    vask::coercionHooks.addDependentLinkToMca(record, id);
    if (e->dependents != nullptr)
        vask::coercionHooks.movDpdToMca(e, record);
}

} // namespace

namespace vask::coerce {

// Codes 140 and 180: the link becomes one channel of a multi-channel array whose parent link
// reads all channels at once.
int joinChannelArray(const Answer& a)
{
    ConTblEntry* e = a.link;
    const int channels = static_cast<std::int32_t>(a.summary->sysStamp);
    const int index = static_cast<std::int32_t>(a.summary->userStamp);
    // A link without a format of its own takes the low byte of the answer's format plus 512, so
    // 0x0205 gives 5 + 512 = 517, and a size of one element.
    if (e->formatOut == fmt::default_) {
        e->formatOut = static_cast<std::int16_t>((a.summary->dataFormat & 0xff) + 512);
        e->sizeOut = 1;
    }
    if (channels <= 0 || index > channels)
        return 0;
    // The index on the wire counts from 0 and the stored element from 1: index 0 becomes element
    // 1, and takeChannelNow treats 0 or less as no channel.
    e->mcaElement = index + 1;
    ArrayRequest q{};
    arrayDevice(a, q.device);
    std::snprintf(q.context, sizeof q.context, "%.32s", e->context);
    std::snprintf(q.server, sizeof q.server, "%.32s", e->expName);
    std::snprintf(q.property, sizeof q.property, "%.64s", e->prpName);
    // The parent's output spans all channels and names no buffer, because the link's own buffer is
    // sized for the link alone. The input keeps the link's data and size.
    q.output = DTYPE{static_cast<std::uint32_t>(channels), e->formatOut, 0, 0, 0, 0, "", nullptr};
    std::memcpy(q.output.tag, e->strTagOut, sizeof q.output.tag);
    q.input = DTYPE{e->sizeIn, e->formatIn, 0, 0, 0, 0, "", e->dataIn};
    std::memcpy(q.input.tag, e->strTagIn, sizeof q.input.tag);
    q.elevated = static_cast<std::uint16_t>(a.summary->compCode) == cc_use_elevated_channel_array;

    msglog(0, "reassign /%.32s/%.32s/%.64s %.64s to multi-channel array", e->context, e->expName, e->devName,
           e->prpName);
    e->isPending = 0;
    e->queueDepth = 0;
    e->socket = 0;
    if (isTraceLink(a.linkId))
        traceLinkOutput(e, "processData", "reassign to multi-channel array");

    // Lookup and creation happen under one lock, so two links of the same array cannot both find
    // it absent and add it twice.
    ScopedSystemMutex lock(hMcaLinkMutex, gSystemTick);
    if (!lock.held())
        return -1;
    McaLinkItem* record = nullptr;
    // Asked before arrayParent, which adds a missing record; afterwards a new array could not be
    // told from an old one.
    const bool existed = coercionHooks.getMcaLinkEntry(q.context, q.server, q.property, q.device) != nullptr;
    const int parentId = arrayParent(e, q, channels, &record);
    ConTblEntry* parent = parentId >= 0 ? conTblEntry(parentId) : nullptr;
    if (parent == nullptr)
        return 0;
    if (existed) {
        // The parent polls at the shortest interval among the links that join: at 1000, a link
        // with 200 brings it down to 200, while one with 2000 changes nothing. A new parent
        // already has this link's rate.
        if (e->pollRate < parent->pollRate) {
            parent->pollRate = e->pollRate;
            parent->heartbeat = sendMark;
        }
        parent->isClosing = 0;
    }
    // Must precede becomeChannel, which sets timeouts to 0 and would hide a waiting synchronous
    // caller.
    takeChannelNow(e, parent);
    becomeChannel(e, a.linkId, parent, parentId, record, a.now);
    return -1;
}

} // namespace vask::coerce
