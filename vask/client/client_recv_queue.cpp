// The data of a complete transfer: into the caller's buffer at once, or kept in the link's
// queue while the previous delivery still waits for its callback.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_recv_internal.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "client_attach_hooks.h"
#include "vask/client_deliver.h"
#include "vask/client_recv.h"
#include "vask/errlist.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"

namespace vask::recv {

namespace {

constexpr int queueTicks = 3;

// The caller's buffer holds the link's output bytes; a buffer of the link's own size holds
// what the link expects.
std::uint32_t bufferCapacity(const Delivery& d)
{
    const std::int64_t expected = std::max<std::int64_t>(d.expected, 0);
    const std::int64_t capacity = d.link->outputBytes > 0 ? std::min<std::int64_t>(expected, d.link->outputBytes) : expected;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(capacity, 0x7FFFFFFF));
}

// Structure records of which the caller's buffer took not one: the caller learns why instead
// of a success with nothing delivered (a buffer sized before its structure was known, or a
// delivery shorter than one record).
void reportNoRecords(Delivery& d, std::uint32_t capacity, std::uint32_t dataSize)
{
    ConTblEntry* e = d.link;
    if (d.status != 0 || dataSize == 0 || e->receivedSize != 0 || vask::fmt::reduced(e->formatOut) != vask::fmt::struct_)
        return;
    d.status = capacity < d.expected ? vask::cc_buffer_too_small : vask::cc_invalid_structure_size;
    std::snprintf(e->statusText, sizeof e->statusText, "%.32s", cc2str(d.status));
}

Outcome convertNow(Delivery& d, const unsigned char* data, std::uint32_t dataSize)
{
    ConTblEntry* e = d.link;
    if (e->inCallback) {
        if (e->queueDepth >= 1)
            --e->queueLength;  // nothing reached the buffer
        return reject(d, "is inside callback");
    }
    const int previousStatus = e->linkStatus;
    const std::uint32_t capacity = bufferCapacity(d);
    prepIncomingData(e->dataOut, data, capacity, dataSize, e->formatOut, d.endianness, e);
    reportNoRecords(d, capacity, dataSize);
    e->dataStatus = d.hdr.statusCode;
    e->isUnchanged = previousStatus == 0 && e->hasData && !clientRecvHooks.isMcaCallback(e->callback) &&
                     !clientRecvHooks.isOOT(e);
    if (vaskDebug >= 2)
        dbglog("%.192s [%s] (+%d) data set received (%u values)", getLinkKey(e), d.label, d.hdr.counter, e->receivedSize.load());
    return Outcome::complete;
}

// Why a delivery cannot wait in the queue, or none.
const char* notQueueable(const ConTblEntry* e)
{
    if (e->queueLength > e->queueDepth)
        return "queue full";
    // Their records point into the link's own buffers, which the next conversion replaces
    // while the delivery in the caller's buffer still points into them.
    const int reduced = vask::fmt::reduced(e->formatOut);
    if (isAdjustableLengthFormat(reduced) || reduced == vask::fmt::mda || recordsPointIntoDelivery(e))
        return "queue not allowed";
    if (e->noQueue || clientRecvHooks.isWildcardCallback(e->callback))
        return "queue not allowed";
    return nullptr;
}

// Called with hLinkQueueMutex held.
Outcome queueUnderLock(Delivery& d, const unsigned char* data, std::uint32_t dataSize)
{
    ConTblEntry* e = d.link;
    e->needsNotification = -1;
    const char* reason = notQueueable(e);
    QueuedDelivery* record = nullptr;
    if (reason == nullptr) {
        record = static_cast<QueuedDelivery*>(std::calloc(1, sizeof(QueuedDelivery)));
        if (record == nullptr)
            reason = "no memory for queue";
        else if ((record->data = std::calloc(dataSize, 1)) == nullptr)
            reason = "no memory for queue data";
    }
    if (reason != nullptr) {
        if (record != nullptr)
            std::free(record);
        --e->queueLength;
        e->partialCount = 0;
        e->partialBytes = 0;
        return reject(d, reason);
    }
    record->dataSize = static_cast<std::int32_t>(dataSize);
    record->dataStatus = d.hdr.statusCode;
    record->compCode = d.status;
    record->tvSec = static_cast<std::uint32_t>(d.hdr.tv_sec);
    record->tvUsec = static_cast<std::uint32_t>(d.hdr.tv_usec);
    record->dataStamp = static_cast<std::uint32_t>(d.hdr.userStamp);
    record->sysStamp = static_cast<std::uint32_t>(d.hdr.sysStamp);
    record->xferReason = d.hdr.xferReason;
    const std::uint32_t receivedSize = e->receivedSize;
    prepIncomingData(record->data, data, dataSize, dataSize, e->formatOut, d.endianness, e);
    e->receivedSize = receivedSize;
    QueuedDelivery** tail = &e->queueHead;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = record;
    e->partialCount = 0;
    e->partialBytes = 0;
    return Outcome::queued;
}

Outcome queue(Delivery& d, const unsigned char* data, std::uint32_t dataSize)
{
    ConTblEntry* e = d.link;
    if (WaitForMutex(hLinkQueueMutex, queueTicks * tick()) != 0) {
        --e->queueLength;
        return reject(d, "can't queue entry");
    }
    const Outcome outcome = queueUnderLock(d, data, dataSize);
    ReleaseSystemMutex(hLinkQueueMutex);
    return outcome;
}

} // namespace

Outcome deliverOrQueue(Delivery& d, const unsigned char* data, std::uint32_t dataSize)
{
    ConTblEntry* e = d.link;
    // The depth counts the delivery in the caller's buffer with the queued ones.
    const int before = e->queueLength;
    if (e->queueDepth >= 1)
        ++e->queueLength;
    if (e->queueDepth < 1 || before <= 0)
        return convertNow(d, data, dataSize);
    return queue(d, data, dataSize);
}

} // namespace vask::recv

void freeDeliveryQueue(ConTblEntry* link)
{
    if (link == nullptr)
        return;
    for (QueuedDelivery* record = link->queueHead; record != nullptr;) {
        QueuedDelivery* next = record->next;
        std::free(record->data);
        std::free(record);
        record = next;
    }
    link->queueHead = nullptr;
    link->queueLength = 0;
}
