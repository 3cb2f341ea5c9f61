// The vask bridge's translation layer against hand-built vask data objects: the type of a
// property and its count cap, receive-buffer sizes, values both ways and call errors.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eq_vask_convert.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "kavro/svr_con.h"

namespace {

// A tag field: the text, zero-filled, without a terminator when it fills the field.
void put_tag(char (&field)[16], const char* text)
{
    std::memset(field, 0, sizeof field);
    // The copy is limited to the 16 bytes of the field, so a longer text is cut. The zeros written
    // before it end any shorter one.
    std::memcpy(field, text, strnlen(text, sizeof field));
}

// A receive buffer of exactly the given size on the heap, so that AddressSanitizer sees
// every byte read past it.
struct Delivered {
    // The trailing parentheses zero the memory, so a field that a test does not write reads as 0.
    explicit Delivered(std::size_t bytes) : bytes(bytes), data(new unsigned char[bytes]()) {}

    template <class T>
    void put(std::size_t offset, T value)
    {
        // Copying allows any offset, aligned or not. Nothing checks the range: offset plus the
        // size of the value must stay within bytes.
        std::memcpy(data.get() + offset, &value, sizeof value);
    }
    // Writes no terminator. A text ends at the zeros around it, or not at all when it reaches the
    // end of its field.
    void put_text(std::size_t offset, const char* text) { std::memcpy(data.get() + offset, text, std::strlen(text)); }

    // A data object over the buffer with the delivered count.
    DTYPE object(int format, uint32_t count, const char* tag = "") const
    {
        // Stamps and other fields left unset are zero.
        DTYPE d{};
        d.elemCount = count;
        d.format = static_cast<int16_t>(format);
        put_tag(d.tag, tag);
        // The object borrows the buffer, so it must not be used after the Delivered it came from
        // is gone.
        d.data = data.get();
        return d;
    }

    std::size_t bytes;
    std::unique_ptr<unsigned char[]> data;
};

int convert(EqData& out, const DTYPE& d, int format, int count, std::size_t bytes)
{
    // The format and count arguments are what the connection asked for, while the object carries
    // what was delivered. The two may differ, and several tests below use that. bytes is the real
    // size of the buffer and limits what may be read.
    return vask2kavro(out, &d, format, count, nullptr, bytes);
}

TEST(VaskTypeMap, DataObjectFormatsAndCountCaps)
{
    // The type depends on the count as delivered, the last column on the cap of the format. For
    // example 0x30000 doubles are reported as 0x20000, and for 568 the tag decides both: 1000 for
    // USTRING, 8192 for float.
    struct Case {
        int format;
        uint32_t count;
        const char* tag;
        int type;
        int capped;
    } cases[] = {
        {513, 1, "", DATA_SHORT, 1},
        {513, 3, "", DATA_A_SHORT, 3},
        {512, 0x30000, "", DATA_A_DOUBLE, 0x20000},
        {512, 0, "", DATA_A_DOUBLE, 0},            // the scalar needs exactly one
        {516, 1, "", DATA_TEXT, 1},
        {536, 1, "", DATA_USTR, 1},
        {522, 1, "", DATA_A_USTR, 1},
        {527, 5, "", DATA_IIII, 1},
        {558, 1, "", DATA_A_XYZS, 1},
        {572, 2000, "", DATA_KEYVAL, 1000},
        {568, 5000, "USTRING", DATA_A_TS_USTR, 1000},
        {568, 9000, "float", DATA_A_TS_FLOAT, 8192},
        {568, 3, "INT16", -1, 3},                  // a history of an element format not read
        {575, 0x90000, "FLOAT", 0, 0x80000},       // only a property record names the MDA type
        {767, 0, "", DATA_NULL, 0},
        {544, 1, "", -1, 1},
        {512 + 256, 1, "", DATA_DOUBLE, 1},        // the base decides
    };
    for (const Case& c : cases) {
        DTYPE d{};
        d.format = static_cast<int16_t>(c.format);
        d.elemCount = c.count;
        put_tag(d.tag, c.tag);
        int format = 0, count = 0;
        const char* tag = nullptr;
        EXPECT_EQ(vask_get_type(&d, vask_record_dtype, &format, &count, &tag), c.type) << c.format << " " << c.count;
        EXPECT_EQ(count, c.capped) << c.format;
        // The format is reduced to its low byte above 512: 768 leaves 0 and gives 512, 767 leaves
        // 255 and stays 767.
        EXPECT_EQ(format, 512 + c.format % 256);
        // The tag comes back as a pointer into the object, not as a copy, so it is valid only as
        // long as the object.
        EXPECT_EQ(tag, d.tag);
    }

    DTYPE negative{};
    negative.format = -3;
    int format = 0, count = 0;
    const char* tag = nullptr;
    EXPECT_EQ(vask_get_type(&negative, vask_record_dtype, &format, &count, &tag), -1);
    format = count = 7;
    // A record form of 2 is answered with -1 too, and format and count are cleared instead of
    // keeping the 7 they held.
    EXPECT_EQ(vask_get_type(&negative, 2, &format, &count, &tag), -1);
    EXPECT_EQ(format, 0);
    EXPECT_EQ(count, 0);
}

TEST(VaskTypeMap, PropertyQueryRecordsNameTheMdaElementType)
{
    // The columns are byte offsets, which differ between the two record forms. DOUBLE and FLOAT
    // select an MDA type in the long record; another tag there, or FLOAT in the short record,
    // gives 0.
    struct Case {
        int form;
        std::size_t tag_at, size_at, format_at;
        const char* tag;
        int type;
    } cases[] = {
        {vask_record_prpqs, 320, 376, 392, "DOUBLE", DATA_MDA_DOUBLE},
        {vask_record_prpqs, 320, 376, 392, "FLOAT", DATA_MDA_FLOAT},
        {vask_record_prpqs, 320, 376, 392, "INT32", 0},
        {vask_record_xpqs, 128, 168, 184, "FLOAT", 0},
    };
    for (const Case& c : cases) {
        unsigned char record[432] = {};
        // The record holds the format without its base: 512 + 63 = 575. Writing one byte sets the
        // low byte of the field on a little-endian machine.
        record[c.format_at] = 63;   // 575 "MDA"
        // Twice the limit, so the count below shows the cap of 0x80000 applied to a property
        // record as well.
        const int32_t size = 0x100000;
        std::memcpy(record + c.size_at, &size, sizeof size);
        std::memcpy(record + c.tag_at, c.tag, std::strlen(c.tag));
        int format = 0, count = 0;
        const char* tag = nullptr;
        EXPECT_EQ(vask_get_type(record, c.form, &format, &count, &tag), c.type) << c.tag;
        EXPECT_EQ(format, 575);
        EXPECT_EQ(count, 0x80000);
        EXPECT_EQ(tag, reinterpret_cast<const char*>(record + c.tag_at));
    }
    unsigned char record[432] = {};
    // Here 512 + 12 = 524, a format with no matching type, so the result is -1 and not the 0 given
    // for an MDA of unknown element type.
    record[392] = 12;   // 524, no type
    int format = 0, count = 0;
    const char* tag = nullptr;
    EXPECT_EQ(vask_get_type(record, vask_record_prpqs, &format, &count, &tag), -1);
}

TEST(VaskTypeMap, ReceiveBufferSizes)
{
    // Sizes are a header plus the elements: ten MDA doubles need 384 + 80 = 464 bytes, ten floats
    // 384 + 40 = 424, a 1000-byte image 200 + 1000, two spectrum values 256 + 8. Records have
    // their full size per element, so four USTRINGs need 4 x 96 = 384. A size of 0 means that no
    // buffer can be given, as for a negative count, an unknown history tag or an MDA without a
    // type.
    struct Case {
        int format, count, type;
        const char* tag;
        uint64_t bytes;
    } cases[] = {
        {572, 3, 0, "", 3024},
        {575, 10, DATA_MDA_DOUBLE, "", 464},
        {575, 10, DATA_MDA_FLOAT, "", 424},
        {575, 10, 0, "", 0},
        {540, 10, 0, "", 136},
        {567, 1000, 0, "", 1200},
        {579, 2, 0, "", 264},
        {568, 2, 0, "float", 40},
        {568, 2, 0, "NOSUCHFORMAT", 0},
        {536, 4, 0, "", 384},
        {530, 2, 0, "", 24},
        {512, -5, 0, "", 0},
        {544, 4, 0, "", 0},
    };
    for (const Case& c : cases) {
        kavro::svr_con con;
        // The size is worked out from these fields of the connection record alone; no data object
        // is involved.
        con.vask_format = c.format;
        con.vask_count = c.count;
        con.vask_type = c.type;
        put_tag(con.vask_tag, c.tag);
        EXPECT_EQ(vask_buf_len(con), c.bytes) << c.format << " x" << c.count;
    }
}

TEST(VaskLinkError, CodeTextAndLostConnections)
{
    EqData out;
    // An earlier value in the output must give way to the error and its text.
    out.set(5);
    EXPECT_TRUE(vask_link_error(out, 98, "get"));
    EXPECT_EQ(out.error(), vask_error);
    EXPECT_EQ(out.xerror(), 98);
    EXPECT_EQ(out.get_string(), "get: connection timeout");

    // Code 0 also has to clear the 98 left by the call before, not merely return false.
    EXPECT_FALSE(vask_link_error(out, 0, "get"));
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(out.xerror(), 0);

    // The full list of codes after which the connection counts as lost. The loop collects codes in
    // rising order and the vectors are compared whole, so a code added to or dropped from the
    // function fails the test until this list follows. Keep the list sorted.
    const std::vector<int> lost = {8, 32, 35, 36, 39, 49, 55, 64, 65, 75, 77, 85, 87, 94, 98, 106, 108, 109, 110, 183};
    std::vector<int> found;
    for (int code = 0; code <= 200; ++code)
        if (vask_link_error(out, code, "set"))
            found.push_back(code);
    EXPECT_EQ(found, lost);
}

TEST(VaskToKavro, NumbersScalarsAndArrays)
{
    Delivered shorts(2);
    // Even one delivered element becomes an array of length 1. vask_get_type names the same object
    // as a scalar, so the two functions differ here on purpose of the test.
    shorts.put<int16_t>(0, -7);
    EqData out;
    EXPECT_EQ(convert(out, shorts.object(513, 1), 513, 1, shorts.bytes), 0);
    EXPECT_EQ(out.type(), DATA_A_SHORT);
    EXPECT_EQ(out.length(), 1);
    EXPECT_EQ(out.get_int(0), -7);

    Delivered bytes(3);
    // 200 has its top bit set: read as a signed byte it would come out as -56. The bytes are
    // widened to integers.
    bytes.put<uint8_t>(0, 200);
    bytes.put<uint8_t>(2, 9);
    EXPECT_EQ(convert(out, bytes.object(514, 3), 514, 3, bytes.bytes), 0);
    EXPECT_EQ(out.type(), DATA_A_INT);
    EXPECT_EQ(out.get_int(0), 200);
    EXPECT_EQ(out.get_int(2), 9);

    Delivered flag(4);
    // Any nonzero word counts as true, so 5 comes back as 1.
    flag.put<int32_t>(0, 5);
    EXPECT_EQ(convert(out, flag.object(545, 1), 545, 1, flag.bytes), 0);
    EXPECT_EQ(out.type(), DATA_BOOL);
    EXPECT_EQ(out.get_int(0), 1);

    // Zero elements make an empty array of the type.
    EXPECT_EQ(convert(out, shorts.object(512, 0), 512, 0, shorts.bytes), 0);
    // The type is kept although there is no element to copy, so a reader can tell an empty array
    // of doubles from no data.
    EXPECT_EQ(out.type(), DATA_A_DOUBLE);
    EXPECT_EQ(out.length(), 0);
}

TEST(VaskToKavro, StampComesFromTheDataObject)
{
    Delivered value(4);
    value.put<int32_t>(0, 42);
    DTYPE d = value.object(515, 1);
    // The fraction .25 can be held exactly in a double, so the 250000 microseconds below are exact
    // too.
    d.timeStamp = 1700000000.25;
    // The unsigned stamp is carried as a signed number with the same 32 bits: 0xFFFFFFFE becomes
    // -2.
    d.sysStamp = 0xFFFFFFFE;
    EqData out;
    // A leftover error in the output must be cleared by a successful conversion.
    out.error(33);
    EXPECT_EQ(convert(out, d, 515, 1, value.bytes), 0);
    long seconds = 0;
    int microseconds = 0;
    out.time(&seconds, &microseconds);
    EXPECT_EQ(seconds, 1700000000);
    EXPECT_EQ(microseconds, 250000);
    EXPECT_EQ(out.mpnum(), -2);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(out.get_int(0), 42);

    // No data object leaves the output alone.
    EXPECT_EQ(vask2kavro(out, nullptr, 515, 1, nullptr, 0), 0);
    EXPECT_EQ(out.get_int(0), 42);
}

TEST(VaskToKavro, RecordsAndNames)
{
    EqData out;
    Delivered window(16);
    // Puts the words 10, 20, 3 and 4 at offsets 0, 4, 8 and 12.
    for (int i : {0, 1, 2, 3})
        window.put<int32_t>(4 * std::size_t(i), int32_t(std::vector<int>{10, 20, 3, 4}[std::size_t(i)]));
    EXPECT_EQ(convert(out, window.object(542, 1), 542, 1, window.bytes), 0);
    long t1 = 0, t2 = 0;
    int i1 = 0, i2 = 0;
    // The type is asserted first because the getter below is meant for this record type.
    ASSERT_EQ(out.type(), DATA_TTII);
    out.get_ttii(&t1, &t2, &i1, &i2);
    EXPECT_EQ(t1, 10);
    EXPECT_EQ(t2, 20);
    EXPECT_EQ(i1, 3);
    EXPECT_EQ(i2, 4);

    // Three NAME16 texts, the last filling its field without a terminator.
    Delivered names(48);
    names.put_text(0, "AB");
    names.put_text(16, "CD");
    // Sixteen letters fill bytes 32 to 47, the end of the buffer. A search for a terminator would
    // run past it.
    names.put_text(32, "EFGHIJKLMNOPQRST");
    EXPECT_EQ(convert(out, names.object(521, 3), 521, 3, names.bytes), 0);
    ASSERT_EQ(out.type(), DATA_A_USTR);
    ASSERT_EQ(out.length(), 3);
    char text[100];
    EXPECT_STREQ(out.get_string_arg(0, text, sizeof text), "AB");
    EXPECT_STREQ(out.get_string_arg(2, text, sizeof text), "EFGHIJKLMNOPQRST");
    // The starting values of -1 make it visible that the number, first float and time of a bare
    // name are really set to zero.
    int i = -1;
    float f1 = -1, f2 = -1;
    long time = -1;
    char* element = nullptr;
    out.get_ustr(&i, &f1, &f2, &time, &element, 1);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(f1, 0.0f);
    EXPECT_EQ(time, 0);

    // One USTRING element still makes an array.
    Delivered ustring(96);
    // A USTRING element takes 96 bytes: the number at 0, a float at 4, the time at 12 and the text
    // from 16.
    ustring.put<int32_t>(0, 7);
    ustring.put<float>(4, 1.5f);
    ustring.put<int32_t>(12, 99);
    ustring.put_text(16, "hello");
    EXPECT_EQ(convert(out, ustring.object(536, 1), 536, 1, ustring.bytes), 0);
    ASSERT_EQ(out.type(), DATA_A_USTR);
    out.get_ustr(&i, &f1, &f2, &time, &element, 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(f1, 1.5f);
    EXPECT_EQ(time, 99);
    EXPECT_STREQ(out.get_string_arg(0, text, sizeof text), "hello");

    // FLTINT and INTINT only as one element.
    Delivered pairs(16);
    // Refused by the count alone; the buffer is large enough for both pairs.
    EXPECT_EQ(convert(out, pairs.object(526, 2), 526, 2, pairs.bytes), 1);
    EXPECT_EQ(out.error(), illegal_type);
}

TEST(VaskToKavro, KeyValueTextsSplitAtTheirFirstColon)
{
    // One text for each case: a second colon stays in the value, a text without a colon is left
    // out, a null pointer is skipped, and an empty value still makes a key.
    const char* texts[] = {"a:b:c", "no colon here", nullptr, "k:"};
    DTYPE d{};
    d.elemCount = 4;
    d.format = 572;
    d.data = texts;
    EqData out;
    // The size given is that of the pointer table. The texts lie outside it and are found through
    // their own terminators.
    EXPECT_EQ(vask2kavro(out, &d, 572, 4, nullptr, sizeof texts), 0);
    ASSERT_EQ(out.type(), DATA_KEYVAL);
    char value[64] = {};
    EXPECT_GE(out.get_val("a", value, sizeof value), 0);
    EXPECT_STREQ(value, "b:c");
    EXPECT_LT(out.find_key("no colon here"), 0);
    EXPECT_GE(out.find_key("k"), 0);
}

TEST(VaskToKavro, HistoryElementsWithTheirTimes)
{
    // Two "float" elements delivered, a buffer for three: the delivered count is walked.
    Delivered history(3 * 20);
    history.put<double>(0, 12.25);
    history.put<float>(16, 3.5f);
    // The fraction is 0.6 milliseconds, which truncates to 0; rounding would give 1.
    history.put<double>(20, 13.0006);   // truncated, not rounded
    history.put<float>(36, -1.0f);
    // A third element lies in the buffer but is not part of the delivered count of 2, so it must
    // not appear in the result.
    history.put<double>(40, 99.0);
    EqData out;
    EXPECT_EQ(convert(out, history.object(568, 2, "float"), 568, 3, history.bytes), 0);
    ASSERT_EQ(out.type(), DATA_A_TS_FLOAT);
    ASSERT_EQ(out.array_length(), 2);
    unsigned seconds = 0;
    // The status starts at 9 so that the 0 expected below must have been written by the getter.
    unsigned short milliseconds = 0, status = 9;
    float value = 0;
    ASSERT_NE(out.get_ts_float(&seconds, &milliseconds, &status, &value, 0), 0);
    EXPECT_EQ(seconds, 12u);
    EXPECT_EQ(milliseconds, 250);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 3.5f);
    ASSERT_NE(out.get_ts_float(&seconds, &milliseconds, &status, &value, 1), 0);
    EXPECT_EQ(seconds, 13u);
    EXPECT_EQ(milliseconds, 0);

    // A history count beyond the buffer reads what the buffer holds.
    EXPECT_EQ(convert(out, history.object(568, 1000, "float"), 568, 1000, history.bytes), 0);
    // The buffer has 60 bytes and an element takes 20, so 3 of the claimed 1000 are read.
    EXPECT_EQ(out.array_length(), 3);

    // An element format that cannot be read refuses the whole history instead of giving an empty
    // one.
    EXPECT_EQ(convert(out, history.object(568, 2, "INT16"), 568, 2, history.bytes), 1);
    EXPECT_EQ(out.error(), illegal_type);
}

// An MDA record whose body follows it in the same buffer.
struct MdaRecord : Delivered {
    // The header takes 384 bytes and each value gets 8, enough for doubles; floats use the first
    // half of the body.
    MdaRecord(std::vector<int> lengths, int format, std::size_t body_values)
        : Delivered(384 + body_values * 8)
    {
        put<int32_t>(80, int32_t(lengths.size()));
        put<int32_t>(84, format);
        // There is room for six dimension entries. A seventh would start at 88 + 48 x 6 = 376 and
        // overwrite the body pointer. The count at offset 80 still tells the full number, which is
        // how the case with seven dimensions is made.
        for (std::size_t k = 0; k < lengths.size() && k < 6; ++k)
            put<int32_t>(88 + 48 * k, lengths[k]);
        // The pointer leads into this record's own heap block, so the body is valid for as long as
        // the record.
        put<const void*>(376, data.get() + 384);
        put_text(0, "comment");
    }
};

TEST(VaskToKavro, MultiDimensionalArraysWithinWhatWasDelivered)
{
    MdaRecord floats({2, 3}, 517, 6);
    // Gives the values 0.5 to 5.5, so the last element shows that all six were carried over.
    for (int k = 0; k < 6; ++k)
        floats.put<float>(384 + 4 * std::size_t(k), float(k) + 0.5f);
    EqData out;
    EXPECT_EQ(convert(out, floats.object(575, 6), 575, 6, floats.bytes), 0);
    ASSERT_EQ(out.type(), DATA_MDA_FLOAT);
    ASSERT_NE(out.get_mda(), nullptr);
    EXPECT_EQ(out.get_mda()->ndim, 2);
    EXPECT_EQ(out.get_mda()->data.data[5], 5.5f);

    // Each row breaks one rule. 1024 x 1024 is 0x100000 elements, over the limit although that
    // many are claimed as delivered; 4 x 4 needs 16 where 6 were delivered.
    struct Refused {
        std::vector<int> lengths;
        int format;
        uint32_t delivered;
    } refused[] = {
        {{1, 1, 1, 1, 1, 1, 1}, 517, 1},   // seven dimensions
        {{1024, 1024}, 517, 0x100000},     // above 0x80000 elements
        {{4, 4}, 517, 6},                  // more than was delivered
        {{2}, 515, 2},                     // neither float nor double
    };
    for (const Refused& r : refused) {
        MdaRecord record(r.lengths, r.format, 6);
        EqData refused_out;
        // These refusals return 0, unlike the others in this file, which return 1. The error in
        // the output is what tells them apart from success.
        EXPECT_EQ(convert(refused_out, record.object(575, r.delivered), 575, int(r.delivered), record.bytes), 0);
        EXPECT_EQ(refused_out.error(), illegal_type) << r.lengths.size();
        EXPECT_EQ(refused_out.get_mda(), nullptr);
    }
}

TEST(VaskToKavro, ImagesAndTextsStayInsideTheirBuffers)
{
    // An image whose header claims more pixels than its body holds: nothing is copied.
    Delivered image(200 + 16);
    // The length at offset 12 counts 188 bytes of header plus the pixels. It claims 4096 pixel
    // bytes here, while just 16 follow.
    image.put<int32_t>(12, 188 + 4096);
    image.put<int32_t>(188, 16);
    image.put<const void*>(192, image.data.get() + 200);
    EqData out;
    EXPECT_EQ(convert(out, image.object(567, 16), 567, 16, image.bytes), 1);
    EXPECT_EQ(out.error(), illegal_type);
    // The refusal must come before the output is turned into an image.
    EXPECT_NE(out.type(), DATA_IMAGE);
    // 100 - 188 leaves -88 pixel bytes. Taken as an unsigned size this would be enormous, so it
    // has to be refused before any copy.
    image.put<int32_t>(12, 100);   // negative length
    EXPECT_EQ(convert(out, image.object(567, 16), 567, 16, image.bytes), 1);

    // The same record with a true length, 188 + 16, is now accepted.
    image.put<int32_t>(12, 188 + 16);
    image.put<int32_t>(16, 3);
    image.put<int32_t>(20, 7);
    image.put<int32_t>(88, 4);   // width
    image.put_text(24, "camera");
    // Offset 215 is the last of the 16 pixels, 200 + 15, and shows that the copy reaches the end
    // of the body.
    image.put<uint8_t>(215, 0xAB);
    EqData picture;
    EXPECT_EQ(convert(picture, image.object(567, 16), 567, 16, image.bytes), 0);
    ASSERT_EQ(picture.type(), DATA_IMAGE);
    unsigned char* pixels = nullptr;
    int count = 0;
    IMH header{};
    ASSERT_NE(picture.get_image(&pixels, &count, &header), 0);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(pixels[15], 0xAB);
    EXPECT_EQ(header.width, 4);
    char comment[80] = {};
    picture.get_image_comm(comment, sizeof comment);
    EXPECT_STREQ(comment, "camera");

    // A "char" reply without a terminator: at most the delivered characters.
    Delivered text(5);
    // The five letters fill the buffer completely, so the conversion must stop by count.
    text.put_text(0, "ABCDE");
    EXPECT_EQ(convert(out, text.object(516, 5), 516, 5, text.bytes), 0);
    EXPECT_EQ(out.type(), DATA_TEXT);
    EXPECT_EQ(out.get_string(), "ABCDE");
    // Three characters were delivered where five were asked for; the delivered count decides, even
    // though the buffer holds more.
    EXPECT_EQ(convert(out, text.object(516, 3), 516, 5, text.bytes), 0);
    EXPECT_EQ(out.get_string(), "ABC");
    EXPECT_EQ(convert(out, text.object(559, 5), 559, 5, text.bytes), 0);
    EXPECT_EQ(out.type(), DATA_XML);
    EXPECT_EQ(out.get_string(), "ABCDE");
}

TEST(VaskToKavro, FormatsWithoutAnEqDataType)
{
    Delivered any(64);
    // Buffer and count are valid for all five formats, so the refusal comes from the format alone.
    // The code and text are the same for each.
    for (int format : {544, 519, 580, 511, 766}) {
        EqData out;
        EXPECT_EQ(convert(out, any.object(format, 1), format, 1, any.bytes), 1) << format;
        EXPECT_EQ(out.error(), illegal_type);
        EXPECT_EQ(out.get_string(), "illegal type");
    }
}

TEST(KavroToVask, ScalarsRecordsAndTexts)
{
    // One buffer serves all conversions of this test. The data pointer in the object leads into
    // it, so each result must be read before the next call.
    VaskBuffer buffer;
    DTYPE d{};
    EqData in;

    in.set("ABC");
    ASSERT_EQ(in.type(), DATA_STRING);
    EXPECT_EQ(kavro2vask(in, d, buffer), 0);
    EXPECT_EQ(d.format, 548);
    EXPECT_EQ(d.elemCount, 1u);
    const auto* field = static_cast<const unsigned char*>(d.data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field)), "ABC");
    // The field is zero-filled up to its 64 bytes, not merely terminated.
    for (int k = 3; k < 64; ++k)
        EXPECT_EQ(field[k], 0) << k;

    // The times travel as 32-bit words: 2^32 + 5 keeps its low half, 5.
    in.set(int64_t(4294967296) + 5, 7L, 8, 9);
    ASSERT_EQ(in.type(), DATA_TTII);
    EXPECT_EQ(kavro2vask(in, d, buffer), 0);
    EXPECT_EQ(d.format, 542);
    int32_t words[4];
    std::memcpy(words, d.data, sizeof words);
    EXPECT_EQ(words[0], 5);
    EXPECT_EQ(words[1], 7);
    EXPECT_EQ(words[2], 8);
    EXPECT_EQ(words[3], 9);

    in.set(short(-3));
    EXPECT_EQ(kavro2vask(in, d, buffer), 0);
    EXPECT_EQ(d.format, 513);
    int16_t s = 0;
    std::memcpy(&s, d.data, sizeof s);
    EXPECT_EQ(s, -3);

    const std::string long_text(300, 'x');
    // With the type set to DATA_TEXT the text goes out as 516 characters instead of a 548 field,
    // which has 64 bytes and could not hold all 300.
    in.set_type(DATA_TEXT);
    in.set(long_text.c_str());
    EXPECT_EQ(kavro2vask(in, d, buffer), 0);
    EXPECT_EQ(d.format, 516);
    EXPECT_TRUE(buffer.on_heap());
    // Read up to the terminator, so this also shows that a zero follows the 300 characters in the
    // buffer.
    EXPECT_EQ(std::string(static_cast<const char*>(d.data)), long_text);

    // An object that was never set is valid input: it becomes format 767 with no elements, not an
    // error.
    EqData none;
    EXPECT_EQ(kavro2vask(none, d, buffer), 0);
    EXPECT_EQ(d.format, 767);
    EXPECT_EQ(d.elemCount, 0u);

    EqData spectrum;
    const float values[2] = {1, 2};
    spectrum.set("c", 0L, 0.0f, 1.0f, 0u, values, 2);
    // A spectrum is answered with -1, a different result from the 1 given for an array of
    // universal strings.
    EXPECT_EQ(kavro2vask(spectrum, d, buffer), -1);
}

TEST(KavroToVask, ArraysAndTheirBuffers)
{
    VaskBuffer buffer;
    DTYPE d{};
    EqData in;
    // Seventeen doubles need 136 bytes, one element more than the 128 of the built-in storage. The
    // last value is 16 / 2 = 8.0.
    for (int i = 0; i < 17; ++i)
        in.set(double(i) / 2, i);
    EXPECT_EQ(kavro2vask(in, d, buffer), 0);
    EXPECT_EQ(d.format, 512);
    EXPECT_EQ(d.elemCount, 17u);
    EXPECT_TRUE(buffer.on_heap());
    double last = 0;
    std::memcpy(&last, static_cast<const unsigned char*>(d.data) + 16 * sizeof(double), sizeof last);
    EXPECT_EQ(last, 8.0);

    // Sixteen doubles fill the buffer on the caller's stack exactly.
    EqData sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen.set(1.0, i);
    // The buffer was on the heap a moment ago, so this also shows that it returns to its built-in
    // storage for a smaller value.
    EXPECT_EQ(kavro2vask(sixteen, d, buffer), 0);
    EXPECT_FALSE(buffer.on_heap());

    // More than one universal string cannot travel: the object gets no format.
    EqData strings;
    strings.set(1, 1.0f, 2.0f, 3L, "a", 0);
    strings.set(2, 1.0f, 2.0f, 3L, "b", 1);
    // A marker value: it has to survive, because a refused conversion must leave the format as it
    // was.
    d.format = 12345;
    EXPECT_EQ(kavro2vask(strings, d, buffer), 1);
    EXPECT_EQ(d.format, 12345);

    EqData one;
    // As with the times above, 2^32 + 6 is sent as its low 32 bits, 6, at offset 12.
    one.set(4, 1.5f, 2.5f, (int64_t(1) << 32) + 6, "text", 0);
    EXPECT_EQ(kavro2vask(one, d, buffer), 0);
    EXPECT_EQ(d.format, 536);
    const auto* record = static_cast<const unsigned char*>(d.data);
    int32_t time = 0;
    std::memcpy(&time, record + 12, sizeof time);
    EXPECT_EQ(time, 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 16)), "text");
}

// What is sent comes back as the same value, with the bridge's known type changes.
TEST(KavroToVask, RoundTripThroughTheDataObject)
{
    std::vector<EqData> inputs(9);
    inputs[0].set(-12);
    inputs[1].set(2.5f);
    inputs[2].set(-7.25);
    // Needs a 64-bit long; the value does not fit in 32 bits, so a narrowed transfer would be
    // noticed.
    inputs[3].set(long(1) << 40);            // comes back as one-element A_LONG
    inputs[4].set(1, 2, 3, 4);
    inputs[5].set(5, 1.5f, 2.5f, 3.5f);
    inputs[6].set(0.5f, -0.5f);
    for (int i = 0; i < 3; ++i)
        inputs[7].set(float(i) * 3, i);
    inputs[8].set(true);
    for (const EqData& in : inputs) {
        // The object borrows this buffer's memory, so the buffer has to live until the value has
        // been converted back.
        VaskBuffer buffer;
        DTYPE d{};
        ASSERT_EQ(kavro2vask(in, d, buffer), 0) << in.type();
        EqData out;
        const int count = static_cast<int>(d.elemCount);
        // The format and size just produced serve as the request, so the return path reads within
        // what the sending path wrote.
        ASSERT_EQ(vask2kavro(out, &d, d.format, count, nullptr, buffer.size()), 0) << in.type();
        char sent[200], received[200];
        // The texts are compared, not the types, since a scalar may come back as an array of one
        // element.
        EXPECT_STREQ(out.get_string(received, sizeof received), in.get_string(sent, sizeof sent))
            << EqData::type_string(in.type());
    }
}

} // namespace
