// Text forms: the working line, the time text and the lines of single records.

#include "eq_data_text.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace eq_text {

// Formats over the line from its start, so a second call replaces the first instead of adding to
// it. Output longer than line.text is cut and still ends with a null character. No argument may
// point into line.text itself, since vsnprintf does not allow overlap.
void print(Line& line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(line.text, sizeof line.text, format, args);
    va_end(args);
}

// Second 0 in UTC with the C locale gives "00:00.00  1. Jan. 1970", as %e pads the day with a
// space. Each false return leaves out empty, which lets callers ignore the result.
bool time_text(int64_t seconds, char (&out)[64])
{
    out[0] = '\0';
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // Reentrant: threads format the times of different values at once.
    if (localtime_r(&t, &local) == nullptr)
        return false;
    // A result of 0 leaves the array contents unspecified, so the text is emptied again.
    if (std::strftime(out, sizeof out, "%H:%M.%S %e. %h. %Y", &local) == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

void tds_line(Line& line, int64_t time, float value, unsigned status)
{
    char when[64];
    time_text(time, when);
    // %2x pads to two places with a space, not a zero: status 10 prints as " a".
    print(line, "\"%s\" \t%ld \t%g \t%2x", when, long(time), double(value), status);
}

void tds_line(Line& line, const TDS& tds)
{
    tds_line(line, tds.time, tds.value, tds.status);
}

void ustr_line(Line& line, const USTR& u, bool whole_value)
{
    char when[64];
    time_text(u.time, when);
    const double f1 = u.f1;
    const double f2 = u.f2;
    if (!whole_value) {
        print(line, "%d \t%g \t%g \t\"%s\" \t%ld \t%.*s", u.ival, f1, f2, when, long(u.time),
              length_of(u.text, eq_limits::ustr_text), chars_of(u.text));
    } else if (u.text.data == nullptr) {
        // A null text ends the line with a space after the last tab, while an empty but present
        // text ends it at the tab.
        print(line, "%d \t%g \t %g \t\"%s\" \t%ld \t ", u.ival, f1, f2, when, long(u.time));
    } else {
        print(line, "%d \t%g \t %g \t\"%s\" \t%ld \t%.*s", u.ival, f1, f2, when, long(u.time),
              length_of(u.text, eq_limits::ustr_text), chars_of(u.text));
    }
}

void xyzs_line(Line& line, const XYZS& x, bool whole_value)
{
    if (whole_value && x.location.data == nullptr)
        print(line, "%d \t%g \t%g \t%g \t ", x.status, double(x.x), double(x.y), double(x.z));
    else
        print(line, "%d \t%g \t%g \t%g \t%.*s", x.status, double(x.x), double(x.y), double(x.z),
              length_of(x.location, eq_limits::xyzs_text), chars_of(x.location));
}

void thumbnail_line(Line& line, const THUMBNAIL& t)
{
    print(line, "%g \t%g \t%d \t%d \t%d \t%d \t%g \t%g", t.average, t.deviation, int(t.count),
          int(t.time_sec_0), int(t.time_sec_min), int(t.time_sec_max), t.data_min, t.data_max);
}

} // namespace eq_text
