// A delivery that is complete: the link is stamped, marked for its callback and, for
// subscriptions, for renewal.

#include <cstring>

#include "client_recv_internal.h"
#include "client_attach_hooks.h"
#include "vask/client_linkdata.h"
#include "vask/client_recv.h"
#include "vask/client_renewal.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace vask::recv {

namespace {

namespace transfer = vask::transfer;

// The trace, heartbeat and clock steps below serve completeDelivery, which stamps the link;
// setRenewalMarks then judges a subscription by the counter its delivery carried.
constexpr int eventHeartbeat = 62;
constexpr int changeReasons = 0x08 | 0x20 | 0x40;

void trace(const Delivery& d, const char* message)
{
    if (isTraceLink(d.linkId))
        traceLinkOutput(d.link, "processData", message);
}

// The heartbeat the watchdog expects next, or the end of a one-time link.
void applyMode(Delivery& d)
{
    ConTblEntry* e = d.link;
    switch (d.mode & transfer::modeMask) {
    case transfer::event:
        trace(d, "mode EVENT");
        // Only provisional: completeDelivery sets it back to 0 when the link was pending
        // notification or its status is, or last was, an error.
        e->isUnchanged = (d.hdr.xferReason & changeReasons) == 0 ? -1 : 0;
        e->heartbeat = eventHeartbeat;
        break;
    case transfer::dataChange:
        trace(d, "mode DATACHANGE");
        e->heartbeat = eventHeartbeat;
        break;
    case transfer::timer:
        trace(d, "mode TIMER");
        // Whole thousands of pollRate with a floor of 1, so a fast poll does not end up with 0:
        // 500 gives 1, 2500 gives 2.
        e->heartbeat = e->pollRate < 1000 ? 1 : e->pollRate / 1000;
        break;
    default:
        trace(d, "mode SINGLE");
        // Clearing e->mode leaves d.mode as it was, which the later steps of this delivery still
        // read.
        if (e->wcItem == nullptr) {
            e->mode = 0;
            trace(d, "cancel a SINGLE link following incoming data");
        }
        if (!vask::clientAttachHooks.isSynchronousCallback(e->callback))
            clientRecvHooks.checkAddressAcquisition(e->fecIdx, 0);
    }
}

// Server time more than a second ahead of the local clock is pulled back.
void synchroniseDataTime(const Delivery& d)
{
    ConTblEntry* e = d.link;
    const double now = makeDataTimeStamp();
    vask::storeDataTimeStamp(now);
    const auto seconds = static_cast<std::uint32_t>(now);
    // One second of lead is tolerated: at local second 100 a stamp of 101 stays, while 102 becomes
    // 100 with its microseconds zeroed.
    if (seconds + 1 >= e->dtimestamp)
        return;
    if (vaskDebug)
        dbglog("adjusting incoming data timestamp for %.32s/%.64s[%.64s] from %d to %d", e->expName, e->devName,
               e->prpName, static_cast<int>(e->dtimestamp), static_cast<int>(seconds));
    e->dtimestamp = seconds;
    e->dtimestampUsec = 0;
}

} // namespace

void completeDelivery(Delivery& d)
{
    ConTblEntry* e = d.link;
    lastLnkErr = d.status;
    lastLnkErrSrc = 1;
    e->statusSource = 1;
    const bool notifyNow = (d.mode & transfer::syncNotify) != 0;
    trace(d, "processData");
    applyMode(d);
    // This tests the status from before this delivery, so it has to precede the assignment of
    // linkStatus below.
    if (e->linkStatus == cc_notification_pending)
        e->isUnchanged = 0;
    // A repeating link is marked for sending again, replacing the heartbeat from applyMode, but
    // not if its requestTime is already the current second. That comparison needs the old
    // requestTime, and timeouts stays untouched here.
    if (d.status == cc_nonexistent_element) {
        if ((d.mode & transfer::modeMask) > transfer::single && e->requestTime != d.nowSeconds)
            e->heartbeat = sendMark;
    } else {
        // The -1 must be seen before timeouts is reset, or the synchronous call would not be
        // completed.
        if (e->timeouts == -1)
            clientRecvHooks.completeSyncCall(d.linkId, d.status);
        e->timeouts = 0;
    }
    e->xferReason = d.hdr.xferReason;
    e->linkStatus = static_cast<std::int16_t>(d.status);
    // checkSequence compares a later single block with this counter and rejects an equal one as a
    // phantom.
    e->counter = d.hdr.counter;
    e->dtimestamp = static_cast<std::uint32_t>(d.hdr.tv_sec);
    e->dtimestampUsec = static_cast<std::uint32_t>(d.hdr.tv_usec);
    e->answeredBy = gInAdr.address;  // the sender of the packet in hand
    e->requestTime = d.nowSeconds;
    e->requestTimeMsec = d.nowMicroseconds / 1000;
    e->dataStamp = static_cast<std::uint32_t>(d.hdr.userStamp);
    e->sysStamp = static_cast<std::uint32_t>(d.hdr.sysStamp);
    // With partialCount at 0, checkSequence takes the next block as the start of a transfer;
    // leftover partialBytes would inflate its size.
    e->partialCount = 0;
    e->partialBytes = 0;
    if (e->blockMap != nullptr)
        std::memset(e->blockMap, 0, blockMapBytes(e->numBlocks));
    if (SystemLocalDataTimeSynchronization)
        synchroniseDataTime(d);
    // The unchanged flag survives only when both this status and the last notified one are 0, so
    // recovery from an error counts as a change.
    if (e->linkStatus != 0 || e->linkStatus != e->lastNotifiedStatus)
        e->isUnchanged = 0;
    e->needsNotification = -1;
    e->isPending = 1;
    // Comes last, when the link already carries the new status, stamps and pending flag.
    if (notifyNow)
        vask::clientAttachHooks.notifyClient(d.linkId, d.status);
}

void setRenewalMarks(const Delivery& d)
{
    ConTblEntry* e = d.link;
    if ((d.mode & transfer::modeMask) <= transfer::single || d.hdr.counter == 0 || e->linkStatus == cc_blacklisted ||
        d.isStatic)
        return;
    const int cutoff = getSubsRenewalCutoff(e);
    // With a cutoff of 20, counters 1 to 9 mark the link for sending on each delivery, 10 to 20
    // ask for renewal once, and 21 or more rearm that request.
    if (d.hdr.counter < cutoff / 2) {
        e->heartbeat = sendMark;
        needToAcknowledge = -1;
    } else if (d.hdr.counter <= cutoff) {
        if (!e->renewalSent) {
            e->heartbeat = renewalMark;
            needToAcknowledge = -1;
        }
        // Stays set through the rest of the band, so further deliveries there do not repeat the
        // request.
        e->renewalSent = -1;
    } else {
        e->renewalSent = 0;
    }
}

} // namespace vask::recv
