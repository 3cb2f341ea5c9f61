#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vask/csvlib_text.h"
#include "vask/syslib_strings.h"
#include "vask/syslib_time.h"

namespace {

// A number of seconds: more than 4 characters of digits with at most one '.', which is not
// among the first 6.
bool isSecondsNumber(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length <= 4)
        return false;
    const char* dot = nullptr;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            if (dot != nullptr)
                return false;
            dot = p;
        } else if (!std::isdigit(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return dot == nullptr || dot - text >= 6;
}

// A decimal field: leading blanks skipped, up to the first non-digit; no digits give 0. The
// position after the digits is returned.
const char* readField(const char* text, int* value)
{
    while (*text == ' ')
        ++text;
    long number = 0;
    while (std::isdigit(static_cast<unsigned char>(*text)) && number < 100000000L)
        number = number * 10 + (*text++ - '0');
    while (std::isdigit(static_cast<unsigned char>(*text)))
        ++text;
    *value = static_cast<int>(number);
    return text;
}

// "hh[:mm[:ss[.mmm]]]"
void readClock(const char* text, tm* date, int* milliseconds)
{
    int* const fields[] = {&date->tm_hour, &date->tm_min, &date->tm_sec};
    const char separators[] = {':', ':', '.'};
    for (int i = 0; i < 3; ++i) {
        text = readField(text, fields[i]);
        if (*text != separators[i])
            return;
        ++text;
    }
    readField(text, milliseconds);
}

int currentLocalYear()
{
    const time_t now = vask::wallNow().tv_sec;
    tm local{};
    localtime_r(&now, &local);
    return local.tm_year;
}

double parseDate(char* text)
{
    char* clock = std::strpbrk(text, "_ ");
    if (clock != nullptr)
        *clock++ = '\0';
    tm date{};
    int day = 0;
    int month = 0;
    const char* rest = readField(text, &day);
    if (*rest == '.')
        rest = readField(rest + 1, &month);
    if (*rest == '.') {
        int year = 0;
        readField(rest + 1, &year);
        date.tm_year = year <= 69 ? year + 100 : year <= 1900 ? year : year - 1900;
    } else {
        date.tm_year = currentLocalYear();
    }
    date.tm_mday = day;
    date.tm_mon = month == 0 ? 11 : month - 1;
    int milliseconds = 0;
    if (clock != nullptr)
        readClock(clock, &date, &milliseconds);
    date.tm_isdst = -1;
    return static_cast<double>(mktime(&date)) + milliseconds / 1000.0;
}

} // namespace

double GetTimeStampFromString(const char* source)
{
    if (source == nullptr)
        return 0;
    char text[256];
    std::snprintf(text, sizeof text, "%s", source);
    strupr(strtrm(text));
    if (text[0] == '\0')
        return 0;
    if (std::strcmp(text, "NOW") == 0)
        return makeDataTimeStamp();
    if (isSecondsNumber(text))
        return std::strtod(text, nullptr);
    if (std::strchr(text, '.') != nullptr)
        return parseDate(text);
    return static_cast<double>(vask::wallNow().tv_sec);
}
