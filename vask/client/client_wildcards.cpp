/*
 * Keeps one client link working when its name stands for several servers or devices.
 * assignWildcardLink ties the link to a record in a hash table, saves the caller's callback there
 * and usually puts wcSingleCallback in its place. Answers pass straight through to the caller
 * until one says the server cannot serve the wildcard; then one link is opened per listed device
 * and wcGroupCallback gathers their values. On a group server the member servers are linked at
 * once and wcMembersCallback joins their data. Both gatherings count answers in the record and
 * report through finishGathering. Records outlive their links for reuse and are freed by
 * flushWcLst.
 */
#include "vask/client_wildcards.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "vask/addrtbl.h"
#include "vask/client_attach.h"
#include "client_callback.h"
#include "client_cb_lock.h"
#include "vask/client_close.h"
#include "vask/client_groups.h"
#include "vask/client_notify.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"
#include "vask/toolkit_client.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

// Counts the records in wcTable: newRecord raises it and flushWcLst sets it back to zero.
// Releasing a link does not lower it, because the record stays listed. Zero also tells the
// callbacks to ignore their reference.
int nWildCardTableEntries = 0;

namespace {

using namespace vask::codes;
// At one of these codes wcMembersCallback closes the member's link before it counts the answer.
constexpr int cc_closing_codes[] = {2, 36, 77, 113};
namespace fmt = vask::fmt;
// A link whose members do the transfers is itself put in mode registered, while the mode the
// caller asked for is kept in the record.
constexpr int registered = 4, syncNotifyBit = 0x8000, groupedBit = 0x1000;
// Stored in the link's timeouts field until the first gathering is finished, which finishGathering
// then also reports to _cbExecLink.
constexpr std::int16_t firstAnswerAwaited = -1;  // 0xFFFF
constexpr int simpleFormatLimit = 525;
constexpr int maxGroupMembers = 64;
constexpr int deviceCountAccess = 257;
constexpr short deviceCountMs = 800;

// Buckets are chained through next with the newest record first. The table owns the records.
WildcardItem* wcTable[wcTableSize] = {};

int reduced(int format)
{
    // Maps the short and the long number of a format to the same value: 5 and 517 both give 517,
    // since 517 % 256 is 5.
    return 512 + format % 256;
}

unsigned bucketOf(const char* key)
{
    return ElfHash(key) % wcTableSize;
}

bool sameDescription(const DTYPE& a, const DTYPE* b, bool withData)
{
    // A missing description compares as an empty one, so a link without input matches only a
    // record without input. A result of -1 from dtypecmp is taken as equal.
    const DTYPE none{0, 0, 0, 0, 0, 0, "", nullptr};
    return dtypecmp(&a, b != nullptr ? b : &none, withData ? -1 : 0) == -1;
}

WildcardItem* recordOf(void* reference)
{
    // After flushWcLst the references still held by links point to freed records, so with an empty
    // table the reference counts as null.
    return nWildCardTableEntries > 0 ? static_cast<WildcardItem*>(reference) : nullptr;
}

void callCaller(WildcardItem* w, int code)
{
    if (hasSuppressedCallback(w->callback))
        return;
    // inCallback is written again after the callback returns, so the record must outlive the call:
    // a callback may release the link, which keeps the record, but must not flush the table.
    w->inCallback = -1;
    vask::runLinkCallback(w->callback, w->cbId, code, w->hasUserRef != 0, w->userRef);
    w->inCallback = 0;
}

void endSingleAnswer(WildcardItem* w, ConTblEntry* e)
{
    // The record stays in the table. With active at 0, servesAnotherLink no longer protects it and
    // another link of the same description may take it over.
    w->mode = 0;
    w->active = 0;
    if (e != nullptr)
        e->mode = 0;
}

bool allocateMembers(WildcardItem* w, int count, std::size_t valueBytes)
{
    // count must not be negative, as the cast to size_t would make it huge; both callers see to
    // that first. Names take 64 bytes each, zero filled, whatever the width of the source list.
    try {
        w->memberNames.assign(static_cast<std::size_t>(count) * 64, 0);
        w->memberStatus.assign(static_cast<std::size_t>(count), cc_call_not_ready);
        w->memberLinks.assign(static_cast<std::size_t>(count), -1);
        w->memberValues.assign(valueBytes, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

LinkCallback asLinkCallback(void (*callback)(int, int, void*))
{
    // The step through void (*)() is the form GCC accepts without a function type warning. The
    // same conversion is used wherever callbacks are compared, so the pointers match.
    return reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(callback));
}

// The member's link, or -1 with the member marked unattachable.
void attachMember(WildcardItem* w, int k, const char* name, const ConTblEntry* e, DTYPE* output,
                  void (*callback)(int, int, void*))
{
    DTYPE input = w->input;
    // The index k goes in as callback id and the record as user reference, which is how the
    // gathering callbacks know whose answer they hold. The mode comes from the record because the
    // wildcard link's own mode is already registered by now.
    const int id = _attachLink(name, e->prpName, output, w->input.elemCount > 0 ? &input : nullptr, e->access,
                               e->pollRate, asLinkCallback(callback), w->mode, k, w, -1);
    // The id is stored once the attach has returned, so a callback that runs during the attach
    // still finds -1 here.
    w->memberLinks[static_cast<std::size_t>(k)] = id;
    // This mark survives the resets between rounds, and wcAllowedPending counts it, so a gathering
    // does not wait for this member.
    if (id < 0)
        w->memberStatus[static_cast<std::size_t>(k)] = cc_link_error;
}

void closeMembers(WildcardItem* w)
{
    for (std::int32_t& id : w->memberLinks) {
        if (id >= 0)
            _closeLink(id);
        // Clearing the id makes a second call harmless.
        id = -1;
    }
}

// A group wildcard: the members from a record of the same key, else the group name server.
int groupMembers(WildcardItem* w, const WildcardItem* sameKey, const ConTblEntry* e)
{
    // A reused record keeps the member list of its earlier link, and the name server is not asked
    // again.
    if (w->count > 0)
        return w->count;
    int n = 0;
    char names[maxGroupMembers * 32] = {};
    if (sameKey != nullptr && sameKey != w && sameKey->count > 0) {
        n = sameKey->count < maxGroupMembers ? sameKey->count : maxGroupMembers;
        // The local list packs names 32 bytes apart while a record keeps them 64 apart, hence the
        // different strides here and in the copy back below.
        for (int k = 0; k < n; ++k)
            std::memcpy(names + k * 32, sameKey->memberNames.data() + k * 64, 32);
    } else {
        char context[33], group[33];
        std::snprintf(context, sizeof context, "%.32s", e->context);
        std::snprintf(group, sizeof group, "%.32s", e->expName);
        // n goes in as the room in names, 64 entries, and comes back as the number of members
        // found.
        n = maxGroupMembers;
        if (GetSystemGroupMembers(context, group, names, &n) != 0)
            n = 0;
    }
    if (n <= 0)
        return 0;
    // Every member gets room for the whole output, since one alone may fill it. For 100 elements
    // of 4 bytes and 3 members that is 400 bytes each, 1200 in all, at offsets 0, 400 and 800.
    // attachGroupMembers must compute the same size.
    const std::size_t perMember = std::size_t{e->sizeOut} * static_cast<std::size_t>(GetFormatSize(e->formatOut));
    if (!allocateMembers(w, n, perMember * static_cast<std::size_t>(n)))
        return -cc_out_of_local_memory;
    w->count = n;
    for (int k = 0; k < n; ++k)
        std::memcpy(w->memberNames.data() + k * 64, names + k * 32, 32);
    return n;
}

void attachGroupMembers(WildcardItem* w, const ConTblEntry* e)
{
    const std::size_t perMember = std::size_t{e->sizeOut} * static_cast<std::size_t>(GetFormatSize(e->formatOut));
    for (int k = 0; k < w->count; ++k) {
        w->memberStatus[static_cast<std::size_t>(k)] = cc_call_not_ready;
        char name[1 + 32 + 1 + 32 + 2 + 1];
        // The member's name takes the place of the group's as server, and the device becomes the
        // wildcard, so the member link is a wildcard link in turn.
        std::snprintf(name, sizeof name, "/%.32s/%.32s/*", e->context, w->memberNames.data() + k * 64);
        DTYPE out{e->sizeOut, e->formatOut, 0, 0, 0, 0, "", w->memberValues.data() + perMember * k};
        std::memcpy(out.tag, e->strTagOut, sizeof out.tag);
        attachMember(w, k, name, e, &out, wcMembersCallback);
    }
    w->pending = w->count;
}

// A member whose attach fails hears of it through its callback with the negated code while the
// wildcard is still being set up; the set-up marks that member 65 itself, so the report is no
// answer.
bool attachFailureReport(int code)
{
    return code < 0;
}

// Step 1 and 2 of every gathering: false while answers are still awaited.
bool takeAnswer(WildcardItem* w, int index, int code)
{
    // Only the first answer of a member in a round lowers pending; a repeated one just replaces
    // its status. The gathering is complete when no more are pending than there are members that
    // could not be attached.
    std::int32_t& status = w->memberStatus[static_cast<std::size_t>(index)];
    if (status == cc_call_not_ready)
        --w->pending;
    status = code;
    return w->pending <= wcAllowedPending(w);
}

void finishGathering(WildcardItem* w, ConTblEntry* e, int status, std::uint32_t filled, int code)
{
    // Sizes, states and text are set before the caller's callback runs, so that it can read them
    // from the link.
    e->receivedSize = filled;
    LastCompletionDataSize = static_cast<int>(filled);
    e->linkStatus = static_cast<std::int16_t>(status);
    e->dataStatus = static_cast<std::int16_t>(status);
    GetErrorString(status, e->statusText);
    callCaller(w, status);
    // Tested after the callback, which may have closed the link: releaseWildcardLink then has
    // cleared active.
    if (w->mode <= 1 || !w->active)
        endSingleAnswer(w, e);
    if (e->timeouts == firstAnswerAwaited) {
        // This passes on the code of the last answer, not the combined status the caller's
        // callback received.
        _cbExecLink(w->linkId, code);
        e->timeouts = 0;
    }
}

int memberFormatFor(int format, bool allDevices)
{
    // A format that carries a name holds a single value per device, so the device links fetch just
    // that value as a 4-byte float or integer, and fillDevice adds name and status. Other formats
    // are fetched as they are, or refused with -1 when they lie above the limit and the pattern is
    // not "*".
    switch (format) {
    case fmt::name16fltint:
    case fmt::ustring:
    case fmt::name16dbldbl:
    case fmt::name32dbldbl:
    case fmt::name64dbldbl:
        return fmt::float_;
    case fmt::name16intint:
        return fmt::int32;
    default:
        return format > simpleFormatLimit && !allDevices ? -1 : format;
    }
}

void failWildcard(WildcardItem* w, int linkId, int code)
{
    if (w != nullptr) {
        // The caller hears the failure before its link is closed. Without a record, only the log
        // gets the code.
        callCaller(w, code);
        w->mode = 0;
        w->active = 0;
        _closeLink(linkId);
    }
    msglog(code, "wildcard call cannot get device information : %.32s", cc2str(code));
}

// The server cannot serve the wildcard: one link per listed device. 0 or the failure's code.
int distributeDevices(WildcardItem* w, ConTblEntry* e, int linkId)
{
    // A heartbeat of 0 makes the connection watchdog pass over this link: from here on its device
    // links are the ones that can time out.
    e->heartbeat = 0;
    // Kept before the link's mode is overwritten, since the device links are attached with it. A
    // mode already cleared counts as 1, a single call.
    w->mode = e->mode != 0 ? e->mode : 1;
    e->mode = registered;
    char prefix[1 + 32 + 1 + 32 + 1] = "";
    if (e->context[0] != '\0')
        std::snprintf(prefix, sizeof prefix, "/%.32s/%.32s", e->context, e->expName);
    else
        std::snprintf(prefix, sizeof prefix, "%.32s", e->expName);
    char pattern[65];
    std::snprintf(pattern, sizeof pattern, "%.64s", e->devName);
    char query[64 + 1 + 64 + 1];
    std::snprintf(query, sizeof query, "%.64s/%.64s", prefix, pattern);

    std::int32_t devices = 0;
    DTYPE countOut{1, fmt::int32, 0, 0, 0, 0, "", &devices};
    // The count is fetched first because the buffers for names and values are sized by it.
    int cc = ExecLinkEx(query, "NDEVICES", &countOut, nullptr, deviceCountAccess, deviceCountMs);
    if (cc != 0)
        return cc;
    if (devices < 0)
        devices = 0;  // a negative count lists nothing
    // A default format is settled as float on both the link and the record, so that the device
    // links and wcGroupCallback work with the same element size.
    if (reduced(e->formatOut) == fmt::default_) {
        e->formatOut = fmt::float_;
        w->output.format = fmt::float_;
    }
    const int outFormat = reduced(w->output.format);
    const int memberFormat = memberFormatFor(outFormat, std::strcmp(pattern, "*") == 0);
    if (memberFormat < 0)
        return cc_illegal_format;
    const std::size_t size = static_cast<std::size_t>(GetFormatSize(memberFormat));
    if (!allocateMembers(w, devices, size * static_cast<std::size_t>(devices)))
        return cc_out_of_client_memory;
    int listed = devices;
    // Room for no device is the listing's own error (25), not a missing buffer.
    char noRoom[64];
    char* names = devices > 0 ? w->memberNames.data() : noRoom;
    // An input of exactly one int32 is handed to the listing as its argument; with any other input
    // the plain device list is asked for.
    cc = e->sizeIn == 1 && reduced(e->formatIn) == fmt::int32 && e->dataIn != nullptr
             ? GetWildcardDevices(prefix, *static_cast<const std::int32_t*>(e->dataIn), names, &listed)
             : GetSystemDevices(prefix, nullptr, names, &listed);
    if (cc != 0)
        return cc;
    // Both counts are set before the first attach: a callback running inside the loop is dropped
    // if its index is not below count, and its answer must lower a pending that is already right.
    w->count = listed;
    w->pending = listed;
    for (int k = 0; k < listed; ++k) {
        w->memberStatus[static_cast<std::size_t>(k)] = cc_call_not_ready;
        char name[67 + 1 + 64 + 1];
        std::snprintf(name, sizeof name, "%.67s/%.64s", prefix, w->memberNames.data() + k * 64);
        DTYPE out{1, static_cast<std::int16_t>(memberFormat), 0, 0, 0, 0, "", w->memberValues.data() + size * k};
        attachMember(w, k, name, e, &out, wcGroupCallback);
    }
    e->wcItem = w;
    e->timeouts = firstAnswerAwaited;
    (void)linkId;
    return 0;
}

void putName(unsigned char* at, const char* name, std::size_t width)
{
    std::memset(at, 0, width);
    // At most 64 bytes are read, because a stored name of full length has no terminator. A name
    // that fills the width has none in the output either.
    std::memcpy(at, name, strnlen(name, width < 64 ? width : 64));
}

// One device's element of the collected output; false when the format cannot be distributed.
void fillDevice(const WildcardItem* w, int k, unsigned char* at, int format, std::size_t L)
{
    // The stride of 4 rests on memberFormatFor, which gives the named formats 4-byte values.
    const unsigned char* value = w->memberValues.data() + static_cast<std::size_t>(k) * 4;
    const std::int32_t status = w->memberStatus[static_cast<std::size_t>(k)];
    const char* name = w->memberNames.data() + static_cast<std::size_t>(k) * 64;
    std::memset(at, 0, L);
    switch (format) {
    case fmt::ustring:
        // Status at byte 0, value at 4, bytes 8 to 15 left zero, and the name from 16 to the end
        // of the element.
        std::memcpy(at, &status, 4);
        std::memcpy(at + 4, value, 4);
        putName(at + 16, name, L - 16);
        break;
    case fmt::name16fltint:
    case fmt::name16intint:
        // The name takes all but the last 8 bytes: in an element of 24 bytes it has 0 to 15, the
        // value 16 to 19 and the status 20 to 23.
        putName(at, name, L - 8);
        std::memcpy(at + L - 8, value, 4);
        std::memcpy(at + L - 4, &status, 4);
        break;
    default: {  // the three name-double-double formats
        // The value was fetched as float and is widened here, as is the status, because the
        // element ends in two doubles.
        float f;
        std::memcpy(&f, value, 4);
        const double v = f, s = status;
        putName(at, name, L - 16);
        std::memcpy(at + L - 16, &v, 8);
        std::memcpy(at + L - 8, &s, 8);
    }
    }
}

bool namedFormat(int format)
{
    // These must stay the formats that memberFormatFor reduces to a single value and that
    // fillDevice lays out; a format added in one place needs the other two.
    return format == fmt::name16fltint || format == fmt::ustring || format == fmt::name16intint ||
           format == fmt::name16dbldbl || format == fmt::name32dbldbl || format == fmt::name64dbldbl;
}

void freeRecord(WildcardItem* w)
{
    delete w;
}

} // namespace

WildcardItem* getWcLstItemWithKey(const char* context, const char* server, const char* device, const char* property)
{
    if (nWildCardTableEntries == 0)
        return nullptr;
    char key[linkKeySize];
    makeLinkKey(key, context, server, device, property);
    // Descriptions are not compared, so of several records with this key the newest is returned.
    for (WildcardItem* w = wcTable[bucketOf(key)]; w != nullptr; w = w->next)
        if (strncasecmp(w->key, key, linkKeySize) == 0)
            return w;
    return nullptr;
}

WildcardItem* getWcLstItem(const char* context, const char* server, const char* device, const char* property,
                           const DTYPE* output, const DTYPE* input)
{
    if (nWildCardTableEntries == 0)
        return nullptr;
    char key[linkKeySize];
    makeLinkKey(key, context, server, device, property);
    // The input is compared with its data, the output without: calls that differ only in their
    // output buffer share a record, calls with different input values do not.
    for (WildcardItem* w = wcTable[bucketOf(key)]; w != nullptr; w = w->next)
        if (strncasecmp(w->key, key, linkKeySize) == 0 && sameDescription(w->output, output, false) &&
            sameDescription(w->input, input, true))
            return w;
    return nullptr;
}

namespace {

WildcardItem* newRecord(const char* context, const char* server, const char* device, const char* property,
                        const DTYPE* output, const DTYPE* input)
{
    auto* w = new (std::nothrow) WildcardItem{};
    if (w == nullptr) {
        msglog(cc_out_of_local_memory, "appendWcLst: out of memory");
        return nullptr;
    }
    makeLinkKey(w->key, context, server, device, property);
    w->linkId = -1;
    if (output != nullptr)
        w->output = *output;
    if (input != nullptr) {
        w->input = *input;
        const std::size_t bytes = std::size_t{input->elemCount} * static_cast<std::size_t>(GetFormatSize(input->format));
        // The record keeps its own copy of the input, which assignWildcardLink then uses in place
        // of the caller's buffer.
        if (input->data != nullptr && bytes > 0) {
            const auto* from = static_cast<const unsigned char*>(input->data);
            w->inputData.assign(from, from + bytes);
        }
    }
    const unsigned b = bucketOf(w->key);
    w->next = wcTable[b];
    wcTable[b] = w;
    ++nWildCardTableEntries;
    msglog(0, "append %.192s to the wildcard link list", w->key);
    if (gIsRunningAsServer)
        feclog("append %.192s to the wildcard link list", w->key);
    return w;
}

// A record that still serves another running link keeps that link's caller: taken over, the
// other caller would never hear its answer.
bool servesAnotherLink(const WildcardItem* w, int linkId)
{
    // A finished or released record is free, as is one already held by the asking link. Otherwise
    // the other link must still point back to this record and not be cancelled for it to count as
    // taken.
    if (!w->active || w->linkId < 0 || w->linkId == linkId || w->linkId >= nConnectionTableEntries)
        return false;
    const ConTblEntry* other = conTblEntry(w->linkId);
    return other != nullptr && other->wcItem == w &&
           (other->mode & vask::transfer::modeMask) != vask::transfer::cancel;
}

// The record of the link's names and descriptions that no other link holds, else a new one.
WildcardItem* recordForLink(int linkId, const char* context, const char* server, const char* device,
                            const char* property, const DTYPE* output, const DTYPE* input)
{
    char key[linkKeySize];
    makeLinkKey(key, context, server, device, property);
    // Unlike getWcLstItem, the search goes on past a matching record that is in use, so several
    // records with equal key and descriptions can exist.
    for (WildcardItem* w = wcTable[bucketOf(key)]; w != nullptr; w = w->next)
        if (strncasecmp(w->key, key, linkKeySize) == 0 && sameDescription(w->output, output, false) &&
            sameDescription(w->input, input, true) && !servesAnotherLink(w, linkId))
            return w;
    return newRecord(context, server, device, property, output, input);
}

} // namespace

WildcardItem* appendWcLst(const char* context, const char* server, const char* device, const char* property,
                          const DTYPE* output, const DTYPE* input)
{
    if (WildcardItem* found = getWcLstItem(context, server, device, property, output, input))
        return found;
    return newRecord(context, server, device, property, output, input);
}

int assignWildcardLink(int linkId)
{
    ConTblEntry* e = linkId >= 0 && linkId < nConnectionTableEntries ? conTblEntry(linkId) : nullptr;
    if (e == nullptr)
        return cc_invalid_link;
    if (e->mode & groupedBit)
        return cc_illegal_mode;
    // Cleared before the mode is copied to the record, so the member links are attached without
    // this bit too.
    e->mode &= static_cast<std::uint16_t>(~syncNotifyBit);
    DTYPE out{e->sizeOut, e->formatOut, 0, 0, 0, 0, "", e->dataOut};
    std::memcpy(out.tag, e->strTagOut, sizeof out.tag);
    DTYPE in{e->sizeIn, e->formatIn, 0, 0, 0, 0, "", e->dataIn};
    std::memcpy(in.tag, e->strTagIn, sizeof in.tag);
    char context[33], server[33], device[65], property[65];
    std::snprintf(context, sizeof context, "%.32s", e->context);
    std::snprintf(server, sizeof server, "%.32s", e->expName);
    std::snprintf(device, sizeof device, "%.64s", e->devName);
    std::snprintf(property, sizeof property, "%.64s", e->prpName);
    // Callbacks read the record and the link's callback fields under the link-callback mutex,
    // maybe in another caller's client cycle.
    const LinkCallbackHold notification(-1);
    // Looked up before recordForLink, which may put a new, still empty record at the head of the
    // bucket; that one would then be found instead of the record whose member list can be reused.
    WildcardItem* sameKey = getWcLstItemWithKey(context, server, device, property);
    WildcardItem* w = recordForLink(linkId, context, server, device, property, &out, &in);
    if (w == nullptr)
        return cc_out_of_local_memory;
    if (!w->inputData.empty())
        w->input.data = w->inputData.data();
    // The link counts as a group wildcard when its front end is the one named GENS.
    const bool onGroupServer = e->fecIdx >= 0 && e->fecIdx < numFecTblEntries && FecTbl != nullptr &&
                               strncasecmp(FecTbl[e->fecIdx].fecName, "GENS", sizeof FecTbl[0].fecName) == 0;
    w->group = onGroupServer ? -1 : 0;
    w->mode = e->mode;
    w->linkId = linkId;
    if (w->group) {
        e->mode = registered;
        e->heartbeat = 3;
        e->timeouts = firstAnswerAwaited;
        const int members = groupMembers(w, sameKey, e);
        // groupMembers returns an error as a negated code to keep it apart from a member count.
        if (members < 0)
            return -members;
        // With no members found, the link gets wcSingleCallback below like a wildcard on an
        // ordinary server.
        if (members == 0)
            w->group = 0;
        else
            attachGroupMembers(w, e);
    }
    w->active = -1;
    w->linkId = linkId;
    // The caller's callback, id and reference must be saved before they are replaced below; they
    // are what callCaller uses and what flushWcLst puts back.
    w->cbId = e->callbackId;
    w->callback = e->callback;
    w->hasUserRef = static_cast<std::int8_t>(e->hasUserRef);
    w->userRef = e->userRef;
    // A member link of a group wildcard comes through here itself. It keeps wcMembersCallback with
    // its index and its parent's record, or its answers would not reach the parent's gathering.
    if (!w->group && e->callback != asLinkCallback(wcMembersCallback)) {
        e->callbackId = linkId;
        e->userRef = w;
        e->callback = asLinkCallback(wcSingleCallback);
    }
    e->hasUserRef = -1;
    e->noQueue = -1;
    e->wcItem = w;
    return 0;
}

int wcAllowedPending(const WildcardItem* record)
{
    // Members that could not be attached stay in pending for good. With 5 members of which 2
    // failed, pending starts at 5 and the round is complete at 2, after three answers.
    int n = 0;
    for (std::int32_t status : record->memberStatus)
        if (status == cc_link_error)
            ++n;
    return n;
}

void wcSingleCallback(int linkId, int code, void* reference)
{
    WildcardItem* w = recordOf(reference);
    ConTblEntry* e = conTblEntry(linkId);
    if (w == nullptr || w->linkId < 0 || e == nullptr || e->wcItem == nullptr) {
        failWildcard(nullptr, linkId, cc_code_failure);
        return;
    }
    // Only these two codes mean that the server cannot answer for the wildcard itself; any other
    // result, errors included, goes to the caller as it is.
    if (code != cc_illegal_property && code != cc_data_not_local) {
        callCaller(w, code);
        if (w->mode <= 1)
            endSingleAnswer(w, e);
        return;
    }
    // On success the caller is not called here: it hears from wcGroupCallback once the devices
    // have answered.
    const int cc = distributeDevices(w, e, linkId);
    if (cc != 0)
        failWildcard(w, linkId, cc);
}

void wcMembersCallback(int index, int code, void* reference)
{
    WildcardItem* w = recordOf(reference);
    if (w == nullptr || w->linkId < 0 || index < 0 || index >= w->count || attachFailureReport(code))
        return;
    ConTblEntry* e = conTblEntry(w->linkId);
    if (e == nullptr)
        return;
    for (int closing : cc_closing_codes)
        if (code == closing && w->memberLinks[static_cast<std::size_t>(index)] >= 0)
            _closeLink(w->memberLinks[static_cast<std::size_t>(index)]);
    if (!takeAnswer(w, index, code))
        return;
    const std::size_t size = static_cast<std::size_t>(GetFormatSize(e->formatOut));
    std::uint32_t filled = 0;
    int status = code;
    // The members' data are laid end to end in list order. With room for 10 elements and three
    // members of 4, the third is cut to 2 and the loop ends at 10.
    for (int k = 0; k < w->count && filled < e->sizeOut; ++k) {
        const int id = w->memberLinks[static_cast<std::size_t>(k)];
        const ConTblEntry* m = id >= 0 ? conTblEntry(id) : nullptr;
        if (w->memberStatus[static_cast<std::size_t>(k)] == cc_link_error || m == nullptr)
            continue;
        // filled counts elements of the link's own format, so data of another format could not be
        // placed at the right offset.
        if (m->formatOut != e->formatOut) {
            status = cc_code_failure;
            break;
        }
        // A member fills at most the room that is left.
        const std::uint32_t room = e->sizeOut - filled;
        const std::uint32_t n = m->receivedSize < room ? m->receivedSize : room;
        if (e->dataOut != nullptr && m->dataOut != nullptr && n > 0)
            std::memcpy(static_cast<unsigned char*>(e->dataOut) + filled * size, m->dataOut, n * size);
        filled += n;
        // The joined output ends up with the stamps of the last member copied.
        e->dtimestamp = m->dtimestamp;
        e->dtimestampUsec = m->dtimestampUsec;
        e->dataStamp = m->dataStamp;
        e->sysStamp = m->sysStamp;
    }
    w->pending = w->count;
    // One good member makes the whole result good, except after a format mismatch. The statuses
    // are read before being reset for the next round, in which each member's next answer counts
    // again.
    for (std::int32_t& s : w->memberStatus) {
        if (s == 0)
            status = status == cc_code_failure ? status : 0;
        if (s != cc_link_error)
            s = cc_call_not_ready;
    }
    finishGathering(w, e, status, filled, code);
}

void wcGroupCallback(int index, int code, void* reference)
{
    WildcardItem* w = recordOf(reference);
    if (w == nullptr || w->linkId < 0 || index < 0 || index >= w->count || attachFailureReport(code))
        return;
    ConTblEntry* e = conTblEntry(w->linkId);
    if (e == nullptr || !takeAnswer(w, index, code))
        return;
    const int format = reduced(w->output.format);
    const std::size_t L = static_cast<std::size_t>(GetFormatSize(format));
    const bool allDevices = strncmp(e->devName, "*", sizeof e->devName) == 0;
    auto* out = static_cast<unsigned char*>(e->dataOut);
    std::uint32_t filled = 0;
    int status = code;
    bool good = false;
    for (int k = 0; k < w->count; ++k) {
        std::int32_t& s = w->memberStatus[static_cast<std::size_t>(k)];
        // A device that refused the property or format gets no element, so the output has no gap
        // for it.
        if (s == cc_illegal_format || s == cc_illegal_property)
            continue;
        if (!namedFormat(format) && (format > simpleFormatLimit || !allDevices)) {
            s = cc_illegal_format;
            if (w->memberLinks[static_cast<std::size_t>(k)] >= 0)
                _closeLink(w->memberLinks[static_cast<std::size_t>(k)]);
            continue;
        }
        // Noted before the room is checked, so a good device that no longer fits still makes the
        // result good.
        if (s == 0)
            good = true;
        if (filled >= e->sizeOut || out == nullptr)
            continue;
        if (namedFormat(format))
            fillDevice(w, k, out + filled * L, format, L);
        else
            std::memcpy(out + filled * L, w->memberValues.data() + static_cast<std::size_t>(k) * L, L);
        ++filled;
    }
    if (good)
        status = 0;
    // The next round expects the devices that were given an element. Those that could not be
    // attached are among them, with their error as status, and wcAllowedPending makes up for them.
    w->pending = static_cast<std::int32_t>(filled);
    for (std::int32_t& s : w->memberStatus)
        if (s != cc_illegal_format && s != cc_illegal_property && s != cc_link_error)
            s = cc_call_not_ready;
    timespec now{};
    // The values come from several devices, so the collected output is stamped with the time of
    // gathering.
    clock_gettime(CLOCK_REALTIME, &now);
    e->dtimestamp = static_cast<std::uint32_t>(now.tv_sec);
    e->dtimestampUsec = static_cast<std::uint32_t>(now.tv_nsec / 1000);
    finishGathering(w, e, status, filled, code);
}

int flushWcLst()
{
    if (nWildCardTableEntries == 0)
        return 0;
    if (vaskDebug)
        dbglog("flush the wilcdard link list (%d entries)", nWildCardTableEntries);
    for (WildcardItem*& head : wcTable) {
        while (WildcardItem* w = head) {
            head = w->next;
            if (w->group)
                closeMembers(w);
            if (ConTblEntry* e = w->linkId >= 0 && w->linkId < nConnectionTableEntries ? conTblEntry(w->linkId)
                                                                                        : nullptr) {
                // The link goes back to the caller's own callback and reference, since the record
                // that wcSingleCallback would need is about to be freed.
                e->callback = w->callback;
                e->userRef = w->userRef;
                e->hasUserRef = w->hasUserRef;
                e->wcItem = nullptr;
                if (w->group)
                    e->dataOut = w->output.data;
            }
            freeRecord(w);
        }
    }
    nWildCardTableEntries = 0;
    // Links other than the one a record names may still point to it, so the pointer is cleared
    // throughout the table.
    for (int id = 0; id < nConnectionTableEntries; ++id)
        if (ConTblEntry* e = conTblEntry(id))
            e->wcItem = nullptr;
    return 0;
}

int dumpWcList()
{
    ttyoutput(" Current Wildcard Table\n");
    for (const WildcardItem* head : wcTable) {
        for (const WildcardItem* w = head; w != nullptr; w = w->next) {
            // These records belong to member links, whose servers are already listed under their
            // group.
            if (w->callback == asLinkCallback(wcMembersCallback))
                continue;
            ttyoutput("%.192s (output %d %s, input %d %s) : %s\n", w->key, w->output.elemCount,
                      GetFormatAsString(w->output.format), w->input.elemCount, GetFormatAsString(w->input.format),
                      w->active ? "active" : "not active");
            if (w->count <= 0)
                continue;
            ttyoutput(w->group ? "  members:\n" : "  distributed devices:\n");
            for (int k = 0; k < w->count; ++k)
                ttyoutput(w->group ? "  %.32s\n" : "  %.64s\n", w->memberNames.data() + k * 64);
        }
    }
    return 0;
}

int isWildcardLinkCallback(LinkCallback callback)
{
    // Returns -1 for a callback installed by the wildcard handling and 0 for a caller's own or
    // none.
    return callback != nullptr && (callback == asLinkCallback(wcSingleCallback) ||
                                   callback == asLinkCallback(wcMembersCallback) ||
                                   callback == asLinkCallback(wcGroupCallback))
               ? -1
               : 0;
}

int releaseWildcardLink(ConTblEntry* link)
{
    WildcardItem* w = link->wcItem;
    // The link lets go of the record first; the record itself stays in the table with its member
    // names, for a later link. With linkId at -1, late callbacks that still carry it are dropped.
    link->wcItem = nullptr;
    if (w == nullptr)
        return 0;
    const bool hadMembers = w->count > 0;
    closeMembers(w);
    w->linkId = -1;
    w->active = 0;
    return hadMembers ? -1 : 0;
}
