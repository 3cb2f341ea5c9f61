#ifndef VASK_ALMLIB_H
#define VASK_ALMLIB_H

// The local alarm server's settings.

// Records reserved for the alarm message structures "AMS" and "AMSr4" (1000); read when the
// system structures are registered, so it counts only when set before.
extern int gMaxAMSCapacity;
void SetAMSCapacity(int capacity);

#endif
