#ifndef VASK_SYSLIB_SETTINGS_H
#define VASK_SYSLIB_SETTINGS_H

// Server pacing: packets sent in one burst and the pause after it.

extern int gBurstLimit;       // packets, at least 1
extern int gCycleDelay;       // milliseconds, at least 0
extern int gCycleMicroDelay;  // microseconds, at least 0
// The system tick in milliseconds: short waits and the idle sleep of the cycle.
extern int gSystemTick;
// -1 while the network time synchronisation is used.
extern int useGlobalSynchronization;

// Each stores the bounded value and returns it.
int SetBurstLimit(int packets);
int GetBurstLimit();
int SetCycleDelay(int milliseconds);
int GetCycleDelay();
int SetCycleMicroDelay(int microseconds);
int GetCycleMicroDelay();

#endif
