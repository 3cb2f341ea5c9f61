#ifndef VASK_SYSLIB_TIME_H
#define VASK_SYSLIB_TIME_H

// Now as a data time stamp: seconds since 1970 plus the data time stamp offset.
double makeDataTimeStamp();
// "DD.MM.YY hh:mm:ss.mmm ZONE" of a time in seconds since 1970, in a per-thread buffer that
// the thread's next call overwrites.
const char* GetDataTimeString(int form, double seconds);

#endif
