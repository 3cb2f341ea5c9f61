/*
 * Tests the copying of text arrays between element formats in both directions: GetValuesAsStringEx
 * reads through a descriptor into caller memory, PutValuesFromString stores caller data through
 * one. Descriptors come from object() and merely point at local buffers, so a result can be
 * checked directly in those buffers. Where the extent of a write matters, the destination is first
 * filled with 'x' or 0xFF, which separates untouched bytes from cleared ones. The two calls use
 * their last argument differently: it offsets the destination when getting and the source when
 * putting.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "toolkit_text_fixture.h"

namespace {

using texttest::object;

// A name that fills its element has no terminator, so the scan stops at the width: sixteen 'z' in
// a 16-byte element give 16 characters, not a run into the next one.
std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

// The text starts at byte 16 of the 96-byte record, behind four 4-byte numbers. Comparing all 96
// bytes against zeros also proves that the number part is cleared, not left at 0xFF.
TEST(TextArrays, NameIntoUStringTextPosition)
{
    char name[64] = "abc";
    std::vector<unsigned char> ustring(96, 0xFF);
    const DTYPE src = object(1, 548, name);
    ASSERT_EQ(GetValuesAsStringEx(&src, ustring.data(), 536, 1, 0), 0);
    std::vector<unsigned char> expected(96, 0);
    std::memcpy(expected.data() + 16, "abc", 3);
    EXPECT_EQ(ustring, expected);
}

// With three destination elements and a start index of 1 only two places remain, so "three" is
// dropped and the call still returns 0.
TEST(TextArrays, FromFirstElementWithinTheDestination)
{
    const char names[3][16] = {"one", "two", "three"};
    char wide[3][64];
    std::memset(wide, 'x', sizeof wide);
    const DTYPE src = object(3, 521, names);
    ASSERT_EQ(GetValuesAsStringEx(&src, wide, 548, 3, 1), 0);
    EXPECT_EQ(wide[0][0], 'x');  // before the first element: untouched
    EXPECT_EQ(field(wide[1], 64), "one");
    EXPECT_EQ(field(wide[2], 64), "two");
    EXPECT_EQ(wide[2][63], '\0');  // cleared over the whole element
}

// The count of 20 is a length in characters, not a number of elements. The text is cut to the 8
// bytes of names[0], and the remainder does not spill into names[1].
TEST(TextArrays, CharDataIsOneText)
{
    const std::string text(20, 'c');
    char names[2][8];
    std::memset(names, 'x', sizeof names);
    const DTYPE src = object(20, 516, text.c_str());
    ASSERT_EQ(GetValuesAsStringEx(&src, names, 520, 2, 0), 0);
    EXPECT_EQ(std::string(names[0], 8), "cccccccc");
    EXPECT_EQ(names[1][0], 'x');
}

// Widening 16 to 32 bytes in the same memory makes elements overlap: the target of element 1 is
// bytes 32 to 63, where source element 2 still lies at 32 to 47. A copy from first to last would
// destroy the 'z' name before reading it. Since the separate buffer began as 'x', equality also
// covers the padding.
TEST(TextArrays, InPlaceEqualsSeparateCopy)
{
    std::vector<char> buffer(3 * 32, 0);
    std::memcpy(buffer.data(), "alpha", 5);
    std::memcpy(buffer.data() + 16, "bravo", 5);
    std::memset(buffer.data() + 32, 'z', 16);  // full width
    const std::vector<char> original(buffer.begin(), buffer.begin() + 48);
    std::vector<char> separate(3 * 32, 'x');
    const DTYPE copy = object(3, 521, original.data());
    ASSERT_EQ(GetValuesAsStringEx(&copy, separate.data(), 525, 3, 0), 0);
    const DTYPE inPlace = object(3, 521, buffer.data());
    ASSERT_EQ(GetValuesAsStringEx(&inPlace, buffer.data(), 525, 3, 0), 0);
    EXPECT_EQ(buffer, separate);
    EXPECT_EQ(field(buffer.data() + 64, 32), std::string(16, 'z'));

    // and back to the narrower names, in place
    const DTYPE widened = object(3, 525, buffer.data());
    // Narrowing has the opposite hazard: element 1 moves from byte 32 down to 16, so here a copy
    // from last to first would overwrite sources not yet read.
    ASSERT_EQ(GetValuesAsStringEx(&widened, buffer.data(), 521, 3, 0), 0);
    EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + 48), original);
}

// A name with a terminator inside its 16 bytes can be pointed at directly, so the result depends
// on the source staying alive and unchanged. A full-width name has no terminator and gets a
// terminated copy elsewhere.
TEST(TextArrays, PointersIntoSourceOrScratchCopies)
{
    char names[2][16] = {"short", {}};
    std::memset(names[1], 'f', 16);
    char* pointers[2] = {};
    const DTYPE src = object(2, 521, names);
    ASSERT_EQ(GetValuesAsStringEx(&src, pointers, 569, 2, 0), 0);
    EXPECT_EQ(pointers[0], names[0]);
    EXPECT_NE(pointers[1], names[1]);
    EXPECT_STREQ(pointers[1], std::string(16, 'f').c_str());

    // Between the two pointer formats just the addresses are passed on, so both arrays share the
    // same texts.
    const char* texts[] = {"a", "b"};
    const char* shared[2] = {};
    const DTYPE strings = object(2, 569, texts);
    ASSERT_EQ(GetValuesAsStringEx(&strings, shared, 572, 2, 0), 0);
    EXPECT_EQ(shared[0], texts[0]);
    EXPECT_EQ(shared[1], texts[1]);
}

TEST(TextArrays, ScratchAreaFull)
{
    const int n = 5000;  // 5000 terminated copies of 17 bytes exceed the 64 KiB area
    std::vector<char> names(static_cast<std::size_t>(n) * 16 + 1);  // room for the last terminator
    // Every terminator but the last is overwritten by the first digit of the next element, which
    // leaves full-width names that each need a copy.
    for (int i = 0; i < n; ++i)
        std::snprintf(names.data() + 16 * i, 17, "%016d", i);
    std::vector<char*> pointers(n, nullptr);
    const DTYPE src = object(n, 521, names.data());
    ASSERT_EQ(GetValuesAsStringEx(&src, pointers.data(), 569, n, 0), 25);
    // 65536 / 17 is 3855 whole copies, so index 3854 is the last one filled. Later entries point
    // to an empty string, not null, and the earlier ones stay usable despite the return value 25.
    const int fit = 65536 / 17;
    EXPECT_STREQ(pointers[0], "0000000000000000");
    char last[17];
    std::snprintf(last, sizeof last, "%016d", fit - 1);
    EXPECT_STREQ(pointers[fit - 1], last);
    EXPECT_STREQ(pointers[fit], "");
    EXPECT_STREQ(pointers[n - 1], "");
}

// Three codes are told apart: 20 for a null pointer, 23 for a count of zero or a start index
// outside the count, 2 for a format or mapping kind that is not supported. With a count of 4 the
// highest valid start index is 3, so 4 is refused.
TEST(TextArrays, Refusals)
{
    char names[2][16] = {"a", "b"};
    char out[4][16];
    const DTYPE src = object(2, 521, names);
    const DTYPE none = object(0, 521, names);
    const std::int32_t numbers[] = {1};
    const DTYPE numeric = object(1, 515, numbers);
    EXPECT_EQ(GetValuesAsStringEx(nullptr, out, 521, 4, 0), 20);
    EXPECT_EQ(GetValuesAsStringEx(&src, static_cast<void*>(nullptr), 521, 4, 0), 20);
    EXPECT_EQ(GetValuesAsStringEx(&none, out, 521, 4, 0), 23);
    EXPECT_EQ(GetValuesAsStringEx(&src, out, 521, 0, 0), 23);
    EXPECT_EQ(GetValuesAsStringEx(&src, out, 521, 4, 4), 23);
    EXPECT_EQ(GetValuesAsStringEx(&src, out, 521, 4, -1), 23);
    EXPECT_EQ(GetValuesAsStringEx(&numeric, out, 521, 4, 0), 2);
    EXPECT_EQ(GetValuesAsStringEx(&src, out, 515, 4, 0), 2);
    EXPECT_EQ(GetValuesAsStringEx(&src, out, 514, 4, 0), 2);  // BYTE only as a source
    DTYPE dst = object(4, 521, out);
    EXPECT_EQ(mapStringArrays(&dst, &src, 4, 0), 2);
    EXPECT_EQ(mapStringArrays(&dst, &src, 1, 0), 2);  // kind 1 needs a pointer source
    EXPECT_EQ(PutValuesFromString(&dst, names, 515, 2, 0), 2);
    EXPECT_EQ(PutValuesFromString(&dst, names, 521, 2, 2), 23);
    EXPECT_EQ(PutValuesFromString(&dst, nullptr, 521, 2, 0), 20);
}

// Skipping one of two source names leaves one to store; it goes to destination element 0, and the
// other four elements keep their 'x'.
TEST(TextArrays, PutFromFirstSourceElement)
{
    const char names[2][16] = {"skip", "kept"};
    char wide[5][64];
    std::memset(wide, 'x', sizeof wide);
    DTYPE dst = object(5, 548, wide);
    ASSERT_EQ(PutValuesFromString(&dst, names, 521, 2, 1), 0);
    EXPECT_EQ(field(wide[0], 64), "kept");
    EXPECT_EQ(wide[1][0], 'x');  // one element stored
}

// The same start index is tried on three destinations: fixed names receive copies, a pointer array
// receives addresses inside the source, and char data receive one text.
TEST(TextArrays, PutThroughPointerArrays)
{
    const char* texts[] = {"zero", "one", "two"};
    char names[2][16] = {};
    DTYPE dst = object(2, 521, names);
    ASSERT_EQ(PutValuesFromString(&dst, texts, 569, 3, 1), 0);
    EXPECT_EQ(field(names[0], 16), "one");
    EXPECT_EQ(field(names[1], 16), "two");

    char fixed[3][16] = {"zero", "one", "two"};
    const char* pointers[3] = {};
    DTYPE strings = object(3, 569, pointers);
    // Two sources remain for three pointers, so the third keeps its initial null.
    ASSERT_EQ(PutValuesFromString(&strings, fixed, 521, 3, 1), 0);
    EXPECT_EQ(pointers[0], fixed[1]);
    EXPECT_EQ(pointers[1], fixed[2]);
    EXPECT_EQ(pointers[2], nullptr);

    char text[10];
    DTYPE chars = object(sizeof text, 516, text);
    ASSERT_EQ(PutValuesFromString(&chars, texts, 569, 3, 2), 0);
    EXPECT_STREQ(text, "two");
}

// The count of 127 leaves the last byte of the 128-byte buffer outside the destination. A text of
// 200 characters fills exactly 127, and the zero set beforehand at index 127 is what ends the
// string.
TEST(TextArrays, CharDestinationStaysInsideItsCount)
{
    char name[16] = "Value";
    char text[128];
    std::memset(text, 0, sizeof text);
    const DTYPE src = object(1, 521, name);
    ASSERT_EQ(GetValuesAsStringEx(&src, text, 516, 127, 0), 0);
    EXPECT_STREQ(text, "Value");
    const std::string longText(200, 'c');
    const DTYPE chars = object(200, 516, longText.c_str());
    std::memset(text, 0, sizeof text);
    ASSERT_EQ(GetValuesAsStringEx(&chars, text, 516, 127, 0), 0);
    EXPECT_EQ(text[127], '\0');
    EXPECT_EQ(std::string(text), std::string(127, 'c'));
}

} // namespace
