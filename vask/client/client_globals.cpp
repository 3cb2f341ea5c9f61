/*
 * Subscribes callers to globals, values that servers send out over the network, and keeps one
 * table entry per subscription. A request is parsed into context, server and keyword, checked
 * against the keyword list of the context's globals server, and then served by an open entry or
 * given a new one. The table changes under hSystemGlobalsUpdateMutex, while the list of globals
 * servers grows under hLinkLstMutex and is read without it. Since a stop can drop the table
 * between two steps, an index is used together with the flush count it was found under.
 * Subscribing ends by handing out a value already there or by running client cycles until one
 * arrives.
 */
#include "vask/client_globals.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_globals_internal.h"
#include "client_cb_lock.h"
#include "client_inherited.h"
#include "runtime/fixed_text.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/syslib_dump_internal.h"
#include "vask/client_attach.h"
#include "vask/client_groups.h"
#include "vask/client_settings.h"
#include "vask/client_sync.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/srvdbase_registration.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_dump.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

// Slots are filled in order and entries are allocated on first use. A closed entry keeps its slot
// and name, so a later subscription to the same global can take it over.
GlbTblEntry** glbTbl = nullptr;
int nglobals = 0;

namespace {
unsigned flushes = 0;  // under hSystemGlobalsUpdateMutex
std::atomic<bool> flushOwed{false};
} // namespace

unsigned vask::globals::tableFlushes()
{
    // An index into glbTbl means something only while this count stands still; callers keep the
    // two together.
    return flushes;
}

void vask::globals::oweTableFlush()
{
    // Only sets an atomic flag, so it needs no mutex; the flush itself happens in settleOwedFlush.
    flushOwed = true;
}

void vask::globals::settleOwedFlush()
{
    // To be called with the globals mutex held, as subscribe does, because the flush frees the
    // entries others reach under it.
    if (flushOwed.load())
        flushGlobalsTable();
}

int vask::globals::globalsWaitMs()
{
    constexpr int boundMs = 1000;
    return boundMs;
}
int gLastGlobalDataSize = 0;
int BRDcount = 0;
std::atomic<GlbPrmEntry*> glbPrmLst{nullptr};

using namespace vask::globals;

namespace {

constexpr int groupedId = 0x1000, syncGroupedId = 0x1100, syncGroupedShortId = 0x100;
namespace fmt = vask::fmt;
constexpr int keywordText = 132;
constexpr int globalsListAccess = 0x4081;
constexpr int globalsListTimeoutMs = 200;
constexpr int globalsListTries = 3;
using namespace vask::codes;

bool equalField(const char* a, const char* b, std::size_t width)
{
    // The fields may fill their width without a zero byte, so the comparison is bounded by it.
    // Case is ignored.
    return strncasecmp(a, b, width) == 0;
}

bool sameName(const GlbTblEntry* e, const char* context, const char* server, const char* keyword)
{
    return equalField(e->context, context, 32) && equalField(e->server, server, 32) &&
           equalField(e->keyword, keyword, 64);
}

// The context's globals server, its keyword list read once; null when the list cannot be had.
GlbPrmEntry* globalsServerOf(const char* context)
{
    // The caller holds hLinkLstMutex, so two threads cannot both miss a context and add it twice.
    for (GlbPrmEntry* p = glbPrmLst.load(std::memory_order_acquire); p != nullptr; p = p->next)
        if (equalField(p->context, context, 32))
            return p;
    auto* p = static_cast<GlbPrmEntry*>(std::calloc(1, sizeof(GlbPrmEntry)));
    if (p == nullptr)
        return nullptr;
    vask::copyToField(p->context, sizeof p->context, context);
    char device[80];
    std::snprintf(device, sizeof device, "/%.32s/%.32s", context, "GLOBALS");
    DTYPE list{globalsCacheKeywords, fmt::name64, 0, 0, 0, 0, "", p->keywords};
    int cc = 0;
    // Only a timeout is tried again, so an unreachable server costs about 3 times 200 ms. A failed
    // read is not remembered, and the next call asks anew.
    for (int tries = 0; tries < globalsListTries; ++tries) {
        list.elemCount = globalsCacheKeywords;
        if ((cc = ExecLinkEx(device, "GLOBALS", &list, nullptr, globalsListAccess, globalsListTimeoutMs)) !=
            cc_connection_timeout)
            break;
    }
    if (cc != 0) {
        if (vaskDebug || errorDebug)
            dbglog("isGlobalsParameter %s[%.64s] : %.32s", device, "GLOBALS", cc2str(cc));
        std::free(p);
        return nullptr;
    }
    // Bounded by the array in the entry, whatever count came back, because the keyword search runs
    // up to it.
    p->count = static_cast<std::int32_t>(std::min<std::uint32_t>(list.elemCount, globalsCacheKeywords));
    if (const FecTblEntry* fec = GetFecAddrFromCache(context, "GLOBALS"))
        std::memcpy(p->srcAddr, fec->inAddr, static_cast<std::size_t>(gInAdrLen));
    // Writers hold hLinkLstMutex; the receive thread reads without it.
    p->next = glbPrmLst.load(std::memory_order_relaxed);
    // The entry is complete and linked before it becomes the head. The release store pairs with
    // the acquire load in getGlbPrmByIP, so a reader without the mutex never sees a half-filled
    // entry.
    glbPrmLst.store(p, std::memory_order_release);
    return p;
}

// The globals socket's multicast group for a global of a known server.
void joinGroupOf(GlbTblEntry* e, const FecTblEntry* fec)
{
    unsigned char group[16] = {};
    const char* label = "common globals";
    // Above protocol level 5 the group is derived from the server's address and bit 0 of its
    // flags; older servers share the legacy group.
    if (fec->protocolLevel > 5) {
        const McastGroup derived = fixMcastHaddr(fec->inAddr, (fec->flags & 1) ? 0 : 1);
        std::memcpy(group, derived.bytes, sizeof group);
        label = "context globals";
        feclog("join multicast group for global %.32s keyword %.64s : %.40s", vask::FieldText<32>(e->context).c_str(),
               vask::FieldText<64>(e->keyword).c_str(), fec->ipAddr);
    } else {
        std::memcpy(group, tGCastAddrLegacy, sizeof group);
    }
    attachPortToMulticastGroup(glbClnSck, gtGCastPort, group, label);
    // Kept in the entry so that globalsGroupUsers can tell which open entries still need the
    // group.
    std::memcpy(e->mcastGroup, group, sizeof group);
}

struct Subscription {
    const char* keyword;
    DTYPE* dout;
    LinkCallback callback;
    std::int32_t cbId;
    void* userRef;
    // Held apart from the pointer because recvNetGlobalEx2 counts a null reference as one that was
    // given, while _recvGlobal does not.
    bool hasUserRef;
    bool knownSenderOnly;
    bool forLink = false;  // an entry of its own, which no other subscription shares
    unsigned* flushesSeen = nullptr;  // given the table's flush count the index belongs to
};

// The index can be set together with an error; subscribe then notifies that entry of the error as
// well as returning it.
struct Found {
    int index = -1;  // the entry that serves or was made
    int cc = 0;
    bool made = false;
};

// Steps under the globals mutex: the table, the name, an entry that serves, or a new one.
Found subscribeLocked(const Subscription& s)
{
    Found f;
    if (!(gListenForGlobals && glbClnSck != 0))
        if ((f.cc = ListenForNetGlobals()) != 0)
            return f;
    if (glbTbl == nullptr) {
        glbTbl = static_cast<GlbTblEntry**>(std::calloc(static_cast<std::size_t>(std::max(MaxNumGlobals, 1)),
                                                         sizeof(GlbTblEntry*)));
        if (glbTbl == nullptr) {
            f.cc = cc_out_of_client_memory;
            return f;
        }
        // Taken over with the allocation, so a later change of MaxNumGlobals cannot let a slot
        // number run past the array.
        GlbTblCapacity = MaxNumGlobals;
    }
    char text[keywordText + 1];
    // The parser cuts its text in place and returns pointers into it, so it works on a copy that
    // lives as long as this call.
    std::snprintf(text, sizeof text, "%s", s.keyword);
    char *context = nullptr, *server = nullptr, *keyword = nullptr;
    if ((f.cc = parseGlobalsKeyword(text, &context, &server, &keyword)) != 0 ||
        !isGlobalsParameter(context, server, keyword)) {
        f.cc = cc_invalid_or_missing_property;
        return f;
    }
    // The value -1 keeps awaitFirstValue from waiting, as it runs cycles only for a heartbeat of 1
    // or more.
    const int heartbeat = isGlobalsLink(context, server, keyword) ? GlobalHeartbeat : -1;
    const bool grouped = s.callback != nullptr && (s.cbId == groupedId || s.cbId == syncGroupedId ||
                                                   s.cbId == syncGroupedShortId);
    const bool synchronised = grouped && s.cbId != groupedId;

    int reuse = -1;
    bool lastActive = false;
    GlbTblEntry* served = nullptr;  // an open entry that has a value already
    // A call without callback and with an id other than noCallbackId only wants the value, so an
    // open entry of that name serves it whoever subscribed, unless a link holds it.
    const bool anyEntry = s.callback == nullptr && s.cbId != noCallbackId;
    // Several entries may carry one name, with different buffers or callbacks, so the search
    // resumes behind each one that does not serve.
    for (int i = getGlobalTableIndex(0, context, server, keyword); i >= 0;
         i = getGlobalTableIndex(i + 1, context, server, keyword)) {
        GlbTblEntry* e = glbTbl[i];
        lastActive = e->closed == 0;
        if (e->closed == 0 && e->received != 0 && served == nullptr)
            served = e;
        // A link's entry is its link's alone (its buffer, its close), and a link takes none
        // another holds.
        const bool same = anyEntry || (e->data == s.dout->data && e->cbFcn == s.callback &&
                                       (e->hasUserRef != 0) == s.hasUserRef);
        const bool match = e->closed != 0 ? s.forLink || same : !s.forLink && e->holderLink == 0 && same;
        if (!match)
            continue;
        // The first closed match is remembered, not taken at once, since an open entry further on
        // would serve better.
        if (e->closed != 0) {
            if (reuse < 0)
                reuse = i;
            continue;
        }
        f.index = i;
        // An open entry answers at once with the value it has. If dout->data is the entry's own
        // buffer, nothing is copied and only the descriptor is adjusted.
        if ((f.cc = glbcpy(s.dout, e)) == 0) {
            s.dout->timeStamp = static_cast<double>(e->timeStamp);
            // Reached with a different callback only when a call without one borrows a
            // subscriber's entry; it then counts as one more user.
            if (e->cbFcn != s.callback) {
                const Arrival now = arrivalNow();
                e->lastUpdateSec = now.sec;
                e->lastUpdateUSec = now.usec;
                ++e->users;
            }
            // A bad status of the entry becomes the result, so subscribe returns it negated
            // although the entry exists.
            f.cc = e->status;
        }
        return f;
    }

    // Without a closed entry to take over, the new one goes behind the last. Its slot stays
    // outside nglobals until it is complete.
    const int slot = reuse >= 0 ? reuse : nglobals;
    if (slot >= GlbTblCapacity) {
        msglog(cc_resources_exhausted, "addition globals parameter would exceed globals table capacity (%d)", GlbTblCapacity);
        f.cc = cc_resources_exhausted;
        return f;
    }
    GlbTblEntry* e = glbTbl[slot];
    if (e == nullptr && (e = glbTbl[slot] = static_cast<GlbTblEntry*>(std::calloc(1, sizeof(GlbTblEntry)))) == nullptr) {
        f.cc = cc_out_of_client_memory;
        return f;
    }
    // Freed before the memset below would lose the pointer; in a fresh entry it is null.
    std::free(e->convBuffer);
    std::memset(e, 0, sizeof *e);
    // Marked closed while it is being filled. If a step fails, the entry stays closed and its slot
    // can be used again.
    e->closed = -1;
    f.index = slot;
    e->users = 1;
    // Nonzero from the start, so the search above never offers a link's entry to another
    // subscription.
    e->holderLink = s.forLink ? -1 : 0;
    // The value an entry of the same global has: the new one starts from it, as a shared one did.
    if (s.forLink && served != nullptr && s.dout->data != nullptr && glbcpy(s.dout, served) == 0) {
        e->timeStamp = served->timeStamp;
        e->timeStampUSec = served->timeStampUSec;
        e->dataStamp = served->dataStamp;
        e->sysStamp = served->sysStamp;
        e->status = served->status;
        e->lastSize = served->lastSize;
        e->received = -1;
        s.dout->timeStamp = static_cast<double>(served->timeStamp);
    }
    // Without an id from the caller the slot number stands in, and hasCbId tells the two cases
    // apart.
    e->cbId = s.cbId == noCallbackId ? slot : s.cbId;
    e->hasCbId = s.cbId == noCallbackId ? 0 : -1;
    vask::copyToField(e->context, sizeof e->context, context);
    vask::copyToField(e->server, sizeof e->server, server);
    vask::copyToField(e->keyword, sizeof e->keyword, keyword);
    // Limited before it is narrowed to 16 bits.
    e->size = static_cast<std::int16_t>(std::min<std::uint32_t>(s.dout->elemCount, maxEntrySize));
    e->format = s.dout->format;
    e->cbFcn = s.callback;
    e->heartbeat = heartbeat;
    e->hasUserRef = s.hasUserRef ? -1 : 0;
    e->userRef = s.userRef;
    e->primary = lastActive ? 0 : -1;
    e->knownSenderOnly = s.knownSenderOnly ? -1 : 0;
    e->grouped = grouped ? -1 : 0;
    if (s.dout->data == nullptr) {
        // A DEFAULT size counts bytes. The buffer is the library's: the last close frees it.
        const std::size_t bytes = static_cast<std::size_t>(e->size) *
                                  static_cast<std::size_t>(e->format == fmt::default_ ? 1 : GetFormatSize(e->format));
        // At least one byte is asked for, since calloc may answer a size of zero with null, which
        // would read as out of memory here.
        if ((s.dout->data = std::calloc(std::max<std::size_t>(bytes, 1), 1)) == nullptr) {
            f.cc = cc_out_of_client_memory;
            return f;
        }
        e->ownsBuffer = -1;
    }
    e->data = s.dout->data;
    const Arrival now = arrivalNow();
    e->lastUpdateSec = now.sec;
    e->lastUpdateUSec = now.usec;

    // A server not in the cache leaves the entry without source address and group. The entry is
    // still opened, but the caller gets the negative code and the subscriber is notified of it.
    if (const FecTblEntry* fec = GetFecAddrFromCache(e->context, e->server)) {
        std::memcpy(e->srcAddr, fec->inAddr, static_cast<std::size_t>(gInAdrLen));
        joinGroupOf(e, fec);
    } else {
        f.cc = cc_nonexistent_name;
    }

    e->notifyReady = -1;
    if (e->grouped) {
        e->group = getGrpTblEntry(e->cbFcn);
        // Without a group entry to collect it, the subscription falls back to being notified on
        // its own.
        if (e->group == nullptr)
            e->grouped = 0;
        else if (synchronised)
            e->group->syncLevel = 1;
    }
    feclog("Listening for global parameter : %.64s", vask::FieldText<64>(e->keyword).c_str());
    // Opened only now that the fields are set, as open entries are the ones the search serves
    // from.
    e->closed = 0;
    f.made = true;
    if (slot == nglobals) {
        ++nglobals;
        msglog(f.cc, "recvGlobal [%d] %.192s (cbId: %d)", slot, s.keyword, e->cbId);
    }
    return f;
}

// Notifies the subscriber under the globals mutex, as the receive thread does, so that the
// two never notify one entry at once. flushes: tableFlushes() when the entry was found; a
// client stop meanwhile took the entry with the table.
void notifyLocked(int index, int status, unsigned flushes)
{
    if (WaitForMutex(hSystemGlobalsUpdateMutex, globalsWaitMs()) != 0)
        return;
    if (tableFlushes() == flushes)
        NotifyGlobalClient(index, status);
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
}

// Received, or the entry gone with a flush of the table: the wait is over either way.
bool receivedYet(int index, unsigned flushed)
{
    // A mutex that cannot be had within the bound also ends the wait, so the caller is not held in
    // the loop by it.
    if (WaitForMutex(hSystemGlobalsUpdateMutex, globalsWaitMs()) != 0)
        return true;
    const GlbTblEntry* e = entryOfSameTable(index, flushed);
    const bool received = e == nullptr || e->received != 0;
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    return received;
}

// The first value, from the server's cache or by running client cycles until the entry was
// served or its heartbeat watchdog gave up. The entry is read only while the table it was found
// in stands (flushes: tableFlushes() then): the notification runs the subscriber's callback,
// which may stop the client.
void awaitFirstValue(int index, DTYPE* dout, unsigned flushes)
{
    if (WaitForMutex(hSystemGlobalsUpdateMutex, globalsWaitMs()) != 0)
        return;
    const GlbTblEntry* e = entryOfSameTable(index, flushes);
    if (e != nullptr) {
        const GlbPrmEntry* p = getGlbPrmByIP(e->srcAddr);
        // If the server's last update was kept, the entry is filled from it and the subscriber
        // notified without waiting for the next transmission.
        if (!e->received && p != nullptr && p->hasLastUpdate &&
            getGlobalFromLastUpdate(e->keyword, e->srcAddr, makeDataTimeStamp()) == 0)
            NotifyGlobalClient(index, 0);
        e = entryOfSameTable(index, flushes);
    }
    const int heartbeat = e != nullptr ? e->heartbeat : 0;
    // Given back before the polling loop, because arriving globals are handled under this mutex
    // and could not be delivered while it is held.
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    if (heartbeat < 1)
        return;
    // The watchdog ends the wait after three heartbeats; the bound holds should no cycle run it.
    const timespec start = vask::monotonicNow();
    // A heartbeat of 10 gives a bound of 31000 ms.
    const long long limitMs = 3000LL * heartbeat + 1000;
    while (!receivedYet(index, flushes) && !ServerExitCondition &&
           vask::elapsedMilliseconds(start, vask::monotonicNow()) < limitMs) {
        vask::transportHooks.clientCycle();
        millisleep(1);
    }
    if (WaitForMutex(hSystemGlobalsUpdateMutex, globalsWaitMs()) != 0)
        return;
    // The stamps come from the entry, not from the notification, and are left alone if the table
    // has gone meanwhile.
    if ((e = entryOfSameTable(index, flushes)) != nullptr) {
        dout->timeStamp = PutDataTimeStampU(static_cast<long>(e->timeStamp), static_cast<long>(e->timeStampUSec), 0);
        dout->dataStamp = e->dataStamp;
        dout->sysStamp = e->sysStamp;
    }
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
}

// Returns the entry's index, where 0 is a valid one, or the negated error code. Finding the entry,
// notifying it and waiting for a value each take the mutex anew, which is why the flush count
// travels along with the index.
int subscribe(const Subscription& s)
{
    // Before the globals mutex: in a forked child, the let-go of the client it came with stops
    // the client, which takes that mutex, and this subscription then listens on sockets of its own.
    letGoOfAnInheritedClient();
    if (s.keyword == nullptr || s.dout == nullptr)
        return -cc_argument_list_error;
    if (WaitForMutex(hSystemGlobalsUpdateMutex, gSystemTick) != 0)
        return -cc_semaphore_blocked;
    settleOwedFlush();  // a stopped client's entries are not subscribed to again
    const unsigned flushes = tableFlushes();
    // Handed out while the mutex is still held, so that it belongs to the same table as the index.
    if (s.flushesSeen != nullptr)
        *s.flushesSeen = flushes;
    const Found f = subscribeLocked(s);
    ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    // The mutex has been released by now, as notifyLocked takes it itself.
    if (f.cc != 0) {
        if (f.index >= 0)
            notifyLocked(f.index, f.cc, flushes);
        return -f.cc;
    }
    if (f.made)
        awaitFirstValue(f.index, s.dout, flushes);
    return f.index;
}

} // namespace

namespace vask::globals {

void addressText(const unsigned char* address, char* text)
{
    SckAddr sa{};
    sckadr_in(&sa, address, 0, gAfInet);
    inetStrAdr(&sa, text, 0);
}

} // namespace vask::globals

int _recvGlobal(const char* keyword, DTYPE* dout, LinkCallback callback, int cbId, void* userRef)
{
    return subscribe({keyword, dout, callback, cbId, userRef, userRef != nullptr, false});
}

int recvKnownSenderGlobal(const char* keyword, DTYPE* dout, LinkCallback callback, int cbId, void* userRef)
{
    return subscribe({keyword, dout, callback, cbId, userRef, userRef != nullptr, true});
}

int vask::globals::subscribeForCall(const char* keyword, DTYPE* dout, unsigned* flushes)
{
    // The zero id without a callback lets any open entry serve that no link holds; the flush count
    // lets the caller check later whether its index still stands.
    return subscribe({keyword, dout, nullptr, 0, nullptr, false, false, false, flushes});
}

int recvGlobalForLink(const char* keyword, DTYPE* output, unsigned* flushes)
{
    // The same request as subscribeForCall but with forLink set: it never shares an open entry,
    // and starts from the value another one already has.
    return subscribe({keyword, output, nullptr, 0, nullptr, false, false, true, flushes});
}

int subscribeSyncService(const char* keyword, DTYPE* dout, LinkCallback callback, void* userRef)
{
    constexpr int tries = 5;
    // glbcpy may rewrite format and element count, so each try begins with the descriptor as
    // given. dout is read here and must not be null.
    const DTYPE shape = *dout;
    int cc = 0;
    for (int n = 0; n < tries; ++n) {
        *dout = shape;
        const int index = recvKnownSenderGlobal(keyword, dout, callback, noCallbackId, userRef);
        // Only a busy mutex is tried again, five times at most; an index or another error ends the
        // loop.
        if ((cc = index < 0 ? -index : 0) != cc_semaphore_blocked)
            break;
    }
    return cc;
}

int recvNetGlobal(const char* keyword, DTYPE* dout, LinkCallback callback)
{
    return _recvGlobal(keyword, dout, callback, noCallbackId, nullptr);
}

int recvNetGlobalEx(const char* keyword, DTYPE* dout, LinkCallback callback, int cbId)
{
    return _recvGlobal(keyword, dout, callback, cbId, nullptr);
}

int recvNetGlobalEx2(const char* keyword, DTYPE* dout, LinkCallback callback, int cbId, void* userRef)
{
    return subscribe({keyword, dout, callback, cbId, userRef, true, false});
}

int parseGlobalsKeyword(char* text, char** context, char** server, char** keyword)
{
    static char site[] = "SITE";
    static char globals[] = "GLOBALS";
    *context = site;
    *server = globals;
    // "K" gives SITE, GLOBALS and K; "/C/K" gives C, GLOBALS and K; "/C/S/K" gives C, S and K, and
    // further slashes stay in the keyword. "A/K" without the leading slash is refused. The results
    // point into text or at the static defaults, so they must not outlive text.
    if (text[0] != '/') {
        if (std::strchr(text, '/') != nullptr)
            return cc_invalid_or_missing_property;
        *keyword = text;
        return 0;
    }
    char* second = std::strchr(text + 1, '/');
    if (second == nullptr)
        return cc_invalid_or_missing_property;
    *second = '\0';
    *context = text + 1;
    char* rest = second + 1;
    if (char* third = std::strchr(rest, '/')) {
        *third = '\0';
        *server = rest;
        rest = third + 1;
    }
    *keyword = rest;
    return 0;
}

int ctxok(const char* itemContext, const char* context)
{
    if (itemContext == nullptr || itemContext[0] == '\0' || equalField(itemContext, context, 32))
        return -1;
    char own[32 + 1];
    std::snprintf(own, sizeof own, "%.32s", context);
    // An item of context "CTX" also suits "CTX.SUB", unless the part behind the last dot is a
    // system decoration. The lengths are compared as well, or "CT" would pass as a prefix.
    const char* dot = std::strrchr(own, '.');
    if (dot == nullptr || isSystemContextDecoration(dot + 1))
        return 0;
    const std::size_t base = static_cast<std::size_t>(dot - own);
    return base == strnlen(itemContext, 32) && strncasecmp(itemContext, own, base) == 0 ? -1 : 0;
}

int isGlobalsParameter(const char* context, const char* server, const char* keyword)
{
    // A server other than GLOBALS has no list to check against, so its keywords are accepted as
    // they are.
    if (strcasecmp(server, "GLOBALS") != 0 || strcasecmp(keyword, "SYSTIME") == 0)
        return -1;
    if (strcasecmp(keyword, "GLOBALS") == 0 || strcasecmp(keyword, "SRVGLOBALS") == 0)
        return 0;
    // Held across globalsServerOf, which may fetch the list from the network, so other callers
    // wait for that fetch instead of repeating it.
    if (WaitForMutex(hLinkLstMutex, -1) != 0)
        return 0;
    const GlbPrmEntry* p = globalsServerOf(context);
    bool found = false;
    for (int i = 0; p != nullptr && i < p->count && !found; ++i)
        found = equalField(p->keywords[i], keyword, 64);
    ReleaseSystemMutex(hLinkLstMutex);
    if (found)
        msglog(0, "isGlobalsParameter /%.32s/%.32s[%.64s] : TRUE", context, server, keyword);
    return found ? -1 : 0;
}

int isGlobalsLink(const char* context, const char* server, const char* property)
{
    if (property == nullptr || IsStockProperty(property))
        return 0;
    if (strcasecmp(server, "GLOBALS") == 0)
        return isGlobalsParameter(context, server, property) ? -1 : 0;
    // For this server a property qualifies by containing "CycleNumber", in exactly this case.
    if (strcasecmp(server, "CYCLER") == 0)
        return std::strstr(property, "CycleNumber") != nullptr ? -1 : 0;
    return 0;
}

int getGlobalTableIndex(int start, const char* context, const char* server, const char* keyword)
{
    // Closed entries are found too, so the caller has to look at closed. Passing the last result
    // plus one continues the search.
    for (int i = std::max(start, 0); glbTbl != nullptr && i < nglobals; ++i)
        if (glbTbl[i] != nullptr && sameName(glbTbl[i], context, server, keyword))
            return i;
    return -1;
}

GlbPrmEntry* getGlbPrmByIP(const unsigned char* address)
{
    // A server whose address was not in the cache keeps an all-zero srcAddr, and a zero address
    // must not match it.
    if (address == nullptr || isZeroAddress(address))
        return nullptr;
    for (GlbPrmEntry* p = glbPrmLst.load(std::memory_order_acquire); p != nullptr; p = p->next)
        if (sameAddress(p->srcAddr, address))
            return p;
    return nullptr;
}

int glbcpy(DTYPE* dout, GlbTblEntry* entry)
{
    if (dout->data == nullptr)
        return 0;
    const int elementSize = GetFormatSize(entry->format);
    // With the default format elemCount counts bytes: 16 bytes suffice for 4 elements of 4 bytes,
    // and the descriptor then reads 4 elements in the entry's format. With 12 bytes the copy is
    // refused before anything is changed.
    if (dout->format == fmt::default_) {
        if (dout->elemCount < static_cast<std::uint32_t>(entry->size * elementSize))
            return cc_buffer_too_small;
        dout->format = entry->format;
        dout->elemCount = static_cast<std::uint32_t>(entry->size);
    }
    // The caller's count shrinks to what the entry holds, which keeps the copy below inside both
    // buffers.
    if (dout->elemCount > static_cast<std::uint32_t>(entry->size))
        dout->elemCount = static_cast<std::uint32_t>(std::max<int>(entry->size, 0));
    if (entry->data == nullptr || entry->data == dout->data)
        return 0;
    if (dout->format == entry->format) {
        std::memcpy(dout->data, entry->data, dout->elemCount * static_cast<std::size_t>(elementSize));
        return 0;
    }
    return vask::reformatWithin(dout->data, dout->format, entry->data, entry->format,
                                static_cast<int>(dout->elemCount), entry->size);
}

void flushGlobalsTable()
{
    for (int i = 0; glbTbl != nullptr && i < nglobals; ++i) {
        if (glbTbl[i] != nullptr) {
            std::free(glbTbl[i]->convBuffer);
            // Other data pointers belong to the subscribers and stay untouched.
            if (glbTbl[i]->ownsBuffer)
                std::free(glbTbl[i]->data);
        }
        std::free(glbTbl[i]);
    }
    std::free(glbTbl);
    glbTbl = nullptr;
    nglobals = 0;
    // Counted after the table is gone, so that indexes found before are recognised as stale by
    // those who kept the old count.
    ++flushes;
    flushOwed = false;
}

void vask::globals::abandonGlobalsTable()
{
    // Frees nothing, unlike flushGlobalsTable: entries and buffers are left where they are, and
    // the next subscription allocates a new table.
    glbTbl = nullptr;
    nglobals = 0;
    ++flushes;  // an index found before names no entry of the new table
    flushOwed = false;
}

int ListenForNetGlobals()
{
    letGoOfAnInheritedClient();
    return ListenForIPNetGlobals();
}

int ListenForMulticasts()
{
    letGoOfAnInheritedClient();
    return ListenForIPMulticasts();
}

int globalsGroupUsers(const unsigned char* group)
{
    int users = 0;
    for (int i = 0; glbTbl != nullptr && i < nglobals; ++i)
        if (const GlbTblEntry* e = glbTbl[i]; e != nullptr && e->closed == 0)
            users += sameAddress(e->mcastGroup, group);
    return users;
}
