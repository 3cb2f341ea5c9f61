#ifndef VASK_CLIENT_CONTBL_H
#define VASK_CLIENT_CONTBL_H

// The client's connection table: one entry per link, the link id being its slot. Entries are
// never moved; growth publishes a larger slot array atomically and keeps the old arrays until
// the table is freed, so readers that skip hLinkTblMutex (reception, accessors, listings)
// never see a freed array.

#include <atomic>
#include <cstdint>

#include "vask/client_cycle_sleep.h"
#include "vask/syslib_clntbl.h"
#include "vask/syslib_formats.h"

struct LinkTolerance;
struct WildcardItem;
struct McaLinkItem;
struct DependentLink;
struct RelinkItem;
struct RedirectionItem;
struct CallbackGroup;
struct QueuedDelivery;
struct LinkWatchdogNode;

typedef void (*LinkCallback)(int linkId, int callbackId);

// Counted after a link was marked to be sent (heartbeat 0x3FFF and above), to be notified, or
// given a mode: a pass over the table that found nothing to do skips its next walk while the
// counts it depends on have not moved. A mark also ends the sleep of the cycle thread.
extern std::atomic<unsigned> gLinkSendMarks;
extern std::atomic<unsigned> gLinkNotifyMarks;
extern std::atomic<unsigned> gLinkModeChanges;
struct CountSendMarks {
    static void stored(std::int32_t heartbeat)
    {
        if (heartbeat >= 0x3FFF) {
            gLinkSendMarks.fetch_add(1);
            vask::wakeCycleForMarkedLink();
        }
    }
};
struct CountNotifyMarks {
    static void stored(std::int16_t needsNotification)
    {
        if (needsNotification != 0) {
            gLinkNotifyMarks.fetch_add(1);
            vask::wakeCycleForMarkedLink();
        }
    }
};
struct CountModeChanges {
    static void stored(std::uint16_t) { gLinkModeChanges.fetch_add(1); }
};
struct NoStoreCount {
    template <class T>
    static void stored(T)
    {
    }
};

// A field that other threads read and write without the table mutex: atomic, yet copied with
// its entry. Count::stored sees every value stored, after the store.
template <class T, class Count = NoStoreCount>
struct SharedField {
    std::atomic<T> value{};

    SharedField() = default;
    SharedField(const SharedField& other) : value(other.value.load()) {}
    SharedField& operator=(const SharedField& other)
    {
        store(other.value.load());
        return *this;
    }
    SharedField& operator=(T v)
    {
        store(v);
        return *this;
    }
    operator T() const { return value.load(); }
    T load(std::memory_order order = std::memory_order_seq_cst) const { return value.load(order); }
    void store(T v, std::memory_order order = std::memory_order_seq_cst)
    {
        value.store(v, order);
        stored(v);
    }
    T exchange(T v, std::memory_order order = std::memory_order_seq_cst)
    {
        const T old = value.exchange(v, order);
        stored(v);
        return old;
    }
    SharedField& operator|=(T v)
    {
        stored(static_cast<T>(value.fetch_or(v) | v));
        return *this;
    }
    SharedField& operator&=(T v)
    {
        stored(static_cast<T>(value.fetch_and(v) & v));
        return *this;
    }

private:
    static void stored(T v) { Count::stored(v); }
};

struct ConTblEntry {
    char expName[32];
    char prpName[64];
    char devName[64];  // a longer name: 63 characters and '&'
    char context[32];
    char* devNameTail;  // characters from 63 on, for names longer than 64
    std::int16_t devNameTailLen;  // tail length rounded up to even (NUL in the odd case)
    std::uint16_t access;
    std::int16_t formatIn;
    std::int16_t formatOut;
    std::uint32_t sizeIn;  // travelling sizes
    std::uint32_t sizeOut;
    std::uint32_t outputBytes;
    char strTagIn[16];
    char strTagOut[16];
    char linkKey[200];
    std::int16_t dataStatus;
    std::int16_t timeouts;
    std::int32_t srvIdx;
    std::int32_t fecIdx;
    std::int32_t pollRate;
    SharedField<std::int32_t, CountSendMarks> heartbeat;  // also the send marks 0x3FFE, 0x3FFF, 0x7FFF; the reception writes it unlocked
    SharedField<std::uint16_t, CountModeChanges> mode;  // a receive thread cancels a SINGLE link unlocked
    std::int16_t xferReason;
    std::int32_t protocolLevel;
    std::int32_t transport;
    // The reception stores these under the link-callback mutex while the request pass and the
    // watchdog read and write them under the table mutex.
    SharedField<std::uint32_t> requestTime;  // arrival of the last delivery or departure of the last request
    SharedField<std::uint32_t> requestTimeMsec;
    std::uint32_t starttime;
    std::uint32_t dtimestamp;
    std::uint32_t dtimestampUsec;
    std::uint32_t dataStamp;
    std::uint32_t sysStamp;
    SharedField<std::uint32_t> receivedSize;  // a synchronous caller sets it while the reception may run
    std::uint32_t closeTime;
    std::int32_t socket;
    unsigned char mcastGroup[16];
    SharedField<std::int32_t> counter;  // the server's countdown, reset by the request pass
    SharedField<std::int32_t> transfersPerSecond;
    void* dataIn;
    void* dataOut;
    void* userBuffer;
    void* blockBuffer;
    unsigned char* blockMap;
    void* lastData;
    void* adjustableBuffer;
    LinkTolerance* tolerance;
    std::int32_t bytesAllocated;  // 0 caller's buffer, -1 integer buffer for booleans
    std::uint32_t numBlocks;
    std::int32_t partialCount;
    std::int32_t partialBytes;
    std::uint32_t blockSize;
    std::uint32_t blockOffset;
    std::uint32_t bytesRemaining;
    std::uint32_t bytesTotal;
    std::uint32_t mtu;
    std::int32_t blkId;
    std::int32_t numBlks;
    std::int32_t blkNum;
    std::int32_t callbackId;
    LinkCallback callback;
    std::uint8_t isGrouped;
    std::uint8_t isPending;
    std::uint8_t isUnchanged;
    std::uint8_t relinkFlags;
    std::int16_t serverSubId;
    std::int32_t rdrIndex;
    WildcardItem* wcItem;
    SharedField<std::int16_t> linkStatus;  // the request pass reads it while a delivery is stored
    std::int16_t lastNotifiedStatus;
    std::int16_t linkOptions;  // 0x1 ERRORVALUE, 0x2 FIXTIMESTAMP
    SharedField<std::int16_t, CountNotifyMarks> needsNotification;  // the reception sets it unlocked
    std::int16_t hasData;
    std::int16_t ownCbId;
    std::int16_t statusSource;  // 0 "LCL", 1 "RMT"
    std::int16_t noQueue;
    SharedField<std::int16_t> waiting;  // a synchronous caller waits; other threads clear it
    // -1: the attach armed the wait of a synchronous link before its request could leave, so
    // an answer that comes before the caller waits is not lost.
    SharedField<std::int16_t> syncArmed;
    // -1: a synchronous call holds the link until it is done with it, also once the answer
    // cancelled it: no other request re-uses or recycles it meanwhile.
    SharedField<std::int16_t> syncHeld;
    // When the link's first request left, in the time of day (ns, read just before the send;
    // see vask/client/ANSWERS.md): firstRequestUnsent from the attach of a link that sends
    // requests until then, 0 for a link that sends none. Stored after firstAskedOffset, the
    // time of day less the monotonic clock at that moment.
    SharedField<std::int64_t> firstAskedAt;
    SharedField<std::int64_t> firstAskedOffset;
    std::int16_t errorRepeats;
    std::int16_t reqFormatOut;
    std::int32_t reqSizeOut;
    char statusText[192];
    unsigned char errorValue[64];
    std::int32_t isClosing;
    SharedField<std::int32_t> renewalSent;  // the reception marks it unlocked, the request pass clears it
    std::int32_t linkId;
    std::int32_t parentLink;  // see parentLinkOf
    std::int32_t globalsLink;
    std::uint32_t globalsTable;  // the globals table's flush count when globalsLink was had
    std::int32_t mcaElement;
    McaLinkItem* mcaPending;
    McaLinkItem* mcaLink;
    DependentLink* dependents;
    RelinkItem* reLnkItem;
    // The caller's output while a relink has the link read into a buffer of the library: the
    // caller closes by it. The entry keeps it, since a flush of the relink records frees the
    // record yet leaves the link reading into that buffer.
    void* callerBuffer;
    // The caller's own format and count while the link is relinked: what its buffer holds and
    // what it is told. Kept from the link's first relink (or its attach from a record) on: a
    // record is the property's, shared by the links of other callers, and a later relink of the
    // link starts from what the link read then, not from what its caller asked.
    std::int16_t callerFormat;
    std::int32_t callerSize;
    RedirectionItem* rdrItem;
    std::int32_t groupLatency;
    std::int32_t syncOffset;
    CallbackGroup* group;
    std::int32_t queueLength;
    std::int32_t queueDepth;
    QueuedDelivery* queueHead;
    std::int32_t idleCount;
    std::int32_t renewalCutoff;
    std::int16_t hasUserRef;
    std::int16_t inCallback;
    std::int16_t callbackDelay;
    std::int16_t callbackDelayCount;
    void* userRef;
    LinkWatchdogNode* lwdNode;
    std::uint32_t blockBufferBytes;  // bytes allocated at blockBuffer
    std::uint32_t transferMtu;       // block size and block count of the transfer being assembled,
    std::int32_t transferBlocks;     // as its first block gave them
    // The sender of the delivery that last completed the link (zero when its transport carries
    // no address), written by the reception under the link-callback mutex: a caller that asked
    // who answered (the network discovery) reads it, since the reception's last sender may be
    // any later packet's by then.
    SckAddr answeredBy;
};

// parentLink names a dependent's parent by its link id, 0 meaning none. The link in slot 0
// serves dependents too: they hold parentInFirstSlot, so that 0 keeps meaning none.
constexpr std::int32_t parentInFirstSlot = -1;
// The link id of a dependent's parent, or -1 for a link that depends on none.
inline int parentLinkOf(const ConTblEntry* e)
{
    return e->parentLink > 0 ? e->parentLink : e->parentLink == parentInFirstSlot ? 0 : -1;
}
// The parentLink value for a parent's link id (-1: none).
inline std::int32_t parentLinkFor(int parentId)
{
    return parentId > 0 ? parentId : parentId == 0 ? parentInFirstSlot : 0;
}

// firstAskedAt of a link whose first request has not left yet: a delivery under its id and
// start time before then is not its own (another process had the port before, and a server
// still serves what it asked), and taking it would also stand for the server's answer and keep
// the link's own request from leaving.
constexpr std::int64_t firstRequestUnsent = INT64_MAX;

// The public row of the connection table (a registered tagged structure of 276 bytes).
struct CONTBLr4 {
    char expName[32];
    char prpName[64];
    char devName[64];
    char context[32];
    char eqm[8];
    std::int16_t mode;
    std::int16_t access;
    std::int16_t formatIn;
    std::int16_t formatOut;
    std::int32_t sizeIn;
    std::int32_t sizeOut;
    char strTagIn[16];
    char strTagOut[16];
    std::int32_t pollRate;
    std::int32_t heartbeat;
    std::int32_t starttime;
    std::int32_t dtimestamp;
    std::int32_t dtimestampMSEC;
    std::int32_t counter;
    std::int16_t linkStatus;
    std::int16_t reserved;
};
static_assert(sizeof(CONTBLr4) == 276, "public connection-table row");

constexpr int defaultConTblCapacity = 1024;
constexpr int conTblGrowth = 500;
constexpr int linkKeySize = 200;

typedef std::atomic<ConTblEntry*> ConTblSlot;
// The slot array; null until the client start makes it.
extern std::atomic<ConTblSlot*> conTbl;
extern int gConTblCapacity;
// Written under hLinkTblMutex, read also by the threads that skip it.
extern std::atomic<int> nConnectionTableEntries;
extern int gAllowAutoGrowConnectionTable;

// Makes the zeroed slot array at the current capacity (client start): 0, or 51.
int createConnectionTable();
// Frees every entry (and its buffers), the slot array and the retired arrays (client stop,
// once the threads reading the table are gone and no synchronous call is inside its wait:
// client_sync_callers.h).
void freeConnectionTable();
// Releases what the entry of a slot from 1 on owns and empties it; the entry itself stays
// until the table is freed, since readers that skip the mutex may hold its address. The
// caller holds hLinkTblMutex.
void emptyConTblEntry(int index);
// The entry of a slot, or null (no table, index outside the capacity, empty slot); reads
// without the mutex.
ConTblEntry* conTblEntry(int index);
ConTblEntry* safeGetConTblEntryPtr(int index);

// A zeroed entry for the slot: 0, 63 negative index, 77 table full, 51, or the growth's code.
int assignConTblMemory(int index);
int SetConnectionTableCapacity(int capacity);
int GetConnectionTableCapacity();
void SetAllowAutoGrowConnectionTable(int flag);
// Releases what the entry owns; slot 0 is never touched.
void freeConTblEntryMemory(int index);

// Device names longer than 64 characters keep their tail apart: 0, 51.
int setLinkDeviceName(ConTblEntry* entry, const char* device);
// Input travels in blocks of at most mtu bytes; the first block makes room for the device-name
// tail that travels in front of it. The size of the link's next block (from blockOffset on),
// and the number of blocks the whole input takes.
std::uint32_t inputBlockSize(const ConTblEntry* entry);
std::int32_t inputBlockCount(const ConTblEntry* entry);

// "/%.32s/%.32s/%.64s[%.64s]" cut to 200 bytes, into the buffer or, without one, a buffer
// of the calling thread.
char* makeLinkKey(char* buffer, const char* context, const char* server, const char* device,
                  const char* property);
const char* getLinkKey(ConTblEntry* entry);
int isTraceLink(int id);
void traceLinkOutput(const ConTblEntry* entry, const char* tag, const char* message);

// The public row of one entry.
void copyConTblRow(const ConTblEntry* entry, CONTBLr4* row);

void GetErrorString(int code, char* buffer);
int IsMetaToHistory(const char* property, const char* meta);

// -1 same, 0 different.
int feccmp(int a, int b);
int eqmcmp(int a, int b);
int dtypecmp(const DTYPE* a, const DTYPE* b, int withData);

// Client settings kept with the table.
extern char gUserType[8 + 1];  // the header carries 8 bytes; the ninth stays NUL
extern int useConnectedSockets;
extern int allowCommonLinks;
extern int MaxNumGlobals;
extern int GlbTblCapacity;  // MaxNumGlobals when the globals table is made
void SetUserType(const char* type);
const char* GetUserType();
void SetDefaultTransportMode(int mode);
int GetDefaultTransportMode();
void SetAllowDependentLinks(int flag);
int GetAllowDependentLinks();
int SetGlobalsTableCapacity(int capacity);
int GetGlobalsTableCapacity();

#endif
