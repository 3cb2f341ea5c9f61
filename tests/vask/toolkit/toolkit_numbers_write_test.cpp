/*
 * Checks the writers that convert numbers, texts and records into the elements of a described
 * buffer, and the call that points such a description at a slice of memory. Each test builds a
 * DTYPE over a local array, calls a writer with a value count and a start index, then compares
 * both the return code and the array. Arrays are often primed with marker values such as 7 or 9,
 * so a refused or shortened write shows as an untouched element. The boolean width setting belongs
 * to the process and not to a DTYPE, so the test that turns it on also turns it off.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vask/srvdbase.h"
#include "toolkit_text_fixture.h"

namespace {

using namespace texttest;

// One value written through a typed writer into one element of format.
template <typename D, typename In>
D writeOne(In value, int format, int (*writer)(DTYPE*, const In*, int, int))
{
    // The object points straight at this local, so D must have the size of one element of format;
    // a wider format would write past it.
    D out{};
    DTYPE d = object(1, format, &out);
    EXPECT_EQ(writer(&d, &value, 1, 0), 0) << format;
    return out;
}

TEST(NumberWriters, RingFromStart)
{
    const double in[3] = {1, 2, 3};
    std::int32_t out[3] = {};
    DTYPE d = object(3, 515, out);
    ASSERT_EQ(PutValuesFromDoubleEx(&d, in, 3, 1), 0);
    // Element i takes in[(start + i) % count]: with start 1 and three values the indices are 1, 2,
    // 0.
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 3), (std::vector<std::int32_t>{2, 3, 1}));

    // More elements than values: the typed writers stop after count values and do not cycle, so
    // the last three keep their 9.
    std::int32_t five[5] = {9, 9, 9, 9, 9};
    d = object(5, 515, five);
    ASSERT_EQ(PutValuesFromDoubleEx(&d, in, 2, 0), 0);
    EXPECT_EQ(std::vector<std::int32_t>(five, five + 5), (std::vector<std::int32_t>{1, 2, 9, 9, 9}));
}

TEST(NumberWriters, StartOrCountOutsideTheValuesWritesNothing)
{
    const std::int32_t in[3] = {1, 2, 3};
    std::int32_t out[3] = {7, 7, 7};
    char text[32] = "unchanged";
    DTYPE numbers = object(3, 515, out);
    DTYPE chars = object(sizeof text, 516, text);
    for (DTYPE* d : {&numbers, &chars}) {
        // A start equal to the count is already outside, since the valid starts for three values
        // are 0 to 2.
        EXPECT_EQ(PutValuesFromLongEx(d, in, 3, 3), 23);
        EXPECT_EQ(PutValuesFromLongEx(d, in, 3, -1), 23);
        EXPECT_EQ(PutValuesFromLongEx(d, in, 0, 0), 23);
    }
    EXPECT_EQ(out[0], 7);
    EXPECT_STREQ(text, "unchanged");
    // An object without elements gives the same code 23 as a bad start, while a missing object
    // gives 20.
    numbers.elemCount = 0;
    EXPECT_EQ(PutValuesFromLongEx(&numbers, in, 3, 0), 23);
    EXPECT_EQ(PutValuesFromLongEx(nullptr, in, 3, 0), 20);
}

TEST(NumberWriters, ConversionsCutAndExtendWithoutRounding)
{
    // The fraction is dropped first and the low bits are kept after that: -1.7 becomes -1, whose
    // low 16 bits are 65535, and 300 = 256 + 44 leaves 44 in a byte.
    EXPECT_EQ((writeOne<std::uint16_t, double>(-1.7, 576, PutValuesFromDoubleEx)), 65535);
    EXPECT_EQ((writeOne<std::uint8_t, double>(300.0, 514, PutValuesFromDoubleEx)), 44);
    EXPECT_EQ((writeOne<std::uint32_t, double>(3e9, 577, PutValuesFromDoubleEx)), 3000000000u);
    // 3e9 exceeds the signed 32-bit maximum of 2147483647 and gives the smallest integer instead
    // of wrapped low bits.
    EXPECT_EQ((writeOne<std::int32_t, double>(3e9, 515, PutValuesFromDoubleEx)), INT32_MIN);
    // The sign of the source type decides the extension: a signed -1 fills all 64 bits, while the
    // unsigned 4294967295 on the next line stays positive.
    EXPECT_EQ((writeOne<std::uint64_t, std::int32_t>(-1, 578, PutValuesFromLongEx)), ~std::uint64_t{0});
    EXPECT_EQ((writeOne<std::int64_t, std::uint32_t>(4294967295u, 518, PutValuesFromUnsignedLongEx)), 4294967295);
    EXPECT_EQ((writeOne<std::int32_t, std::uint16_t>(65535, 515, PutValuesFromUnsignedShortEx)), 65535);
    EXPECT_EQ((writeOne<std::int32_t, std::int16_t>(-1, 515, PutValuesFromShortEx)), -1);
    EXPECT_EQ((writeOne<double, std::uint32_t>(4294967295u, 512, PutValuesFromUnsignedLongEx)), 4294967295.0);
    // Unsigned 64-bit values convert as signed ones into floating formats.
    EXPECT_EQ((writeOne<double, std::uint64_t>(std::uint64_t{1} << 63, 512, PutValuesFromUnsignedDLongEx)),
              -9223372036854775808.0);
    EXPECT_EQ((writeOne<std::uint64_t, double>(std::numeric_limits<double>::quiet_NaN(), 578, PutValuesFromDoubleEx)),
              0x8000000000000000ull);
}

TEST(NumberWriters, DblDblKeepsItsSecondDoubles)
{
    const float in[2] = {1.5f, 2.5f};
    // Only d1 receives a value; the 10 and 20 in d2 show that the writer steps over the second
    // double instead of clearing it.
    DBLDBL out[2] = {{0, 10}, {0, 20}};
    DTYPE d = object(2, 552, out);
    ASSERT_EQ(PutValuesFromFloatEx(&d, in, 2, 0), 0);
    EXPECT_EQ(out[0].d1, 1.5);
    EXPECT_EQ(out[1].d1, 2.5);
    EXPECT_EQ(out[0].d2, 10.0);
    EXPECT_EQ(out[1].d2, 20.0);
}

TEST(NumberWriters, BooleanWidths)
{
    const double in[3] = {0.0, 0.5, 7};
    std::uint8_t bytes[4] = {9, 9, 9, 9};
    DTYPE d = object(3, 545, bytes);
    // With the setting on, a nonzero test replaces the conversion, so 0.5 becomes 1 where
    // truncation would give 0. The fourth byte keeps its 9, which proves that elements are one
    // byte wide.
    SetMarshallBooleanAsByte(-1);
    ASSERT_EQ(PutValuesFromDoubleEx(&d, in, 3, 0), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), (std::vector<std::uint8_t>{0, 1, 1, 9}));
    std::int32_t words[3] = {};
    d = object(3, 545, words);
    ASSERT_EQ(_PutValuesFromDoubleEx(&d, in, 3, 0, 1), 0);  // the flag keeps 32 bits
    // At 32 bits the values are converted as integers: 0.5 is cut to 0 and 7 stays 7.
    EXPECT_EQ(std::vector<std::int32_t>(words, words + 3), (std::vector<std::int32_t>{0, 0, 7}));
    SetMarshallBooleanAsByte(0);
}

TEST(NumberWriters, TextAndRefusedDestinations)
{
    const std::int32_t in[3] = {1, 2, 3};
    char text[32] = {};
    DTYPE d = object(sizeof text, 516, text);
    ASSERT_EQ(PutValuesFromLongEx(&d, in, 3, 2), 0);  // text starts with value 0
    EXPECT_EQ(std::string(text).rfind("1", 0), 0u) << text;
    // elemCount goes in as the room of 32 characters and comes back as the length of the text
    // written.
    EXPECT_EQ(d.elemCount, std::strlen(text));

    char names[2][16] = {"a", "b"};
    d = object(2, 521, names);
    EXPECT_EQ(PutValuesFromLongEx(&d, in, 2, 0), 2);
    EXPECT_STREQ(names[0], "a");
}

TEST(AnyWriter, PackedNumbersTextsAndEqualRecords)
{
    const std::uint16_t in[2] = {65535, 1};
    std::int32_t out[2] = {};
    DTYPE d = object(2, 515, out);
    ASSERT_EQ(PutValuesFromAny(&d, in, 576, 0, 2, 2, 0), 0);
    EXPECT_EQ(out[0], 65535);
    ASSERT_EQ(PutValuesFromAny(&d, in, 576, 1, 2, 2, 0), 0);
    // The same 16 bits are widened differently by the fourth argument: 0 gives 65535, 1 gives -1.
    EXPECT_EQ(out[0], -1);

    // Two 16-byte pairs, (1, 100) and (2, 200). Starting at pair 1, the three records take pairs
    // 1, 0 and 1.
    const double times[4] = {1, 100, 2, 200};
    DBLDBL records[3] = {};
    d = object(3, 552, records);
    ASSERT_EQ(PutValuesFromAny(&d, times, 573, 1, 16, 2, 1), 0);  // every element, cycling
    EXPECT_EQ(records[0].d2, 200.0);
    EXPECT_EQ(records[1].d2, 100.0);
    EXPECT_EQ(records[2].d2, 200.0);
    double plain[2] = {};
    d = object(2, 512, plain);
    // Pairs have no place in a plain double element, so the format is refused with 2.
    EXPECT_EQ(PutValuesFromAny(&d, times, 573, 1, 16, 2, 0), 2);

    const char* texts[2] = {"one", "two"};
    char names[2][16] = {};
    d = object(2, 521, names);
    ASSERT_EQ(PutValuesFromAny(&d, texts, 569, 1, sizeof(char*), 2, 0), 0);
    EXPECT_STREQ(names[1], "two");
}

TEST(AnyWriter, StridedValuesOnePerElement)
{
    // Only value may be read; a -1 in the output would mean that the 16-byte step between records
    // was ignored.
    struct Record { std::int64_t value; std::int64_t other; } in[3] = {{1, -1}, {2, -1}, {-3, -1}};
    std::int16_t out[3] = {};
    DTYPE d = object(3, 513, out);
    ASSERT_EQ(PutValuesFromAny(&d, in, 518, 0, sizeof(Record), 3, 2), 0);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 3), (std::vector<std::int16_t>{-3, 1, 2}));
    char text[32] = {};
    d = object(sizeof text, 516, text);
    EXPECT_EQ(PutValuesFromAny(&d, in, 518, 1, sizeof(Record), 3, 0), 23);
}

TEST(AnyWriter, NoValueToStartFromWritesNothing)
{
    const double times[2] = {1, 100};
    DBLDBL records[2] = {{5, 5}, {5, 5}};
    DTYPE d = object(2, 552, records);
    EXPECT_EQ(PutValuesFromAny(&d, times, 573, 1, 16, 0, 0), 23);
    EXPECT_EQ(PutValuesFromAny(&d, times, 573, 1, 16, 1, 1), 23);
    EXPECT_EQ(PutValuesFromAny(&d, times, 573, 1, 16, 1, -1), 23);
    EXPECT_EQ(PutValuesFromAny(&d, times, 573, 1, 32, 0, 0), 23);
    EXPECT_EQ(records[0].d1, 5.0);
    // An element size of 8 cannot hold a pair of doubles and is an argument fault, 20, not a
    // missing start value.
    EXPECT_EQ(PutValuesFromAny(&d, times, 573, 1, 8, 1, 0), 20);
}

class Assign : public Structures {};

TEST_F(Assign, DescribesASliceOfTheBuffer)
{
    std::int32_t buffer[8] = {};
    DTYPE d = object(1, 512, nullptr);
    // Primed so that the reset to 0 is visible after a successful call.
    d.timeStamp = 5;
    ASSERT_EQ(AssignDataToDTYPE(&d, buffer, 3, 515, 2, nullptr), 0);
    // The offset counts elements: 3 elements of 4 bytes are 12 bytes.
    EXPECT_EQ(d.data, reinterpret_cast<char*>(buffer) + 12);
    EXPECT_EQ(d.elemCount, 2u);
    EXPECT_EQ(d.format, 515);
    EXPECT_EQ(d.timeStamp, 0.0);

    EXPECT_EQ(AssignDataToDTYPE(&d, buffer, 0, 540, 1, nullptr), 69);
    EXPECT_EQ(AssignDataToDTYPE(&d, buffer, -1, 515, 1, nullptr), 103);
    EXPECT_EQ(AssignDataToDTYPE(&d, buffer, 0, 515, 0, nullptr), 103);
    EXPECT_EQ(d.data, reinterpret_cast<char*>(buffer) + 12);  // refused before clearing

    // A structure without a known tag is found out only after the description was cleared, so
    // here, unlike the refusals above, the old pointer is lost.
    EXPECT_EQ(AssignDataToDTYPE(&d, buffer, 0, 519, 1, nullptr), 62);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.elemCount, 0u);
    EXPECT_EQ(AssignDataToDTYPE(&d, buffer, 0, 519, 1, "NOSUCH"), 62);

    ASSERT_EQ(AssignDataToDTYPE(&d, buffer, 1, 519, 1, "AB"), 0);
    // For structures the offset is counted in whole records, so 1 moves by the registered size of
    // "AB".
    EXPECT_EQ(d.data, reinterpret_cast<char*>(buffer) + GetStructSize("AB"));
    EXPECT_STREQ(d.tag, "AB");
}

} // namespace
