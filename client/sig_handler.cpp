/*
 * Prints a line with the local date and time to standard output when the signal arrives.
 * sig_handler reads the clock, put_local_time splits the shifted seconds into date and time of
 * day, and the put helpers append to a stack buffer, each returning the new end.
 */
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "kavro/rpc_transport.h"

// The handler may interrupt anything, so it neither allocates nor asks the time-zone
// database: the local time is computed from the clock and the UTC offset read at load time.

namespace {

long local_utc_offset()
{
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    return local.tm_gmtoff;
}

const long utc_offset_seconds = local_utc_offset();

constexpr char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
    long year;
    unsigned month;   // 1-12
    unsigned day;     // 1-31
};

// Gregorian date of a day count since 1970-01-01.
Civil civil_from_days(long days)
{
    // Counts from 1 March of year 0, so that the leap day ends a year. Day 0 becomes 719468: era
    // 4, day_of_era 135080, year_of_era 369, day_of_year 306, mp 10, which is 1 January 1970.
    days += 719468;
    // Division truncates toward zero; the shift makes negative days round down to the earlier era.
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const long year = static_cast<long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

char* put_two_digits(char* out, unsigned value, char pad)
{
    *out++ = value >= 10 ? static_cast<char>('0' + value / 10) : pad;
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

char* put_number(char* out, long value)
{
    char digits[24];
    int n = 0;
    // Negating as unsigned also works for the smallest long, whose positive value a long cannot
    // hold.
    unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// "%H:%M.%S %e. %h. %Y" of the local time.
char* put_local_time(char* out, time_t now)
{
    const long local = static_cast<long>(now) + utc_offset_seconds;
    long days = local / 86400;
    long seconds = local % 86400;
    // A local time of -1 gives days 0 and seconds -1, corrected to day -1 and 86399, that is
    // 23:59.59.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    const Civil date = civil_from_days(days);
    out = put_two_digits(out, static_cast<unsigned>(seconds / 3600), '0');
    *out++ = ':';
    out = put_two_digits(out, static_cast<unsigned>(seconds / 60 % 60), '0');
    *out++ = '.';
    out = put_two_digits(out, static_cast<unsigned>(seconds % 60), '0');
    *out++ = ' ';
    out = put_two_digits(out, date.day, ' ');
    *out++ = '.';
    *out++ = ' ';
    for (const char* m = month_names[date.month - 1]; *m != '\0'; ++m)
        *out++ = *m;
    *out++ = '.';
    *out++ = ' ';
    return put_number(out, date.year);
}

} // namespace

void sig_handler(int)
{
    // The interrupted code may be about to read errno, which write can change.
    const int saved_errno = errno;
    static constexpr char prefix[] = "connect. event ";
    char line[96];
    char* out = line;
    for (const char* p = prefix; *p != '\0'; ++p)
        *out++ = *p;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    out = put_local_time(out, now.tv_sec);
    *out++ = '\n';
    const char* pending = line;
    // write may take only part of the line, so the rest is sent again.
    while (pending < out) {
        const ssize_t n = write(STDOUT_FILENO, pending, static_cast<size_t>(out - pending));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending += n;
    }
    errno = saved_errno;
}
