// The wait of a synchronous caller and its release.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "runtime/syslib_neighbours.h"
#include "vask/addrtbl.h"
#include "vask/dblib_addr.h"
#include "client_cb_lock.h"
#include "vask/client_contbl.h"
#include "vask/client_recv.h"
#include "client_subscribe.h"
#include "client_sync_callers.h"
#include "vask/client_sync.h"
#include "vask/clnip.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/tcycler.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
constexpr int errorValueOption = 0x1;
constexpr int fixTimeStampOption = 0x2;
constexpr int requestPending = 0x3FFF;  // heartbeat: the request waits to be sent

ConTblEntry* validLink(int linkId)
{
    return linkId >= 0 && linkId < nConnectionTableEntries ? conTblEntry(linkId) : nullptr;
}

// The owner of a synchronous link has its answer or has given the link up.
bool ownerDone(const ConTblEntry* e)
{
    // Written by the reception and by the owner under this mutex.
    const LinkCallbackHold reception(-1);
    return e->hasData || (e->mode & vask::transfer::modeMask) == vask::transfer::cancel;
}

// Dependents come and go under their list's mutex, also in other callers' threads.
bool hasDependents(const ConTblEntry* e)
{
    if (WaitForMutex(hDpdLinkMutex, -1) != 0)
        return false;
    const bool has = e->dependents != nullptr;
    ReleaseSystemMutex(hDpdLinkMutex);
    return has;
}

// The link whose caller waits on the consumer socket rather than on the semaphore.
std::atomic<const ConTblEntry*> socketWaiter{nullptr};

// Another caller sleeps on the semaphore.
bool anotherWaiter(int linkId)
{
    for (int i = 0; i < nConnectionTableEntries; ++i)
        if (const ConTblEntry* e = conTblEntry(i); i != linkId && e != nullptr && e->waiting && e != socketWaiter.load())
            return true;
    return false;
}

// 0, or the code for a link that takes no option.
int optionTarget(int linkId, ConTblEntry** e)
{
    if (linkId < 0 || linkId >= nConnectionTableEntries)
        return cc_argument_list_error;
    *e = conTblEntry(linkId);
    return *e == nullptr || (*e)->mode == 0 ? cc_invalid_link : 0;
}

} // namespace

void _cbExecLink(int linkId, int status)
{
    ConTblEntry* e = validLink(linkId);
    if (e == nullptr)
        return;
    e->linkStatus = static_cast<std::int16_t>(status);
    // Ordered before the look whether the caller polls the consumer socket (releaseSyncCaller).
    e->waiting.store(0);
    releaseSyncCaller();
}

void ensureSendRequest()
{
    if (gWaitingOnSelect)
        checkSubscriptions(0);
}

void waitClientNotify(int linkId, int ms)
{
    if (ServerExitCondition || WaitForSemaphore(hNotificationSemaphore, ms) != 0)
        return;
    // Woken for another caller's link: that caller gets the signal back.
    const ConTblEntry* e = validLink(linkId);
    if (e != nullptr && e->waiting && anotherWaiter(linkId))
        ReleaseSystemSemaphore(hNotificationSemaphore);
}

namespace {

// Whether the link's answer comes to the consumer socket: not over a connection or a multicast
// group, and its front end's address known.
bool answerComesToConsumerSocket(const ConTblEntry* e)
{
    if (e->mode & (vask::transfer::connect | vask::transfer::stream | vask::transfer::network))
        return false;
    // Copied under the tables' lock: a start in another thread empties the tables, and look-ups
    // fill them again, beside this wait.
    FecTblEntry fec{};
    if (!copyFecEntry(e->fecIdx, &fec))
        return false;
    return fec.transport == transportUDP || fec.transport == transportUDP6;
}

// Takes in what came, as the receive loop would; the loop is woken only when the reception left
// it work besides this caller's answer: another link to notify, a request to send.
void takeIn(const ConTblEntry* e)
{
    const unsigned notifyMarks = gLinkNotifyMarks.load(), sendMarks = gLinkSendMarks.load();
    // Each take-in its own: a callback run by the reception may call and take in meanwhile.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[clnWorkAreaSize]);
    if (takeInAsCaller(buffer.get(), clnWorkAreaSize) < 0)
        return;
    // The caller's own answer marks its link once for the notification it has had already.
    const unsigned ownMark = e->waiting.load() == 0 && e->needsNotification == 0 ? 1 : 0;
    if (gLinkSendMarks.load() != sendMarks || needToAcknowledge.load() != 0 || e->needsNotification != 0 ||
        gLinkNotifyMarks.load() - notifyMarks > ownMark)
        wakeReceiveLoop();
}

// While the receive loop sleeps in its poll, the caller waits on the consumer socket itself, so
// that its answer wakes it alone: false when another caller has the socket, the answer comes
// elsewhere or the client cycle is kept idle.
bool awaitOnConsumerSocket(ConTblEntry* e, int ms)
{
    if (gClientCycleIdle || !answerComesToConsumerSocket(e) || !takeConsumerSocket())
        return false;
    // Taken before the request leaves, so that its answer cannot wake the receive loop.
    if (e->heartbeat >= requestPending)
        checkSubscriptions(0);
    socketWaiter = e;
    markCallerPolling(true);
    const bool ready = e->waiting.load() != 0 && pollConsumerSocket(ms) != 0;
    markCallerPolling(false);
    socketWaiter = nullptr;
    if (ready) {
        const PassInsideACall pass;
        takeIn(e);
    } else {
        returnConsumerSocket();
    }
    return true;
}

// Drives the client while `pending` holds, until the limit passes or `over` says the wait is
// over: 0, or 149 when the process terminates.
template <class Pending, class Over>
int driveWhileWaiting(int linkId, ConTblEntry* e, int ms, const timespec& start, Pending pending, Over over)
{
    while (pending()) {
        // A cycle thread in the middle of its pass holds the network part: driving the cycle
        // here would only spin until it is back in its poll.
        if (!gWaitingOnSelect && (gClientCycleIdle || !cycleRunsInAnotherThread())) {
            const PassInsideACall pass;
            vask::transportHooks.clientCycle();
        } else if (!(e->waiting.load(std::memory_order_acquire) && awaitOnConsumerSocket(e, gSystemTick))) {
            // The cycle may have sent before the request was marked, or be in the middle of its
            // pass: the request leaves at once rather than after the cycle's poll. (Another
            // caller's link not yet armed has no wait on the socket: this caller sleeps.)
            if (e->heartbeat >= requestPending)
                checkSubscriptions(0);
            if (pending())
                waitClientNotify(linkId, gSystemTick);
        }
        if (ServerExitCondition)
            return cc_terminating;
        // A stop leaves the table to the calls inside: they end at once, unanswered, also when
        // a start after it cleared the closing mark.
        if (gClientIsClosing || syncCallMetAStop())
            break;
        if (ms >= 0 && vask::elapsedMilliseconds(start, vask::monotonicNow()) >= ms)
            break;
        if (over())
            break;
    }
    return 0;
}

// own: the caller's own link, whose wait it arms and ends; else another caller's synchronous
// link, whose wait mark stays that caller's: the wait ends when the link has its answer or
// its owner gave it up.
int waitOnLink(int linkId, int ms, bool own)
{
    const SyncCallInside inside;
    ConTblEntry* e = inside.counted() ? validLink(linkId) : nullptr;
    if (e == nullptr)
        return -1;
    initNotifierSemaphore();
    // A call made inside a callback gives the link-callback mutex up while it waits: the
    // answer is taken in under it, maybe by another thread.
    const LinkCallbackRelease handOver;
    const timespec start = vask::monotonicNow();
    if (own) {
        // A stop since the call began may have handed the slot to another link (a start makes
        // its links under this mutex): its marks are not this wait's.
        const LinkCallbackHold reception(-1);
        if (syncCallMetAStop())
            return -1;
        // A wait the attach armed may already be over: the answer came before this call.
        if (e->syncArmed.exchange(0) == 0)
            e->waiting = -1;
    }
    // Another caller's link is waited on until it has its answer, not while its owner's wait
    // mark is set: the owner arms that mark only at the end of its attach, and a sharer that
    // found the link before would take it for answered.
    // Seen done once, another caller's link is done for this wait: its owner may use it anew
    // at once.
    bool seenDone = false;
    const auto pending = [e, own, &seenDone] {
        if (own)
            return e->waiting.load(std::memory_order_acquire) != 0;
        seenDone = seenDone || ownerDone(e);
        return !seenDone;
    };
    const int cc = driveWhileWaiting(linkId, e, ms, start, pending, [e, own] {
        // A parent or an array channel is done with its first good data.
        if (own && (e->mcaElement > 0 || hasDependents(e))) {
            // Set by the notification under this mutex, maybe in another caller's thread.
            const LinkCallbackHold notification(-1);
            if (e->hasData)
                e->waiting = 0;
        }
        return false;
    });
    if (cc != 0)
        return cc;
    if (!own)
        return seenDone || ownerDone(e) ? 0 : -1;
    waitClientNotify(linkId, 0);
    if (vaskDebug >= 4)
        dbglog("synchronous link : %lld msec", vask::elapsedMilliseconds(start, vask::monotonicNow()));
    const LinkCallbackHold reception(-1);
    if (syncCallMetAStop())
        return -1;
    return e->waiting.exchange(0, std::memory_order_acquire) ? -1 : 0;
}

} // namespace

int WaitForSyncLink(int linkId, int ms) { return waitOnLink(linkId, ms, true); }

int waitForOthersSyncLink(int linkId, int ms) { return waitOnLink(linkId, ms, false); }

int PutLnkTimeStamp(int linkId)
{
    ConTblEntry* e = nullptr;
    if (const int cc = optionTarget(linkId, &e); cc != 0)
        return cc;
    e->linkOptions |= fixTimeStampOption;
    return 0;
}

int putLinkErrorValue(int linkId, const void* value, unsigned bytes)
{
    ConTblEntry* e = nullptr;
    if (const int cc = optionTarget(linkId, &e); cc != 0)
        return cc;
    if (value == nullptr)
        return cc_argument_list_error;
    std::memset(e->errorValue, 0, sizeof e->errorValue);
    std::memcpy(e->errorValue, value, std::min<std::size_t>(bytes, sizeof e->errorValue));
    e->linkOptions |= errorValueOption;
    return 0;
}

int PutLnkErrorValue(int linkId, const void* value)
{
    return putLinkErrorValue(linkId, value, sizeof ConTblEntry::errorValue);
}
