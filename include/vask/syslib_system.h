#ifndef VASK_SYSLIB_SYSTEM_H
#define VASK_SYSLIB_SYSTEM_H

// "probestart" (and the first probe) start the clock; any other text prints the time since
// the previous probe on the console and restarts it.
void SystemTimeProbe(const char* text);
// Bytes of the process's total program size; 0 when unknown.
long SystemGetMemory();

#endif
