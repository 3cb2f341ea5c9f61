#ifndef VASK_CLIENT_CLOSING_WAIT_H
#define VASK_CLIENT_CLOSING_WAIT_H

// A reception's wait for a lock that callbacks run under. A client stop called from such a
// callback holds the lock while it waits for the receivers to end: a receiver that waited for
// the lock without a bound could not end. It waits in short steps instead and gives its
// datagram up once the client is closing.

#include "vask/syslib_mutex.h"

// True once the mutex is held; false when the client closes first, or the mutex fails.
bool waitForMutexUnlessClosing(MutexHandle mutex);

#endif
