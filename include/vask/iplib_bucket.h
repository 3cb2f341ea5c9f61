#ifndef VASK_IPLIB_BUCKET_H
#define VASK_IPLIB_BUCKET_H

// Every TCP, STREAM and remote-console connection has one bucket: its reassembly state, its
// buffers, its transport threads, its stream message and its send queue. Here too: closing a
// connection socket of any kind and sending one stream message.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "vask/iplib_udpcall.h"
#include "vask/syslib_mutex.h"

// TransportBits: one bit per transport kind.
constexpr int transportIPX = 1;
constexpr int transportSPX = 2;
constexpr int transportTCP = 4;
constexpr int transportUDP = 8;
constexpr int transportLCL = 16;
constexpr int transportLCL2 = 32;
constexpr int transportSTREAM = 64;
constexpr int transportDBGPIPE = 128;
constexpr int transportTCP6 = 256;
constexpr int transportUDP6 = 512;
constexpr int transportSTREAM6 = 1024;
constexpr int transportDBGPIPE6 = 2048;
// Connection kinds closed on a send error; kinds whose buckets get no thread from getBucket.
constexpr int connectionTransports = 0x544;
constexpr int threadlessTransports = 0xcc0;

constexpr int streamSlotBytes = 16384;

// One slot of a send queue.
struct StreamParams {
    ClnTblEntry peer;
    unsigned char data[streamSlotBytes];
    std::int32_t len;
    std::int32_t ready;  // -1: to be sent
    std::int32_t busy;   // -1: in use
};

struct TcpBucket {
    std::int32_t fecIdx;    // -1 for a server daughter socket
    std::int32_t sck;
    std::int32_t transport;
    std::int32_t protocol;  // the level incoming headers must carry; 0 on the server side
    std::int32_t pktCount;  // bytes of the current packet collected, header first
    std::int32_t pktSize;   // total length of the current packet
    std::int32_t bufSize;
    std::int32_t colSize;
    std::int32_t errCount;  // failed waits for write readiness; above 100 the connection closes
    std::atomic<std::int32_t> closeFlag;  // -1: close at the next removeFlaggedBuckets
    unsigned char* buf;     // where packets are reassembled
    unsigned char* col;     // what the receive thread reads into
    pthread_t rcvThread;
    pthread_t sndThread;
    SemaphoreHandle semaphore;  // "sckSend" or "sckStrm"
    pthread_mutex_t strmMutexObject;
    MutexHandle strmMutex;      // set on the first stream send
    ClnTblEntry strmPeer;
    unsigned char* strmBuf;
    std::int32_t strmLen;
    std::int32_t strmCapacity;
    std::int32_t streamFailureReported;  // -1 once a failed stream send to it was logged (under hTcpBucketMutex)
    std::int32_t qHead;
    std::int32_t qTail;
    std::int32_t qMark;      // slot index of the latest transmission's first packet + 1; 0 none
    std::int32_t qSize;
    std::int32_t qWaitMark;  // -1: unmarked puts are dropped until the next marked put
    std::atomic<std::int32_t> threadState;  // 1 starting, 2 running, 3 stop requested, 4 none/ended
    StreamParams* queue;
    TcpBucket* next;
};

extern TcpBucket* bcktList;
extern int gMaxTcpMsgSize;
extern int gRunTransportInSeparateThread;  // -1: server TCP buckets get a send thread

// The server's TCP/STREAM daughter sockets and remote-console sockets (allocated and filled
// by the server transport, with capacities 32 and 5 by default); used entries lie contiguous
// from index 0.
struct SrvSckEntry {
    std::int32_t sck;
    std::int32_t transport;
};
extern SrvSckEntry* tcpSckTbl;
extern int nTCPsck, tcpConTblSize;
extern SrvSckEntry* dbgSckTbl;
extern int nDBGsck, dbgConTblSize;

// The socket's bucket, existing or new (role 2: server), or null.
TcpBucket* getBucket(int sck, int bufferLength, int collectorLength, int transport, int protocol, int role);
// The socket's bucket or null; with keep set and a bucket found, hTcpBucketMutex stays held.
TcpBucket* findBucket(int sck, int keep);
void freeBucket(int sck, int stopThreads);
void freeBucketList();
void removeBucketFromList(TcpBucket* bucket);
void removeFlaggedBuckets();
int threadExists(pthread_t thread);
void CloseConnectionSocket(int sck, int transport, int stopThreads);
int sendStreamData(ClnTblEntry* peer, const void* data, int len);
int dumpBucketList();
int getInetFamily(int transport);
int SetMaxTcpMessageSize(int size);
int GetMaxTcpMessageSize();

#endif
