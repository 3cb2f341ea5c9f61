/*
 * Combines links to single channels into one array link and hands the array's answers back to
 * them. Records sit in the list at mcaLnkLst, each with a list of dependents naming the element
 * links; the parent link carries its record as userRef and _cbMcaXRef as callback. That callback
 * holds hMcaLinkMutex and either distributes the parent's data, with a NotifyClient call per
 * element, or dissolves the array and restores the elements. Since a notification can close
 * elements, closing first marks a node as cancelled, and the node is freed once no walk needs it.
 * The calls that change a link's own dependents list take hDpdLinkMutex instead.
 */
#include "client_mca.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "vask/client_close.h"
#include "client_dependents.h"
#include "vask/client_notify.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/toolkit_client.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

McaLinkItem* mcaLnkLst = nullptr;

namespace {

using namespace vask::codes;
constexpr int dataWithStatus = 0x4000;
namespace fmt = vask::fmt;
// Held in an element's timeouts until its first distribution, where distributeTo calls _cbExecLink
// once and resets the field to 0.
constexpr std::int16_t firstAnswerAwaited = -1;
// The first mark is transient: revertArray sets it on unbound elements and turns it into the
// second once the parent link is closed.
constexpr int attachedMark = 0x3FFE, sendMark = 0x3FFF;
// A timeout with the parent's counter at 10 is still distributed to the elements; at 11 the array
// is reverted.
constexpr int maxTimeouts = 10;

// Ignores case and reads at most width characters, so a name that fills its field needs no
// terminator.
bool sameName(const char* a, const char* b, std::size_t width)
{
    return strncasecmp(a, b, width) == 0;
}

std::uint32_t nowSeconds()
{
    return static_cast<std::uint32_t>(vask::wallNow().tv_sec);
}

// The empty string for a missing entry lets the log calls pass the result to %s without a null
// check.
const char* keyOf(int linkId)
{
    ConTblEntry* e = conTblEntry(linkId);
    return e != nullptr ? e->linkKey : "";
}

int activeElements(const McaLinkItem* record)
{
    int n = 0;
    for (const McaDependent* d = record->dependents; d != nullptr; d = d->next)
        if (!d->cancelled)
            ++n;
    return n;
}

void dropCancelled(McaLinkItem* record)
{
    // The walk holds the address of the pointer that leads to the node, so the head needs no
    // special case. It advances only past a kept node; after a removal the same pointer already
    // leads to the next one.
    for (McaDependent** at = &record->dependents; *at != nullptr;) {
        McaDependent* d = *at;
        if (d->cancelled) {
            *at = d->next;
            delete d;
            --record->nDependents;
        } else {
            at = &d->next;
        }
    }
}

// The array went down: every element goes back to what it was before it joined.
void revertArray(McaLinkItem* record, ConTblEntry* parent, int parentLinkId)
{
    msglog(0, "Mapped MCA Link /%.32s/%.32s [%.64s] has gone down : revert to original conditions", record->context,
           record->server, record->property);
    // The elements are restored while the parent entry is still open, because each takes over its
    // mode.
    for (McaDependent* d = record->dependents; d != nullptr; d = d->next) {
        ConTblEntry* e = d->linkId >= 1 ? conTblEntry(d->linkId) : nullptr;
        if (e == nullptr)
            continue;
        // Clearing both fields here keeps the scan in removeMcaLinkEntry from reporting this
        // element as a late removal.
        e->mcaElement = 0;
        e->mcaLink = nullptr;
        e->parentLink = d->boundParent;
        e->mode = parent->mode;
        // An element that hung on another link before joining goes back to that link's dependents;
        // one without such a link is marked to stand on its own again.
        if (d->boundParent != 0)
            addDependentLink(d->linkId);
        else
            e->heartbeat = attachedMark;
    }
    _closeLink(parentLinkId);
    removeMcaLinkEntry(record);
    // The record has just been deleted, so the parent must not keep pointing at it.
    parent->userRef = nullptr;
    // The marks are converted only now, after the parent is closed and the record is gone. The
    // scan goes by the mark alone and covers the whole connection table.
    for (int id = 0; id < nConnectionTableEntries; ++id)
        if (ConTblEntry* e = conTblEntry(id); e != nullptr && e->heartbeat == attachedMark)
            e->heartbeat = sendMark;
}

// false when the element left its array during its notification.
bool distributeTo(McaLinkItem* record, ConTblEntry* parent, ConTblEntry* e, int code)
{
    // An element without a format of its own adopts the array's format and receives one value.
    if (e->formatOut == fmt::default_) {
        e->formatOut = parent->formatOut;
        e->sizeOut = 1;
    }
    // Element numbers start at 1. A number beyond the array's size is skipped, but returns true so
    // that the walk goes on to the other elements.
    if (e->mcaElement < 1 || static_cast<std::uint32_t>(e->mcaElement) > parent->sizeOut)
        return true;
    // With -1 the element has no status of its own and takes the parent's; with 0 putMcaValues has
    // already filled in its status, which must not be overwritten.
    if (putMcaValues(record, parent, e) == -1) {
        std::memcpy(e->statusText, parent->statusText, sizeof e->statusText);
        e->linkStatus = parent->linkStatus;
        e->statusSource = parent->statusSource;
    }
    if (e->timeouts == firstAnswerAwaited) {
        _cbExecLink(e->linkId, code);
        e->timeouts = 0;
    }
    e->isUnchanged = isOOT(e, e->outputBytes) ? 0 : 1;
    NotifyClient(e->linkId, e->linkStatus);
    // The callback may have closed this element. closeMcaElement sets -1 after deleting the
    // dependent node, so distribute must not read that node's next pointer again.
    return e->mcaElement != -1;
}

void distribute(McaLinkItem* record, ConTblEntry* parent, int code)
{
    for (McaDependent* d = record->dependents; d != nullptr; d = d->next) {
        ConTblEntry* e = !d->cancelled && d->linkId >= 1 ? conTblEntry(d->linkId) : nullptr;
        // Returning at once also skips the sweep below; closeMcaElement has by then flagged the
        // parent for closing itself.
        if (e != nullptr && !distributeTo(record, parent, e, code))
            return;
    }
    // Nodes cancelled during the walk stayed linked to keep it valid and can go now.
    dropCancelled(record);
    // An array without elements is closed, but not right after its start, when elements may still
    // be joining: with starttime 100 the condition first holds at 102.
    if (record->nDependents == 0 && parent != nullptr && nowSeconds() > parent->starttime + 1) {
        parent->isClosing = -1;
        parent->closeTime = nowSeconds();
    }
}

// The first dependent of a closing element takes its place in the array.
void handOverElement(ConTblEntry* link, ConTblEntry* parent, McaLinkItem* record)
{
    // Relies on the caller for a non-empty dependents list and for holding hDpdLinkMutex.
    DependentLink* first = link->dependents;
    ConTblEntry* d = conTblEntry(first->linkId);
    if (d == nullptr)
        return;
    // The rest of the list moves to the successor: with dependents A, B, C, link A takes over the
    // element and keeps B and C as its own dependents.
    link->dependents = nullptr;
    d->mcaElement = link->mcaElement;
    d->mcaLink = link->mcaLink;
    d->dependents = first->next;
    if (d->dependents != nullptr)
        d->dependents->prev = nullptr;
    d->userRef = link->userRef;
    d->hasUserRef = link->hasUserRef;
    // This must come before addDependentLinkToMca, which derives boundParent from parentLink. With
    // the array's parent already entered there, the successor is recorded as unbound instead of
    // bound to the closing link.
    if (d->linkId != parentLinkOf(link))
        d->parentLink = link->parentLink;
    if (record != nullptr)
        addDependentLinkToMca(record, d->linkId);
    // The remaining dependents still name the closing link as their parent and are pointed to the
    // successor.
    for (DependentLink* n = d->dependents; n != nullptr; n = n->next)
        if (ConTblEntry* r = conTblEntry(n->linkId))
            r->parentLink = parentLinkFor(d->linkId);
    delete first;
    (void)parent;
}

} // namespace

McaLinkItem* getMcaLinkEntry(const char* context, const char* server, const char* property, const char* device)
{
    // Records with a negative linkId are passed over, so a new record is found only after its
    // parent link has been entered. All four names must match.
    for (McaLinkItem* r = mcaLnkLst; r != nullptr; r = r->next)
        if (r->linkId >= 0 && sameName(r->context, context, 32) && sameName(r->server, server, 32) &&
            sameName(r->property, property, 64) && sameName(r->device, device, 64))
            return r;
    return nullptr;
}

// Returns the attached record if there is one, otherwise a new one at the head of the list, or
// null when memory runs out. The caller has to enter linkId afterwards.
McaLinkItem* addMcaLinkEntry(const char* context, const char* server, const char* property, const char* device,
                             int channels, int elevated)
{
    if (McaLinkItem* found = getMcaLinkEntry(context, server, property, device))
        return found;
    auto* r = new (std::nothrow) McaLinkItem{};
    if (r == nullptr)
        return nullptr;
    r->linkId = -1;
    r->channels = channels;
    r->elevated = elevated;
    // The precision bounds the read as well as the write: an unterminated 32-character field is
    // copied whole and gets its terminator in the 33rd byte.
    std::snprintf(r->context, sizeof r->context, "%.32s", context);
    std::snprintf(r->server, sizeof r->server, "%.32s", server);
    std::snprintf(r->property, sizeof r->property, "%.64s", property);
    std::snprintf(r->device, sizeof r->device, "%.64s", device);
    r->next = mcaLnkLst;
    if (mcaLnkLst != nullptr)
        mcaLnkLst->prev = r;
    mcaLnkLst = r;
    msglog(0, "add /%.32s/%.32s/%.64s[%.64s] to the mca link table", r->context, r->server, r->device, r->property);
    return r;
}

// Adding an id twice makes no second node: a cancelled one is revived and nDependents stays as it
// is. The result is 0 in every case, even when allocation fails.
int addDependentLinkToMca(McaLinkItem* record, int linkId)
{
    if (record == nullptr)
        return 0;
    for (McaDependent* d = record->dependents; d != nullptr; d = d->next) {
        if (d->linkId == linkId) {
            d->cancelled = 0;
            return 0;
        }
    }
    auto* d = new (std::nothrow) McaDependent{linkId, 0, 0, record->dependents};
    if (d == nullptr) {
        feclogEx(2, "no memory to allocate next mca link item !");
        return 0;
    }
    const ConTblEntry* e = conTblEntry(linkId);
    const int bound = e != nullptr ? parentLinkOf(e) : -1;
    // Remembers an earlier parent, in the encoding of parentLinkFor, so that revertArray can
    // restore the bond. A link without a parent, or one whose parent is already the array, gets 0.
    d->boundParent = bound >= 0 && bound != record->linkId ? parentLinkFor(bound) : 0;
    record->dependents = d;
    ++record->nDependents;
    msglog(0, "add %s dependent %s [%d] to MCA %s [%d]", d->boundParent ? "bound" : "unbound", keyOf(linkId), linkId,
           keyOf(record->linkId), record->linkId);
    return 0;
}

// Marks without unlinking, so a walk over the list stays valid. nDependents still counts the node;
// activeElements does not.
void cancelDependentLinkInMca(McaLinkItem* record, int linkId)
{
    for (McaDependent* d = record != nullptr ? record->dependents : nullptr; d != nullptr; d = d->next)
        if (d->linkId == linkId)
            d->cancelled = -1;
}

// Frees the node at once, so no walk may still be going to read it. One match is enough, as
// addDependentLinkToMca keeps ids unique.
void rmvDependentLinkFromMca(McaLinkItem* record, int linkId)
{
    if (record == nullptr)
        return;
    for (McaDependent** at = &record->dependents; *at != nullptr; at = &(*at)->next) {
        McaDependent* d = *at;
        if (d->linkId != linkId)
            continue;
        *at = d->next;
        delete d;
        --record->nDependents;
        msglog(0, "remove dependent %s [%d] from MCA %s [%d]", keyOf(linkId), linkId, keyOf(record->linkId),
               record->linkId);
        return;
    }
}

void movDpdToMca(ConTblEntry* link, McaLinkItem* record)
{
    if (link == nullptr || record == nullptr || WaitForMutex(hDpdLinkMutex, -1) != 0)
        return;
    for (DependentLink* n = link->dependents; n != nullptr;) {
        DependentLink* next = n->next;
        // Joins the array before parentLink is overwritten, so that the node records the link this
        // one depended on until now.
        addDependentLinkToMca(record, n->linkId);
        if (ConTblEntry* d = conTblEntry(n->linkId)) {
            d->parentLink = parentLinkFor(record->linkId);
            // The dependents read the same channel as the link they hung on, so they share its
            // element number.
            d->mcaElement = link->mcaElement;
            d->mcaLink = record;
        }
        delete n;
        n = next;
    }
    link->dependents = nullptr;
    ReleaseSystemMutex(hDpdLinkMutex);
}

int removeMcaLinkEntry(McaLinkItem* record)
{
    if (record == nullptr)
        return 0;
    msglog(0, "removing /%.32s/%.32s/%.64s[%.64s] from the mca link table", record->context, record->server,
           record->device, record->property);
    if (record->prev != nullptr)
        record->prev->next = record->next;
    else if (mcaLnkLst == record)
        mcaLnkLst = record->next;
    if (record->next != nullptr)
        record->next->prev = record->prev;
    // Entries that still point at the record are detached before it is freed; otherwise they would
    // keep a dangling mcaLink.
    for (int id = 0; id < nConnectionTableEntries; ++id) {
        ConTblEntry* e = conTblEntry(id);
        if (e == nullptr || e->mcaLink != record)
            continue;
        msglog(cc_code_failure, "late removal of mca link %d (element %d)", id, e->mcaElement);
        e->mcaLink = nullptr;
        e->mcaElement = 0;
    }
    while (McaDependent* d = record->dependents) {
        record->dependents = d->next;
        delete d;
    }
    delete record;
    return 0;
}

// Frees records and nodes only; unlike removeMcaLinkEntry it does not visit the connection table.
void rmvMcaLinkList()
{
    while (McaLinkItem* r = mcaLnkLst) {
        mcaLnkLst = r->next;
        while (McaDependent* d = r->dependents) {
            r->dependents = d->next;
            delete d;
        }
        delete r;
    }
}

void abandonMcaLinkList()
{
    mcaLnkLst = nullptr;
}

int putMcaValues(McaLinkItem* record, ConTblEntry* parent, ConTblEntry* element)
{
    // Turns the element number, counted from 1, into an index from 0: element 3 reads index 2.
    const int e = element->mcaElement - 1;
    const int S = GetFormatSize(parent->formatOut);
    element->receivedSize = 1;
    element->dataStamp = parent->dataStamp;
    element->sysStamp = parent->sysStamp;
    element->xferReason = parent->xferReason;
    element->dtimestamp = parent->dtimestamp;
    element->dtimestampUsec = parent->dtimestampUsec;
    element->dataStatus = parent->dataStatus;
    if (record == nullptr || !record->elevated) {
        // The channel in the element's own format: its buffer holds one element of that.
        const int size = GetFormatSize(element->formatOut);
        // The buffer must hold at least one value of the element's format, or nothing is
        // converted.
        if (size <= 0 || element->outputBytes < static_cast<std::uint32_t>(size))
            return -1;
        DTYPE out{1, element->formatOut, 0, 0, 0, 0, "", element->dataOut};
        std::memcpy(out.tag, element->strTagOut, sizeof out.tag);
        PutValuesFromAny(&out, parent->dataOut, parent->formatOut, 0, S, static_cast<int>(parent->sizeOut), e);
        return -1;
    }
    // An elevated array holds value and status together in each item. The item must have at least
    // 8 bytes, since the status may be read as a double from its end.
    if (S < 8 || e < 0 || static_cast<std::uint32_t>(e) >= parent->sizeOut || parent->dataOut == nullptr)
        return -1;
    std::vector<unsigned char> scratch(static_cast<std::size_t>(S));
    std::memcpy(scratch.data(), static_cast<const unsigned char*>(parent->dataOut) + static_cast<std::size_t>(e) * S,
                scratch.size());
    const bool asDouble = element->formatOut == fmt::double_;
    // The value fills the front of the item and the status its tail. A 16-byte item read as double
    // gives 8 value bytes and a status at offset 8; an 8-byte item in another format gives 4 and a
    // status at offset 4, while int16 takes just the first 2.
    std::size_t bytes = element->formatOut == fmt::int16 ? 2 : static_cast<std::size_t>(asDouble ? S - 8 : S - 4);
    if (bytes > element->outputBytes)
        bytes = element->outputBytes;  // never beyond the element's own buffer
    if (element->dataOut != nullptr)
        std::memcpy(element->dataOut, scratch.data(), bytes);
    // An error of the whole array outranks the status in the item, although the value has been
    // copied.
    if (parent->linkStatus != 0)
        return -1;
    int status;
    if (asDouble) {
        double d;
        std::memcpy(&d, scratch.data() + S - 8, sizeof d);
        status = static_cast<int>(d);
    } else {
        std::int32_t v;
        std::memcpy(&v, scratch.data() + S - 4, sizeof v);
        status = v;
    }
    // A status with the data flag set is not taken as the element's own; the parent's is used.
    if (status & dataWithStatus)
        return -1;
    element->statusSource = element->linkStatus;
    element->linkStatus = static_cast<std::int16_t>(status);
    GetErrorString(status, element->statusText);
    return 0;
}

// Holds hMcaLinkMutex from the first check to the end, so the element callbacks run with it held.
// A reset, or a timeout past the limit, dissolves the array and frees the record; any other code
// is distributed.
void _cbMcaXRef(int parentLinkId, int code, void* reference)
{
    auto* record = static_cast<McaLinkItem*>(reference);
    if (WaitForMutex(hMcaLinkMutex, -1) != 0)
        return;
    ConTblEntry* parent = conTblEntry(parentLinkId);
    if (record == nullptr) {
        if (vaskDebug || errorDebug)
            dbglog("callback cross reference to MCA table not valid");
    } else if (parent == nullptr || parent->mode == 0) {
        if (vaskDebug)
            dbglog("callback to canceled MCA link ignored");
    } else if (code == cc_reset_mca || (code == cc_link_timeout && parent->timeouts > maxTimeouts)) {
        if (code == cc_reset_mca)
            msglog(code, "received reset mca property signal for /%.32s/%.32s [%.64s]", record->context,
                   record->server, record->property);
        revertArray(record, parent, parentLinkId);
    } else {
        distribute(record, parent, code);
    }
    ReleaseSystemMutex(hMcaLinkMutex);
}

void closeMcaElement(ConTblEntry* link)
{
    ConTblEntry* parent = parentLinkOf(link) >= 0 ? conTblEntry(parentLinkOf(link)) : nullptr;
    // userRef is a record only if the parent's callback is _cbMcaXRef; for another parent the cast
    // would misread foreign data.
    auto* record = parent != nullptr && isMcaLinkCallback(parent->callback) ? static_cast<McaLinkItem*>(parent->userRef)
                                                                            : nullptr;
    // The successor joins the array before the closing link is cancelled, so activeElements below
    // still counts it and the parent stays open.
    if (WaitForMutex(hDpdLinkMutex, 3 * gSystemTick) == 0) {
        if (link->dependents != nullptr && parent != nullptr && parent->mode != 0)
            handOverElement(link, parent, record);
        ReleaseSystemMutex(hDpdLinkMutex);
    }
    if (record == nullptr)
        return;
    // A distribution that runs now only sees the mark; the node goes at its end.
    cancelDependentLinkInMca(record, link->linkId);
    link->parentLink = 0;
    // While other elements are active the marked node is left to dropCancelled, and so it is when
    // the mutex cannot be had in time.
    if (activeElements(record) > 0 || WaitForMutex(hMcaLinkMutex, 3 * gSystemTick) != 0)
        return;
    rmvDependentLinkFromMca(record, link->linkId);
    ReleaseSystemMutex(hMcaLinkMutex);
    // Tells a distributeTo further up the call stack that the node is gone and the walk must stop.
    link->mcaElement = -1;
    parent->isClosing = -1;
    parent->closeTime = nowSeconds();
}

// Yields -1 for a match and 0 otherwise, so callers test for nonzero.
int isMcaLinkCallback(LinkCallback callback)
{
    return reinterpret_cast<void (*)()>(callback) == reinterpret_cast<void (*)()>(_cbMcaXRef) ? -1 : 0;
}
