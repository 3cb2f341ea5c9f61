#ifndef VASK_SRVENG_GCAST_H
#define VASK_SRVENG_GCAST_H

// The server engine's broadcast of the network globals.

#include <atomic>

// Non-zero while the server may send network globals.
extern int canSendGlobals;
// One broadcast pass at the cycle time (seconds).
void doGCast(double cycleTime);
// Passes made so far.
extern std::atomic<int> gcastPasses;

#endif
