/*
 * Keeps the client's connection table: an array of atomic slots, each empty or pointing to a
 * heap-allocated link entry. createConnectionTable must run before assignConTblMemory can fill a
 * slot; lookups go through conTblEntry without a lock. When an index passes the capacity, a longer
 * array is published and the old one retired under hLinkTblMutex, while the entries keep their
 * addresses. Entries are emptied and reused in place until freeConnectionTable deletes them. The
 * rest works on single entries (device name, block sizes, link key, trace, row copy) or holds
 * process-wide client settings.
 */
#include "vask/client_contbl.h"
#include "vask/client_recv.h"
#include "vask/client_relink.h"

#include <sched.h>
#include <sys/socket.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "client_contbl_abandon.h"
#include "runtime/fixed_text.h"
#include "vask/addrtbl.h"
#include "client_dependents.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;

// The length travels with its slots, so a reader that loads one pointer gets a matching pair and
// can check an index without the mutex, even while a growth replaces the array.
struct ConTblArray {
    // The trailing parentheses value-initialize the slots, so a new array starts with empty slots.
    // A failed allocation leaves slots null instead of throwing, and makeArray checks for that.
    explicit ConTblArray(int n) : length(n), slots(new (std::nothrow) ConTblSlot[static_cast<std::size_t>(n)]()) {}
    const int length;
    std::unique_ptr<ConTblSlot[]> slots;
};

// Arrays replaced by growth; lock-free readers may still hold them, so they live until the
// table is freed. Guarded by hLinkTblMutex.
std::vector<ConTblArray*>& retiredArrays()
{
    static std::vector<ConTblArray*> arrays;
    return arrays;
}

std::atomic<ConTblArray*> currentArray{nullptr};

ConTblArray* makeArray(int length)
{
    auto* array = new (std::nothrow) ConTblArray(length);
    // The object itself may be allocated while its slots are not; such a half-made array is
    // dropped, so callers have one null check for both failures.
    if (array != nullptr && array->slots == nullptr) {
        delete array;
        return nullptr;
    }
    return array;
}

// Grows the slot array to at least length slots under hLinkTblMutex; 0 or 51.
int growArray(int length)
{
    // A relaxed load is enough here, as the array is replaced by growth only under the mutex the
    // caller holds.
    ConTblArray* old = currentArray.load(std::memory_order_relaxed);
    // No table yet, or an array already long enough, counts as success. The second happens when
    // the capacity was lowered and is raised again: the array never shrank.
    if (old == nullptr || length <= old->length)
        return 0;
    ConTblArray* grown = makeArray(length);
    if (grown == nullptr)
        return cc_out_of_client_memory;
    // Only the pointers are copied. The entries stay where they are, so an entry address obtained
    // before the growth stays good after it.
    for (int i = 0; i < old->length; ++i)
        grown->slots[i].store(old->slots[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    // The release store makes the copied slots visible to a reader that acquires the new pointer;
    // published before the copy, the array would show existing links as empty slots.
    currentArray.store(grown, std::memory_order_release);
    conTbl.store(grown->slots.get(), std::memory_order_release);
    retiredArrays().push_back(old);
    sched_yield();
    return 0;
}

// Frees what an entry owns but not the entry. The freed pointers are set to null and
// bytesAllocated to 0, so a second call on the same entry does not free these buffers twice.
void releaseEntryBuffers(ConTblEntry* e)
{
    // The name-server entry carries the requesting caller's own buffers.
    if (e == connNameServer) {
        // With the pointers cleared and the size at 0, the frees below pass over the caller's
        // buffers.
        e->dataIn = e->dataOut = nullptr;
        e->bytesAllocated = 0;
    }
    freeDependentList(e);
    releaseFlushedRelink(e);
    // A nonzero bytesAllocated marks dataOut as the entry's own allocation; at 0 the buffer
    // belongs to somebody else and is only forgotten.
    if (e->bytesAllocated != 0)
        std::free(e->dataOut);
    std::free(e->dataIn);
    std::free(e->blockBuffer);
    std::free(e->blockMap);
    std::free(e->lastData);
    std::free(e->adjustableBuffer);
    std::free(e->tolerance);
    std::free(e->devNameTail);
    e->dataOut = e->dataIn = e->blockBuffer = e->lastData = e->adjustableBuffer = nullptr;
    e->callerBuffer = nullptr;
    e->callerFormat = 0;
    e->callerSize = 0;
    e->blockMap = nullptr;
    e->blockBufferBytes = 0;
    freeDeliveryQueue(e);
    e->tolerance = nullptr;
    e->devNameTail = nullptr;
    e->bytesAllocated = 0;
}

} // namespace

std::atomic<ConTblSlot*> conTbl{nullptr};
// The limit for indexes, not the length of the array: lowering it leaves the array as it is, so
// the array may be longer.
int gConTblCapacity = defaultConTblCapacity;
std::atomic<int> nConnectionTableEntries{0};
std::atomic<unsigned> gLinkSendMarks{0};
std::atomic<unsigned> gLinkNotifyMarks{0};
std::atomic<unsigned> gLinkModeChanges{0};
// Nonzero means allowed, so the table grows by default.
int gAllowAutoGrowConnectionTable = -1;

char gUserType[8 + 1] = "R5CLIENT";
int useConnectedSockets = 0;
int allowCommonLinks = -1;
int MaxNumGlobals = 100;
int GlbTblCapacity = 100;

// Uses the capacity set so far, so a SetConnectionTableCapacity call made earlier decides the
// first array's length. A second call keeps the existing table and returns 0.
int createConnectionTable()
{
    if (currentArray.load(std::memory_order_acquire) != nullptr)
        return 0;
    ConTblArray* array = makeArray(gConTblCapacity);
    if (array == nullptr)
        return cc_out_of_client_memory;
    currentArray.store(array, std::memory_order_release);
    conTbl.store(array->slots.get(), std::memory_order_release);
    return 0;
}

void freeConnectionTable()
{
    WaitForMutex(hLinkTblMutex, -1);
    // Both published pointers are cleared before the first entry is deleted, so a lookup that
    // starts from here on finds no table instead of an entry being freed.
    ConTblArray* array = currentArray.exchange(nullptr);
    conTbl.store(nullptr);
    if (array != nullptr) {
        for (int i = 0; i < array->length; ++i) {
            ConTblEntry* e = array->slots[i].exchange(nullptr);
            if (e == nullptr)
                continue;
            // This has to come before connNameServer is cleared: releaseEntryBuffers compares
            // against it to recognize the entry whose data buffers belong to a caller.
            releaseEntryBuffers(e);
            if (e == connNameServer)
                connNameServer = nullptr;
            delete e;
        }
        delete array;
    }
    // The slots of a retired array point to entries that were copied into its successor and are
    // deleted through the current array, so only the arrays themselves are freed here.
    for (ConTblArray* old : retiredArrays())
        delete old;
    retiredArrays().clear();
    nConnectionTableEntries = 0;
    ReleaseSystemMutex(hLinkTblMutex);
}

void abandonConnectionTable()
{
    currentArray.store(nullptr);
    conTbl.store(nullptr);
    connNameServer = nullptr;
    nConnectionTableEntries = 0;
    // Builds an empty vector over the old one without running its destructor, which would read and
    // free a state that may have been caught in the middle of a change.
    new (&retiredArrays()) std::vector<ConTblArray*>();
}

// Index 0 is left alone, as are indexes outside the array and empty slots. The slot pointer does
// not change.
void emptyConTblEntry(int index)
{
    ConTblArray* array = currentArray.load(std::memory_order_acquire);
    if (array == nullptr || index < 1 || index >= array->length)
        return;
    if (ConTblEntry* e = array->slots[index].load(std::memory_order_acquire)) {
        releaseEntryBuffers(e);
        // Destroying and rebuilding at the same address returns the fields to their initial values
        // while pointers to the entry keep pointing to an entry.
        e->~ConTblEntry();
        new (e) ConTblEntry();
    }
}

// Checks against the length of the array it has loaded, not gConTblCapacity, so the test and the
// access agree even if a growth happens in between. Null means no table, an index out of range or
// an empty slot.
ConTblEntry* conTblEntry(int index)
{
    const ConTblArray* array = currentArray.load(std::memory_order_acquire);
    if (array == nullptr || index < 0 || index >= array->length)
        return nullptr;
    return array->slots[index].load(std::memory_order_acquire);
}

// Differs from conTblEntry in waiting for a growth or a release of the table to finish, and in
// using the capacity as its limit. The mutex covers the lookup only and is released before the
// caller uses the entry.
ConTblEntry* safeGetConTblEntryPtr(int index)
{
    if (index < 0 || index >= gConTblCapacity)
        return nullptr;
    if (WaitForMutex(hLinkTblMutex, -1) != 0)
        return nullptr;
    ConTblEntry* entry = conTblEntry(index);
    ReleaseSystemMutex(hLinkTblMutex);
    return entry;
}

// Makes the slot at index hold a fresh entry, growing the table if needed, and returns 0 or an
// error code.
int assignConTblMemory(int index)
{
    if (index < 0)
        return cc_invalid_index;
    if (index >= gConTblCapacity) {
        if (!gAllowAutoGrowConnectionTable) {
            feclogEx(2, "connection table capacity has been reached (%d)", gConTblCapacity);
            msglog(cc_resources_exhausted, "connection table capacity has been reached (%d)", gConTblCapacity);
            return cc_resources_exhausted;
        }
        // Grows by one step only. With a capacity of 100 and a step of 50, index 120 fits
        // afterwards, while index 150 still ends in cc_resources_exhausted although the table has
        // grown.
        const int cc = SetConnectionTableCapacity(gConTblCapacity + conTblGrowth);
        if (cc != 0)
            return cc;
        if (index >= gConTblCapacity)
            return cc_resources_exhausted;
    }
    ConTblArray* array = currentArray.load(std::memory_order_acquire);
    if (array == nullptr || index >= array->length)
        return cc_invalid_index;
    // A recycled slot keeps its entry (readers may hold its address): emptied, not replaced.
    if (ConTblEntry* e = array->slots[index].load(std::memory_order_acquire)) {
        // The buffers must go first: the assignment that follows overwrites the pointers to them.
        releaseEntryBuffers(e);
        *e = ConTblEntry{};
        return 0;
    }
    auto* e = new (std::nothrow) ConTblEntry();
    if (e == nullptr)
        return cc_out_of_client_memory;
    // Stored with release once the entry is fully constructed, so a lock-free reader never sees
    // one half built.
    array->slots[index].store(e, std::memory_order_release);
    return 0;
}

// Accepts 10 or more. Before the table exists only the number is recorded, and a smaller value
// lowers the limit without touching the array or its entries.
int SetConnectionTableCapacity(int capacity)
{
    if (capacity <= 9)
        return cc_invalid_data;
    if (WaitForMutex(hLinkTblMutex, -1) != 0)
        return cc_mutex_error;
    int cc = 0;
    if (capacity > gConTblCapacity && currentArray.load(std::memory_order_relaxed) != nullptr) {
        cc = growArray(capacity);
        if (cc == 0)
            feclog("Client Connection Table has been reallocated for %d entries", capacity);
        else
            feclogEx(2, "Client Connection Table reallocation to %d entries failed", capacity);
    }
    // Set only after a successful growth; otherwise indexes would be admitted for which the array
    // has no slot.
    if (cc == 0)
        gConTblCapacity = capacity;
    ReleaseSystemMutex(hLinkTblMutex);
    return cc;
}

int GetConnectionTableCapacity() { return gConTblCapacity; }

void SetAllowAutoGrowConnectionTable(int flag)
{
    gAllowAutoGrowConnectionTable = flag;
    feclog("Auto-grow connection table set to %s", flag ? "TRUE" : "FALSE");
}

using vask::FieldText;

// Releases the buffers but leaves the entry in its slot with its other fields as they were;
// emptyConTblEntry also resets those.
void freeConTblEntryMemory(int index)
{
    if (index <= 0 || index >= gConTblCapacity)
        return;
    if (ConTblEntry* e = conTblEntry(index))
        releaseEntryBuffers(e);
}

// Stores a name of any length up to the tail's limit. The old name is cleared first, so after an
// error the entry has neither name nor tail.
int setLinkDeviceName(ConTblEntry* entry, const char* device)
{
    std::free(entry->devNameTail);
    entry->devNameTail = nullptr;
    entry->devNameTailLen = 0;
    std::memset(entry->devName, 0, sizeof entry->devName);
    const std::size_t length = std::strlen(device);
    // A name that fills the field exactly is stored without a terminator, so readers must limit
    // themselves to the field's size.
    if (length <= sizeof entry->devName) {
        std::memcpy(entry->devName, device, length);
        return 0;
    }
    // The last byte of the field is given to the '&' that marks a continued name. With a 64-byte
    // field, a 70-character name keeps 63 characters there, and the remaining 7 go to the tail,
    // stored as 8 bytes.
    const std::size_t kept = sizeof entry->devName - 1;
    const std::size_t tail = length - kept;
    const std::size_t stored = tail + tail % 2;
    // The stored length must fit the 16-bit signed devNameTailLen.
    if (stored > 0x7FFF)
        return cc_invalid_data;
    // Zeroed memory, so the byte that rounds an odd tail up to an even length is 0.
    auto* buffer = static_cast<char*>(std::calloc(stored, 1));
    if (buffer == nullptr)
        return cc_out_of_client_memory;
    std::memcpy(entry->devName, device, kept);
    entry->devName[kept] = '&';
    std::memcpy(buffer, device + kept, tail);
    entry->devNameTail = buffer;
    entry->devNameTailLen = static_cast<std::int16_t>(stored);
    return 0;
}

// Every block of an input carries mtu data bytes, the last what is left: the mtu was cut for
// a long device name's tail, which the first block carries besides.
std::uint32_t inputBlockSize(const ConTblEntry* e)
{
    return std::min(e->bytesRemaining, e->mtu);
}

std::int32_t inputBlockCount(const ConTblEntry* e)
{
    // An input without data still takes one block, and an mtu of 0 must not reach the division.
    if (e->mtu == 0 || e->bytesTotal == 0)
        return 1;
    // Rounds up: 2500 bytes at an mtu of 1000 make 3 blocks, the last of 500. The sum is taken in
    // 64 bits because it could wrap in 32.
    return static_cast<std::int32_t>((std::uint64_t{e->bytesTotal} + e->mtu - 1) / e->mtu);
}

// Builds "/context/server/device[property]". A given buffer must hold linkKeySize bytes; with a
// null buffer the result lies in storage of the calling thread, which the next such call
// overwrites.
char* makeLinkKey(char* buffer, const char* context, const char* server, const char* device,
                  const char* property)
{
    thread_local char own[linkKeySize];
    char* key = buffer != nullptr ? buffer : own;
    // Built piece by piece: every link attach makes this key several times.
    std::size_t used = 0;
    const auto append = [&](const char* text, std::size_t most) {
        if (text == nullptr)
            return;
        // One byte is held back for the terminator, so an overlong key is cut short rather than
        // written past the buffer. A null part adds nothing, but its separators stay.
        const std::size_t n = std::min(strnlen(text, most), std::size_t{linkKeySize - 1} - used);
        std::memcpy(key + used, text, n);
        used += n;
    };
    append("/", 1);
    append(context, 32);
    append("/", 1);
    append(server, 32);
    append("/", 1);
    append(device, 64);
    append("[", 1);
    append(property, 64);
    append("]", 1);
    key[used] = '\0';
    return key;
}

const char* getLinkKey(ConTblEntry* entry)
{
    if (entry == nullptr)
        return "--non existent--";
    // The key is built once and kept in the entry, so a name changed afterwards shows only once
    // linkKey has been emptied.
    if (entry->linkKey[0] == '\0')
        makeLinkKey(entry->linkKey, FieldText<32>(entry->context).c_str(),
                    FieldText<32>(entry->expName).c_str(), FieldText<64>(entry->devName).c_str(),
                    FieldText<64>(entry->prpName).c_str());
    return entry->linkKey;
}

int isTraceLink(int id)
{
    // An empty traceKey means that no link is traced, which spares building keys.
    if (id < 0 || id >= nConnectionTableEntries || traceKey[0] == '\0')
        return 0;
    ConTblEntry* entry = conTblEntry(id);
    if (entry == nullptr)
        return 0;
    return strncasecmp(traceKey, getLinkKey(entry), linkKeySize) == 0 ? -1 : 0;
}

void traceLinkOutput(const ConTblEntry* entry, const char* tag, const char* message)
{
    if (entry == nullptr)
        return;
    // Prints the key as it is stored, without building it: it is empty until getLinkKey or other
    // code has filled it.
    ttyoutput("[%s (lid: %d)] %.200s %s", tag, entry->linkId, entry->linkKey, message);
}

void copyConTblRow(const ConTblEntry* e, CONTBLr4* row)
{
    // Zeroed first, so eqm stays empty when the server entry cannot be copied in time.
    std::memset(row, 0, sizeof *row);
    std::memcpy(row->expName, e->expName, sizeof row->expName);
    std::memcpy(row->prpName, e->prpName, sizeof row->prpName);
    std::memcpy(row->devName, e->devName, sizeof row->devName);
    std::memcpy(row->context, e->context, sizeof row->context);
    // A copy: a server of this process may be appending to the table. The lister holds the link
    // table: it waits one tick at most for the tables' lock.
    SrvTblEntry server{};
    if (copyServerEntry(e->srvIdx, &server, addressTablesWaitMs()))
        std::memcpy(row->eqm, server.eqpModule, 6);
    row->mode = static_cast<std::int16_t>(e->mode);
    row->access = static_cast<std::int16_t>(e->access);
    row->formatIn = e->formatIn;
    row->formatOut = e->formatOut;
    row->sizeIn = static_cast<std::int32_t>(e->sizeIn);
    row->sizeOut = static_cast<std::int32_t>(e->sizeOut);
    std::memcpy(row->strTagIn, e->strTagIn, sizeof row->strTagIn);
    std::memcpy(row->strTagOut, e->strTagOut, sizeof row->strTagOut);
    row->pollRate = e->pollRate;
    row->heartbeat = e->heartbeat;
    row->starttime = static_cast<std::int32_t>(e->starttime);
    row->dtimestamp = static_cast<std::int32_t>(e->dtimestamp);
    // The row carries milliseconds: 250000 microseconds become 250.
    row->dtimestampMSEC = static_cast<std::int32_t>(e->dtimestampUsec / 1000);
    row->counter = e->counter;
    row->linkStatus = e->linkStatus;
}

// The buffer needs 33 bytes: up to 32 characters of text and the terminator.
void GetErrorString(int code, char* buffer)
{
    if (buffer == nullptr)
        return;
    if (code >= 0 && code < numErr)  // a negative code names no row
        std::snprintf(buffer, 32 + 1, "%.32s", erlst[code]);
    else
        std::sprintf(buffer, "error %d", code);
}

int IsMetaToHistory(const char* property, const char* meta)
{
    if (property == nullptr || meta == nullptr)
        return 0;
    // ".HIST" may stand anywhere in the property but must be in capitals; meta must be the whole
    // word, in either case.
    return std::strstr(property, ".HIST") != nullptr && strcasecmp(meta, "HISTORY") == 0 ? -1 : 0;
}

void SetUserType(const char* type)
{
    if (type == nullptr)
        return;
    std::memset(gUserType, 0, sizeof gUserType);
    // At most 8 bytes are copied, so the ninth stays 0 and ends the string.
    std::memcpy(gUserType, type, strnlen(type, 8));
}

const char* GetUserType() { return gUserType; }

// Only the choice between connected and unconnected is kept, not the mode itself. Setting 4 while
// gAfInet is AF_INET6 therefore reads back as 256; values other than 4 and 256 select unconnected.
void SetDefaultTransportMode(int mode) { useConnectedSockets = (mode == 4 || mode == 256) ? -1 : 0; }

int GetDefaultTransportMode()
{
    if (gAfInet == AF_INET6)
        return useConnectedSockets ? 256 : 512;
    return useConnectedSockets ? 4 : 8;
}

void SetAllowDependentLinks(int flag) { allowCommonLinks = flag; }
int GetAllowDependentLinks() { return allowCommonLinks; }

int SetGlobalsTableCapacity(int capacity)
{
    if (capacity < 0)
        return cc_invalid_data;
    MaxNumGlobals = capacity;
    return 0;
}

int GetGlobalsTableCapacity() { return GlbTblCapacity; }
