// The connection watchdog: links whose answer is overdue are re-sent, retried or reported,
// front ends that stop answering are looked up again, and idle connections are closed.

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "transport/dblib_lock.h"
#include "runtime/fixed_text.h"
#include "vask/addrtbl.h"
#include "client_attach_hooks.h"
#include "client_cb_lock.h"
#include "client_recv_early.h"
#include "vask/client_close.h"
#include "vask/client_cycle.h"
#include "vask/client_groups.h"
#include "vask/client_notify.h"
#include "vask/client_recv.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_groupcache.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

namespace transfer = vask::transfer;

using namespace vask::codes;
constexpr int sendMark = 0x3FFF;
constexpr int retryAccess = 0x0100;
constexpr int retryMark = 0x0800;
constexpr int tcpTransport = 4, streamTransport = 64, sharedMemory = 32;
constexpr int badPacketLimit = 1000;
constexpr int synchronised = 5;  // the callback group's "is synchronized"
constexpr int mcaCloseDelay = 5;
constexpr int reacquireResetSeconds = 3;
constexpr int groupCacheCleanLimit = 50;

// The seconds of the last once-per-second pass and of the last re-acquisition the watchdog
// started; only the thread that holds the system client mutex runs the pass.
std::uint32_t lastPassSecond = 0;
std::uint32_t lastReacquireSecond = 0;
// The wall millisecond and the link marks of the last walk over the links. Time-outs are
// decided on whole milliseconds and a busy client cycles many times a millisecond: the walk
// runs once in each, and again within one only for a link marked to be sent or given a mode
// (a cancel, a new call) since.
long long lastWalkMs = -1;
unsigned lastWalkSendMarks = 0;
unsigned lastWalkModeChanges = 0;
// The wall millisecond at which the earliest link found by the last walk times out (-1: none),
// or one tick after a pass that could not walk: how long the cycle may sleep.
std::atomic<long long> nextDueMs{-1};

long long cappedSeconds(long long seconds)
{
    return seconds > 65535 ? 65 : seconds;
}

long long elapsedMs(const ConTblEntry* e, const timespec& now)
{
    const long long seconds = cappedSeconds(static_cast<long long>(now.tv_sec) - e->requestTime);
    const long long ms = seconds * 1000 + now.tv_nsec / 1000000 - static_cast<long long>(e->requestTimeMsec);
    return ms < 0 ? 0 : ms;
}

int baseMode(const ConTblEntry* e)
{
    return e->mode & transfer::modeMask;
}

// The address tables are appended to under their lock by a resolving server thread: the
// watchdog reads the entries through copies and waits one tick at most for them.

bool isFrontEnd(const ConTblEntry* e, const char* name)
{
    FecTblEntry fec{};
    return copyFecEntry(e->fecIdx, &fec, addressTablesWaitMs()) && strncasecmp(fec.fecName, name, sizeof fec.fecName) == 0;
}

// -1 while the tables are busy: neither an unusable front end (0) nor shared memory.
int frontEndTransport(const ConTblEntry* e)
{
    vask::ScopedSystemMutex tables(hSrvTblMutex, addressTablesWaitMs());
    if (!tables.held())
        return -1;
    FecTblEntry fec{};
    return copyFecEntry(e->fecIdx, &fec) ? fec.transport : 0;
}

bool isSharedMemory(const ConTblEntry* e)
{
    return frontEndTransport(e) == sharedMemory;
}

long long timeoutLimitMs(const ConTblEntry* e, int expectedHeartbeat)
{
    if (e->isGrouped && e->group != nullptr && e->group->syncLevel == synchronised && e->groupLatency > 0)
        return e->groupLatency;
    return static_cast<long long>(expectedHeartbeat) * 1000 + 100;
}

void logTimedOut(const ConTblEntry* e, int code)
{
    const char* context = e->context;
    const char* server = e->expName;
    SrvTblEntry entry{};
    if (copyServerEntry(e->srvIdx, &entry, addressTablesWaitMs())) {
        context = entry.context;
        server = entry.exportName;
    }
    msglog(code, "/%.32s/%.32s/%.64s[%.64s] : timed out", context, server, vask::FieldText<64>(e->devName).c_str(),
           vask::FieldText<64>(e->prpName).c_str());
}

void recordTimeout(ConTblEntry* e, int code)
{
    e->statusSource = 0;
    lastLnkErrSrc = 0;
    if (e->linkStatus == cc_blacklisted)
        code = cc_blacklisted;
    lastLnkErr = code;
    std::snprintf(gLastStatusString, sizeof gLastStatusString, "%.32s", cc2str(code));
    std::snprintf(e->statusText, sizeof e->statusText, "%.32s", cc2str(code));
    ++nConnectionTimeouts;
    ++e->timeouts;
    e->dataStatus = cc_result_not_posted;
    e->linkStatus = static_cast<std::int16_t>(code);
}

// After the notification: the link is sent again, or a call is cancelled.
void afterNotification(ConTblEntry* e, int linkId, std::uint16_t modeBefore, int code, const timespec& now)
{
    if (e->partialBytes != 0)
        ++nPartialTransfers;
    e->dtimestamp = e->dtimestampUsec = 0;
    e->partialCount = e->partialBytes = 0;
    e->requestTime = static_cast<std::uint32_t>(now.tv_sec);
    e->requestTimeMsec = static_cast<std::uint32_t>(now.tv_nsec / 1000000);
    if (parentLinkOf(e) >= 0)
        return;
    if (baseMode(e) > transfer::single) {
        e->heartbeat = sendMark;
        if (isSharedMemory(e) && e->timeouts < 7)
            e->timeouts = 7;
        return;
    }
    if (e->heartbeat == sendMark) {
        e->mode = modeBefore;
        if (isTraceLink(linkId))
            traceLinkOutput(e, "check connections", "resubmitting SINGLE link");
    } else {
        e->heartbeat = 0;
        e->mode = 0;
        if (isTraceLink(linkId))
            traceLinkOutput(e, "check connections", "link cancel (due to timeout)");
    }
    logTimedOut(e, code);
    if (isSharedMemory(e))
        e->timeouts = 11;
    if (e->callback != _cbExecLink)
        vask::clientRecvHooks.checkAddressAcquisition(e->fecIdx, cc_link_timeout);
}

void reacquisitionCheck(ConTblEntry* e, int linkId, std::uint32_t nowSecond)
{
    if (e->linkStatus == cc_blacklisted)
        return;
    if (strncasecmp(e->expName, "ENSEQM", sizeof e->expName) == 0) {
        if (vaskDebug)
            dbglog("%s : timed out!", getLinkKey(e));
        if (e->timeouts > 1)
            e->timeouts = 0;
        return;
    }
    int k = baseMode(e) == transfer::single ? 1 : 3;
    if (e->pollRate > 1000)
        k /= e->pollRate / 1000;
    if (isSharedMemory(e))
        k = 1;
    if (e->timeouts <= 10 * k || !allLinksAboveThreshold(e->fecIdx) || lastReacquireSecond == nowSecond)
        return;
    if (!vask::clientCycleHooks.reacquisitionRunning()) {
        vask::clientCycleHooks.startReacquisition(linkId);
        lastReacquireSecond = nowSecond;
    } else if (nowSecond - lastReacquireSecond > reacquireResetSeconds) {
        feclog("reset address reacquisition semaphore");
        vask::clientCycleHooks.resetReacquisition();
    }
}

// A multi-channel parent whose close was put off is closed once 5 s have passed.
void closeDeferredMcaParent(ConTblEntry* e, int linkId, std::uint32_t nowSecond)
{
    if (WaitForMutex(hMcaLinkMutex, gSystemTick) != 0)
        return;
    if (e->isClosing && e->mcaPending != nullptr && nowSecond - e->closeTime > mcaCloseDelay) {
        McaLinkItem* record = e->mcaPending;
        e->mcaPending = nullptr;
        e->isClosing = 0;
        _closeLink(linkId);
        vask::clientCycleHooks.removeMcaRecord(record);
    }
    ReleaseSystemMutex(hMcaLinkMutex);
}

enum class Step { next, reacquire, lost };

// One link's time-out: whether the pass goes on with the re-acquisition check, the next link,
// or ends because the table mutex was lost during the notification. A link not yet timed out
// brings *dueInMs down to the milliseconds it has left.
Step timeLink(ConTblEntry* e, int linkId, const timespec& now, bool* badPacketsUsed, long long* dueInMs)
{
    if (baseMode(e) == transfer::cancel) {
        if (e->mode & (transfer::connect | transfer::stream))
            e->socket = 0;
        return Step::next;
    }
    if (e->isClosing && e->mcaPending != nullptr) {
        closeDeferredMcaParent(e, linkId, static_cast<std::uint32_t>(now.tv_sec));
        return Step::next;
    }
    if (e->heartbeat == 0)
        return Step::next;
    const int expected = e->heartbeat == sendMark ? e->pollRate / 1000 : e->heartbeat;
    if ((baseMode(e) == transfer::single && (e->mode & transfer::stream)) || e->needsNotification ||
        e->requestTime == 0)
        return Step::next;
    const long long elapsed = elapsedMs(e, now);
    if (frontEndTransport(e) == 0 && e->heartbeat == sendMark) {
        ++e->timeouts;
        return Step::reacquire;
    }
    // A call has timed out once more than its time-out has passed, any other link once its
    // limit has.
    const long long limit = baseMode(e) == transfer::single ? e->pollRate + 1 : timeoutLimitMs(e, expected);
    const long long left = limit - elapsed;
    if (left > 0) {
        if (*dueInMs < 0 || left < *dueInMs)
            *dueInMs = left;
        return Step::next;
    }
    if (e->heartbeat == sendMark) {
        e->partialCount = e->partialBytes = 0;
        return Step::next;
    }
    // Its answer came in time and waits only for the address tables, which another thread of
    // the process holds: the link has not timed out. Timed out now, it would let go what its
    // group sent before the answer, and its request, sent again, would find its subscription
    // in place with nothing new to send. It takes the answer once the tables are free; if they
    // stay busy (a look-up held in the network) for one more time-out period after the answer
    // was held, it times out as any link does (a wall clock set back ends the wait as well).
    if (const auto heldAt = vask::recv::answerHeldSince(linkId, e->starttime)) {
        const long long heldFor = vask::elapsedMilliseconds(*heldAt, now);
        if (heldFor >= 0 && heldFor < limit) {
            const long long wait = std::min<long long>(gSystemTick, limit - heldFor);
            if (*dueInMs < 0 || *dueInMs > wait)
                *dueInMs = wait;
            return Step::next;
        }
    }
    int code = e->partialCount != 0 ? cc_data_lost : cc_link_timeout;
    e->partialCount = e->partialBytes = 0;
    if ((e->transport == tcpTransport || e->transport == streamTransport) && gBadPacketCnts > badPacketLimit) {
        msglog(cc_link_timeout, "%.96s timeout with %d bad packets: close TCP connection!", getLinkKey(e),
               gBadPacketCnts);
        if (e->socket > 0)
            CloseConnectionSocket(e->socket, e->transport, -1);
        e->socket = 0;
        e->heartbeat = sendMark;
        *badPacketsUsed = true;
    }
    if (gIsRunningAsServer && gAutoLinkErrorAlarms && (e->timeouts > 2 || baseMode(e) == transfer::single))
        vask::clientCycleHooks.raiseFecLinkErrorAlarm(linkId);
    if (vaskDebug > 1)
        dbglog("%.192s : %d >= %d + %d", getLinkKey(e), static_cast<int>(now.tv_sec), static_cast<int>(e->requestTime),
               e->heartbeat.load());
    recordTimeout(e, code);
    // The request is over: what its subscription's group sent before the id was known goes.
    vask::recv::endIdWait(linkId);
    code = e->linkStatus;
    if ((e->access & retryAccess) && (e->timeouts & 1)) {
        e->heartbeat = sendMark;
        e->mode |= retryMark;
        if (vaskDebug > 1 || errorDebug)
            dbglog("retry %.192s : %d timeouts so far", getLinkKey(e), e->timeouts);
        return Step::next;
    }
    e->xferReason = 0;
    e->isUnchanged = 0;
    const std::uint16_t modeBefore = e->mode;
    if (isFrontEnd(e, "FECSINK"))
        code = cc_address_unknown;
    // The callback may call back into the client: it runs without the table mutex.
    ReleaseSystemMutex(hLinkTblMutex);
    NotifyClient(linkId, code);
    const bool relocked = WaitForMutex(hLinkTblMutex, gSystemTick) == 0;
    if (!relocked)
        return Step::lost;
    afterNotification(e, linkId, modeBefore, code, now);
    // Its next time-out counts from now: the next walk, a tick on, finds it.
    if (*dueInMs < 0 || *dueInMs > gSystemTick)
        *dueInMs = gSystemTick;
    return Step::reacquire;
}

// The idle connections lose the time since the last pass; the first whose time ran out is
// closed.
void ageIdleConnections(std::uint32_t nowSecond)
{
    if (lastPassSecond == 0 || WaitForMutex(hLinkLstMutex, -1) != 0)
        return;
    const long long share = cappedSeconds(static_cast<long long>(nowSecond) - lastPassSecond) * 1000;
    IdleConnection* expired = nullptr;
    for (IdleConnection* c = tcpIdleConnectionList; c != nullptr && share > 0; c = c->next) {
        c->idleTime = static_cast<std::int32_t>(c->idleTime - share);
        if (c->idleTime < 0) {
            expired = c;
            break;
        }
    }
    const int sck = expired != nullptr ? expired->sck : 0;
    const int transport = expired != nullptr ? expired->transport : 0;
    ReleaseSystemMutex(hLinkLstMutex);
    if (expired == nullptr)
        return;
    feclog("close idle TCP connection on socket %d", sck);
    CloseConnectionSocket(sck, transport, -1);
    if (IdleConnection* left = GetIdleConnectionBySocket(sck, transport))
        RemoveIdleConnection(left);
}

void oncePerSecond(std::uint32_t nowSecond)
{
    if (nowSecond == lastPassSecond)
        return;
    if (nowSecond % 300 == 0)
        vask::clientCycleHooks.emptyBlackList();
    flushGroupCacheList(groupCacheCleanLimit);
    if (nowSecond % 60 == 0)
        checkTcpIdleConnections();
    lastPassSecond = nowSecond;
}

} // namespace

int checkConnections()
{
    const timespec now = vask::wallNow();
    const std::uint32_t nowSecond = static_cast<std::uint32_t>(now.tv_sec);
    const long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    // The time-outs change the link fields that the reception changes and the notification
    // reads under the link-callback mutex: taken here too, before the table mutex as there.
    const LinkCallbackHold notification(gSystemTick);
    if (!notification.held() || WaitForMutex(hLinkTblMutex, gSystemTick) != 0) {
        nextDueMs = nowMs + gSystemTick;
        return 0;
    }
    bool badPacketsUsed = false;
    const unsigned sendMarks = gLinkSendMarks.load(), modeChanges = gLinkModeChanges.load();
    const bool walk = nowMs != lastWalkMs || sendMarks != lastWalkSendMarks || modeChanges != lastWalkModeChanges;
    lastWalkMs = nowMs;
    lastWalkSendMarks = sendMarks;
    lastWalkModeChanges = modeChanges;
    long long dueInMs = -1;
    for (int i = 0; walk && i < nConnectionTableEntries; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr || e->protocolLevel <= 4)
            continue;
        const Step step = timeLink(e, i, now, &badPacketsUsed, &dueInMs);
        if (step == Step::lost) {
            nextDueMs = nowMs + gSystemTick;
            return 0;
        }
        if (step == Step::reacquire)
            reacquisitionCheck(e, i, nowSecond);
    }
    if (walk)
        nextDueMs = dueInMs < 0 ? -1 : nowMs + dueInMs;
    ageIdleConnections(nowSecond);
    ReleaseSystemMutex(hLinkTblMutex);
    vask::clientCycleHooks.globalsWatchdog();
    if (badPacketsUsed)
        gBadPacketCnts = 0;
    oncePerSecond(nowSecond);
    return 0;
}

long long watchdogDueMs()
{
    return nextDueMs.load();
}
