// Calendar texts and the library's own date and time texts read as seconds since 1970.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vask/toolkit.h"

namespace {

constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t text_length = 128;
constexpr std::size_t day_length = 16;
constexpr std::size_t part_length = 64;

// The position of the first month name (in table order) in text, and its index.
const char* findMonth(const char* text, int* month)
{
    for (int m = 0; m < 12; ++m)
        if (const char* at = std::strstr(text, month_names[m])) {
            *month = m;
            return at;
        }
    return nullptr;
}

// The decimal number at text as atoi reads it, without its undefined overflow.
int numberAt(const char* text)
{
    const long value = std::strtol(text, nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// The number at offset of text, 0 past its end.
int numberAt(const char* text, std::size_t length, std::size_t offset)
{
    return offset < length ? numberAt(text + offset) : 0;
}

// Calendar fields as local time, the daylight-saving state left to the system.
std::int64_t localSeconds(int year, int month, int day, int hour, int minute, int second)
{
    std::tm fields{};
    fields.tm_year = year;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&fields));
}

// At most limit characters of from up to end, terminated in out (limit + 1 bytes).
void copyPart(char* out, const char* from, const char* end, std::size_t limit)
{
    const std::size_t length = static_cast<std::size_t>(end - from);
    const std::size_t n = length < limit ? length : limit;
    std::memcpy(out, from, n);
    out[n] = '\0';
}

// A plain number of seconds: digits and dots from the start to the end, with nothing after a
// second dot.
bool isPlainNumber(const char* text)
{
    int dots = 0;
    for (; *text != '\0' && dots < 2; ++text) {
        if (*text == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(*text)))
            return false;
    }
    return *text == '\0';
}

// "hh[:mm[:ss[.fraction]]]": the fraction is returned.
double readTime(const char* text, std::tm* fields)
{
    fields->tm_hour = numberAt(text);
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        return 0;
    fields->tm_min = numberAt(colon + 1);
    colon = std::strchr(colon + 1, ':');
    if (colon == nullptr)
        return 0;
    fields->tm_sec = numberAt(colon + 1);
    const char* dot = std::strchr(colon + 1, '.');
    if (dot == nullptr)
        return 0;
    double fraction = 0;
    double scale = 1;
    for (const char* digit = dot + 1; std::isdigit(static_cast<unsigned char>(*digit)) && scale < 1e15; ++digit) {
        fraction = fraction * 10 + (*digit - '0');
        scale *= 10;
    }
    return fraction / scale;
}

// Two-digit years 00-49 are 2000-2049, 50-99 1950-1999; years after 1900 are taken as they are.
int yearsSince1900(int year)
{
    if (year < 50)
        year += 100;
    return year > 1900 ? year - 1900 : year;
}

// "dd.mm[.yy[yy]]" followed by a blank or underscore and a time; text holds a dot.
double readDate(const char* text, std::time_t now)
{
    const char* firstDot = std::strchr(text, '.');
    char day[day_length + 1];
    copyPart(day, text, firstDot, day_length);
    const char* monthStart = firstDot + 1;
    const char* secondDot = std::strchr(monthStart, '.');
    // The date ends at the first blank, else the first underscore, of its last part.
    const char* last = secondDot != nullptr ? secondDot + 1 : monthStart;
    const char* dateEnd = std::strchr(last, ' ');
    if (dateEnd == nullptr)
        dateEnd = std::strchr(last, '_');
    const char* textEnd = last + std::strlen(last);
    const char* partEnd = dateEnd != nullptr ? dateEnd : textEnd;
    char month[part_length + 1];
    char year[part_length + 1];
    char time[part_length + 1] = "";
    std::tm fields{};
    if (secondDot != nullptr) {
        copyPart(month, monthStart, secondDot, part_length);
        copyPart(year, last, partEnd, part_length);
        fields.tm_year = yearsSince1900(numberAt(year));
    } else {
        copyPart(month, monthStart, partEnd, part_length);
        std::tm today{};
        localtime_r(&now, &today);
        fields.tm_year = today.tm_year;
    }
    if (dateEnd != nullptr)
        copyPart(time, dateEnd + 1, textEnd, part_length);
    fields.tm_mday = numberAt(day);
    fields.tm_mon = (numberAt(month) % 12 + 11) % 12;
    const double fraction = readTime(time, &fields);
    const double seconds = static_cast<double>(
        localSeconds(fields.tm_year, fields.tm_mon, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec));
    return fraction > 0 ? seconds + fraction : seconds;
}

} // namespace

// A text too short for the fields read gives 0, as one without a month name.
std::int64_t parseCtimeStr(const char* text)
{
    int month = 0;
    const char* at = text != nullptr ? findMonth(text, &month) : nullptr;
    if (at == nullptr)
        return 0;
    const std::size_t p = static_cast<std::size_t>(at - text);
    const std::size_t length = std::strlen(text);
    if (length <= p + 13)
        return 0;
    return localSeconds(numberAt(text + length - 5) - 1900, month, numberAt(at + 3), numberAt(at + 7),
                        numberAt(at + 10), numberAt(at + 13));
}

std::int64_t parseCDateAndTimeStr(const char* date, const char* time)
{
    int month = 0;
    const char* at = date != nullptr ? findMonth(date, &month) : nullptr;
    if (at == nullptr || time == nullptr)
        return 0;
    const std::size_t p = static_cast<std::size_t>(at - date);
    if (std::strlen(date) <= p + 7)
        return 0;
    const std::size_t length = std::strlen(time);
    return localSeconds(numberAt(at + 7) - 1900, month, numberAt(at + 3), numberAt(time, length, 0),
                        numberAt(time, length, 3), numberAt(time, length, 6));
}

double parseVaskTimeString(const char* text)
{
    const std::time_t now = std::time(nullptr);
    char upper[text_length + 1];
    std::size_t n = 0;
    for (; text != nullptr && text[n] != '\0' && n < text_length; ++n)
        upper[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[n])));
    upper[n] = '\0';
    if (isPlainNumber(upper))
        return std::strtod(upper, nullptr);
    if (std::strcmp(upper, "NOW") == 0 || std::strchr(upper, '.') == nullptr)
        return static_cast<double>(now);
    return readDate(upper, now);
}
