// EqData scalars, plain texts, header setters and get_value conversions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "client/eq_sample_blocks.h"
#include "kavro/eq_data.h"

using eq_test::SampleBlock;

namespace {

// Stores values in EqData and reads them back as type id, counts, text, header fields and
// converted numbers. Some tests fill an object through its setters; others wrap a SampleBlock's
// block with false as second argument, so that payloads of many types can be read without building
// them by hand. For conversions, a table row fills a fresh object and expect_conversion reads it
// once per target type. The tests share no objects, but within a test the order of calls often
// matters, because an earlier type or header value is what the next setter must clear or keep.
TEST(EqDataScalars, EachSetterGivesItsType)
{
    EqData d;
    d.set(true);
    EXPECT_EQ(d.type(), DATA_BOOL);
    EXPECT_EQ(d.set_bool(42), 1);
    EXPECT_EQ(d.get_value<int>(), 1);
    d.set_bool(0);
    EXPECT_EQ(d.get_value<int>(), 0);
    d.set(short(-5));
    EXPECT_EQ(d.type(), DATA_SHORT);
    d.set((unsigned short)5);
    EXPECT_EQ(d.type(), DATA_USHORT);
    d.set(5);
    EXPECT_EQ(d.type(), DATA_INT);
    d.set(5u);
    EXPECT_EQ(d.type(), DATA_UINT);
    d.set(5L);
    EXPECT_EQ(d.type(), DATA_LONG);
    d.set(5UL);
    EXPECT_EQ(d.type(), DATA_ULONG);
    d.set(5.0f);
    EXPECT_EQ(d.type(), DATA_FLOAT);
    d.set(5.0);
    EXPECT_EQ(d.type(), DATA_DOUBLE);
    // A scalar has length 1 but array length 0; for texts the two counts agree.
    EXPECT_EQ(d.length(), 1);
    EXPECT_EQ(d.array_length(), 0);
}

// The object first holds a copied spectrum, so the short overwrites a much larger payload.
// Anything left behind would show as a difference from a fresh object holding 7, or as a character
// array that is not null.
TEST(EqDataScalars, SettersClearTheWholePayload)
{
    SampleBlock sample(DATA_SPECTRUM, 1);
    EqData copy;
    const EqData source(sample.block(), false);
    copy.copy_from(&source);
    copy.set(short(7));
    EqData expected;
    expected.set(short(7));
    EXPECT_TRUE(copy.data_equal(expected));
    EXPECT_EQ(copy.get_char_array(), nullptr);
    EXPECT_EQ(copy.get_value<long>(), 7);
}

// The header is filled before the values on purpose: a setter that reset the whole object instead
// of the payload would lose the time, the event number or the error code.
TEST(EqDataScalars, SettersKeepTheHeader)
{
    EqData d;
    d.time(100, 5);
    d.mpnum(77);
    d.error(9);
    d.set(1.5);
    d.set("text");
    EXPECT_EQ(d.time(), 100);
    EXPECT_EQ(d.mpnum(), 77);
    EXPECT_EQ(d.error(), 9);
}

// get_value<T> of one stored value, for every target type.
struct Conversion {
    // Label for the failure trace, since rows share the same assertions.
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*store)(EqData&);
    // From here on the expected results, one per target type. Rows are initialised by position, so
    // reordering these members silently changes what each number in the table means.
    bool b;
    short s;
    unsigned short us;
    int i;
    unsigned int ui;
    long l;
    unsigned long ul;
    float f;
    double d;
};

void expect_conversion(const Conversion& c)
{
    SCOPED_TRACE(c.what);
    EqData d;
    c.store(d);
    EXPECT_EQ(d.get_value<bool>(), c.b);
    EXPECT_EQ(d.get_value<short>(), c.s);
    EXPECT_EQ(d.get_value<unsigned short>(), c.us);
    EXPECT_EQ(d.get_value<int>(), c.i);
    EXPECT_EQ(d.get_value<unsigned int>(), c.ui);
    EXPECT_EQ(d.get_value<long>(), c.l);
    EXPECT_EQ(d.get_value<unsigned long>(), c.ul);
    // NaN is unequal to itself, so an expected NaN needs isnan; EXPECT_EQ would fail even on the
    // right result.
    if (std::isnan(c.f))
        EXPECT_TRUE(std::isnan(d.get_value<float>()));
    else
        EXPECT_EQ(d.get_value<float>(), c.f);
    if (std::isnan(c.d))
        EXPECT_TRUE(std::isnan(d.get_value<double>()));
    else
        EXPECT_EQ(d.get_value<double>(), c.d);
}

TEST(EqDataScalars, GetValueConverts)
{
    constexpr long lmin = std::numeric_limits<long>::min();
    constexpr int imin = std::numeric_limits<int>::min();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Integers keep their low bits: 70000 is 65536 + 4464, so a short gets 4464, and -5 becomes
    // 65531 as unsigned short. Fractions are cut towards zero: -2.9 gives -2, then 65534. A
    // floating value too large for int gives the smallest int, and a short then gets 0, the low 16
    // bits of that number. Bool is true for anything nonzero, including 0.5 and NaN. A string
    // never converts, so "12" reads as 0 and false.
    const Conversion cases[] = {
        {"short -5", [](EqData& d) { d.set(short(-5)); },
         true, -5, 65531, -5, 4294967291u, -5, 18446744073709551611ul, -5.0f, -5.0},
        {"int 70000", [](EqData& d) { d.set(70000); },
         true, 4464, 4464, 70000, 70000, 70000, 70000, 70000.0f, 70000.0},
        {"uint 0xffffffff", [](EqData& d) { d.set(0xffffffffu); },
         true, -1, 65535, -1, 0xffffffffu, 0xffffffffL, 0xfffffffful, 4294967296.0f, 4294967295.0},
        {"ulong 2^64-1", [](EqData& d) { d.set(~0UL); },
         true, -1, 65535, -1, 0xffffffffu, -1, ~0UL, 18446744073709551616.0f, 18446744073709551616.0},
        {"double 2.9", [](EqData& d) { d.set(2.9); },
         true, 2, 2, 2, 2, 2, 2, 2.9f, 2.9},
        {"double -2.9", [](EqData& d) { d.set(-2.9); },
         true, -2, 65534, -2, 4294967294u, -2, 18446744073709551614ul, -2.9f, -2.9},
        {"double -1.0", [](EqData& d) { d.set(-1.0); },
         true, -1, 65535, -1, 4294967295u, -1, ~0UL, -1.0f, -1.0},
        {"double 3e9", [](EqData& d) { d.set(3e9); },
         true, 0, 0, imin, 3000000000u, 3000000000L, 3000000000ul, 3e9f, 3e9},
        {"double 1e19", [](EqData& d) { d.set(1e19); },
         true, 0, 0, imin, 0, lmin, 10000000000000000000ul, 1e19f, 1e19},
        {"double -1e30", [](EqData& d) { d.set(-1e30); },
         true, 0, 0, imin, 0, lmin, 0x8000000000000000ul, -1e30f, -1e30},
        {"float NaN", [](EqData& d) { d.set(std::numeric_limits<float>::quiet_NaN()); },
         true, 0, 0, imin, 0, lmin, 0, nanf, nan},
        {"float 0.5", [](EqData& d) { d.set(0.5f); },
         true, 0, 0, 0, 0, 0, 0, 0.5f, 0.5},
        {"bool", [](EqData& d) { d.set(true); },
         true, 1, 1, 1, 1, 1, 1, 1.0f, 1.0},
        {"long -2^40", [](EqData& d) { d.set(-(1L << 40)); },
         true, 0, 0, 0, 0, -(1L << 40), 0xffffff0000000000ul, -1099511627776.0f, -1099511627776.0},
        {"string", [](EqData& d) { d.set("12"); },
         false, 0, 0, 0, 0, 0, 0, 0.0f, 0.0},
    };
    for (const Conversion& c : cases)
        expect_conversion(c);
}

TEST(EqDataScalars, GetValueReadsTheFirstElementOfPlainArrays)
{
    for (int type : {DATA_A_INT, DATA_A_BOOL, DATA_A_UINT, DATA_A_SHORT, DATA_A_USHORT, DATA_A_LONG,
                     DATA_A_ULONG, DATA_A_FLOAT, DATA_A_DOUBLE}) {
        SampleBlock sample(type, 1);
        // Both 1.5 and the small integers are exact in float and double, so the comparisons need
        // no tolerance.
        const EqData d(sample.block(), false);
        // Samples hold 2 (integers; A_BOOL 1) or 1.5 (floating) first.
        const double first = type == DATA_A_BOOL ? 1 : type == DATA_A_FLOAT || type == DATA_A_DOUBLE ? 1.5 : 2;
        EXPECT_EQ(d.get_value<double>(), first) << EqData::type_string(type);
        EXPECT_EQ(d.get_value<float>(), float(first)) << EqData::type_string(type);
        EXPECT_TRUE(d.get_value<bool>()) << EqData::type_string(type);

        // The count is cleared through a_int whatever the array type, which relies on these
        // payloads keeping their count in the same place. The object reads the block itself, not a
        // copy, so it sees the change; the old first element is still in memory and must not be
        // returned.
        sample.block()->data.payload.a_int.count = 0;
        EXPECT_EQ(d.get_value<double>(), 0) << "empty " << EqData::type_string(type);
    }
    // Records, texts, bytes and multi-dimensional arrays have no plain first number, so they read
    // as 0 and false even though the samples are filled.
    for (int type : {DATA_A_XY, DATA_A_TDS, DATA_STRING, DATA_A_BYTE, DATA_MDA_FLOAT, DATA_A_TS_INT,
                     DATA_IIII, DATA_STRUCTURE, DATA_NULL}) {
        SampleBlock sample(type, 1);
        EXPECT_EQ(EqData(sample.block(), false).get_value<double>(), 0) << EqData::type_string(type);
        EXPECT_FALSE(EqData(sample.block(), false).get_value<bool>()) << EqData::type_string(type);
    }
}

// Counts include the closing zero. 79 characters make a count of 80 and still fit a STRING; one
// more turns it into a TEXT. The count stops at 0x100000, so 0xfffff characters are kept whole,
// 0x100000 lose one and 0x100005 lose six.
TEST(EqDataText, StoresStringOrText)
{
    struct Case {
        std::size_t characters;
        int type;
        int count;
    };
    const Case cases[] = {
        {0, DATA_STRING, 1},       {3, DATA_STRING, 4},           {79, DATA_STRING, 80},
        {80, DATA_TEXT, 81},       {5000, DATA_TEXT, 5001},       {0xfffff, DATA_TEXT, 0x100000},
        {0x100000, DATA_TEXT, 0x100000}, {0x100005, DATA_TEXT, 0x100000},
    };
    for (const Case& c : cases) {
        std::string text(c.characters, 'x');
        // A running alphabet makes a shifted or misplaced copy visible, which a text of equal
        // characters would hide.
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = char('a' + i % 26);
        EqData d;
        d.set(tovel::string_view(text));
        EXPECT_EQ(d.type(), c.type) << c.characters;
        EXPECT_EQ(d.array_length(), c.count) << c.characters;
        EXPECT_EQ(d.length(), c.count) << c.characters;
        EXPECT_EQ(d.get_string_view(), tovel::string_view(text).substr(0, std::size_t(c.count) - 1));
        EXPECT_EQ(d.get_char_array()[c.count - 1], '\0');
    }
}

// 100 characters force a TEXT. The short text after it keeps that type with a count of 4, and a
// number stored in between is what brings STRING back.
TEST(EqDataText, TextNeverTurnsBackIntoString)
{
    EqData d;
    d.set(std::string(100, 't').c_str());
    d.set("abc");
    EXPECT_EQ(d.type(), DATA_TEXT);
    EXPECT_EQ(d.array_length(), 4);
    EXPECT_STREQ(d.get_char_array(), "abc");

    d.set(7);
    d.set("abc");
    EXPECT_EQ(d.type(), DATA_STRING);
}

TEST(EqDataText, NullAndEmbeddedZeros)
{
    EqData d;
    // A null pointer is stored as an empty text: a count of 1 for the closing zero alone.
    d.set(static_cast<const char*>(nullptr));
    EXPECT_EQ(d.type(), DATA_STRING);
    EXPECT_EQ(d.array_length(), 1);
    EXPECT_TRUE(d.get_string_view().empty());

    // There is no closing zero here, so the length must be passed. The zero in the middle counts
    // as a character, giving 3 + 1 = 4.
    const char bytes[] = {'a', '\0', 'b'};
    d.set(tovel::string_view(bytes, 3));
    EXPECT_EQ(d.array_length(), 4);
    EXPECT_EQ(d.get_string_view(), tovel::string_view(bytes, 3));
}

// The source view refers to the text being replaced, so the setter must not clear or free it
// before copying. The second call also moves the text four characters forward within the object.
TEST(EqDataText, OwnViewStoresTheSameText)
{
    EqData d;
    d.set("the same text");
    d.set(d.get_string_view());
    EXPECT_EQ(d.get_string_view(), "the same text");
    d.set(d.get_string_view().substr(4));
    EXPECT_EQ(d.get_string_view(), "same text");
}

TEST(EqDataText, CharArrayAndViewByType)
{
    SampleBlock ustr(DATA_USTR, 1);
    EXPECT_EQ(EqData(ustr.block(), false).get_string_view(), "ustr 6");
    EXPECT_STREQ(EqData(ustr.block(), false).get_char_array(), "ustr 6");
    SampleBlock xml(DATA_XML, 1);
    EXPECT_EQ(EqData(xml.block(), false).get_string_view(), "<xml>1</xml>");
    SampleBlock bytes(DATA_A_BYTE, 1);
    // These compare addresses, not contents: bytes and pixels are handed out in place.
    EXPECT_EQ(EqData(bytes.block(), false).get_char_array(),
              reinterpret_cast<char*>(bytes.block()->data.payload.a_byte.bytes.data));
    SampleBlock image(DATA_IMAGE, 1);
    EXPECT_EQ(EqData(image.block(), false).get_char_array(),
              reinterpret_cast<char*>(image.block()->data.payload.image.pixels.data));
    for (int type : {DATA_INT, DATA_A_FLOAT, DATA_SPECTRUM, DATA_A_TS_STRING, DATA_XYZS}) {
        SampleBlock other(type, 1);
        EXPECT_EQ(EqData(other.block(), false).get_char_array(), nullptr) << EqData::type_string(type);
        EXPECT_TRUE(EqData(other.block(), false).get_string_view().empty()) << EqData::type_string(type);
    }
    // The text pointer stays set; the count alone makes the view empty.
    ustr.block()->data.payload.ustr.text.count = 0;
    EXPECT_TRUE(EqData(ustr.block(), false).get_string_view().empty());
}

TEST(EqDataHeader, TimeSetters)
{
    EqData d;
    const long before = kavro::Timestamp::now().to_time_t();
    // Zero seconds stands for the current time, cut to whole seconds, hence the bounds in seconds
    // and the check for no fraction.
    d.time(0L);
    EXPECT_GE(d.time(), before);
    EXPECT_LE(d.time(), kavro::Timestamp::now().to_time_t());
    EXPECT_EQ(d.get_timestamp().nanoseconds_since_epoch() % 1000000000, 0);

    d.time(100, 5);
    long seconds = 0;
    int microseconds = 0;
    d.time(&seconds, &microseconds);
    EXPECT_EQ(seconds, 100);
    EXPECT_EQ(microseconds, 5);
    // 100 s and 5 µs are 100000000000 + 5000 ns.
    EXPECT_EQ(d.get_timestamp(), kavro::Timestamp::from_nanoseconds(100000005000));

    d.time(200);
    d.time(&seconds, &microseconds);
    EXPECT_EQ(microseconds, 0);

    const kavro::Timestamp t0 = kavro::Timestamp::now();
    // Zero seconds again means now, this time with its microseconds, and the 5 is not used. The
    // stored time drops the nanoseconds, so it may lie just under t0; the added 1000 allows for
    // that.
    d.time(0, 5);
    const kavro::Timestamp t1 = kavro::Timestamp::now();
    EXPECT_GE(d.get_timestamp() + 1000, t0);
    EXPECT_LE(d.get_timestamp(), t1);
}

TEST(EqDataHeader, TimestampAndEventId)
{
    EqData d;
    d.set_timestamp(kavro::Timestamp::from_nanoseconds(1234567890123456789));
    EXPECT_EQ(d.time(), 1234567890);
    // The header keeps microseconds, so the last 789 ns are cut off, not rounded.
    EXPECT_EQ(d.get_timestamp(), kavro::Timestamp::from_nanoseconds(1234567890123456000));

    d.set_event_id(kavro::EventId(0x123456789abcdef0));
    // Event id and mpnum are two views of one 64-bit value; a negative number must survive the way
    // back too.
    EXPECT_EQ(d.mpnum(), 0x123456789abcdef0);
    d.mpnum(-2);
    EXPECT_EQ(d.get_event_id(), kavro::EventId(-2));
}

TEST(EqDataHeader, SetTypePreparesEmptyPayloads)
{
    EqData d;
    // One object runs through all types without being reset, so leftovers of the previous type
    // would make it differ from the fresh one.
    for (int type : eq_test::all_type_ids()) {
        d.set_type(type);
        EXPECT_EQ(d.type(), type);
        EXPECT_EQ(d.array_length(), 0) << EqData::type_string(type);
        EqData fresh;
        fresh.set_type(type);
        EXPECT_TRUE(d.data_equal(fresh)) << EqData::type_string(type);
    }
    // An id with no payload behind it is still kept as given and counts as length 1.
    d.set_type(5);
    EXPECT_EQ(d.type(), 5);
    EXPECT_EQ(d.length(), 1);
    d.init();
    EXPECT_EQ(d.type(), DATA_NULL);
}

} // namespace
