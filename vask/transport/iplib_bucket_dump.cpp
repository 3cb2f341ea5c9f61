/*
 * Prints the queue overwrite setting and then each bucket in bcktList with the busy slots of its
 * send queue, holding hTcpBucketMutex for the whole walk so that no bucket is unlinked or freed
 * under it.
 */
#include "vask/addrtbl.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/ttycmd.h"

namespace {

const char* truth(int flag)
{
    return flag ? "TRUE" : "FALSE";
}

void dumpQueue(const TcpBucket* bucket)
{
    ttyoutput("queue segments to send:\n");
    // Walks the ring from the tail up to, but not including, the head: with qSize 4, tail 3 and
    // head 1 it visits slots 3 and 0.
    for (int i = 0, index = bucket->qTail; i < bucket->qSize; ++i, index = (index + 1) % bucket->qSize) {
        // The head is not tested on the first step: when head and tail are equal the walk goes
        // once round the ring, and the busy flag alone decides what is printed.
        if (i > 0 && index == bucket->qHead)
            break;
        const StreamParams& slot = bucket->queue[index];
        if (!slot.busy)
            continue;
        char address[40 + 1] = "";
        inetStrAdr(&slot.peer.address, address, 0);
        ttyoutput("segment %d : %d bytes to %.16s %.40s (%s)\n", index, slot.len, slot.peer.username, address,
                  transportName(slot.peer.inetProtocol));
    }
}

} // namespace

int dumpBucketList()
{
    ttyoutput("Queue overwrite : %s\n", streamQueueOverwriteEager ? "EAGER" : "LAST RESORT");
    ttyoutput("Current TCP/IP bucket list :\n");
    if (WaitForMutex(hTcpBucketMutex, -1) != 0)
        return 132;
    if (bcktList == nullptr)
        ttyoutput("no TCP/STREAM connections are active\n");
    for (const TcpBucket* bucket = bcktList; bucket != nullptr; bucket = bucket->next) {
        ttyoutput("socket : %d\n", bucket->sck);
        ttyoutput("buffer length : %d bytes\n", bucket->bufSize);
        ttyoutput("collector length : %d bytes\n", bucket->colSize);
        ttyoutput("queue head : %d\n", bucket->qHead);
        ttyoutput("queue tail : %d\n", bucket->qTail);
        ttyoutput("queue mark : %d\n", bucket->qMark - 1);
        ttyoutput("queue size : %d segments\n", bucket->qSize);
        ttyoutput("queue segment size : %d bytes\n", streamSlotBytes);
        ttyoutput("queue is waiting for mark : %s\n", truth(bucket->qWaitMark));
        if (bucket->queue != nullptr)
            dumpQueue(bucket);
    }
    ReleaseSystemMutex(hTcpBucketMutex);
    return 0;
}
