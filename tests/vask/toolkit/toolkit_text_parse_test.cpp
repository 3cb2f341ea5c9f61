/*
 * Tests the conversion of one text into a native value, chosen by format number, for plain
 * numbers, booleans, names with numbers, compound records and strings. Most tests call
 * StringToDataValue; the lowercase stringToDataValue takes one more flag, which matters for
 * booleans. A text starting with '<' can name a binary file to load instead, which the FileLoad
 * tests exercise with a temporary file. The boolean width and the message table are state that
 * outlives a call, so tests that touch them reset or clear them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "toolkit_text_fixture.h"

namespace {

using namespace texttest;

// Passing a nonzero initial value lets a test tell a stored zero from a destination that was left
// alone. A failed conversion is reported with its text, but the value is still returned.
template <typename T>
T parsed(const char* text, int format, T initial = T{}, int flag = 0)
{
    T value = initial;
    EXPECT_EQ(stringToDataValue(&value, text, 0, format, nullptr, 0, flag), 0) << text;
    return value;
}

// The prefix sets the base for 32-bit integers, so "010" is octal 8, while the byte format reads
// the same text as decimal 10. Text without digits stores 0 over the initial 7. Values too large
// keep their low bits: 65537 is 0x10001, which leaves 1 in 16 bits.
TEST(TextToValue, Numbers)
{
    EXPECT_EQ(parsed<std::int32_t>("0x10", 515), 16);
    EXPECT_EQ(parsed<std::int32_t>("010", 515), 8);
    EXPECT_EQ(parsed<std::int32_t>("10", 515), 10);
    EXPECT_EQ(parsed<std::int32_t>("none", 515, 7), 0);
    EXPECT_EQ(parsed<std::uint8_t>("010", 514), 10);
    EXPECT_EQ(parsed<std::uint8_t>("257", 514), 1);  // the low byte
    EXPECT_EQ(parsed<std::int16_t>("-0x10", 513), -16);
    EXPECT_EQ(parsed<std::int16_t>("65537", 513), 1);
    EXPECT_EQ(parsed<std::int64_t>("0x100000000", 518), 0x100000000LL);
    EXPECT_EQ(parsed<double>("2.5e3", 512), 2500.0);
    EXPECT_EQ(parsed<float>("0.25", 517), 0.25f);
}

// The upper half of each range must survive: 9223372036854775808 is 2 to the power 63, one more
// than a signed 64-bit integer can hold, so parsing it as signed would lose it.
TEST(TextToValue, UnsignedNumbers)
{
    EXPECT_EQ(parsed<std::uint16_t>("65535", 576), 65535u);
    EXPECT_EQ(parsed<std::uint16_t>("65537", 576), 1u);  // the low bits
    EXPECT_EQ(parsed<std::uint16_t>("0x10", 576, 7), 16u);
    EXPECT_EQ(parsed<std::uint32_t>("4294967295", 577), 4294967295u);
    EXPECT_EQ(parsed<std::uint32_t>("none", 577, 7), 0u);
    EXPECT_EQ(parsed<std::uint64_t>("18446744073709551615", 578), UINT64_MAX);
    EXPECT_EQ(parsed<std::uint64_t>("9223372036854775808", 578), 1ULL << 63);
}

// Only the words count as true here: "1" stores 0 over the initial 5. True is -1 in 32 bits but 1
// in byte mode, where index 2 also means byte offset 2.
TEST(TextToValue, BooleanWidths)
{
    for (const char* yes : {"TRUE", "true", "True"})
        EXPECT_EQ(parsed<std::int32_t>(yes, 545, 0, 1), -1) << yes;
    EXPECT_EQ(parsed<std::int32_t>("1", 545, 5, 1), 0);
    SetMarshallBooleanAsByte(-1);
    std::uint8_t bytes[4] = {9, 9, 9, 9};
    EXPECT_EQ(StringToDataValue(bytes, "true", 2, 545, nullptr, 0), 0);
    EXPECT_EQ(bytes[2], 1);
    EXPECT_EQ(bytes[3], 9);  // one byte per element
    EXPECT_EQ(parsed<std::int32_t>("true", 545, 0, 1), -1);  // the flag keeps 32 bits
    // The mode persists between calls, so it must be switched back before other tests convert
    // booleans. The checks before it are EXPECT, which do not leave the test early and skip this.
    SetMarshallBooleanAsByte(0);
    EXPECT_EQ(parsed<std::int32_t>("true", 545), -1);
}

struct NamedFloatInt {
    char name[16];
    float f;
    std::int32_t i;
};
struct NamedIntInt {
    char name[16];
    std::int32_t a, b;
};
struct NamedDoubles {
    char name[16];
    double a, b;
};

// Bounded by the width because a name cut to its field, such as 64 'n' in 64 bytes, has no
// terminator.
std::string field(const char* name, std::size_t width)
{
    return std::string(name, strnlen(name, width));
}

// Numbers are split off at blanks, and what precedes them is the name. Without a blank the whole
// text becomes the name and the old number stays, which is why ni is reused between calls and not
// cleared.
TEST(TextToValue, NamesWithNumbers)
{
    NamedInt ni{"old", 77};
    ASSERT_EQ(StringToDataValue(&ni, "abc 12", 0, 533, nullptr, 0), 0);
    EXPECT_EQ(field(ni.name, 16), "abc");
    EXPECT_EQ(ni.value, 12);
    ASSERT_EQ(StringToDataValue(&ni, "xyz", 0, 533, nullptr, 0), 0);
    EXPECT_EQ(field(ni.name, 16), "xyz");
    EXPECT_EQ(ni.value, 12);  // no blank: the integer stays
    ASSERT_EQ(StringToDataValue(&ni, "a\t5", 0, 533, nullptr, 0), 0);
    EXPECT_EQ(field(ni.name, 16), "a\t5");  // a tab does not separate

    NamedDoubles nd{};
    ASSERT_EQ(StringToDataValue(&nd, "X 1.5  2.5", 0, 553, nullptr, 0), 0);
    EXPECT_EQ(field(nd.name, 16), "X");
    EXPECT_EQ(nd.a, 1.5);
    EXPECT_EQ(nd.b, 2.5);

    NamedFloatInt nf{};
    ASSERT_EQ(StringToDataValue(&nf, "X 1.5 7", 0, 522, nullptr, 0), 0);
    EXPECT_EQ(field(nf.name, 16), "X");
    EXPECT_EQ(nf.f, 1.5f);
    EXPECT_EQ(nf.i, 7);
    // With two blanks before the 7, the second number is looked for in the empty piece between
    // them: f becomes 0 and "1.5" stays in the name. The two-double and two-integer formats accept
    // the same double blank.
    ASSERT_EQ(StringToDataValue(&nf, "X 1.5  7", 0, 522, nullptr, 0), 0);
    EXPECT_EQ(field(nf.name, 16), "X 1.5");  // not trimmed between its numbers
    EXPECT_EQ(nf.f, 0.0f);

    NamedIntInt nii{};
    ASSERT_EQ(StringToDataValue(&nii, "N 3  0x4", 0, 554, nullptr, 0), 0);
    EXPECT_EQ(field(nii.name, 16), "N");
    EXPECT_EQ(nii.a, 3);
    EXPECT_EQ(nii.b, 4);

    NamedDouble n64{};
    // The number must be split off before the name is cut to 64 characters; cutting first would
    // lose the " 2.5" behind the 70 letters.
    const std::string longName = std::string(70, 'n') + " 2.5";
    ASSERT_EQ(StringToDataValue(&n64, longName.c_str(), 0, 566, nullptr, 0), 0);
    EXPECT_EQ(field(n64.name, 64), std::string(64, 'n'));
    EXPECT_EQ(n64.value, 2.5);
}

// The texts are writable arrays, so a parser that put terminators at the blanks would show up here
// as a changed string.
TEST(TextToValue, CallersTextIntact)
{
    char text[] = "abc 12";
    NamedInt ni{};
    ASSERT_EQ(StringToDataValue(&ni, text, 0, 533, nullptr, 0), 0);
    EXPECT_STREQ(text, "abc 12");
    char pair[] = "N 3  4";
    NamedIntInt nii{};
    ASSERT_EQ(StringToDataValue(&nii, pair, 0, 554, nullptr, 0), 0);
    EXPECT_STREQ(pair, "N 3  4");
}

// Blanks before the free text are skipped, those inside it are kept. A text of 100 characters is
// cut to the 80 of the field and then has no terminator.
TEST(TextToValue, UString)
{
    UString u{};
    ASSERT_EQ(StringToDataValue(&u, "3 1.5 2.5 100   free text", 0, 536, nullptr, 0), 0);
    EXPECT_EQ(u.number, 3);
    EXPECT_EQ(u.a, 1.5f);
    EXPECT_EQ(u.b, 2.5f);
    EXPECT_EQ(u.time, 100);
    EXPECT_EQ(field(u.text, 80), "free text");
    const std::string longText = "1 2 3 4 " + std::string(100, 't');
    ASSERT_EQ(StringToDataValue(&u, longText.c_str(), 0, 536, nullptr, 0), 0);
    EXPECT_EQ(field(u.text, 80), std::string(80, 't'));
}

TEST(TextToValue, CompoundNumbers)
{
    struct FltInt {
        float f;
        std::int32_t i;
    } fi{};
    ASSERT_EQ(StringToDataValue(&fi, "1.5 0x10", 0, 526, nullptr, 0), 0);
    EXPECT_EQ(fi.f, 1.5f);
    EXPECT_EQ(fi.i, 16);
    std::int32_t address[4] = {};
    ASSERT_EQ(StringToDataValue(address, "1 2 3 4", 0, 541, nullptr, 0), 0);
    EXPECT_EQ(address[3], 4);
    double dblDbl[4] = {};
    // An element is two doubles, so element 1 begins at dblDbl[2].
    ASSERT_EQ(StringToDataValue(dblDbl, "2.5 3.5", 1, 552, nullptr, 0), 0);  // element 1
    EXPECT_EQ(dblDbl[2], 2.5);
    EXPECT_EQ(dblDbl[3], 3.5);
}

// For char data the index is a character offset and the last argument the room: "hello" at offset
// 1 fills all five places, so bytes 6 and 7 keep their 'x'. The shorter "hi" does get a
// terminator.
TEST(TextToValue, Texts)
{
    char chars[8];
    std::memset(chars, 'x', sizeof chars);
    ASSERT_EQ(StringToDataValue(chars, "hello", 1, 516, nullptr, 5), 0);
    EXPECT_EQ(std::string(chars, 8), "xhelloxx");  // as long as the count: no terminator
    ASSERT_EQ(StringToDataValue(chars, "hi", 0, 516, nullptr, 5), 0);
    EXPECT_STREQ(chars, "hi");

    char names[2][8];
    std::memset(names, 'x', sizeof names);
    ASSERT_EQ(StringToDataValue(names, "abcdefghij", 1, 520, nullptr, 0), 0);
    EXPECT_EQ(std::string(names[1], 8), "abcdefgh");

    char first[256] = "";
    char second[256] = "";
    // For this format the text is copied into the memory each pointer already refers to, so the
    // caller must supply the buffers; a null entry returns 12.
    char* strings[] = {first, second};
    ASSERT_EQ(StringToDataValue(strings, "short", 1, 569, nullptr, 0), 0);
    EXPECT_STREQ(second, "short");
    char* none[] = {nullptr};
    EXPECT_EQ(StringToDataValue(none, "x", 0, 569, nullptr, 0), 12);
}

// Truncation is not an error for the caller: the call returns 0 and only the message table tells
// of it. Clearing the table first makes entry 0 the one from this call. Of 300 characters 255
// remain, which with the terminator fill the 256-byte buffer.
TEST(TextToValue, LongStringIsCutAndNoted)
{
    ClearMsgTable();
    char text[256];
    char* strings[] = {text};
    const std::string longText(300, 's');
    ASSERT_EQ(StringToDataValue(strings, longText.c_str(), 0, 569, nullptr, 0), 0);
    EXPECT_EQ(std::string(text), std::string(255, 's'));
    MsgTblEntry entries[4] = {};
    int count = 4;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    ASSERT_GE(count, 1);
    EXPECT_EQ(entries[0].code, 26);
    EXPECT_STREQ(entries[0].text, "stingToDataValue: truncating string value to 256 chars");
}

// A null destination and a null text have different codes, 12 and 20. The value is checked after
// the loop to show that no refused format stored the 1.
TEST(TextToValue, Refusals)
{
    double value = 0;
    EXPECT_EQ(StringToDataValue(nullptr, "1", 0, 512, nullptr, 0), 12);
    EXPECT_EQ(StringToDataValue(&value, nullptr, 0, 512, nullptr, 0), 20);
    for (int format : {519, 540, 567, 568, 570, 571, 575, 542, 558, 564, 767})
        EXPECT_EQ(StringToDataValue(&value, "1", 0, format, nullptr, 0), 2) << format;
    EXPECT_EQ(value, 0);
}

// Gives each test its own temporary file. mkstemp creates it under a unique name, and the
// descriptor is closed at once because write() opens the file again by path.
class FileLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/toolkit_text_XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // Opening with "wb" empties the file first, so a second write replaces the content and its
    // length.
    void write(const void* bytes, std::size_t n)
    {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes, 1, n, file), n);
        std::fclose(file);
    }
    // The leading '<' marks the rest of the text as a file path.
    std::string text() const { return "<" + path_; }

    std::string path_;
};

// Four doubles need exactly 32 bytes, so a file of 24 is refused with 103 before anything is
// stored. Loading at index 1 fills values[1] to values[4], hence the fifth element.
TEST_F(FileLoad, ExactLengthOnly)
{
    const double four[] = {1, 2, 3, 4};
    double values[5] = {9, 9, 9, 9, 9};
    write(four, 24);
    EXPECT_EQ(StringToDataValue(values, text().c_str(), 0, 512, nullptr, 4), 103);
    EXPECT_EQ(values[0], 9);
    write(four, 32);
    EXPECT_EQ(StringToDataValue(values, text().c_str(), 1, 512, nullptr, 4), 0);
    EXPECT_EQ(values[0], 9);
    EXPECT_EQ(values[1], 1);
    EXPECT_EQ(values[4], 4);
    EXPECT_EQ(StringToDataValue(values, "</nonexistent/values.bin", 0, 512, nullptr, 4), 42);
    // count 1: a plain value, no file
    EXPECT_EQ(StringToDataValue(values, text().c_str(), 0, 512, nullptr, 1), 0);
    // Read as a number, a text starting with '<' has no digits and yields 0.
    EXPECT_EQ(values[0], 0);
    // char data are never loaded from a file
    char chars[64] = {};
    EXPECT_EQ(StringToDataValue(chars, text().c_str(), 0, 516, nullptr, 32), 0);
    EXPECT_EQ(std::string(chars), text().substr(0, 32));
}

// The file holds 32-bit booleans even in byte mode, 12 bytes for three elements, and they are
// narrowed after loading: 0, 5, -1 become the bytes 0, 1, 1. With the flag set they stay 32 bits
// wide and -1 is kept.
TEST_F(FileLoad, BooleansNarrowedInByteMode)
{
    const std::int32_t wide[] = {0, 5, -1};
    write(wide, sizeof wide);
    std::int32_t buffer[3] = {};
    SetMarshallBooleanAsByte(-1);
    EXPECT_EQ(StringToDataValue(buffer, text().c_str(), 0, 545, nullptr, 3), 0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 1);
    std::int32_t kept[3] = {};
    EXPECT_EQ(stringToDataValue(kept, text().c_str(), 0, 545, nullptr, 3, 1), 0);
    EXPECT_EQ(kept[2], -1);
    SetMarshallBooleanAsByte(0);
}

} // namespace
