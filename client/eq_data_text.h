#ifndef KAVRO_CLIENT_EQ_DATA_TEXT_H
#define KAVRO_CLIENT_EQ_DATA_TEXT_H

// Shared pieces of the EqData text forms: the working line, the time text and the lines of
// records that appear both as whole values and as array elements.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kavro/eq_types.h"

namespace eq_text {

// Every formatted line is built in a buffer of this size, so it holds at most 239 characters.
constexpr std::size_t line_bytes = 240;

struct Line {
    char text[line_bytes] = "";
};

// Formats into line, cutting at its size.
void print(Line& line, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The local time of seconds as "%H:%M.%S %e. %h. %Y"; false with an empty text when the
// conversion rejects the time.
bool time_text(int64_t seconds, char (&out)[64]);

// A stored text for "%.*s": its pointer ("" for none) and its characters within its count
// and limit, so a text without a zero is never read past its count.
inline const char* chars_of(const Counted<char>& text)
{
    return text.data != nullptr ? text.data : "";
}
inline int length_of(const Counted<char>& text, std::size_t limit)
{
    if (text.data == nullptr)
        return 0;
    return int(strnlen(text.data, text.count < limit ? text.count : limit));
}

// "\"time text\" \t%ld \t%g \t%2x" of a time, a value and a status.
void tds_line(Line& line, int64_t time, float value, unsigned status);
void tds_line(Line& line, const TDS& tds);
// The "USTR" line; whole_value puts a blank before the second float, and a missing text
// prints as one blank there.
void ustr_line(Line& line, const USTR& ustr, bool whole_value);
// The "XYZS" line; whole_value prints a missing text as one blank.
void xyzs_line(Line& line, const XYZS& xyzs, bool whole_value);
void thumbnail_line(Line& line, const THUMBNAIL& thumbnail);

} // namespace eq_text

#endif
