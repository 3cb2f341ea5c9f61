// EqData numeric array access: converting getters, element pointers, reads by position,
// counts and indexed setters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "kavro/Error.h"
#include "kavro/eq_data.h"

namespace {

// Checks how an EqData treats its content as numbers, from single values to arrays, records,
// spectra and images. The conversion table builds one object per row and reads the same element
// through eight getters, which pins down truncation, rounding, wrapping and the treatment of bad
// indexes. Later tests cover the stricter accesses: raw pointers that must match the stored
// element, reads by position that refuse instead of adjusting, counts that are cut or refused, and
// indexed writes that throw. What an index means depends on the type: an element in plain arrays,
// a component of the first record in record arrays.
constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

// All eight converting getters of one element.
struct Converted {
    short s;
    unsigned short us;
    int i;
    unsigned int u;
    long l;
    unsigned long ul;
    float f;
    double d;
};

// One row of the table: make fills a fresh object, index goes unchanged to every getter, and
// expected holds the eight answers. An expected value of {} stands for zeros throughout.
struct ConversionCase {
    const char* name;
    std::function<void(EqData&)> make;
    int index;
    Converted expected;
};

// Writes the values at indexes 0, 1, 2 and so on. On an empty object the first write fixes the
// array type from T; on an existing array the values are converted to the type already there.
template <class T>
void fill(EqData& d, std::initializer_list<T> values)
{
    int i = 0;
    for (T v : values)
        d.set(v, i++);
}

void expect_converted(const EqData& d, int index, const Converted& e, const std::string& name)
{
    SCOPED_TRACE(name + " index " + std::to_string(index));
    EXPECT_EQ(d.get_short(index), e.s);
    EXPECT_EQ(d.get_ushort(index), e.us);
    EXPECT_EQ(d.get_int(index), e.i);
    EXPECT_EQ(d.get_uint(index), e.u);
    EXPECT_EQ(d.get_long(index), e.l);
    EXPECT_EQ(d.get_ulong(index), e.ul);
    // NaN compares unequal to itself, so an expected NaN needs its own check here and for double
    // below.
    if (std::isnan(e.f))
        EXPECT_TRUE(std::isnan(d.get_float(index)));
    else
        EXPECT_EQ(d.get_float(index), e.f);
    if (std::isnan(e.d))
        EXPECT_TRUE(std::isnan(d.get_double(index)));
    else
        EXPECT_EQ(d.get_double(index), e.d);
}

// Every getter answers for every type that holds the element: scalars, components, array
// elements and time-stamped values alike, with the conversions of get_value; get_int rounds
// only "A_FLOAT", "A_DOUBLE" (as float) and the floats of "IFFF".
TEST(EqDataNumericGetters, ConversionTable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Narrow getters keep the low bits: 70000 as short is 70000 - 65536 = 4464. In plain arrays an
    // index outside the range is moved to the nearest end, so {1.5, 2.5}[7] reads 2.5 and [-3]
    // reads 1.5. Rounding in get_int matches adding 0.5 and truncating: 2.5 gives 3, but -1.6
    // gives -1.1 and so -1. It also stops at the largest int, 3e9 giving 2147483647, whereas the
    // scalar 1e20 gives INT32_MIN.
    const ConversionCase cases[] = {
        {"INT 70000", [](EqData& d) { d.set(70000); }, 0,
         {4464, 4464, 70000, 70000, 70000, 70000, 70000.0f, 70000.0}},
        {"INT -5", [](EqData& d) { d.set(-5); }, 3,
         {-5, 65531, -5, 4294967291u, -5, u64_max - 4, -5.0f, -5.0}},
        {"UINT max", [](EqData& d) { d.set(4294967295u); }, 0,
         {-1, 65535, -1, 4294967295u, 4294967295L, 4294967295UL, 4294967296.0f, 4294967295.0}},
        {"SHORT -5", [](EqData& d) { d.set(short(-5)); }, 0,
         {-5, 65531, -5, 4294967291u, -5, u64_max - 4, -5.0f, -5.0}},
        {"USHORT 65535", [](EqData& d) { d.set((unsigned short)65535); }, 0,
         {-1, 65535, 65535, 65535, 65535, 65535, 65535.0f, 65535.0}},
        {"LONG 2^32 + 5", [](EqData& d) { d.set(4294967301L); }, 0,
         {5, 5, 5, 5, 4294967301L, 4294967301UL, 4294967296.0f, 4294967301.0}},
        {"ULONG max", [](EqData& d) { d.set(~0UL); }, 0,
         {-1, 65535, -1, 4294967295u, -1, u64_max, 18446744073709551616.0f, 18446744073709551616.0}},
        // Scalars truncate, also for get_int.
        {"FLOAT 2.7", [](EqData& d) { d.set(2.7f); }, 1,
         {2, 2, 2, 2, 2, 2, 2.7f, double(2.7f)}},
        {"DOUBLE -2.9", [](EqData& d) { d.set(-2.9); }, 0,
         {-2, 65534, -2, 4294967294u, -2, u64_max - 1, -2.9f, -2.9}},
        {"DOUBLE -1", [](EqData& d) { d.set(-1.0); }, 0,
         {-1, 65535, -1, 4294967295u, -1, u64_max, -1.0f, -1.0}},
        // Out of range: the smallest value of the intermediate integer, never undefined.
        {"DOUBLE 1e20", [](EqData& d) { d.set(1e20); }, 0,
         {0, 0, INT32_MIN, 0, INT64_MIN, 0, 1e20f, 1e20}},
        {"DOUBLE 1e300", [](EqData& d) { d.set(1e300); }, 0,
         {0, 0, INT32_MIN, 0, INT64_MIN, 0, std::numeric_limits<float>::infinity(), 1e300}},
        {"DOUBLE 2^63", [](EqData& d) { d.set(0x1p63); }, 0,
         {0, 0, INT32_MIN, 0, INT64_MIN, 1UL << 63, 0x1p63f, 0x1p63}},
        {"DOUBLE NaN", [nan](EqData& d) { d.set(nan); }, 0,
         {0, 0, INT32_MIN, 0, INT64_MIN, 0, float(nan), nan}},
        // Arrays: get_int rounds, the others truncate.
        {"A_FLOAT {1.5, 2.5}[1]", [](EqData& d) { fill(d, {1.5f, 2.5f}); }, 1,
         {2, 2, 3, 2, 2, 2, 2.5f, 2.5}},
        {"A_FLOAT {1.5, 2.5}[7]", [](EqData& d) { fill(d, {1.5f, 2.5f}); }, 7,
         {2, 2, 3, 2, 2, 2, 2.5f, 2.5}},
        {"A_FLOAT {1.5, 2.5}[-3]", [](EqData& d) { fill(d, {1.5f, 2.5f}); }, -3,
         {1, 1, 2, 1, 1, 1, 1.5f, 1.5}},
        {"A_FLOAT {-1.6}", [](EqData& d) { fill(d, {-1.6f}); }, 0,
         {-1, 65535, -1, 4294967295u, -1, u64_max, -1.6f, double(-1.6f)}},
        {"A_FLOAT {-0.4}", [](EqData& d) { fill(d, {-0.4f}); }, 0,
         {0, 0, 0, 0, 0, 0, -0.4f, double(-0.4f)}},
        {"A_FLOAT {3e9}", [](EqData& d) { fill(d, {3.0e9f}); }, 0,
         {0, 0, 2147483647, 3000000000u, 3000000000L, 3000000000UL, 3.0e9f, 3.0e9}},
        {"A_FLOAT {-3e9}", [](EqData& d) { fill(d, {-3.0e9f}); }, 0,
         {0, 0, INT32_MIN, uint32_t(-3000000000L), -3000000000L, uint64_t(-3000000000L), -3.0e9f, -3.0e9}},
        {"A_FLOAT {NaN}", [nan](EqData& d) { fill(d, {float(nan)}); }, 0,
         {0, 0, INT32_MIN, 0, INT64_MIN, 0, float(nan), nan}},
        // 2.4999999999 is 2.5 as a float, so get_int rounds it up.
        {"A_DOUBLE {2.4999999999}", [](EqData& d) { fill(d, {2.4999999999}); }, 0,
         {2, 2, 3, 2, 2, 2, 2.5f, 2.4999999999}},
        {"A_DOUBLE {1e300}", [](EqData& d) { fill(d, {1e300}); }, 0,
         {0, 0, 2147483647, 0, INT64_MIN, 0, std::numeric_limits<float>::infinity(), 1e300}},
        {"A_INT {-2}", [](EqData& d) { fill(d, {-2}); }, 0,
         {-2, 65534, -2, 4294967294u, -2, u64_max - 1, -2.0f, -2.0}},
        {"A_UINT {4e9}", [](EqData& d) { fill(d, {4000000000u}); }, 0,
         {10240, 10240, -294967296, 4000000000u, 4000000000L, 4000000000UL, 4.0e9f, 4.0e9}},
        {"A_SHORT {-7, 70}[1]", [](EqData& d) { fill(d, {short(-7), short(70)}); }, 1,
         {70, 70, 70, 70, 70, 70, 70.0f, 70.0}},
        // Index 1 reads element 1 for every getter.
        {"A_USHORT {7, 9}[1]", [](EqData& d) { fill(d, {(unsigned short)7, (unsigned short)9}); }, 1,
         {9, 9, 9, 9, 9, 9, 9.0f, 9.0}},
        {"A_LONG {1, 2^32 + 7}[1]", [](EqData& d) { fill(d, {1L, 4294967303L}); }, 1,
         {7, 7, 7, 7, 4294967303L, 4294967303UL, 4294967296.0f, 4294967303.0}},
        {"A_ULONG {1, max}[1]", [](EqData& d) { fill(d, {1UL, ~0UL}); }, 1,
         {-1, 65535, -1, 4294967295u, -1, u64_max, 18446744073709551616.0f, 18446744073709551616.0}},
        {"A_BOOL {false, true}[1]", [](EqData& d) { fill(d, {false, true}); }, 1,
         {1, 1, 1, 1, 1, 1, 1.0f, 1.0}},
        {"A_BYTE {10, 200}[1]", [](EqData& d) { const unsigned char b[] = {10, 200}; d.set_byte(2, b); }, 1,
         {200, 200, 200, 200, 200, 200, 200.0f, 200.0}},
        {"IIII [2]", [](EqData& d) { d.set(1, -2, -3, 4); }, 2,
         {-3, 65533, -3, 4294967293u, -3, u64_max - 2, -3.0f, -3.0}},
        {"IFFF [0]", [](EqData& d) { d.set(4, 1.5f, 2.5f, 3.5f); }, 0,
         {4, 4, 4, 4, 4, 4, 4.0f, 4.0}},
        {"IFFF [2]", [](EqData& d) { d.set(4, 1.5f, 2.5f, 3.5f); }, 2,
         {2, 2, 3, 2, 2, 2, 2.5f, 2.5}},
        {"IFFF [9]", [](EqData& d) { d.set(4, 1.5f, 2.5f, 3.5f); }, 9,
         {3, 3, 4, 3, 3, 3, 3.5f, 3.5}},
        {"TTII [1]", [](EqData& d) { d.set(100L, 4294967396L, 3, 4); }, 1,
         {100, 100, 100, 100, 4294967396L, 4294967396UL, 4294967296.0f, 4294967396.0}},
        {"TTII [3]", [](EqData& d) { d.set(100L, 200L, 3, 4); }, 3,
         {4, 4, 4, 4, 4, 4, 4.0f, 4.0}},
        // Spectrum and multi-dimensional elements truncate for get_int.
        {"SPECTRUM [1]", [](EqData& d) { const float f[] = {1.5f, -2.5f}; d.set("c", 1L, 0, 1, 0, f, 2); }, 1,
         {-2, 65534, -2, 4294967294u, -2, u64_max - 1, -2.5f, -2.5}},
        {"MDA_FLOAT [5]", [](EqData& d) { const int dims[] = {2, 3}; d.set_dims(dims, 2, nullptr, 2.75f); }, 5,
         {2, 2, 2, 2, 2, 2, 2.75f, 2.75}},
        {"IMAGE [0]", [](EqData& d) { IMH h{}; const unsigned char p[] = {250, 1}; d.set_image(p, 2, &h, kavro::PreserveTimestampAndEventId::yes); }, 0,
         {250, 250, 250, 250, 250, 250, 250.0f, 250.0}},
        // "A_TDS": integer getters read the time, floating ones the value.
        {"A_TDS [0]", [](EqData& d) { d.set(TDS{4294968296L, 2.5f, 1}, 0); }, 0,
         {1000, 1000, 1000, 1000, 4294968296L, 4294968296UL, 2.5f, 2.5}},
        {"A_TS_FLOAT [0]", [](EqData& d) { d.set_ts_float(1, 2, 3, -7.75f, 0); }, 0,
         {-7, 65529, -7, 4294967289u, -7, u64_max - 6, -7.75f, -7.75}},
        {"A_TS_DOUBLE [0]", [](EqData& d) { d.set_ts_double(1, 2, 3, 8.5, 0); }, 0,
         {8, 8, 8, 8, 8, 8, 8.5f, 8.5}},
        {"A_TS_BOOL [0]", [](EqData& d) { d.set_ts_bool(1, 2, 3, true, 0); }, 0,
         {1, 1, 1, 1, 1, 1, 1.0f, 1.0}},
        {"A_TS_SHORT [0]", [](EqData& d) { d.set_ts_short(1, 2, 3, -4, 0); }, 0,
         {-4, 65532, -4, 4294967292u, -4, u64_max - 3, -4.0f, -4.0}},
        {"A_TS_ULONG [0]", [](EqData& d) { d.set_ts_ulong(1, 2, 3, 9, 0); }, 0,
         {9, 9, 9, 9, 9, 9, 9.0f, 9.0}},
        // No numeric element: 0 from every getter.
        {"NULL", [](EqData&) {}, 0, {}},
        {"STRING", [](EqData& d) { d.set("123"); }, 0, {}},
        {"XY", [](EqData& d) { d.set(1.0f, 2.0f); }, 0, {}},
        {"A_XY", [](EqData& d) { d.set(XY{1, 2}, 0); }, 0, {}},
        {"empty A_FLOAT", [](EqData& d) { d.set_type(DATA_A_FLOAT); }, 0, {}},
        {"empty A_TS_INT", [](EqData& d) { d.set_type(DATA_A_TS_INT); }, 0, {}},
        {"A_TS_XY", [](EqData& d) { XY xy{1, 2}; d.set_ts_xy(1, 2, 3, &xy, 0); }, 0, {}},
    };
    for (const auto& c : cases) {
        // A new object for each row, because a type left over from the previous row would decide
        // how the next values are stored.
        EqData d;
        c.make(d);
        expect_converted(d, c.index, c.expected, c.name);
    }
}

TEST(EqDataNumericGetters, RecordArrayIndexSelectsAComponentOfTheFirstElement)
{
    EqData d;
    d.set(7, 1.5f, 2.5f, 4294967396L, "first", 0);
    // The second record is there to show that the index never reaches it: index 1 below yields 1.5
    // from the first record, not 9.5.
    d.set(8, 9.5f, 9.5f, 1L, "second", 1);
    EXPECT_EQ(d.get_int(0), 7);
    EXPECT_EQ(d.get_float(1), 1.5f);
    EXPECT_EQ(d.get_int(2), 2);     // truncated, not rounded
    EXPECT_EQ(d.get_int(3), 100);   // low 32 bits of the time
    EXPECT_EQ(d.get_long(3), 4294967396L);
    // An index behind the components gives 0 instead of the last component, while a negative one,
    // as below, still reads component 0.
    EXPECT_EQ(d.get_float(5), 0.0f);
    EXPECT_EQ(d.get_int(-1), 7);

    EqData x;
    // The components are numbered in argument order: 0 is the integer, 1 to 3 are the floats.
    // Index 3 therefore finds 3.75, which get_int truncates to 3.
    x.set_xyzs(-3, 1.25f, 2.25f, 3.75f, "loc", 0);
    EXPECT_EQ(x.get_int(0), -3);
    EXPECT_EQ(x.get_int(3), 3);
    EXPECT_EQ(x.get_double(2), 2.25);
    EXPECT_EQ(x.get_double(4), 0.0);

    // A record array without elements has no first element to read.
    EqData empty;
    // Setting only the type leaves an array with a count of 0, so the getter must check the count
    // before it touches the first record.
    empty.set_type(DATA_A_USTR);
    EXPECT_EQ(empty.get_float(1), 0.0f);
}

TEST(EqDataNumericGetters, ElementPointersByElementSize)
{
    EqData d;
    fill(d, {short(1), short(2)});
    ASSERT_NE(d.get_short_array(), nullptr);
    EXPECT_EQ(d.get_short_array()[1], 2);
    EXPECT_EQ(d.get_int_array(), nullptr);  // ints would run past the shorts
    // Signed and unsigned elements of the same size may be read through each other's pointer.
    EXPECT_EQ(d.get_ushort_array()[0], 1);
    EXPECT_EQ(d.get_float_array(), nullptr);

    fill(d, {2.5f});  // still "A_SHORT": the float is converted
    EXPECT_EQ(d.type(), DATA_A_SHORT);
    EXPECT_EQ(d.get_short_array()[0], 2);

    EqData f;
    fill(f, {2.5f});
    // Equal size is not enough: int and float both take four bytes here, but an integer pointer to
    // float elements is refused.
    EXPECT_EQ(f.get_int_array(), nullptr);
    ASSERT_NE(f.get_float_array(), nullptr);
    EXPECT_EQ(f.get_float_array()[0], 2.5f);

    EqData b;
    fill(b, {true});
    // Bool elements are stored in the width of an int, so the int pointers are granted and the
    // wider long pointer is not.
    EXPECT_NE(b.get_int_array(), nullptr);
    EXPECT_NE(b.get_uint_array(), nullptr);
    EXPECT_EQ(b.get_long_array(), nullptr);

    EqData l;
    fill(l, {~0UL});
    EXPECT_EQ(l.get_int_array(), nullptr);
    // The same bits seen as signed: all ones read as -1. The double pointer below is refused
    // although its elements are equally wide.
    EXPECT_EQ(l.get_long_array()[0], -1);
    EXPECT_EQ(l.get_ulong_array()[0], ~0UL);
    EXPECT_EQ(l.get_double_array(), nullptr);
}

TEST(EqDataNumericGetters, ReadByPosition)
{
    EqData d;
    fill(d, {10, 20, 30});
    // The second argument of get says how many entries of pos count, so the spare second entry is
    // ignored in the one-dimensional reads.
    int pos[2] = {2, 0};
    float f = -1;
    double v = -1;
    EXPECT_EQ(d.get(pos, 1, &f), 1);
    EXPECT_EQ(f, 30.0f);
    pos[0] = 3;
    // Three elements end at position 2. Unlike the converting getters, this read does not move a
    // bad position to the nearest element; it returns 0 and leaves the output alone.
    EXPECT_EQ(d.get(pos, 1, &v), 0);
    pos[0] = -1;
    EXPECT_EQ(d.get(pos, 1, &v), 0);
    pos[0] = 0;
    // The number of positions has to equal the number of dimensions, even when the first position
    // is valid.
    EXPECT_EQ(d.get(pos, 2, &v), 0);
    EXPECT_EQ(d.get(nullptr, 1, &v), 0);
    EXPECT_EQ(v, -1.0);  // untouched

    EqData u;
    fill(u, {4000000000u});
    EXPECT_EQ(u.get(pos, 1, &v), 1);
    EXPECT_EQ(v, 4000000000.0);  // unsigned

    EqData tds;
    tds.set(TDS{5, 1.25f, 0}, 0);
    EXPECT_EQ(tds.get(pos, 1, &v), 1);
    // For this type a read by position delivers the value 1.25, not the time 5.
    EXPECT_EQ(v, 1.25);

    EqData l;
    fill(l, {5L});
    // Long arrays are refused here, although get_long and the other converting getters can read
    // them.
    EXPECT_EQ(l.get(pos, 1, &v), 0);

    EqData m;
    const int dims[] = {3, 4};
    m.set_dimsd(dims, 2, nullptr, 0.0);
    // In a 3 by 4 array {2, 3} is the last element, so raising the first position to 3 below
    // leaves the array.
    const int at[] = {2, 3};
    m.set(at, 2, 11.5);
    int where[] = {2, 3};
    EXPECT_EQ(m.get(where, 2, &f), 1);
    EXPECT_EQ(f, 11.5f);
    where[0] = 3;
    EXPECT_EQ(m.get(where, 2, &f), 0);
    // Counted flat, position 3 would exist among the 12 elements, but one position cannot address
    // two dimensions.
    EXPECT_EQ(m.get(where, 1, &f), 0);
}

TEST(EqDataNumericLength, CountsAreCutAndRefused)
{
    EqData d;
    d.set_type(DATA_A_INT);
    EXPECT_EQ(d.length(300000), 1);
    // The request for 300000 was cut to the limit and still returned 1, so a caller has to read
    // the count back to learn what it got.
    EXPECT_EQ(d.length(), 262144);
    EXPECT_EQ(d.get_int(262143), 0);  // added elements are zero
    EXPECT_EQ(d.length(-1), 0);
    EXPECT_EQ(d.length(), 262144);

    EqData scalar;
    scalar.set(5);
    // A single value has no count to change; the call fails without turning it into an array.
    EXPECT_EQ(scalar.length(5), 0);
    EXPECT_EQ(scalar.type(), DATA_INT);

    const struct { int type; int count; } caps[] = {
        {DATA_A_DOUBLE, 131072}, {DATA_A_BOOL, 8192}, {DATA_A_XY, 8192}, {DATA_A_TDS, 2000},
        {DATA_A_USTR, 4000}, {DATA_A_XYZS, 1000}, {DATA_A_THUMBNAIL, 10000},
        {DATA_A_TS_INT, 8192}, {DATA_A_TS_USTR, 1000}, {DATA_KEYVAL, 1000},
        {DATA_A_TS_XML, 128}, {DATA_A_TS_GSPECTRUM, 64},
    };
    for (const auto& c : caps) {
        EqData a;
        a.set_type(c.type);
        // 1 << 30 lies above every limit in the table, so the count read back is the limit of that
        // type.
        EXPECT_EQ(a.length(1 << 30), 1) << EqData::type_string(c.type);
        EXPECT_EQ(a.length(), c.count) << EqData::type_string(c.type);
    }
}

TEST(EqDataNumericLength, RecordArraysGrowWithClearedElements)
{
    EqData d;
    // The text count of 2 covers the letter and its terminating zero. The cast is needed because
    // the field is a pointer to non-const char.
    d.set(USTR{1, 2, 3, 4, {2, const_cast<char*>("a")}}, 0);
    ASSERT_EQ(d.length(5), 1);
    EXPECT_EQ(d.length(), 5);
    // Added records must have a null text pointer; leftover bytes there would be taken for a text.
    EXPECT_EQ(d.get_ustr(4)->text.data, nullptr);
    EXPECT_EQ(d.get_ustr(4)->ival, 0);
    EXPECT_STREQ(d.get_ustr(0)->text.data, "a");
}

TEST(EqDataNumericLength, SpectrumGrowsWithZerosAndKeepsItsComment)
{
    EqData d;
    const float f[] = {1, 2, 3, 4};
    d.set("spectrum comment", 7L, 0, 1, 0, f, 4);
    // Growing from 4 to 10 must keep the four values, zero the other six and carry the comment
    // along, which the checks below verify one after another.
    ASSERT_EQ(d.length(10), 1);
    ASSERT_EQ(d.length(), 10);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d.get_float(i), f[i]);
    for (int i = 4; i < 10; ++i)
        EXPECT_EQ(d.get_float(i), 0.0f);
    char comment[80];
    EXPECT_STREQ(d.get_spec_comm(comment, sizeof comment), "spectrum comment");
    // Writing the new elements leaves the comment alone.
    d.set(9.0f, 9);
    EXPECT_STREQ(d.get_spec_comm(comment, sizeof comment), "spectrum comment");
    // Shrinking keeps the leading values and the header: element 1 is still 2 and the time is
    // still 7.
    EXPECT_EQ(d.length(2), 1);
    EXPECT_EQ(d.length(), 2);
    EXPECT_EQ(d.get_float(1), 2.0f);
    EXPECT_EQ(d.get_spectrum()->time, 7);
}

TEST(EqDataNumericLength, ImageXmlAndThumbnailsOnlyWithinTheirStorage)
{
    EqData image;
    IMH h{};
    unsigned char pixels[50] = {};
    image.set_image(pixels, 50, &h, kavro::PreserveTimestampAndEventId::yes);
    // More pixels than the 50 stored are refused outright, not cut to what is available; a smaller
    // count is accepted.
    EXPECT_EQ(image.length(100), 0);
    EXPECT_EQ(image.length(), 50);
    EXPECT_EQ(image.length(20), 1);
    EXPECT_EQ(image.length(), 20);

    EqData xml;
    xml.set_xml("abc");
    EXPECT_EQ(xml.length(2), 1);
    EXPECT_EQ(xml.length(), 2);

    // A copy holds exactly its thumbnails: a larger count is refused.
    EqData thumbs;
    // Writing at index 2 makes three thumbnails, so a count of 3 fits the copies below and 4 does
    // not.
    thumbs.set_thumbnail(THUMBNAIL{}, 2);
    const EqData copy(thumbs);
    EqData c(copy);
    EXPECT_EQ(c.length(3), 1);
    EXPECT_EQ(c.length(4), 0);
    EXPECT_EQ(c.length(), 3);
}

// A reply wrapped without copying holds exactly its elements; growing its count moves them
// into the object's own storage instead of exposing memory behind them.
TEST(EqDataNumericLength, LentArraysAreCopiedBeforeTheyGrow)
{
    int elements[3] = {4, 5, 6};
    EqDataBlock block{};
    block.data.type = DATA_A_INT;
    block.data.payload.a_int = {3, elements};
    EqData lent(&block, false);
    ASSERT_EQ(lent.length(6), 1);
    EXPECT_EQ(lent.length(), 6);
    // A different address shows that the elements moved. The three old values come along, the
    // added ones are zero, and the caller's array keeps its content.
    EXPECT_NE(lent.get_int_array(), elements);
    EXPECT_EQ(lent.get_int(2), 6);
    EXPECT_EQ(lent.get_int(5), 0);
    EXPECT_EQ(elements[2], 6);
}

TEST(EqDataNumericSetters, ElementsOfPlainArrays)
{
    EqData d;
    // Writing index 3 of an empty value creates an array of four elements, with 0 to 2 filled with
    // zeros.
    d.set(1.5, 3);
    EXPECT_EQ(d.type(), DATA_A_DOUBLE);
    EXPECT_EQ(d.length(), 4);
    EXPECT_EQ(d.get_double(3), 1.5);
    EXPECT_EQ(d.get_double(0), 0.0);

    // Each value type makes its own array type on an empty value.
    const struct { std::function<void(EqData&)> set; int type; } firsts[] = {
        {[](EqData& e) { e.set(true, 0); }, DATA_A_BOOL},
        {[](EqData& e) { e.set(short(1), 0); }, DATA_A_SHORT},
        {[](EqData& e) { e.set((unsigned short)1, 0); }, DATA_A_USHORT},
        {[](EqData& e) { e.set(1, 0); }, DATA_A_INT},
        {[](EqData& e) { e.set(1u, 0); }, DATA_A_UINT},
        {[](EqData& e) { e.set(1L, 0); }, DATA_A_LONG},
        {[](EqData& e) { e.set(1UL, 0); }, DATA_A_ULONG},
        {[](EqData& e) { e.set(1.0f, 0); }, DATA_A_FLOAT},
        {[](EqData& e) { e.set(1.0, 0); }, DATA_A_DOUBLE},
    };
    for (const auto& c : firsts) {
        EqData e;
        c.set(e);
        EXPECT_EQ(e.type(), c.type);
        EXPECT_EQ(e.get_int(0), 1);
    }

    // Floating values truncate into integer elements; out of range without undefined
    // behaviour.
    EqData i;
    // This first write creates a double array. Only after set_type makes it an int array does the
    // repeated write show the truncation from -7.9 to -7.
    i.set(-7.9, 0);
    i.set_type(DATA_A_INT);
    i.set(-7.9, 0);
    i.set(1e30, 1);
    EXPECT_EQ(i.get_int(0), -7);
    EXPECT_EQ(i.get_int(1), INT32_MIN);

    EqData b;
    b.set_type(DATA_A_BOOL);
    b.set(5, 0);
    // Read through the raw pointer to prove that the 5 was already turned into 1 when it was
    // stored, not just when a getter converts it.
    EXPECT_EQ(b.get_int_array()[0], 1);
}

TEST(EqDataNumericSetters, IndexAndTypeErrors)
{
    EqData b;
    b.set(true, 0);
    try {
        // A bool array holds at most 8192 elements, so 8191 is the last index. The message names
        // the type and the index, and the failed write leaves the count at 1.
        b.set(true, 8192);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), "Index out of range (A_BOOL): 8192");
    }
    EXPECT_EQ(b.length(), 1);
    EXPECT_THROW(b.set(true, -1), std::out_of_range);

    EqData s;
    s.set("text");
    try {
        // A wrong type raises kavro::Error, not std::out_of_range, and the string stays in place.
        s.set(2, 0);
        FAIL() << "no exception";
    } catch (const kavro::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid type for array set operation: STRING");
    }
    EXPECT_EQ(s.type(), DATA_STRING);

    EqData spectrum;
    const float f[8] = {};
    spectrum.set("c", 1L, 0, 1, 0, f, 8);
    // Indexed writes do not extend a spectrum: with 8 values index 10 throws, while index 7 is
    // written and the count stays 8. Growing takes an explicit length call.
    EXPECT_THROW(spectrum.set(5, 10), std::out_of_range);
    spectrum.set(5, 7);
    EXPECT_EQ(spectrum.get_float(7), 5.0f);
    EXPECT_EQ(spectrum.length(), 8);

    EqData a_double;
    a_double.set(1.0, 0);
    EXPECT_THROW(a_double.set(1.0, 131072), std::out_of_range);
    // The highest permitted index grows the array in one step from 1 element to its limit of
    // 131072.
    a_double.set(1.0, 131071);
    EXPECT_EQ(a_double.length(), 131072);
}

TEST(EqDataNumericSetters, ComponentsOfUstrAndRecordArrays)
{
    EqData u;
    u.set(USTR{1, 2, 3, 4, {2, const_cast<char*>("x")}});
    // On a single record the index picks a component: 3 is the time, where 7.9 is truncated to 7,
    // and 1 is the first float. Index 4 is past the numeric components and throws.
    u.set(7.9, 3);
    EXPECT_EQ(u.get_ustr()->time, 7);
    u.set(2.5f, 1);
    EXPECT_EQ(u.get_ustr()->f1, 2.5f);
    EXPECT_THROW(u.set(1.0, 4), std::out_of_range);

    EqData a;
    a.set_type(DATA_A_USTR);
    // The write creates the first record in an empty array, with a null text. The index 0 means
    // its integer component, as it does for the getters.
    a.set(42, 0);
    EXPECT_EQ(a.length(), 1);
    EXPECT_EQ(a.get_ustr(0)->ival, 42);
    EXPECT_EQ(a.get_ustr(0)->text.data, nullptr);
    // Index 2 sets the second float of record 0; it does not add records.
    a.set(3.5f, 2);
    EXPECT_EQ(a.get_float(2), 3.5f);
    // The whole array stays usable for element writes.
    a.set(1, 1.0f, 1.0f, 1L, "second", 1);
    EXPECT_EQ(a.get_ustr(0)->ival, 42);
    EXPECT_STREQ(a.get_ustr(1)->text.data, "second");

    EqData x;
    x.set_type(DATA_A_XYZS);
    x.set(9.25, 3);
    EXPECT_EQ(x.get_xyzs(0)->z, 9.25f);

    EqData image;
    IMH h{};
    unsigned char p[4] = {};
    image.set_image(p, 4, &h, kavro::PreserveTimestampAndEventId::yes);
    // A pixel keeps the low eight bits: 0x1ff is 511, and 511 - 256 = 255. Like a spectrum, an
    // image does not grow through writes, so index 4 of 4 pixels throws.
    image.set(0x1ff, 2);
    EXPECT_EQ(image.get_int(2), 0xff);
    EXPECT_THROW(image.set(1, 4), std::out_of_range);
}

} // namespace
