#ifndef VASK_SYSLIB_TASKS_H
#define VASK_SYSLIB_TASKS_H

// The bodies of the library's worker threads and their named starters, the send queue of a
// server TCP socket and the one-shot stream sender.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "vask/syslib_mutex.h"

struct ClnTblEntry;
struct TcpBucket;
struct ExportListItem;
struct Contract;

typedef void (*BkgTaskFcn)();
typedef void (*BkgTaskArgFcn)(void* arg);

struct BkgTaskRecord {
    void* fcn;  // BkgTaskFcn, or BkgTaskArgFcn when hasArg
    std::int32_t interval;  // ms between starts
    std::int32_t hasArg;
    ExportListItem* module;
    void* arg;
};

// The argument records of the socket threads: allocated with std::malloc by their starters,
// released with std::free by the bodies. A receive or send thread owns its bucket from its start
// on and is handed it: a bucket unlinked before the thread ran could no longer be found by
// socket, and the socket's number may by then be another connection's.
struct SckThreadRecord {
    std::int32_t sck;
    std::int32_t transport;
    SemaphoreHandle semaphore;  // the send queue's; null for a receive thread
    TcpBucket* bucket;          // the thread's own
};
struct StreamThreadRecord {
    std::int32_t sck;
    std::int32_t value;  // not read
    TcpBucket* bucket;   // the thread's own
};

// Stream settings.
extern int gSdtBusyCeiling;            // system ticks a put waits on a full unmarked queue
extern int streamQueueOverwriteEager;  // -1: "EAGER", 0: "LAST RESORT"
int SetStreamTransportRetryLimit(int ticks);
int GetStreamTransportRetryLimit();
void SetStreamQueueOverwriteEager(int flag);
int GetStreamQueueOverwriteEager();

extern int gSystemUseDataProtection;  // the system lifecycle's setting
extern int gAllowBkgTaskReentrancy;   // the server database's setting
// Transport threads running now: the connections' send and receive threads are counted by
// their starters (so that a wait cannot miss one not yet running), the datagram receivers at
// the start of their body; each counts down at its end.
extern std::atomic<int> gTransportThreads;

// Queue and stream operations.
pthread_t sendStreamCreateThread(ClnTblEntry* peer, const void* data, int length);
// sendStreamCreateThread that also tells a refusal because the connection's one message is
// still in transit (*inTransit true, nothing logged) from any other failure.
pthread_t startStreamSend(ClnTblEntry* peer, const void* data, int length, bool* inTransit);
int putStreamParams(ClnTblEntry* peer, const void* data, int length, int marked);
int freeStreamParams(int sck);
int resetStreamQueueBusyHeadToTail(TcpBucket* bucket, int from);
void freeBucketThreadMemory(TcpBucket* bucket);
int getMsgSizeFromStream(const void* message);
int getStreamCapacity(int length);
void stopGlobalsThread(int sck);
void bkgThreadCleanup(BkgTaskRecord* record);
// Ends the module's "BkgTask" thread (its stopping flag), joins it and frees its record: 0, or
// the join's error.
int joinBackgroundTask(ExportListItem* module);
// Waits at most ms milliseconds for the transport threads to end: 0, or -1 when some still run.
int waitForTransportThreads(int ms);

// Thread bodies.
void* sendStreamThreadTask(void* bucket);
void* recvStreamThreadTask(void* record);
void* sckRecvThreadTask(void* record);
void* sckSendThreadTask(void* record);
void* glbRecvThreadTask(void* arg);
void* mcstRecvThreadTask(void* arg);
void* schThreadTask(void* arg);
void* clThreadTask(void* contract);
void* bkgThreadTask(void* record);
void* clnThreadTask(void* arg);
void* srvThreadTask(void* arg);
void* reinitThreadTask(void* arg);

// Named starters: the thread's handle, or 0 when none was started.
pthread_t bkgCreateThread(BkgTaskRecord* record);
pthread_t recvStreamCreateThread(int sck, int value);
pthread_t clnCycleCreateThread(void* arg);
pthread_t srvCycleCreateThread(void* arg);
pthread_t reinitCreateThread();
pthread_t schCreateThread(void* arg);
pthread_t sckSendCreateThread(int sck, int transport, SemaphoreHandle* semaphore);
pthread_t sckRecvCreateThread(int sck, int transport);
pthread_t glbRecvCreateThread(void* arg);
pthread_t mcstRecvCreateThread(void* arg);
pthread_t clCreateThread(Contract* contract);

#endif
