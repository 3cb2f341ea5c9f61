#ifndef VASK_CLIENT_TIME_SYNC_H
#define VASK_CLIENT_TIME_SYNC_H

// Time synchronisation: the process follows the time server's clock ("SYSTIME", a network
// global or a TIMER link) by steering gDataTimeStampOffset, which every data time stamp
// includes. Corrections come from a ring of the last six samples and need it full.

extern double gSyncTimestamp;  // the time server's last value
extern double gMaximumAllowedTimeCorrection;  // seconds, 30 days

// Subscribes "SYSTIME" once: 0 or the code; later calls return the first result.
int SystemStartGlobalSynchronization();
void cbGlobalSynchronization(int cbId, int status);
// The same over a TIMER link to the time server: 0 or the code.
int SystemStartTimeSynchronization();
void cbTimeSynchronization(int cbId, int status);
// One read of the time server's clock: the call's code; 20 for no buffer.
int SystemGetSiteTimestamp(double* out);
void setDataTimeStampOffset(double seconds);

#endif
