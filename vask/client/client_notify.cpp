// The notification of one link: the callback runs here, and nowhere else, for links of the
// connection table.

#include "vask/client_notify.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client_recv_internal.h"
#include "client_notify_internal.h"
#include "client_recv_lookups.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "transport/dblib_lock.h"
#include "runtime/fixed_text.h"
#include "vask/addrtbl.h"
#include "client_attach_hooks.h"
#include "client_callback.h"
#include "vask/client_close.h"
#include "vask/client_deliver.h"
#include "client_dependents.h"
#include "vask/client_groups.h"
#include "client_notify_hooks.h"
#include "vask/client_recv.h"
#include "vask/client_sync.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

std::atomic<int> _gIsInsideNofityClient{0};
// NotifyClient sets these three before it runs the callback, so code called from there can read
// the type, size and link of the current delivery.
std::atomic<int> LastCompletionDataType{767};
std::atomic<int> LastCompletionDataSize{0};
std::atomic<int> LastIncomingLinkId{-1};
// When nonzero, NotifyClient asks for a watchdog on links that have had no good data yet.
int gAutoLinkWatchdogs = -1;

namespace {

namespace transfer = vask::transfer;

using namespace vask::codes;
namespace fmt = vask::fmt;
using vask::recv::dataWithStatus;
using vask::recv::goodData;
// Bounds the id array on the stack of serveDependents; one pass serves no more dependents than
// this.
constexpr int maxDependents = 100;
constexpr int blackListAfter = 2;  // earlier repeats of the code

// Counts the notifications under way (nested ones included).
struct InsideNotification {
    // Tied to scope, so the early returns of NotifyClient also bring the count down again.
    InsideNotification() { ++_gIsInsideNofityClient; }
    ~InsideNotification() { --_gIsInsideNofityClient; }
};

bool oneTime(const ConTblEntry* e)
{
    const int mode = e->mode & transfer::modeMask;
    return mode == transfer::cancel || mode == transfer::single;
}

void trace(int linkId, const ConTblEntry* e, const char* message)
{
    if (isTraceLink(linkId))
        traceLinkOutput(e, "fireCallback", message);
}

// The callback of one link with the status as it is handed over, then the change reference.
void fire(ConTblEntry* e, int status, const char* what)
{
    if (isTraceLink(e->linkId)) {
        char line[64];
        std::snprintf(line, sizeof line, "needs to notify with status %d%s", status,
                      e->mcaElement > 0 ? " (via MCA parent)" : "");
        traceLinkOutput(e, "fireCallback", line);
    }
    if (vaskDebug >= 3)
        dbglog("%.192s : %s", e->linkKey, what);
    // Keeps the status as passed in, without the tolerance flag that may be added for the
    // callback.
    e->lastNotifiedStatus = static_cast<std::int16_t>(status);
    // Good data that the server marked as out of tolerance reaches the callback as a nonzero code
    // with the data flag set, so the caller can tell it from a failure without data.
    const int handed = status == 0 && e->dataStatus == cc_out_of_tolerance ? (dataWithStatus | cc_out_of_tolerance) : status;
    // Set just for the duration of the callback, so other code can see that the link is inside it.
    e->inCallback = -1;
    vask::runLinkCallback(e->callback, e->callbackId, handed, e->hasUserRef != 0, e->userRef);
    e->inCallback = 0;
    vask::notify::keepLastData(e);
}

// Narrows the link's 32-bit booleans into the caller's byte buffer: false when the link-data
// lock cannot be had.
bool marshalBooleans(ConTblEntry* e)
{
    // With the setting off there is nothing to convert, which counts as success; false is kept for
    // a lock that failed.
    if (!gMarshallBooleanAsByte)
        return true;
    if (WaitForMutex(hLinkDataMutex, -1) != 0)
        return false;
    if (vask::fmt::reduced(e->formatOut) == fmt::boolean && e->userBuffer != nullptr && e->dataOut != nullptr) {
        auto* bytes = static_cast<unsigned char*>(e->userBuffer);
        const auto* words = static_cast<const std::int32_t*>(e->dataOut);
        // Every nonzero word becomes 1: the words 0, 5, -1 give the bytes 0, 1, 1. The user buffer
        // must have room for sizeOut bytes.
        for (std::uint32_t i = 0; i < e->sizeOut; ++i)
            bytes[i] = words[i] != 0 ? 1 : 0;
    }
    ReleaseSystemMutex(hLinkDataMutex);
    return true;
}

bool isGensFec(const FecTblEntry* fec)
{
    // Compares the name to its end, so a longer one such as GENS2 does not match.
    return fec != nullptr && strncasecmp(fec->fecName, "GENS", sizeof fec->fecName) == 0;
}

// NotifyClient returns at once on reverted. On blackListed it still runs the callback with the
// original code and changes the link's status afterwards.
enum class Bookkeeping { carryOn, blackListed, reverted };

// The count of consecutive "not found" answers: the third black-lists the link.
Bookkeeping countErrors(ConTblEntry* e, int linkId, int status, LinkCallback callback)
{
    if (status == 0) {
        e->errorRepeats = 0;
    } else if (status == cc_illegal_property || status == cc_nonexistent_name || status == cc_nonexistent_element ||
               status == cc_nonexistent_fec) {
        FecTblEntry entry{};
        // Works on a local copy of the table entry; fec stays null if the copy cannot be made.
        const FecTblEntry* fec = copyFecEntry(e->fecIdx, &entry, addressTablesWaitMs()) ? &entry : nullptr;
        // A group member that reverts to its own link ends the matter here: the error is neither
        // counted nor black-listed.
        if (e->rdrItem != nullptr && vask::clientNotifyHooks.revertGroupMember(e, status)) {
            if (vaskDebug >= 2)
                dbglog("%.192s <%d>: revert from group member to original conditions", e->linkKey, status);
            return Bookkeeping::reverted;
        }
        // An exempt link neither raises nor resets its count. A filter callback is exempt unless
        // its FEC is GENS.
        const bool exempt = e->noQueue || (status == cc_nonexistent_element && e->timeouts > 0) ||
                            (vask::clientNotifyHooks.isFilterCallback(callback) && !isGensFec(fec));
        // The comparison uses the count before the increment: the first error sees 0, the second
        // 1, and the third sees 2 and black-lists the link.
        if (!exempt && e->errorRepeats++ >= blackListAfter) {
            vask::clientAttachHooks.appendBlackList(
                vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->expName).c_str(),
                vask::FieldText<64>(e->devName).c_str(), vask::FieldText<64>(e->prpName).c_str(), status);
            removeLinkFromGroup(linkId);
            // The walk holds the link-callback mutex: the look-up runs where no link waits for it.
            if (fec != nullptr)
                vask::recv::queueBlackListedLookup(linkId);
            return Bookkeeping::blackListed;
        }
    } else {
        // Any other error breaks the run, so only consecutive answers of the kinds above add up.
        e->errorRepeats = 0;
    }
    return Bookkeeping::carryOn;
}

// The dependents' ids, copied out so that their callbacks run without the list lock.
int collectDependents(const ConTblEntry* e, int* ids)
{
    // An empty list and a lock not had in time both give 0, and the notification goes on without
    // dependents.
    if (e->dependents == nullptr || WaitForMutex(hDpdLinkMutex, 3 * gSystemTick) != 0)
        return 0;
    int n = 0;
    for (const DependentLink* node = e->dependents; node != nullptr && n < maxDependents; node = node->next)
        ids[n++] = node->linkId;
    ReleaseSystemMutex(hDpdLinkMutex);
    return n;
}

// False when a dependent's group vetoed its callback.
bool serveDependents(ConTblEntry* e, int status)
{
    int ids[maxDependents];
    const int n = collectDependents(e, ids);
    bool allowed = true;
    for (int i = 0; i < n; ++i) {
        // The list lock is free again, so a dependent may have closed since its id was copied; the
        // entry is looked up and its mode tested anew.
        ConTblEntry* d = conTblEntry(ids[i]);
        if (d == nullptr)
            continue;
        if (d->mode == 0) {
            removeDependentLink(ids[i]);
            continue;
        }
        // Only good data is copied. Status and stamps below are passed on in any case, so a
        // dependent sees the error and keeps its last values.
        if (goodData(status))
            copyDpdData(d, e);
        d->receivedSize = e->receivedSize;
        d->answeredBy = e->answeredBy;
        d->dataStatus = e->dataStatus;
        d->linkStatus = e->linkStatus;
        d->xferReason = e->xferReason;
        d->dtimestamp = e->dtimestamp;
        d->dtimestampUsec = e->dtimestampUsec;
        d->sysStamp = e->sysStamp;
        d->dataStamp = e->dataStamp;
        d->hasData = e->hasData;
        d->timeouts = e->timeouts;
        // Judged against the dependent's own buffer and tolerance after the copy, so a dependent
        // can stay quiet while its parent fires, or the reverse.
        d->isUnchanged = isOOT(d, d->outputBytes) ? 0 : 1;
        // Each dependent starts from the original status, because groupCanNotify may change the
        // value for one of them.
        int handed = status;
        if (d->callback != nullptr && !d->isUnchanged) {
            if (d->isGrouped && !groupCanNotify(d, &handed))
                allowed = false;
            else
                fire(d, handed, "fire dependent link callback");
        }
        // A dependent that is done gets mode 0 here; its node is removed when a later pass finds
        // that mode.
        if (oneTime(e) || (d->mode & 6) == 0) {
            d->mode = 0;
            d->heartbeat = 0;
        }
    }
    return allowed;
}

// Hands the link's queued deliveries to its callback one by one.
void handOutQueue(ConTblEntry* e)
{
    if (e->queueLength <= 0 || WaitForMutex(hLinkQueueMutex, gSystemTick) != 0)
        return;
    // The queue mutex stays held while the callbacks run.
    while (e->queueLength > 0) {
        QueuedDelivery* record = e->queueHead;
        // A count without a record behind it is reset, or the loop would not end.
        if (record == nullptr) {
            e->queueLength = 0;
            break;
        }
        if (e->mode == 0)
            e->isUnchanged = 1;
        if (e->callback != nullptr && record->data != nullptr) {
            // At least 1, because the division below would otherwise fail on a format without a
            // size.
            const int elementSize = std::max(GetFormatSize(e->formatOut), 1);
            auto bytes = static_cast<std::uint32_t>(std::max(record->dataSize, 0));
            if (e->dataOut != nullptr) {
                bytes = std::min(bytes, e->outputBytes);  // the caller is told no more than its buffer took
                LinkDataMemcpy(e->dataOut, record->data, static_cast<int>(bytes));
            }
            // Counts whole elements: a 40-byte record going into a 24-byte buffer of 4-byte values
            // gives 6.
            e->receivedSize = bytes / static_cast<std::uint32_t>(elementSize);
            e->dataStatus = static_cast<std::int16_t>(record->dataStatus);
            e->linkStatus = static_cast<std::int16_t>(record->compCode);
            e->dtimestamp = record->tvSec;
            e->dtimestampUsec = record->tvUsec;
            e->dataStamp = record->dataStamp;
            e->sysStamp = record->sysStamp;
            e->xferReason = static_cast<std::int16_t>(record->xferReason);
            e->isUnchanged = isOOT(e, e->outputBytes) ? 0 : 1;
            std::free(record->data);
            // Cleared so that the free further down, meant for records that were not copied, does
            // not release it twice.
            record->data = nullptr;
        }
        --e->queueLength;
        e->queueHead = record->next;
        // Both values are saved because the record is freed before the callback runs; by then it
        // is off the queue too.
        const bool unchanged = e->isUnchanged != 0;
        const int code = record->compCode;
        // A link whose callback went (closed while deliveries waited) takes none of them.
        std::free(record->data);
        std::free(record);
        if (!unchanged && e->callback != nullptr)
            fire(e, code, "fire queued callback");
    }
    ReleaseSystemMutex(hLinkQueueMutex);
}

// This link, and for a grouped one every grouped link of its callback, is ready for its next
// delivery.
void releaseQueues(ConTblEntry* e, LinkCallback callback, bool grouped)
{
    if (!grouped) {
        // Lets the next NotifyClient for this link past its pending test.
        e->isPending = 1;
        handOutQueue(e);
        return;
    }
    for (int i = 0; i < nConnectionTableEntries; ++i) {
        ConTblEntry* other = conTblEntry(i);
        // The link itself is served even if it is no longer grouped, as happens when black-listing
        // has just taken it out of its group.
        if (other == nullptr || other->callback != callback || (other != e && !other->isGrouped))
            continue;
        other->isPending = 1;
        handOutQueue(other);
    }
}

} // namespace

// Delivers one status to a link: the bookkeeping comes first, then its own callback, its
// dependents, and finally the queued deliveries. Calls for an invalid id or a missing entry are
// ignored.
void NotifyClient(int linkId, int status)
{
    if (linkId < 0 || linkId >= nConnectionTableEntries)
        return;
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return;
    getLinkKey(e);
    InsideNotification inside;
    // An MCA parent is left out here because its own callback handles the reset by dissolving the
    // array.
    if (status == cc_reset_mca && !vask::clientRecvHooks.isMcaCallback(e->callback)) {
        msglog(cc_reset_mca, "received reset mca property signal for %.192s", e->linkKey);
        e->starttime = static_cast<std::uint32_t>(vask::wallNow().tv_sec);
        e->heartbeat = 0x3FFF;
    }
    if (vaskDebug >= 3)
        dbglog("%.192s <%d>: %s", e->linkKey, status, e->isPending ? "notification" : "not pending");
    // Neither a pending answer nor a queued one means there is nothing to hand over, so a repeated
    // call does not fire the callback twice.
    if (!e->isPending && e->queueLength == 0) {
        e->needsNotification = 0;
        return;
    }
    if (!marshalBooleans(e))
        return;
    if (_gSuspendCallbacks) {
        if (hasSuppressedCallback(e->callback)) {
            trace(linkId, e, "callback deferred");
            if (vaskDebug >= 2)
                dbglog("%.192s <%d>: deferred as callbacks are suspended", e->linkKey, status);
            // isPending is left as it is, so a later call for this link still passes the test
            // above.
            e->needsNotification = -1;
            return;
        }
        if (vaskDebug >= 2)
            dbglog("%.192s <%d>: call updating with callbacks suspended", e->linkKey, status);
    }
    e->linkStatus = static_cast<std::int16_t>(status);
    // Cleared before the callback and set again by releaseQueues, so the link is not pending while
    // its callback runs.
    e->isPending = 0;
    e->needsNotification = 0;
    const LinkCallback callback = e->callback;
    // Read before countErrors, which can remove the link from its group; releaseQueues must still
    // reach the other members.
    const bool grouped = e->isGrouped != 0;

    const Bookkeeping book = countErrors(e, linkId, status, callback);
    if (book == Bookkeeping::reverted)
        return;
    // Meant for real errors: good status and codes that come with data leave the values alone.
    if (status != 0 && !(status & dataWithStatus) && (e->linkOptions & 0x1))
        vask::clientNotifyHooks.applyErrorValue(e);

    // The group may replace the code for this callback, while the dependents and the checks below
    // keep the original status.
    int handed = status;
    bool fires = callback != nullptr && !e->isClosing && !e->isUnchanged;
    bool vetoed = false;
    if (fires && grouped && !groupCanNotify(e, &handed)) {
        fires = false;
        vetoed = true;
    }
    LastCompletionDataType = e->formatOut;
    LastCompletionDataSize = static_cast<int>(e->receivedSize);
    LastIncomingLinkId = linkId;
    vask::storeDataTimeStamp(e->dtimestamp + e->dtimestampUsec / 1e6);
    if (oneTime(e))
        e->mode = 0;
    // A synchronous caller reuses the entry as soon as it is released: it is released last.
    const bool releasesCaller = fires && callback == _cbExecLink;
    if (fires && !releasesCaller)
        fire(e, handed, "fire callback");
    if (releasesCaller)
        e->lastNotifiedStatus = static_cast<std::int16_t>(handed);

    if (e->queueLength > 0)
        --e->queueLength;
    // Tested before hasData is set, so the first good delivery also comes through here.
    if (!e->hasData && gAutoLinkWatchdogs)
        vask::clientNotifyHooks.attachLinkWatchdog(linkId);
    if (goodData(status))
        e->hasData = -1;
    // Set after the callback, which has seen the server's code, and before serveDependents, which
    // copies linkStatus to the dependents.
    if (book == Bookkeeping::blackListed)
        e->linkStatus = cc_blacklisted;

    // A group that holds back a callback also holds back the queues and the static close.
    if (!vetoed && serveDependents(e, status)) {
        releaseQueues(e, callback, grouped);
        // The mask removes the flag bits above the code, so a static answer is recognised with or
        // without them.
        if ((e->linkStatus & 0xFFF) == cc_static_information) {
            if (vaskDebug >= 3)
                dbglog("%.192s : closing link to static property", e->linkKey);
            closeLinkLocked(linkId);
        }
    }
    if (vaskDebug >= 3)
        dbglog("%.192s : return from notification", e->linkKey);
    // Nothing may touch the entry after this call.
    if (releasesCaller)
        _cbExecLink(e->callbackId, handed);
}
