// EqData::set_from_string for one "A_USTR" or "A_XYZS" element.

#include "kavro/eq_data.h"

#include <cstdio>
#include <string>

namespace {

// Skips blanks only. A line that starts with a TAB therefore does not start with a digit, which
// matters for the test that follows in both setters.
const char* skip_blanks(const char* text)
{
    while (*text == ' ')
        ++text;
    return text;
}

const char* skip_blanks_and_tabs(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

// Decides whether a line is read as numbers. A sign or a dot does not count, so for a USTR a line
// starting with "-5" is stored as text.
bool starts_with_digit(const char* text)
{
    return *text >= '0' && *text <= '9';
}

// The text of an element that could not be read.
constexpr const char* unreadable_text = "  ";

} // namespace

// Sets element 0 from a line. A line that does not start with a digit is stored whole as the text
// with all numbers 0; otherwise the numbers and the text are scanned. The element is written even
// if scanning fails, and only the result 0 tells the caller.
int EqData::set_ustr_from_text(const char* text)
{
    // Copied first: the text may lie in the space the element is stored in.
    const std::string line = skip_blanks(text);
    int ival = 0;
    float f1 = 0;
    float f2 = 0;
    long seconds = 0;
    int result = 1;
    std::string element_text;
    if (!starts_with_digit(line.c_str())) {
        element_text = line;
    } else {
        // Each buffer holds 80 bytes because the scans read at most 79 characters and add a
        // terminator.
        char when[80] = "";
        char quote = 0;
        char read_text[80] = "";
        const char* s = line.c_str();
        const bool taken =
            std::sscanf(s, "%i%g%g \"%79[^\"]%c%ld \"%79[^\"]", &ival, &f1, &f2, when, &quote,
                        &seconds, read_text) == 7 ||
            std::sscanf(s, "%i%g%g \"%79[^\"]%c%ld%79[^\n]", &ival, &f1, &f2, when, &quote,
                        &seconds, read_text) == 7 ||
            std::sscanf(s, "%i%g%g%ld \"%79[^\"]", &ival, &f1, &f2, &seconds, read_text) == 5 ||
            std::sscanf(s, "%i%g%g%ld%79[^\n]", &ival, &f1, &f2, &seconds, read_text) == 5;
        if (taken) {
            // The unquoted layouts start reading right after the seconds, so the separating blank
            // is in read_text and is removed here.
            element_text = skip_blanks_and_tabs(read_text);
        } else {
            // Numbers that were read before the scans failed are still stored: "5 abc" gives ival
            // 5 and the other numbers 0.
            element_text = unreadable_text;
            result = 0;
        }
    }
    assign_type(DATA_A_USTR);
    set(ival, f1, f2, seconds, element_text, 0);
    return result;
}

int EqData::set_xyzs_from_text(const char* text)
{
    // A copy for the same reason as in set_ustr_from_text; it has to be made before assign_type
    // below.
    const std::string line = skip_blanks(text);
    int status = 0;
    float x = 0;
    float y = 0;
    float z = 0;
    int result = 1;
    std::string element_text;
    if (starts_with_digit(line.c_str())) {
        char read_text[80] = "";
        const char* s = line.c_str();
        // Quoted text is tried first, then the rest of the line. For 1 0.5 1.5 2.5 hall the first
        // scan stops with 4 conversions at the missing quote, and the second reads all 5 with the
        // text " hall".
        const bool taken =
            std::sscanf(s, "%i%g%g%g \"%79[^\"]", &status, &x, &y, &z, read_text) == 5 ||
            std::sscanf(s, "%i%g%g%g%79[^\n]", &status, &x, &y, &z, read_text) == 5;
        // Kept as read, leading blanks and TABs included.
        if (taken) {
            element_text = read_text;
        } else {
            // As with a USTR, numbers already read are stored together with this text.
            element_text = unreadable_text;
            result = 0;
        }
    }
    // The type is set first, so that set_xyzs then writes index 0 of an array of the right type.
    assign_type(DATA_A_XYZS);
    set_xyzs(status, x, y, z, element_text.c_str(), 0);
    return result;
}
