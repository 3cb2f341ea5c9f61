#include "vask/iplib_bucket.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "iplib_bucket_internal.h"
#include "iplib_read_sockets.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/ttycmd.h"

TcpBucket* bcktList = nullptr;
int gMaxTcpMsgSize = 100000000;
int gRunTransportInSeparateThread = -1;

namespace {

constexpr int serverRole = 2;
// The server's work area holds one packet of the largest system transport and its header
// room: 65536 bytes unless a larger work area was set.
constexpr int minimumServerWorkArea = 65536;

int serverWorkAreaSize()
{
    const int size = GetWorkAreaSize();
    return size > minimumServerWorkArea ? size : minimumServerWorkArea;
}

TcpBucket* walkFor(int sck)
{
    for (TcpBucket* bucket = bcktList; bucket != nullptr; bucket = bucket->next)
        if (bucket->sck == sck)
            return bucket;
    return nullptr;
}

// A message is in transit while its sender holds the stream semaphore's one token.
bool streamInTransit(TcpBucket* bucket)
{
    return bucket->strmMutex != nullptr && bucket->semaphore != nullptr && WaitForSemaphore(bucket->semaphore, 0) != 0;
}

TcpBucket* newBucket(int sck, int bufferLength, int collectorLength, int transport, int protocol)
{
    auto* bucket = static_cast<TcpBucket*>(std::calloc(1, sizeof(TcpBucket)));
    if (bucket == nullptr)
        return nullptr;
    if (bufferLength > 0 && (bucket->buf = static_cast<unsigned char*>(std::calloc(1, bufferLength))) != nullptr)
        bucket->bufSize = bufferLength;
    if (collectorLength > 0 && (bucket->col = static_cast<unsigned char*>(std::calloc(1, collectorLength))) != nullptr)
        bucket->colSize = collectorLength;
    bucket->sck = sck;
    bucket->transport = transport;
    bucket->protocol = protocol;
    bucket->threadState = 4;
    return bucket;
}

// The send queue of a server bucket: false when it cannot be had.
bool allocateQueue(TcpBucket* bucket, int bufferLength)
{
    const int slotBytes = bufferLength > 0 ? bufferLength : streamSlotBytes;
    const int slots = 2 * serverWorkAreaSize() / slotBytes;
    bucket->queue = slots > 0 ? static_cast<StreamParams*>(std::calloc(slots, sizeof(StreamParams))) : nullptr;
    if (bucket->queue == nullptr) {
        msglog(60, "out of memory for bucket for socket %d", bucket->sck);
        return false;
    }
    bucket->qSize = slots;
    return true;
}

// The listed bucket's sender, which owns the bucket from its start on (its starter marks it
// so under the bucket mutex, held here).
void startSender(TcpBucket* bucket)
{
    bucket->threadState = 1;
    bucket->sndThread = sckSendCreateThread(bucket->sck, bucket->transport, &bucket->semaphore);
    if (bucket->sndThread == 0)
        bucket->threadState = 4;
}

} // namespace

TcpBucket* getBucket(int sck, int bufferLength, int collectorLength, int transport, int protocol, int role)
{
    const bool threaded = (transport & threadlessTransports) == 0;
    const bool receiver = threaded && role != serverRole;
    const bool sender = threaded && role == serverRole && gRunTransportInSeparateThread;
    if (gClientIsClosing || WaitForMutex(hTcpBucketMutex, -1) != 0)
        return nullptr;
    TcpBucket* bucket = walkFor(sck);
    if (bucket != nullptr) {
        msglog(0, "attaching to TCP bucket for socket %d", sck);
        ReleaseSystemMutex(hTcpBucketMutex);
        return bucket;
    }
    bucket = newBucket(sck, bufferLength, collectorLength, transport, protocol);
    if (bucket == nullptr) {
        ReleaseSystemMutex(hTcpBucketMutex);
        return nullptr;
    }
    if (sender && !allocateQueue(bucket, bufferLength)) {
        freeBucketThreadMemory(bucket);
        ReleaseSystemMutex(hTcpBucketMutex);
        return nullptr;
    }
    bucket->next = bcktList;
    bcktList = bucket;
    msglog(0, "new TCP bucket for socket %d", sck);
    // The threads' starters take the listed bucket (the mutex is recursive) and hand it to
    // their thread, which never looks it up by its socket: the number may be another
    // connection's by the time the thread runs.
    if (sender)
        startSender(bucket);
    if (receiver)
        sckRecvCreateThread(sck, transport);
    ReleaseSystemMutex(hTcpBucketMutex);
    return bucket;
}

TcpBucket* findBucket(int sck, int keep)
{
    if (sck == 0 || WaitForMutex(hTcpBucketMutex, -1) != 0)
        return nullptr;
    TcpBucket* bucket = walkFor(sck);
    if (bucket == nullptr || !keep)
        ReleaseSystemMutex(hTcpBucketMutex);
    return bucket;
}

void freeBucket(int sck, int stopThreads)
{
    TcpBucket* bucket = findBucket(sck, -1);
    if (bucket == nullptr) {
        if (vaskDebug)
            dbglog("free TCP socket bucket: %.32s", cc2str(8));
        return;
    }
    vask::unlinkBucket(bucket);
    if (!vask::freeUnownedBucket(bucket)) {
        // Nothing reaches an unlinked bucket's queue any more: its sender stops in any case.
        const bool stop = (stopThreads && bucket->rcvThread != 0) || bucket->sndThread != 0;
        if (stop && bucket->threadState != 4) {
            bucket->threadState = 3;
            ReleaseSystemSemaphore(bucket->semaphore);
        }
    }
    ReleaseSystemMutex(hTcpBucketMutex);
}

void freeBucketList()
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0)
        return;
    msglog(0, "freeing TCP bucket list");
    while (TcpBucket* bucket = bcktList) {
        bcktList = bucket->next;
        bucket->next = nullptr;
        const int sck = bucket->sck;
        const bool threaded = bucket->threadState != 4;
        if (!vask::freeUnownedBucket(bucket) && threaded) {
            bucket->threadState = 3;
            ReleaseSystemSemaphore(bucket->semaphore);
        }
        // A connection the server accepted leaves its table with its socket: a later stop of
        // the server closes what the table still names, and the number may be another
        // descriptor's by then.
        if (threaded) {
            vask::dropDaughterSocket(sck);
            vask::closeSharedSocket(sck);
        }
    }
    ReleaseSystemMutex(hTcpBucketMutex);
}

void vask::abandonBucketList()
{
    bcktList = nullptr;
}

void removeFlaggedBuckets()
{
    if (WaitForMutex(hTcpBucketMutex, -1) != 0)
        return;
    TcpBucket* bucket = bcktList;
    while (bucket != nullptr && !(bucket->closeFlag && bucket->threadState != 4))
        bucket = bucket->next;
    const int sck = bucket != nullptr ? bucket->sck : 0;
    const int transport = bucket != nullptr ? bucket->transport : 0;
    ReleaseSystemMutex(hTcpBucketMutex);
    if (sck != 0)
        CloseConnectionSocket(sck, transport, -1);
}

int threadExists(pthread_t thread)
{
    return thread != 0 && pthread_kill(thread, 0) == 0 ? -1 : 0;
}

int getInetFamily(int transport)
{
    switch (transport) {
    case transportIPX:
        return AF_IPX;
    case transportTCP:
    case transportUDP:
    case transportSTREAM:
    case transportDBGPIPE:
        return AF_INET;
    case transportLCL:
    case transportLCL2:
        return AF_UNIX;
    case transportTCP6:
    case transportUDP6:
    case transportSTREAM6:
    case transportDBGPIPE6:
        return AF_INET6;
    default:
        return 0;
    }
}

int SetMaxTcpMessageSize(int size)
{
    constexpr int packetMtu = 1472;
    if (size > packetMtu)
        gMaxTcpMsgSize = size;
    feclog("maximum tcp message size set to %d", gMaxTcpMsgSize);
    return gMaxTcpMsgSize;
}

int GetMaxTcpMessageSize()
{
    return gMaxTcpMsgSize;
}

namespace vask {

bool isLinkedBucket(const TcpBucket* bucket)
{
    for (const TcpBucket* b = bcktList; b != nullptr; b = b->next)
        if (b == bucket)
            return true;
    return false;
}

bool unlinkBucket(TcpBucket* bucket)
{
    for (TcpBucket** at = &bcktList; *at != nullptr; at = &(*at)->next) {
        if (*at == bucket) {
            *at = bucket->next;
            bucket->next = nullptr;
            return true;
        }
    }
    return false;
}

bool freeUnownedBucket(TcpBucket* bucket)
{
    // A transport thread frees its bucket whatever the state, also one stopped before it ran.
    const bool ownedByThread = bucket->rcvThread != 0 || bucket->sndThread != 0;
    if (ownedByThread || streamInTransit(bucket))
        return false;
    freeBucketThreadMemory(bucket);
    return true;
}

} // namespace vask
