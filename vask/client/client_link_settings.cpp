// Adjustments of a running link: attributes, notification tolerance, queue depth and
// callback delay.

#include <cstdlib>
#include <cstring>

#include "client_attach_hooks.h"
#include "vask/client_groups.h"
#include "vask/client_notify.h"
#include "vask/client_settings.h"
#include "vask/syslib_modes.h"
#include "runtime/codes.h"

namespace {

namespace transfer = vask::transfer;

using namespace vask::codes;
// Passed as callbackId to ModifyLinkAttributes, this value leaves the link's id as it is; other
// values, 0 included, are stored.
constexpr int keepCallbackId = static_cast<int>(0xEEEEEEEEu);
constexpr int sendMark = 0x3FFF;
constexpr int networkMode = 0x0200;
constexpr int groupedMode = 0x1000;
constexpr int syncGroupMode = 0x0100;

// A true result covers the range only: conTblEntry may still give null for an id inside it, so the
// callers test both.
bool insideTable(int linkId)
{
    return linkId >= 0 && linkId < nConnectionTableEntries;
}

} // namespace

void SetLinkQueueDepth(int linkId, int depth)
{
    ConTblEntry* e = insideTable(linkId) ? conTblEntry(linkId) : nullptr;
    // A depth of 0 is final here: once a link holds 0, later calls find it so and change nothing.
    if (e != nullptr && e->queueDepth != 0)
        e->queueDepth = depth < 0 ? 0 : depth;
}

void SetLinkCallbackDelay(int linkId, int cycles)
{
    if (ConTblEntry* e = insideTable(linkId) ? conTblEntry(linkId) : nullptr) {
        e->callbackDelay = static_cast<std::int16_t>(cycles < 0 ? 0 : cycles);
        CountNotifyMarks::stored(-1);  // the notification walk counts the delay down
    }
}

int GetLinkCallbackDelay(int linkId)
{
    const ConTblEntry* e = insideTable(linkId) ? conTblEntry(linkId) : nullptr;
    return e != nullptr ? e->callbackDelay : 0;
}

// An access, pollRate or mode of 0 and a null callback each mean "keep what the link has". The
// checks that can fail come before the first write to the entry, so an error return leaves the
// link unchanged.
int ModifyLinkAttributes(int linkId, int access, int pollRate, LinkCallback callback, int mode, int callbackId)
{
    ConTblEntry* e = insideTable(linkId) ? conTblEntry(linkId) : nullptr;
    if (e == nullptr)
        return cc_invalid_index;
    if (e->mode == 0)
        return cc_not_allocated;
    // The group is looked up by the callback the link has now, so this must precede the store of a
    // new callback below.
    CallbackGroup* group = e->isGrouped ? (e->group != nullptr ? e->group : GetCallbackGroup(e->callback)) : nullptr;
    const bool wasGrouped = group != nullptr;
    bool grouped = wasGrouped;
    bool synchronise = false;
    std::uint16_t newMode = e->mode;
    if (mode != 0) {
        if (mode & networkMode) {
            if (const int cc = vask::clientAttachHooks.listenForMulticasts())
                return cc;
        }
        const int kind = mode & transfer::modeMask;
        if (kind == transfer::receive || kind == transfer::invalid)
            return cc_illegal_mode;
        synchronise = (mode & syncGroupMode) != 0;
        // The two group bits are requests to this call and are not stored: 0x1104 leaves 0x0004 in
        // the entry.
        newMode = static_cast<std::uint16_t>(mode & ~(groupedMode | syncGroupMode));
        grouped = kind != transfer::dataChange && kind != transfer::event && (mode & groupedMode) != 0;
    }
    if (pollRate != 0)
        e->pollRate = pollRate;
    e->mode = newMode;
    if (callback != nullptr)
        e->callback = callback;
    if (callbackId != keepCallbackId)
        e->callbackId = callbackId;
    if (static_cast<std::uint16_t>(access) != 0)
        e->access = static_cast<std::uint16_t>(access);
    e->heartbeat = (newMode & transfer::modeMask) == transfer::registered ? 0 : sendMark;
    e->isPending = 1;
    // With mode 0, grouped still equals wasGrouped and neither branch runs. The sync level is set
    // only when the link joins a group here, not when it was already in one.
    if (grouped && !wasGrouped) {
        if (addLinkToGroup(linkId) == 0 && synchronise && e->group != nullptr)
            e->group->syncLevel = 1;
    } else if (!grouped && wasGrouped) {
        removeLinkFromGroup(linkId);
    }
    return 0;
}

int SetNotificationToleranceEx(int linkId, float absolute, float relative, int first, int count, int kind)
{
    if (absolute < 0 && relative < 0)
        return 0;
    ConTblEntry* e = insideTable(linkId) ? conTblEntry(linkId) : nullptr;
    // An empty slot inside the table is as invalid as an id beyond it.
    if (e == nullptr)
        return cc_invalid_link;
    // Set before the tolerances are looked at, so a call with 0 and 0 still switches this bit on
    // and stores no tolerance.
    e->mode |= transfer::noDuplicates;
    if (absolute <= 0 && relative <= 0)
        return 0;
    if (e->tolerance == nullptr) {
        e->tolerance = static_cast<LinkTolerance*>(std::calloc(1, sizeof(LinkTolerance)));
        if (e->tolerance == nullptr)
            return cc_out_of_local_memory;
    }
    LinkTolerance* t = e->tolerance;
    t->absolute = absolute;
    t->relative = relative;
    const int size = static_cast<int>(e->sizeOut);
    if (count == 0)
        count = size;
    // A first outside 1 to size - 1 keeps the stored start, which is 0 in a new tolerance. The
    // count is then cut to what follows the start: size 10, first 4 and count 0 give count 10, cut
    // to 6.
    if (first >= 1 && first <= size - 1)
        t->first = first;
    t->count = count < size - t->first ? count : size - t->first;
    t->flags = kind < 0 ? 1 : kind;
    if (e->lastData == nullptr && e->outputBytes > 0) {
        e->lastData = std::calloc(e->outputBytes, 1);
        if (e->lastData == nullptr)
            return cc_out_of_local_memory;
    }
    return 0;
}

int SetNotificationTolerance(int linkId, float absolute, float relative)
{
    return SetNotificationToleranceEx(linkId, absolute, relative, 0, 0, 1);
}
