/*
 * Checks the typed readers, which turn the elements of a DTYPE into one number type, the record
 * readers, which also carry names and second values, and GetValuesAsAny, which writes into records
 * of a caller-given size from a start slot. Sources are plain arrays or records wrapped by
 * object(), which pairs a count and format with a pointer to the data. Refusals are checked by
 * their code, and in several tests also by output that must stay as it was.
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

// The single value of format in data read through one of the typed readers.
template <typename T, typename S>
T readOne(S value, int format, int (*reader)(const DTYPE*, T*, int))
{
    T out{};
    // The format must match the type deduced for S, since the reader sees only the address; this
    // is why the callers spell out types such as std::uint16_t{65535}.
    const DTYPE d = object(1, format, &value);
    EXPECT_EQ(reader(&d, &out, 1), 0) << format;
    return out;
}

TEST(NumberReaders, ConversionsCutAndExtendWithoutRounding)
{
    // The 16 bits of format 576 are read as signed, so 65535 becomes -1, while the byte 255 below
    // stays 255.
    EXPECT_EQ(readOne<std::int32_t>(std::uint16_t{65535}, 576, GetValuesAsLong), -1);
    EXPECT_EQ(readOne<std::int16_t>(std::uint8_t{255}, 562, GetValuesAsShort), 255);
    EXPECT_EQ(readOne<std::uint32_t>(std::int16_t{-2}, 513, GetValuesAsUnsignedLong), 4294967294u);
    // Cut to 300 first, then to the low byte: 300 - 256 = 44.
    EXPECT_EQ(readOne<std::uint8_t>(300.7, 512, GetValuesAsByte), 44);
    EXPECT_EQ(readOne<std::int32_t>(2.9, 512, GetValuesAsLong), 2);
    EXPECT_EQ(readOne<std::int32_t>(-2.9, 512, GetValuesAsLong), -2);
    // -1.5 is cut to -1, whose low 16 bits are 65535.
    EXPECT_EQ(readOne<std::uint16_t>(-1.5, 512, GetValuesAsUnsignedShort), 65535);
    EXPECT_EQ(readOne<std::uint32_t>(3e9, 512, GetValuesAsUnsignedLong), 3000000000u);
    EXPECT_EQ(readOne<std::uint64_t>(9223372036854775808.0, 512, GetValuesAsUnsignedDLong), 0x8000000000000000ull);
    EXPECT_EQ(readOne<std::uint64_t>(-1.0, 512, GetValuesAsUnsignedDLong), ~std::uint64_t{0});
    // Unsigned sources also pass through a signed value on their way to double: all 32 bits set
    // read as -1.
    EXPECT_EQ(readOne<double>(std::uint32_t{4294967295u}, 577, GetValuesAsDouble), -1.0);
    EXPECT_EQ(readOne<double>(std::uint64_t{1} << 63, 578, GetValuesAsDouble), -9223372036854775808.0);
    EXPECT_EQ(readOne<float>(0.1, 512, GetValuesAsFloat), 0.1f);
    EXPECT_EQ(readOne<std::int64_t>(std::int32_t{-7}, 564, GetValuesAsDLong), -7);
}

// NaN and values beyond the intermediate integer take its minimum (the sanitizer tree checks
// that no cast overflows).
TEST(NumberReaders, FloatingValuesOutsideTheIntermediateTakeItsMinimum)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 3e9 is above the largest 32-bit signed value, 2147483647.
    EXPECT_EQ(readOne<std::int32_t>(3e9, 512, GetValuesAsLong), INT32_MIN);
    EXPECT_EQ(readOne<std::int32_t>(nan, 512, GetValuesAsLong), INT32_MIN);
    EXPECT_EQ(readOne<std::int16_t>(-1e12f, 517, GetValuesAsShort), 0);  // low bits of INT32_MIN
    EXPECT_EQ(readOne<std::int64_t>(1e300, 512, GetValuesAsDLong), INT64_MIN);
    // The unsigned 32-bit reader goes through 64 bits, as 3000000000 above shows; the low 32 bits
    // of INT64_MIN are 0.
    EXPECT_EQ(readOne<std::uint32_t>(nan, 512, GetValuesAsUnsignedLong), 0u);
    EXPECT_EQ(readOne<std::uint64_t>(1e30, 512, GetValuesAsUnsignedDLong), 0x8000000000000000ull);
    EXPECT_EQ(readOne<std::uint64_t>(nan, 512, GetValuesAsUnsignedDLong), 0x8000000000000000ull);
}

TEST(NumberReaders, ValueMembersOfCompoundsAndSpectra)
{
    const double times[] = {1.5, 1700000000.0, 2.5, 1700000001.0};  // DBLTIME: value, time
    double out[2] = {};
    DTYPE d = object(2, 573, times);
    // Only the first member of each 16-byte record is taken; the times are stepped over.
    ASSERT_EQ(GetValuesAsDouble(&d, out, 2), 0);
    EXPECT_EQ(out[0], 1.5);
    EXPECT_EQ(out[1], 2.5);

    const float points[] = {1.25f, 9, -3.5f, 9};  // POINT: x, y
    float xs[2] = {};
    d = object(2, 543, points);
    ASSERT_EQ(GetValuesAsFloat(&d, xs, 2), 0);
    EXPECT_EQ(xs[0], 1.25f);
    EXPECT_EQ(xs[1], -3.5f);

    struct NamedIntInt { char name[16]; std::int32_t a, b; } named[2] = {{"A", 7, 70}, {"B", -8, 80}};
    std::int64_t wide[2] = {};
    d = object(2, 554, named);
    // The value starts behind the 16-byte name, and only the first of the two integers is read.
    ASSERT_EQ(GetValuesAsDLong(&d, wide, 2), 0);
    EXPECT_EQ(wide[0], 7);
    EXPECT_EQ(wide[1], -8);

    struct Spectrum { char header[96]; float values[10]; } spectrum{};
    // Filled with non-zero bytes, so that values read from the header by mistake would not pass
    // for the expected ones.
    std::memset(spectrum.header, 0x7f, sizeof spectrum.header);
    for (int i = 0; i < 10; ++i)
        spectrum.values[i] = 0.5f * static_cast<float>(i);
    double values[10] = {};
    // The count is the number of values in the one spectrum, not the number of spectra.
    d = object(10, 540, &spectrum);
    ASSERT_EQ(GetValuesAsDouble(&d, values, 10), 0);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(values[i], 0.5 * i) << i;
}

TEST(NumberReaders, GspectrumValuesComeFromItsBody)
{
    float body[3] = {1, 2, 3};
    alignas(8) unsigned char record[256] = {};
    float* pointer = body;
    // The record holds a pointer to its values in its last 8 bytes, at offset 248; the values
    // themselves lie outside it.
    std::memcpy(record + 248, &pointer, sizeof pointer);
    DTYPE d = object(3, 579, record);
    std::int32_t out[3] = {};
    ASSERT_EQ(GetValuesAsLong(&d, out, 3), 0);
    EXPECT_EQ(out[2], 3);

    // Records take the body's values too, never bytes beyond the element record.
    struct Slot { double value; double other; } slots[3] = {};
    // Start slot 1 puts the values 1 and 2 into slots 1 and 2, and the third wraps round to slot
    // 0.
    ASSERT_EQ(GetValuesAsAny(&d, slots, 512, sizeof(Slot), 3, 1), 0);
    EXPECT_EQ(slots[0].value, 3.0);
    EXPECT_EQ(slots[1].value, 1.0);

    pointer = nullptr;
    std::memcpy(record + 248, &pointer, sizeof pointer);
    std::int32_t untouched[3] = {5, 5, 5};
    // A null body pointer is refused with 20 before any output is written.
    EXPECT_EQ(GetValuesAsLong(&d, untouched, 3), 20);
    EXPECT_EQ(untouched[0], 5);
}

TEST(NumberReaders, RefusalsAndCapacity)
{
    const char text[] = "12.5";
    double out[2] = {7, 7};
    DTYPE d = object(4, 516, text);
    // Text is not parsed into numbers; the format is refused and the output keeps its 7s.
    EXPECT_EQ(GetValuesAsDouble(&d, out, 2), 2);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 7);

    const std::int16_t five[5] = {1, 2, 3, 4, 5};
    std::int32_t three[4] = {0, 0, 0, -9};
    d = object(5, 513, five);
    // The smaller of element count and capacity limits the copy, so three of the five values
    // arrive.
    EXPECT_EQ(GetValuesAsLong(&d, three, 3), 0);
    EXPECT_EQ(three[2], 3);
    EXPECT_EQ(three[3], -9);  // beyond the capacity
    EXPECT_EQ(GetValuesAsLong(&d, three, 0), 23);
    d.elemCount = 0;
    EXPECT_EQ(GetValuesAsLong(&d, three, 3), 23);
    EXPECT_EQ(GetValuesAsLong(nullptr, three, 3), 20);
}

// Integers run from the last element down, so that a wider output over the source's own buffer
// reads every value before it is overwritten.
TEST(NumberReaders, WideningInPlace)
{
    std::int32_t buffer[4] = {};
    const std::int16_t values[4] = {-1, 2, -3, 4};
    std::memcpy(buffer, values, sizeof values);
    const DTYPE d = object(4, 513, buffer);
    // Going upwards, writing the 32-bit -1 to buffer[0] would cover the first two shorts, and the
    // 2 would be lost.
    ASSERT_EQ(GetValuesAsLong(&d, buffer, 4), 0);
    EXPECT_EQ(buffer[0], -1);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_EQ(buffer[2], -3);
    EXPECT_EQ(buffer[3], 4);
}

TEST(NumberReaders, BooleanWidthFollowsTheFlagAndSetting)
{
    const std::uint8_t bytes[8] = {1, 0, 1, 1, 0, 0, 0, 0};
    std::int32_t out[4] = {};
    DTYPE d = object(4, 545, bytes);
    SetMarshallBooleanAsByte(-1);
    // With the setting at -1 and the flag 0 each boolean is one byte, giving 1, 0, 1, 1.
    ASSERT_EQ(_GetValuesAsLong(&d, out, 4, 0), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[3], 1);
    // The flag 1 forces four bytes per boolean in spite of the setting: bytes 1, 0, 1, 1 form
    // 0x01010001 in little-endian order. Capacity 2 keeps the read within the 8 bytes.
    ASSERT_EQ(_GetValuesAsLong(&d, out, 2, 1), 0);
    EXPECT_EQ(out[0], 0x01010001);
    EXPECT_EQ(out[1], 0);
    SetMarshallBooleanAsByte(0);
    // With the setting at 0 the width is four bytes even though the flag is 0.
    ASSERT_EQ(_GetValuesAsLong(&d, out, 1, 0), 0);
    EXPECT_EQ(out[0], 0x01010001);
}

TEST(RecordReaders, NamesAndValuesOfEachRecord)
{
    NamedInt records[3] = {{"first", 1}, {"", -2}, {"third", 3}};
    // Copied in afterwards, because a literal of 16 characters needs a seventeenth byte for its
    // terminator.
    std::memcpy(records[1].name, "SECOND_SIXTEEN__", 16);
    NAME64DBL out[3];
    // The non-zero fill shows whether the reader clears the name behind its 16 characters.
    std::memset(out, 0x55, sizeof out);
    const DTYPE d = object(3, 533, records);
    ASSERT_EQ(GetValuesAsNAME64DBL(&d, out, 3), 0);
    EXPECT_STREQ(out[0].name, "first");
    EXPECT_EQ(std::string(out[1].name), "SECOND_SIXTEEN__");  // full width, then cleared
    EXPECT_STREQ(out[2].name, "third");
    EXPECT_EQ(out[1].d1, -2.0);
    EXPECT_EQ(out[2].d1, 3.0);

    const std::int32_t pairs[4] = {1, 10, 2, 20};
    DBLDBL doubles[2] = {};
    const DTYPE intint = object(2, 527, pairs);
    ASSERT_EQ(GetValuesAsDBLDBL(&intint, doubles, 2), 0);
    EXPECT_EQ(doubles[1].d1, 2.0);
    EXPECT_EQ(doubles[1].d2, 20.0);

    struct NamedFloatInt { char name[16]; float f; std::int32_t i; } named[1] = {{"fi", 1.5f, 4}};
    NAME64DBLDBL wide[1] = {};
    const DTYPE nfi = object(1, 522, named);
    // The float and the integer each become a double of the same record.
    ASSERT_EQ(GetValuesAsNAME64DBLDBL(&nfi, wide, 1), 0);
    EXPECT_STREQ(wide[0].name, "fi");
    EXPECT_EQ(wide[0].d1, 1.5);
    EXPECT_EQ(wide[0].d2, 4.0);
    // The integer pairs have no name to fill in, so the format is refused with 2.
    EXPECT_EQ(GetValuesAsNAME64DBLDBL(&intint, wide, 1), 2);
}

TEST(AnyReader, PackedFillsToTheEndAndStridedWraps)
{
    const std::int32_t values[5] = {10, 11, 12, 13, 14};
    const DTYPE d = object(5, 515, values);
    std::int32_t packed[5] = {};
    // A record size equal to the 4-byte value means a packed array: from start 2 only three values
    // fit, the rest are dropped and the first two places stay untouched.
    ASSERT_EQ(GetValuesAsAny(&d, packed, 515, 4, 5, 2), 0);
    EXPECT_EQ(std::vector<std::int32_t>(packed, packed + 5), (std::vector<std::int32_t>{0, 0, 10, 11, 12}));

    struct Slot { std::int32_t value, pad; } slots[5] = {};
    // With 8-byte records value i goes to slot (i + 2) % 5, so 13 lands in slot 0, and the padding
    // is not written.
    ASSERT_EQ(GetValuesAsAny(&d, slots, 515, 8, 5, 2), 0);
    const std::int32_t expected[5] = {13, 14, 10, 11, 12};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(slots[i].value, expected[i]) << i;
        EXPECT_EQ(slots[i].pad, 0) << i;
    }
    // The start slot must lie between 0 and the count minus 1.
    EXPECT_EQ(GetValuesAsAny(&d, slots, 515, 8, 5, 5), 23);
    EXPECT_EQ(GetValuesAsAny(&d, slots, 515, 8, 5, -1), 23);
    // A record of 2 bytes cannot hold a 4-byte value.
    EXPECT_EQ(GetValuesAsAny(&d, slots, 515, 2, 5, 0), 20);
}

TEST(AnyReader, EqualRecordFormatsCopyAndOthersRefuse)
{
    const double times[4] = {1, 100, 2, 200};
    const DTYPE d = object(2, 573, times);
    DBLDBL out[2] = {};
    // Both formats are two doubles, so the time is copied along as the second value.
    ASSERT_EQ(GetValuesAsAny(&d, out, 552, 16, 2, 0), 0);
    EXPECT_EQ(out[1].d2, 200.0);
    NAME64DBL names[2] = {};
    EXPECT_EQ(GetValuesAsAny(&d, names, 566, 72, 2, 0), 2);

    const char* texts[2] = {"one", "two"};
    char fixed[2][16] = {};
    const DTYPE strings = object(2, 569, texts);
    // The source holds pointers to text; the target takes the characters themselves in 16 bytes
    // each.
    ASSERT_EQ(GetValuesAsAny(&strings, fixed, 521, 16, 2, 0), 0);
    EXPECT_STREQ(fixed[1], "two");
}

TEST(AnyReader, FormatsEqual)
{
    EXPECT_EQ(_formatsEqual(552, 573), -1);
    EXPECT_EQ(_formatsEqual(574, 566), -1);
    // An added 256 does not count in the comparison.
    EXPECT_EQ(_formatsEqual(552 + 256, 552), -1);
    EXPECT_EQ(_formatsEqual(552, 566), 0);
    // Both are four bytes wide, yet plain number formats are not reported as equal.
    EXPECT_EQ(_formatsEqual(515, 577), 0);
}

// A suite of its own is needed, because GoogleTest does not allow TEST and TEST_F tests to share
// one suite name.
class AnyReaderStructures : public Structures {};

TEST_F(AnyReaderStructures, RecordsOfTheRegisteredSize)
{
    const AB records[2] = {{1, 1.5}, {2, 2.5}};
    DTYPE d = object(2, 519, records, "AB");
    AB out[2] = {};
    // Start slot 1 of 2 swaps the records: the second lands in out[0], the first in out[1].
    ASSERT_EQ(GetValuesAsAny(&d, out, 519, sizeof(AB), 2, 1), 0);
    EXPECT_EQ(out[0].a, 2);
    EXPECT_EQ(out[1].b, 1.5);
    char wrong[2][24] = {};
    // The record size must equal the registered one; 24 bytes is refused with 153, and an unknown
    // tag below with 62.
    EXPECT_EQ(GetValuesAsAny(&d, wrong, 519, 24, 2, 0), 153);
    d = object(2, 519, records, "NOSUCH");
    EXPECT_EQ(GetValuesAsAny(&d, out, 519, sizeof(AB), 2, 0), 62);
    d = object(2, 552, records);
    // An untagged pair of doubles is not accepted as a structure, although its records have the
    // size asked for.
    EXPECT_EQ(GetValuesAsAny(&d, out, 519, sizeof(AB), 2, 0), 2);
}

} // namespace
