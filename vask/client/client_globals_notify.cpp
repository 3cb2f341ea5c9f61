#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_globals_internal.h"
#include "runtime/fixed_text.h"
#include "vask/client_attach.h"
#include "client_callback.h"
#include "client_cb_lock.h"
#include "vask/client_globals.h"
#include "vask/client_groups.h"
#include "vask/syslib_time.h"
#include "vask/client_notify.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "transport/dblib_lock.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::globals;

namespace {

using namespace vask::codes;
constexpr int relookupAfterTimeouts = 30;
constexpr int globalXferReason = 8;
constexpr int linkHandOverWaitMs = 1000;

bool oneTime(const ConTblEntry* link)
{
    const int mode = link->mode & vask::transfer::modeMask;
    return mode == vask::transfer::cancel || mode == vask::transfer::single;
}

// The connection-table link that shows the global takes its value and is notified, under the
// link-callback mutex as every link notification: a client stop called from its callback then
// leaves the connection table to the end of this hold (afterLinkCallbacks), while it flushes the
// globals table and this entry at once. The caller holds the globals mutex, so the callbacks'
// mutex is waited for a tick at most (a thread holding it may wait for the globals mutex): not
// had, the link is left to the next datagram or time-out check. False when the callback's stop
// took the globals table: neither the entry nor the link is touched after it.
bool notifyMirrorLink(GlbTblEntry* e, int status)
{
    const LinkCallbackHold notification(gSystemTick);
    if (!notification.held()) {
        if (vaskDebug >= 2)
            dbglog("global %.64s: link callbacks busy, link %d notified at the next value", e->keyword, e->linkId - 1);
        return true;
    }
    const int linkId = e->linkId - 1;
    ConTblEntry* link = linkId < nConnectionTableEntries ? conTblEntry(linkId) : nullptr;
    if (link == nullptr)
        return true;
    if (link->formatOut == fmt::default_) {
        link->formatOut = e->format;
        link->sizeOut = static_cast<std::uint32_t>(std::max<int>(e->size, 0));
    }
    link->isPending = 1;
    link->linkStatus = static_cast<std::int16_t>(status);
    std::snprintf(link->statusText, 32, "%s", cc2str(status));
    link->receivedSize = link->sizeOut;
    link->dtimestamp = static_cast<std::uint32_t>(e->timeStamp);
    link->dtimestampUsec = static_cast<std::uint32_t>(e->timeStampUSec);
    link->sysStamp = static_cast<std::uint32_t>(e->sysStamp);
    link->dataStamp = static_cast<std::uint32_t>(e->dataStamp);
    const unsigned flushes = tableFlushes();
    NotifyClient(linkId, status);
    if (tableFlushes() != flushes)
        return false;
    if (oneTime(link)) {
        // Its close no longer reaches the global: the entry, its own, ends here.
        link->mode = vask::transfer::cancel;
        link->globalsLink = 0;
        e->linkId = 0;
        closeGlobalEntry(e);
    }
    return true;
}

// The round of a grouped global: false while other members are still to report.
bool groupRoundComplete(GlbTblEntry* e, int* status)
{
    CallbackGroup* g = GetCallbackGroup(e->cbFcn);
    if (g == nullptr) {
        e->grouped = 0;
        e->group = nullptr;
        return true;
    }
    g->groupStatus = static_cast<std::int16_t>(g->groupStatus | *status);
    if (--g->numPending > 0)
        return false;
    g->numPending = g->numInGroup;
    *status = g->groupStatus;
    g->groupStatus = 0;
    return true;
}

// A silent global's server may have moved: its group is looked up anew.
void relocate(int index)
{
    GlbTblEntry* e = glbTbl[index];
    if (gEqmListSize > 0)
        feclogEx(1, "missing global keyword %.64s (%d consecutive timeouts)", vask::FieldText<64>(e->keyword).c_str(),
                 e->timeouts);
    e->timeouts = 0;
    detachPortFromMulticastGroup(glbClnSck, gtGCastPort, e->mcastGroup, "globals specific");
    std::memset(e->mcastGroup, 0, sizeof e->mcastGroup);
    e->timeStamp = 0;
    FecTblEntry fec{};
    if (GetServerAddr(vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->server).c_str(), nullptr,
                      &fec) != 0)
        return;
    const McastGroup group = fixMcastHaddr(fec.inAddr, (fec.flags & 1) ? 0 : 1);
    attachPortToMulticastGroup(glbClnSck, gtGCastPort, group.bytes, "globals specific");
    unsigned char oldAddress[16];
    std::memcpy(oldAddress, e->srcAddr, sizeof oldAddress);
    const bool moved = !sameAddress(oldAddress, fec.inAddr);
    for (int i = 0; moved && i < nglobals; ++i) {
        GlbTblEntry* other = glbTbl[i];
        if (other == nullptr || i == index || other->status != cc_link_timeout ||
            !sameAddress(other->srcAddr, oldAddress))
            continue;
        std::memcpy(other->mcastGroup, group.bytes, sizeof other->mcastGroup);
        std::memcpy(other->srcAddr, fec.inAddr, static_cast<std::size_t>(gInAdrLen));
        other->timeouts = 0;
        feclog("multicast group for global %.32s keyword %.64s changed to %.40s",
               vask::FieldText<32>(other->context).c_str(), vask::FieldText<64>(other->keyword).c_str(), fec.ipAddr);
    }
    std::memcpy(e->mcastGroup, group.bytes, sizeof e->mcastGroup);
    if (moved) {
        std::memcpy(e->srcAddr, fec.inAddr, static_cast<std::size_t>(gInAdrLen));
        feclog("multicast group for global %.32s keyword %.64s changed to %.40s",
               vask::FieldText<32>(e->context).c_str(), vask::FieldText<64>(e->keyword).c_str(), fec.ipAddr);
    }
}

// The second part of "/CONTEXT/GLOBALS[/...]": the context when it is the globals server.
bool globalsServerName(const char* name, char* context)
{
    if (name[0] != '/')
        return false;
    const char* second = std::strchr(name + 1, '/');
    if (second == nullptr || second - name - 1 > 32)
        return false;
    if (strncasecmp(second + 1, "GLOBALS", 7) != 0 || (second[8] != '\0' && second[8] != '/'))
        return false;
    std::snprintf(context, 33, "%.*s", static_cast<int>(second - name - 1), name + 1);
    return true;
}

} // namespace

void NotifyGlobalClient(int globalIndex, int status)
{
    GlbTblEntry* e = glbTbl[globalIndex];
    if (!e->notifyReady)
        return;
    e->notifyReady = 0;
    vask::storeDataTimeStamp(makeDataTimeStamp());
    // A client stop called from the link's callback took the table and this entry with it.
    if (e->linkId > 0 && !notifyMirrorLink(e, status))
        return;
    e->received = -1;
    if (e->grouped && !groupRoundComplete(e, &status))
        return;
    if (e->cbFcn != nullptr) {
        e->inCallback = -1;
        const unsigned flushes = tableFlushes();
        vask::runLinkCallback(e->cbFcn, e->cbId, status, e->hasUserRef != 0, e->userRef);
        // A client stop called from the callback took the table and this entry with it.
        if (tableFlushes() != flushes)
            return;
        e->inCallback = 0;
    }
    e->notifyReady = -1;
    for (int i = 0; e->grouped && i < nglobals; ++i)
        if (glbTbl[i] != nullptr && glbTbl[i]->cbFcn == e->cbFcn)
            glbTbl[i]->notifyReady = -1;
}

void checkGlobalsHeartbeats()
{
    // A stop in another thread flushes the table under the mutex: it is read under it only.
    if (WaitForMutex(hSystemGlobalsUpdateMutex, 0) != 0)
        return;
    settleOwedFlush();
    if (glbTbl == nullptr) {
        ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
        return;
    }
    const Arrival now = arrivalNow();
    bool relookedUp = false;
    for (int i = 0; i < nglobals; ++i) {
        GlbTblEntry* e = glbTbl[i];
        if (e == nullptr || e->closed != 0 || e->heartbeat < 0 || e->lastUpdateSec + 3LL * e->heartbeat >= now.sec)
            continue;
        if (e->cbFcn != nullptr || e->linkId > 0) {
            const unsigned flushes = tableFlushes();
            NotifyGlobalClient(i, cc_link_timeout);
            // The callback stopped the client: the table and its entries are gone.
            if (tableFlushes() != flushes)
                break;
            if (e->closed != 0)  // a one-time link's, ended with its notification
                continue;
        }
        e->received = -1;
        e->lastUpdateSec = now.sec;
        e->lastUpdateUSec = now.usec;
        e->status = cc_link_timeout;
        if (e->timeouts++ > relookupAfterTimeouts && !relookedUp) {
            relookedUp = true;
            relocate(i);
        }
    }
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
}

// Link and group hand-overs of the attach, the synchronous call, the close and the groups.
void holdGlobalForLink(int index, int linkId, int dependent, unsigned flushes)
{
    // The reception reads the entry's link and holder under the globals mutex. The attach holds
    // the link-callback mutex, which a globals callback may wait for: a bounded wait, and not
    // had, the link is left without notifications (logged); its buffer still takes the values
    // and its close ends the entry, which names no link yet.
    const vask::ScopedSystemMutex globals(hSystemGlobalsUpdateMutex, linkHandOverWaitMs);
    if (!globals.held()) {
        feclogEx(1, "link %d: globals busy for %d ms, global %d not handed over", linkId, linkHandOverWaitMs, index);
        return;
    }
    // The subscription's first-value wait ran client cycles: a stop meanwhile flushed the table,
    // and the index may now be another link's new entry, which awaits its own hand-over.
    GlbTblEntry* e = entryOfSameTable(index, flushes);
    if (e == nullptr && tableFlushes() != flushes)
        feclogEx(1, "link %d: the globals table was flushed since its subscription, global %d not handed over", linkId,
                 index);
    if (e == nullptr || e->closed != 0 || e->holderLink != -1)
        return;
    e->holderLink = linkId + 1;
    // A dependent's parent writes its buffer from the parent's own entry; two writers under two
    // locks would race, and a dependent's close never reaches its global.
    if (dependent)
        closeGlobalEntry(e);
    else
        e->linkId = linkId + 1;
}

void dropUnclaimedGlobal(int index, unsigned flushes)
{
    // The entry writes the caller's buffer, which a caller whose attach failed takes back.
    const vask::ScopedSystemMutex globals(hSystemGlobalsUpdateMutex, globalsWaitMs());
    if (!globals.held()) {
        feclogEx(1, "global %d of a failed attach: globals busy for %d ms, subscription kept", index, globalsWaitMs());
        return;
    }
    GlbTblEntry* e = entryOfSameTable(index, flushes);
    if (e != nullptr && e->closed == 0 && e->holderLink == -1)
        closeGlobalEntry(e);
}

int readGlobalForCall(const char* name, const char* property, DTYPE* output, int access, int* result)
{
    char context[32 + 1];
    if (!globalsServerName(name, context) || !isGlobalsParameter(context, "GLOBALS", property))
        return 0;
    if (access & vask::access::write) {
        *result = cc_illegal_read_write;
        return -1;
    }
    if (vaskDebug >= 3)
        dbglog("%s[%.64s] re-assigned to globals link", name, property);
    char keyword[140];
    std::snprintf(keyword, sizeof keyword, "/%.32s/%.32s/%.64s", context, "GLOBALS", property);
    void* caller = output->data;
    output->data = nullptr;
    unsigned flushes = 0;
    const int index = subscribeForCall(keyword, output, &flushes);
    output->data = caller;
    if (index < 0) {
        *result = -index;
        return -1;
    }
    // The subscription marked the buffer as the library's when it made one; an entry that
    // served the call keeps its subscriber's buffer.
    if (WaitForMutex(hSystemGlobalsUpdateMutex, globalsWaitMs()) != 0) {
        *result = cc_semaphore_blocked;
        return -1;
    }
    // Under the mutex: the subscription's wait ran client cycles, whose callbacks (or a stop in
    // another thread) may have flushed the table meanwhile, and a later subscription may have
    // another global's entry at the index.
    GlbTblEntry* e = entryOfSameTable(index, flushes);
    // A global with a heartbeat that has no value yet and no code from its watchdog: the first
    // value's wait was cut short (the globals mutex busy past its bound) or is another
    // subscriber's still under way. No value came: busy, never a success with an empty buffer.
    if (e == nullptr || (e->heartbeat > 0 && e->received == 0 && e->status == 0)) {
        ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
        *result = cc_semaphore_blocked;
        return -1;
    }
    if (caller != nullptr)
        glbcpy(output, e);
    *result = e->status;
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    return -1;
}

namespace {

// The entry that link holds, found under the globals mutex: null when it holds none there (a
// dependent let it go; a slot taken anew; a table made after a flush, whose new entry at the
// index, still awaiting its hand-over, is another link's).
GlbTblEntry* entryOfLink(int index, unsigned flushes, int linkId)
{
    GlbTblEntry* e = entryOfSameTable(index, flushes);
    const bool held = e != nullptr && e->closed == 0 && (e->holderLink == linkId + 1 || e->holderLink == -1);
    return held ? e : nullptr;
}

} // namespace

void closeGlobalOfLink(int index, unsigned flushes, int linkId)
{
    // CloseLink holds the globals mutex already (busy is answered there); a close of the
    // library's own, which cannot answer busy, is logged.
    const vask::ScopedSystemMutex globals(hSystemGlobalsUpdateMutex, closeWaitTicks * gSystemTick);
    if (!globals.held()) {
        feclogEx(1, "global %d of a closed link: globals busy, subscription kept", index);
        return;
    }
    if (GlbTblEntry* e = entryOfLink(index, flushes, linkId))
        closeGlobalEntry(e);
}

void moveGlobalOfLink(int index, unsigned flushes, int linkId, void* buffer)
{
    const vask::ScopedSystemMutex globals(hSystemGlobalsUpdateMutex, closeWaitTicks * gSystemTick);
    if (!globals.held()) {
        feclogEx(1, "global %d of a closed link: globals busy, its buffer kept", index);
        return;
    }
    if (GlbTblEntry* e = entryOfLink(index, flushes, linkId); e != nullptr && !e->ownsBuffer)
        e->data = buffer;
}

int addGlobalGroupMembers(CallbackGroup* group, GrpMemberItem** head)
{
    for (int i = 0; i < nglobals; ++i) {
        const GlbTblEntry* e = glbTbl[i];
        if (e == nullptr || e->group != group)
            continue;
        auto* item = static_cast<GrpMemberItem*>(std::calloc(1, sizeof(GrpMemberItem)));
        if (item == nullptr)
            return cc_out_of_client_memory;
        item->linkId = -1;
        item->globalIndex = i;
        std::snprintf(item->name, sizeof item->name, "/%.32s/%.32s/keyword[%.64s]",
                      vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->server).c_str(),
                      vask::FieldText<64>(e->keyword).c_str());
        item->format = e->format;
        item->elemCount = static_cast<std::uint32_t>(std::max<int>(e->size, 0));
        item->xferReason = globalXferReason;
        item->data = e->data;
        item->timeStamp = GetGlobalsTimeStamp(i);
        item->sysStamp = static_cast<std::uint32_t>(e->sysStamp);
        item->dataStamp = static_cast<std::uint32_t>(e->dataStamp);
        item->next = *head;
        *head = item;
    }
    return 0;
}

void refreshGlobalGroupMember(GrpMemberItem* item)
{
    if (const GlbTblEntry* e = entryAt(item->globalIndex)) {
        item->timeStamp = GetGlobalsTimeStamp(item->globalIndex);
        item->sysStamp = static_cast<std::uint32_t>(e->sysStamp);
        item->dataStamp = static_cast<std::uint32_t>(e->dataStamp);
    }
}

