#include "client_recv_lookups.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "client_attach_hooks.h"
#include "client_cb_lock.h"
#include "client_reacquire.h"
#include "runtime/codes.h"
#include "transport/dblib_lock.h"
#include "vask/client_stop.h"
#include "vask/client_contbl.h"
#include "vask/dblib_addr.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace vask::recv {

namespace {

// A found server is given to its link under the link-callback mutex and the table's: waited
// for this long at most, so that a callback that never returns does not hold the thread (the
// server asks again).
constexpr int linkWaitMs = 1000;

struct Waiting {
    AddressLookup lookup;
    unsigned generation;  // of the client as the look-up was asked
};

// The look-ups and their thread. The thread is detached and may wait in a look-up for as long
// as the files or the network keep it; what it touches meanwhile, and who may free it:
// - this queue: made at the first use and never destroyed, so that the thread may still be in
//   a look-up while the process ends;
// - the look-up it runs: its own copy (`current` is a copy too), with no pointer into a link;
// - the address tables: locateExport reads and appends to them under their own lock; the
//   library never frees them (freeAddressTables is for tests, after waitForAddressLookups);
// - the connection table: only once its answer is in (the link it changes, looked up again by
//   slot), and through the links of a name-server question. The client stop frees the table
//   only once waitForAddressLookups saw the thread end within its bound; otherwise it keeps
//   the table, and the look-up, asked before the stop, changes no link.
// - a link's callback: a request pass's look-up that found nothing tells its link, as the
//   pass itself did, under the link-callback mutex (bounded) and without the table's.
struct LookupQueue {
    std::mutex lock;  // guards everything below; taken last, after the link mutexes
    std::deque<Waiting> waiting;
    bool threadRunning = false;  // set by the thread's starter, cleared by the thread as it ends
    bool busy = false;           // `current` is being looked up
    Waiting current{};
    unsigned generation = 0;  // raised by each client stop: look-ups asked before it change no link
};

LookupQueue& lookups()
{
    static LookupQueue* queue = new LookupQueue;
    return *queue;
}

// Whether this thread is the look-ups' thread (which may fork from a link's callback).
thread_local bool lookUpThreadHere = false;

// A forked child has the look-ups' thread only when it forked there: else the thread is not
// there, the child's stops would wait for it to their bound and its look-ups would start no
// thread of their own. The queue's lock is taken over the fork.
[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork([] { lookups().lock.lock(); },
                                                                   [] { lookups().lock.unlock(); },
                                                                   [] {
                                                                       LookupQueue& queue = lookups();
                                                                       queue.threadRunning = lookUpThreadHere;
                                                                       queue.busy = queue.busy && lookUpThreadHere;
                                                                       queue.lock.unlock();
                                                                   });

int tick()
{
    return gSystemTick > 0 ? gSystemTick : 1;
}

bool sameLookup(const Waiting& a, const Waiting& b)
{
    if (a.generation != b.generation || (a.lookup.kind == LookupKind::refresh) != (b.lookup.kind == LookupKind::refresh))
        return false;
    if (a.lookup.kind != LookupKind::refresh)
        return a.lookup.linkId == b.lookup.linkId && a.lookup.starttime == b.lookup.starttime;
    return std::strcmp(a.lookup.name, b.lookup.name) == 0 && std::strcmp(a.lookup.context, b.lookup.context) == 0 &&
           std::strcmp(a.lookup.device, b.lookup.device) == 0;
}

bool stillCurrent(unsigned generation)
{
    const std::lock_guard<std::mutex> held(lookups().lock);
    return lookups().generation == generation;
}

// The link as it asked, or null when its slot holds another link now, the link is being
// closed (its cancel goes to the server that holds its contract) or the client stopped.
ConTblEntry* linkAsAsked(const Waiting& asked)
{
    if (!stillCurrent(asked.generation))
        return nullptr;
    ConTblEntry* e = conTblEntry(asked.lookup.linkId);
    if (e == nullptr || e->starttime != asked.lookup.starttime)
        return nullptr;
    return (e->mode & transfer::modeMask) != transfer::cancel && !e->isClosing ? e : nullptr;
}

// Runs change(link) on the link as it asked, under the link-callback mutex (the reception
// reads the link's front end under it) and the table's (the subscription pass does), taken in
// that order.
template <class Change>
void changeLinkAsAsked(const Waiting& asked, Change change)
{
    const LinkCallbackHold notification(linkWaitMs);
    if (!notification.held())
        return;
    const ScopedSystemMutex table(hLinkTblMutex, linkWaitMs);
    if (!table.held())
        return;
    if (ConTblEntry* e = linkAsAsked(asked))
        change(e);
}

// Code 86: the link that reached a wrong server's module is pointed at the right one.
void correctLink(const Waiting& asked, int fecIdx, int srvIdx)
{
    SrvTblEntry found{};
    FecTblEntry foundFec{};
    if (!copyServerEntry(srvIdx, &found, tick()) || !copyFecEntry(fecIdx, &foundFec, tick()))
        return;
    changeLinkAsAsked(asked, [&](ConTblEntry* e) {
        const AddressLookup& a = asked.lookup;
        feclog("correct /%.32s/%.32s entry %.6s @ %.16s -> %.6s @ %.16s", a.context, a.name, a.server.eqpModule,
               a.fec.fecName, found.eqpModule, foundFec.fecName);
        e->fecIdx = fecIdx;
        e->srvIdx = srvIdx;
    });
}

// Code 86 on and on: the link takes the front end found.
void reacquireLink(const Waiting& asked, int fecIdx, int srvIdx)
{
    if (fecIdx >= 0)
        changeLinkAsAsked(asked, [&](ConTblEntry* e) { takeReacquiredAddress(e, fecIdx, srvIdx); });
}

// A black-listed link: the front end and the server found, each when it differs and is known.
void correctBlackListed(const Waiting& asked, int fecIdx, int srvIdx)
{
    const AddressLookup& a = asked.lookup;
    FecTblEntry target{};
    SrvTblEntry found{};
    const bool fecKnown = copyFecEntry(fecIdx, &target, tick());
    const bool serverKnown = copyServerEntry(srvIdx, &found, tick());
    changeLinkAsAsked(asked, [&](ConTblEntry* e) {
        if (fecKnown && fecIdx != e->fecIdx) {
            feclog("correct target FEC for /%.32s/%.32s : %.16s -> %.16s", a.context, a.name, a.fec.fecName,
                   target.fecName);
            e->fecIdx = fecIdx;
        }
        if (serverKnown && srvIdx != e->srvIdx) {
            feclog("correct target EQM for /%.32s/%.32s : %.6s -> %.6s", a.context, a.name, a.server.eqpModule,
                   found.eqpModule);
            e->srvIdx = srvIdx;
        }
    });
}

// Whether the link's front end and server are known and resolved now (another look-up may
// have found them meanwhile). The caller holds hLinkTblMutex; the tables are waited for a tick.
bool linkResolved(const ConTblEntry* e)
{
    FecTblEntry fec{};
    SrvTblEntry server{};
    return copyFecEntry(e->fecIdx, &fec, tick()) && copyServerEntry(e->srvIdx, &server, tick()) &&
           fec.transport != 0 && server.eqpModule[0] != '\0';
}

// The request pass's look-up: the link takes the front end and server found. Nothing found,
// the link is black-listed and its caller told; the callback runs under the link-callback
// mutex, as the reception's do, and without the table mutex, since it may call back into the
// client.
void resolveBeforeRequest(const Waiting& asked, int fecIdx, int srvIdx)
{
    if (fecIdx >= 0) {
        changeLinkAsAsked(asked, [&](ConTblEntry* e) {
            e->fecIdx = fecIdx;
            e->srvIdx = srvIdx;
        });
        return;
    }
    const LinkCallbackHold notification(linkWaitMs);
    if (!notification.held())
        return;
    char context[32 + 1], server[32 + 1], device[64 + 1], property[64 + 1];
    {
        const ScopedSystemMutex table(hLinkTblMutex, linkWaitMs);
        if (!table.held())
            return;
        const ConTblEntry* e = linkAsAsked(asked);
        if (e == nullptr || linkResolved(e))
            return;
        std::snprintf(context, sizeof context, "%.32s", e->context);
        std::snprintf(server, sizeof server, "%.32s", e->expName);
        std::snprintf(device, sizeof device, "%.64s", e->devName);
        std::snprintf(property, sizeof property, "%.64s", e->prpName);
    }
    if (vaskDebug > 0)
        dbglog("address of %.32s not found before its request", server);
    clientAttachHooks.appendBlackList(context, server, device, property, vask::codes::cc_address_unknown);
    clientAttachHooks.notifyClient(asked.lookup.linkId, fecIdx);
}

void lookUp(const Waiting& asked)
{
    const AddressLookup& a = asked.lookup;
    if (a.kind == LookupKind::beforeRequest && vaskDebug > 0)
        dbglog("last minute address re-acquisition for %.16s", a.name);
    int srvIdx = -1;
    const int fecIdx = locateExport(a.name, a.context, a.device, &srvIdx);
    switch (a.kind) {
    case LookupKind::refresh:
        if (vaskDebug)
            dbglog("received reacquire address for /%.32s/%.32s", a.context, a.name);
        break;
    case LookupKind::correct:
        correctLink(asked, fecIdx, srvIdx);
        break;
    case LookupKind::reacquire:
        reacquireLink(asked, fecIdx, srvIdx);
        break;
    case LookupKind::blackListed:
        correctBlackListed(asked, fecIdx, srvIdx);
        break;
    case LookupKind::beforeRequest:
        resolveBeforeRequest(asked, fecIdx, srvIdx);
        break;
    }
}

// The thread's body: the look-ups one after the other, until none waits.
void* lookupThread(void*)
{
    lookUpThreadHere = true;
    LookupQueue& queue = lookups();
    for (;;) {
        Waiting asked;
        {
            const std::lock_guard<std::mutex> held(queue.lock);
            queue.busy = false;
            if (queue.waiting.empty()) {
                queue.threadRunning = false;
                return nullptr;
            }
            asked = queue.waiting.front();
            queue.waiting.pop_front();
            queue.current = asked;
            queue.busy = true;
        }
        lookUp(asked);
    }
}

} // namespace

void queueAddressLookup(const AddressLookup& lookup)
{
    LookupQueue& queue = lookups();
    const std::lock_guard<std::mutex> held(queue.lock);
    const Waiting asked{lookup, queue.generation};
    if (queue.busy && sameLookup(queue.current, asked))
        return;
    for (const Waiting& waiting : queue.waiting)
        if (sameLookup(waiting, asked))
            return;
    queue.waiting.push_back(asked);
    if (queue.threadRunning)
        return;
    // Not started (logged), the look-up waits for the next one asked.
    queue.threadRunning = startThread(ThreadKind::addressLookup, lookupThread, nullptr) != 0;
}

int queueReacquisition(int linkId)
{
    const ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return vask::codes::cc_invalid_link;
    AddressLookup lookup;
    lookup.kind = LookupKind::reacquire;
    lookup.fecIdx = e->fecIdx;
    lookup.linkId = linkId;
    lookup.starttime = e->starttime;
    ReacquiredServer server{};
    if (!beginReacquisition(linkId, &server, tick()))
        return 0;
    std::memcpy(lookup.name, server.name, sizeof lookup.name);
    std::memcpy(lookup.context, server.context, sizeof lookup.context);
    std::memcpy(lookup.device, server.device, sizeof lookup.device);
    queueAddressLookup(lookup);
    return 0;
}

namespace {

// A look-up of the kind for the link's server, as the link names it.
AddressLookup linkLookup(LookupKind kind, int linkId, const ConTblEntry* e)
{
    AddressLookup lookup;
    lookup.kind = kind;
    lookup.fecIdx = e->fecIdx;
    lookup.linkId = linkId;
    lookup.starttime = e->starttime;
    std::snprintf(lookup.name, sizeof lookup.name, "%.32s", e->expName);
    std::snprintf(lookup.context, sizeof lookup.context, "%.32s", e->context);
    std::snprintf(lookup.device, sizeof lookup.device, "%.64s", e->devName);
    return lookup;
}

} // namespace

void queueBlackListedLookup(int linkId)
{
    const ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return;
    AddressLookup lookup = linkLookup(LookupKind::blackListed, linkId, e);
    copyServerEntry(e->srvIdx, &lookup.server, tick());  // left empty when not known
    if (e->fecIdx > 0) {
        const vask::ScopedSystemMutex tables(hSrvTblMutex, tick());
        if (tables.held() && FecTbl != nullptr && e->fecIdx < numFecTblEntries) {
            lookup.fec = FecTbl[e->fecIdx];
            FecTbl[e->fecIdx].transport = 0;
        }
    }
    queueAddressLookup(lookup);
}

void queueRequestLookup(int linkId)
{
    const ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr)
        return;
    queueAddressLookup(linkLookup(LookupKind::beforeRequest, linkId, e));
}

bool addressLookupPending(int fecIdx)
{
    LookupQueue& queue = lookups();
    const std::lock_guard<std::mutex> held(queue.lock);
    const auto resolves = [&](const Waiting& w) {
        return w.generation == queue.generation && w.lookup.fecIdx == fecIdx;
    };
    if (queue.busy && resolves(queue.current))
        return true;
    for (const Waiting& waiting : queue.waiting)
        if (resolves(waiting))
            return true;
    return false;
}

bool endAddressLookups(int ms)
{
    {
        LookupQueue& queue = lookups();
        const std::lock_guard<std::mutex> held(queue.lock);
        ++queue.generation;
        queue.waiting.clear();
    }
    return waitForAddressLookups(ms) == 0;
}

} // namespace vask::recv

int waitForAddressLookups(int ms)
{
    vask::recv::LookupQueue& queue = vask::recv::lookups();
    const timespec start = vask::monotonicNow();
    for (;;) {
        {
            const std::lock_guard<std::mutex> held(queue.lock);
            if (!queue.threadRunning)
                return 0;
        }
        if (vask::elapsedMilliseconds(start, vask::monotonicNow()) >= ms)
            return -1;
        millisleep(1);
    }
}
