// Synchronous calls: the bridge's read of a vask property comes through here.

#include "vask/client_sync.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/fixed_text.h"
#include "vask/client_attach.h"
#include "client_inherited.h"
#include "client_attach_hooks.h"
#include "transport/dblib_lock.h"
#include "client_cb_lock.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "client_dependents.h"
#include "client_sync_callers.h"
#include "vask/client_groups.h"
#include "vask/client_notify.h"
#include "client_notify_hooks.h"
#include "client_recv_internal.h"
#include "vask/client_recv.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

int (*bvqExecLinkHook)(const char* name, const char* property, DTYPE* output, DTYPE* input, int access,
                       int timeout) = nullptr;
int gNoMsgLog = 0;

namespace {

namespace acc = vask::access;
namespace transfer = vask::transfer;

using namespace vask::codes;
constexpr int requestFlags = accessReceivedCount | accessExtendedResult | accessSuspendCallbacks;
constexpr int countDiffers = 0x2000;
constexpr int redirected = 0x8000;
namespace fmt = vask::fmt;
constexpr int retries = 5;
constexpr int listeningInterval = 1000;
constexpr int statusTextBytes = 32;

// Callbacks of the other links stay suspended for the call, whichever way it ends.
class CallbackSuspension {
public:
    explicit CallbackSuspension(bool on) : on_(on)
    {
        if (on_)
            SetSuspendCallbacks(-1);
    }
    ~CallbackSuspension()
    {
        if (on_)
            SetSuspendCallbacks(0);
    }
    CallbackSuspension(const CallbackSuspension&) = delete;
    CallbackSuspension& operator=(const CallbackSuspension&) = delete;

private:
    bool on_;
};

struct Call {
    const char* name;
    const char* property;
    DTYPE* output;
    DTYPE* input;
    int access;
    int timeout;
    int flags;  // the request flags taken out of the access
    int mode;
    int counter = retries;
    timespec start = vask::monotonicNow();
    SckAddr* answeredBy = nullptr;  // where the answer's sender goes, when the caller asks
};

// How long the call waits for an answer of its own link of this interval.
int waitLimit(const Call& c, int interval)
{
    int limit = interval;
    if (c.access & acc::forceOutput)
        limit = (limit + 50) * 2;
    if (c.mode & transfer::stream)
        limit *= 10;
    return limit;
}

bool isBitfieldOutput(const DTYPE* output)
{
    const int format = vask::fmt::reduced(output->format);
    return (format == 562 || format == 563 || format == 564) && output->tag[0] != '\0';
}

// The answer in the buffer of the call that owns a running link, copied into this caller's
// buffer. That buffer lives only until its owner gives the link up: false when it has (a
// synchronous caller holds its link, cancelled by the answer, until it is done with it).
bool copyOthersAnswer(const DTYPE* out, ConTblEntry* p)
{
    if ((p->mode & transfer::modeMask) == transfer::cancel && !p->syncHeld)
        return false;
    if (out->data == nullptr || out->data == p->dataOut || p->dataOut == nullptr || !p->hasData)
        return true;
    // The caller's buffer as a dependent's, whose copy is the one dependents get.
    ConTblEntry own{};
    own.mode = transfer::single;  // a live dependent: the copy skips cancelled ones
    own.dataOut = out->data;
    own.outputBytes = p->outputBytes;
    own.formatOut = p->formatOut;
    own.sizeOut = p->sizeOut;
    std::memcpy(own.strTagOut, p->strTagOut, sizeof own.strTagOut);
    copyDpdData(&own, p);
    return true;
}

// The call waits on the link it shares: the parent's answer is the result. ownId < 0: the
// link is another caller's synchronous link; ownerGaveUp when that caller was done first.
constexpr int ownerGaveUp = -1;
constexpr int attachUnderWay = 0x3FFE;  // heartbeat of a link its attach is still making

// Another caller's synchronous call, or a link still being made by its attach (maybe one):
// its wait mark is its own caller's.
bool othersCall(const ConTblEntry* p)
{
    return p->heartbeat == attachUnderWay ||
           ((p->mode & transfer::modeMask) == transfer::single && p->syncHeld);
}

// The call's own dependent link (none: -1) is done: cancelled and out of its parent's list.
void dropOwnDependent(int ownId)
{
    ConTblEntry* own = ownId >= 0 ? conTblEntry(ownId) : nullptr;
    if (own == nullptr)
        return;
    {
        // The request pass reads them under the table mutex.
        const vask::ScopedSystemMutex table(hLinkTblMutex);
        own->heartbeat = 0;
        own->mode = transfer::cancel;
    }
    // Its wait was the parent's, and this call is done with it.
    own->waiting = 0;
    own->syncArmed = 0;
    own->syncHeld = 0;
    removeDependentLink(ownId);
}

int shareParent(Call& c, int parentId, int ownId)
{
    ConTblEntry* p = conTblEntry(parentId);
    ConTblEntry* own = ownId >= 0 ? conTblEntry(ownId) : nullptr;
    if (p == nullptr || (ownId >= 0 && own == nullptr))
        return cc_argument_list_error;
    const bool othersLink = own == nullptr;
    // An entry its owner gave up may be set up anew by another caller's attach, which writes
    // it under the table mutex (with a mode of its own while it is filled in).
    int pollRate = 0;
    std::uint32_t foundStart = 0;
    bool besideOthersCall = false;
    if (WaitForMutex(hLinkTblMutex, -1) == 0) {
        pollRate = p->pollRate;
        foundStart = p->starttime;
        besideOthersCall = othersCall(p);
        ReleaseSystemMutex(hLinkTblMutex);
    }
    // A dependent of another caller's call waits for its own copy of the answer, which the
    // parent's notification hands it: that caller's wait, and what it does with its link once
    // it has its answer, are its own.
    const bool ownCopy = !othersLink && besideOthersCall;
    // Found before its owner's attach gave it a poll rate, the link is waited on as long as
    // this caller's own call would wait.
    if (pollRate <= 0)
        pollRate = c.timeout;
    bool answered = false;
    bool stopped = false;
    {
        // The reception writes the link under this mutex, maybe in another caller's thread.
        const LinkCallbackHold reception(-1);
        stopped = syncCallMetAStop();
        answered = ownCopy ? own->waiting == 0 : p->hasData != 0;
        if (!stopped && !answered && !ownCopy)
            p->timeouts = static_cast<std::int16_t>(0xFFFF);
    }
    const int waited = stopped || answered ? 0
                       : othersLink        ? waitForOthersSyncLink(parentId, 2 * pollRate)
                                           : WaitForSyncLink(ownCopy ? ownId : parentId, 2 * pollRate);
    // Under the mutex under which the owner takes its answer and gives the link up.
    const LinkCallbackHold notification(-1);
    // A stop closed the parent, and a start may have handed its slot to another link since: the
    // call takes nothing from it. Its own dependent stays its own until it is done with it.
    if (syncCallMetAStop()) {
        dropOwnDependent(ownId);
        return cc_link_timeout;
    }
    // Without its answer, or set up anew for another request (maybe of another property: a
    // recycled entry starts at another time), the entry has nothing for this caller, whose own
    // call tries again. A one-time link its answer cancelled still holds that answer.
    if (othersLink && waited == 0 && (!p->hasData || p->starttime != foundStart))
        return ownerGaveUp;
    ConTblEntry* source = ownCopy ? own : p;
    // A dependent of a link of no call (a subscription of the process) gets its copy from its
    // parent's notification, which may come only after this wait saw the parent's answer (or
    // not within the call, whose caller suspends the callbacks for it): the call copies the
    // answer itself, under the hold under which the reception wrote it.
    if (!othersLink && !ownCopy && waited == 0 && vask::recv::goodData(p->linkStatus))
        copyDpdData(own, p);
    if (waited == 0 && c.answeredBy != nullptr)
        *c.answeredBy = source->answeredBy;
    if (waited != 0) {
        // Another caller's call keeps its own status: its caller still waits for it.
        if (othersLink)
            return cc_link_timeout;
        // The request pass reads it under the table mutex.
        const bool tableHeld = WaitForMutex(hLinkTblMutex, -1) == 0;
        source->linkStatus = cc_link_timeout;
        if (tableHeld)
            ReleaseSystemMutex(hLinkTblMutex);
    }
    if (DTYPE* out = c.output) {
        if (othersLink && !copyOthersAnswer(out, p))
            return ownerGaveUp;
        if (vaskDebug)
            dbglog("redirecting output for %s[%.64s] to link %d", c.name, c.property, parentId);
        if (out->data == nullptr)
            out->data = source->dataOut;
        if (c.flags & accessReceivedCount)
            out->elemCount = source->receivedSize;
        out->timeStamp = PutDataTimeStampU(source->dtimestamp, source->dtimestampUsec, 0);
        out->sysStamp = source->sysStamp;
        out->dataStamp = source->dataStamp;
    }
    const int result = source->linkStatus;
    dropOwnDependent(ownId);
    return result;
}

// The call's own link is the caller's until the call is done with it, also after the answer
// cancelled it: the link lookup re-uses no entry so held for another request meanwhile.
class OwnLink {
public:
    explicit OwnLink(ConTblEntry* e) : e_(e) {}
    ~OwnLink() { release(); }
    OwnLink(const OwnLink&) = delete;
    OwnLink& operator=(const OwnLink&) = delete;
    void release()
    {
        if (e_ == nullptr)
            return;
        // A sharer copies the answer out of this caller's buffer under this mutex.
        const LinkCallbackHold notification(-1);
        e_->syncHeld = 0;
        e_ = nullptr;
    }

private:
    ConTblEntry* e_;
};

void setStatusText(ConTblEntry* e, const char* text)
{
    vask::copyBounded(e->statusText, sizeof e->statusText, text, statusTextBytes);
}

// The wait for the own link, its cancel and its result.
int awaitOwnLink(Call& c, int id, ConTblEntry* e)
{
    if (c.output != nullptr)
        e->receivedSize = c.output->elemCount;
    const bool waitedOut = WaitForSyncLink(id, waitLimit(c, e->pollRate)) != 0;
    // A late answer may still be taken in: the result and the cancel are written under the
    // mutex under which the reception writes the link. A stop since the call began closed the
    // link (maybe after its answer came): the call ends unanswered.
    const LinkCallbackHold notification(-1);
    const bool stopped = syncCallMetAStop();
    const bool timedOut = waitedOut || stopped;
    if (timedOut) {
        {
            // The request pass reads the status under the table mutex.
            const bool tableHeld = WaitForMutex(hLinkTblMutex, -1) == 0;
            e->statusSource = 0;
            e->dataStatus = cc_result_not_posted;
            e->linkStatus = cc_connection_timeout;
            if (tableHeld)
                ReleaseSystemMutex(hLinkTblMutex);
        }
        setStatusText(e, cc2str(cc_connection_timeout));
        std::snprintf(gLastStatusString, sizeof gLastStatusString, "%.*s", statusTextBytes, e->statusText);
        // A stop's close is no silence of the server.
        if (!stopped)
            vask::clientRecvHooks.checkAddressAcquisition(e->fecIdx, cc_connection_timeout);
    } else {
        if (c.answeredBy != nullptr)
            *c.answeredBy = e->answeredBy;
        if (e->linkStatus == 0)
            vask::clientRecvHooks.checkAddressAcquisition(e->fecIdx, 0);
    }
    {
        const bool tableHeld = WaitForMutex(hLinkTblMutex, -1) == 0;
        e->heartbeat = 0;
        e->mode = transfer::cancel;
        if (tableHeld)
            ReleaseSystemMutex(hLinkTblMutex);
    }
    if (isTraceLink(id))
        traceLinkOutput(e, "ExecLink", "link canceled");
    lastLnkErr = e->linkStatus;
    if (e->linkStatus == 0)
        setStatusText(e, "success");
    return e->linkStatus;
}

int fillOutput(const Call& c, const ConTblEntry* e, int result)
{
    const bool extended = result != 0 || (c.flags & accessExtendedResult);
    if (extended && e->rdrIndex != 0)
        result |= redirected;
    DTYPE* out = c.output;
    if (out == nullptr)
        return result;
    out->timeStamp = PutDataTimeStampU(e->dtimestamp, e->dtimestampUsec, 0);
    if (out->format == fmt::default_) {
        out->format = e->formatOut;
        out->elemCount = e->sizeOut;
    }
    std::memcpy(out->tag, e->strTagOut, sizeof out->tag);
    out->dataStamp = e->dataStamp;
    out->sysStamp = e->sysStamp;
    if (extended && result == 0 && out->elemCount != e->receivedSize)
        result |= countDiffers;
    if (c.flags & accessReceivedCount)
        out->elemCount = e->receivedSize;
    out->xferFlag = static_cast<std::uint16_t>(e->xferReason);
    return result;
}

// A server that wants asynchronous or network access gets a listening link, which the
// repeated request then shares.
bool attachListeningLink(Call& c, ConTblEntry* e, OwnLink& held, int code)
{
    if (e->globalsLink > 0)
        return false;
    const int mode = transfer::timer | (code == cc_network_access_required ? transfer::network : 0);
    if (vaskDebug >= 3)
        dbglog("synchronous link /%.192s[%.64s] : %.32s", c.name, c.property, cc2str(code));
    if (c.counter-- <= 0 || parentLinkOf(e) >= 0)
        return false;
    e->starttime = 0;
    e->requestTime = 0;
    held.release();
    DTYPE shape = c.output != nullptr ? *c.output : DTYPE{0, vask::fmt::null, 0, 0, 0, 0, "", nullptr};
    shape.data = nullptr;
    _attachLink(c.name, c.property, &shape, c.input, c.access, listeningInterval, _cbLnkLsn, mode, noCallbackId,
                nullptr, -1);
    return true;
}

bool nextNameServer(Call& c)
{
    if (c.counter-- <= 0)
        return false;
    c.counter = std::min(c.counter, numNameServers - 1);
    ToggleNameServer();
    return true;
}

int run(Call& c)
{
    for (;;) {
        const int id = AttachLink(c.name, c.property, c.output, c.input, c.access, c.timeout, _cbExecLink, c.mode);
        ConTblEntry* e = id >= 0 ? conTblEntry(id) : nullptr;
        // The equal running link is not shared (sharing is off, or a synchronous caller waits
        // on it and takes no dependent): its answer is this call's too.
        if ((id == -cc_link_exists || id == -cc_link_waiting) && c.output != nullptr) {
            const int result = shareParent(c, c.output->xferFlag, -1);
            if (result != ownerGaveUp)
                return result;
            // The other caller was done before this one took the answer (its next call may
            // have taken the link up again at once): the call tries again while it would still
            // wait for an answer of its own.
            if (c.counter-- > 0 ||
                vask::elapsedMilliseconds(c.start, vask::monotonicNow()) < waitLimit(c, c.timeout))
                continue;
            return -id;
        }
        // Read under the table mutex: a stop's close takes a dependent out of its parent's list
        // under it, beside this call.
        int parentId = -1;
        if (e != nullptr) {
            const vask::ScopedSystemMutex table(hLinkTblMutex);
            parentId = parentLinkOf(e);
        }
        if (parentId >= 0)
            return shareParent(c, parentId, id);
        if (e == nullptr) {
            if (id == -cc_semaphore_blocked && c.counter-- > 0)
                continue;
            return id < 0 ? -id : cc_argument_list_error;
        }
        OwnLink held(e);
        const int result = fillOutput(c, e, awaitOwnLink(c, id, e));
        if (result != 0 && (vaskDebug || errorDebug))
            dbglog("ExecLink: <%d> %.192s", result, gLastStatusString);
        const int code = result & 0xFFF;
        if ((code == cc_async_access_required || code == cc_network_access_required) &&
            attachListeningLink(c, e, held, code))
            continue;
        if (code == cc_connection_timeout && vask::clientRecvHooks.isENSCall(c.name) && nextNameServer(c))
            continue;
        return result;
    }
}

} // namespace

namespace {

int execLink(const char* name, const char* property, DTYPE* output, DTYPE* input, short access, short timeout,
             SckAddr* answeredBy)
{
    letGoOfAnInheritedClient();
    if (answeredBy != nullptr)
        *answeredBy = SckAddr{};
    if (name == nullptr || property == nullptr)
        return cc_argument_list_error;
    if (vaskDebug >= 3)
        dbglog("%s[%.64s] synchronous link entered", name, property);
    int result = 0;
    if (output != nullptr && output->elemCount > 0 &&
        vask::clientNotifyHooks.readGlobal(name, property, output, access & 0xFFFF, &result))
        return result;
    if (output != nullptr && isBitfieldOutput(output))
        vask::clientNotifyHooks.acquireBitfield(name, output->tag);

    Call c{name, property, output, input, access & 0xFFFF, static_cast<std::uint16_t>(timeout), 0, 0};
    c.answeredBy = answeredBy;
    c.flags = c.access & requestFlags;
    c.access &= ~requestFlags;
    if (!(c.access & acc::async) && (gAlwaysRetry || c.timeout > 999))
        c.access |= acc::forceOutput;
    if (getBvqLinkNameHook != nullptr) {
        if (const char* foreign = getBvqLinkNameHook(name)) {
            result = cc_not_implemented;
            if (bvqExecLinkHook != nullptr)
                result = bvqExecLinkHook(foreign, property, output, input, c.access, c.timeout);
            if (vaskDebug >= 3)
                dbglog("%s[%.64s] re-assigned to BVQ : %.32s", name, property, cc2str(result));
            if (result != cc_server_redirection)
                return result;
        }
    }
    lastLnkErrSrc = 0;
    c.mode = transfer::single | transfer::syncNotify;
    if (c.access & acc::connect)
        c.mode |= transfer::connect;
    if (c.access & acc::xread)
        c.mode |= transfer::stream;
    c.access &= ~(acc::connect | acc::xread);
    {
        CallbackSuspension suspension((c.flags & accessSuspendCallbacks) != 0);
        const vask::CallerSeesToOwnLinks ownLinks;
        // The entries the call holds across its waits stay until it is done with them.
        const SyncCallInside inside;
        result = inside.counted() ? run(c) : cc_semaphore_blocked;
    }
    if ((result & 0xFFF) != 0 && !gNoMsgLog)
        msglog(result, "ExecLink to %s[%.64s]: %.32s", name, property, cc2str(result));
    if (vaskDebug >= 3)
        dbglog("%s[%.64s] sync link terminated: %.32s", name, property, cc2str(result));
    return result;
}

} // namespace

int ExecLinkEx(const char* name, const char* property, DTYPE* output, DTYPE* input, short access, short timeout)
{
    return execLink(name, property, output, input, access, timeout, nullptr);
}

int execLinkAnsweredBy(const char* name, const char* property, DTYPE* output, DTYPE* input, short access,
                       short timeout, SckAddr* answeredBy)
{
    return execLink(name, property, output, input, access, timeout, answeredBy);
}

int ExecLink(const char* name, const char* property, DTYPE* output, DTYPE* input, short access)
{
    if (name != nullptr && name[0] != '\0' && strncasecmp(name + 1, "LOCAL", 5) == 0) {
        const char* slash = name + 6;
        if (*slash != '/')
            return cc_nonexistent_element;
        char module[6 + 1] = {};
        const char* rest = slash + 1;
        std::snprintf(module, sizeof module, "%.*s", static_cast<int>(std::strcspn(rest, "/")), rest);
        if (getExportListItem(module) != nullptr)
            return vask::clientNotifyHooks.execLocalLink(rest, property, output, input, access & 0xFFFF);
    }
    return ExecLinkEx(name, property, output, input, access, 1000);
}
