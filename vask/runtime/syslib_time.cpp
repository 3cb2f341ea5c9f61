#include "vask/syslib_time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

double gDataTimeStampOffset = 0.0;
double gDataTimeStamp = 0.0;
double gServerDataTimeStamp = 0.0;
char ltzname[2][16] = {"CET", "CDT"};
int (*findDaylightHook)(time_t) = METFindDaylight;

double makeDataTimeStamp()
{
    const timespec now = vask::wallNow();
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000) / 1e6 +
           gDataTimeStampOffset;
}

double MakeDataTimeStamp()
{
    return makeDataTimeStamp();
}

void vask::storeDataTimeStamp(double stamp)
{
    __atomic_store(&gDataTimeStamp, &stamp, __ATOMIC_RELAXED);
}

double vask::loadDataTimeStamp()
{
    double stamp;
    __atomic_load(&gDataTimeStamp, &stamp, __ATOMIC_RELAXED);
    return stamp;
}

double getDataTimeStamp()
{
    return vask::loadDataTimeStamp();
}

double GetDataTimeStamp()
{
    return vask::loadDataTimeStamp();
}

void SetDataTimeStamp(double stamp)
{
    gServerDataTimeStamp = stamp;
    vask::storeDataTimeStamp(stamp);
}

double GetDataTimeStampOffset()
{
    return gDataTimeStampOffset;
}

double PutDataTimeStamp(long seconds, long milliseconds, double offset)
{
    return static_cast<double>(seconds) + static_cast<double>(milliseconds) / 1e3 + offset;
}

double PutDataTimeStampU(long seconds, long microseconds, double offset)
{
    return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6 + offset;
}

namespace {

// Stamps come from peers too: beyond this a stamp names no time.
constexpr double largest_stamp = 1e15;

bool isPrintable(double stamp)
{
    return std::isfinite(stamp) && std::fabs(stamp) < largest_stamp;
}

} // namespace

const timeval* GetDataTimeStampAsTimeval()
{
    thread_local timeval value;
    const double stamp = vask::loadDataTimeStamp();
    if (!isPrintable(stamp)) {
        value = timeval{};
        return &value;
    }
    value.tv_sec = static_cast<time_t>(stamp);
    value.tv_usec = static_cast<suseconds_t>((stamp - static_cast<double>(value.tv_sec)) * 1000.0) * 1000;
    return &value;
}

namespace {

void setZoneName(int index, const char* primary, const char* fallback)
{
    const char* name = std::getenv(primary);
    if (name == nullptr)
        name = std::getenv(fallback);
    if (name != nullptr)
        std::snprintf(ltzname[index], sizeof ltzname[index], "%s", name);
}

} // namespace

void fixLocalTimeSettings()
{
    setZoneName(0, "VASK_STD_TIME_STR", "STD_TIME_STR");
    setZoneName(1, "VASK_DST_TIME_STR", "DST_TIME_STR");
    findDaylightHook = std::strcmp(ltzname[0], ltzname[1]) == 0 ? NoDstFindDaylight : METFindDaylight;
}

int findDaylight(time_t seconds)
{
    return findDaylightHook != nullptr ? findDaylightHook(seconds) : 0;
}

int NoDstFindDaylight(time_t)
{
    return 0;
}

int METFindDaylight(time_t seconds)
{
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return 0;
    if (local.tm_isdst >= 0)
        return local.tm_isdst > 0 ? 1 : 0;
    // Unknown to the system: the central European rule, 02:00 on the last Sunday of March to
    // 02:00 on the last Sunday of October.
    const int month = local.tm_mon + 1;
    if (month < 3 || month > 10)
        return 0;
    if (month > 3 && month < 10)
        return 1;
    const bool beforeSwitch = local.tm_mday <= 24 || local.tm_wday >= local.tm_mday - 24 ||
                              (local.tm_wday == 0 && local.tm_hour < 2);
    return month == 3 ? (beforeSwitch ? 0 : 1) : (beforeSwitch ? 1 : 0);
}

namespace {

// Whole seconds and milliseconds of a stamp; the stamp is first rounded to the microseconds
// it carries, so that 0.042 is not printed as 41 ms.
void splitStamp(double stamp, time_t* seconds, int* milliseconds)
{
    double whole = std::floor(stamp);
    long long micro = std::llround((stamp - whole) * 1e6);
    if (micro >= 1000000) {
        whole += 1;
        micro -= 1000000;
    }
    *seconds = static_cast<time_t>(whole);
    *milliseconds = static_cast<int>(micro / 1000);
}

} // namespace

const char* GetDataTimeString(int form, double stamp)
{
    thread_local char text[64];
    if (!isPrintable(stamp)) {
        std::snprintf(text, sizeof text, "invalid time");
        return text;
    }
    time_t seconds;
    int milliseconds;
    splitStamp(stamp, &seconds, &milliseconds);
    const char* zone = ltzname[findDaylight(seconds) != 0 ? 1 : 0];
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        std::snprintf(text, sizeof text, "invalid time");
        return text;
    }
    if (form == 0) {
        std::snprintf(text, sizeof text, "%02d.%02d.%02d %02d:%02d:%02d.%03d %s", local.tm_mday,
                      local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min,
                      local.tm_sec, milliseconds, zone);
        return text;
    }
    char ctimeText[32];
    if (asctime_r(&local, ctimeText) == nullptr) {
        std::snprintf(text, sizeof text, "invalid time");
        return text;
    }
    // "Sun Dec 24 18:05:09 2023\n": the milliseconds after the seconds, the zone before the year.
    std::snprintf(text, sizeof text, "%.19s.%03d %s%.5s", ctimeText, milliseconds, zone, ctimeText + 19);
    return text;
}

namespace {

char* strdateOrTime(char* buffer, bool date)
{
    if (buffer == nullptr)
        return buffer;
    const time_t now = vask::wallNow().tv_sec + static_cast<time_t>(gDataTimeStampOffset);
    tm local{};
    localtime_r(&now, &local);
    char text[48];
    if (date)
        std::snprintf(text, sizeof text, "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100);
    else
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    std::snprintf(buffer, 9, "%.8s", text);
    return buffer;
}

} // namespace

char* _strdate(char* buffer)
{
    return strdateOrTime(buffer, true);
}

char* _strtime(char* buffer)
{
    return strdateOrTime(buffer, false);
}
