#ifndef VASK_ALMLIB_H
#define VASK_ALMLIB_H

// The local alarm server's settings.

// Records reserved for the alarm message structures "AMS" and "AMSr4" (1000); read when the
// system structures are registered, so it counts only when set before.
extern int gMaxAMSCapacity;
void SetAMSCapacity(int capacity);

// The free main memory (bytes) and the free blocks of a path's file system below which the
// server raises its low-memory and disk-space alarms (0: none).
extern long gAvailableMemoryThreshold;
void SetAvailableMemoryThreshold(long bytes);
extern char gFreeBlocksAlarmPath[128];
extern long gFreeBlocksAlarmThreshold;
void SetFreeBlocksAlarmThreshold(const char* path, long blocks);

#endif
