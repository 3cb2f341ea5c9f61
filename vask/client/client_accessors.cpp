// The accessors of a link's last result, by link id and by callback id.

#include "vask/client_accessors.h"

#include <cstdio>
#include <cstring>

#include "vask/client_linkdata.h"
#include "vask/client_notify.h"
#include "vask/client_relink.h"
#include "vask/client_wildcards.h"
#include "vask/client_settings.h"
#include "vask/errlist.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_system.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// The Fill functions copy this many bytes whatever the length of the text, so a caller's buffer
// must hold all 192.
constexpr int statusTextSize = 192;
// The heartbeat value with which finishLink in the attach marks a link's request to go out.
constexpr int sendMark = 0x3FFF;
constexpr int lastLinkError = -1;
constexpr const char* linkNotFound = "link not found";

// Valid ids run from 0 to nConnectionTableEntries - 1.
bool insideTable(int linkId)
{
    return linkId >= 0 && linkId < nConnectionTableEntries;
}

// Gives null both for an id outside the table and for a slot without an entry, so the accessors
// need a single test before reading.
ConTblEntry* link(int linkId)
{
    return insideTable(linkId) ? conTblEntry(linkId) : nullptr;
}

// The caller's view of a relinked link: what it asked for, converted into its buffer; a caller
// that gave none reads what the link holds.
bool convertedForItsCaller(const ConTblEntry* e)
{
    return e->reLnkItem != nullptr && e->callerBuffer != nullptr;
}

// Uses the same test as completedFormat, so that size and format describe the same buffer.
int completedSize(const ConTblEntry* e)
{
    return convertedForItsCaller(e) ? e->callerSize : static_cast<int>(e->receivedSize);
}

int completedFormat(const ConTblEntry* e)
{
    return convertedForItsCaller(e) ? e->callerFormat : e->formatOut;
}

// Joins whole seconds and microseconds: 10 and 500000 give 10.5.
double dataTime(const ConTblEntry* e)
{
    return e->dtimestamp + e->dtimestampUsec / 1e6;
}

// The longest name takes 197 characters (two fields of 32, two of 64 and five separators), which
// fits the callers' 256 bytes. An unknown link yields a constant text and leaves the buffer alone.
const char* linkName(char* buffer, std::size_t size, int linkId)
{
    const ConTblEntry* e = link(linkId);
    if (e == nullptr)
        return linkNotFound;
    std::snprintf(buffer, size, "/%.32s/%.32s/%.64s[%.64s]", e->context, e->expName, e->devName, e->prpName);
    return buffer;
}

} // namespace

// Searches the table for a link that carries the callback id and returns the first match, or -1.
// Several links may share an id, in which case the lowest slot wins.
int getLinkIdFromCallbackId(int callbackId)
{
    const int n = nConnectionTableEntries;
    for (int i = 0; i < n; ++i) {
        const ConTblEntry* e = conTblEntry(i);
        if (e == nullptr)
            continue;
        // Passes over entries that are idle: not in an active mode, without a parent and without
        // dependents. Their old callback ids must not match.
        if (!isActiveTransferMode(e->mode) && parentLinkOf(e) < 0 && e->dependents == nullptr)
            continue;
        if (e->wcItem != nullptr && e->wcItem->cbId == callbackId)
            return i;
        // ownCbId is set by the attach when the caller supplied an id; without it callbackId
        // merely repeats the link id, which is handled after the loop.
        if (!e->noQueue && e->ownCbId && e->callbackId == callbackId)
            return i;
    }
    // A link attached without a callback id uses its link id instead. So 7 with no match above
    // returns 7 if slot 7 has no id of its own, and -1 otherwise.
    const ConTblEntry* own = link(callbackId);
    return own != nullptr && !own->ownCbId ? callbackId : -1;
}

// A negative id asks for the size of the last completion. Errors come back negated, so they cannot
// be taken for a size.
int GetCompletionDataSize(int linkId)
{
    if (linkId < 0)
        return LastCompletionDataSize;
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? completedSize(e) : -cc_invalid_link;
}

// The id is tested first because passing -1 on would return the last completion's size instead of
// an error.
int GetCompletionDataSizeFromCallbackId(int callbackId)
{
    const int id = getLinkIdFromCallbackId(callbackId);
    return id < 0 ? -cc_link_timeout : GetCompletionDataSize(id);
}

// A negative id means the last incoming link; if none is recorded, the stored type of the last
// completion is used.
int GetCompletionDataType(int linkId)
{
    if (linkId < 0) {
        const int last = LastIncomingLinkId;
        return last == -1 ? static_cast<int>(LastCompletionDataType) : GetCompletionDataType(last);
    }
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? completedFormat(e) : -cc_invalid_link;
}

// An unknown callback id is passed on as -1 and therefore gives the last incoming link's type,
// unlike the size above.
int GetCompletionDataTypeFromCallbackId(int callbackId)
{
    return GetCompletionDataType(getLinkIdFromCallbackId(callbackId));
}

// Returns the library's own text, not a copy: it can change with the link's next result.
// FillCompletionStatusString gives the caller a copy.
char* GetCompletionStatus(int linkId)
{
    if (linkId < 0)
        return gLastStatusString;
    ConTblEntry* e = link(linkId);
    return e != nullptr ? e->statusText : nullptr;
}

char* GetCompletionStatusFromCallbackId(int callbackId)
{
    const int id = getLinkIdFromCallbackId(callbackId);
    return id < 0 ? nullptr : GetCompletionStatus(id);
}

// Only -1 selects the last status here; other negative ids give cc_invalid_link.
int FillCompletionStatusString(int linkId, char* buffer)
{
    if (buffer == nullptr)
        return cc_argument_list_error;
    if (linkId == lastLinkError) {
        std::memcpy(buffer, gLastStatusString, statusTextSize);
        return 0;
    }
    const ConTblEntry* e = link(linkId);
    if (e == nullptr)
        return cc_invalid_link;
    std::memcpy(buffer, e->statusText, statusTextSize);
    return 0;
}

int FillCompletionStatusStringFromCallbackId(int callbackId, char* buffer)
{
    // Tested before the call, since -1 would otherwise copy the last status as if it belonged to
    // this callback id.
    const int id = getLinkIdFromCallbackId(callbackId);
    return id < 0 ? cc_invalid_link : FillCompletionStatusString(id, buffer);
}

// Tells three cases apart: a negative id gives the source of the last error, an id beyond the
// table gives -1, and a slot without an entry gives -cc_not_allocated.
int GetCompletionSource(int linkId)
{
    if (linkId < 0)
        return lastLnkErrSrc;
    if (!insideTable(linkId))
        return -1;
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? e->statusSource : -cc_not_allocated;
}

int GetCompletionSourceFromCallbackId(int callbackId)
{
    const int id = getLinkIdFromCallbackId(callbackId);
    return id < 0 ? -cc_link_timeout : GetCompletionSource(id);
}

// An unknown link gives 0.0, as does a link whose time stamp is still zero.
double GetCurrentDataTimeStamp(int linkId)
{
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? dataTime(e) : 0.0;
}

double GetCurrentDataTimeStampFromCallbackId(int callbackId)
{
    return GetCurrentDataTimeStamp(getLinkIdFromCallbackId(callbackId));
}

int GetCurrentLinkStatus(int linkId)
{
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? e->linkStatus : cc_invalid_link;
}

// The negative sign separates an unknown callback id from a link whose own status is
// cc_link_timeout, which is returned positive.
int GetCurrentLinkStatusFromCallbackId(int callbackId)
{
    const int id = getLinkIdFromCallbackId(callbackId);
    return id < 0 ? -cc_link_timeout : GetCurrentLinkStatus(id);
}

int GetCurrentDataStatus(int linkId)
{
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? e->dataStatus : cc_invalid_link;
}

int GetCurrentDataStatusFromCallbackId(int callbackId)
{
    const int id = getLinkIdFromCallbackId(callbackId);
    return id < 0 ? -cc_link_timeout : GetCurrentDataStatus(id);
}

// Refreshes only the stamps and the transfer flag; the caller's data pointer, format and size stay
// as they are.
int UpdateDataStampsFromLinkId(int linkId, DTYPE* dtype)
{
    const ConTblEntry* e = link(linkId);
    if (e == nullptr)
        return cc_invalid_index;
    if (dtype == nullptr)
        return cc_argument_list_error;
    dtype->timeStamp = dataTime(e);
    dtype->dataStamp = static_cast<std::int32_t>(e->dataStamp);
    dtype->sysStamp = static_cast<std::int32_t>(e->sysStamp);
    dtype->xferFlag = static_cast<std::uint16_t>(e->xferReason);
    return 0;
}

// An unknown callback id arrives as -1, finds no entry and returns cc_invalid_index.
int UpdateDataStampsFromCallbackId(int callbackId, DTYPE* dtype)
{
    return UpdateDataStampsFromLinkId(getLinkIdFromCallbackId(callbackId), dtype);
}

// A return of 0 says only that the link was found. How the link itself fared goes to status, which
// may be null.
int GetDataFromLinkId(int linkId, DTYPE* dtype, int* status)
{
    const ConTblEntry* e = link(linkId);
    if (e == nullptr)
        return cc_invalid_index;
    if (dtype == nullptr)
        return cc_argument_list_error;
    makeOutputDTYPEFromConTblEntry(e, dtype);
    if (status != nullptr)
        *status = e->linkStatus;
    return 0;
}

int GetDataFromCallbackId(int callbackId, DTYPE* dtype, int* status)
{
    return GetDataFromLinkId(getLinkIdFromCallbackId(callbackId), dtype, status);
}

// A negative id gives the system stamp kept for the whole client, so the callback variant below
// must catch -1 itself.
int GetSystemDataStamp(int linkId)
{
    if (linkId < 0)
        return gSystemDataStamp;
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? static_cast<int>(e->sysStamp) : -cc_invalid_link;
}

int GetSystemDataStampFromCallbackId(int callbackId)
{
    const int id = getLinkIdFromCallbackId(callbackId);
    return id < 0 ? -cc_link_timeout : GetSystemDataStamp(id);
}

// There is no client-wide value here: a negative id is simply an invalid link.
int GetDataStamp(int linkId)
{
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? static_cast<int>(e->dataStamp) : -cc_invalid_link;
}

int GetDataStampFromCallbackId(int callbackId)
{
    const int id = getLinkIdFromCallbackId(callbackId);
    return id < 0 ? -cc_link_timeout : GetDataStamp(id);
}

// Cut to 16 bits like the xferFlag of UpdateDataStampsFromLinkId. An unknown link gives 0, so 0
// does not prove that the link exists.
unsigned int GetTransferFlag(int linkId)
{
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? static_cast<std::uint16_t>(e->xferReason) : 0u;
}

unsigned int GetTransferFlagFromCallbackId(int callbackId)
{
    return GetTransferFlag(getLinkIdFromCallbackId(callbackId));
}

const char* GetLinkName(int linkId)
{
    // Each thread has its own buffer, so the name holds until the same thread calls this function
    // again.
    thread_local char buffer[256];
    return linkName(buffer, sizeof buffer, linkId);
}

const char* GetLinkNameFromCallbackId(int callbackId)
{
    // Separate from GetLinkName's buffer, so a caller can use one result of each function
    // together.
    thread_local char buffer[256];
    return linkName(buffer, sizeof buffer, getLinkIdFromCallbackId(callbackId));
}

int GetLinkQueueDepth(int linkId)
{
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? e->queueDepth : -cc_invalid_link;
}

// Null means either an unknown link or one attached without a reference.
void* GetLinkCallbackReference(int linkId)
{
    const ConTblEntry* e = link(linkId);
    return e != nullptr ? e->userRef : nullptr;
}

// Sends nothing itself: it sets the mark and returns, and a later request pass sends the link.
int ResubmitDataLink(int linkId)
{
    ConTblEntry* e = link(linkId);
    if (e == nullptr)
        return cc_invalid_link;
    e->heartbeat = sendMark;
    return 0;
}

// Writes up to 64 characters and a terminator, so the buffer needs 65 bytes. Without a buffer a
// shared constant text is returned.
char* GetLastLinkError(int code, char* buffer)
{
    static char nullError[] = "[null error string]";
    if (buffer == nullptr)
        return nullError;
    // This test must come before the sign is dropped, or -1 would turn into code 1. The stored
    // error may itself be negative, as a failed attach leaves it, and is then made positive below.
    if (code == lastLinkError)
        code = lastLnkErr;
    if (code < 0)
        code = -code;
    // Keeps the low 12 bits as the code: 0x1024 becomes 0x024. A code at or beyond numErr has no
    // table text, so the last status text is preferred when there is one.
    code &= 0xFFF;
    const char* text = code >= numErr && gLastStatusString[0] != '\0' ? gLastStatusString : cc2str(code);
    // The prefix follows the source of the last error, even when the caller passed another code.
    std::snprintf(buffer, 64 + 1, "%.3s: %.59s", lastLnkErrSrc ? "RMT" : "LCL", text);
    return buffer;
}
