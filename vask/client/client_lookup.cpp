#include <strings.h>

#include <cstdio>
#include <cstring>

#include "client_lookup_internal.h"
#include "client_attach_lookup.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "runtime/fixed_text.h"
#include "vask/client_attach.h"
#include "vask/client_relink.h"
#include "client_attach_hooks.h"
#include "client_cb_lock.h"
#include "client_dependents.h"
#include "vask/client_start.h"
#include "vask/dblib_addr.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/word_access.h"

using vask::lookup::Request;

namespace {

using namespace vask::codes;
constexpr int attachedMark = 0x3FFE;

bool isCancelled(const ConTblEntry* e) { return (e->mode & vask::transfer::modeMask) == vask::transfer::cancel; }

// A synchronous call's link is its caller's until the call is done with it, also once the
// answer cancelled it: the caller still takes the answer from it.
bool heldBySyncCaller(const ConTblEntry* e)
{
    return e->syncHeld != 0;
}

// A link its attach is still making (a re-used one is still cancelled meanwhile) is its
// caller's too.
bool heldByItsCaller(const ConTblEntry* e)
{
    return e->heartbeat == attachedMark || heldBySyncCaller(e);
}

// A cancelled entry whose callback is not due, that has no send pending, that no synchronous
// caller holds and that was started and used more than 2 s ago (an attach starts it anew).
bool recyclable(const ConTblEntry* e, int id, std::uint32_t now)
{
    return id > 0 && e->heartbeat <= attachedMark && e->needsNotification == 0 && e->starttime + 2 < now &&
           e->requestTime + 2 < now && isCancelled(e) && !heldBySyncCaller(e);
}

void copyNames(Request& r, const char* context, const char* server, const char* device, const char* property)
{
    r.hasContext = context != nullptr;
    vask::copyBounded(r.context, sizeof r.context, context != nullptr ? context : "", 32);
    vask::copyBounded(r.server, sizeof r.server, server, 32);
    vask::copyBounded(r.property, sizeof r.property, property, 64);
    vask::copyBounded(r.device, sizeof r.device, device != nullptr ? device : "", 1024);
}

// Black list, redirection, relink record and the address: 0 or a code.
int locate(Request& r)
{
    if (const int code = vask::clientAttachHooks.blackListedCode(r.context, r.server, r.device, r.property)) {
        char key[linkKeySize];
        feclog("link %.192s has been blacklisted due to return code %d",
               makeLinkKey(key, r.context, r.server, r.device, r.property), code);
        return cc_blacklisted;
    }
    vask::clientAttachHooks.redirectLink(r.context, r.server, r.property, r.device);
    void* const asked = r.output != nullptr ? r.output->data : nullptr;
    r.relink = vask::clientAttachHooks.relinkLink(r.context, r.server, r.property, r.device, r.output, &r.relinkSerial);
    // A structure record has the link read the whole record into a buffer of the library.
    r.callerBuffer = r.relink != nullptr && r.output->data != asked ? asked : nullptr;
    r.fecIdx = locateExport(r.server, r.hasContext ? r.context : nullptr, r.device, &r.srvIdx);
    if (r.fecIdx >= 0)
        copyFecEntry(r.fecIdx, &r.fec);  // a row gone meanwhile leaves the copy empty
    if (r.fecIdx < 0) {
        vask::clientAttachHooks.appendBlackList(r.context, r.server, r.device, r.property, cc_address_unknown);
        return cc_address_unknown;
    }
    return r.srvIdx < 0 ? cc_nonexistent_name : 0;
}

struct ScanResult {
    int parent = -1;     // an equal running link
    int candidate = -1;  // a cancelled entry old enough to recycle
    int reused = -1;     // a cancelled identical entry, ready again
    int code = 0;
};

// Sharing a running link: allowed, or for a relinked link that serves another key.
bool sharingAllowed(const ConTblEntry* e, const Request& r)
{
    if (allowCommonLinks)
        return true;
    char key[linkKeySize];
    makeLinkKey(key, r.context, r.server, r.device, r.property);
    return (e->relinkFlags & 0x04) != 0 && vask::clientAttachHooks.relinkKeyDiffers(e, key);
}

// An equal cancelled entry is re-used when its buffers are the caller's (or the caller gave
// none and takes the entry's own).
bool takeCancelled(ConTblEntry* e, Request& r)
{
    DTYPE* out = r.output;
    if (out == nullptr || vask::fmt::base(out->format) == vask::fmt::base(vask::fmt::null))
        return true;
    if (e->userBuffer != nullptr && e->userBuffer != out->data)
        return false;
    if (out->data != e->dataOut) {
        if (out->data != nullptr || e->bytesAllocated == 0)
            return false;
        out->data = e->dataOut;
    }
    return true;
}

ScanResult scan(Request& r)
{
    ScanResult s;
    for (int i = 0; i < nConnectionTableEntries; ++i) {
        ConTblEntry* e = conTblEntry(i);
        if (e == nullptr)
            continue;
        if (s.candidate < 0 && recyclable(e, i, r.now)) {
            s.candidate = i;
            if (isTraceLink(i))
                traceLinkOutput(e, "checkLink", "canceled link is being reused");
        }
        if (s.parent >= 0) {
            if (s.candidate >= 0)
                break;
            continue;
        }
        if (!vask::lookup::sameAddress(e, r) || !vask::lookup::sameOutput(e, r) || !vask::lookup::sameInput(e, r) ||
            (e->access & vask::access::write) != (r.access & vask::access::write))
            continue;
        const bool active = !isCancelled(e);
        // The name server's own entry serves its calls alone.
        if (active && i == 0 && vask::loadWord(NameServerLoaded))
            continue;
        if (r.output != nullptr && vask::fmt::base(r.output->format) != vask::fmt::base(vask::fmt::null) && active) {
            if (isTraceLink(i))
                traceLinkOutput(e, "getConTblEntry", "bind link to existing entry");
            if (vaskDebug)
                dbglog("latch onto active %s link", GetModeAsString(e->mode));
            s.parent = i;
            r.output->xferFlag = static_cast<std::uint16_t>(i);
            e->idleCount = 0;
            if (!sharingAllowed(e, r)) {
                s.code = cc_link_exists;
                return s;
            }
            if (s.candidate >= 0)
                break;
            continue;
        }
        // Made anew under its caller, it would end that call without its answer: the request
        // is served on an entry of its own.
        if (heldByItsCaller(e) || (isCancelled(e) && !takeCancelled(e, r)))
            continue;
        if (vaskDebug)
            dbglog("re-use inactive link");
        vask::lookup::reuseInactive(e, r);
        s.reused = i;
        return s;
    }
    return s;
}

// The entry for a new request at the chosen slot: 0 or a code.
int makeEntry(Request& r, const ScanResult& s, int linkIndex, int* id)
{
    std::uint32_t previousStart = 0;
    bool appended = false;
    // Slot 0 is re-initialised only where it is an ordinary link (no name server holds it).
    const int firstLink = vask::loadWord(NameServerLoaded) ? 1 : 0;
    if (linkIndex >= firstLink && linkIndex < nConnectionTableEntries && conTblEntry(linkIndex) != nullptr) {
        *id = linkIndex;
    } else if (s.candidate >= 0) {
        *id = s.candidate;
        previousStart = conTblEntry(*id)->starttime;
        if (const int cc = assignConTblMemory(*id); cc != 0)
            return cc;
    } else {
        // A stop leaves its table to the calls still inside, and the next start counts the
        // slots from 0 again: an entry such a call still holds stays its caller's (the scan and
        // the recycling pass it over), and the start's link takes the next slot.
        int next = nConnectionTableEntries;
        while (const ConTblEntry* kept = conTblEntry(next)) {
            if (!heldByItsCaller(kept))
                break;
            ++next;
        }
        nConnectionTableEntries = next;
        *id = next;
        // A slot of a stopped client's table: its last link's answers may still come.
        if (const ConTblEntry* last = conTblEntry(next))
            previousStart = last->starttime;
        if (const int cc = assignConTblMemory(*id); cc != 0)
            return cc;
        appended = true;
    }
    ConTblEntry* e = conTblEntry(*id);
    if (appended)
        ++nConnectionTableEntries;
    if (const int cc = vask::lookup::fillEntry(e, r, previousStart); cc != 0)
        return cc;
    if (*id == linkIndex)
        return 0;
    if (const int cc = vask::lookup::fillData(e, r); cc != 0)
        return cc;
    e->reLnkItem = r.relink;
    if (s.parent >= 0 && s.parent != *id) {
        e->parentLink = parentLinkFor(s.parent);
        return addDependentLink(*id);
    }
    return 0;
}

} // namespace

int lookUpLink(std::optional<LinkCallbackHold>& notification, DTYPE* output, DTYPE* input, const char* context,
               const char* server, const char* device, const char* property, int access, int linkIndex)
{
    if (vaskDebug)
        dbglog("connect to /%.32s/%.32s/%.64s[%.64s]", context != nullptr ? context : "(null)", server, device,
               property);
    if (!gInitClientDone) {
        if (const int cc = initClient(); cc != 0)
            return -cc;
    }
    if (vask::loadWord(NameServerLoaded) && strncasecmp(server, "ENSEQM", 32) == 0) {
        notification.emplace(3 * gSystemTick);
        if (!notification->held() || WaitForMutex(hLinkTblMutex, 3 * gSystemTick) != 0)
            return -cc_semaphore_blocked;
        const int cc = prepNameServerEntry(output, input, context, server, device, property);
        ReleaseSystemMutex(hLinkTblMutex);
        return -cc;
    }

    Request r{};
    r.output = output;
    r.input = input;
    r.access = access;
    r.now = static_cast<std::uint32_t>(vask::wallNow().tv_sec);
    r.reqFormatOut = output != nullptr ? output->format : vask::fmt::null;
    r.reqSizeOut = output != nullptr ? static_cast<int>(output->elemCount) : 0;
    copyNames(r, context, server, device, property);
    // A relink record adapts the caller's output descriptor to the server's: a busy try gives
    // it back as the caller asked it, so that the next try finds the record again.
    const DTYPE asked = output != nullptr ? *output : DTYPE{};
    const auto tryAgain = [&] {
        if (output != nullptr)
            *output = asked;
        return -cc_semaphore_blocked;
    };
    // The address may be asked of the name server or the network: not under the mutex below.
    if (const int cc = locate(r); cc != 0) {
        if (output != nullptr)
            *output = asked;
        return -cc;
    }

    // The client cycle's notification pass and time-outs and the reception read and write the
    // entries under the link-callback mutex: entries are made, recycled and prepared (above)
    // under it and the table mutex.
    notification.emplace(3 * gSystemTick);
    if (!notification->held())
        return tryAgain();
    // The record was found before the hold: an address-cache flush meanwhile may have freed it
    // (the flush takes this mutex first, so a record found here stands until the link has it).
    if (r.relink != nullptr && !relinkRecordKept(r.relink, r.relinkSerial))
        return tryAgain();
    if (WaitForMutex(hLinkTblMutex, 3 * gSystemTick) != 0)
        return tryAgain();
    if (nConnectionTableEntries == 0 && vask::loadWord(NameServerLoaded))
        nConnectionTableEntries = 1;
    const ScanResult s = scan(r);
    int id = s.reused >= 0 ? s.reused : -1;
    int cc = s.code;
    if (cc == 0 && id < 0) {
        cc = makeEntry(r, s, linkIndex, &id);
        // A half-made entry stays cancelled, so that a later request recycles it; it depends
        // on no link (a parent that refused it does not list it).
        if (ConTblEntry* e = cc != 0 && id >= 0 ? conTblEntry(id) : nullptr) {
            e->mode = 0;
            e->heartbeat = 0;
            e->parentLink = 0;
        }
    }
    ReleaseSystemMutex(hLinkTblMutex);
    if (cc != 0 && output != nullptr) {
        // Refused (an equal link runs, 114, or no entry could be made): the caller's descriptor
        // as it asked it, but for the running link's index, which the refusal hands it.
        const std::uint16_t running = output->xferFlag;
        *output = asked;
        output->xferFlag = running;
    }
    return cc != 0 ? -cc : id;
}

int getConTblEntry(DTYPE* output, DTYPE* input, const char* context, const char* server, const char* device,
                   const char* property, int access, int linkIndex)
{
    std::optional<LinkCallbackHold> notification;
    return lookUpLink(notification, output, input, context, server, device, property, access, linkIndex);
}
