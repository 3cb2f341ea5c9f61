#ifndef VASK_SYSLIB_TIME_H
#define VASK_SYSLIB_TIME_H

// The current wall-clock time in seconds since 1970.
double GetCurrentTime();
// "DD.MM.YY hh:mm:ss.mmm ZONE" of a time in seconds since 1970 (now for 0), in a per-thread
// buffer that the thread's next call overwrites.
const char* GetDataTimeString(int form, double seconds);

#endif
