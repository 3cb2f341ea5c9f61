#ifndef VASK_SRVENG_DELIVERY_H
#define VASK_SRVENG_DELIVERY_H

// Delivery of contract results: the pending results of each client packed into as few
// packets as its transport allows, large ones cut into blocks sent one per pass. Runs under
// the system kernel mutex.

#include "vask/iplib_udpcall.h"
#include "vask/srveng_tables.h"

// One delivery pass; client and contract (either may be null) restrict it, flush serves
// TCP-kind clients only. The burst limit that applies (gBurstLimit, gTcpBurstLimit once a
// TCP-kind client was served), or -1 when something went out in a flush pass or to a jumbo
// client.
int doDelivery(double* now, ClnTblEntry* client, Contract* contract, int flush);
// Milliseconds from seconds and microseconds to now (seconds).
long msSince(long seconds, long microseconds, double now);

#endif
