#ifndef VASK_SRVENG_TABLES_H
#define VASK_SRVENG_TABLES_H

// The server engine's contract table, statistics and settings as the server database reads
// them (the console's listings). The engine owns and fills them (srveng_tables.cpp); the
// tables stand once allocServerTables (srveng_records.h) made them.

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct ClnTblEntry;
struct ExportListItem;
struct PropertyListStruct;

// The identity of a contract: the tail of a level-7 sub-request header from the property on,
// byte for byte (the contract listings send it as it stands).
struct ContractHeader {
    char property[64];
    char device[64];
    char eqm[8];  // 6 characters used
    std::int32_t inputSize;   // elements
    std::int32_t outputSize;  // elements
    std::uint8_t hEqm;        // the module handle the caller sent; not part of the identity
    std::uint8_t access;      // 0x1 read, 0x2 write, 0x8 synchronous, 0x40 first call due, 0x80 last call
    std::uint8_t inputFormat;   // the format minus 512
    std::uint8_t outputFormat;  // the format minus 512
    char inputTag[16];
    char outputTag[16];
};
static_assert(sizeof(ContractHeader) == 180, "the contract header is the 180-byte wire tail");

// One client of a contract.
struct ContractClient {
    ClnTblEntry* client;
    std::int16_t mode;  // transfer-mode word
    std::int32_t pollingInterval;  // ms
    std::int32_t renewalCounter;
    std::int16_t pendingDelivery;
    std::int16_t stale;
    long lastDeliverySeconds;
    long lastDeliveryMicroseconds;
    std::uint32_t misses;
    std::uint32_t receives;
    ContractClient* next;
    std::uint32_t startTime = 0;  // the caller's start-time tag
    // The subscription and the packetisation of its deliveries, set when the caller attaches.
    std::int16_t subId = 0;       // the caller's link id
    std::int16_t compCode = 0;
    std::int16_t xferReason = 0;
    std::int16_t retrying = 0;
    std::int16_t vaskProtocol = 0;
    std::uint16_t numBlks = 0, blkNum = 0;
    std::int32_t mtu = 0, blkSize = 0, dataOffset = 0, bytesLeft = 0, bytesTotal = 0;
    std::uint32_t reconnects = 0;
    // A single call: when the scheduler first found it not answered since the caller last
    // asked (its pass's clock); 0 until then. The caller's wait is measured from it.
    double waitStart = 0;
    // The process id of the request that made or last renewed the entry (0: not told). Another
    // process at the client's address and port makes entries of its own beside it.
    std::int32_t pid = 0;
    std::uint16_t processWord = 0;
    // Once another process came to the client's address and port: the pass clock's time by
    // which the entry's own process must renew it, or it ends (its process is gone); 0 while
    // nothing is asked of it.
    double renewBy = 0;
    // A round of those asks that came within its address and port's window: the pass clock's
    // time at which the pass asks it (and sets renewBy); 0 while none waits.
    double renewalAskAt = 0;
};

constexpr int contractActive = 0, contractExpired = 1, contractAvailable = 2;

struct OwnThreadRun;

struct Contract {
    std::int16_t state;  // contractActive, contractExpired or contractAvailable
    ContractHeader header;
    std::int32_t pollingInterval;  // ms
    std::int32_t elementsSent;
    std::int32_t currentStatus;
    std::int32_t lastReturnCode;
    std::int16_t separateThread;
    long lastSentSeconds, lastSentMicroseconds;
    long lastStaleSeconds, lastStaleMicroseconds;
    std::uint32_t misses;
    std::uint32_t delays;
    std::int32_t nClients;
    ContractClient* clients;
    std::int32_t busy;      // non-zero while the module's call for the contract is under way
    void* dataReference;    // the module's own slot in the contract
    ExportListItem* eqmEntry;  // null for a contract without a module entry
    pthread_t thread;       // the thread serving the contract
    // The last result's time stamp and data stamps as the delivery headers carry them.
    std::int32_t tv_sec = 0, tv_usec = 0, userStamp = 0, sysStamp = 0;
    std::uint32_t sizeElements = 0;  // elements now valid in the output
    std::uint16_t id = 0;   // from getNextFreeContractID; also the subscription id of the network
    std::int32_t index = 0;  // the contract's slot in ContractList
    // Kept by the engine while the contract is served (pollingInterval is its polling rate,
    // lastReturnCode the last result and separateThread the own-thread flag).
    PropertyListStruct* prpEntry = nullptr;  // null for stock and meta properties
    long lastCallSeconds = 0, lastCallMicroseconds = 0;  // seconds 1 and 2: due at once
    std::int32_t flags = 0;
    std::int32_t sigStatus = 0;
    std::int32_t nPending = 0;
    std::int16_t sigDue = 0;
    std::int16_t noCompare = 0;  // the output is the property's own buffer
    unsigned char* inBuf = nullptr;
    char** inStrings = nullptr;  // STRING and KEYVALUE inputs: the strings within inBuf
    std::int32_t nInStrings = 0;  // how many the input held, at most the count its tag names
    std::int32_t inBytes = 0;
    unsigned char* ext = nullptr;  // the request's extension
    std::int32_t extSize = 0;
    unsigned char* deliveryBuf = nullptr;  // nDataOutBuffers output buffers in one block
    unsigned char* outBuf = nullptr;
    std::int32_t outCapacity = 0;  // bytes
    // One output buffer: the module writes into the cycle's work area, which a resize may move,
    // so outBuf is taken anew from it for each call and each collection of a run.
    std::int16_t outInWorkArea = 0;
    char statusText[192] = {};
    void* adjBuf = nullptr;  // the elements of an adjustable output, kept while the contract lives
    std::int16_t isStock = 0;  // -1 once a stock or modifier handler served it
    long callStartSeconds = 0, callStartMicroseconds = 0;  // a started call not yet answered
    // The run of the contract's own thread not yet taken into the record; in the run's copy of
    // the record, that run.
    OwnThreadRun* ownRun = nullptr;
};

// ncontracts used slots (a high-water mark: available contracts stay in their slots) of
// ContractListCapacity, nExpiredContracts of them not active; null until allocated.
extern Contract** ContractList;
extern int ncontracts;
extern int nExpiredContracts;
extern int ContractListCapacity;

// The contract that the calling thread serves for the module: not available, running in this
// thread, of this module (a module that is not registered matches contracts without one), and
// when asked, with its module call under way; null when none.
// Found under the contract tables' hold (below); the contract stays while its call goes on.
Contract* servedContract(const ExportListItem* item, bool callUnderWay);
// The id of the contract servedContract finds (callUnderWay false), read within the tables' hold
// that found it; -1 when none, or when the hold is not had (another thread's pass holds it).
int servedContractId(const ExportListItem* item);

// The contract and client tables held for a read from a module's function: the cycle, the
// intake, a flush and a stop change or free them under the kernel mutex only. A module's call
// in the cycle holds it already (it is recursive); elsewhere it is tried for waitMs at most
// (none by default), and a hold not had answers busy (97). No wait by default: a module's
// thread that asks in a loop while it holds its data protection or a lock of its own (or a link
// callback, under the callbacks' mutex that a closing link waits for) holds the cycle up by the
// wait at every call, since the cycle waits for that module under the kernel mutex.
class ContractTablesHold {
public:
    explicit ContractTablesHold(int waitMs = 0);
    ~ContractTablesHold();
    ContractTablesHold(const ContractTablesHold&) = delete;
    ContractTablesHold& operator=(const ContractTablesHold&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// Statistics. Each is counted by the cycle or the intake and read by the console's listing and
// the stock statistics query, from other threads: the library loads and changes them as whole
// words (a module reads them as plain ones).
extern unsigned gContractMisses, gContractDelays, gClientMisses, gClientReconnects, gClientRetries;
extern unsigned gSingleLinkCount;         // synchronous calls
extern unsigned gBurstLimitReachedCount;  // bursts
extern int AveBusyTime;                   // CPU usage, percent
extern int gCycleCounts, gMaxCycleCounts;  // server cycles per second, average and most
// Settings.
extern unsigned srvWorkAreaSize;  // bytes
extern int gTcpBurstLimit;        // 16-KB blocks, 0: no limit
extern unsigned gTransportCeiling;  // bytes

#endif
