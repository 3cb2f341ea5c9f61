#include "vask/client_attach.h"

#include <sched.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "client_inherited.h"
#include "client_attach_lookup.h"
#include "client_attach_request.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/fixed_text.h"
#include "transport/dblib_lock.h"
#include "vask/client_cycle_sleep.h"
#include "vask/client_relink.h"
#include "vask/addrtbl.h"
#include "client_attach_hooks.h"
#include "client_callback.h"
#include "client_cb_lock.h"
#include "client_dependents.h"
#include "client_sync_callers.h"
#include "vask/client_start.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"

using vask::attach::AttachRequest;
namespace acc = vask::access;
namespace transfer = vask::transfer;

const char* (*getBvqLinkNameHook)(const char*) = nullptr;
int (*bvqAttachLinkHook)(const char*, const char*, DTYPE*, DTYPE*, int, int, LinkCallback, int, int) = nullptr;

namespace {

using namespace vask::codes;
constexpr int tableRetries = 50;
constexpr int lookupTicks = 3;

void callBack(LinkCallback callback, int callbackId, int status, bool withReference, void* reference)
{
    vask::runLinkCallback(callback, callbackId, status, withReference, reference);
}

// An equal running link that takes no dependent (-114) lends a SINGLE parent's buffer to a
// caller without one (a caller with its own buffer gets a copy when the answer is in). Read
// under the lookup's hold: a client stop frees the table under that mutex.
void lendParentBuffer(AttachRequest& q)
{
    if (q.output == nullptr)
        return;
    ConTblEntry* parent = conTblEntry(q.output->xferFlag);
    if (parent == nullptr || (parent->mode & transfer::modeMask) != transfer::single)
        return;
    if (vaskDebug)
        dbglog("attaching %.192s %.64s to link %d", q.name, q.property, q.output->xferFlag);
    // The parent's buffer stays its owner's: that caller waits for its answer there.
    if (q.output->data == nullptr)
        q.output->data = parent->dataOut;
}

// A failed lookup: -114 is the caller's to handle (its buffer lent already); others are reported.
int lookupFailed(AttachRequest& q, int result)
{
    if (result == -cc_link_exists)
        return result;
    lastLnkErr = result;
    {
        // The text is written by the reception and the synchronous callers under this mutex
        // too: had within the attach's ticks, never waited for without a bound (a module's
        // thread attaches beside the cycle's callbacks); not had, the text is left as it is.
        const LinkCallbackHold hold(lookupTicks * gSystemTick);
        if (hold.held())
            std::snprintf(gLastStatusString, sizeof gLastStatusString, "%.32s", cc2str(-result));
    }
    msglog(result, "Unable to subscribe to %.192s %.64s: %.32s", q.name, q.property, cc2str(-result));
    if (q.callbackId != noCallbackId)
        callBack(q.callback, q.callbackId, result, q.hasUserRef, q.reference);
    return result;
}

// The entry for the request, retried while the link-callback mutex or the table is busy; the
// mutex stays held in `notification` when an entry is had.
int bindEntry(AttachRequest& q, std::optional<LinkCallbackHold>& notification)
{
    int result = -cc_semaphore_blocked;
    for (int attempt = 0; attempt <= tableRetries && result == -cc_semaphore_blocked; ++attempt) {
        notification.reset();
        if (attempt > 0)
            sched_yield();
        result = lookUpLink(notification, q.output, q.input, q.hasContext ? q.context : nullptr, q.server, q.device,
                            q.property, q.access, q.linkIndex);
    }
    if (result >= 0)
        return result;
    if (result == -cc_link_exists && notification.has_value() && notification->held())
        lendParentBuffer(q);
    notification.reset();
    return lookupFailed(q, result);
}

// Booleans the caller keeps as bytes reach it through a buffer of 32-bit values.
int bindByteBooleans(ConTblEntry* e, const DTYPE* out)
{
    e->userBuffer = out->data;
    if (e->bytesAllocated != 0) {
        e->adjustableBuffer = std::calloc(out->elemCount, 1);
        e->userBuffer = e->adjustableBuffer;
        return e->adjustableBuffer != nullptr ? 0 : cc_out_of_client_memory;
    }
    void* integers = std::calloc(out->elemCount, 4);
    if (integers == nullptr)
        return cc_out_of_client_memory;
    e->dataOut = integers;
    e->bytesAllocated = -1;
    return 0;
}

void joinMulticastGroup(ConTblEntry* e)
{
    const FecTblEntry& fec = FecTbl[e->fecIdx];
    const McastGroup group = fixMcastHaddr(fec.inAddr, (fec.flags & 1) == 0);
    attachPortToMulticastGroup(mcastClnSck, gtMCastPort, group.bytes, "server specific");
    std::memcpy(e->mcastGroup, group.bytes, sizeof e->mcastGroup);
}

// The caller holds the link-callback mutex (the attach's bounded hold, from the lookup on): in
// its parent's list already, the link is fed by the notification of the parent, maybe in
// another thread, which writes it under this mutex.
void becomeDependent(ConTblEntry* e, AttachRequest& q, int requestedMode)
{
    ConTblEntry* parent = conTblEntry(parentLinkOf(e));
    e->mode = transfer::registered;
    e->heartbeat = 0;
    q.wait = false;
    if (parent == nullptr)
        return;
    // Its parent's notification may have served it already, since it joined the parent's list:
    // that answer is its own. The parent, a one-time link, may have been taken up anew since
    // for another call and hold nothing of it.
    const bool served = e->hasData != 0 || e->linkStatus != cc_notification_pending;
    if (!served) {
        e->linkStatus = parent->linkStatus;
        e->receivedSize = parent->receivedSize;
        e->dtimestamp = parent->dtimestamp;
        e->dtimestampUsec = parent->dtimestampUsec;
        e->dataStamp = parent->dataStamp;
        e->sysStamp = parent->sysStamp;
        if (q.outputBytes > 0)
            vask::clientAttachHooks.copyDependentData(e, parent);
    }
    if ((requestedMode & transfer::modeMask) == transfer::single &&
        !vask::clientAttachHooks.isSynchronousCallback(e->callback)) {
        e->needsNotification = -1;
        // Still waiting for the parent's first answer, it keeps its one-time mode so that its
        // first shared delivery ends it (its heartbeat 0 sends nothing).
        e->mode = e->linkStatus != cc_notification_pending ? transfer::cancel : transfer::single;
    } else if (served || parent->hasData) {
        callBack(e->callback, e->callbackId, e->linkStatus, e->hasUserRef != 0, e->userRef);
        // The notification this dependent's joining asked of its parent is done. A dependent
        // served already leaves the parent's pending notification to the parent's own caller.
        if (!served)
            parent->needsNotification = 0;
    }
}

int setUpWildcard(ConTblEntry* e, AttachRequest& q, int id)
{
    // GROUPED has left the mode word by now; the wildcard refuses it all the same.
    if (q.grouped)
        return cc_illegal_mode;
    DTYPE* out = q.output;
    if (out != nullptr && out->format == 766) {
        const int devices = vask::clientAttachHooks.numberOfDevices(q.name);
        out->format = vask::fmt::ustring;
        e->formatOut = vask::fmt::ustring;
        out->elemCount /= static_cast<std::uint32_t>(GetFormatSize(vask::fmt::ustring));
        if (devices > 0) {
            if (out->elemCount < static_cast<std::uint32_t>(devices))
                return vask::cc_buffer_too_small;
            out->elemCount = static_cast<std::uint32_t>(devices);
        }
        e->sizeOut = out->elemCount;
    }
    if (q.access & acc::sync)
        q.wait = true;
    return vask::clientAttachHooks.assignWildcardLink(id);
}

// The link's mode, callback, user reference, buffers and roles once its entry exists: 0 or a
// code. The caller holds the link-callback mutex: a dependent is in its parent's list already,
// and the parent's notification reads and writes it once the mutex is free.
int fillLink(AttachRequest& q, int id, bool* dependent)
{
    ConTblEntry* e = conTblEntry(id);
    DTYPE* out = q.output;
    if (out != nullptr && vask::fmt::base(out->format) == vask::fmt::base(vask::fmt::boolean) &&
        gMarshallBooleanAsByte) {
        if (const int cc = bindByteBooleans(e, out); cc != 0)
            return cc;
    }
    {
        // An equal request of another thread may bind to the link and name it by its key.
        const bool keyHeld = WaitForMutex(hLinkTblMutex, -1) == 0;
        makeLinkKey(e->linkKey, vask::FieldText<32>(e->context).c_str(), vask::FieldText<32>(e->expName).c_str(),
                    vask::FieldText<64>(e->devName).c_str(), vask::FieldText<64>(e->prpName).c_str());
        if (keyHeld)
            ReleaseSystemMutex(hLinkTblMutex);
    }
    if (isTraceLink(id))
        traceLinkOutput(e, "attachLink", "link has been made");
    if (q.callbackId == noCallbackId)
        q.callbackId = id;
    else
        e->ownCbId = -1;
    if (q.access & acc::independent)
        e->linkOptions |= 0x2;
    if (e->protocolLevel == 0) {
        // The request pass reads it under the table mutex to choose the links it sends.
        const vask::ScopedSystemMutex table(hLinkTblMutex);
        e->protocolLevel = 7;
    }
    if (useConnectedSockets)
        q.mode |= transfer::connect;
    if (q.mode & transfer::network) {
        q.mode &= ~transfer::connect;
        // Receptions and the look-up thread read and rewrite the entry under the tables' lock,
        // which they hold briefly: it is waited for.
        const vask::ScopedSystemMutex tables(hSrvTblMutex);
        if (tables.held())
            FecTbl[e->fecIdx].transport = gAfInet == AF_INET6 ? 512 : 8;
    }
    if (q.globalIndex >= 0) {
        if ((q.mode & transfer::modeMask) == transfer::receive)
            q.mode = transfer::registered;
        e->globalsLink = q.globalIndex + 1;
        e->globalsTable = q.globalFlushes;
        q.globalHandedOver = true;
        vask::clientAttachHooks.holdGlobal(q.globalIndex, id, parentLinkOf(e) >= 0, q.globalFlushes);
    }
    // The entry may be one a cancelled link leaves: the watchdog and the request pass walk it
    // under the table mutex while it is set up anew.
    const bool tableHeld = WaitForMutex(hLinkTblMutex, -1) == 0;
    e->statusSource = 0;
    e->pollRate = q.interval;
    e->mode = static_cast<std::uint16_t>(q.mode);
    e->callbackId = q.callbackId;
    e->requestTime = e->requestTimeMsec = 0;
    e->heartbeat = (q.mode & transfer::modeMask) == transfer::registered || q.globalIndex >= 0 ? 0 : 0x3FFE;
    e->firstAskedAt = e->heartbeat != 0 ? firstRequestUnsent : 0;
    e->access = static_cast<std::uint16_t>(q.access);
    e->isPending = 1;
    e->needsNotification = 0;
    if ((q.mode & transfer::modeMask) > transfer::single)
        e->timeouts = 0;
    e->userRef = q.reference;
    e->hasUserRef = q.hasUserRef ? -1 : 0;
    e->linkId = id;
    // A link adapted from the relink table reads into a buffer of the library, sized for what the
    // server serves rather than for what the caller asked.
    e->outputBytes = e->reLnkItem != nullptr && e->bytesAllocated > 0 ? static_cast<std::uint32_t>(e->bytesAllocated)
                                                                       : q.outputBytes;
    if (q.noQueue)
        e->queueDepth = 0;
    e->callback = q.callback;
    if (tableHeld)
        ReleaseSystemMutex(hLinkTblMutex);
    if (out == nullptr) {
        q.useOnError = false;
        q.bitfield = false;
    }
    if (q.bitfield)
        vask::clientAttachHooks.appendRelink(e, e->strTagOut, e->formatOut, static_cast<int>(e->sizeOut),
                                             vask::cc_has_bitfield_tag);
    if (e->reLnkItem != nullptr)
        vask::clientAttachHooks.registerRelinkCallback(e);
    if (q.noDuplicates && q.outputBytes > 0) {
        e->lastData = std::calloc(q.outputBytes, 1);
        if (e->lastData == nullptr)
            return cc_out_of_client_memory;
    }
    if (q.useOnError && out->elemCount > 0)
        vask::clientAttachHooks.putErrorValue(id, out->data, q.outputBytes);
    if ((q.mode & transfer::network) && (q.mode & transfer::modeMask) > transfer::single)
        joinMulticastGroup(e);
    // The notification counts a group's members under the callbacks' mutex (and serves a
    // dependent by its group mark): joined under the bounded hold the attach has, never by a
    // wait of its own (a module's thread attaches beside the cycle's callbacks).
    if (q.grouped && vask::clientAttachHooks.joinCallbackGroup(e, q.syncGroup ? -1 : 0) == 0)
        e->isGrouped = 1;
    if (vask::clientAttachHooks.isSynchronousCallback(e->callback)) {
        e->waiting = -1;
        e->syncArmed = -1;
        e->syncHeld = -1;
    }
    *dependent = parentLinkOf(e) >= 0;
    // A dependent takes over what its parent has under the same hold (its heartbeat is 0 after
    // this: its parent's requests serve it), never by a wait of its own.
    if (*dependent)
        becomeDependent(e, q, q.mode);
    return 0;
}

// A client stop since the attach counted itself in, or under way then, has closed its link, or
// closes it; a start after it may have cleared the closing mark and given the slot to another
// caller's link: the attach touches the entry no more and ends at once, unanswered, as a
// synchronous call's wait does on a stop (the same count tells it).
bool clientStopped()
{
    return gClientIsClosing != 0 || syncCallMetAStop();
}

// An attach that ends without handing its link to its caller (a stop met it, or the link could
// not be filled in) lets go of the entry: no caller will ever close it. Neither the attach's mark
// nor a synchronous caller's hold stays on it, or the next start would pass its slot over for
// good and a later request of the same link would wait on it for an answer that no caller waits
// for. A link nothing was sent for yet (not filled in, or still marked as under way), or a
// one-time link, is cancelled, so that no request takes it for a running link; a subscription
// that may have gone out is left to the stop's close, which sends its cancel. Under the hold
// under which a start makes its links (and takes slots back) and a parent's notification serves
// its dependents, so that the slot is this attach's until its parent lists it no more; and under
// the table mutex, under which the request pass reads the marks and a start hands slots out.
//
// After the lookup's hold (afterTheHold), the slot is the attach's only while its own marks hold
// it (0x3FFE, or a synchronous caller's syncHeld): once its mark said "send", a stop that met it
// closes the link itself (and takes a dependent out of its parent's list), and a start after
// that stop may have given the slot to another caller's link, which the attach must not touch.
// Its hold not had within the attach's ticks (a callback keeps the callbacks' mutex), the entry
// and its slot are kept as they are (logged): a sharer may be copying from the caller's buffer.
void letGoOfEntry(int id, bool filledIn, bool afterTheHold)
{
    const LinkCallbackHold notification(lookupTicks * gSystemTick);
    ConTblEntry* e = conTblEntry(id);
    if (e == nullptr)
        return;
    bool dependent = false;
    {
        const vask::ScopedSystemMutex table(hLinkTblMutex);
        if (afterTheHold && e->heartbeat != 0x3FFE && e->syncHeld == 0)
            return;
        if (!notification.held()) {
            feclogEx(2, "link %d: link callbacks busy, its entry is kept", id);
            return;
        }
        // A dependent that a stop met after the hold is the stop's to take out of the list.
        dependent = !afterTheHold && parentLinkOf(e) >= 0;
        const bool unsent = !filledIn || e->heartbeat == 0x3FFE;
        if (unsent || (e->mode & transfer::modeMask) <= transfer::single) {
            e->mode = transfer::cancel;
            e->heartbeat = 0;
        }
        e->waiting = 0;
        e->syncArmed = 0;
        e->syncHeld = 0;
    }
    // A dependent would still be served by its parent, whose slot may be handed out again.
    if (dependent)
        removeDependentLink(id);
}

// The rest of the attach, with the link-callback mutex free but counted among the synchronous
// calls (a stop leaves the table to it): a wildcard is set up, and the request is marked to go
// out or waited for: 0 or a code.
int finishLink(AttachRequest& q, int id, bool dependent)
{
    if (clientStopped())
        return cc_link_timeout;
    ConTblEntry* e = conTblEntry(id);
    if (!dependent) {
        if (std::strchr(q.name, '*') != nullptr && !vask::clientAttachHooks.isStockProperty(q.property)) {
            if (clientStopped())
                return cc_link_timeout;
            if (const int cc = setUpWildcard(e, q, id); cc != 0)
                return cc;
        }
        // Under the hold under which a stop closes the links and a start makes its own, the
        // mark goes to this attach's own link only (not had within the attach's ticks, the
        // callbacks busy, it is set without it, as the checks before are made).
        const LinkCallbackHold notification(lookupTicks * gSystemTick);
        if (clientStopped())
            return cc_link_timeout;
        if (e->heartbeat == 0x3FFE)
            e->heartbeat = 0x3FFF;
    }
    if (q.wait && !e->hasData) {
        e->timeouts = static_cast<std::int16_t>(0xFFFF);
        const bool answered = vask::clientAttachHooks.waitForSyncLink(id, 2 * q.interval) == 0;
        if (clientStopped())
            return cc_link_timeout;
        if (!answered)
            e->linkStatus = cc_link_timeout;
        if (!e->hasData)
            vask::clientAttachHooks.notifyClient(id, e->linkStatus);
    } else {
        ++ReturnToClientCycle;
        vask::wakeCycleForNewLink();
    }
    return 0;
}

// An attach to a globals address subscribes before its link is found, in an entry of its own
// that writes the caller's buffer: an attach that fails before its link took the entry over
// ends it, since no link is left to close it and the caller takes its buffer back.
struct UnclaimedGlobal {
    const AttachRequest& q;
    ~UnclaimedGlobal()
    {
        if (q.globalIndex >= 0 && !q.globalHandedOver)
            vask::clientAttachHooks.dropGlobal(q.globalIndex, q.globalFlushes);
    }
};

int attachWithEntry(AttachRequest& q)
{
    // A STRUCT object is sized by the structure registry, which holds the library's own
    // structures only once the client has started: the first attach of a process must not size
    // one as bytes. A start that fails is reported by the entry lookup, which tries it again.
    if (!gInitClientDone)
        initClient();
    const UnclaimedGlobal unclaimed{q};
    if (const int cc = vask::attach::normaliseData(q); cc != 0)
        return -cc;
    int id = -1;
    int cc = 0;
    bool dependent = false;
    bool filledIn = false;
    // The attach uses its link's entry up to the end of finishLink: a stop in another thread
    // (or one a callback ran, whose free waits for the end of its thread's hold) leaves the
    // table to it. Counted in under the lookup's hold, where a stop looks at the count: at once,
    // since the count's hold is that mutex, which this thread has.
    std::optional<SyncCallInside> inside;
    {
        std::optional<LinkCallbackHold> notification;
        id = bindEntry(q, notification);
        if (id < 0)
            return id;
        inside.emplace();
        if (!inside->counted()) {
            letGoOfEntry(id, false, false);
            return -cc_semaphore_blocked;
        }
        // Made after a stop began (its close of the links may have passed this slot already)
        // or beside one under way: the link is not filled in, and ends as a stop ends it.
        filledIn = !clientStopped();
        cc = filledIn ? fillLink(q, id, &dependent) : cc_link_timeout;
        // Still under the lookup's hold: the entry the lookup made looks like a running link
        // until it is let go, and the next lookup (after a start, of a call that met no stop)
        // would make its link a dependent of it, to be served by a link that is never sent.
        if (cc != 0) {
            letGoOfEntry(id, filledIn, false);
            return -cc;
        }
    }
    cc = finishLink(q, id, dependent);
    if (cc != 0)
        letGoOfEntry(id, filledIn, true);
    return cc != 0 ? -cc : id;
}

// The foreign device interface takes the request when it knows the name; -121 hands it back.
bool foreignAttach(AttachRequest& q, int* result)
{
    if (getBvqLinkNameHook == nullptr)
        return false;
    const char* foreignName = getBvqLinkNameHook(q.name);
    if (foreignName == nullptr)
        return false;
    *result = -vask::cc_not_implemented;
    if (bvqAttachLinkHook == nullptr)
        return true;
    const int id = q.hasUserRef ? vask::clientAttachHooks.foreignAttachWithReference(
                                      foreignName, q.property, q.output, q.input, q.access, q.interval, q.callback,
                                      q.mode, q.callbackId, q.reference)
                                : bvqAttachLinkHook(foreignName, q.property, q.output, q.input, q.access, q.interval,
                                                    q.callback, q.mode, q.callbackId);
    if (id == -cc_server_redirection) {
        std::snprintf(q.device, sizeof q.device, "%.64s", foreignName);
        return false;
    }
    *result = id < 0 ? id : id | foreignLinkBit;
    return true;
}

// What an attach line says.
class AttachLine {
public:
    bool says(const AttachRequest& q, int attachResult) const
    {
        return result_ == attachResult && outputBytes_ == q.outputBytes && inputBytes_ == q.inputBytes &&
               access_ == q.access && mode_ == q.mode && interval_ == q.interval && callbackId_ == q.callbackId &&
               std::strcmp(name_, q.name) == 0 && std::strcmp(property_, q.property) == 0;
    }
    void take(const AttachRequest& q, int attachResult)
    {
        result_ = attachResult;
        outputBytes_ = q.outputBytes;
        inputBytes_ = q.inputBytes;
        access_ = q.access;
        mode_ = q.mode;
        interval_ = q.interval;
        callbackId_ = q.callbackId;
        vask::copyBounded(name_, sizeof name_, q.name);
        vask::copyBounded(property_, sizeof property_, q.property);
    }

private:
    int result_ = 0;
    std::uint32_t outputBytes_ = 0, inputBytes_ = 0;
    int access_ = 0, mode_ = 0, interval_ = 0, callbackId_ = 0;
    char name_[sizeof AttachRequest::name] = "";
    char property_[sizeof AttachRequest::property] = "";
};

void logAttach(const AttachRequest& q, int result)
{
    const int code = result < 0 ? -result : 0;
    const bool nameServer = strncasecmp(q.server, "ENSEQM", sizeof q.server) == 0;
    if (code == 0 && (q.mode == transfer::registered || nameServer))
        return;
    // A synchronous caller attaches the same link again and again, and the message table folds
    // the repeated line into its newest entry: the line is formatted again only when it says
    // something else than this thread's last one.
    thread_local AttachLine last;
    thread_local char text[msgTextBytes] = "";
    if (text[0] == '\0' || !last.says(q, result)) {
        // The whole line fits here; the message table's entry keeps its first msgTextBytes - 1
        // characters, as it does of every logged line.
        char line[msgTextBytes * 2];
        std::snprintf(line, sizeof line,
                      "AttachLink [%d] %.192s %.64s (%d bytes out %d bytes in) %s %.32s %d ms (cbId: %d)", result,
                      q.name, q.property, static_cast<int>(q.outputBytes), static_cast<int>(q.inputBytes),
                      (q.access & acc::write) ? "WRITE" : "READ", GetModeAsString(q.mode), q.interval, q.callbackId);
        const std::size_t kept = std::min(std::strlen(line), sizeof text - 1);
        std::memcpy(text, line, kept);
        text[kept] = '\0';
        last.take(q, result);
    }
    msglogText(code, text);
}

} // namespace

// A caller's BOOLEANs kept as bytes, as the attach binds them above (the relink callback narrows
// its values into them).
bool callerKeepsBooleanBytes(const ConTblEntry* e)
{
    return gMarshallBooleanAsByte && vask::fmt::reduced(e->callerFormat) == vask::fmt::boolean;
}

int _attachLink(const char* name, const char* property, DTYPE* output, DTYPE* input, int accessWord, int interval,
                LinkCallback callback, int mode, int callbackId, void* reference, int linkIndex)
{
    letGoOfAnInheritedClient();
    if (name == nullptr || property == nullptr)
        return -cc_argument_list_error;
    if (interval < 0)
        return -cc_invalid_time_interval;
    AttachRequest q(name, property, output, input, accessWord, interval, callback, mode, callbackId, reference,
                    linkIndex);
    int result = 0;
    if (foreignAttach(q, &result))
        return result;
    lastLnkErrSrc = 0;
    if (const int cc = vask::attach::normaliseRequest(q); cc != 0)
        result = -cc;
    else
        result = attachWithEntry(q);
    q.restoreInput();
    logAttach(q, result);
    return result;
}

int AttachLinkEx2(const char* name, const char* property, DTYPE* output, DTYPE* input, int accessWord, int interval,
                  LinkCallbackRef callback, int mode, int callbackId, void* reference)
{
    return _attachLink(name, property, output, input, accessWord, interval, reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(callback)),
                       mode, callbackId, reference, -1);
}

int AttachLinkEx(const char* name, const char* property, DTYPE* output, DTYPE* input, int accessWord, int interval,
                 LinkCallback callback, int mode, int callbackId)
{
    return _attachLink(name, property, output, input, accessWord, interval, callback, mode, callbackId, nullptr, -1);
}

int AttachLink(const char* name, const char* property, DTYPE* output, DTYPE* input, int accessWord, int interval,
               LinkCallback callback, int mode)
{
    return _attachLink(name, property, output, input, accessWord, interval, callback, mode, noCallbackId, nullptr,
                       -1);
}
