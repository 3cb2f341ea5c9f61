// Closing links.

#include "vask/client_close.h"

#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "runtime/fixed_text.h"
#include "transport/dblib_lock.h"
#include "vask/client_attach.h"
#include "client_inherited.h"
#include "client_cb_lock.h"
#include "client_coerce_hooks.h"
#include "vask/client_contbl.h"
#include "client_dependents.h"
#include "client_links_process.h"
#include "vask/client_groups.h"
#include "client_notify_hooks.h"
#include "vask/client_recv.h"
#include "vask/client_relink.h"
#include "vask/clnip.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "runtime/codes.h"

int (*bvqCloseLinkHook)(int linkId) = nullptr;

namespace {

namespace transfer = vask::transfer;

using namespace vask::codes;
constexpr int closeTicks = 3;
constexpr int ownCloseMs = 1000;
constexpr int listeningIdleLimit = 300;
constexpr int sendMark = 0x3FFF;
constexpr int connectionTransports = 4 | 64 | 256 | 1024;  // TCP, STREAM, TCP6, STREAM6
constexpr int tcpTransports = 4 | 256;

bool isNameServer(const ConTblEntry* e)
{
    return strncasecmp(e->expName, "ENSEQM", sizeof e->expName) == 0;
}

void logClose(const ConTblEntry* e, int linkId)
{
    if (isNameServer(e))
        return;
    msglog(0, "/%.32s/%.32s/%.64s[%.64s] : closing link [%d] (cbId: %d)", vask::FieldText<32>(e->context).c_str(),
           vask::FieldText<32>(e->expName).c_str(), vask::FieldText<64>(e->devName).c_str(),
           vask::FieldText<64>(e->prpName).c_str(), linkId, e->callbackId);
}

void closeMcaElement(ConTblEntry* e)
{
    vask::clientNotifyHooks.closeMcaElement(e);
    if (e->mcaElement > 0)
        e->mcaElement = 0;
    e->timeouts = 0;
    e->mode = transfer::cancel;
    e->userRef = nullptr;
    e->callback = nullptr;
    e->mcaLink = nullptr;
    e->hasUserRef = 0;
}

// A persistent link is cancelled at its server the way it was subscribed.
void cancelSubscription(ConTblEntry* e)
{
    const int mode = e->mode;
    static const unsigned char noGroup[sizeof e->mcastGroup] = {};
    if ((mode & transfer::network) && std::memcmp(e->mcastGroup, noGroup, sizeof noGroup) != 0) {
        // A group is joined by the socket, which a forked child shares with its parent: the
        // child's stop of the links it came with leaves the parent's memberships.
        if (!linksOfAnotherProcess())
            detachPortFromMulticastGroup(mcastClnSck, gtMCastPort, e->mcastGroup, "server specific");
        std::memset(e->mcastGroup, 0, sizeof e->mcastGroup);
    }
    int cancel = transfer::cancel | (mode & transfer::network);
    if (e->socket > 0 && (e->transport & connectionTransports))
        cancel |= (e->transport & tcpTransports) ? transfer::connect : transfer::stream;
    e->mode = static_cast<std::uint16_t>(cancel);
    const int base = mode & transfer::modeMask;
    if (base == transfer::dataChange || base == transfer::timer)
        e->heartbeat = sendMark;
    e->partialCount = 0;
    e->partialBytes = 0;
    e->timeouts = 0;
}

// The close of a link that is no channel of an array: false when the link stays (a parent
// keeps serving its dependents, a dependent's parent keeps running).
bool closePlainLink(ConTblEntry*& e, int& linkId)
{
    if (e->lwdNode != nullptr)
        vask::clientNotifyHooks.releaseLinkWatchdog(e);
    e->lwdNode = nullptr;
    while (parentLinkOf(e) >= 0) {
        const int parentId = parentLinkOf(e);
        removeDependentLink(linkId);
        ConTblEntry* parent = conTblEntry(parentId);
        if (parent == nullptr || parent->dependents != nullptr || !parent->isClosing)
            return false;
        // The parent waited for its last dependent: it closes now.
        e = parent;
        linkId = parentId;
    }
    if (e->dependents != nullptr) {
        e->isClosing = -1;
        e->needsNotification = 0;
        if (e->bytesAllocated == 0 && e->outputBytes > 0) {
            // The caller's buffer goes back to the caller; the dependents keep receiving.
            if (void* own = std::calloc(e->outputBytes, 1)) {
                e->dataOut = own;
                e->bytesAllocated = static_cast<std::int32_t>(e->outputBytes);
                // A globals link's entry writes the buffer itself: it takes the new one.
                if (e->globalsLink > 0)
                    vask::clientNotifyHooks.moveGlobalLink(e->globalsLink - 1, e->globalsTable, linkId, own);
            }
        }
        return false;
    }
    if (e->wcItem != nullptr) {
        if (vask::clientNotifyHooks.releaseWildcard(e)) {
            e->mode = 0;
            e->heartbeat = 0;
            e->timeouts = 0;
        }
        e->wcItem = nullptr;
    }
    const int base = e->mode & transfer::modeMask;
    if (base > transfer::single) {
        cancelSubscription(e);
    } else if (base == transfer::single) {
        // The answer may still come: cancelled, the link takes it in no more, so nothing
        // reaches the caller's buffer once the close has returned. The server keeps no
        // contract for a single call, so nothing is sent.
        e->mode = transfer::cancel;
        e->heartbeat = 0;
    }
    if (e->linkStatus == cc_address_unknown) {
        e->heartbeat = 0;
        e->mode = 0;
    }
    e->userRef = nullptr;
    e->mcaLink = nullptr;
    e->needsNotification = 0;
    e->callback = nullptr;
    e->hasUserRef = 0;
    e->hasData = 0;
    if (e->globalsLink > 0)
        vask::clientNotifyHooks.closeGlobalLink(e->globalsLink - 1, e->globalsTable, linkId);
    e->globalsLink = 0;
    return true;
}

} // namespace

void _closeLink(int linkId)
{
    if (linkId < 0 || linkId >= nConnectionTableEntries)
        return;
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return;
    logClose(e, linkId);
    if (gIsRunningAsServer && gAutoLinkErrorAlarms)
        vask::coercionHooks.clearFecLinkErrorAlarm(e);
    bool isStatic = false;
    if ((e->linkStatus & 0xFFF) == cc_static_information) {
        if (e->inCallback)
            e->linkStatus = 0;
        else
            isStatic = true;
    }
    if (e->isGrouped)
        removeLinkFromGroup(linkId);
    if (e->mcaElement > 0) {
        closeMcaElement(e);
    } else if (!closePlainLink(e, linkId)) {
        return;
    }
    // A record the address cache's flush left to this link goes with it.
    releaseFlushedRelink(e);
    // Static information needs no cancel at its server.
    if (isStatic && e->heartbeat != sendMark) {
        e->mode = transfer::registered;
        e->heartbeat = 0;
        e->linkStatus = 0;
    }
}

int closeLinkLocked(int linkId)
{
    if (WaitForMutex(hLinkTblMutex, closeTicks * gSystemTick) == 0) {
        _closeLink(linkId);
        ReleaseSystemMutex(hLinkTblMutex);
        return 0;
    }
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return cc_mutex_error;
    // The link stays as it was: cancelled only, it would take nothing more, yet keep its
    // dependents, group and watchdog, and a second close would find nothing left to do.
    msglog(0, "unable to close link [%d] /%.32s/%.32s/%.64s[%.64s] : cannot get link table mutex", linkId,
           vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->expName).c_str(),
           vask::FieldText<64>(e->devName).c_str(), vask::FieldText<64>(e->prpName).c_str());
    return cc_mutex_error;
}

namespace {

// Whether the link writes into the caller's buffer: its output, or the caller's buffer it keeps
// while it converts (booleans) or while a relinked link uses a buffer of the library. The entry's
// own fields only: a flush of the relink records frees a record under the relink table's lock.
bool writesInto(const ConTblEntry* e, const void* buffer)
{
    return e->dataOut == buffer || e->userBuffer == buffer || e->callerBuffer == buffer;
}

// The close of CloseLink and closeLinkWritingInto: with a buffer, only of a link that still
// writes into it (0 otherwise: the caller's link is closed already).
int closeLinkOf(int linkId, const void* buffer)
{
    letGoOfAnInheritedClient();
    if ((linkId & foreignLinkBit) && bvqCloseLinkHook != nullptr) {
        const int id = linkId & ~foreignLinkBit;
        vask::clientNotifyHooks.releaseCallbackSlot(id);
        return bvqCloseLinkHook(id);
    }
    if (linkId < 0 || linkId >= nConnectionTableEntries)
        return cc_invalid_link;
    // The reception writes into the link's buffer, and the notification walk reads its fields
    // and runs its callback, under the link-callback mutex, which a callback in progress holds.
    // Waited for no longer than the table: without it the link is left as it is (a close beside
    // them would return while the callback may still run and the buffer, which the caller then
    // frees, still be written), and the caller is told busy and closes it again.
    const LinkCallbackHold notification(closeTicks * gSystemTick);
    if (!notification.held()) {
        msglog(0, "unable to close link [%d] : link callbacks busy", linkId);
        return cc_mutex_error;
    }
    // Looked up under it: a client stop frees the table under it too.
    if (linkId >= nConnectionTableEntries)
        return cc_invalid_link;
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return cc_invalid_index;
    if (buffer != nullptr && (e->mode == 0 || !writesInto(e, buffer)))
        return 0;
    // No callback runs for a link being closed; one that stays (the table busy) keeps its own.
    const LinkCallback callback = e->callback;
    e->callback = nullptr;
    if (e->mode == 0)
        return 0;
    // A globals link's value reaches the caller's buffer from the globals reception, which
    // writes under the globals mutex: held across the close, so that no write is under way once
    // it returned. Bounded: a globals callback may wait for the callbacks' mutex held here.
    std::optional<vask::ScopedSystemMutex> globals;
    if (e->globalsLink > 0)
        globals.emplace(hSystemGlobalsUpdateMutex, closeTicks * gSystemTick);
    const int cc = globals && !globals->held() ? cc_mutex_error : closeLinkLocked(linkId);
    if (cc != 0)
        e->callback = callback;
    return cc;
}

} // namespace

int CloseLink(int linkId)
{
    return closeLinkOf(linkId, nullptr);
}

int closeLinkWritingInto(int linkId, const void* buffer)
{
    return closeLinkOf(linkId, buffer);
}

int closeOwnLink(int linkId)
{
    // Had here already (a notification, a callback) or within a close's ticks: its callers may
    // hold the link table, whose holders never wait for the callbacks' mutex without a bound.
    const LinkCallbackHold notification(closeTicks * gSystemTick);
    if (!notification.held())
        return cc_mutex_error;
    // The table is held only briefly by others, none of whom waits for what this thread holds:
    // tried for about a second, then left busy.
    const int tries = ownCloseMs / (closeTicks * std::max(gSystemTick, 1)) + 1;
    int cc = CloseLink(linkId);
    for (int attempt = 1; cc == cc_mutex_error && attempt < tries; ++attempt) {
        sched_yield();
        cc = CloseLink(linkId);
    }
    return cc;
}

int IsParentLink(int linkId)
{
    const ConTblEntry* e = linkId >= 0 && linkId < nConnectionTableEntries ? conTblEntry(linkId) : nullptr;
    return e != nullptr && e->dependents != nullptr ? -1 : 0;
}

void _cbLnkLsn(int linkId, int)
{
    ConTblEntry* e = linkId >= 0 && linkId < nConnectionTableEntries ? conTblEntry(linkId) : nullptr;
    if (e == nullptr)
        return;
    ++e->idleCount;
    if (e->dependents == nullptr && e->idleCount > listeningIdleLimit)
        closeLinkLocked(linkId);
}
