/*
 * Checks the runtime's handling of raw data arrays described by a numeric format code: comparing
 * two arrays, converting one into another format, and writing one as text. The comparison and
 * conversion tests work on local arrays and look at return codes and written values. The dump
 * tests share a fixture that switches the console to the foreground, then capture standard output
 * and split it into lines and words. Where the caller's buffer matters, it is read separately from
 * the printed text, since the two need not hold the same thing.
 */
#include "vask/syslib_dump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/syslib_dump_internal.h"
#include "vask/ttycmd.h"

namespace {

TEST(DataCompare, ToleranceOfNumbers)
{
    const float a[] = {1.0f, 2.0f};
    const float b[] = {1.05f, 2.0f};
    EXPECT_EQ(datacmp(a, b, 2, 517, 0), -1);
    EXPECT_EQ(datacmp(a, b, 2, 517, 0.1), 0);
    EXPECT_EQ(datacmp(a, b, 2, 517, 0.01), -1);
    EXPECT_EQ(datacmp(a, b, 1, 517 + 256, 0.1), 0);  // reduced
    EXPECT_EQ(datacmp(a, a, 2, 517, 0), 0);

    // Read as signed, 255 would be -1, only 1 away from 0 and so within the tolerance of 10.
    const std::uint8_t high[] = {255};
    const std::uint8_t low[] = {0};
    EXPECT_EQ(datacmp(high, low, 1, 514, 10), -1);  // 255, not -1
    const std::uint8_t near[] = {250};
    EXPECT_EQ(datacmp(high, near, 1, 514, 10), 0);

    // The bytes stand with the lowest first. Each pair is tried with tolerance 1 and 10, which
    // tells how the format is read: FF FF against 1 is 2 apart as INT16, so it passes at 10, but
    // 65534 apart as UINT16, so it fails at both.
    const struct { int format; std::vector<std::uint8_t> a; std::vector<std::uint8_t> b; int at1;
                   int at10; } cases[] = {
        // INT16 -1 and 1; UINT16 65535 and 1
        {513, {0xFF, 0xFF}, {0x01, 0x00}, -1, 0},
        {576, {0xFF, 0xFF}, {0x01, 0x00}, -1, -1},
        // INT32 -3 and 3; UINT32 4294967293 and 3
        {515, {0xFD, 0xFF, 0xFF, 0xFF}, {3, 0, 0, 0}, -1, 0},
        {577, {0xFD, 0xFF, 0xFF, 0xFF}, {3, 0, 0, 0}, -1, -1},
        // INT64 and UINT64 both read as signed: -2 and 2
        {518, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {2, 0, 0, 0, 0, 0, 0, 0}, -1, 0},
        {578, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {2, 0, 0, 0, 0, 0, 0, 0}, -1, 0},
        // BOOLEAN and BITFIELD32 compare by bytes only
        {545, {1, 0, 0, 0}, {2, 0, 0, 0}, -1, -1},
        {564, {1, 0, 0, 0}, {2, 0, 0, 0}, -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(datacmp(c.a.data(), c.b.data(), 1, c.format, 1), c.at1) << c.format;
        EXPECT_EQ(datacmp(c.a.data(), c.b.data(), 1, c.format, 10), c.at10) << c.format;
    }
    // The second pair differs by exactly 0.5, which the tolerance still admits. The third, 9
    // against 20, is reached only when the count is 3.
    const double x[] = {1.0, 5.0, 9.0};
    const double y[] = {1.0, 5.5, 20.0};
    EXPECT_EQ(datacmp(x, y, 2, 512, 0.5), 0);
    EXPECT_EQ(datacmp(x, y, 3, 512, 0.5), -1);  // the third differs
}

// Text has no distance between values, so even a tolerance of 1e9 leaves "beta" and "gamma"
// different.
TEST(DataCompare, OtherFormatsByTheirBytes)
{
    char first[2][16] = {"alpha", "beta"};
    char second[2][16] = {"alpha", "gamma"};
    for (double tolerance : {0.0, 1.0, 1e9})
        EXPECT_EQ(datacmp(first, second, 2, 521, tolerance), -1) << tolerance;
    EXPECT_EQ(datacmp(first, second, 1, 521, 1.0), 0);  // only the first name counted
    std::memcpy(second, first, sizeof first);
    EXPECT_EQ(datacmp(first, second, 2, 521, 1.0), 0);
    // A null array differs from a real one, but with a count of 0 nothing is left to compare and
    // the result is 0.
    EXPECT_EQ(datacmp(first, nullptr, 2, 521, 1.0), -1);
    EXPECT_EQ(datacmp(first, nullptr, 0, 521, 1.0), 0);
}

// Arguments run destination, its format, source, its format, count. A return of 0 does not prove
// that the destination was filled: when both formats reduce to the same code, it is left as it was
// and the caller must go on using the source.
TEST(Reformat, ConvertersByDestination)
{
    double source[] = {1.9, -2.7, 300.5};
    double same[] = {7, 7, 7};
    EXPECT_EQ(reformat(same, 512, source, 512, 3), 0);
    EXPECT_EQ(same[0], 7);  // nothing copied
    EXPECT_EQ(reformat(same, 512 + 256, source, 512, 3), 0);
    EXPECT_EQ(same[0], 7);

    std::int64_t wide[3] = {};
    // There is no conversion from double to INT64. The call is refused with 2 and the destination
    // stays untouched.
    EXPECT_EQ(reformat(wide, 518, source, 512, 3), 2);
    EXPECT_EQ(wide[0], 0);

    std::int16_t shorts[3] = {};
    // Fractions are cut toward zero, not rounded: -2.7 gives -2 and 300.5 gives 300.
    ASSERT_EQ(reformat(shorts, 513, source, 512, 3), 0);
    EXPECT_EQ(shorts[0], 1);
    EXPECT_EQ(shorts[1], -2);
    EXPECT_EQ(shorts[2], 300);

    std::int32_t booleans[2] = {};
    // A BOOLEAN receives the truncated integer as it is, so -2.7 becomes -2 and is not brought to
    // 1 or -1.
    ASSERT_EQ(reformat(booleans, 545, source, 512, 2), 0);
    EXPECT_EQ(booleans[0], 1);
    EXPECT_EQ(booleans[1], -2);

    const std::int32_t integers[] = {-5, 70000};
    double doubles[2] = {};
    ASSERT_EQ(reformat(doubles, 512, integers, 515, 2), 0);
    EXPECT_EQ(doubles[0], -5.0);
    EXPECT_EQ(doubles[1], 70000.0);
    float floats[2] = {};
    ASSERT_EQ(reformat(floats, 517, integers, 515, 2), 0);
    EXPECT_EQ(floats[1], 70000.0f);
    std::uint16_t unsignedShorts[2] = {};
    ASSERT_EQ(reformat(unsignedShorts, 576, integers, 515, 2), 0);
    // -5 becomes 65536 - 5 = 65531, and 70000 becomes 70000 - 65536 = 4464.
    EXPECT_EQ(unsignedShorts[0], 65531);  // the low 16 bits
    EXPECT_EQ(unsignedShorts[1], 4464);
    std::uint32_t unsignedLongs[2] = {};
    ASSERT_EQ(reformat(unsignedLongs, 577, integers, 515, 2), 0);
    // -5 wraps to 4294967296 - 5.
    EXPECT_EQ(unsignedLongs[0], 4294967291u);

    // Values outside the integer range convert without fault.
    const double huge[] = {1e20, -1e20, 0.0 / 0.0, 3e9};
    std::int32_t longs[4] = {};
    // Only the return code is checked for these four, so no test fixes which integers come out of
    // 1e20 or of a NaN.
    EXPECT_EQ(reformat(longs, 515, huge, 512, 4), 0);
    EXPECT_EQ(reformat(unsignedLongs, 577, huge + 3, 512, 1), 0);
    EXPECT_EQ(unsignedLongs[0], 3000000000u);  // through a 64-bit intermediate

    // The converter's own codes come back.
    EXPECT_EQ(reformat(doubles, 512, integers, 515, 0), 23);
    // A null destination gives 20; text into a numeric destination gives 2, the same code as the
    // unsupported destinations below.
    EXPECT_EQ(reformat(nullptr, 512, integers, 515, 2), 20);
    EXPECT_EQ(reformat(doubles, 512, "ab", 516, 2), 2);
    for (int destination : {514, 518, 519, 540, 569, 578, 767})
        EXPECT_EQ(reformat(doubles, destination, integers, 515, 2), 2) << destination;
}

TEST(Reformat, TextIntoNames)
{
    // Filling the name with 'x' first makes any byte that the conversion fails to clear visible in
    // the full 16-byte comparison.
    char name[16];
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(reformat(name, 521, "AB", 516, 1), 0);
    // One text, one name: read up to the text's end, the rest of the name cleared.
    EXPECT_EQ(std::string(name, sizeof name), std::string("AB") + std::string(14, '\0'));

    char longName[64];
    // Of 70 characters only 63 fit, because the last of the 64 bytes is kept for the terminator.
    const std::string text(70, 'n');
    ASSERT_EQ(reformat(longName, 548, text.c_str(), 516, 1), 0);
    EXPECT_EQ(std::string(longName), std::string(63, 'n'));

    char characters[20];
    EXPECT_EQ(reformat(characters, 516, "hello", 559, 8), 23);  // below 16 characters

    // A source of eight characters without an end (a link's buffer of a CHAR property) gives a
    // name of those eight: nothing read past them, the rest of the name cleared.
    const auto eight = std::make_unique<char[]>(8);
    std::memcpy(eight.get(), "ABCDEFGH", 8);
    std::memset(name, 'x', sizeof name);
    // The last argument limits how many source bytes may be read. Exactly eight were allocated, so
    // looking for a terminator at the ninth would leave the allocation.
    ASSERT_EQ(vask::reformatWithin(name, 521, eight.get(), 516, 1, 8), 0);
    EXPECT_EQ(std::string(name, sizeof name), std::string("ABCDEFGH") + std::string(8, '\0'));
}

// The lines printed on the console in the foreground, without prompts.
std::vector<std::string> printedLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream stream(output);
    std::string line;
    while (std::getline(stream, line)) {
        // A line that held nothing but the prompt mark becomes empty here and is then dropped, so
        // the tests can count lines of data.
        if (!line.empty() && line[0] == '>')
            line.erase(0, 1);
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Splitting on blanks keeps the tests independent of column widths.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream stream(line);
    std::string word;
    while (stream >> word)
        out.push_back(word);
    return out;
}

// The foreground switch is a global, so it is set back after each test; otherwise later tests in
// the same program would run with it on.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override { foregroundTTY = 1; }
    void TearDown() override { foregroundTTY = 0; }
};

TEST_F(DumpTest, LinesOfSixteenSimpleValues)
{
    std::int32_t values[20];
    // The values run from -30 in steps of 10: index 15 holds 120 and ends the first line, index 16
    // holds 130 and opens the second.
    for (int i = 0; i < 20; ++i)
        values[i] = i * 10 - 30;
    char buffer[1024];
    testing::internal::CaptureStdout();
    prepDataDump(buffer, values, 20, 515, 1);
    const std::vector<std::string> lines = printedLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::string> first = words(lines[0]);
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(first[0], "-30");
    EXPECT_EQ(first[15], "120");
    EXPECT_EQ(words(lines[1]), (std::vector<std::string>{"130", "140", "150", "160"}));
}

TEST_F(DumpTest, WithoutPrintingTheBufferHoldsAllEntries)
{
    const double values[] = {1.5, 0.1, -2};
    char buffer[256];
    testing::internal::CaptureStdout();
    prepDataDump(buffer, values, 3, 512, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A blank follows each value, the last one included, and 0.1 appears in its short form.
    EXPECT_STREQ(buffer, "1.5 0.1 -2 ");

    const std::uint8_t bytes[] = {200, 7};
    // Bytes are written as unsigned numbers: 200, not -56.
    prepDataDump(buffer, bytes, 2, 514, 0);
    EXPECT_STREQ(buffer, "200 7 ");
    const std::uint16_t unsignedShorts[] = {65535};
    prepDataDump(buffer, unsignedShorts, 1, 576, 0);
    EXPECT_STREQ(buffer, "65535 ");
    const float floats[] = {0.25f};
    prepDataDump(buffer, floats, 1, 517, 0);
    EXPECT_STREQ(buffer, "0.25 ");
}

std::size_t countLines(const std::string& output)
{
    std::size_t printed = 0;
    // Counts a '>' that directly follows a line break. The step of one past each match keeps the
    // search from finding the same one again.
    for (std::size_t at = 0; (at = output.find("\n>", at)) != std::string::npos; ++at)
        ++printed;
    return printed;
}

// char, header, HISTORY and MDA data print as one block, whatever the count.
TEST_F(DumpTest, BlocksPrintOnce)
{
    // Room for 256 records of any of these formats, their body pointers null.
    std::vector<char> records(256 * 512, 0);
    std::strcpy(records.data(), "a text of some length");
    char* text = records.data();
    char buffer[1024];
    for (int format : {516, 540, 567, 568, 570, 571, 575, 579}) {
        testing::internal::CaptureStdout();
        prepDataDump(buffer, text, 300, format, 1);
        // A count of 300 would give many lines if these formats were printed value by value.
        EXPECT_EQ(countLines(testing::internal::GetCapturedStdout()), 1u) << format;
        testing::internal::CaptureStdout();
        // With a count of 0 nothing is printed, yet the buffer must still be set to an empty
        // string, because it holds the text of the call before.
        prepDataDump(buffer, text, 0, format, 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << format;
        EXPECT_STREQ(buffer, "") << format;
    }
}

TEST_F(DumpTest, OtherFormatsFourToALineWithTwoBlanks)
{
    std::int32_t pairs[5][2] = {};
    char buffer[1024];
    // The elements are a float and an integer each; all bytes are zero, so both members read as 0
    // although the array is declared as integers.
    prepDataDump(buffer, pairs, 5, 526, 0);
    const std::string all(buffer);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.substr(all.size() - 2), "  ");

    testing::internal::CaptureStdout();
    prepDataDump(buffer, pairs, 5, 526, 1);
    // Four elements, then one.
    EXPECT_EQ(countLines(testing::internal::GetCapturedStdout()), 2u);
}

// The last argument selects the word in the heading by its low bits: 0 gives "received", while
// 0x10001, whose low half is 1, gives "returned".
TEST_F(DumpTest, DataDumpHeading)
{
    const std::int16_t values[] = {1, 2, 3};
    testing::internal::CaptureStdout();
    DataDump("/CTX/SRV/DEV[PROP]", values, 3, 513, 0);
    std::vector<std::string> lines = printedLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "/CTX/SRV/DEV[PROP] 3 entries received");
    EXPECT_EQ(words(lines[1]), (std::vector<std::string>{"1", "2", "3"}));

    testing::internal::CaptureStdout();
    DataDump("key", values, 1, 513, 0x10001);
    lines = printedLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "key 1 entries returned");

    testing::internal::CaptureStdout();
    DataDump("key", values, 0, 513, 0x10000);  // only the high bits: received
    lines = printedLines(testing::internal::GetCapturedStdout());
    // With no entries the heading stands alone and no line of values follows.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "key 0 entries received");
}

} // namespace
