/*
 * Checks how typed data is turned into text: whole arrays, spectra, registered structures, single
 * values and CSV cells. Most array tests go through render, which surrounds the call with a
 * guarded buffer and returns code, text and length together. The single-value tests call
 * DataValueToString, which assumes a 256-byte buffer. Expected calendar texts rely on the time
 * zone set by the global environment, and tests that alter global settings put them back before
 * they end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "toolkit_text_fixture.h"
#include "vask/srvdbase.h"

namespace {

using namespace texttest;

// Calendar texts in UTC.
class UtcTime : public ::testing::Environment {
public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ; setenv alone need not affect later local
        // time conversions.
        tzset();
    }
};
// Runs during static initialisation and so registers the environment before the tests start.
// GoogleTest takes ownership of the object, which must not be deleted here.
const auto* const utc = ::testing::AddGlobalTestEnvironment(new UtcTime);

// The outcome of one render call; length is what the function left in its in/out argument.
struct Rendered {
    int code;
    std::string text;
    int length;
};

// Renders into a buffer of size bytes followed by a guard that must stay as it was.
Rendered render(const DTYPE& d, int size, const char* separator = nullptr, int flag = 0)
{
    std::vector<char> buffer(static_cast<std::size_t>(size) + 32, 'Z');
    // Goes in as the buffer's capacity and comes back as the text's length, or unchanged when the
    // call fails.
    int length = size;
    const int code = _GetValuesArrayAsString(&d, buffer.data(), &length, separator, flag);
    for (std::size_t i = static_cast<std::size_t>(size); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 'Z') << "written beyond the buffer at " << i;
    // Bounded, because a missing terminator would otherwise let the search run into the guard.
    const std::size_t text = strnlen(buffer.data(), static_cast<std::size_t>(size));
    EXPECT_LT(text, static_cast<std::size_t>(size)) << "not terminated";
    return {code, std::string(buffer.data(), text), length};
}

TEST(ArrayText, DoublesBySizeAndSeparator)
{
    const double values[] = {1, 2.5, 3};
    const DTYPE d = object(3, 512, values);
    struct Case {
        // A size of 64 without a separator selects single-value mode: the first value and no line
        // end. Naming a separator brings the whole list back at the same size. In a list the last
        // value is followed by a newline, whatever the separator.
        int size;
        const char* separator;
        const char* text;
    } cases[] = {{100, nullptr, "1\n2.5\n3\n"},
                 {100, ";", "1;2.5;3\n"},
                 {64, nullptr, "1"},  // single-value mode
                 {64, ",", "1,2.5,3\n"}};
    for (const Case& c : cases) {
        const Rendered r = render(d, c.size, c.separator);
        EXPECT_EQ(r.code, 0) << c.size;
        EXPECT_EQ(r.text, c.text) << c.size;
        EXPECT_EQ(r.length, static_cast<int>(std::strlen(c.text))) << c.size;
    }
}

TEST(ArrayText, RefusalsLeaveBufferAndLength)
{
    const double values[] = {1, 2.5, 3};
    const DTYPE d = object(3, 512, values);
    char buffer[32];
    std::memset(buffer, 'Q', sizeof buffer);
    // One byte below the smallest accepted size of 16; the refusal must come before anything is
    // written.
    int length = 15;
    EXPECT_EQ(GetValuesArrayAsString(&d, buffer, &length, nullptr), 23);
    EXPECT_EQ(length, 15);
    EXPECT_EQ(buffer[0], 'Q');
    length = 32;
    EXPECT_EQ(GetValuesAsString(nullptr, buffer, &length), 20);
    // A DTYPE without data is treated like a missing DTYPE, while a missing buffer or length has a
    // different code.
    const DTYPE empty = object(3, 512, nullptr);
    EXPECT_EQ(GetValuesAsString(&empty, buffer, &length), 20);
    EXPECT_EQ(GetValuesAsString(&d, nullptr, &length), 12);
    EXPECT_EQ(GetValuesAsString(&d, buffer, nullptr), 12);
    EXPECT_EQ(length, 32);
    EXPECT_EQ(buffer[0], 'Q');
}

TEST(ArrayText, ElementFormats)
{
    const std::uint8_t bytes[] = {255, 10};
    const std::int32_t booleans[] = {1, 0};
    const std::int16_t shorts[] = {-2};
    const std::uint16_t unsignedShorts[] = {65535};
    const std::uint32_t unsignedLongs[] = {0xFFFFFFFFu};
    const std::int64_t longs[] = {-5000000000LL};
    char names[2][16] = {"abc", {}};
    std::memset(names[1], 'n', 16);  // full width, not terminated
    const NamedInt namedInt[] = {{"abc", 12}};
    const NamedDouble namedDouble[] = {{"n", 1.5}};
    const float fltInt[] = {1.5f, 0};
    std::int32_t two = 2;
    // Builds the packed record of a float and a 32-bit integer byte by byte, 4 + 4 bytes.
    std::vector<char> fi(8);
    std::memcpy(fi.data(), &fltInt[0], 4);
    std::memcpy(fi.data() + 4, &two, 4);
    const std::int32_t intInt[] = {3, -4};
    const double dblDbl[] = {1, 2.5};
    const UString ustring[] = {{3, 1.5f, 2.5f, 0, "free"}};
    const char* strings[] = {"ab", "c"};
    struct Case {
        // Bytes appear in hexadecimal, so 255 becomes "ff" and 10 becomes "a". Doubles in records
        // are right-aligned to ten columns with four decimals: after the name and one blank, 1.5
        // is padded by four more. The calendar text stands for time 0 in UTC.
        DTYPE d;
        const char* text;
    } cases[] = {
        {object(2, 514, bytes), "ff\na\n"},
        {object(2, 545, booleans), "TRUE\nFALSE\n"},
        {object(1, 513, shorts), "-2\n"},
        {object(1, 576, unsignedShorts), "65535\n"},
        {object(1, 577, unsignedLongs), "-1\n"},
        {object(1, 518, longs), "-5000000000\n"},
        {object(2, 521, names), "abc\nnnnnnnnnnnnnnnnn\n"},
        {object(1, 533, namedInt), "abc 12\n"},
        {object(1, 566, namedDouble), "n     1.5000\n"},
        {object(1, 526, fi.data()), "1.5 2\n"},
        {object(1, 527, intInt), "3 -4\n"},
        {object(1, 552, dblDbl), "1     2.5000\n"},
        {object(1, 536, ustring), "3 1.5 2.5 Thu Jan  1 00:00:00 1970 free\n"},
        {object(2, 569, strings), "ab\nc\n"},
    };
    for (const Case& c : cases) {
        const Rendered r = render(c.d, 200);
        EXPECT_EQ(r.code, 0) << c.d.format;
        EXPECT_EQ(r.text, c.text) << c.d.format;
        EXPECT_EQ(r.length, static_cast<int>(r.text.size())) << c.d.format;
    }
}

TEST(ArrayText, SingleValueColumn)
{
    const std::uint8_t bytes[] = {255};
    const std::int32_t booleans[] = {0};
    const NamedInt namedInt[] = {{"abc", 12}};
    const std::int32_t intInt[] = {3, -4};
    const char* strings[] = {"a longer text than the buffer holds, by far"};
    struct Case {
        DTYPE d;
        const char* text;
    } cases[] = {
        {object(1, 514, bytes), "ff"},
        {object(1, 545, booleans), "FALSE"},
        {object(1, 533, namedInt), "abc"},
        {object(1, 527, intInt), ""},  // compound numbers have no single value
        {object(1, 569, strings), "a longer text than the b"},
    };
    for (const Case& c : cases) {
        // A buffer of 25 bytes selects single-value mode and holds 24 characters and the
        // terminator, which is where the long string is cut. A named record shows its name alone.
        const Rendered r = render(c.d, 25);
        EXPECT_EQ(r.code, 0) << c.d.format;
        EXPECT_EQ(r.text, c.text) << c.d.format;
    }
}

TEST(ArrayText, BooleanWidthFollowsSettingAndFlag)
{
    // Reads as TRUE, FALSE at either width: the bytes are 1 and 0, and so are the two 32-bit
    // integers.
    const std::uint8_t bytes[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const DTYPE d = object(2, 545, bytes);
    SetMarshallBooleanAsByte(-1);
    EXPECT_EQ(render(d, 100).text, "TRUE\nFALSE\n");
    EXPECT_EQ(render(d, 100, nullptr, 1).text, "TRUE\nFALSE\n");  // 32-bit: 1, then 0
    // This pattern tells the widths apart. As bytes it is 0 and 1. As little-endian 32-bit
    // integers it is 256 and 0, and any nonzero value counts as TRUE.
    const std::uint8_t second[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    const DTYPE d2 = object(2, 545, second);
    EXPECT_EQ(render(d2, 100).text, "FALSE\nTRUE\n");
    // A flag of 1 forces 32-bit booleans even while the byte setting is on.
    EXPECT_EQ(render(d2, 100, nullptr, 1).text, "TRUE\nFALSE\n");
    SetMarshallBooleanAsByte(0);
    EXPECT_EQ(render(d2, 100).text, "TRUE\nFALSE\n");
}

TEST(ArrayText, CharData)
{
    char text[10] = "hi";
    struct Case {
        int size;
        std::uint32_t count;
        const char* expected;
    } cases[] = {{100, 10, "hi\n"}, {64, 10, "hi"}, {100, 1, "h\n"}};
    // The text ends at the first zero byte or at the element count, whichever comes first: ten
    // elements give "hi", one gives "h".
    for (const Case& c : cases) {
        const Rendered r = render(object(c.count, 516, text), c.size);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, c.expected);
        EXPECT_EQ(r.length, static_cast<int>(std::strlen(c.expected)));
    }
    const std::string longText(100, 'x');
    // 40 bytes leave room for 39 characters and the terminator.
    EXPECT_EQ(render(object(100, 516, longText.c_str()), 40).text, std::string(39, 'x'));
}

TEST(ArrayText, NullTextInStringArray)
{
    const char* strings[] = {"ab", nullptr};
    char buffer[100];
    int length = sizeof buffer;
    const DTYPE d = object(2, 569, strings);
    // A null entry fails the whole call, and the length keeps the capacity it came in with
    // although "ab" was valid.
    EXPECT_EQ(GetValuesAsString(&d, buffer, &length), 12);
    EXPECT_EQ(length, 100);
}

TEST(ArrayText, FormatWithoutTextForm)
{
    const char image[200] = {};
    // The format is refused with 2, yet a roomy buffer still gets a short label. At 18 bytes the
    // label is left out although its 12 characters would fit, and length is not updated in the
    // first case.
    Rendered r = render(object(1, 567, image), 32);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.text, "IMAGE values");
    EXPECT_EQ(r.length, 32);
    r = render(object(1, 567, image), 18);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.text, "");
}

// Elements longer than their reserve are cut at the end of the buffer, never beyond it.
TEST(ArrayText, LongElementsStayInsideTheBuffer)
{
    NamedDouble huge[3];
    for (NamedDouble& e : huge) {
        // Fills the name to its last byte without a terminator, so the renderer has to bound it by
        // the field's width.
        std::memset(e.name, 'n', sizeof e.name);
        e.value = 1e300;
    }
    UString ustrings[3];
    for (UString& u : ustrings) {
        u = {1 << 30, 1e30f, -1e30f, 2000000000, {}};
        std::memset(u.text, 't', sizeof u.text);
    }
    const double dblDbl[] = {1e300, 1e300};
    char names[3][64];
    std::memset(names, 'm', sizeof names);
    // From the smallest accepted size upwards. The separator keeps even the sizes up to 64 in list
    // mode, where several elements compete for the space.
    for (int size : {16, 17, 40, 65, 100, 150, 333}) {
        for (const DTYPE& d : {object(3, 566, huge), object(3, 574, huge), object(3, 536, ustrings),
                               object(1, 552, dblDbl), object(3, 548, names)}) {
            const Rendered r = render(d, size, ",");
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.length, static_cast<int>(r.text.size()));
        }
    }
    // Full text of an element when the buffer holds it.
    const Rendered whole = render(object(1, 566, huge), 400);
    // 64 characters of name, a blank, the 301 digits of 1e300, ".0000" and the line end: 372 in
    // all.
    EXPECT_EQ(whole.text.size(), 64 + 1 + 301 + 5 + 1);
}

TEST(ArrayText, StopsOnceTheReserveIsReached)
{
    std::vector<double> values(1000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<double>(i);
    const Rendered r = render(object(1000, 512, values.data()), 100, ",");
    EXPECT_EQ(r.code, 0);
    // Writing stops once fewer than about 15 bytes remain, so the length lies between 85 and 99
    // and the rest of the 1000 values is dropped without an error.
    EXPECT_GE(r.length, 100 - 15);
    EXPECT_LT(r.length, 100);
    EXPECT_EQ(r.text.compare(0, 8, "0,1,2,3,"), 0);
}

// The separator setting keeps its own copy.
TEST(ArrayText, SeparatorSetting)
{
    const double values[] = {1, 2.5, 3};
    const DTYPE d = object(3, 512, values);
    // A separator has one or two characters; three, none and null are refused alike.
    EXPECT_EQ(SetValuesAsStringSeparator("abc"), 20);
    EXPECT_EQ(SetValuesAsStringSeparator(""), 20);
    EXPECT_EQ(SetValuesAsStringSeparator(nullptr), 20);
    char mine[3] = ", ";
    EXPECT_EQ(SetValuesAsStringSeparator(mine), 0);
    // Overwrites the caller's array after the call, so a stored pointer would show up as "XY" in
    // the text.
    std::strcpy(mine, "XY");
    EXPECT_EQ(render(d, 100).text, "1, 2.5, 3\n");
    // The setting outlives the test, so the newline is put back for the tests that pass no
    // separator.
    EXPECT_EQ(SetValuesAsStringSeparator("\n"), 0);
    EXPECT_EQ(render(d, 100).text, "1\n2.5\n3\n");
}

// Spectrum header: comment, time, start, increment, status; the values follow.
struct SpectrumRecord {
    char comment[80];
    std::int32_t time;
    float start, increment;
    std::int32_t status;
};
// The tests place the values directly behind the header at offset 96, so padding or a changed
// field would shift them.
static_assert(sizeof(SpectrumRecord) == 96, "spectrum header");

const char* const spectrum_head = "spec\nThu Jan  1 00:00:00 1970 (0)\nstart : 1.000000\ninc   : 0.500000\n"
                                  "status: 7\nvalues: ";

TEST(SpectrumText, TenValuesAtMost)
{
    std::vector<char> data(96 + 12 * 4);
    const SpectrumRecord header{"spec", 0, 1.0f, 0.5f, 7};
    std::memcpy(data.data(), &header, sizeof header);
    for (int i = 0; i < 12; ++i) {
        const float v = static_cast<float>(i);
        // Copied as bytes because the vector holds char and not float objects.
        std::memcpy(data.data() + 96 + 4 * i, &v, 4);
    }
    // Twelve values are present; ten are printed and "..." stands for the rest. Three values, as
    // below, end without it.
    Rendered r = render(object(12, 540, data.data()), 1024);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, std::string(spectrum_head) +
                          "0.000000, 1.000000, 2.000000, 3.000000, 4.000000, 5.000000, 6.000000, 7.000000, "
                          "8.000000, 9.000000, ...\n");
    r = render(object(3, 540, data.data()), 1024);
    EXPECT_EQ(r.text, std::string(spectrum_head) + "0.000000, 1.000000, 2.000000\n");
    // A spectrum needs at least 256 bytes in list mode; sizes up to 64 fall into single-value
    // mode, which has no text for it.
    EXPECT_EQ(render(object(3, 540, data.data()), 255).code, 25);
    EXPECT_EQ(render(object(3, 540, data.data()), 64).text, "");  // no single value
    // The values stop once the text is within 63 bytes of the end: a full comment leaves
    // room for four.
    SpectrumRecord full = header;
    std::memset(full.comment, 'c', sizeof full.comment);
    std::memcpy(data.data(), &full, sizeof full);
    // The heading takes 162 characters, 80 of them comment, and each value with its comma and
    // blank takes 10. After three values the text is at 192, still below 256 - 63 = 193, so a
    // fourth is written. At 202 the loop ends, leaving the trailing comma and no line end.
    r = render(object(12, 540, data.data()), 256);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, std::string(80, 'c') + std::string(spectrum_head).substr(4) +
                          "0.000000, 1.000000, 2.000000, 3.000000, ");
}

TEST(SpectrumText, GSpectrumHeader)
{
    std::vector<char> record(256, 0);
    std::strcpy(record.data(), "g comment");
    const std::int32_t id = 42;
    std::memcpy(record.data() + 80, &id, 4);
    const float values[] = {2.5f};
    const float* body = values;
    // The last 8 bytes of the 256-byte record hold a pointer to the values, not the values
    // themselves, so the array must outlive the render call.
    std::memcpy(record.data() + 248, &body, sizeof body);
    const Rendered r = render(object(1, 579, record.data()), 1024);
    EXPECT_EQ(r.code, 0);
    // 10 characters for the comment line and 11 for the id line.
    EXPECT_EQ(r.text.substr(0, 21), "g comment\nid    : 42\n");
    EXPECT_NE(r.text.find("stat_mask: 0\nvalues: 2.500000\n"), std::string::npos);
    EXPECT_EQ(render(object(1, 579, record.data()), 200).code, 25);
}

TEST(SpectrumText, SpectrumArrayRecords)
{
    std::vector<char> records(2 * 112, 0);
    const float first[] = {1.0f, 2.0f};
    const float second[] = {3.0f};
    const float* bodies[] = {first, second};
    const std::int32_t counts[] = {2, 1};
    for (int r = 0; r < 2; ++r) {
        // Records are 112 bytes apart: the 96-byte header, the value count at 96 and the pointer
        // to the values at 104, where an 8-byte pointer is aligned.
        char* record = records.data() + 112 * r;
        const SpectrumRecord header{"spec", 0, 1.0f, 0.5f, 7};
        std::memcpy(record, &header, sizeof header);
        std::memcpy(record + 96, &counts[r], 4);
        std::memcpy(record + 104, &bodies[r], sizeof bodies[r]);
    }
    const Rendered r = render(object(2, 570, records.data()), 512);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, std::string(spectrum_head) + "1.000000, 2.000000\n\n" + spectrum_head + "3.000000\n\n");
    // Two records need 2 * 256 bytes, so 511 is one too few.
    EXPECT_EQ(render(object(2, 570, records.data()), 511).code, 25);
}

class StructureText : public Structures {};

TEST_F(StructureText, FieldsInDeclarationOrder)
{
    const AB ab{1, 2.5};
    // The tag names the structure whose field list drives the output; the data itself carries no
    // description.
    const Rendered r = render(object(1, 519, &ab, "AB"), 200);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, "{\n  a: 1\n  b: 2.5\n}\n");
    EXPECT_EQ(r.length, static_cast<int>(r.text.size()));
    char buffer[200];
    ASSERT_EQ(GetStructureAsString("AB", &ab, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "{\n  a: 1\n  b: 2.5\n}\n");
}

TEST_F(StructureText, NestedStructureIndented)
{
    const Outer outer{5, {1, 2.5}};
    char buffer[300];
    ASSERT_EQ(GetStructureAsString("Outer", &outer, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, outer_text);
}

TEST_F(StructureText, Refusals)
{
    const AB ab{1, 2.5};
    char buffer[200];
    EXPECT_EQ(GetStructureAsString("None", &ab, buffer, sizeof buffer), 160);
    // An unknown structure gives the same code through the array renderer as through the direct
    // call.
    EXPECT_EQ(render(object(1, 519, &ab, "None"), 200).code, 160);
    EXPECT_EQ(GetStructureAsString("AB", nullptr, buffer, sizeof buffer), 20);
    EXPECT_EQ(GetStructureAsString("AB", &ab, nullptr, sizeof buffer), 20);
    // AB has two fields, so 64 bytes is the least that is accepted, although its text is far
    // shorter.
    EXPECT_EQ(GetStructureAsString("AB", &ab, buffer, 63), 25);  // 32 bytes per field
    EXPECT_EQ(GetStructureAsString("AB", &ab, buffer, 64), 0);
}

TEST(SingleValueText, Formats)
{
    const double doubles[] = {0.1, 1.0 / 3};
    const float floats[] = {2.5f};
    const std::int16_t shorts[] = {-3};
    const std::uint8_t bytes[] = {255};
    const std::int64_t longs[] = {-5000000000LL};
    const std::uint16_t unsignedShorts[] = {65535};
    const std::uint32_t unsignedLongs[] = {4294967295u};
    const std::uint64_t huge[] = {18446744073709551615ull};
    const std::int32_t booleans[] = {0, -1};
    const char text[] = "a, b";
    const char names[2][16] = {"abc", "a b"};
    const NamedInt namedInt[] = {{"abc", 12}};
    const std::int32_t intInt[] = {3, -4};
    const double dblDbl[] = {1, 2.5};
    const UString ustring[] = {{3, 1.5f, 2.5f, 100, "free text"}};
    const char* strings[] = {"plain", nullptr};
    const std::int32_t address[] = {1, 2, 3, 4};
    // The index counts elements, or characters for format 516: offset 3 of "a, b" is "b". Text
    // with a blank or comma is quoted as a CSV cell, but pairs of plain numbers are not. Unlike
    // the array form, bytes are decimal, booleans are lower case and the time in a 536 record
    // stays a number. A null string gives an empty text.
    struct Case {
        const void* data;
        int index, format;
        const char* text;
    } cases[] = {
        {doubles, 0, 512, "0.1"},
        {doubles, 1, 512, "0.3333333333"},
        {floats, 0, 517, "2.5"},
        {shorts, 0, 513, "-3"},
        {bytes, 0, 514, "255"},
        {longs, 0, 518, "-5000000000"},
        {unsignedShorts, 0, 576, "65535"},
        {unsignedLongs, 0, 577, "4294967295"},
        {huge, 0, 578, "18446744073709551615"},
        {booleans, 0, 545, "false"},
        {booleans, 1, 545, "true"},
        {text, 0, 516, "\"a, b\""},
        {text, 3, 516, "b"},
        {names, 0, 521, "abc"},
        {names, 1, 521, "\"a b\""},
        {namedInt, 0, 533, "\"abc 12\""},
        {intInt, 0, 527, "3 -4"},
        {dblDbl, 0, 552, "1     2.5000"},
        {ustring, 0, 536, "\"3 1.5 2.5 100 free text\""},
        {strings, 0, 569, "plain"},
        {strings, 1, 569, ""},
        {address, 0, 541, "1 2 3 4"},
    };
    for (const Case& c : cases) {
        char buffer[256];
        // Returning the buffer marks a real value; the placeholder formats further down return
        // null although they fill it too.
        EXPECT_EQ(DataValueToString(buffer, c.data, c.index, c.format, nullptr, 0), buffer) << c.format;
        EXPECT_STREQ(buffer, c.text) << c.format;
    }
}

TEST(SingleValueText, Placeholders)
{
    std::vector<char> data(512, 0);
    const SpectrumRecord header{"beam", 0, 1.0f, 0.5f, 7};
    std::memcpy(data.data(), &header, sizeof header);
    struct Case {
        int format;
        const char* tag;
        const char* text;
    } cases[] = {
        {540, nullptr, "beam\nThu Jan  1 00:00:00 1970\nstart: 1\ninc: 0.5\nstatus: 7\n"},
        {519, "AB", "AB data"},
        {519, nullptr, "structure data"},
        {567, nullptr, "image data"},
        {571, nullptr, "image data"},
        {568, nullptr, "history data"},
        {570, nullptr, "spectrum array data"},
        {579, nullptr, "spectrum array data"},
        {542, nullptr, "WINDOW"},
    };
    for (const Case& c : cases) {
        char buffer[256];
        EXPECT_EQ(DataValueToString(buffer, data.data(), 0, c.format, c.tag, 0), nullptr) << c.format;
        EXPECT_STREQ(buffer, c.text) << c.format;
        // Gives the placeholder text itself, where DataValueToString signals the lack of a value
        // by its null result.
        EXPECT_STREQ(GetDataAsString(data.data(), 0, c.format, c.tag), c.text) << c.format;
    }
    // Starts with old text to show that null data empties the buffer and does not leave it
    // untouched.
    char buffer[256] = "old";
    EXPECT_EQ(DataValueToString(buffer, nullptr, 0, 512, nullptr, 0), buffer);
    EXPECT_STREQ(buffer, "");
}

TEST(SingleValueText, BooleanBytesAndCharWidth)
{
    const std::uint8_t bytes[] = {0, 1};
    char buffer[256];
    SetMarshallBooleanAsByte(-1);
    // With the byte setting on, index 1 is the second byte. As a 32-bit element it would start at
    // offset 4, beyond this two-byte array.
    EXPECT_STREQ(DataValueToString(buffer, bytes, 1, 545, nullptr, 0), "true");
    SetMarshallBooleanAsByte(0);
    const std::string longText(300, 'x');
    // A width of 0 means as much as the 256-byte buffer holds, 255 characters and the terminator;
    // a width of 10 cuts earlier. GetDataAsString stops at 128.
    EXPECT_EQ(std::strlen(DataValueToString(buffer, longText.c_str(), 0, 516, nullptr, 0)), 255u);
    EXPECT_EQ(std::strlen(DataValueToString(buffer, longText.c_str(), 0, 516, nullptr, 10)), 10u);
    EXPECT_EQ(std::strlen(GetDataAsString(longText.c_str(), 0, 516, nullptr)), 128u);
}

// Composed texts longer than a cell are cut inside the 256-byte buffer.
TEST(SingleValueText, LongTextsStayInsideTheBuffer)
{
    NamedDouble huge[1];
    std::memset(huge[0].name, 'n', sizeof huge[0].name);
    huge[0].value = 1e300;
    UString ustring[1] = {{1 << 30, 1e30f, -1e30f, 2000000000, {}}};
    std::memset(ustring[0].text, 't', sizeof ustring[0].text);
    const std::string longText(400, 'y');
    const char* strings[] = {longText.c_str()};
    const double dblDbl[] = {1e300, 1e300};
    struct Case {
        const void* data;
        int format;
    } cases[] = {{huge, 574}, {huge, 566}, {ustring, 536}, {strings, 569}, {dblDbl, 552}, {dblDbl, 573}};
    for (const Case& c : cases) {
        // The function is not told a size, so the 256 bytes are its fixed assumption and the 32
        // behind them are the guard.
        std::vector<char> buffer(256 + 32, 'Z');
        DataValueToString(buffer.data(), c.data, 0, c.format, nullptr, 0);
        EXPECT_LT(strnlen(buffer.data(), 256), 256u) << c.format;
        for (std::size_t i = 256; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 'Z') << c.format;
    }
}

TEST(CsvCell, TrimsAndQuotes)
{
    // 300 characters with one inner blank: long enough to be cut and in need of quotes.
    const std::string blanks = std::string(150, 'a') + " " + std::string(149, 'b');
    const std::string openQuote = "\"" + std::string(299, 'q');
    struct Case {
        std::string source;
        int size, limit;
        std::string cell;
    } cases[] = {
        {"a, b", 256, 256, "\"a, b\""},
        {"  abc ", 256, 256, "abc"},
        {"\"x, y", 256, 256, "\"x, y"},
        {"abcdef", 256, 3, "abc"},
        {"a\tb", 256, 256, "\"a\tb\""},
        {blanks, 256, 300, "\"" + blanks.substr(0, 253) + "\""},
        {blanks, 1000, 300, "\"" + blanks.substr(0, 253) + "\""},  // size capped at 256
        {openQuote, 256, 300, openQuote.substr(0, 254) + "\""},    // an odd quote closed
        {"ab cd", 8, 256, "\"ab cd\""},
        {"ab cdef", 8, 256, "\"ab cd\""},
        {"a,b", 3, 256, "\"\""},
        {",", 2, 256, "\""},
    };
    for (const Case& c : cases) {
        // Sized by the cap and not by the claimed 1000, so a call that trusted its size argument
        // would run into the guard.
        std::vector<char> buffer(static_cast<std::size_t>(c.size < 256 ? c.size : 256) + 16, 'Z');
        EXPECT_EQ(getValidCsvString(buffer.data(), c.source.c_str(), c.size, c.limit), buffer.data());
        EXPECT_EQ(std::string(buffer.data()), c.cell) << c.source;
        for (std::size_t i = buffer.size() - 16; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 'Z') << c.source;
    }
}

TEST(CsvCell, InPlaceLiteralAndNull)
{
    char cell[256] = "  a, b  ";
    // Source and destination are the same array, so adding the opening quote must not overwrite
    // characters still to be read.
    EXPECT_STREQ(getValidCsvString(cell, cell, sizeof cell, 256), "\"a, b\"");
    // Switches quoting off globally; it has to return to 0 or later cells would come out unquoted.
    _useCsvStringLiteral = 1;
    EXPECT_STREQ(getValidCsvString(cell, "a, b", sizeof cell, 256), "a, b");
    _useCsvStringLiteral = 0;
    EXPECT_EQ(getValidCsvString(nullptr, "a", 10, 10), nullptr);
    EXPECT_EQ(getValidCsvString(cell, nullptr, 10, 10), nullptr);
    const char source[] = "  keep  ";
    getValidCsvString(cell, source, sizeof cell, 256);
    // Trimming must work on the destination when the two differ, leaving the caller's text as it
    // was.
    EXPECT_STREQ(source, "  keep  ");
}

} // namespace
