/*
 * Holds the alarm server's tunable values as globals with their defaults, and the functions that
 * change and report them. The survey and the list reads use the globals directly, so a new value
 * counts from their next pass. Setters built on takeWithin drop a bad value yet return 0, while
 * the oscillation, collapse and survey interval setters refuse it with 37. An oscillation window
 * for a single code is kept in its definition instead of a global.
 */
#include "vask/almlib.h"

#include <cstdio>

#include "almlib_internal.h"

#include "vask/syslib_log.h"
#include "vask/syslib_settings.h"

int gMaxAMSCapacity = 1000;

void SetAMSCapacity(int capacity)
{
    gMaxAMSCapacity = capacity;
}

// Seconds a cleared alarm must stand before the survey terminates it: stamped at 100, it goes at
// 104 at the earliest.
int AlarmWindow = 3;
int AlarmInstantWindow = 30;
int AlarmDataChangeWindow = 30;
int TerminationWindow = 30;
int AlarmHeartbeat = 1200;
int MaxNumberAlarms = 500;
// The survey terminates an alarm at two clears fewer than its window, so 8 means 6 clears.
int gAlmOscillationWindow = 8;
int gAlmOscillationWindowPinned = 0;
// Lists collapse above this count: with 100, the 101st alarm brings the summary.
int gAlmCollapseWindow = 100;
int gAlarmSurveyInterval = 1000;
int gAllowOfflineAlarms = 0;
int gIsCentralAlarmServer = 0;
int AlarmTestState = 0;
int gRequireReadFromCAS = 0;
int AlarmServerInitialized = 0;

namespace {

constexpr int minimumOscillationWindow = 8;

// These setters ignore a value out of their bounds.
int takeWithin(int& setting, int value, bool within)
{
    // The result is 0 either way; a caller learns whether the value was taken from the matching
    // getter.
    if (within)
        setting = value;
    return 0;
}

} // namespace

int SetNewAlarmWindow(int seconds)
{
    return takeWithin(AlarmWindow, seconds, seconds > 0);
}

int GetNewAlarmWindow()
{
    return AlarmWindow;
}

int SetAlarmDataChangeWindow(int seconds)
{
    return takeWithin(AlarmDataChangeWindow, seconds, seconds > 0);
}

int GetAlarmDataChangeWindow()
{
    return AlarmDataChangeWindow;
}

int SetAlarmTerminationWindow(int seconds)
{
    return takeWithin(TerminationWindow, seconds, seconds >= 5 && seconds <= 3600);
}

int GetAlarmTerminationWindow()
{
    return TerminationWindow;
}

int SetAlarmHeartbeat(int seconds)
{
    return takeWithin(AlarmHeartbeat, seconds, seconds > 4);
}

int GetAlarmHeartbeat()
{
    return AlarmHeartbeat;
}

int almlib::boundedTableSize(int records)
{
    if (records <= maximumTableSize)
        return records;
    feclog("ALM: max. table size %d cut to %d alarms", records, maximumTableSize);
    return maximumTableSize;
}

int SetAlarmTableMaximumSize(int records)
{
    // Too large a size is cut and taken, but one below 10 is ignored.
    return takeWithin(MaxNumberAlarms, almlib::boundedTableSize(records), records > 9);
}

int GetAlarmTableMaximumSize()
{
    return MaxNumberAlarms;
}

int SetAlarmOscillationWindow(int window)
{
    if (window < minimumOscillationWindow)
        return 37;
    gAlmOscillationWindow = window;
    // As a byte in a listed record this becomes 255, the same mark a pinned definition carries.
    gAlmOscillationWindowPinned = -1;
    feclog("ALM: alarm oscillation window pinned at %d clear counts", window);
    return 0;
}

int GetAlarmOscillationWindow()
{
    return gAlmOscillationWindow;
}

int SetAlarmCodeOscillationWindow(const char* module, int code, int window)
{
    if (window < minimumOscillationWindow)
        return 37;
    // A code the module does not define changes the built-in row all modules share.
    AlarmDefinition* definition = getAlarmDefinition(module, static_cast<std::uint32_t>(code));
    if (definition == nullptr)
        definition = getErrTblADS(code);
    // With no row in either place nothing is changed, and the caller still gets 0.
    if (definition == nullptr)
        return 0;
    definition->almOscWindow = static_cast<std::uint8_t>(window);
    definition->almOscPinned = 255;
    feclog("ALM: %.6s 0x<%x> alarm oscillation window pinned at %d clear counts", module != nullptr ? module : "",
           code, window);
    return 0;
}

int GetAlarmCodeOscillationWindow(const char* module, int code)
{
    const AlarmDefinition* definition = getAlarmDefinition(module, static_cast<std::uint32_t>(code));
    // -8 means no definition was found; a stored window is a byte and cannot be negative.
    return definition != nullptr ? definition->almOscWindow : -minimumOscillationWindow;
}

int SetAlarmCollapseWindow(int window)
{
    // 1 to 4 are refused, 0 and below switch collapsing off, and 5 is the smallest window.
    if (window >= 1 && window <= 4)
        return 37;
    if (window <= 0) {
        gAlmCollapseWindow = 0;
        feclog("ALM: collapse window disabled");
        return 0;
    }
    // Logged only when collapsing is switched on from off, not on a change of size.
    if (gAlmCollapseWindow <= 0)
        feclog("ALM: collapse window set to %d", window);
    gAlmCollapseWindow = window;
    return 0;
}

int GetAlarmCollapseWindow()
{
    return gAlmCollapseWindow;
}

int SetAlarmSurveyInterval(int ms)
{
    if (ms < gSystemTick)
        return 37;
    gAlarmSurveyInterval = ms;
    return 0;
}

int GetAlarmSurveyInterval()
{
    return gAlarmSurveyInterval;
}

int SetAllowOfflineAlarms(int flag)
{
    gAllowOfflineAlarms = flag;
    return 0;
}

int GetAllowOfflineAlarms()
{
    return gAllowOfflineAlarms;
}

int isCentralAlarmServer(int flag)
{
    gIsCentralAlarmServer = flag ? -1 : 0;
    return gIsCentralAlarmServer;
}
