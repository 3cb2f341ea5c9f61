// EqData record access: fixed records, "USTR" and its value form, record arrays, spectra,
// "XML" and "A_BYTE".

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "error_text.h"
#include "kavro/Error.h"
#include "kavro/Timestamp.h"
#include "kavro/eq_data.h"

namespace {

// The count includes the closing zero, so "gs" gives 3. Nothing is copied: the result points at
// the caller's characters, which must live until the store has read them. The cast only fits the
// field's type.
Counted<char> text_of(const char* s)
{
    return {uint32_t(std::strlen(s) + 1), const_cast<char*>(s)};
}

TEST(EqDataRecords, FixedRecordsUnpack)
{
    EqData d;
    d.set(1000L, 2.5f, (unsigned char)7);
    long t = 0;
    float v = 0;
    unsigned char s = 0;
    EXPECT_EQ(d.get_tds(&t, &v, &s), 1);
    EXPECT_EQ(t, 1000);
    EXPECT_EQ(v, 2.5f);
    EXPECT_EQ(s, 7);
    EXPECT_EQ(d.get_tds()->time, 1000);

    // This store replaces the TDS record with an XY one. The TDS getters then report 0 or null,
    // and t, set to -1 beforehand, shows that a refused read leaves its outputs as they were.
    d.set(1.0f, 2.0f);
    t = -1;
    EXPECT_EQ(d.get_tds(&t, &v, &s), 0);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(d.get_tds(), nullptr);
    float x = 0, y = 0;
    EXPECT_EQ(d.get_xy(&x, &y), 1);
    EXPECT_EQ(y, 2.0f);

    d.set(TTII{-5, 6, 7, 8});
    long t1 = 0, t2 = 0;
    int i1 = 0, i2 = 0;
    EXPECT_EQ(d.get_ttii(&t1, &t2, &i1, &i2), 1);
    EXPECT_EQ(t1, -5);
    EXPECT_EQ(i2, 8);

    // A record passed from the payload itself survives the store.
    d.set(4, 1.5f, 2.5f, 3.5f);
    // The argument is a reference into the payload being replaced, so the store has to take the
    // values before it gives up the old record.
    d.set(*d.get_ifff());
    EXPECT_EQ(d.get_ifff()->f3, 3.5f);
}

TEST(EqDataRecords, FirstFourArrayElementsAsRecords)
{
    EqData f;
    // Writing at index length() appends. The length is 0 for a new EqData, so 1.9 lands in element
    // 0 and 4.5 in element 3.
    for (float v : {1.9f, 2.5f, 3.5f, 4.5f})
        f.set(v, f.length());
    int i = 0, i2 = 0, i3 = 0, i4 = 0;
    float f1 = 0, f2 = 0, f3 = 0;
    // The integer members are cut toward zero, not rounded: 1.9 gives 1, and in the IIII read
    // below 2.5 gives 2 and 4.5 gives 4.
    EXPECT_EQ(f.get_ifff(&i, &f1, &f2, &f3), 1);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(f3, 4.5f);
    EXPECT_EQ(f.get_iiii(&i, &i2, &i3, &i4), 1);
    EXPECT_EQ(i2, 2);
    EXPECT_EQ(i4, 4);

    EqData n;
    for (int v : {-1, 2, 3, 4})
        n.set(v, n.length());
    long t1 = 0, t2 = 0;
    // The same four ints fill different layouts by position: TTII takes -1 and 2 as times and 3
    // and 4 as integers, IFFF takes -1 as its integer and 2, 3, 4 as floats.
    EXPECT_EQ(n.get_ttii(&t1, &t2, &i, &i2), 1);
    EXPECT_EQ(t1, -1);
    EXPECT_EQ(t2, 2);
    EXPECT_EQ(n.get_ifff(&i, &f1, &f2, &f3), 1);
    EXPECT_EQ(f1, 2.0f);

    EqData d;
    // The value 1e300 fits neither target. A plain C++ cast of it to int is undefined, so the
    // expected results, infinity as float and INT32_MIN as int, are behaviour that the getters
    // have to provide themselves.
    for (double v : {-2.9, 1e300, 1.0, 2.0})
        d.set(v, d.length());
    EXPECT_EQ(d.get_ifff(&i, &f1, &f2, &f3), 1);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(f1, std::numeric_limits<float>::infinity());
    EXPECT_EQ(d.get_iiii(&i, &i2, &i3, &i4), 1);
    EXPECT_EQ(i2, INT32_MIN);

    // Fewer than four elements: nothing is read or written.
    EqData short_array;
    for (float v : {1.0f, 2.0f, 3.0f})
        short_array.set(v, short_array.length());
    // The value 99 is in none of the elements, so even a partly filled record would show up in i
    // or f1.
    i = 99;
    f1 = 99;
    EXPECT_EQ(short_array.get_iiii(&i, &i2, &i3, &i4), 0);
    EXPECT_EQ(short_array.get_ifff(&i, &f1, &f2, &f3), 0);
    EXPECT_EQ(short_array.get_ttii(&t1, &t2, &i, &i2), 0);
    EXPECT_EQ(i, 99);
    EXPECT_EQ(f1, 99.0f);
}

TEST(EqDataRecords, UstrKeepsAtMost79Characters)
{
    const std::string long_text(100, 'u');
    EqData d;
    // The text has 100 characters and a count of 101. The store keeps 79 and adds a zero, which
    // makes the length 80, since the length of a USTR counts its text including the zero.
    d.set(USTR{1, 2.5f, 3.5f, 4, text_of(long_text.c_str())});
    EXPECT_EQ(d.type(), DATA_USTR);
    EXPECT_EQ(d.length(), 80);
    EXPECT_EQ(std::string(d.get_ustr()->text.data), long_text.substr(0, 79));

    // A null text with count 0 is stored as an empty string of length 1, so readers of a single
    // USTR get a usable pointer.
    d.set(USTR{1, 2, 3, 4, {0, nullptr}});
    EXPECT_STREQ(d.get_ustr()->text.data, "");
    EXPECT_EQ(d.length(), 1);

    // Its own text stored again.
    d.set(USTR{5, 6, 7, 8, text_of("again")});
    // Both the record and its text lie in the payload that this call replaces. Releasing either
    // before copying would lose "again" or the 5.
    d.set(*d.get_ustr());
    EXPECT_STREQ(d.get_ustr()->text.data, "again");
    EXPECT_EQ(d.get_ustr()->ival, 5);
}

TEST(EqDataRecords, UniversalStringRoundTrip)
{
    kavro::UniversalString u;
    u.integer = -3;
    u.float1 = 1.25f;
    u.float2 = -2.5f;
    // The stamp is one nanosecond short of the next second. The stored time has whole seconds and
    // drops the fraction, so 1700000000 is expected and rounding up to 1700000001 would fail.
    u.timestamp = kavro::Timestamp::from_nanoseconds(1700000000999999999);
    u.text = "value";
    EqData d;
    d.set(u);
    const kavro::UniversalString back = d.get_universal_string();
    EXPECT_EQ(back.integer, -3);
    EXPECT_EQ(back.float2, -2.5f);
    EXPECT_EQ(back.timestamp, kavro::Timestamp(1700000000L));  // whole seconds
    EXPECT_EQ(back.text, "value");

    // Storing at an index turns the single record into an array of three. Its old content does not
    // move to element 0: elements 0 and 1 start out cleared, which the read without an index
    // shows.
    d.set(u, 2);
    EXPECT_EQ(d.type(), DATA_A_USTR);
    EXPECT_EQ(d.get_universal_string(2).text, "value");
    EXPECT_EQ(d.get_universal_string().text, "");  // element 0, cleared
    // Index 3 equals the length and is the first one refused. This getter throws, unlike get_ustr,
    // which answers a bad index with null or 0.
    EXPECT_EQ(message_of([&] { d.get_universal_string(3); }), "Index out of range (A_USTR): 3");
    EXPECT_THROW(d.set(u, 4000), std::out_of_range);

    EqData empty;
    // An array without elements has no element 0 to fall back on, so the read without an index
    // fails with a message of its own.
    empty.set_type(DATA_A_USTR);
    EXPECT_EQ(message_of([&] { empty.get_universal_string(); }),
              "Unable to retrieve universal string from A_USTR of length 0");
    EqData number;
    // The indexed read insists on an A_USTR before it looks at the index, and its message names
    // the type it found.
    number.set(1);
    EXPECT_EQ(message_of([&] { number.get_universal_string(0); }), "Data type is not A_USTR: INT");

    // A text without a zero within its stored count gives exactly that count.
    char raw[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    EqDataBlock block{};
    block.data.type = DATA_USTR;
    block.data.payload.ustr = USTR{1, 0, 0, 0, {3, raw}};
    const EqData lent(&block, false);
    EXPECT_EQ(lent.get_universal_string().text, "abc");
}

TEST(EqDataRecords, UstrElements)
{
    EqData d;
    // Writing at index 5 creates the five elements before it as well. These have a null text, not
    // an empty string, so code that walks the array must expect null.
    d.set(USTR{9, 1, 2, 3, text_of("fifth")}, 5);
    ASSERT_EQ(d.length(), 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(d.get_ustr(i)->ival, 0);
        EXPECT_EQ(d.get_ustr(i)->text.data, nullptr);
        EXPECT_EQ(d.get_ustr(i)->text.count, 0u);
    }
    int i1 = 0;
    float f1 = 0, f2 = 0;
    long t = 0;
    char* text = nullptr;
    EXPECT_EQ(d.get_ustr(&i1, &f1, &f2, &t, &text, 5), 1);
    EXPECT_EQ(i1, 9);
    EXPECT_EQ(t, 3);
    EXPECT_STREQ(text, "fifth");
    EXPECT_EQ(d.get_ustr(&i1, &f1, &f2, &t, &text, 6), 0);
    EXPECT_EQ(d.get_ustr(6), nullptr);

    // The record's count bounds the text; 79 characters at most.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The stored copy gets its own closing zero: two of the four characters are taken, and the
    // result still reads as the C string "ab".
    d.set(USTR{1, 0, 0, 0, {2, unterminated}}, 0);
    EXPECT_STREQ(d.get_ustr(0)->text.data, "ab");
    const std::string long_text(120, 'x');
    d.set(1, 0, 0, 0L, long_text, 1);
    // Of 120 characters 79 remain, and the element's count is 80 because it includes the zero.
    EXPECT_EQ(std::strlen(d.get_ustr(1)->text.data), 79u);
    EXPECT_EQ(d.get_ustr(1)->text.count, 80u);
    // Elements written earlier keep their own texts.
    EXPECT_STREQ(d.get_ustr(5)->text.data, "fifth");

    // An element copied from another element of the same array.
    d.set(*d.get_ustr(5), 2);
    EXPECT_STREQ(d.get_ustr(2)->text.data, "fifth");

    // A stored count above the text buffer is lowered to it when read.
    char lent_text[200] = "lent";
    USTR element{1, 0, 0, 0, {200, lent_text}};
    EqDataBlock block{};
    block.data.type = DATA_A_USTR;
    block.data.payload.a_ustr = {1, &element};
    const EqData lent(&block, false);
    // The getter writes the lowered count back into the element, which is still the caller's own
    // memory, although the EqData is const. After the read the local element itself says 80
    // instead of 200.
    EXPECT_EQ(lent.get_ustr(&i1, &f1, &f2, &t, &text, 0), 1);
    EXPECT_EQ(element.text.count, 80u);
}

TEST(EqDataRecords, XyzsElementsKeepAtMost63Characters)
{
    const std::string long_text(70, 'z');
    EqData d;
    // XYZS texts have a shorter limit than USTR texts: 70 characters become 63, plus the zero for
    // a count of 64.
    d.set_xyzs(1, 0, 0, 0, long_text.c_str(), 0);
    EXPECT_EQ(d.type(), DATA_A_XYZS);
    EXPECT_EQ(std::string(d.get_xyzs(0)->location.data), long_text.substr(0, 63));
    EXPECT_EQ(d.get_xyzs(0)->location.count, 64u);
    // A null text given to the setter is stored as "", while elements that only came about by
    // growing, such as 1 and 2 here, keep a null pointer.
    d.set_xyzs(2, 1, 2, 3, nullptr, 3);
    EXPECT_STREQ(d.get_xyzs(3)->location.data, "");
    EXPECT_EQ(d.get_xyzs(1)->location.data, nullptr);

    // The location of a record is read within its count.
    char unterminated[4] = {'l', 'o', 'c', 'x'};
    d.set(XYZS{5, 1, 2, 3, {3, unterminated}}, 1);
    int integer = 0;
    float x = 0, y = 0, z = 0;
    char* text = nullptr;
    EXPECT_EQ(d.get_xyzs(&integer, &x, &y, &z, &text, 1), 1);
    EXPECT_EQ(integer, 5);
    EXPECT_EQ(z, 3.0f);
    EXPECT_STREQ(text, "loc");

    EqData empty;
    // The index is checked before anything is converted, so the refused call leaves the EqData
    // without data instead of as an empty A_XYZS.
    EXPECT_EQ(message_of([&] { empty.set_xyzs(0, 0, 0, 0, "", 1000); }), "Index out of range (A_XYZS): 1000");
    EXPECT_EQ(empty.type(), DATA_NULL);
}

TEST(EqDataRecords, TdsAndXyElements)
{
    EqData d;
    EXPECT_EQ(message_of([&] { d.set(XY{1, 2}, 8192); }), "Index out of range (A_XY): 8192");
    EXPECT_EQ(message_of([&] { d.set(TDS{1, 2, 3}, -1); }), "Index out of range (A_TDS): -1");
    EXPECT_EQ(d.type(), DATA_NULL);

    // Index 8191 is the last one allowed and gives the full 8192 elements in a single step.
    d.set(1.0f, 2.0f, 8191);
    EXPECT_EQ(d.length(), 8192);
    EXPECT_EQ(d.get_xy(-1), nullptr);
    EXPECT_EQ(d.get_xy(8192), nullptr);
    float x = 0, y = 0;
    EXPECT_EQ(d.get_xy(&x, &y, 8191), 1);
    EXPECT_EQ(y, 2.0f);

    // A record of another kind starts a new array. The length becomes 2, from index 1, and nothing
    // of the 8192 XY elements remains.
    d.set(5L, 1.5f, (unsigned char)2, 1);
    EXPECT_EQ(d.type(), DATA_A_TDS);
    EXPECT_EQ(d.length(), 2);
    long t = 0;
    float v = 0;
    unsigned char s = 0;
    EXPECT_EQ(d.get_tds(&t, &v, &s, 1), 1);
    EXPECT_EQ(t, 5);
    EXPECT_EQ(d.get_tds(&t, &v, &s, 2), 0);
    EXPECT_EQ(d.get_tds(0)->time, 0);
}

TEST(EqDataRecords, SpectrumStore)
{
    const std::string comment(100, 'c');
    // These 7340032 values exceed what a spectrum holds, and the store cuts them to 6291456
    // (0x600000) without an error.
    std::vector<float> data(0x700000, 1.5f);
    EqData d;
    // The stamp's own clock: time() may still show the previous second just after it.
    const long before = long(kavro::Timestamp::now().to_time_t());
    d.set(comment.c_str(), 0L, 1.0f, 0.5f, 3u, data.data(), int(data.size()));
    const long after = long(kavro::Timestamp::now().to_time_t());
    ASSERT_EQ(d.type(), DATA_SPECTRUM);
    EXPECT_EQ(d.length(), 0x600000);
    EXPECT_EQ(d.get_float(0x5fffff), 1.5f);
    EXPECT_EQ(d.string_length(0), 80);
    char buffer[100];
    EXPECT_EQ(std::string(d.get_spec_comm(buffer, sizeof buffer)), comment.substr(0, 79));
    // The time passed was 0, which makes the store put in the current time. The clock readings
    // around the call give the bounds, as the exact second cannot be known.
    EXPECT_GE(d.get_spectrum()->time, before);
    EXPECT_LE(d.get_spectrum()->time, after);

    // Without a data pointer the three channels are filled with zeros. A time other than 0 is kept
    // as given.
    d.set("six ch", 5L, 0, 1, 0, nullptr, 3);
    EXPECT_EQ(d.length(), 3);
    EXPECT_EQ(d.get_float(2), 0.0f);
    EXPECT_EQ(d.get_spectrum()->time, 5);
    char small[4];
    // A buffer of four takes three characters and the zero. Without a buffer the getter hands out
    // the full stored comment.
    EXPECT_STREQ(d.get_spec_comm(small, sizeof small), "six");
    EXPECT_STREQ(d.get_spec_comm(nullptr, 0), "six ch");

    // A negative count changes nothing.
    d.set("other", 9L, 0, 1, 0, nullptr, -1);
    EXPECT_EQ(d.get_spectrum()->time, 5);
    EXPECT_EQ(d.length(), 3);

    // Its own data and comment stored again.
    d.set(1.0f, 0);
    d.set(2.0f, 1);
    d.set(d.get_spec_comm(nullptr, 0), 6L, 0, 1, 0, d.get_float_array(), 2);
    EXPECT_EQ(d.length(), 2);
    EXPECT_EQ(d.get_float(1), 2.0f);
    EXPECT_STREQ(d.get_spec_comm(nullptr, 0), "six ch");

    char* c = nullptr;
    int comment_count = 0, count = 0;
    long time = 0;
    float start = 0, increment = 0;
    unsigned status = 0;
    float* floats = nullptr;
    EXPECT_EQ(d.get_spectrum(&c, &comment_count, &time, &start, &increment, &status, &floats, &count), 1);
    // The comment count includes the zero: six characters of "six ch" give 7.
    EXPECT_EQ(comment_count, 7);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(floats, d.get_float_array());

    // A plain spectrum has no id of its own, so the id is kept in its status and overwrites what
    // was there.
    EXPECT_EQ(d.set_spec_id(42), 1);
    unsigned id = 0;
    EXPECT_EQ(d.get_spec_id(&id), 1);
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(d.get_spectrum()->status, 42u);
    EXPECT_EQ(d.get_spec_extras(0, nullptr, nullptr), 0);

    EqData a;
    a.set(1.0f, 0);
    EXPECT_EQ(a.get_spectrum(&c, &comment_count, &time, &start, &increment, &status, &floats, &count), 0);
    EXPECT_EQ(a.get_spec_comm(buffer, sizeof buffer), nullptr);
}

TEST(EqDataRecords, GspectrumStatisticsAndGroups)
{
    GSPECTRUM g{};
    g.id = 7;
    g.groups = 2;
    g.group_size = 3;
    g.group_increment = 0.25f;
    g.time = 11;
    g.stat_mask = 0x5;
    for (int i = 0; i < 24; ++i)
        g.statistics[i] = float(i);
    for (int i = 0; i < 8; ++i)
        g.timing[i] = 100 + i;
    float data[6] = {1, 2, 3, 4, 5, 6};
    g.data = {6, data};
    g.comment = text_of("gs");

    EqData d;
    d.set(g);
    EXPECT_EQ(d.type(), DATA_GSPECTRUM);
    // The return value tells the kinds apart: 2 for a GSPECTRUM, 1 for a SPECTRUM and 0 for other
    // data. Null is accepted for outputs that are not wanted.
    EXPECT_EQ(d.get_spectrum(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    unsigned mask = 0;
    float stats[32];
    // The record has 24 statistics, but the getter fills 32 places, so callers must provide room
    // for 32. The 99s prove that the last eight are really written as zeros.
    std::fill(std::begin(stats), std::end(stats), 99.0f);
    EXPECT_EQ(d.get_spec_statistics(&mask, stats), 1);
    EXPECT_EQ(mask, 5u);
    EXPECT_EQ(stats[23], 23.0f);
    for (int i = 24; i < 32; ++i)
        EXPECT_EQ(stats[i], 0.0f);
    int timing[8] = {};
    EXPECT_EQ(d.get_spec_extras(1, timing, nullptr), 1);
    EXPECT_EQ(timing[7], 107);
    int groups = 0, size = 0;
    float increment = 0;
    EXPECT_EQ(d.get_spec_groups(&groups, &size, &increment), 1);
    EXPECT_EQ(size, 3);
    unsigned id = 0;
    EXPECT_EQ(d.get_spec_id(&id), 1);
    EXPECT_EQ(id, 7u);

    // The plain store clears what an earlier spectrum had.
    d.set(1u, 1, 1, 1.0f, "again", 3L, 0, 1, 0, data, 6);
    EXPECT_EQ(d.get_spec_statistics(&mask, stats), 1);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(stats[23], 0.0f);
    EXPECT_EQ(d.get_spec_extras(1, timing, nullptr), 1);
    EXPECT_EQ(timing[7], 0);

    EXPECT_EQ(d.set_spec_statistics(3, g.statistics), 1);
    EXPECT_EQ(d.set_spec_groups(4, 5, 0.5f), 1);
    EXPECT_EQ(d.get_gspectrum()->group_size, 5);

    EqData s;
    s.set("s", 1L, 0, 1, 0, data, 2);
    // Statistics and groups belong to a GSPECTRUM; for a plain spectrum both the getter and the
    // setter return 0.
    EXPECT_EQ(s.get_spec_statistics(&mask, stats), 0);
    EXPECT_EQ(s.set_spec_groups(1, 1, 1), 0);
}

TEST(EqDataRecords, XmlText)
{
    EqData d;
    // The length counts the closing zero, so an empty text has length 1 and the four characters of
    // "<a/>" have length 5.
    d.set_xml(std::string());
    EXPECT_EQ(d.type(), DATA_XML);
    EXPECT_EQ(d.length(), 1);
    EXPECT_STREQ(d.get_xml(), "");
    d.set_xml("<a/>");
    EXPECT_EQ(d.length(), 5);
    EXPECT_STREQ(d.get_xml(), "<a/>");
    d.set(1);
    EXPECT_EQ(d.get_xml(), nullptr);
}

TEST(EqDataRecords, ByteArrays)
{
    std::vector<unsigned char> pixels(640 * 480, 3);
    EqData d;
    d.set_byte(640, 480, 1, 2, 2, pixels.data());
    EXPECT_EQ(d.length(), 307200);
    int x = 0, y = 0, xo = 0, yo = 0, option = 0;
    unsigned char* bytes = nullptr;
    EXPECT_EQ(d.get_byte(&x, &y, &xo, &yo, &option, &bytes), 1);
    EXPECT_EQ(y, 480);
    EXPECT_EQ(yo, 2);
    EXPECT_EQ(option, 2);
    EXPECT_EQ(d.get_byte(307199), 3);
    // An index past the end yields 0 without an error, which a caller cannot tell from a stored
    // zero byte.
    EXPECT_EQ(d.get_byte(307200), 0);

    const unsigned char ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 255};
    // The form without a shape stores one row, 10 by 1, and resets the option of 2 left by the
    // image before it.
    d.set_byte(10, ten);
    EXPECT_EQ(d.get_byte(&x, &y, &xo, &yo, &option, &bytes), 1);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 1);
    EXPECT_EQ(option, 0);
    EXPECT_EQ(d.get_byte(9), 255);
    int count = 0;
    EXPECT_EQ(d.get_byte(&count, &bytes), 1);
    EXPECT_EQ(count, 10);

    // A negative dimension changes nothing, even when the product is positive.
    const auto shape_of = [](const EqData& data) {
        std::vector<int> shape(6, 0);
        int ndim = 0;
        data.get_dims(shape.data(), &ndim, nullptr, 0);
        shape.resize(std::size_t(ndim));
        return shape;
    };
    d.set_byte(5, 2, 0, 0, 2, ten);
    // The products are -15, 12 and 0. A check of the product alone would let the last two pass, so
    // the sign of each dimension has to be tested.
    for (const auto& dims : {std::pair<int, int>{-3, 5}, {-3, -4}, {0, -1}}) {
        SCOPED_TRACE(std::to_string(dims.first) + " x " + std::to_string(dims.second));
        d.set_byte(dims.first, dims.second, 7, 8, 1, ten);
        EXPECT_EQ(d.get_byte(&x, &y, &xo, &yo, &option, &bytes), 1);
        EXPECT_EQ(std::vector<int>({x, y, xo, option}), std::vector<int>({5, 2, 0, 2}));
        EXPECT_EQ(d.length(), 10);
        EXPECT_EQ(shape_of(d), std::vector<int>({5, 2}));
    }
    EqData fresh;
    fresh.set_byte(-3, -4, 0, 0, 0, ten);
    EXPECT_EQ(fresh.type(), DATA_NULL);

    // A product beyond int is cut, and without bytes the array holds zeros.
    d.set_byte(100000, 100000, 0, 0, 0, nullptr);
    // The product is 10000000000, and the store keeps 33554432 bytes of it.
    EXPECT_EQ(d.length(), 0x2000000);
    EXPECT_EQ(d.get_byte(0x1ffffff), 0);

    EqData other;
    other.set(1);
    EXPECT_EQ(other.get_byte(&count, &bytes), 0);
}

} // namespace
