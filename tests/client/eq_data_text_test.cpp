// EqData text forms: the whole-value and element lines byte for byte, text arguments, the
// extra "A_TDS" point, time texts, error messages in place of values, and buffer bounds.
// Times are formatted in UTC with the C locale.

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "kavro/Field.h"
#include "kavro/Owning.h"
#include "kavro/PreserveTimestampAndEventId.h"
#include "kavro/Structure.h"
#include "kavro/eq_data.h"

namespace {

using kavro::Field;
using kavro::Structure;

// The seconds part is 40, since 1000000000 leaves 40 when divided by 60. Adding 60 therefore moves
// just the minute, and the two expected texts below differ in one digit, 46 against 47.
constexpr long t0 = 1000000000;  // 2001-09-09 01:46:40 UTC
// The layout is hours, colon, minutes, dot, seconds, two blanks, then the date. The second blank
// pads the one-digit day to two places, so a comparison that collapses blanks would not match.
const std::string t0_text = "01:46.40  9. Sep. 2001";
const std::string t1_text = "01:47.40  9. Sep. 2001";  // t0 + 60

// Gives each test the same time zone and locale, because the expected texts hold clock times, a
// month name and decimal points. Both settings belong to the whole process and are not put back
// afterwards.
class EqDataText : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable has to be set before tzset reads it. In another zone t0 would print another
        // hour, and nearly all record lines in these tables would fail.
        setenv("TZ", "UTC", 1);
        tzset();
        // The "C" locale fixes the month name "Sep" and the dot in numbers such as 2.5. A locale
        // with a decimal comma would change both the value lines and the date.
        std::setlocale(LC_ALL, "C");
    }
};

// Wraps a text with its terminating zero counted, so "abc" gets the count 4. The result points at
// the caller's characters and copies nothing, so they must outlive it, and the cast does not make
// a literal writable.
Counted<char> text_of(const char* s)
{
    return {uint32_t(std::strlen(s) + 1), const_cast<char*>(s)};
}

// Reads the whole-value line through the buffer form. The 1024 bytes leave room beyond the 239
// characters a line is cut to, but a text of 1024 or more would be shortened here, so tests of
// longer texts bring their own buffer.
std::string line_of(const EqData& d)
{
    char buffer[1024];
    // The fill removes stray zeros from the stack memory, so an empty result can come only from a
    // zero that get_string wrote itself.
    std::memset(buffer, 'x', sizeof buffer);
    d.get_string(buffer, sizeof buffer);
    return buffer;
}

// Same as line_of, but through the overload with an index. The index is passed on unchecked, so
// tests can use -1 or an index past the end on purpose.
std::string element_of(const EqData& d, int i)
{
    char buffer[1024];
    std::memset(buffer, 'x', sizeof buffer);
    d.get_string(i, buffer, sizeof buffer);
    return buffer;
}

// Reads the text argument in the form without an index. This form and the indexed one differ for
// some types: an array of "TS STRING" answers only to the index, while "A_USTR" gives its first
// element here.
std::string arg_of(const EqData& d)
{
    char buffer[256];
    d.get_string_arg(buffer, sizeof buffer);
    return buffer;
}

// The indexed form of the text argument. Types that hold a single text, such as a string or a
// spectrum comment, ignore the index, while arrays use it and give an empty text outside their
// range.
std::string arg_of(const EqData& d, int i)
{
    char buffer[256];
    d.get_string_arg(i, buffer, sizeof buffer);
    return buffer;
}

// Builds a record with fixed numbers and the time t0. A null text becomes count 0 with a null
// pointer, which is not the same as "", whose count is 1 for the zero. The text is borrowed from
// the caller.
USTR sample_ustr(const char* text)
{
    return USTR{5, 1.5f, 2.5f, t0, text == nullptr ? Counted<char>{0, nullptr} : text_of(text)};
}

// One table row: build fills a fresh EqData and line is the exact expected text. The name serves
// only the failure message, which would otherwise not tell which row failed.
struct Case {
    const char* name;
    std::function<void(EqData&)> build;
    std::string line;
};

// Runs one table over the types. Setting an element at index i makes the array i + 1 long, so
// set(-3, 2) is expected to print length 3. For most plain arrays a single element prints in full
// and other lengths print a count, while "TS" arrays print the count even for one element.
TEST_F(EqDataText, WholeValueLines)
{
    // Captured by reference in the spectrum rows, so the array must stay alive until the loop
    // below has run the build functions. Its values appear in no expected line, as whole spectra
    // print their header and comment only.
    const float spectrum_data[] = {1.0f, 2.0f, 3.0f};
    // A single byte prints in full after its five parameters. It is hexadecimal in a field of two,
    // so 0x5 comes out as a blank and a 5.
    const unsigned char one_byte[] = {0x5};
    // With two bytes the line turns into a summary of count and parameters, so neither ab nor cd
    // shows up in the expected text.
    const unsigned char two_bytes[] = {0xab, 0xcd};
    // Number formats are part of the contract. A FLOAT has six significant digits, so 1234567
    // becomes 1.23457e+06, and a DOUBLE has fifteen. A lone "A_FLOAT" element has eight digits in
    // a field of eight: 1.5 gets five leading blanks, and 3.14159265 becomes 3.1415927. Status is
    // hexadecimal with a minimum width of two, so 7 is padded and 0x100 takes three digits.
    const Case cases[] = {
        {"NULL", [](EqData&) {}, ""},
        {"INT", [](EqData& d) { d.set(-42); }, "-42"},
        {"FLOAT", [](EqData& d) { d.set(1234567.0f); }, "1.23457e+06"},
        {"DOUBLE", [](EqData& d) { d.set(3.14159265358979312); }, "3.14159265358979"},
        {"BOOL", [](EqData& d) { d.set(true); }, "1"},
        {"BOOL 0", [](EqData& d) { d.set(false); }, "0"},
        {"SHORT", [](EqData& d) { d.set(short(-5)); }, "-5"},
        {"LONG", [](EqData& d) { d.set(-(1L << 40)); }, "-1099511627776"},
        {"USHORT", [](EqData& d) { d.set((unsigned short)65535); }, "65535"},
        {"UINT", [](EqData& d) { d.set(4000000000u); }, "4000000000"},
        {"ULONG", [](EqData& d) { d.set(18446744073709551615ul); }, "18446744073709551615"},
        {"STRING", [](EqData& d) { d.set("hello world"); }, "hello world"},
        {"TDS", [](EqData& d) { d.set(t0, 2.5f, (unsigned char)7); },
         "\"" + t0_text + "\" \t1000000000 \t2.5 \t 7"},
        {"TDS hex status", [](EqData& d) { d.set(t0, -0.125f, (unsigned char)0xab); },
         "\"" + t0_text + "\" \t1000000000 \t-0.125 \tab"},
        {"XY", [](EqData& d) { d.set(1.5f, -2.0f); }, "1.5 \t-2"},
        {"IIII", [](EqData& d) { d.set(1, -2, 3, 4); }, "1 \t-2 \t3 \t4"},
        {"IFFF", [](EqData& d) { d.set(1, 1.5f, 2.5f, 1e-7f); }, "1 \t1.5 \t2.5 \t1e-07"},
        {"USTR", [](EqData& d) { d.set(sample_ustr("abc")); },
         "5 \t1.5 \t 2.5 \t\"" + t0_text + "\" \t1000000000 \tabc"},
        {"TTII", [](EqData& d) { d.set(t0, t0 + 60, 3, -4); },
         "\"" + t0_text + "\" \t1000000000 \t\"" + t1_text + "\" \t1000000060 \t3 \t-4"},
        {"SPECTRUM", [&](EqData& d) { d.set("comm", t0, 0.5f, 0.25f, 0x1f, spectrum_data, 3); },
         "\"" + t0_text + "\" \t1000000000 \t0.5 \t0.25 \t1f \t\"comm\""},
        {"SPECTRUM without comment", [&](EqData& d) { d.set("", t0, 0.5f, 0.25f, 5, spectrum_data, 3); },
         "\"" + t0_text + "\" \t1000000000 \t0.5 \t0.25 \t 5 \t\"\""},
        {"GSPECTRUM", [&](EqData& d) { d.set(9u, 2, 3, 0.5f, "g", t0, 1.0f, 2.0f, 0x100, spectrum_data, 3); },
         "\"" + t0_text + "\" \t1000000000 \t1 \t2 \t100 \t\"g\""},
        {"XML", [](EqData& d) { d.set_xml("<a/>"); }, "XML array length = 5"},
        {"XML without text", [](EqData& d) { d.set_type(DATA_XML); }, ""},
        {"IMAGE without pixels", [](EqData& d) { d.set_type(DATA_IMAGE); }, ""},
        {"A_FLOAT one", [](EqData& d) { d.set(1.5f, 0); }, "     1.5"},
        {"A_FLOAT precision", [](EqData& d) { d.set(3.14159265f, 0); }, "3.1415927"},
        {"A_FLOAT two", [](EqData& d) { d.set(1.5f, 0); d.set(2.5f, 1); }, "float array length = 2"},
        {"A_FLOAT none", [](EqData& d) { d.set_type(DATA_A_FLOAT); }, "float array length = 0"},
        {"A_TDS one", [](EqData& d) { d.set(t0, 2.5f, (unsigned char)7, 0); },
         "\"" + t0_text + "\" \t1000000000 \t2.5 \t 7"},
        {"A_TDS two", [](EqData& d) { d.set(t0, 1.0f, (unsigned char)0, 1); }, "TDS array length = 2"},
        {"A_XY one", [](EqData& d) { d.set(0.5f, 1e10f, 0); }, "0.5 \t1e+10"},
        {"A_XY two", [](EqData& d) { d.set(0.5f, 1.0f, 1); }, "XY array length = 2"},
        {"A_USTR one", [](EqData& d) { d.set(sample_ustr("abc"), 0); },
         "5 \t1.5 \t 2.5 \t\"" + t0_text + "\" \t1000000000 \tabc"},
        {"A_USTR two", [](EqData& d) { d.set(sample_ustr("abc"), 1); }, "number of strings = 2"},
        {"A_INT one", [](EqData& d) { d.set(-3, 0); }, "-3"},
        {"A_INT three", [](EqData& d) { d.set(-3, 2); }, "integer array length = 3"},
        {"A_BYTE one", [&](EqData& d) { d.set_byte(1, 1, 2, 3, 4, one_byte); }, "1 \t1 \t2 \t3 \t4 \t 5"},
        {"A_BYTE two", [&](EqData& d) { d.set_byte(2, 1, 7, 8, 9, two_bytes); },
         "BYTE array length = 2, X dim. = 2, Y dim. = 1, X off. = 7, Y off. = 8, option = 9"},
        {"A_XYZS one", [](EqData& d) { d.set_xyzs(1, 2.0f, 3.5f, -4.0f, "loc", 0); }, "1 \t2 \t3.5 \t-4 \tloc"},
        {"A_XYZS two", [](EqData& d) { d.set_xyzs(1, 2.0f, 3.5f, -4.0f, "loc", 1); }, "number of strings = 2"},
        {"MDA_FLOAT 2", [](EqData& d) { const int dims[] = {2, 3}; d.set_dims(dims, 2, "c", 0.0f); }, "dims:  2 \t2 \t3"},
        {"MDA_DOUBLE 5", [](EqData& d) { const int dims[] = {1, 2, 3, 4, 5}; d.set_dimsd(dims, 5, "", 0.0); },
         "dims:  5 \t1 \t2 \t3 \t4 \t5"},
        {"MDA_FLOAT 6", [](EqData& d) { const int dims[] = {1, 1, 1, 1, 1, 2}; d.set_dims(dims, 6, "", 0.0f); },
         "illeg. dim.: 6 \t\"\""},
        {"A_DOUBLE one", [](EqData& d) { d.set(0.1, 0); }, "0.1"},
        {"A_DOUBLE two", [](EqData& d) { d.set(0.1, 1); }, "double array length = 2"},
        {"A_BOOL one", [](EqData& d) { d.set(true, 0); }, "1"},
        {"A_BOOL two", [](EqData& d) { d.set(true, 1); }, "boolean array length = 2"},
        {"A_SHORT one", [](EqData& d) { d.set(short(-5), 0); }, "-5"},
        {"A_SHORT two", [](EqData& d) { d.set(short(-5), 1); }, "short array length = 2"},
        {"A_LONG one", [](EqData& d) { d.set(-(1L << 40), 0); }, "-1099511627776"},
        {"A_LONG two", [](EqData& d) { d.set(1L, 1); }, "long array length = 2"},
        {"A_USHORT one", [](EqData& d) { d.set((unsigned short)65535, 0); }, "65535"},
        {"A_USHORT two", [](EqData& d) { d.set((unsigned short)1, 1); }, "unsigned short array length = 2"},
        {"A_UINT one", [](EqData& d) { d.set(4000000000u, 0); }, "4000000000"},
        {"A_UINT two", [](EqData& d) { d.set(1u, 1); }, "unsigned integer array length = 2"},
        {"A_ULONG one", [](EqData& d) { d.set(18446744073709551615ul, 0); }, "18446744073709551615"},
        {"A_ULONG two", [](EqData& d) { d.set(1ul, 1); }, "unsigned long array length = 2"},
        {"A_THUMBNAIL one", [](EqData& d) { d.set_thumbnail(THUMBNAIL{1.5, 0.5, 3, 10, 11, 12, -1.0, 2.0}, 0); },
         "1.5 \t0.5 \t3 \t10 \t11 \t12 \t-1 \t2"},
        {"A_THUMBNAIL two", [](EqData& d) { d.set_thumbnail(THUMBNAIL{}, 1); }, "THUMBNAIL array length = 2"},
        {"A_TS_BOOL", [](EqData& d) { d.set_ts_bool(1, 2, 3, true, 0); }, "TS BOOL array length = 1"},
        {"A_TS_INT", [](EqData& d) { d.set_ts_int(1, 2, 3, 4, 1); }, "TS INT array length = 2"},
        {"A_TS_FLOAT", [](EqData& d) { d.set_type(DATA_A_TS_FLOAT); }, "TS FLOAT array length = 0"},
        {"A_TS_DOUBLE", [](EqData& d) { d.set_type(DATA_A_TS_DOUBLE); }, "TS DOUBLE array length = 0"},
        {"A_TS_LONG", [](EqData& d) { d.set_type(DATA_A_TS_LONG); }, "TS LONG array length = 0"},
        {"A_TS_STRING", [](EqData& d) { d.set_ts_str(1, 2, 3, "s", 2); }, "TS STRING array length = 3"},
        {"A_TS_USTR", [](EqData& d) { d.set_type(DATA_A_TS_USTR); }, "TS USTR array length = 0"},
        {"A_TS_XML", [](EqData& d) { d.set_type(DATA_A_TS_XML); }, "TS XML array length = 0"},
        {"A_TS_XY", [](EqData& d) { d.set_type(DATA_A_TS_XY); }, "TS XY array length = 0"},
        {"A_TS_IIII", [](EqData& d) { d.set_type(DATA_A_TS_IIII); }, "TS IIII array length = 0"},
        {"A_TS_IFFF", [](EqData& d) { d.set_type(DATA_A_TS_IFFF); }, "TS IFFF array length = 0"},
        {"A_TS_SPECTRUM", [](EqData& d) { d.set_type(DATA_A_TS_SPECTRUM); }, "TS SPECTRUM array length = 0"},
        {"A_TS_XYZS", [](EqData& d) { d.set_type(DATA_A_TS_XYZS); }, "TS XYZS array length = 0"},
        {"A_TS_GSPECTRUM", [](EqData& d) { d.set_type(DATA_A_TS_GSPECTRUM); }, "TS GSPECTRUM array length = 0"},
        {"KEYVAL", [](EqData& d) { d.set_val("a", "1"); d.set_val("b", "2"); }, "KEYVAL array length = 2"},
        {"A_TS_SHORT", [](EqData& d) { d.set_type(DATA_A_TS_SHORT); }, "TS SHORT array length = 0"},
        {"A_TS_USHORT", [](EqData& d) { d.set_type(DATA_A_TS_USHORT); }, "TS USHORT array length = 0"},
        {"A_TS_UINT", [](EqData& d) { d.set_type(DATA_A_TS_UINT); }, "TS UINT array length = 0"},
        {"A_TS_ULONG", [](EqData& d) { d.set_type(DATA_A_TS_ULONG); }, "TS ULONG array length = 0"},
        {"XYZS", [](EqData& d) { d.set_type(DATA_XYZS); }, "illegal format"},
        {"unnamed id", [](EqData& d) { d.set_type(5); }, "illegal format"},
        {"id 1011", [](EqData& d) { d.set_type(1011); }, "illegal format"},
        {"negative id", [](EqData& d) { d.set_type(-3); }, "illegal format"},
    };
    for (const Case& c : cases) {
        // A new object for each row keeps the type and array length of one row from leaking into
        // the next. The NULL row depends on this, since its build function does nothing.
        EqData d;
        c.build(d);
        EXPECT_EQ(line_of(d), c.line) << c.name;
        // The string form gives the same line, apart from the whole text of "XML".
        if (d.type() != DATA_XML) {
            EXPECT_EQ(d.get_string(), c.line) << c.name;
        }
    }
}

// Covers records whose text has no characters or no terminating zero. Most of these blocks are
// filled by hand, because they need counts and pointers that the setters are not used to produce
// here.
TEST_F(EqDataText, MissingTextsInRecordLines)
{
    EqData ustr;
    // Setting just the type leaves the fields at zero, so the line shows time 0 as 1 January 1970
    // and ends in a blank where the text would stand.
    ustr.set_type(DATA_USTR);
    EXPECT_EQ(line_of(ustr), "0 \t0 \t 0 \t\"00:00.00  1. Jan. 1970\" \t0 \t ");

    // An element without its text: the whole-value line ends in a blank, the element line
    // prints an empty text.
    USTR element = sample_ustr(nullptr);
    // The block and the element it points to live on the stack and are declared before the EqData
    // that wraps them, so they are destroyed after it. Keep this order when adding cases.
    EqDataBlock block{};
    block.data.type = DATA_A_USTR;
    // The count of 1 matters: with two elements the line would be "number of strings = 2" and the
    // absent text would not be reached.
    block.data.payload.a_ustr = {1, &element};
    EqData wrapped(&block, false);
    EXPECT_EQ(line_of(wrapped), "5 \t1.5 \t 2.5 \t\"" + t0_text + "\" \t1000000000 \t ");
    // Besides the ending, the two forms differ in one blank: the whole-value line has an extra one
    // before 2.5, and the element line has not.
    EXPECT_EQ(element_of(wrapped, 0), "5 \t1.5 \t2.5 \t\"" + t0_text + "\" \t1000000000 \t");

    // The same pair of endings for the other record type with a text: the whole-value line closes
    // with a blank, the element line with the tab.
    XYZS location{1, 2.0f, 3.0f, 4.0f, {0, nullptr}};
    EqDataBlock xyzs_block{};
    xyzs_block.data.type = DATA_A_XYZS;
    xyzs_block.data.payload.a_xyzs = {1, &location};
    EqData xyzs(&xyzs_block, false);
    EXPECT_EQ(line_of(xyzs), "1 \t2 \t3 \t4 \t ");
    EXPECT_EQ(element_of(xyzs, 0), "1 \t2 \t3 \t4 \t");

    // A text without its zero is read within its count.
    char unterminated[] = {'a', 'b', 'c', 'd'};
    // The count is 2 while the array holds four letters and no zero. The line must end in "ab";
    // looking for a zero instead would give at least "abcd" and run past the array.
    USTR cut{1, 0, 0, t0, {2, unterminated}};
    EqDataBlock cut_block{};
    cut_block.data.type = DATA_USTR;
    cut_block.data.payload.ustr = cut;
    EqData cut_value(&cut_block, false);
    EXPECT_EQ(line_of(cut_value), "1 \t0 \t 0 \t\"" + t0_text + "\" \t1000000000 \tab");
}

// Pins what an index means for each type: an array element, a component of a small record, or the
// whole value at index 0. Each row lists several indices, so the answer outside the range is fixed
// together with the valid ones.
TEST_F(EqDataText, ElementLines)
{
    const float spectrum_data[] = {1.0f, 2.5f, 3.0f};
    // One byte below 0x10 and one above, to show the two-place hexadecimal field: a blank and 5
    // for the first, ff for the second.
    const unsigned char bytes[] = {0x5, 0xff};
    // Out-of-range answers differ by type. Scalars and arrays give an empty text, "IIII", "IFFF"
    // and "TTII" give one blank, and "USTR", "XML" and "XYZS" give "illegal format". Precision
    // differs from the whole-value lines too: an "A_FLOAT" element has five digits, so 3.14159265
    // prints as 3.1416. "TS" elements put three numbers and a colon first, the first of them
    // signed: 3000000000 - 4294967296 gives -1294967296.
    const struct {
        const char* name;
        std::function<void(EqData&)> build;
        // Pairs of index and expected text. One value serves several indices, which allows a valid
        // element and its neighbours outside the range to be checked side by side.
        std::vector<std::pair<int, std::string>> lines;
    } cases[] = {
        {"NULL", [](EqData&) {}, {{0, ""}, {1, ""}}},
        {"INT", [](EqData& d) { d.set(42); }, {{0, "42"}, {1, ""}, {-1, ""}}},
        {"DOUBLE", [](EqData& d) { d.set(0.5); }, {{0, "0.5"}, {1, ""}}},
        {"TDS", [](EqData& d) { d.set(t0, 2.5f, (unsigned char)7); }, {{0, "\"" + t0_text + "\" \t1000000000 \t2.5 \t 7"}, {1, ""}}},
        {"XY", [](EqData& d) { d.set(1.0f, 2.0f); }, {{0, "1 \t2"}, {1, ""}}},
        {"STRING", [](EqData& d) { d.set("text"); }, {{0, "text"}, {1, ""}}},
        {"IIII", [](EqData& d) { d.set(1, 2, 3, 4); }, {{0, "1"}, {3, "4"}, {4, " "}, {-1, " "}}},
        {"IFFF", [](EqData& d) { d.set(7, 1.5f, 2.5f, 3.5f); }, {{0, "7"}, {1, "1.5"}, {3, "3.5"}, {4, " "}}},
        {"TTII", [](EqData& d) { d.set(t0, t0 + 60, 3, 4); },
         {{0, "1000000000"}, {1, "1000000060"}, {2, "3"}, {3, "4"}, {4, " "}, {-1, " "}}},
        {"SPECTRUM", [&](EqData& d) { d.set("c", t0, 0, 1, 0, spectrum_data, 3); }, {{1, "2.5"}, {3, ""}, {-1, ""}}},
        {"A_FLOAT", [](EqData& d) { d.set(3.14159265f, 0); d.set(-1e-9f, 1); }, {{0, "3.1416"}, {1, "-1e-09"}, {2, ""}}},
        {"A_TDS", [](EqData& d) { d.set(t0, 2.5f, (unsigned char)0x7f, 0); },
         {{0, "\"" + t0_text + "\" \t1000000000 \t2.5 \t7f"}, {1, ""}}},
        {"A_XY", [](EqData& d) { d.set(1.0f, -2.0f, 0); }, {{0, "1 \t-2"}, {1, ""}}},
        {"A_USTR", [](EqData& d) { d.set(sample_ustr("abc"), 0); },
         {{0, "5 \t1.5 \t2.5 \t\"" + t0_text + "\" \t1000000000 \tabc"}, {1, ""}}},
        {"A_INT", [](EqData& d) { d.set(-3, 0); }, {{0, "-3"}, {1, ""}}},
        {"A_BYTE", [&](EqData& d) { d.set_byte(2, 1, 0, 0, 0, bytes); }, {{0, " 5"}, {1, "ff"}, {2, ""}}},
        {"A_XYZS", [](EqData& d) { d.set_xyzs(1, 2.0f, 3.0f, 4.0f, "loc", 0); }, {{0, "1 \t2 \t3 \t4 \tloc"}, {1, ""}}},
        {"MDA_FLOAT", [](EqData& d) { const int dims[] = {2, 3}; d.set_dims(dims, 2, "", 0.0f); },
         {{0, "2"}, {1, "3"}, {2, ""}, {-1, ""}}},
        {"A_DOUBLE", [](EqData& d) { d.set(1.0 / 3, 0); }, {{0, "0.333333333333333"}, {1, ""}}},
        {"A_BOOL", [](EqData& d) { d.set(true, 0); d.set(false, 1); }, {{0, "1"}, {1, "0"}, {2, ""}}},
        {"A_SHORT", [](EqData& d) { d.set(short(-5), 0); }, {{0, "-5"}}},
        {"A_LONG", [](EqData& d) { d.set(-(1L << 40), 0); }, {{0, "-1099511627776"}}},
        {"A_USHORT", [](EqData& d) { d.set((unsigned short)65535, 0); }, {{0, "65535"}}},
        {"A_UINT", [](EqData& d) { d.set(4000000000u, 0); }, {{0, "4000000000"}}},
        {"A_ULONG", [](EqData& d) { d.set(18446744073709551615ul, 0); }, {{0, "18446744073709551615"}}},
        {"A_THUMBNAIL", [](EqData& d) { d.set_thumbnail(THUMBNAIL{1.5, 0.5, 3, 10, 11, 12, -1.0, 2.0}, 0); },
         {{0, "1.5 \t0.5 \t3 \t10 \t11 \t12 \t-1 \t2"}, {1, ""}}},
        {"A_TS_BOOL", [](EqData& d) { d.set_ts_bool(100, 250, 3, true, 0); }, {{0, "100 \t250 \t3 : \t1"}, {1, ""}}},
        {"A_TS_INT", [](EqData& d) { d.set_ts_int(3000000000u, 65535, 65535, -7, 0); },
         {{0, "-1294967296 \t65535 \t65535 : \t-7"}}},
        {"A_TS_SHORT", [](EqData& d) { d.set_ts_short(1, 2, 3, -5, 0); }, {{0, "1 \t2 \t3 : \t-5"}}},
        {"A_TS_USHORT", [](EqData& d) { d.set_ts_ushort(1, 2, 3, 65535, 0); }, {{0, "1 \t2 \t3 : \t65535"}}},
        {"A_TS_UINT", [](EqData& d) { d.set_ts_uint(1, 2, 3, 4000000000u, 0); }, {{0, "1 \t2 \t3 : \t4000000000"}}},
        {"A_TS_LONG", [](EqData& d) { d.set_ts_long(1, 2, 3, -(1L << 40), 0); }, {{0, "1 \t2 \t3 : \t-1099511627776"}}},
        {"A_TS_ULONG", [](EqData& d) { d.set_ts_ulong(1, 2, 3, 18446744073709551615ul, 0); },
         {{0, "1 \t2 \t3 : \t18446744073709551615"}}},
        {"A_TS_FLOAT", [](EqData& d) { d.set_ts_float(1, 2, 3, 1.5f, 0); }, {{0, "1 \t2 \t3 : \t     1.5"}}},
        {"A_TS_DOUBLE", [](EqData& d) { d.set_ts_double(1, 2, 3, 1.0 / 3, 0); }, {{0, "1 \t2 \t3 : \t0.333333"}}},
        {"A_TS_STRING", [](EqData& d) { d.set_ts_str(1, 2, 3, "txt", 0); }, {{0, "1 \t2 \t3 : \ttxt"}, {1, ""}}},
        {"A_TS_XML", [](EqData& d) { XML x{text_of("<x/>")}; d.set_ts_xml(1, 2, 3, &x, 0); }, {{0, "1 \t2 \t3 : \t<x/>"}}},
        {"A_TS_XY", [](EqData& d) { XY v{1.5f, -2.0f}; d.set_ts_xy(1, 2, 3, &v, 0); }, {{0, "1 \t2 \t3 : \t1.5 \t-2"}}},
        {"A_TS_IIII", [](EqData& d) { IIII v{1, 2, 3, 4}; d.set_ts_iiii(5, 6, 7, &v, 0); },
         {{0, "5 \t6 \t7 : \t1 \t2 \t3 \t4"}}},
        {"A_TS_IFFF", [](EqData& d) { IFFF v{1, 2.5f, 3.5f, 4.5f}; d.set_ts_ifff(5, 6, 7, &v, 0); },
         {{0, "5 \t6 \t7 : \t1 \t2.5 \t3.5 \t4.5"}}},
        {"A_TS_USTR", [](EqData& d) { USTR v = sample_ustr("u"); d.set_ts_ustr(1, 2, 3, &v, 0); },
         {{0, "1 \t2 \t3 : \t5 \t1.5 \t2.5 \t1000000000 \tu"}}},
        {"A_TS_XYZS", [](EqData& d) { XYZS v{9, 1.0f, 2.0f, 3.0f, text_of("here")}; d.set_ts_xyzs(1, 2, 3, &v, 0); },
         {{0, "1 \t2 \t3 : \t9 \t1 \t2 \t3 \there"}}},
        {"A_TS_SPECTRUM", [&](EqData& d) {
             // The record is local to the lambda and is gone before the line is read, so the row
             // relies on the setter keeping its own copy. The line shows the number of data
             // values, 3, instead of the values, and puts the comment last.
             SPECTRUM v{text_of("sc"), t0, 0.5f, 0.25f, 6, {3, const_cast<float*>(spectrum_data)}};
             d.set_ts_spect(1, 2, 3, &v, 0); },
         {{0, "1 \t2 \t3 : \t1000000000 \t0.5 \t0.25 \t6 \t3 \tsc"}}},
        {"A_TS_GSPECTRUM", [&](EqData& d) {
             // Starts from zeros and sets fields by name, as the printed order is a different one:
             // time, groups, group size, group increment, start, increment, status, data count,
             // comment.
             GSPECTRUM v{};
             v.comment = text_of("gc");
             v.time = t0;
             v.start = 1.0f;
             v.increment = 2.0f;
             v.status = 4;
             v.groups = 2;
             v.group_size = 3;
             // Prints as 0.500000 with six fixed decimals, unlike start and increment, which come
             // out as plain 1 and 2.
             v.group_increment = 0.5f;
             v.data = {3, const_cast<float*>(spectrum_data)};
             d.set_ts_gspect(1, 2, 3, &v, 0); },
         {{0, "1 \t2 \t3 : \t1000000000 \t2 \t3 \t0.500000 \t1 \t2 \t4 \t3 \tgc"}}},
        {"KEYVAL", [](EqData& d) { d.set_val("key", "a value"); }, {{0, "key:a value"}, {1, ""}}},
        {"USTR", [](EqData& d) { d.set(sample_ustr("abc")); },
         {{0, "5 \t1.5 \t 2.5 \t\"" + t0_text + "\" \t1000000000 \tabc"}, {1, "illegal format"}, {-1, "illegal format"}}},
        {"XML", [](EqData& d) { d.set_xml("<a/>"); }, {{0, "XML array length = 5"}, {1, "illegal format"}}},
        {"XYZS", [](EqData& d) { d.set_type(DATA_XYZS); }, {{0, "illegal format"}, {1, "illegal format"}}},
        {"unnamed id", [](EqData& d) { d.set_type(17); }, {{0, "illegal format"}, {2, "illegal format"}}},
    };
    for (const auto& c : cases) {
        EqData d;
        c.build(d);
        // The indices are read one after another from the same object, so a read that changed the
        // value would show up in a later pair.
        for (const auto& [i, line] : c.lines)
            EXPECT_EQ(element_of(d, i), line) << c.name << " element " << i;
    }
}

// Images have their own test because set_image needs a matching header. The whole-value line gives
// the byte count, and elements are single bytes in the two-place hexadecimal form.
TEST_F(EqDataText, ImagePixelsAndLength)
{
    EqData d;
    IMH header{};
    header.width = 2;
    header.height = 2;
    header.aoi_width = 2;
    header.aoi_height = 2;
    header.bpp = 1;
    // The length agrees with the other header fields and with the array below: 2 * 2 pixels of 1
    // byte make 4 bytes.
    header.length = 4;
    const unsigned char pixels[] = {0x1, 0x20, 0xff, 0x0};
    // An assertion that ends the test, since the lines below mean nothing if the image was not
    // stored.
    ASSERT_EQ(d.set_image(pixels, 4, &header, kavro::PreserveTimestampAndEventId(0)), 1);
    EXPECT_EQ(line_of(d), "IMAGE array length = 4");
    EXPECT_EQ(element_of(d, 0), " 1");
    EXPECT_EQ(element_of(d, 1), "20");
    EXPECT_EQ(element_of(d, 2), "ff");
    // Index 4 equals the length, the first position past the last pixel, and gives an empty text.
    EXPECT_EQ(element_of(d, 4), "");
}

// Checks that structure lines are the printed structure cut to the line limit, and that
// undecodable bytes turn into a fixed text.
TEST_F(EqDataText, StructureLinesAndCorruptPayloads)
{
    EqData d;
    // The 300 letters push the printed form beyond 239 characters, so the cut is really exercised.
    const Structure s{Field("name", std::string(300, 'n')), Field("value", 2.5)};
    d.set(s, DATA_STRUCTURE);
    // The structure as viewed in place: texts print as views.
    const std::string printed = kavro::to_string(d.get_structure(kavro::Owning::no));
    // Guards the comparison: the text must come from the view form, since an owning copy may print
    // its string type differently and the lines below would then be compared with the wrong text.
    ASSERT_NE(printed.find("(string_view)"), std::string::npos);
    // Without this check a shorter printed form would make substr return it whole, and the tests
    // of the cut would pass without testing anything.
    ASSERT_GT(printed.size(), 239u);
    EXPECT_EQ(line_of(d), printed.substr(0, 239));
    // A structure counts as one element: index 0 repeats the whole line, and index 1 is refused.
    EXPECT_EQ(element_of(d, 0), printed.substr(0, 239));
    EXPECT_EQ(element_of(d, 1), "illegal format");
    EXPECT_EQ(d.get_string(), printed.substr(0, 239));

    // The counterpart below the limit: the line is the full printed text. With no string field
    // there is no view type in it, so a plain structure can supply the expected value.
    EqData small;
    small.set(Structure{Field("x", 1)}, DATA_STRUCTURE);
    EXPECT_EQ(line_of(small), kavro::to_string(Structure{Field("x", 1)}));
    EXPECT_LT(line_of(small).size(), 239u);

    // Bytes that do not decode, or none at all: a fixed text, never an exception.
    alignas(8) char garbage[8] = {char(0x7f), char(0x7f), 1, 2, 3, 4, 5, 6};
    // Three ways to fail: eight bytes of nonsense, a count of 3 that cuts them short, and no bytes
    // with a null pointer. The bytes go straight into the payload, because setting a structure
    // would encode a valid one.
    for (Counted<char> bytes : {Counted<char>{8, garbage}, Counted<char>{3, garbage}, Counted<char>{0, nullptr}}) {
        EqDataBlock block{};
        block.data.type = DATA_STRUCTURE;
        block.data.payload.structure = bytes;
        EqData corrupt(&block, false);
        EXPECT_EQ(line_of(corrupt), "data corrupted");
        EXPECT_EQ(element_of(corrupt, 0), "data corrupted");
        EXPECT_EQ(corrupt.get_string(), "data corrupted");
    }
}

// Follows texts of growing length through small and large buffers. Stored strings are limited by
// the caller's buffer and not by the 239 characters that bound formatted lines.
TEST_F(EqDataText, StoredTextsAndBufferBounds)
{
    // With its zero the text takes 80 bytes and is still kept as "STRING"; the 2000 letters
    // further down become "TEXT".
    const std::string text79(79, 's');
    EqData d;
    d.set(text79.c_str());
    ASSERT_EQ(d.type(), DATA_STRING);
    char small[10];
    // The call returns the buffer it was given, so it can be used inside an expression. Ten bytes
    // hold nine letters and the zero.
    EXPECT_EQ(d.get_string(small, sizeof small), small);
    EXPECT_EQ(std::string(small), text79.substr(0, 9));
    EXPECT_EQ(d.get_string(), text79);
    EXPECT_EQ(line_of(d), text79);

    // A long "TEXT" is copied whole, beyond the working line.
    const std::string long_text(2000, 't');
    EqData text;
    text.set(long_text.c_str());
    ASSERT_EQ(text.type(), DATA_TEXT);
    // Larger than the 2001 bytes needed, so a shortened result would point to the library and not
    // to this buffer.
    std::vector<char> big(3000);
    text.get_string(big.data(), big.size());
    EXPECT_EQ(std::string(big.data()), long_text);
    text.get_string(0, big.data(), big.size());
    EXPECT_EQ(std::string(big.data()), long_text);
    EXPECT_EQ(text.get_string(), long_text);

    // "XML" whole through the string form only.
    EqData xml;
    // The document has 5 + 600 + 6 = 611 characters, far above the line limit, and must still come
    // back complete.
    const std::string document = "<doc>" + std::string(600, 'x') + "</doc>";
    xml.set_xml(document);
    EXPECT_EQ(xml.get_string(), document);

    // Size 0 and a null buffer write nothing.
    char untouched[4] = "abc";
    EqData number;
    number.set(12345);
    // Size 0 leaves no room even for a terminating zero, so the old content "abc" has to survive.
    EXPECT_EQ(number.get_string(untouched, 0), untouched);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(number.get_string(nullptr, 10), nullptr);
    EXPECT_EQ(number.get_string(0, nullptr, 10), nullptr);
    EXPECT_EQ(number.get_string_arg(nullptr, 10), nullptr);
    EXPECT_EQ(number.time_string(nullptr, 10), nullptr);
    // Three bytes take two digits and the zero, so 12345 is cut to "12" and remains terminated.
    char three[3];
    number.get_string(three, sizeof three);
    EXPECT_STREQ(three, "12");

    // A line is cut to 239 characters: a "TS STRING" element of 79 characters fits, a
    // "KEYVAL" entry does not pass through the line.
    EqData entries;
    // With "k:" in front the entry has 902 characters, so the comparison fails if it is ever cut
    // to the line limit.
    const std::string value(900, 'v');
    entries.set_val("k", value.c_str());
    std::vector<char> entry(1200);
    entries.get_string(0, entry.data(), entry.size());
    EXPECT_EQ(std::string(entry.data()), "k:" + value);
}

// Goes through the types that carry a text argument, with and without an index, and then those
// that give an empty one.
TEST_F(EqDataText, TextArguments)
{
    EqData string79;
    const std::string text79(79, 'a');
    string79.set(text79.c_str());
    EXPECT_EQ(arg_of(string79), text79);
    // An index of 5 on a single string still gives the whole text: for this type the index is
    // ignored and not checked against a range.
    EXPECT_EQ(arg_of(string79, 5), text79);

    EqData text100;
    // A stored text too long for a text argument is not shortened but replaced by "data
    // corrupted". With 79 letters, 80 bytes including the zero, it is still returned.
    text100.set(std::string(100, 'b').c_str());
    EXPECT_EQ(arg_of(text100), "data corrupted");

    const float data[] = {1.0f};
    EqData spectrum;
    spectrum.set("spectrum comment", t0, 0, 1, 0, data, 1);
    EXPECT_EQ(arg_of(spectrum), "spectrum comment");
    EXPECT_EQ(arg_of(spectrum, 7), "spectrum comment");

    EqData mda;
    const int dims[] = {2};
    mda.set_dims(dims, 1, "mda comment", 0.0f);
    EXPECT_EQ(arg_of(mda), "mda comment");

    EqData ustrs;
    ustrs.set(sample_ustr("first"), 0);
    ustrs.set(sample_ustr("second"), 1);
    // Without an index an array of "USTR" answers with its first element. Index 2 equals the count
    // and gives an empty text, as does -1.
    EXPECT_EQ(arg_of(ustrs), "first");
    EXPECT_EQ(arg_of(ustrs, 1), "second");
    EXPECT_EQ(arg_of(ustrs, 2), "");
    EXPECT_EQ(arg_of(ustrs, -1), "");

    EqData xyzs;
    xyzs.set_xyzs(1, 0, 0, 0, "place", 0);
    EXPECT_EQ(arg_of(xyzs), "place");
    EXPECT_EQ(arg_of(xyzs, 0), "place");

    EqData ts_strings;
    ts_strings.set_ts_str(1, 2, 3, "ts text", 0);
    EXPECT_EQ(arg_of(ts_strings, 0), "ts text");
    // Unlike "A_USTR", an array of "TS STRING" gives nothing without an index, although element 0
    // holds a text.
    EXPECT_EQ(arg_of(ts_strings), "");
    EXPECT_EQ(arg_of(ts_strings, 1), "");

    EqData ts_ustr;
    USTR u = sample_ustr("inner");
    ts_ustr.set_ts_ustr(1, 2, 3, &u, 0);
    EXPECT_EQ(arg_of(ts_ustr, 0), "inner");

    EqData ts_xyzs;
    XYZS x{1, 0, 0, 0, text_of("where")};
    ts_xyzs.set_ts_xyzs(1, 2, 3, &x, 0);
    EXPECT_EQ(arg_of(ts_xyzs, 0), "where");

    // Types without a text argument, "USTR" among them.
    EqData ustr;
    ustr.set(sample_ustr("own"));
    EqData integer;
    integer.set(5);
    // An array with no elements: the form without an index must not reach for a first element
    // here.
    EqData empty_ustrs;
    empty_ustrs.set_type(DATA_A_USTR);
    for (const EqData* d : {&ustr, &integer, &empty_ustrs}) {
        EXPECT_EQ(arg_of(*d), "");
        EXPECT_EQ(arg_of(*d, 0), "");
    }

    // A stored count above the limit reads as corrupted, not beyond the buffer.
    char comment[200] = "c";
    EqDataBlock block{};
    block.data.type = DATA_SPECTRUM;
    // The count is one above 80, the largest that the 79-letter string shows to be accepted. The
    // real array has 200 bytes, so the refusal comes from the count alone, although the text in it
    // is a mere "c".
    block.data.payload.spectrum.comment = {81, comment};
    EqData wrapped(&block, false);
    EXPECT_EQ(arg_of(wrapped), "data corrupted");
}

// The extra point lies just before an element and repeats the values of the one before it, which
// turns the line between two points into a step.
TEST_F(EqDataText, ExtraPointBetweenTdsElements)
{
    EqData d;
    d.set(t0, 2.5f, (unsigned char)7, 0);
    d.set(t0 + 60, 9.0f, (unsigned char)1, 1);
    char buffer[200] = "x";
    // Index 1 takes its time from element 1 less one second, 1000000060 - 1 = 1000000059, but
    // value 2.5 and status 7 from element 0.
    d.get_string_extra(1, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, ("\"01:47.39  9. Sep. 2001\" \t1000000059 \t2.5 \t 7"));
    // Index 0 has no element before it, 2 is past the end and -1 is below the range; each gives an
    // empty text.
    for (int i : {0, 2, -1}) {
        // Puts a character back before each call, so that an empty buffer proves the call wrote
        // the zero.
        std::strcpy(buffer, "x");
        d.get_string_extra(i, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, "") << i;
    }
    // Other types answer "ill_format", a different wording from the "illegal format" of
    // get_string, so code that compares the texts must not mix them.
    EqData integer;
    integer.set(1);
    integer.get_string_extra(1, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "ill_format");
}

// Separates the time of the value itself, set with time(), from the times stored inside records.
// Which one is printed depends on the type and on the form of the call.
TEST_F(EqDataText, TimeTexts)
{
    char buffer[100];
    EqData d;
    d.time(t0);
    // The record gets a time 60 seconds later than the value, so the expected texts reveal which
    // of the two a call used.
    d.set(t0 + 60, 1.0f, (unsigned char)0);
    d.time_string(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), t0_text);
    std::string out = "old";
    EXPECT_EQ(d.time_string(out), t0_text);

    // "TDS": the record's own time, except in the indexed buffer form.
    d.get_time_string(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), t1_text);
    // For a single "TDS" the two indexed forms disagree: this one prints the value's own time,
    // while the string form below prints the record's time.
    d.get_time_string(0, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), t0_text);
    EXPECT_EQ(d.get_time_string(0, out), t1_text);

    EqData ttii;
    // Both times of a "TTII" come out in one text, joined by a comma and a blank, and the index 0
    // makes no difference.
    ttii.set(t0, t0 + 60, 1, 2);
    ttii.get_time_string(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), t0_text + ", " + t1_text);
    EXPECT_EQ(ttii.get_time_string(0, out), t0_text + ", " + t1_text);

    EqData tds;
    // One hour after t0, so the value's own time reads 02:46.40 and cannot be confused with the
    // time of either element.
    tds.time(t0 + 3600);
    tds.set(t0, 1.0f, (unsigned char)0, 0);
    tds.set(t0 + 60, 1.0f, (unsigned char)0, 1);
    tds.get_time_string(1, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), t1_text);
    tds.get_time_string(2, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "");
    // Without an index an array of "TDS" gives the value's own time and not that of its first
    // element.
    tds.get_time_string(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "02:46.40  9. Sep. 2001");
    EXPECT_EQ(tds.get_time_string(0, out), t0_text);
    EXPECT_EQ(tds.get_time_string(2, out), "");   // i equals the count
    EXPECT_EQ(tds.get_time_string(3, out), "");   // above length()
    EXPECT_EQ(tds.get_time_string(-1, out), "");

    EqData ustrs;
    ustrs.set_type(DATA_A_USTR);
    std::strcpy(buffer, "x");
    // An array of "USTR" does use its first element without an index, so it gives an empty text
    // while it has none and t0 once one is set.
    ustrs.get_time_string(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
    ustrs.set(sample_ustr("a"), 0);
    ustrs.get_time_string(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), t0_text);

    // A single-digit day is padded with a blank; the year has four digits.
    EqData early;
    // Three full days and 5 seconds after the start of 1970, which is 4 January at 00:00.05.
    early.time(86400L * 3 + 5);
    early.time_string(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "00:00.05  4. Jan. 1970");

    // A time the conversion rejects gives an empty text, and leaves a string unchanged.
    EqData far;
    // The year for this many seconds does not fit the int year field of struct tm, so the
    // conversion to calendar time fails.
    far.time(LONG_MAX);
    std::strcpy(buffer, "x");
    far.time_string(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
    out = "kept";
    // Here the string keeps its old content, whereas get_time_string on the same value clears it.
    // Callers of time_string must therefore not take the result as proof of a valid time.
    EXPECT_EQ(far.time_string(out), "kept");
    EXPECT_EQ(far.get_time_string(0, out), "");
    // In a record line a failed conversion affects the quoted text alone: the quotes stay empty,
    // and the raw seconds, value and status still print.
    far.set(LONG_MAX, 1.0f, (unsigned char)0);
    EXPECT_EQ(line_of(far), "\"\" \t9223372036854775807 \t1 \t 0");
}

// An error takes the place of the value in the text forms, though a valid 42 was set before it.
// The plain time forms are the exception and still print the time.
TEST_F(EqDataText, ErrorsReplaceTheText)
{
    EqData d;
    d.time(t0);
    d.set(42);
    d.error(102);
    char buffer[100];
    // The seven buffer forms behind one signature, so a single loop can check them. The lambdas
    // refer to d and read its state when they are called.
    const std::function<char*(char*, std::size_t)> forms[] = {
        [&](char* b, std::size_t n) { return d.get_string(b, n); },
        [&](char* b, std::size_t n) { return d.get_string(0, b, n); },
        [&](char* b, std::size_t n) { return d.get_string_arg(b, n); },
        [&](char* b, std::size_t n) { return d.get_string_arg(0, b, n); },
        [&](char* b, std::size_t n) { return d.get_string_extra(1, b, n); },
        [&](char* b, std::size_t n) { return d.get_time_string(b, n); },
        [&](char* b, std::size_t n) { return d.get_time_string(0, b, n); },
    };
    for (const auto& form : forms) {
        std::strcpy(buffer, "x");
        // Checks the returned pointer and the written text together, since the comparison goes
        // through the return value.
        EXPECT_STREQ(form(buffer, sizeof buffer), "rpc error");
    }
    EXPECT_EQ(d.get_string(), "rpc error");
    // The time of the value stays readable under an error, so a display can still show when the
    // failure was recorded.
    d.time_string(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), t0_text);
    std::string out;
    EXPECT_EQ(d.get_time_string(0, out), t0_text);

    // An error text is the payload of "STRING"; masks are no error.
    EqData with_text;
    // The given text replaces the standard message for the error number and is returned by both
    // the string and the buffer form.
    with_text.error(25, std::string("custom failure"));
    EXPECT_EQ(with_text.get_string(), "custom failure");
    with_text.get_string(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "custom failure");

    EqData masked;
    masked.set(7);
    // A cycle mask leaves the value readable, so the line must still be 7 and not an error
    // message.
    masked.cycle_mask(3);
    EXPECT_EQ(line_of(masked), "7");

    // Without a block: "unavailable server".
    EqData detached(nullptr, false);
    detached.get_string(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "unavailable server");
    detached.time_string(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "unavailable server");
    EXPECT_EQ(detached.get_string(), "unavailable server");
    EXPECT_EQ(detached.get_time_string(0, out), "");
}

} // namespace
