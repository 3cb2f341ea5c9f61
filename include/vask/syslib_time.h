#ifndef VASK_SYSLIB_TIME_H
#define VASK_SYSLIB_TIME_H

// Time stamps of the vask library: doubles of seconds since 1970 UTC, shifted by a
// process-wide offset that time synchronisation adjusts; their texts; sleeping.

#include <ctime>
#include <sys/time.h>

namespace vask {

// The one clock of the library. Every stamp, elapsed time, time-out and sleep of the library
// goes through it, so that tests can drive time. Platform waits (timed locks, joins and
// semaphore waits) are measured by the kernel against CLOCK_MONOTONIC.
struct ClockSeam {
    timespec (*wall)();       // the time of day
    timespec (*monotonic)();  // for elapsed times
    int (*sleep)(const timespec& duration);  // 0, or the platform's error number
};
// Installs a seam (null: the platform's clocks); set it before threads use the library.
void setClockSeam(const ClockSeam* seam);
timespec wallNow();
timespec monotonicNow();
int sleepFor(const timespec& duration);
// Milliseconds between two monotonic readings.
long long elapsedMilliseconds(const timespec& from, const timespec& to);
// An absolute CLOCK_MONOTONIC deadline ms milliseconds from now, for timed platform waits.
timespec monotonicDeadline(int ms);
// The same on CLOCK_REALTIME, for the platform waits that have no monotonic form under
// ThreadSanitizer.
timespec realtimeDeadline(int ms);

// gDataTimeStamp set and read as a whole word: link and globals notifications of different
// threads set it (an application reads it in its callback).
void storeDataTimeStamp(double stamp);
double loadDataTimeStamp();

} // namespace vask

extern double gDataTimeStampOffset;  // seconds added to every stamp made from the clock
extern double gDataTimeStamp;        // the stamp of the data now produced or received
extern double gServerDataTimeStamp;  // the same for the server side
// The standard and the daylight-saving zone names ("CET", "CDT").
extern char ltzname[2][16];
// Whether daylight-saving time applies at a time (1) or not (0).
extern int (*findDaylightHook)(time_t seconds);

// Now: the time of day in microseconds plus the offset.
double makeDataTimeStamp();
double MakeDataTimeStamp();
double getDataTimeStamp();
double GetDataTimeStamp();
void SetDataTimeStamp(double stamp);
double GetDataTimeStampOffset();
double PutDataTimeStamp(long seconds, long milliseconds, double offset);
double PutDataTimeStampU(long seconds, long microseconds, double offset);
// gDataTimeStamp as whole seconds and whole milliseconds (in microseconds), in a per-thread
// value that the thread's next call overwrites.
const timeval* GetDataTimeStampAsTimeval();

// Form 0: "DD.MM.YY hh:mm:ss.mmm ZONE" in local time; any other form the ctime text with the
// milliseconds after the seconds and the zone before the year. A per-thread buffer that the
// thread's next call overwrites.
const char* GetDataTimeString(int form, double seconds);
// A stamp from text: "" 0, "NOW" now, a number of seconds (more than 4 characters), or a
// local date "DD.MM[.YY][_hh[:mm[:ss[.mmm]]]]"; anything else now in whole seconds.
double GetTimeStampFromString(const char* text);
// Today's local date "MM/DD/YY" and time "hh:mm:ss" into the caller's buffer (9 bytes).
char* _strdate(char* buffer);
char* _strtime(char* buffer);

// The zone names from VASK_STD_TIME_STR / STD_TIME_STR and VASK_DST_TIME_STR / DST_TIME_STR;
// equal names switch daylight saving off.
void fixLocalTimeSettings();
int findDaylight(time_t seconds);
int METFindDaylight(time_t seconds);
int NoDstFindDaylight(time_t seconds);

// Sleeps; 0 or less does nothing. microsleep busy-waits up to 50 us.
int millisleep(int milliseconds);
int microsleep(int microseconds);
// Busy-waits ms milliseconds on the time of day.
void hardDelay(int milliseconds);
int getClockTickMilliseconds();

#endif
