#ifndef VASK_SRVENG_CYCLE_H
#define VASK_SRVENG_CYCLE_H

// The server cycle: one pass takes in requests, runs the scheduler when due, broadcasts the
// network globals and does the server's housekeeping. The system cycle calls it in a server
// process (in the server-cycle thread or inline).

#include <atomic>

constexpr int serverCycleStates = 21;

extern int gHaltOnCycleHalt;                    // halt the server once an exit has run its passes (0)
extern std::atomic<int> gIsExitingEQPModules;   // -1 while the modules are being stopped

// One pass: 0, or 29 when another thread is in a pass.
int serverCycle();
// The cycle's state; its name (64 characters) into text when not null.
int GetServerCycleState(char* text);
// Start-up time: the manifests are written on the first pass 20 s after it.
void markServerStart();

#endif
