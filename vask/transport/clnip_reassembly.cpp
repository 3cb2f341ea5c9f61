#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vask/addrtbl.h"
#include "vask/client_wirehdr.h"  // prepIncomingResponseHdr: it also reads the link table
#include "vask/clnip_wirehdr.h"
#include "vask/clnip.h"
#include "vask/errlist.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// Bytes a TCP reply may still lack once its header is read.
constexpr long long most_missing = 16384;
constexpr int buffer_headroom = 16384;

struct Frame {
    int level;
    long long length;  // the packet's total length, header included
};

// The shortest packet of a level: its response header (the old levels' is the shortest
// delivery header behind the 16-bit size).
long long shortestPacket(int level)
{
    return level == 7 ? rspHdrSize : oldRspPrefixSize + prdrHdr5Size;
}

// The level and length of the response header at the start of the receive buffer. A stream
// header gives an old level's length as a 32-bit word.
Frame readFrame(const unsigned char* header, bool streamForm)
{
    // The old headers are read further than the 32 bytes collected: those bytes stay zero.
    unsigned char padded[2 * rspHdrSize] = {};
    std::memcpy(padded, header, rspHdrSize);
    RspHdrStruct fields{};
    prepIncomingResponseHdr(&fields, nullptr, padded, sizeof padded, streamForm ? 1 : 0);
    return {fields.vaskProtocol, static_cast<long long>(fields.totalSizeBytes)};
}

// Collects header bytes; true once 32 are in the buffer (the bucket's count stays where it
// was: the bytes copied are taken again with the packet).
bool collectHeader(TcpBucket* bucket, const unsigned char* data, int available, int* used)
{
    const int take = std::min(available, rspHdrSize - bucket->pktCount);
    std::memcpy(bucket->buf + bucket->pktCount, data, static_cast<std::size_t>(take));
    if (bucket->pktCount + take < rspHdrSize) {
        bucket->pktCount += take;
        *used += take;
        return false;
    }
    return true;
}

void logTcpAbort(int cc, const TcpBucket* bucket)
{
    if (vaskDebug >= 2 || errorDebug)
        dbglog("tcp data packet : %s : process %d bytes (%d - %d) : abort", cc2str(cc),
               bucket->pktSize - bucket->pktCount, bucket->pktSize, bucket->pktCount);
}

// A packet handed on while the bucket mutex is free; the receive thread's own copy.
std::vector<unsigned char>& handOverCopy()
{
    thread_local std::vector<unsigned char> copy;
    return copy;
}

void handOn(int length, unsigned char* packet, SckAddr* peer, int transport, int received)
{
    vask::transportHooks.processData(length, packet, peer, transport, nullptr, received);
}

} // namespace

int processTCPDataPacket(int sck, unsigned char* data, int len, int transport, SckAddr* peer)
{
    TcpBucket* bucket = findBucket(sck, -1);
    if (bucket == nullptr)
        return 0;
    if (bucket->closeFlag) {  // nothing more is delivered from a connection about to close
        ReleaseSystemMutex(hTcpBucketMutex);
        return 0;
    }
    int used = 0;
    int cc = 0;
    while (used < len && cc == 0) {
        if (bucket->pktCount < rspHdrSize) {
            if (bucket->bufSize < rspHdrSize) {
                cc = cc_dimension_error;
                break;
            }
            if (!collectHeader(bucket, data + used, len - used, &used))
                break;
            const Frame frame = readFrame(bucket->buf, false);
            if (frame.level != bucket->protocol) {
                bucket->pktCount = rspHdrSize;
                cc = cc_illegal_protocol;
                break;
            }
            bucket->pktSize = static_cast<int>(std::min<long long>(frame.length, INT_MAX));
        }
        const long long missing = static_cast<long long>(bucket->pktSize) - bucket->pktCount;
        if (missing < 1 || missing > most_missing || bucket->pktSize > bucket->bufSize ||
            bucket->pktSize < shortestPacket(bucket->protocol)) {
            cc = cc_dimension_error;
            break;
        }
        const int available = len - used;
        if (available < missing) {
            std::memcpy(bucket->buf + bucket->pktCount, data + used, static_cast<std::size_t>(available));
            bucket->pktCount += available;
            used = len;
            break;
        }
        // Callbacks run behind the hand-over and the client cycle takes this mutex inside
        // hLinkTblMutex: the packet leaves the bucket before the mutex is released.
        const int size = bucket->pktSize;
        unsigned char* packet = data + used;
        if (bucket->pktCount > 0) {
            std::memcpy(bucket->buf + bucket->pktCount, data + used, static_cast<std::size_t>(missing));
            std::vector<unsigned char>& copy = handOverCopy();
            copy.assign(bucket->buf, bucket->buf + size);
            packet = copy.data();
        }
        used += static_cast<int>(missing);
        bucket->pktCount = 0;
        ReleaseSystemMutex(hTcpBucketMutex);
        handOn(0, packet, peer, transport, size);
        bucket = findBucket(sck, -1);
        if (bucket == nullptr)
            return used;
    }
    if (cc != 0) {
        logTcpAbort(cc, bucket);
        bucket->closeFlag = -1;
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    return used;
}

int reallocBucket(TcpBucket* bucket, int packetLength)
{
    const long long size = static_cast<long long>(packetLength) + buffer_headroom;
    if (size > INT_MAX)
        return cc_out_of_local_memory;
    auto* grown = static_cast<unsigned char*>(std::realloc(bucket->buf, static_cast<std::size_t>(size)));
    if (grown == nullptr)
        return cc_out_of_local_memory;
    if (vaskDebug >= 1 || errorDebug)
        dbglog("incoming stream size larger than allocated buffer : %d vs %d", packetLength, bucket->bufSize);
    bucket->buf = grown;
    bucket->bufSize = static_cast<int>(size);
    return 0;
}

namespace {

const char* fecNameOf(int fecIdx)
{
    return FecTbl != nullptr && fecIdx >= 0 && fecIdx < numFecTblEntries ? FecTbl[fecIdx].fecName : "";
}

// Reads the header of the next stream packet into the bucket: false when the connection is
// to be closed (the flag is set).
bool takeStreamHeader(TcpBucket* bucket)
{
    const Frame frame = readFrame(bucket->buf, true);
    if (frame.level != bucket->protocol) {
        feclog("protocol mis-match %d vs %d", frame.level, bucket->protocol);
        return false;
    }
    if (frame.length > gMaxTcpMsgSize || frame.length - bucket->pktCount < 1 ||
        frame.length < shortestPacket(frame.level))
        return false;
    bucket->pktSize = static_cast<int>(frame.length);
    if (bucket->pktSize > bucket->bufSize && reallocBucket(bucket, bucket->pktSize) != 0) {
        feclog("cannot reallocate TCP bucket size to %d bytes", bucket->pktSize);
        return false;
    }
    return true;
}

} // namespace

int processTCPDataStream(TcpBucket* bucket, int len)
{
    if (bucket == nullptr)
        return 0;
    if (vaskDebug >= 3)
        dbglog("STREAM: received %d bytes on socket %d", len, bucket->sck);
    msglog(0, "Receiving %d STREAM bytes from %.16s", len, fecNameOf(bucket->fecIdx));
    if (bucket->closeFlag)
        return 0;
    if (len < 0 || len > bucket->colSize || bucket->bufSize < rspHdrSize) {
        bucket->closeFlag = -1;
        return 0;
    }
    SckAddr peer{};
    socklen_t peerLength = sizeof peer;
    getpeername(bucket->sck, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    const unsigned char* data = bucket->col;
    int used = 0;
    while (used < len) {
        if (bucket->pktCount < rspHdrSize) {
            if (!collectHeader(bucket, data + used, len - used, &used))
                break;
            if (!takeStreamHeader(bucket)) {
                bucket->closeFlag = -1;
                return 0;
            }
        }
        const int missing = bucket->pktSize - bucket->pktCount;
        const int available = len - used;
        const int take = std::min(available, missing);
        std::memcpy(bucket->buf + bucket->pktCount, data + used, static_cast<std::size_t>(take));
        used += take;
        if (take < missing) {
            bucket->pktCount += take;
            break;
        }
        bucket->pktCount = 0;
        handOn(bucket->pktSize, bucket->buf, &peer, bucket->transport, bucket->pktSize);
    }
    return used;
}
