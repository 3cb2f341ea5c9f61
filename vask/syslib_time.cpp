#include "vask/syslib_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "vask/ttycmd.h"

// interim: the wall clock and the offset, until the time stamps of the runtime core exist.
double makeDataTimeStamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000) / 1e6 +
           gDataTimeStampOffset;
}

// interim: the local time of the process's zone, until the time settings of the runtime
// core exist.
const char* GetDataTimeString(int, double seconds)
{
    thread_local char text[64];
    const auto whole = static_cast<time_t>(std::floor(seconds));
    const int milliseconds = static_cast<int>((seconds - static_cast<double>(whole)) * 1000.0);
    tm local{};
    localtime_r(&whole, &local);
    std::snprintf(text, sizeof text, "%02d.%02d.%02d %02d:%02d:%02d.%03d %s", local.tm_mday,
                  local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min,
                  local.tm_sec, milliseconds, local.tm_zone != nullptr ? local.tm_zone : "");
    return text;
}
