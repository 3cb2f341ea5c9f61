// The client stop.

#include "vask/client_stop.h"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <initializer_list>
#include <utility>

#include "client_cb_lock.h"
#include "client_globals_internal.h"
#include "client_inherited.h"
#include "client_links_process.h"
#include "runtime/syslib_client_mutex.h"
#include "transport/dblib_lock.h"
#include "client_recv_early.h"
#include "client_recv_lookups.h"
#include "client_sync_callers.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_start.h"
#include "client_subscribe.h"
#include "vask/clnip.h"
#include "vask/iplib.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"

namespace {

constexpr int blockPauseMs = 20;
// A lock that another thread keeps (a callback that never returns, a module that holds the
// server mutex) is waited for this long at most: the shut-down goes on without it.
constexpr int lockWaitMs = 1000;
// The receive threads and the address look-up read the table: it is freed only once they have
// ended.
constexpr int receiverWaitMs = 2000;

void closeLinks(bool globalsToo)
{
    // As CloseLink: the notification walk changes the links' fields under the link-callback
    // mutex, so a callback in progress ends first (taken before the table, in the same order;
    // bounded, so that a callback that never returns does not stop the shut-down).
    // Not had, the links stay as they are (logged), as the table does below: a close under the
    // table without it would wait for it in the close of a link's watchdog, against a callback
    // that holds it and waits for the table.
    const LinkCallbackHold notification(lockWaitMs);
    if (!notification.held()) {
        feclogEx(2, "client stop: link callbacks busy for %d ms, links not closed", lockWaitMs);
        return;
    }
    if (WaitForMutex(hLinkTblMutex, -1) != 0)
        return;
    for (int i = 0; i < nConnectionTableEntries; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (e != nullptr && e->protocolLevel > 4 && (globalsToo || e->globalsLink < 1))
            _closeLink(i);
    }
    ReleaseSystemMutex(hLinkTblMutex);
}

// One subscription pass per used slot, so that every cancel goes out; a pass that leaves
// blocks to send is repeated (and ends the passes when it is the first).
void sendCancels()
{
    if (linksOfAnotherProcess())
        return;
    // Claimed, so that a client pass of another thread (a cycle looping beside the stop) begins
    // no pass meanwhile: its raise of ReturnToClientCycle would read as blocks this stop's pass
    // left, and cost the stop a pause. Not had within the bound, the passes run beside it.
    const vask::ClientMutexClaim passes(lockWaitMs);
    const int passCount = nConnectionTableEntries;
    int repeats = 0;
    for (int pass = 0; pass < passCount && conTbl.load() != nullptr;) {
        checkSubscriptions(0);
        const unsigned more = ReturnToClientCycle.load();
        if (more == 0) {
            ++pass;
            continue;
        }
        if (more & 1) {
            millisleep(blockPauseMs);
            ReturnToClientCycle = 0;
        }
        if (pass == 0 || ++repeats > passCount)
            break;
    }
}

// The globals and multicast receivers end on the stop datagrams sent at the stop's start (and
// on their sockets' shutdown, which also wakes a receiver whose datagram was lost). They give
// up a wait for the link-callback or globals mutex once the client closes, so they end here
// also when this stop runs inside a callback that holds one. A receiver that outlives the wait
// (held in what it hands a datagram to) owns its socket: the close below only marks it, and the
// receiver closes it as it ends (setupGlobalsSocket).
void endDatagramReceivers()
{
    // Only where a receiver runs: a forked child has its parent's sockets without its parent's
    // receivers, which a shutdown of the socket they share would end; its only thread, which
    // stops the client it came with, may be a receiver itself (forked in a globals callback),
    // which needs no wake.
    for (const auto& [sck, receiving] : {std::pair{glbClnSck, glbRecvThreadActive.load()},
                                        std::pair{gListenForMCasts ? mcastClnSck : 0, mcstRecvThreadActive.load()}})
        if (sck > 0 && receiving && !linksOfAnotherProcess())
            shutdown(sck, SHUT_RD);
    for (pthread_t* thread : {&hGlbThread, &hMcstThread})
        joinSharedThread(thread, receiverWaitMs);
}

bool receiversEnded()
{
    if (waitForTransportThreads(receiverWaitMs) != 0)
        return false;
    for (pthread_t* thread : {&hGlbThread, &hMcstThread})
        if (joinSharedThread(thread, receiverWaitMs) != 0)
            return false;
    return true;
}

void freeTableAfterCallbacks();

std::atomic<unsigned> stopsBegun{0};
std::atomic<unsigned> stopsEnded{0};
// This thread's stops under way (a stop that a callback of a stop makes counts twice).
thread_local unsigned stopsHere = 0;

// A forked child has only its forking thread's stops under way: another thread of the parent
// that was between the two counts never ends its stop there, and every call of the child would
// take itself for one that a stop met.
[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, [] { stopsBegun.store(stopsEnded.load() + stopsHere); });

// Under the callbacks' mutex: a close in another thread looks its entry up under it, and the
// early store is the reception's. Not had within the wait, the table is kept. A synchronous
// call in another thread still waits on its link's entry: the last such call frees it.
void freeTable()
{
    const LinkCallbackHold notification(lockWaitMs);
    if (!notification.held()) {
        feclogEx(2, "client stop: link callbacks busy for %d ms, connection table kept", lockWaitMs);
        return;
    }
    if (syncCallsKeepTable(freeTableAfterCallbacks))
        return;
    freeConnectionTable();
    vask::recv::dropEarlyBroadcasts();
}

// A stop called from a link callback leaves the table to the end of its thread's callbacks:
// the notification walk or the reception that called it still reads the link's entry; and a
// stop beside a synchronous call to the end of that call, which may come before the stop's.
// Kept for the next start when a start came meanwhile (the callback may start the client
// again): only a start clears the closing mark.
void freeTableAfterCallbacks()
{
    const vask::ClientMutexClaim starting(lockWaitMs);
    if (starting.held() && gClientIsClosing)
        freeTable();
}

void closeLocalPipe()
{
    char name[32 + 1] = "";
    if (GetIpcPipeName(name) == 0)
        CloseIpcPipe(name);
}

} // namespace

void CloseClientLinks()
{
    closeLinks(false);
    sendCancels();
}

unsigned clientStopsBegun()
{
    return stopsBegun.load();
}

unsigned clientStopsEnded()
{
    return stopsEnded.load();
}

namespace {

// The stop; inherited: the first client call of a forked child, which lets the client it came
// with go whatever it was asked (client_inherited.h).
int stopClient(int free, int keep, bool inherited)
{
    if (inherited) {
        abandonTheInheritedClient();
        free = -1;
        keep = 0;
    }
    ++stopsHere;
    ++stopsBegun;  // before the mark: whoever sees no mark and the same count saw no stop
    gClientIsClosing = -1;
    // The stop datagrams wake this process's receivers; an inherited client's sockets are shut
    // already, and its receivers, the parent's, not here.
    if (!inherited) {
        stopGlobalsThread(glbClnSck);
        stopGlobalsThread(mcastClnSck);
    }
    if (nConnectionTableEntries > 0)
        dumpMsgTableToFile();
    // Before the globals mutex: the globals receiver takes it for each datagram it hands on.
    if (free)
        endDatagramReceivers();
    // Bounded: its holder may run a globals callback that makes a synchronous call, which waits
    // for the link-callback mutex that this thread holds when the stop comes from a link
    // callback. Not had, the globals links and table are left: the table's next holder flushes
    // it (oweTableFlush), and a globals link's close would change its entry under that holder.
    const bool locked = WaitForMutex(hSystemGlobalsUpdateMutex, lockWaitMs) == 0;
    if (!keep) {
        if (!locked) {
            vask::globals::oweTableFlush();
            feclogEx(2, "client stop: globals mutex not had within %d ms, globals table left to its holder", lockWaitMs);
        }
        // The links' look-ups asked so far change no link any more.
        vask::recv::endAddressLookups(0);
        closeLinks(locked);
        sendCancels();
        if (locked)
            vask::clientCycleHooks.flushGlobalsTable();
        vask::clientCycleHooks.rmvMcaLinkList();
    }
    if (free) {
        {
            // A server of this process that shares its cycle with the client polls the
            // client's sockets in its passes, under the server mutex: they close between two
            // passes.
            const vask::ScopedSystemMutex fence(hSystemServerMutex, lockWaitMs);
            if (!fence.held())
                feclogEx(2, "client stop: server mutex not had within %d ms, sockets closed without it", lockWaitMs);
            closeIPClientsBetweenPasses(lockWaitMs);
            rmvTcpClnSckList();
        }
        gInitIPClientDone = 0;  // a later start opens the sockets again
        if (!keep) {
            const bool receiving = !receiversEnded();
            // A look-up held in the address files or the network gives the table to no link
            // any more, but reads it when it ends (and its name-server question uses links).
            const bool lookingUp = !vask::recv::endAddressLookups(receiverWaitMs);
            if (!receiving && !lookingUp) {
                if (linkCallbackHeldHere())
                    afterLinkCallbacks(freeTableAfterCallbacks);
                else
                    freeTable();
            } else {
                feclogEx(2, "client stop: %s still running, connection table kept",
                         receiving ? "receive threads" : "an address look-up");
            }
        }
        rmvIdleConnections();
    }
    {
        // Under the table mutex, under which a start's links are made: an attach beside the
        // stop appends no slot to the stopped client's count after it was set back, which would
        // bring the stopped client's entries into the next one's range.
        const vask::ScopedSystemMutex table(hLinkTblMutex);
        nConnectionTableEntries = 0;
        ++stopsEnded;  // before a start can come
    }
    --stopsHere;
    closeLocalPipe();
    gInitClientDone = 0;
    if (hNotificationSemaphore != nullptr)
        ReleaseSystemSemaphore(hNotificationSemaphore);
    return locked ? ReleaseSystemMutex(hSystemGlobalsUpdateMutex) : -1;
}

} // namespace

void letGoOfAnInheritedClient()
{
    if (vask::takeTheInheritedClient()) {
        stopClient(-1, 0, true);
        // The child goes on as a process that never had a client: no stop of its own is under
        // way, so the call that let it go (a globals subscription, say, which starts a receiver
        // and no client) is not taken for one made while the client closes.
        gClientIsClosing = 0;
        vask::inheritedClientLetGo();
    }
}

int CloseClientsEx(int free, int keep)
{
    const bool inherited = vask::takeTheInheritedClient();
    const int cc = stopClient(free, keep, inherited);
    if (inherited)
        vask::inheritedClientLetGo();
    return cc;
}

int CloseClients(int free)
{
    return CloseClientsEx(free, 0);
}

void checkTcpIdleConnections()
{
    if (WaitForMutex(hLinkLstMutex, -1) != 0)
        return;
    for (TcpClnSck* c = tcpClnSckTbl; c != nullptr; c = c->next) {
        bool used = false;
        for (int i = 0; i < nConnectionTableEntries && !used; ++i)
            if (const ConTblEntry* e = conTblEntry(i); e != nullptr && e->socket == c->sck)
                used = true;
        if (!used)
            AddIdleConnection(c->sck, c->fecIdx, c->transport);
    }
    ReleaseSystemMutex(hLinkLstMutex);
}
