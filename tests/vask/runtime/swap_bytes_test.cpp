/*
 * Verifies in-place byte swapping for each group of data formats. The tests fill a buffer with
 * counting bytes, run _swapBytes over it and compare the whole buffer with a copy in which only
 * the expected units are reversed, so a byte wrongly moved is noticed as much as one left
 * unswapped. Formats that need no swapping, headers in front of swapped bodies, unknown formats
 * and the plain memrev helper have tests of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vask/swaplib.h"
#include "vask/ttycmd.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Range = std::pair<int, int>;  // first and last byte of a unit

// Each byte holds its own index, so neighbouring bytes differ and a reversal is visible. Values
// repeat after 256 bytes, which does not matter within a unit of at most 8.
Bytes counting(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    return bytes;
}

// counting bytes with the given units of every element reversed.
Bytes reversedUnits(std::size_t size, int elementBytes, int count, const std::vector<Range>& units,
                    int first = 0)
{
    Bytes bytes = counting(size);
    for (int e = 0; e < count; ++e)
        for (const Range& unit : units) {
            // The start skips any header: with first 96 and 4-byte elements, element 2 begins at
            // 96 + 2 * 4 = 104.
            const int at = first + e * elementBytes;
            // A range names its last byte, while std::reverse wants the position behind it, hence
            // the + 1.
            std::reverse(bytes.begin() + at + unit.first, bytes.begin() + at + unit.second + 1);
        }
    return bytes;
}

class SwapBytes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initControlStructs(), 0); }
    // The debug level is global, so it is reset here even if an assertion ends a test early.
    void TearDown() override { vaskDebug = 0; }
};

TEST_F(SwapBytes, UnitsOfEveryElementFormat)
{
    // Bytes outside the listed units must stay as they are. A 533 element has 20 bytes and turns
    // only 16 to 19, behind the name; a 536 element has 96 bytes and turns only the first 16.
    const struct { std::vector<int> formats; int elementBytes; std::vector<Range> units; } cases[] = {
        {{512, 518}, 8, {{0, 7}}},
        {{515, 517, 523, 545, 564, 577}, 4, {{0, 3}}},
        {{513, 563, 576}, 2, {{0, 1}}},
        {{526, 527, 543}, 8, {{0, 3}, {4, 7}}},
        {{530, 537, 538, 555}, 12, {{0, 3}, {4, 7}, {8, 11}}},
        {{539, 541, 542, 546, 547}, 16, {{0, 3}, {4, 7}, {8, 11}, {12, 15}}},
        {{536}, 96, {{0, 3}, {4, 7}, {8, 11}, {12, 15}}},
        {{558}, 32, {{0, 3}, {4, 7}, {8, 11}, {12, 15}}},
        {{522, 554}, 24, {{16, 19}, {20, 23}}},
        {{532}, 12, {{8, 11}}},
        {{533}, 20, {{16, 19}}},
        {{534}, 36, {{32, 35}}},
        {{535}, 52, {{48, 51}}},
        {{549}, 68, {{64, 67}}},
        {{552, 573}, 16, {{0, 7}, {8, 15}}},
        {{560}, 24, {{0, 7}, {8, 15}, {16, 23}}},
        {{553}, 32, {{16, 23}, {24, 31}}},
        {{556}, 48, {{32, 39}, {40, 47}}},
        {{557}, 80, {{64, 71}, {72, 79}}},
        {{561}, 88, {{64, 71}, {72, 79}, {80, 87}}},
        {{566, 574}, 72, {{64, 71}}},
    };
    for (const auto& c : cases)
        for (int format : c.formats) {
            // Two elements are needed to prove the step from one to the next.
            Bytes bytes = counting(2 * c.elementBytes + 4);  // 4 bytes behind the elements
            EXPECT_EQ(_swapBytes(bytes.data(), 2, format, 0), 0) << format;
            EXPECT_EQ(bytes, reversedUnits(bytes.size(), c.elementBytes, 2, c.units)) << format;
        }
}

TEST_F(SwapBytes, ExamplesByValue)
{
    Bytes names = counting(40);  // two NAME16I
    EXPECT_EQ(_swapBytes(names.data(), 2, 533, 0), 0);
    Bytes expected = counting(40);
    std::reverse(expected.begin() + 16, expected.begin() + 20);
    std::reverse(expected.begin() + 36, expected.begin() + 40);
    EXPECT_EQ(names, expected);

    std::uint16_t shorts[2] = {0x0102, 0xA0B0};
    EXPECT_EQ(_swapBytes(shorts, 2, 513, 0), 0);
    EXPECT_EQ(shorts[0], 0x0201);
    EXPECT_EQ(shorts[1], 0xB0A0);
    // Only one element is swapped this time, which brings the first value back to 0x0102.
    EXPECT_EQ(_swapBytes(shorts, 1, 513 + 256, 0), 0);  // the base format counts
    EXPECT_EQ(shorts[0], 0x0102);
}

TEST_F(SwapBytes, BytesTextsAndStructuresStayAsTheyAre)
{
    // These formats succeed with 0 although nothing is changed, unlike an unknown format, which
    // returns 2.
    for (int format : {514, 516, 519, 520, 521, 525, 531, 559, 562, 568, 569, 572, 767}) {
        Bytes bytes = counting(64);
        EXPECT_EQ(_swapBytes(bytes.data(), 1, format, 1), 0) << format;
        EXPECT_EQ(bytes, counting(64)) << format;
    }
}

TEST_F(SwapBytes, HeadersStayAndBodiesTurn)
{
    const std::vector<Range> two_words = {{0, 3}, {4, 7}};
    const struct { int format; int count; std::size_t size; Bytes expected; } cases[] = {
        // SPECTRUM: three floats from byte 96.
        {540, 3, 96 + 12, reversedUnits(96 + 12, 4, 3, {{0, 3}}, 96)},
        // GSPECTRUM: two floats from byte 244.
        {579, 2, 244 + 8, reversedUnits(244 + 8, 4, 2, {{0, 3}}, 244)},
        // ASPECTRUM and AIMAGE on the wire: header, body offset and length per element.
        {570, 2, 2 * 104, [] {
             // Elements are 96 + 8 = 104 bytes long, so the two 4-byte words lie at 96 and 100 in
             // the first element and at 200 and 204 in the second.
             Bytes b = counting(2 * 104);
             for (int at : {96, 104 + 96})
                 for (int unit : {0, 4})
                     std::reverse(b.begin() + at + unit, b.begin() + at + unit + 4);
             return b;
         }()},
        {571, 1, 196, reversedUnits(196, 196, 1, two_words, 188)},
        // IMAGE and MDA: only the header, which keeps its bytes.
        {567, 4, 188 + 16, counting(188 + 16)},
        {575, 4, 376 + 16, counting(376 + 16)},
    };
    // Both directions start from a fresh buffer and must give the same bytes.
    for (const auto& c : cases)
        for (int direction : {0, 1}) {
            Bytes bytes = counting(c.size);
            EXPECT_EQ(_swapBytes(bytes.data(), c.count, c.format, direction), 0) << c.format;
            EXPECT_EQ(bytes, c.expected) << c.format << " direction " << direction;
        }
}

TEST_F(SwapBytes, UnknownFormatsAreReportedOnlyWhenDebugging)
{
    Bytes bytes = counting(64);
    foregroundTTY = 1;  // debug lines reach standard output in the foreground only
    for (int level : {0, 1, 2}) {
        vaskDebug = level;
        testing::internal::CaptureStdout();
        EXPECT_EQ(_swapBytes(bytes.data(), 1, 548, 0), 2) << level;  // NAME64
        const std::string output = testing::internal::GetCapturedStdout();
        // The return code is 2 at every level, but the message may appear only at level 2.
        EXPECT_EQ(output.find("_swapBytes : format 548 is unknown") != std::string::npos, level > 1)
            << level << ": " << output;
    }
    // TearDown resets vaskDebug but not this flag, so it has to be put back here.
    foregroundTTY = 0;
    vaskDebug = 0;
    EXPECT_EQ(bytes, counting(64));
}

TEST(MemRev, ReversesInPlace)
{
    char text[] = "abcde";
    // Length 5 leaves out the terminator; with 6 the zero would move to the front and the text
    // would read as empty.
    memrev(text, 5);
    EXPECT_STREQ(text, "edcba");
    memrev(text, 0);
    EXPECT_STREQ(text, "edcba");
}

} // namespace
