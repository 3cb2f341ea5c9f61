#ifndef VASK_IPLIB_BUCKET_INTERNAL_H
#define VASK_IPLIB_BUCKET_INTERNAL_H

// Bucket ownership shared by the bucket list, the send queue and the stream sender. A bucket
// whose transport threads were started is freed by its last thread; one without threads is
// freed by whoever unlinks it, or, while a stream message is in transit, by the stream
// sender when it finishes. The bucket functions here run with hTcpBucketMutex held.

#include "vask/iplib_bucket.h"

namespace vask {

// Takes the bucket out of bcktList: false when it was not there.
bool unlinkBucket(TcpBucket* bucket);
bool isLinkedBucket(const TcpBucket* bucket);
// An unlinked bucket that no thread owns and that carries no stream message is freed: true
// when it was.
bool freeUnownedBucket(TcpBucket* bucket);
// The sent slot at the tail is released and the tail advances.
void releaseTailSlot(TcpBucket* bucket);
// The server table entry of the socket is removed (under hTcpBucketMutex, which it takes):
// false when not there.
bool dropDaughterSocket(int sck);
// The entry is removed and its socket closed, or its close left to the transport thread that
// still writes it: false when not there.
bool closeDaughterSocket(int sck);
// In a forked child letting the client it came with go: the buckets of the parent's
// connections, as its transport threads may have left the list in the middle of a change, are
// dropped without a walk (they and their semaphores stay allocated in the child, once; their
// threads are not there).
void abandonBucketList();

} // namespace vask

#endif
