// The client cycle and the notification pass.

#include "vask/client_cycle.h"

#include <algorithm>
#include <cstring>

#include "vask/client_access_locks.h"
#include "client_inherited.h"
#include "client_cb_lock.h"
#include "vask/client_globals.h"
#include "vask/client_groups.h"
#include "client_mca.h"
#include "client_recv_early.h"
#include "vask/client_notify.h"
#include "client_notify_hooks.h"
#include "client_recv_lookups.h"
#include "vask/client_recovery.h"
#include "vask/client_recv.h"
#include "vask/client_relink.h"
#include "client_subscribe.h"
#include "vask/clnip.h"
#include "vask/srvip.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/ttycmd_neighbours.h"
#include "runtime/codes.h"
#include "runtime/syslib_client_mutex.h"

extern int gRunServerCycleInSeparateThread;

std::atomic<unsigned> nConnectionTimeouts{0};

namespace {

namespace transfer = vask::transfer;

using namespace vask::codes;
constexpr int relinkNewFormat = 0x02;
constexpr int relinkStructure = 0x04;
constexpr int connectionTransports = 0x544;  // TCP, STREAM, TCP6, STREAM6
constexpr int notifyTicks = 3;
constexpr int timeoutThreshold = 9;

void probe(const char* text)
{
    if (ttimeprobe)
        SystemTimeProbe(text);
}

// The network part of the cycle; the caller holds the system client mutex.
void exchange()
{
    probe("client cycle check activity");
    ++ReturnToServerCycle;
    ++ReturnToClientCycle;
    // What came while the address tables were busy, in case no packet comes to take it in.
    takeInHeldDeliveries();
    doIPConsumer();
    // The intake leaves 1 (it read) or 0 (nothing came): taking the raise back must not wrap
    // below 0, or the second intake would never wait and the cycle would spin.
    unsigned pending = ReturnToClientCycle.load();
    while (pending > 0 && !ReturnToClientCycle.compare_exchange_weak(pending, pending - 1)) {
    }
    --ReturnToServerCycle;
    checkSubscriptions(0);
    doIPConsumer();
    if (needToAcknowledge.exchange(0)) {
        checkSubscriptions(0);
    }
    checkConnections();
}

bool wantsNotification(ConTblEntry* e)
{
    int notify = e->needsNotification;
    if (e->linkStatus == cc_notification_pending)
        notify = 0;
    const bool syncBit = (e->mode & transfer::syncNotify) && (notify == 0 || !isSckError(e->linkStatus));
    if (syncBit && (e->mode & transfer::modeMask) > transfer::single) {
        // A receive thread notifies these links itself while their connection stands.
        if (e->transport & connectionTransports)
            notify = 0;
        else if (e->socket == 0)
            e->needsNotification = 0;
        else
            notify = 0;
    }
    return notify != 0;
}

void notifyLink(ConTblEntry* e, int i)
{
    if (e->relinkFlags & relinkNewFormat) {
        // A relink learns its layout through a call that suspends the other links' callbacks
        // and runs this walk itself: a second link relinked to the same layout meanwhile would
        // not find it yet. It waits for a walk outside that call.
        if (_gSuspendCallbacks)
            return;
        const bool structure = (e->relinkFlags & relinkStructure) != 0;
        e->relinkFlags = 1;
        e->linkStatus = static_cast<std::int16_t>(vask::clientCycleHooks.reAttachLink(i, structure ? -1 : 0));
        if (e->linkStatus != cc_invalid_field)
            return;
    }
    if ((e->mode & transfer::modeMask) == transfer::registered)
        e->needsNotification = 0;
    if (e->callbackDelay > 0 && e->callbackDelayCount-- > 0)
        return;
    if (wantsNotification(e))
        NotifyClient(i, e->linkStatus);
    if (e->callbackDelay > 0)
        e->callbackDelayCount = e->callbackDelay;
}

// A walk that left no link with something to do (a notification, a relink, a callback delay
// to count down) and the notification marks counted before it: until the count moves the
// next walk would do nothing. Written under hLinkCbMutex; read before it is taken, so that a
// cycle with nothing to notify leaves the mutex to a caller that holds it meanwhile instead
// of waiting for it (and having to be woken).
constexpr std::uint64_t idleFlag = std::uint64_t{1} << 32;
std::atomic<std::uint64_t> idleWalkAt{0};  // idleFlag | the marks, or 0 after a walk with work

bool walkWouldBeIdle()
{
    const std::uint64_t at = idleWalkAt.load(std::memory_order_acquire);
    return (at & idleFlag) != 0 && static_cast<unsigned>(at) == gLinkNotifyMarks.load();
}

bool leavesWork(const ConTblEntry* e)
{
    return e->needsNotification != 0 || (e->relinkFlags & relinkNewFormat) || e->callbackDelay > 0;
}

// The network parts of passes under way on this thread, each under the client mutex.
thread_local int networkPartsHere = 0;

void notifyPass()
{
    const unsigned marks = gLinkNotifyMarks.load();
    if (walkWouldBeIdle())
        return;
    bool idle = true;
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr)
            continue;
        notifyLink(e, i);
        if (idle && leavesWork(e))
            idle = false;
    }
    idleWalkAt.store(idle ? (idleFlag | marks) : 0, std::memory_order_release);
}

} // namespace

void clientCycle()
{
    letGoOfAnInheritedClient();
    probe("client cycle entered");
    if (gClientCycleIdle) {
        millisleep(gSystemTick);
        return;
    }
    // A stop or start that waits for the mutex is left to have it: taken again at once after
    // each pass, it would reach the waiter only when this thread is preempted in between. A
    // pass inside this thread's own (a synchronous call that a callback of the pass makes)
    // holds the mutex already and goes on: the waiter has it at the outer pass's end anyway,
    // and the call takes its answer in only so.
    if ((networkPartsHere > 0 || !vask::clientMutexClaimed()) && WaitForMutex(hSystemClientMutex, 0) == 0) {
        ++networkPartsHere;
        exchange();
        --networkPartsHere;
        ReleaseSystemMutex(hSystemClientMutex);
    } else if (gRunServerCycleInSeparateThread) {
        YieldThread();
    }
    probe("client cycle check notifications");
    checkClientNotification();
    probe("client cycle check local pipes");
    checkRemotePipe();
    if (vask::clientCycleHooks.accessLocksHeld())
        vask::clientCycleHooks.checkAccessLockItems();
    probe("client cycle returning");
}

void checkClientNotification()
{
    if (walkWouldBeIdle())
        return;
    const LinkCallbackHold notification(notifyTicks * gSystemTick);
    if (notification.held())
        notifyPass();
}

bool notificationWalkPending()
{
    return !walkWouldBeIdle();
}

void checkRemotePipe()
{
}

void SetClientCycleIdle(int flag)
{
    gClientCycleIdle = flag;
}

int GetClientCycleIdle()
{
    return gClientCycleIdle;
}

int isSckError(int code)
{
    switch (code) {
    case 106:
    case 109:
    case 110:
    case 131:
    case 175:
        return -1;
    default:
        return 0;
    }
}

void applyErrorValue(ConTblEntry* link, const void* value)
{
    if (link == nullptr || value == nullptr || link->dataOut == nullptr || link->timeouts < 2)
        return;
    const int size = GetFormatSize(link->formatOut);
    if (size < 1 || size > static_cast<int>(sizeof link->errorValue))
        return;
    // Never past the output the caller gave.
    const std::uint32_t fits = link->outputBytes > 0 ? link->outputBytes / static_cast<std::uint32_t>(size) : 0;
    const std::uint32_t count = std::min(link->sizeOut, fits);
    auto* out = static_cast<unsigned char*>(link->dataOut);
    for (std::uint32_t i = 0; i < count; ++i)
        std::memcpy(out + std::size_t{i} * static_cast<std::size_t>(size), value, static_cast<std::size_t>(size));
}

int mayReacquireAddress(int fecIdx)
{
    return allLinksAboveThreshold(fecIdx) && !vask::clientCycleHooks.reacquisitionRunning() ? -1 : 0;
}

void resetLinkTOcounters(int fecIdx)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i)
        if (ConTblEntry* e = conTblEntry(i); e != nullptr && e->fecIdx == fecIdx)
            e->timeouts = 0;
}

int allLinksAboveThreshold(int fecIdx)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (e == nullptr || e->fecIdx != fecIdx)
            continue;
        const int mode = e->mode & transfer::modeMask;
        if (mode > transfer::single && mode != transfer::registered && e->timeouts <= timeoutThreshold)
            return 0;
    }
    return 1;
}

namespace {

void removeArrayRecord(McaLinkItem* record)
{
    removeMcaLinkEntry(record);
}

void raiseLinkErrorAlarm(int linkId)
{
    if (const ConTblEntry* e = conTblEntry(linkId))
        setFecLinkErrorAlarm(linkId, e->mode);
}

} // namespace

namespace vask {

ClientCycleHooks clientCycleHooks = {reAttachLink,        accessLocksHeld,     checkAccessLockItems, removeArrayRecord,
                                     reacquisitionRunning, recv::queueReacquisition, resetReacquisition,   raiseLinkErrorAlarm,
                                     flushBlackLnkLst,     checkGlobalsHeartbeats, flushGlobalsTable,    rmvMcaLinkList};

} // namespace vask
