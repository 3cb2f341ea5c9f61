// EqData time-stamped arrays: elements written and read with their time and status, the
// capacities, and the bounds of the caller's buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kavro/eq_data.h"

namespace {

// Writes elements through EqData's time-stamped writers, reads them back and compares values,
// headers, types and lengths. The first write gives the object its array type, a write past the
// end extends the array, and a reader of another type or with an index outside the array returns
// 0. Buffers handed to the text readers are often filled with '#' first, so a store past the
// permitted size shows up. Header collects what a reader delivers through three separate pointers,
// and text_of wraps a C string as the counted text the record types take. The tests share no
// EqData object, so their order does not matter.
struct Header {
    unsigned seconds = 0;
    unsigned short milliseconds = 0;
    unsigned short status = 0;
};

// The count includes the terminating NUL: "u" gives 2 and "location" gives 9. Nothing is copied,
// so the characters must outlive the result. The const_cast only satisfies the field type; the
// result is a source for writers and must not be handed to a reader as its buffer, since it may
// point to a literal.
Counted<char> text_of(const char* s)
{
    return {uint32_t(std::strlen(s) + 1), const_cast<char*>(s)};
}

TEST(EqDataTimeStamped, ScalarElementsRoundTrip)
{
    EqData d;
    EXPECT_EQ(d.set_ts_float(100, 250, 3, 1.5f, 0), 1);
    EXPECT_EQ(d.type(), DATA_A_TS_FLOAT);
    EXPECT_EQ(d.length(), 1);
    Header h;
    float f = 0;
    EXPECT_EQ(d.get_ts_float(&h.seconds, &h.milliseconds, &h.status, &f, 0), 1);
    EXPECT_EQ(h.seconds, 100u);
    EXPECT_EQ(h.milliseconds, 250);
    EXPECT_EQ(h.status, 3);
    EXPECT_EQ(f, 1.5f);
    // With one element stored, index 1 is the first one outside the array; a negative index is
    // refused in the same way.
    EXPECT_EQ(d.get_ts_float(&h.seconds, &h.milliseconds, &h.status, &f, 1), 0);
    EXPECT_EQ(d.get_ts_float(&h.seconds, &h.milliseconds, &h.status, &f, -1), 0);
    // Readers do not convert: the element is a float, so asking for a double returns 0 even though
    // the index is valid.
    double v = 0;
    EXPECT_EQ(d.get_ts_double(&h.seconds, &h.milliseconds, &h.status, &v, 0), 0);

    // Every value kind, element by element, with its own header.
    const struct {
        const char* name;
        // Stores a value derived from the index, so that swapped elements are noticed. Several
        // values need the full width or signedness of their type: 60000 does not fit a signed
        // short, 4000000000 does not fit a signed int, and -(1L << 40) needs a 64-bit long.
        std::function<int(EqData&, int)> write;
        // True only if the reader returns 1 and yields what write stored for the same index. The
        // local variables start with something other than the value expected at index 0, for
        // example short s = 1 where 0 is stored, so a reader that reports success without storing
        // anything fails.
        std::function<bool(const EqData&, int)> read_back;
    } kinds[] = {
        {"bool", [](EqData& e, int i) { return e.set_ts_bool(1, 2, 3, i % 2 == 0, i); },
         [](const EqData& e, int i) { bool b = false; return e.get_ts_bool(nullptr, nullptr, nullptr, &b, i) == 1 && b == (i % 2 == 0); }},
        {"short", [](EqData& e, int i) { return e.set_ts_short(1, 2, 3, short(-i), i); },
         [](const EqData& e, int i) { short s = 1; return e.get_ts_short(nullptr, nullptr, nullptr, &s, i) == 1 && s == -i; }},
        {"ushort", [](EqData& e, int i) { return e.set_ts_ushort(1, 2, 3, (unsigned short)(60000 + i), i); },
         [](const EqData& e, int i) { unsigned short s = 0; return e.get_ts_ushort(nullptr, nullptr, nullptr, &s, i) == 1 && s == 60000 + i; }},
        {"int", [](EqData& e, int i) { return e.set_ts_int(1, 2, 3, -70000 * i, i); },
         [](const EqData& e, int i) { int s = 1; return e.get_ts_int(nullptr, nullptr, nullptr, &s, i) == 1 && s == -70000 * i; }},
        {"uint", [](EqData& e, int i) { return e.set_ts_uint(1, 2, 3, 4000000000u + unsigned(i), i); },
         [](const EqData& e, int i) { unsigned s = 0; return e.get_ts_uint(nullptr, nullptr, nullptr, &s, i) == 1 && s == 4000000000u + unsigned(i); }},
        {"long", [](EqData& e, int i) { return e.set_ts_long(1, 2, 3, -(1L << 40) - i, i); },
         [](const EqData& e, int i) { long s = 0; return e.get_ts_long(nullptr, nullptr, nullptr, &s, i) == 1 && s == -(1L << 40) - i; }},
        {"ulong", [](EqData& e, int i) { return e.set_ts_ulong(1, 2, 3, ~0UL - unsigned(i), i); },
         [](const EqData& e, int i) { unsigned long s = 0; return e.get_ts_ulong(nullptr, nullptr, nullptr, &s, i) == 1 && s == ~0UL - unsigned(i); }},
        {"double", [](EqData& e, int i) { return e.set_ts_double(1, 2, 3, 0.1 * i, i); },
         [](const EqData& e, int i) { double s = -1; return e.get_ts_double(nullptr, nullptr, nullptr, &s, i) == 1 && s == 0.1 * i; }},
        {"xy", [](EqData& e, int i) { XY xy{float(i), -1}; return e.set_ts_xy(1, 2, 3, &xy, i); },
         [](const EqData& e, int i) { XY xy{}; return e.get_ts_xy(nullptr, nullptr, nullptr, &xy, i) == 1 && xy.x == float(i) && xy.y == -1; }},
        {"iiii", [](EqData& e, int i) { IIII r{i, 2, 3, 4}; return e.set_ts_iiii(1, 2, 3, &r, i); },
         [](const EqData& e, int i) { IIII r{}; return e.get_ts_iiii(nullptr, nullptr, nullptr, &r, i) == 1 && r.i1 == i && r.i4 == 4; }},
        {"ifff", [](EqData& e, int i) { IFFF r{i, 2.5f, 3, 4}; return e.set_ts_ifff(1, 2, 3, &r, i); },
         [](const EqData& e, int i) { IFFF r{}; return e.get_ts_ifff(nullptr, nullptr, nullptr, &r, i) == 1 && r.i1 == i && r.f1 == 2.5f; }},
    };
    for (const auto& k : kinds) {
        // A fresh object for each kind, because a writer of another type would restart an array
        // left by the kind before.
        EqData e;
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(k.write(e, i), 1) << k.name;
        EXPECT_EQ(e.length(), 3) << k.name;
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(k.read_back(e, i)) << k.name << " " << i;
        // Index 3 is just past the three elements, so the getter returns 0 and read_back is false
        // whatever the value.
        EXPECT_FALSE(k.read_back(e, 3)) << k.name;
    }
}

TEST(EqDataTimeStamped, HeaderOutputsAreOptional)
{
    EqData d;
    d.set_ts_bool(7, 8, 9, true, 0);
    bool b = false;
    EXPECT_EQ(d.get_tsd(nullptr, nullptr, nullptr, &b, 0), 1);
    EXPECT_TRUE(b);
    Header h;
    // Null is passed here for the milliseconds and for the value itself; the call still succeeds
    // and fills the two outputs it was given.
    EXPECT_EQ(d.get_tsd(&h.seconds, nullptr, &h.status, nullptr, 0), 1);
    EXPECT_EQ(h.seconds, 7u);
    // Still the initial 0, not the stored 8, because no pointer to this field was passed.
    EXPECT_EQ(h.milliseconds, 0);
    EXPECT_EQ(h.status, 9);
}

TEST(EqDataTimeStamped, CapacitiesRefuse)
{
    EqData d;
    // The first write need not go to index 0: storing at index 3 of an empty array makes it 4
    // elements long.
    EXPECT_EQ(d.set_ts_int(1, 2, 3, 5, 3), 1);
    EXPECT_EQ(d.length(), 4);
    // An int array holds at most 8192 elements, so 8191 is the last valid index. The refused calls
    // come before the accepted one, and the length then goes from 4 straight to 8192.
    EXPECT_EQ(d.set_ts_int(1, 2, 3, 5, 8192), 0);
    EXPECT_EQ(d.set_ts_int(1, 2, 3, 5, -1), 0);
    EXPECT_EQ(d.set_ts_int(1, 2, 3, 5, 8191), 1);
    EXPECT_EQ(d.length(), 8192);

    USTR u{1, 2, 3, 4, text_of("u")};
    EqData ustr;
    // The capacity depends on the element type: 1000 for USTR, and below 64 for GSPECTRUM and 128
    // for both SPECTRUM and XML. In each case the index equal to the capacity is refused and the
    // one below it accepted.
    EXPECT_EQ(ustr.set_ts_ustr(1, 2, 3, &u, 1000), 0);
    EXPECT_EQ(ustr.type(), DATA_A_TS_USTR);  // the writer's type is assigned first
    EXPECT_EQ(ustr.set_ts_ustr(1, 2, 3, &u, 999), 1);

    GSPECTRUM g{};
    EqData gs;
    EXPECT_EQ(gs.set_ts_gspect(1, 2, 3, &g, 64), 0);
    EXPECT_EQ(gs.set_ts_gspect(1, 2, 3, &g, 63), 1);
    SPECTRUM s{};
    EqData sp;
    EXPECT_EQ(sp.set_ts_spect(1, 2, 3, &s, 127), 1);
    EXPECT_EQ(sp.set_ts_spect(1, 2, 3, &s, 128), 0);
    XML x{text_of("<x/>")};
    EqData xml;
    EXPECT_EQ(xml.set_ts_xml(1, 2, 3, &x, 128), 0);
    EXPECT_EQ(xml.set_ts_xml(1, 2, 3, &x, 127), 1);

    // No value, another type, or a key-value list: refused, nothing changes.
    EXPECT_EQ(d.set_tsd(1, 2, 3, nullptr, 0), 0);
    int v = 0;
    // Element 3 still holds the 5 from the first accepted write, so the refused null value did not
    // disturb the array.
    EXPECT_EQ(d.get_ts_int(nullptr, nullptr, nullptr, &v, 3), 1);
    EXPECT_EQ(v, 5);
    EqData scalar;
    // A plain int is not a time-stamped array. set_tsd takes its element type from the object and
    // so cannot turn a scalar into an array, unlike the typed writers, which assign their own
    // type.
    scalar.set(1);
    EXPECT_EQ(scalar.set_tsd(1, 2, 3, &v, 0), 0);
    EXPECT_EQ(scalar.get_tsd(nullptr, nullptr, nullptr, &v, 0), 0);
    EqData keyval;
    keyval.set_type(DATA_KEYVAL);
    EXPECT_EQ(keyval.set_tsd(1, 2, 3, &v, 0), 0);
}

TEST(EqDataTimeStamped, WriterOfAnotherTypeRestartsTheArray)
{
    EqData d;
    d.set_ts_float(1, 2, 3, 1.0f, 0);
    d.set_ts_float(1, 2, 3, 2.0f, 1);
    d.set_ts_float(1, 2, 3, 3.0f, 2);
    // The three floats are dropped and the array is rebuilt just far enough for index 1, so the
    // length is 2 and not 3.
    EXPECT_EQ(d.set_ts_int(1, 2, 3, 7, 1), 1);
    EXPECT_EQ(d.type(), DATA_A_TS_INT);
    EXPECT_EQ(d.length(), 2);
    // Starts at -1 so that the 0 below must come from the read: element 0 of the new array is
    // zero-filled and keeps nothing of the old 1.0f.
    int v = -1;
    EXPECT_EQ(d.get_ts_int(nullptr, nullptr, nullptr, &v, 0), 1);
    EXPECT_EQ(v, 0);

    // A text viewed in the array being replaced is copied before the restart releases it.
    EqData x;
    XML xml{text_of("<from xml/>")};
    ASSERT_EQ(x.set_ts_xml(1, 2, 3, &xml, 0), 1);
    // A null data pointer asks the XML reader for a view: it sets the pointer to the element's own
    // text instead of copying.
    XML view{{0, nullptr}};
    ASSERT_EQ(x.get_ts_xml(nullptr, nullptr, nullptr, &view, 0), 1);
    // After this call view.text.data must not be used again, since it pointed into the XML array
    // that has been replaced.
    EXPECT_EQ(x.set_ts_str(4, 5, 6, view.text.data, 0), 1);
    EXPECT_EQ(x.type(), DATA_A_TS_STRING);
    char buffer[80];
    EXPECT_EQ(x.get_ts_str(nullptr, nullptr, nullptr, buffer, 0), 1);
    EXPECT_STREQ(buffer, "<from xml/>");

    USTR u{1, 2, 3, 4, text_of("ustr text")};
    ASSERT_EQ(x.set_ts_ustr(1, 2, 3, &u, 0), 1);
    char text[80];
    USTR own{0, 0, 0, 0, {0, text}};
    x.get_ts_ustr(nullptr, nullptr, nullptr, &own, 0);
    // get_ts_ustr has set own.text.count to the stored size with its NUL, 10 for "ustr text", so
    // the count can be passed on unchanged.
    XYZS location{1, 2, 3, 4, {own.text.count, text}};
    EXPECT_EQ(x.set_ts_xyzs(1, 2, 3, &location, 0), 1);
    XYZS back{0, 0, 0, 0, {0, text}};
    EXPECT_EQ(x.get_ts_xyzs(nullptr, nullptr, nullptr, &back, 0), 1);
    EXPECT_STREQ(text, "ustr text");
}

TEST(EqDataTimeStamped, StringElementsAndTheReadersBuffer)
{
    const std::string long_text(100, 's');
    EqData d;
    EXPECT_EQ(d.set_ts_str(1, 2, 3, long_text.c_str(), 0), 1);
    // The 100 characters are cut to 79 plus the NUL, and string_length counts that NUL.
    EXPECT_EQ(d.string_length(0), 80);
    // The reader never writes past 80 bytes.
    char buffer[90];
    // The buffer is 10 bytes longer than the limit, so buffer[80], the first byte past it, shows
    // whether the reader overran.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(d.get_ts_str(nullptr, nullptr, nullptr, buffer, 0), 1);
    EXPECT_EQ(std::string(buffer), long_text.substr(0, 79));
    EXPECT_EQ(buffer[80], '#');

    // An element rewritten from its own text.
    char own[80];
    d.get_ts_str(nullptr, nullptr, nullptr, own, 0);
    EXPECT_EQ(d.set_ts_str(4, 5, 6, "short", 0), 1);
    // A null text is refused before the array grows: index 1 would have made the length 2, but it
    // stays 1.
    EXPECT_EQ(d.set_ts_str(4, 5, 6, nullptr, 1), 0);
    EXPECT_EQ(d.length(), 1);

    // Elements skipped over read as empty texts.
    EXPECT_EQ(d.set_ts_str(1, 1, 1, "third", 2), 1);
    EXPECT_EQ(d.get_ts_str(nullptr, nullptr, nullptr, buffer, 1), 1);
    EXPECT_STREQ(buffer, "");
}

TEST(EqDataTimeStamped, UstrAndXyzsTextsAreBounded)
{
    const std::string long_text(100, 'u');
    USTR u{5, 1.5f, 2.5f, 77, text_of(long_text.c_str())};
    EqData d;
    ASSERT_EQ(d.set_ts_ustr(1, 2, 3, &u, 0), 1);

    char text[90];
    std::memset(text, '#', sizeof text);
    // The incoming count of 0 does not limit this reader: it still writes up to 80 bytes, so a
    // non-null text pointer must have room for 80. The XML reader differs and obeys the count.
    USTR out{0, 0, 0, 0, {0, text}};
    EXPECT_EQ(d.get_ts_ustr(nullptr, nullptr, nullptr, &out, 0), 1);
    EXPECT_EQ(out.ival, 5);
    EXPECT_EQ(out.time, 77);
    EXPECT_EQ(out.text.count, 80u);
    EXPECT_EQ(std::string(text), long_text.substr(0, 79));
    EXPECT_EQ(text[80], '#');

    // Without a text buffer the reader skips the text and resets the count from 12 to 0, but still
    // delivers the numeric fields.
    USTR no_buffer{0, 0, 0, 0, {12, nullptr}};
    EXPECT_EQ(d.get_ts_ustr(nullptr, nullptr, nullptr, &no_buffer, 0), 1);
    EXPECT_EQ(no_buffer.text.count, 0u);
    EXPECT_EQ(no_buffer.f2, 2.5f);

    XYZS x{1, 2, 3, 4, text_of("location")};
    EqData xyzs;
    ASSERT_EQ(xyzs.set_ts_xyzs(1, 2, 3, &x, 0), 1);
    // A missing location text is accepted, unlike the null text that set_ts_str refuses.
    XYZS without{9, 0, 0, 0, {0, nullptr}};
    ASSERT_EQ(xyzs.set_ts_xyzs(1, 2, 3, &without, 1), 1);
    char location[70];
    std::memset(location, '#', sizeof location);
    XYZS read{0, 0, 0, 0, {0, location}};
    EXPECT_EQ(xyzs.get_ts_xyzs(nullptr, nullptr, nullptr, &read, 0), 1);
    EXPECT_STREQ(location, "location");
    EXPECT_EQ(read.location.count, 9u);
    EXPECT_EQ(location[64], '#');
    // The same buffer is used again on purpose: for an element without text the reader must write
    // an empty string over the earlier "location", not leave it standing.
    EXPECT_EQ(xyzs.get_ts_xyzs(nullptr, nullptr, nullptr, &read, 1), 1);
    EXPECT_EQ(read.status, 9);
    EXPECT_STREQ(location, "");
    EXPECT_EQ(xyzs.string_length(1), 0);  // no text stored
}

TEST(EqDataTimeStamped, XmlReaderStaysWithinTheCallersCount)
{
    EqData d;
    XML x{text_of("<abcdefgh/>")};
    ASSERT_EQ(d.set_ts_xml(1, 2, 3, &x, 0), 1);

    XML view{{0, nullptr}};
    EXPECT_EQ(d.get_ts_xml(nullptr, nullptr, nullptr, &view, 0), 1);
    EXPECT_STREQ(view.text.data, "<abcdefgh/>");
    // 11 characters plus the NUL. The view belongs to d and is good only as long as the element is
    // left unchanged.
    EXPECT_EQ(view.text.count, 12u);

    char small[8];
    std::memset(small, '#', sizeof small);
    // A count of 5 leaves room for four characters and the NUL, so the text is cut to "<abc" and
    // small[5] stays untouched.
    XML out{{5, small}};
    EXPECT_EQ(d.get_ts_xml(nullptr, nullptr, nullptr, &out, 0), 1);
    EXPECT_STREQ(small, "<abc");
    EXPECT_EQ(out.text.count, 5u);
    EXPECT_EQ(small[5], '#');

    // A non-null pointer with count 0 is an empty buffer and not a request for a view: nothing is
    // written, not even a NUL.
    XML none{{0, small}};
    small[0] = '#';
    EXPECT_EQ(d.get_ts_xml(nullptr, nullptr, nullptr, &none, 0), 1);
    EXPECT_EQ(none.text.count, 0u);
    EXPECT_EQ(small[0], '#');

    char big[32];
    // With room to spare, the count comes back reduced from 32 to the 12 bytes in use.
    XML whole{{sizeof big, big}};
    EXPECT_EQ(d.get_ts_xml(nullptr, nullptr, nullptr, &whole, 0), 1);
    EXPECT_STREQ(big, "<abcdefgh/>");
    EXPECT_EQ(whole.text.count, 12u);
}

TEST(EqDataTimeStamped, SpectrumElements)
{
    float data[5] = {1, 2, 3, 4, 5};
    SPECTRUM s{text_of("comment"), 1234, 0.5f, 0.25f, 9, {5, data}};
    EqData d;
    ASSERT_EQ(d.set_ts_spect(10, 20, 30, &s, 0), 1);
    data[0] = 100;  // the element holds its own copy

    // A view of the element's floats.
    char comment[90];
    std::memset(comment, '#', sizeof comment);
    // The two counted fields behave differently: comment points to a buffer that receives a copy,
    // while the null data pointer asks for a view of the floats held by the element.
    SPECTRUM view{{0, comment}, 0, 0, 0, 0, {0, nullptr}};
    Header h;
    EXPECT_EQ(d.get_ts_spect(&h.seconds, &h.milliseconds, &h.status, &view, 0), 1);
    EXPECT_EQ(h.status, 30);
    EXPECT_EQ(view.time, 1234);
    EXPECT_EQ(view.status, 9u);
    EXPECT_STREQ(comment, "comment");
    EXPECT_EQ(comment[80], '#');
    ASSERT_EQ(view.data.count, 5u);
    EXPECT_EQ(view.data.data[0], 1.0f);

    // A caller array receives at most its count.
    float room[8];
    std::fill(std::begin(room), std::end(room), -1.0f);
    // Three of the five floats are copied and room[3] keeps its -1. The null comment pointer
    // yields a count of 0 and no text.
    SPECTRUM into{{0, nullptr}, 0, 0, 0, 0, {3, room}};
    EXPECT_EQ(d.get_ts_spect(nullptr, nullptr, nullptr, &into, 0), 1);
    EXPECT_EQ(into.data.count, 3u);
    EXPECT_EQ(room[2], 3.0f);
    EXPECT_EQ(room[3], -1.0f);
    EXPECT_EQ(into.comment.count, 0u);

    // Counts beyond a spectrum (a negative int count among them) are refused untouched.
    SPECTRUM huge{text_of("x"), 1, 0, 0, 0, {uint32_t(-1), data}};
    EXPECT_EQ(d.set_ts_spect(1, 1, 1, &huge, 0), 0);
    EXPECT_EQ(d.get_ts_spect(nullptr, nullptr, nullptr, &view, 0), 1);
    EXPECT_EQ(view.time, 1234);

    // Written again from its own view.
    EXPECT_EQ(d.get_ts_spect(nullptr, nullptr, nullptr, &view, 0), 1);
    view.comment = text_of("renewed");
    // view.data still points to the floats of the element being overwritten, so the writer has to
    // copy them before it releases the old ones; copy[4] == 5.0f below depends on that order.
    // view.comment now refers to a literal, so view must not be given to a reader again.
    EXPECT_EQ(d.set_ts_spect(1, 1, 1, &view, 0), 1);
    float copy[5];
    SPECTRUM again{{0, nullptr}, 0, 0, 0, 0, {5, copy}};
    EXPECT_EQ(d.get_ts_spect(nullptr, nullptr, nullptr, &again, 0), 1);
    EXPECT_EQ(copy[4], 5.0f);
    // "renewed" has 7 characters, plus the NUL.
    EXPECT_EQ(d.string_length(0), 8);

    GSPECTRUM g{};
    g.id = 4;
    g.statistics[23] = 2.5f;
    g.timing[7] = 8;
    g.data = {2, data};
    EqData gs;
    ASSERT_EQ(gs.set_ts_gspect(1, 2, 3, &g, 0), 1);
    // Starts zeroed, so its data pointer is null and the reader returns a view of the floats held
    // by gs.
    GSPECTRUM back{};
    EXPECT_EQ(gs.get_ts_gspect(nullptr, nullptr, nullptr, &back, 0), 1);
    EXPECT_EQ(back.id, 4u);
    EXPECT_EQ(back.statistics[23], 2.5f);
    EXPECT_EQ(back.timing[7], 8);
    EXPECT_EQ(back.data.count, 2u);
    // 100 and not 1, because data[0] was changed near the top of this test, before g was written.
    EXPECT_EQ(back.data.data[0], 100.0f);
}

TEST(EqDataTimeStamped, ShrinkingReleasesAndCopiesAreDeep)
{
    EqData d;
    for (int i = 0; i < 4; ++i) {
        const std::string text = "text " + std::to_string(i);
        d.set_ts_str(unsigned(i), 0, 0, text.c_str(), i);
    }
    // Taken before the shrink; its element 3 must survive what happens to d, which holds only if
    // the copy owns its texts.
    const EqData copy(d);
    // With an argument, length() sets the size and returns 1 for success, not the new length.
    // Shrinking to 2 discards elements 2 and 3, and growing back to 4 supplies empty ones in their
    // place.
    EXPECT_EQ(d.length(2), 1);
    EXPECT_EQ(d.length(4), 1);
    char buffer[80];
    EXPECT_EQ(d.get_ts_str(nullptr, nullptr, nullptr, buffer, 3), 1);
    EXPECT_STREQ(buffer, "");  // dropped with the shrink
    EXPECT_EQ(copy.get_ts_str(nullptr, nullptr, nullptr, buffer, 3), 1);
    EXPECT_STREQ(buffer, "text 3");
}

} // namespace
