// EqData comparison: header and payload, floating-point rules, text counts, null versus
// empty payloads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kavro/eq_data.h"
#include "kavro/eq_record_equality.h"

namespace {

// Checks when two EqData objects, or two of the records inside them, count as equal. Most cases
// are table rows: two builders fill separate objects, and expect_pair compares them both ways
// through data_equal, == and !=. data_equal looks at type and payload, while == also looks at the
// header but accepts an object as equal to itself. Cases that need exact counts, null pointers or
// reserved words build blocks or records by hand and lend the blocks to EqData, so the local
// arrays behind them must outlive the comparison.
const float nan_f = std::numeric_limits<float>::quiet_NaN();
const double nan_d = std::numeric_limits<double>::quiet_NaN();

struct Pair {
    const char* name;
    // std::function rather than a function pointer, because array_of returns a lambda that carries
    // its values.
    std::function<void(EqData&)> a;
    std::function<void(EqData&)> b;
    // Expected for data_equal and == alike, so both builders of a row must leave the same header
    // behind.
    bool equal;
};

// Comparing in both directions catches a check that walks just one side's elements: two elements
// match the start of three, but not the other way round.
void expect_pair(const Pair& p)
{
    SCOPED_TRACE(p.name);
    EqData a;
    EqData b;
    p.a(a);
    p.b(b);
    EXPECT_EQ(a.data_equal(b), p.equal);
    EXPECT_EQ(b.data_equal(a), p.equal);
    EXPECT_EQ(a == b, p.equal);
    EXPECT_EQ(a != b, !p.equal);
}

// Builds a plain array by storing the values at index 0, 1, 2 and so on; the element type selects
// the array type. An empty list would make no set call and leave the object without an array type,
// which is why the empty case uses set_type instead.
template <class T>
std::function<void(EqData&)> array_of(std::initializer_list<T> list)
{
    // The values are copied into a vector because the storage behind an initializer_list may be
    // gone by the time the builder runs.
    return [values = std::vector<T>(list)](EqData& d) {
        int i = 0;
        for (T v : values)
            d.set(v, i++);
    };
}

// Numbers must compare as numbers, not as bytes: 0.0 and -0.0 differ in their bits but are equal,
// while two NaNs with the same bits are not. A byte-wise comparison would get both wrong.
TEST(EqDataCompare, FloatingPointRules)
{
    // The rows put the special value in different places, since each needs its own numeric
    // comparison: a scalar, an array element, a time-stamped record, a spectrum's start and an
    // image header. The image rows preserve time stamp and event id, so that == is not decided by
    // differing headers.
    const Pair pairs[] = {
        {"NULL", [](EqData&) {}, [](EqData&) {}, true},
        {"FLOAT NaN", [](EqData& d) { d.set(nan_f); }, [](EqData& d) { d.set(nan_f); }, false},
        {"FLOAT signed zero", [](EqData& d) { d.set(0.0f); }, [](EqData& d) { d.set(-0.0f); }, true},
        {"DOUBLE NaN", [](EqData& d) { d.set(nan_d); }, [](EqData& d) { d.set(nan_d); }, false},
        {"DOUBLE signed zero", [](EqData& d) { d.set(0.0); }, [](EqData& d) { d.set(-0.0); }, true},
        {"A_FLOAT signed zero", array_of({1.0f, 0.0f}), array_of({1.0f, -0.0f}), true},
        {"A_FLOAT NaN", array_of({1.0f, nan_f}), array_of({1.0f, nan_f}), false},
        {"A_DOUBLE signed zero", array_of({-0.0}), array_of({0.0}), true},
        {"A_DOUBLE NaN", array_of({nan_d}), array_of({nan_d}), false},
        {"SPECTRUM signed zero",
         [](EqData& d) { const float f[] = {0.0f}; d.set("c", 1L, 0, 1, 0, f, 1); },
         [](EqData& d) { const float f[] = {-0.0f}; d.set("c", 1L, 0, 1, 0, f, 1); }, true},
        {"SPECTRUM NaN start",
         [](EqData& d) { d.set("c", 1L, nan_f, 1, 0, nullptr, 1); },
         [](EqData& d) { d.set("c", 1L, nan_f, 1, 0, nullptr, 1); }, false},
        {"A_TS_FLOAT signed zero", [](EqData& d) { d.set_ts_float(1, 2, 3, 0.0f, 0); },
         [](EqData& d) { d.set_ts_float(1, 2, 3, -0.0f, 0); }, true},
        {"A_TS_DOUBLE NaN", [](EqData& d) { d.set_ts_double(1, 2, 3, nan_d, 0); },
         [](EqData& d) { d.set_ts_double(1, 2, 3, nan_d, 0); }, false},
        {"IFFF NaN", [](EqData& d) { d.set(1, nan_f, 0.0f, 0.0f); },
         [](EqData& d) { d.set(1, nan_f, 0.0f, 0.0f); }, false},
        {"MDA_DOUBLE NaN", [](EqData& d) { const int s[] = {2}; d.set_dimsd(s, 1, nullptr, nan_d); },
         [](EqData& d) { const int s[] = {2}; d.set_dimsd(s, 1, nullptr, nan_d); }, false},
        {"IMAGE header NaN",
         [](EqData& d) { IMH h{}; h.scale_x = nan_f; const unsigned char p[1] = {}; d.set_image(p, 1, &h, kavro::PreserveTimestampAndEventId::yes); },
         [](EqData& d) { IMH h{}; h.scale_x = nan_f; const unsigned char p[1] = {}; d.set_image(p, 1, &h, kavro::PreserveTimestampAndEventId::yes); }, false},
    };
    for (const auto& p : pairs)
        expect_pair(p);

    // One object is equal to itself even when it holds a NaN; its payload is not.
    EqData d;
    d.set(nan_f);
    // Here == goes by identity, since comparing the stored NaN would say false, as data_equal does
    // below.
    EXPECT_TRUE(d == d);
    EXPECT_FALSE(d != d);
    EXPECT_FALSE(d.data_equal(d));
}

TEST(EqDataCompare, CountsTypesAndElements)
{
    // Unequal rows differ in one respect, so a failure points at the field that was skipped. In
    // the STRING versus TEXT row, 100 characters first turn the second object into a TEXT; after
    // "abc" both hold the same characters and a count of 4, and the type alone differs. In the
    // GSPECTRUM row just the first of the 24 statistics is set to 1.
    const Pair pairs[] = {
        {"INT versus UINT", [](EqData& d) { d.set(1); }, [](EqData& d) { d.set(1u); }, false},
        {"A_FLOAT one element more", array_of({1.0f, 2.0f}), array_of({1.0f, 2.0f, 3.0f}), false},
        {"A_FLOAT empty", [](EqData& d) { d.set_type(DATA_A_FLOAT); },
         [](EqData& d) { d.set_type(DATA_A_FLOAT); }, true},
        {"A_INT", array_of({1, 2}), array_of({1, 2}), true},
        {"A_ULONG last element", array_of({1UL, 2UL}), array_of({1UL, 3UL}), false},
        {"A_TS_INT status",
         [](EqData& d) { d.set_ts_int(1, 2, 3, 4, 0); }, [](EqData& d) { d.set_ts_int(1, 2, 9, 4, 0); }, false},
        {"A_TS_STRING text",
         [](EqData& d) { d.set_ts_str(1, 2, 3, "abc", 0); }, [](EqData& d) { d.set_ts_str(1, 2, 3, "abd", 0); }, false},
        {"A_TS_STRING same",
         [](EqData& d) { d.set_ts_str(1, 2, 3, "abc", 0); }, [](EqData& d) { d.set_ts_str(1, 2, 3, "abc", 0); }, true},
        {"A_USTR text", [](EqData& d) { d.set(1, 0, 0, 0L, "one", 0); },
         [](EqData& d) { d.set(1, 0, 0, 0L, "two", 0); }, false},
        {"A_XY", [](EqData& d) { d.set(XY{1, 2}, 1); }, [](EqData& d) { d.set(XY{1, 2}, 1); }, true},
        {"A_THUMBNAIL", [](EqData& d) { d.set_thumbnail(THUMBNAIL{1, 2, 3, 4, 5, 6, 7, 8}, 0); },
         [](EqData& d) { d.set_thumbnail(THUMBNAIL{1, 2, 3, 4, 5, 6, 7, 9}, 0); }, false},
        {"A_BYTE option", [](EqData& d) { const unsigned char b[2] = {1, 2}; d.set_byte(2, 1, 0, 0, 1, b); },
         [](EqData& d) { const unsigned char b[2] = {1, 2}; d.set_byte(2, 1, 0, 0, 2, b); }, false},
        {"STRING last character", [](EqData& d) { d.set("abcd"); }, [](EqData& d) { d.set("abce"); }, false},
        {"STRING versus TEXT", [](EqData& d) { d.set("abc"); },
         [](EqData& d) { d.set(std::string(100, 'x').c_str()); d.set("abc"); }, false},
        {"XML", [](EqData& d) { d.set_xml("<a/>"); }, [](EqData& d) { d.set_xml("<a/>"); }, true},
        {"GSPECTRUM statistics",
         [](EqData& d) { d.set(1u, 1, 1, 1.0f, "g", 1L, 0, 1, 0, nullptr, 2); },
         [](EqData& d) { d.set(1u, 1, 1, 1.0f, "g", 1L, 0, 1, 0, nullptr, 2); float s[24] = {1}; d.set_spec_statistics(0, s); }, false},
        {"IMAGE comment",
         [](EqData& d) { IMH h{}; const unsigned char p[2] = {}; d.set_image(p, 2, &h, kavro::PreserveTimestampAndEventId::yes); d.set_image_comm("a"); },
         [](EqData& d) { IMH h{}; const unsigned char p[2] = {}; d.set_image(p, 2, &h, kavro::PreserveTimestampAndEventId::yes); d.set_image_comm("b"); }, false},
    };
    for (const auto& p : pairs)
        expect_pair(p);
}

TEST(EqDataCompare, HeaderFields)
{
    EqData a;
    a.set(5);
    a.time(100L, 7);
    // The halves hold different numbers, 1 high and 2 low, so that each can be changed alone
    // below; a comparison cut to 32 bits would miss the first change.
    a.set_event_id(kavro::EventId(0x100000002));
    EqData b(a);
    EXPECT_TRUE(a == b);

    b.set_event_id(kavro::EventId(0x200000002));  // high half only
    EXPECT_FALSE(a == b);
    // The payload comparison ignores the header.
    EXPECT_TRUE(a.data_equal(b));
    b.set_event_id(kavro::EventId(0x100000003));  // low half only
    EXPECT_FALSE(a == b);
    // Copying a back undoes the earlier change, so each check below sees a single differing header
    // field.
    b = a;
    b.time(100L, 8);
    EXPECT_FALSE(a == b);
    b = a;
    b.time(101L, 7);
    EXPECT_TRUE(a != b);
    b = a;
    b.error(3);
    EXPECT_TRUE(a != b);

    // The reserved words are not compared.
    EqDataBlock block{};
    block.data.type = DATA_INT;
    block.data.payload.int_value = 5;
    block.reserved[2] = 9;
    // The object reads the block directly, so a later write to the block shows through it, while
    // the copy below keeps what it took.
    const EqData lent(&block, false);
    EqData copy(lent);
    // The copy was made while this word was 9, so the two sides may now differ here and must still
    // be equal.
    block.reserved[2] = 10;
    EXPECT_TRUE(copy == lent);
}

// Texts compare over their stored counts: the same characters with another count differ,
// and bytes behind a shared zero are not looked at.
TEST(EqDataCompare, TextCounts)
{
    char four[4] = {'a', 'b', 'c', '\0'};
    char five[5] = {'a', 'b', 'c', '\0', '\0'};
    char tail[5] = {'a', 'b', 'c', '\0', 'x'};
    // Keeps the caller's pointer and count without copying, so count may cover bytes behind the
    // first zero.
    auto string_block = [](char* text, uint32_t count) {
        EqDataBlock b{};
        b.data.type = DATA_STRING;
        b.data.payload.text = {count, text};
        return b;
    };
    EqDataBlock b4 = string_block(four, 4);
    EqDataBlock b5 = string_block(five, 5);
    EqDataBlock b5_tail = string_block(tail, 5);
    const EqData s4(&b4, false), s5(&b5, false), s5_tail(&b5_tail, false);
    // Both read as "abc", yet the counts 4 and 5 keep them apart.
    EXPECT_FALSE(s4.data_equal(s5));
    // Counts are equal here, and the texts first differ at index 4, behind the zero both have at
    // index 3.
    EXPECT_TRUE(s5.data_equal(s5_tail));

    // The same rule applied to the records' own operators, without an EqData around them.
    USTR u4{1, 0, 0, 0, {4, four}};
    USTR u5{1, 0, 0, 0, {5, five}};
    EXPECT_FALSE(u4 == u5);
    USTR null_text{1, 0, 0, 0, {0, nullptr}};
    // A null text must be compared without reading through the pointer, both against itself and
    // against a filled one.
    EXPECT_TRUE(null_text == null_text);
    EXPECT_FALSE(null_text == u4);
    KEYVAL k1{{4, four}};
    KEYVAL k2{{5, tail}};
    EXPECT_FALSE(k1 == k2);
}

// A null array equals only another null one; an empty array with storage is not null.
TEST(EqDataCompare, NullVersusEmptyPayloads)
{
    // Gives the empty array an address that is not null while its count stays 0.
    float storage[1] = {};
    // These two records differ only in the last pointer, so nothing else can explain the result.
    SPECTRUM with_null{{0, nullptr}, 1, 0, 0, 0, {0, nullptr}};
    SPECTRUM with_empty{{0, nullptr}, 1, 0, 0, 0, {0, storage}};
    EXPECT_TRUE(with_null == with_null);
    EXPECT_FALSE(with_null == with_empty);

    EqDataBlock null_block{};
    null_block.data.type = DATA_SPECTRUM;
    null_block.data.payload.spectrum = with_null;
    EqDataBlock empty_block{};
    empty_block.data.type = DATA_SPECTRUM;
    empty_block.data.payload.spectrum = with_empty;
    const EqData null_data(&null_block, false), empty_data(&empty_block, false);
    // The rule must also hold when the spectrum is reached through the payload.
    EXPECT_FALSE(null_data.data_equal(empty_data));
    EXPECT_TRUE(null_data.data_equal(null_data));

    unsigned char byte = 0;
    A_BYTE null_bytes{1, 1, 0, 0, 0, {0, nullptr}};
    A_BYTE empty_bytes{1, 1, 0, 0, 0, {0, &byte}};
    EXPECT_FALSE(null_bytes == empty_bytes);

    // Multi-dimensional arrays compare all six dimensions, used or not.
    EqData m1, m2;
    const int dims[] = {4};
    m1.set_dims(dims, 1, nullptr, 1.0f);
    m2.set_dims(dims, 1, nullptr, 1.0f);
    EXPECT_TRUE(m1.data_equal(m2));
    // Only the first dimension is in use; changing the fourth leaves the elements as they were but
    // still makes the arrays differ.
    m2.get_mda()->dims[3] = 7;
    EXPECT_FALSE(m1.data_equal(m2));

    // Empty arrays of the same type are equal whatever their storage.
    EqData empty_a, empty_b;
    // Unlike the pointers inside a spectrum above, the array's own storage does not count once
    // both have no elements.
    empty_a.set_type(DATA_A_TS_SPECTRUM);
    empty_b.set_type(DATA_A_TS_SPECTRUM);
    EXPECT_TRUE(empty_a == empty_b);

    // Ids without a payload never compare equal, not even to themselves.
    EqData unnamed;
    unnamed.set_type(5);
    EXPECT_FALSE(unnamed.data_equal(unnamed));
    // Identity decides again, as with the NaN above.
    EXPECT_TRUE(unnamed == unnamed);
}

// A copy must reproduce texts, nested records and null pointers closely enough to pass the strict
// rules above. NaN must stay out of this data, since even a perfect copy would then compare
// unequal.
TEST(EqDataCompare, CopiesCompareEqual)
{
    EqData d;
    d.set(2, 1.5f, 2.5f, 3L, "ustr", 0);
    // A second element with an empty text, next to one with characters.
    d.set(3, 1.5f, 2.5f, 3L, "", 1);
    EXPECT_TRUE(EqData(d) == d);
    // The new type starts at index 2, so no call gives elements 0 and 1 a value; the copy must
    // match in those as well.
    d.set_ts_str(1, 2, 3, "ts", 2);
    EXPECT_TRUE(EqData(d) == d);
    // Comment and data are both null. Null and empty differ in a comparison, so a copy must not
    // turn one into the other.
    SPECTRUM s{{0, nullptr}, 1, 0, 0, 0, {0, nullptr}};
    d.set_ts_spect(1, 2, 3, &s, 1);
    EXPECT_TRUE(EqData(d) == d);
    IMH h{};
    const unsigned char p[3] = {1, 2, 3};
    d.set_image(p, 3, &h, kavro::PreserveTimestampAndEventId::yes);
    d.set_image_comm("image");
    EXPECT_TRUE(EqData(d) == d);
}

} // namespace
