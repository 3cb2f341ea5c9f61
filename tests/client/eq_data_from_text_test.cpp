// EqData values from text: scalar wrap-around, refused input, texts, number lists, the
// "A_USTR" and "A_XYZS" element forms, and every printed line that reads back.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavro/eq_data.h"

namespace {

// A time in whole seconds that differs from the 0 and -1 used as starting values in these tests,
// so a time that was not carried over shows up in a comparison.
constexpr long t0 = 1000000000;

// The time zone and locale belong to the whole process and are not restored afterwards. Setting
// them before each test makes the printed and parsed forms independent of the machine and of the
// order in which tests run.
class EqDataFromText : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The 1 makes setenv replace a TZ that is already set. The C library takes over the new
        // zone when tzset() runs, so the two calls belong together in this order.
        setenv("TZ", "UTC", 1);
        tzset();
        // The locale decides the decimal separator for the C library's number conversions. With
        // "C" it is a point, which the "1.5" texts and the expected lines depend on.
        std::setlocale(LC_ALL, "C");
    }
};

// Prints the whole value. For an array of several elements this gives a summary such as "integer
// array length = 3", so single elements are checked with element_of instead.
std::string line_of(const EqData& d)
{
    char buffer[512];
    d.get_string(buffer, sizeof buffer);
    return buffer;
}

std::string element_of(const EqData& d, int i)
{
    char buffer[512];
    d.get_string(i, buffer, sizeof buffer);
    return buffer;
}

// Gives a value that has a type but no data yet. The array tests rely on its length being 0, and
// set_from_string needs the type first because it chooses how to read the text from it.
EqData of_type(int type)
{
    EqData d;
    d.set_type(type);
    return d;
}

// The expected numbers follow from narrowing what the text says to the size of the type. For a
// 16-bit short, 70000 - 65536 = 4464 and 40000 - 65536 = -25536; for a 32-bit int, 4294967297 is
// 2^32 + 1 and leaves 1. A prefix selects the base, so "010" is octal 8, and "12abc" is read up to
// the first character that does not fit.
TEST_F(EqDataFromText, ScalarsAndRecordsWrapAsTheirConversionsGive)
{
    const struct {
        int type;
        const char* text;
        int result;
        const char* line;
    } cases[] = {
        {DATA_INT, "42", 1, "42"},
        {DATA_INT, " -0x10", 1, "-16"},
        {DATA_INT, "010", 1, "8"},
        {DATA_INT, "4294967297", 1, "1"},
        {DATA_INT, "12abc", 1, "12"},
        {DATA_FLOAT, "\t1.5e3", 1, "1500"},
        {DATA_DOUBLE, "0.1", 1, "0.1"},
        {DATA_LONG, "-1099511627776", 1, "-1099511627776"},
        {DATA_UINT, "-1", 1, "4294967295"},
        {DATA_ULONG, "-1", 1, "18446744073709551615"},
        {DATA_BOOL, "7", 1, "1"},
        {DATA_BOOL, "-1", 1, "1"},
        {DATA_BOOL, "0", 1, "0"},
        {DATA_SHORT, "70000", 1, "4464"},
        {DATA_SHORT, "40000", 1, "-25536"},
        {DATA_SHORT, "-5", 1, "-5"},
        {DATA_USHORT, "65537", 1, "1"},
        {DATA_USHORT, "-1", 1, "65535"},
        {DATA_XY, "1.5 -2", 1, "1.5 \t-2"},
        {DATA_IIII, "1 -2\t3  4", 1, "1 \t-2 \t3 \t4"},
        {DATA_IFFF, "7 0.5 1e-3 -2", 1, "7 \t0.5 \t0.001 \t-2"},
        {DATA_NULL, "anything", 1, ""},
    };
    // The result, the type and the printed line are checked separately: a call could return 1 and
    // still have switched the value to another type whose line looks the same, as INT 1 and BOOL 1
    // do.
    for (const auto& c : cases) {
        EqData d = of_type(c.type);
        EXPECT_EQ(d.set_from_string(c.text), c.result) << c.text;
        EXPECT_EQ(d.type(), c.type) << c.text;
        EXPECT_EQ(line_of(d), c.line) << EqData::type_string(c.type) << " from " << c.text;
    }

    // The fields are fetched as numbers, so this check does not depend on how the two times are
    // printed.
    EqData ttii = of_type(DATA_TTII);
    EXPECT_EQ(ttii.set_from_string("1000 2000 3 -4"), 1);
    long time1 = 0, time2 = 0;
    int i1 = 0, i2 = 0;
    ASSERT_EQ(ttii.get_ttii(&time1, &time2, &i1, &i2), 1);
    EXPECT_EQ(time1, 1000);
    EXPECT_EQ(time2, 2000);
    EXPECT_EQ(i1, 3);
    EXPECT_EQ(i2, -4);
}

// A refused text gives 0 and leaves a scalar as it was. Records are filled field by field: "5" for
// an XY of 1 and 2 replaces the first field and leaves the 2, and "9 8 x" replaces two of the four
// integers before the scan stops.
TEST_F(EqDataFromText, RefusedInputKeepsTheOldValue)
{
    // The overload of set() picks the type of the value, so the casts and suffixes in the build
    // functions matter: without short(...) the -3 would make an INT.
    const struct {
        const char* name;
        std::function<void(EqData&)> build;
        const char* text;
        const char* line_after;
    } cases[] = {
        {"INT", [](EqData& d) { d.set(5); }, "abc", "5"},
        {"INT empty", [](EqData& d) { d.set(5); }, "", "5"},
        {"FLOAT", [](EqData& d) { d.set(2.5f); }, "x1", "2.5"},
        {"BOOL", [](EqData& d) { d.set(true); }, "no", "1"},
        {"SHORT", [](EqData& d) { d.set(short(-3)); }, "-", "-3"},
        {"USHORT", [](EqData& d) { d.set((unsigned short)9); }, " ", "9"},
        {"ULONG", [](EqData& d) { d.set(7ul); }, "z", "7"},
        // A partly read record keeps what the scan had read.
        {"XY", [](EqData& d) { d.set(1.0f, 2.0f); }, "5", "5 \t2"},
        {"IIII", [](EqData& d) { d.set(1, 2, 3, 4); }, "9 8 x", "9 \t8 \t3 \t4"},
    };
    for (const auto& c : cases) {
        EqData d;
        c.build(d);
        EXPECT_EQ(d.set_from_string(c.text), 0) << c.name;
        EXPECT_EQ(line_of(d), c.line_after) << c.name;
    }

    // A null text is refused and changes nothing.
    EqData d;
    d.set(5);
    EXPECT_EQ(d.set_from_string(nullptr), 0);
    EXPECT_EQ(line_of(d), "5");
    EqData list = of_type(DATA_A_INT);
    EXPECT_EQ(list.set_from_string(nullptr), 0);
    // A null text leaves the array without elements. This differs from a text that is present but
    // unreadable, which leaves one element behind, as UstrElementFromText shows.
    EqData ustr = of_type(DATA_A_USTR);
    EXPECT_EQ(ustr.set_from_string(nullptr), 0);
    EXPECT_EQ(ustr.length(), 0);
}

TEST_F(EqDataFromText, TypesWithoutATextFormClearTheirCount)
{
    EqData tds_array;
    // Writing at index 1 makes the count 2, so there is something to clear. The refused text must
    // bring the count to 0 while the type stays DATA_A_TDS.
    tds_array.set(t0, 1.0f, (unsigned char)0, 1);
    ASSERT_EQ(tds_array.length(), 2);
    EXPECT_EQ(tds_array.set_from_string("1 2 3"), 0);
    EXPECT_EQ(tds_array.type(), DATA_A_TDS);
    EXPECT_EQ(tds_array.length(), 0);

    // The last two entries are plain numbers instead of named constants. They too must survive as
    // the type of the value, with the text refused.
    for (int type : std::initializer_list<int>{DATA_TDS, DATA_USTR, DATA_SPECTRUM, DATA_XML, DATA_XYZS, DATA_IMAGE,
                     DATA_GSPECTRUM, DATA_STRUCTURE, DATA_A_XY, DATA_A_BYTE, DATA_MDA_FLOAT,
                     DATA_A_THUMBNAIL, DATA_A_TS_INT, DATA_KEYVAL, 5, -1}) {
        EqData d = of_type(type);
        EXPECT_EQ(d.set_from_string("1"), 0) << type;
        EXPECT_EQ(d.type(), type);
    }
}

TEST_F(EqDataFromText, TextsSkipLeadingBlanksAndAreCapped)
{
    // One hundred characters exceed what a STRING holds. It keeps 79 and a terminator, and
    // length() counts the terminator, hence 80. The three leading blanks are dropped before the
    // cut, so they use up none of the 79.
    const std::string hundred(100, 'c');
    EqData string = of_type(DATA_STRING);
    EXPECT_EQ(string.set_from_string(("  \t" + hundred).c_str()), 1);
    EXPECT_EQ(string.type(), DATA_STRING);
    EXPECT_EQ(string.get_string(), hundred.substr(0, 79));
    EXPECT_EQ(string.length(), 80);

    // An empty text is valid here, unlike for the numeric types: it stores the terminator alone,
    // so the length is 1.
    EXPECT_EQ(string.set_from_string(""), 1);
    EXPECT_EQ(string.get_string(), "");
    EXPECT_EQ(string.length(), 1);
    EXPECT_EQ(string.set_from_string(" inner  blanks stay "), 1);
    EXPECT_EQ(string.get_string(), "inner  blanks stay ");

    // A "TEXT" stays "TEXT", short or long.
    EqData text = of_type(DATA_TEXT);
    EXPECT_EQ(text.set_from_string("  short"), 1);
    EXPECT_EQ(text.type(), DATA_TEXT);
    EXPECT_EQ(text.get_string(), "short");
    const std::string long_text(5000, 'L');
    EXPECT_EQ(text.set_from_string(long_text.c_str()), 1);
    EXPECT_EQ(text.get_string(), long_text);
    EXPECT_EQ(text.length(), 5001);

    // The limit of 1048576 bytes for a TEXT includes the terminator, which leaves 1048575
    // characters. The excess is cut off and the call still returns 1.
    const std::string too_long(1048576 + 10, 'T');
    EXPECT_EQ(text.set_from_string(too_long.c_str()), 1);
    EXPECT_EQ(text.length(), 1048576);
    EXPECT_EQ(text.get_string().size(), 1048575u);

    // The text may be the value's own payload.
    EqData own = of_type(DATA_STRING);
    // The stored text is "abcdef", so the pointer two characters in reads "cdef" from the same
    // storage that is about to be written. The source must be read before it is overwritten or
    // released, or the result would be damaged.
    own.set_from_string("   abcdef");
    EXPECT_EQ(own.set_from_string(own.get_char_array() + 2), 1);
    EXPECT_EQ(own.get_string(), "cdef");
}

TEST_F(EqDataFromText, NumberListsSeparatedByWhiteSpace)
{
    EqData ints = of_type(DATA_A_INT);
    EXPECT_EQ(ints.set_from_string("1 2\t3"), 1);
    EXPECT_EQ(ints.length(), 3);
    EXPECT_EQ(line_of(ints), "integer array length = 3");
    EXPECT_EQ(element_of(ints, 2), "3");

    // A list without any number gives 0 and adds no element; white space alone counts as empty.
    for (const char* nothing : {"", "   \t\n"}) {
        EqData empty = of_type(DATA_A_INT);
        EXPECT_EQ(empty.set_from_string(nothing), 0);
        EXPECT_EQ(empty.length(), 0);
    }

    // A shorter list overwrites the first elements; the count does not shrink.
    EqData longer;
    // Builds the elements 1 to 5. Reading "9 8" then writes indexes 0 and 1 through the same rule
    // as an indexed set, which leaves 3, 4 and 5 in place.
    for (int i = 0; i < 5; ++i)
        longer.set(i + 1, i);
    EXPECT_EQ(longer.set_from_string("\n 9\n8 "), 1);
    EXPECT_EQ(longer.length(), 5);
    const std::vector<std::string> expected{"9", "8", "3", "4", "5"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(element_of(longer, i), expected[i]);

    // A token that is not a number ends the list; the rest of a number's token is skipped.
    EqData stopped = of_type(DATA_A_INT);
    // The 4 is stored and x ends the list, so the 6 is not read. One stored element is enough for
    // the result 1; in the next case the bad token comes first and the result is 0.
    EXPECT_EQ(stopped.set_from_string("4 x 6"), 1);
    EXPECT_EQ(stopped.length(), 1);
    EqData first_bad = of_type(DATA_A_INT);
    EXPECT_EQ(first_bad.set_from_string("x 1"), 0);
    EXPECT_EQ(first_bad.length(), 0);
    EqData glued = of_type(DATA_A_FLOAT);
    // The first token is "1.5,2": 1.5 is taken and ",2" is passed over up to the next blank. The
    // second element is therefore 3 and not 2.
    EXPECT_EQ(glued.set_from_string("1.5,2 3"), 1);
    EXPECT_EQ(glued.length(), 2);
    EXPECT_EQ(element_of(glued, 1), "3");

    // Elements are converted like the scalars of the same type, including wrap-around, base
    // prefixes and any non-zero number becoming true.
    const struct {
        int type;
        const char* text;
        std::vector<std::string> elements;
    } cases[] = {
        {DATA_A_FLOAT, "1.5 -2e3", {"1.5", "-2000"}},
        {DATA_A_DOUBLE, "1e300 -0.5", {"1e+300", "-0.5"}},
        {DATA_A_LONG, "0x10 -1099511627776", {"16", "-1099511627776"}},
        {DATA_A_UINT, "-1 7", {"4294967295", "7"}},
        {DATA_A_ULONG, "-1", {"18446744073709551615"}},
        {DATA_A_BOOL, "0 5 -1", {"0", "1", "1"}},
        {DATA_A_SHORT, "70000 -1 40000", {"4464", "-1", "-25536"}},
        {DATA_A_USHORT, "65537 -1", {"1", "65535"}},
        {DATA_A_INT, "4294967297 010", {"1", "8"}},
    };
    for (const auto& c : cases) {
        EqData d = of_type(c.type);
        EXPECT_EQ(d.set_from_string(c.text), 1) << c.text;
        EXPECT_EQ(d.type(), c.type);
        // A fatal check, because the loop below reads that many elements and would ask for missing
        // ones if the count were short.
        ASSERT_EQ(d.length(), int(c.elements.size())) << c.text;
        for (std::size_t i = 0; i < c.elements.size(); ++i)
            EXPECT_EQ(element_of(d, int(i)), c.elements[i]) << c.text << " element " << i;
    }

    // Beyond the capacity the indexed setter refuses, as it does for any caller.
    std::string many;
    // Makes 8193 numbers, one more than the array can hold. Elements are stored as they are read,
    // so the first 8192 are in place when index 8192 throws, and they stay there afterwards.
    for (int i = 0; i < 8193; ++i)
        many += "1 ";
    EqData bools = of_type(DATA_A_BOOL);
    EXPECT_THROW(bools.set_from_string(many.c_str()), std::out_of_range);
    EXPECT_EQ(bools.length(), 8192);
}

// The fields start at -1 because 0 is an expected result: a number that get_ustr did not write
// would otherwise pass as a correct 0.
struct UstrElement {
    int ival = -1;
    float f1 = -1;
    float f2 = -1;
    long time = -1;
    std::string text;
};

UstrElement ustr_of(const EqData& d)
{
    UstrElement e;
    char* text = nullptr;
    // A non-fatal check, since the fatal ASSERT macros can't be used in a function that returns a
    // value. The null test that follows is needed because a std::string must not be built from a
    // null pointer.
    EXPECT_EQ(d.get_ustr(&e.ival, &e.f1, &e.f2, &e.time, &text, 0), 1);
    if (text != nullptr)
        e.text = text;
    return e;
}

TEST_F(EqDataFromText, UstrElementFromText)
{
    EqData d = of_type(DATA_A_USTR);
    // Starts with three elements so that the first text read has to cut the count down to one.
    d.set(USTR{1, 1, 1, 1, {0, nullptr}}, 2);
    ASSERT_EQ(d.length(), 3);

    // Not starting with a digit: all of it is the text, the numbers 0.
    for (const char* text : {"hello world", "  -5 1 2 3", "\t7 8"}) {
        EXPECT_EQ(d.set_from_string(text), 1) << text;
        EXPECT_EQ(d.length(), 1);
        const UstrElement e = ustr_of(d);
        EXPECT_EQ(e.ival, 0);
        EXPECT_EQ(e.f1, 0);
        EXPECT_EQ(e.time, 0);
        // Only blanks are removed in front, not a TAB: "\t7 8" keeps its TAB, and this TAB is also
        // why the text does not count as starting with a digit. In "  -5 1 2 3" the minus sign has
        // the same effect.
        EXPECT_EQ(e.text, std::string(text).substr(std::string(text).find_first_not_of(' ')));
    }

    // The quoted time text before the numeric time may be left out. The final text is either the
    // content of the quotes or the rest of the line without the white space before it.
    const struct {
        const char* text;
        int ival;
        float f1;
        float f2;
        long time;
        const char* element_text;
    } cases[] = {
        {"3 1.5 2.5 \"any time\" 1000 \"quoted text\"", 3, 1.5f, 2.5f, 1000, "quoted text"},
        {"3 1.5 2.5 \"any time\" 1000 \t  rest of line", 3, 1.5f, 2.5f, 1000, "rest of line"},
        {"3 1.5 2.5 1000 \"q\"", 3, 1.5f, 2.5f, 1000, "q"},
        {"3 1.5 2.5 1000 \t plain text", 3, 1.5f, 2.5f, 1000, "plain text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.set_from_string(c.text), 1) << c.text;
        const UstrElement e = ustr_of(d);
        EXPECT_EQ(e.ival, c.ival) << c.text;
        EXPECT_EQ(e.f1, c.f1) << c.text;
        EXPECT_EQ(e.f2, c.f2) << c.text;
        EXPECT_EQ(e.time, c.time) << c.text;
        EXPECT_EQ(e.text, c.element_text) << c.text;
    }

    // Unreadable: the text of two blanks.
    EXPECT_EQ(d.set_from_string("1 2"), 0);
    EXPECT_EQ(d.length(), 1);
    EXPECT_EQ(ustr_of(d).text, "  ");

    const std::string long_text = "word" + std::string(100, 'w');
    EXPECT_EQ(d.set_from_string(long_text.c_str()), 1);
    EXPECT_EQ(ustr_of(d).text, long_text.substr(0, 79));
}

TEST_F(EqDataFromText, XyzsElementFromText)
{
    EqData d = of_type(DATA_A_XYZS);
    // Without a leading digit the numbers become 0, as for "A_USTR", but the text is not taken
    // over: the element's text is empty although the call returns 1.
    EXPECT_EQ(d.set_from_string("  location first"), 1);
    int status = -1;
    float x = -1, y = -1, z = -1;
    char* text = nullptr;
    ASSERT_EQ(d.get_xyzs(&status, &x, &y, &z, &text, 0), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(x, 0);
    EXPECT_STREQ(text, "");

    EXPECT_EQ(d.set_from_string("4 1 2 3 \"quoted\""), 1);
    ASSERT_EQ(d.get_xyzs(&status, &x, &y, &z, &text, 0), 1);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(z, 3.0f);
    EXPECT_STREQ(text, "quoted");

    EXPECT_EQ(d.set_from_string("4 1 2"), 0);
    ASSERT_EQ(d.get_xyzs(&status, &x, &y, &z, &text, 0), 1);
    EXPECT_STREQ(text, "  ");

    const std::string long_text(100, 'p');
    // The text holds 63 characters here. An unquoted text keeps the blank after the last number,
    // so one place goes to that blank and 62 to the letters.
    EXPECT_EQ(d.set_from_string(("1 2 3 4 " + long_text).c_str()), 1);
    ASSERT_EQ(d.get_xyzs(&status, &x, &y, &z, &text, 0), 1);
    EXPECT_EQ(std::string(text), " " + long_text.substr(0, 62));
}

// Each value printed with get_string and read back into a value of the same type.
TEST_F(EqDataFromText, PrintedLinesReadBack)
{
    // Each array gets a single element at index 0. With several elements the line shows just a
    // summary with the count, which contains nothing to read the elements from.
    const std::function<void(EqData&)> values[] = {
        [](EqData& d) { d.set(-123456); },
        [](EqData& d) { d.set(1.5f); },
        [](EqData& d) { d.set(0.1); },
        [](EqData& d) { d.set(true); },
        [](EqData& d) { d.set(short(-32768)); },
        [](EqData& d) { d.set(-(1L << 62)); },
        [](EqData& d) { d.set((unsigned short)65535); },
        [](EqData& d) { d.set(4294967295u); },
        [](EqData& d) { d.set(18446744073709551615ul); },
        [](EqData& d) { d.set("a printed string"); },
        [](EqData& d) { d.set(std::string(300, 't').c_str()); },
        [](EqData& d) { d.set(-1.25f, 8.5f); },
        [](EqData& d) { d.set(1, -2, 3, 2147483647); },
        [](EqData& d) { d.set(9, 0.5f, -1.5f, 1e10f); },
        [](EqData& d) { d.set(2.5f, 0); },
        [](EqData& d) { d.set(-7, 0); },
        [](EqData& d) { d.set(0.25, 0); },
        [](EqData& d) { d.set(true, 0); },
        [](EqData& d) { d.set(short(-2), 0); },
        [](EqData& d) { d.set(-5L, 0); },
        [](EqData& d) { d.set((unsigned short)65535, 0); },
        [](EqData& d) { d.set(4000000000u, 0); },
        [](EqData& d) { d.set(18446744073709551615ul, 0); },
        [](EqData& d) { d.set(USTR{42, 1.5f, -2.5f, t0, {9, const_cast<char*>("some text")}}, 0); },
        [](EqData& d) { d.set_xyzs(3, 1.5f, 2.5f, 3.5f, "place", 0); },
    };
    for (const auto& build : values) {
        EqData original;
        build(original);
        const std::string line = original.get_string();
        EqData back = of_type(original.type());
        EXPECT_EQ(back.set_from_string(line.c_str()), 1) << line;
        // Printing puts a blank and a TAB before the text, and reading keeps both. The two values
        // therefore differ, and data_equal can't be used for this type.
        if (original.type() == DATA_A_XYZS) {
            // The text keeps the blank and TAB that precede it in the line.
            int status = 0;
            float x = 0, y = 0, z = 0;
            char* text = nullptr;
            ASSERT_EQ(back.get_xyzs(&status, &x, &y, &z, &text, 0), 1);
            EXPECT_EQ(status, 3);
            EXPECT_EQ(z, 3.5f);
            EXPECT_STREQ(text, " \tplace");
            continue;
        }
        EXPECT_TRUE(back.data_equal(original)) << EqData::type_string(original.type()) << ": " << line;
        EXPECT_EQ(back.get_string(), line);
    }

    // The element line of "A_USTR" (no blank before the second float) reads back too.
    EqData ustr;
    // The loop above used the line of the whole value. This one comes from the overload with an
    // index, which spaces the fields differently.
    ustr.set(USTR{42, 1.5f, -2.5f, t0, {9, const_cast<char*>("some text")}}, 0);
    EqData back = of_type(DATA_A_USTR);
    EXPECT_EQ(back.set_from_string(element_of(ustr, 0).c_str()), 1);
    EXPECT_TRUE(back.data_equal(ustr));

    // The header stays as it was.
    EqData header;
    // Time, error and event id are set before the text is read, to show that reading replaces the
    // data alone.
    header.time(t0);
    header.error(0);
    header.set_event_id(kavro::EventId(77));
    header.set_type(DATA_INT);
    EXPECT_EQ(header.set_from_string("5"), 1);
    EXPECT_EQ(header.time(), t0);
    EXPECT_EQ(header.get_event_id(), kavro::EventId(77));
}

} // namespace
