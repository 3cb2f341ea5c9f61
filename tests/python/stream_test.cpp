// Decoding of stream messages, the event buffer's rules and direct channel texts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavro/Owning.h"
#include "kavro/Structure.h"
#include "stream_burst.h"
#include "stream_channel.h"
#include "stream_event_buffer.h"
#include "stream_message.h"
#include "zmq/message_bytes.h"

namespace {

using kavro_test::bytes;
using kavro_test::put;

// Adds payload behind whatever m holds, so the header builders can finish with it whatever their
// header length is.
void append(bytes& m, const bytes& payload)
{
    // The old size must be taken before the resize, since it is where the payload starts.
    const std::size_t at = m.size();
    m.resize(at + payload.size());
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!payload.empty())
        std::memcpy(m.data() + at, payload.data(), payload.size());
}

// Builds a layout 1 message: a header of 36 bytes, or 40 with wide seconds, then the payload.
// Type, count and payload are written as given and not checked against each other, which lets the
// refusal cases announce more than they hold.
bytes layout1(std::uint32_t type, std::uint32_t count, std::uint64_t event, const bytes& payload,
              bool wide_seconds = false, std::int64_t seconds = 1700000000)
{
    // Starting from zeros gives the bytes that no put below reaches a defined value.
    bytes m(wide_seconds ? 40 : 36, 0);
    put(m, 0, std::uint16_t(1));
    // The header length shares its 16 bits with a flag: 0x8000 marks wide seconds, so the long
    // form stores 0x8028 for 40 bytes. A reader has to mask the flag off before using the length.
    put(m, 2, std::uint16_t(wide_seconds ? (40 | 0x8000) : 36));
    put(m, 4, type);
    put(m, 8, count);
    put(m, 16, event);
    // Only the low 32 bits of the seconds go here. For (3 << 32) + 11 that is 11, and the 3 goes
    // to offset 36. The cast to unsigned comes first so that masking and shifting work on plain
    // bits.
    put(m, 24, std::uint32_t(std::uint64_t(seconds) & 0xffffffffu));
    put(m, 28, std::uint32_t(250000));
    // This is the status, which the scalar test expects back as 3.
    put(m, 32, std::uint32_t(3));
    if (wide_seconds)
        put(m, 36, std::uint32_t(std::uint64_t(seconds) >> 32));
    append(m, payload);
    return m;
}

// Builds a layout 2 message, whose header is 120 bytes long. Unlike layout 1 it stores the seconds
// as one 64-bit field at offset 88, and it has eight extra bytes at 108.
bytes layout2(std::uint32_t type, std::uint32_t count, std::uint64_t event, const bytes& payload)
{
    bytes m(120, 0);
    put(m, 0, std::uint16_t(2));
    put(m, 2, std::uint16_t(120));
    std::memcpy(m.data() + 4, "PROP", 4);
    put(m, 68, type);
    put(m, 72, count);
    put(m, 80, event);
    put(m, 88, std::int64_t(1700000123));
    put(m, 96, std::uint32_t(7));
    put(m, 100, std::uint32_t(0));
    // Eight different values, 0xa0 to 0xa7, make a shifted or reversed copy of the extra field
    // visible.
    for (int i = 0; i < 8; ++i)
        m[108 + i] = static_cast<unsigned char>(0xa0 + i);
    append(m, payload);
    return m;
}

// Decodes m as the receivers do and copies the value out of its message.
bool decode(const bytes& m, EqData& value, kvmsg_info& info, std::string& error)
{
    // The message is local and dies on return. Since a decoded array can point into it, the value
    // has to be copied out before that. On failure the caller's value is left untouched, while
    // error tells why.
    stream_value message;
    // prepare only provides the room and returns where the message belongs. The bytes must be
    // copied there before decoding.
    unsigned char* joined = message.prepare(m.size(), m.data(), m.size());
    if (!m.empty())
        std::memcpy(joined, m.data(), m.size());
    if (!decode_stream_message(message, info, error))
        return false;
    // This has to be a copy, not a reference to message.value(), because the checks read the value
    // after this function has returned.
    value.copy_from(&message.value());
    return true;
}

// Arrays of plain numbers are not copied on decoding: the value points at the payload inside the
// message. The test therefore works on the stream_value itself instead of using decode, which
// would copy.
TEST(StreamMessage, PlainArraysStayInTheirAlignedMessage)
{
    bytes payload;
    // put extends the vector as needed, so the payload grows to 32 bytes holding 0, 1.5, 3 and
    // 4.5.
    for (int i = 0; i < 4; ++i)
        put(payload, i * 8, double(i) * 1.5);
    for (const bytes& m : {layout1(DATA_A_DOUBLE, 4, 1, payload), layout2(DATA_A_DOUBLE, 4, 1, payload)}) {
        stream_value message;
        unsigned char* joined = message.prepare(m.size(), m.data(), m.size());
        std::memcpy(joined, m.data(), m.size());
        kvmsg_info info;
        std::string error;
        ASSERT_TRUE(decode_stream_message(message, info, error)) << error;
        const double* data = message.value().get_double_array();
        // The layout number is the first field and its low byte comes first, so m[0] tells the two
        // messages apart.
        const std::size_t header = m[0] == 1 ? 36 : 120;
        // Equal addresses prove that no copy was made.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(data), message.message() + header);
        // The header length decides where the message itself must start. With 36 bytes it has to
        // begin at an address of 4 modulo 8, as 4 + 36 = 40, and with 120 bytes at a multiple of
        // 8. This is why prepare is given the bytes of the message and not just its size.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 8, 0u);
        ASSERT_EQ(message.value().array_length(), 4);
        EXPECT_DOUBLE_EQ(data[3], 4.5);
    }
}

// The event number 5000000007 does not fit in 32 bits, so a truncation on the way to info.event or
// to mpnum would show. The time and status expected below are the constants that layout1 writes.
TEST(StreamMessage, Layout1ScalarCarriesTimeStatusAndEvent)
{
    bytes payload;
    put(payload, 0, std::int32_t(-17));
    EqData value;
    kvmsg_info info;
    std::string error;
    ASSERT_TRUE(decode(layout1(DATA_INT, 1, 5000000007ULL, payload), value, info, error)) << error;
    EXPECT_EQ(value.type(), DATA_INT);
    EXPECT_EQ(value.get_value<int>(), -17);
    EXPECT_EQ(value.mpnum(), 5000000007L);
    EXPECT_EQ(info.event, 5000000007ULL);
    EXPECT_EQ(info.status, 3u);
    long seconds = 0;
    int microseconds = 0;
    value.time(&seconds, &microseconds);
    EXPECT_EQ(seconds, 1700000000L);
    EXPECT_EQ(microseconds, 250000);
}

TEST(StreamMessage, Layout1WideSecondsReadsTheHighHalfAndThePayloadAt40)
{
    bytes payload;
    put(payload, 0, 2.5);
    // This is 12884901899, with 11 in the low half and 3 in the high half. Dropping the high half
    // would leave 11.
    const std::int64_t seconds = (std::int64_t(3) << 32) + 11;
    EqData value;
    kvmsg_info info;
    std::string error;
    ASSERT_TRUE(decode(layout1(DATA_DOUBLE, 1, 9, payload, true, seconds), value, info, error)) << error;
    EXPECT_EQ(info.seconds, seconds);
    // The value comes out right only if the payload is read from offset 40. Reading at 36 would
    // take the high half of the seconds as part of the double.
    EXPECT_DOUBLE_EQ(value.get_value<double>(), 2.5);
}

// The array holds 0.5, 1.5 and 2.5. Event, seconds and extra bytes must come from the layout 2
// offsets, and the seconds differ from the layout 1 default.
TEST(StreamMessage, Layout2KeepsTheExtraFieldAndDecodesArrays)
{
    bytes payload;
    for (int i = 0; i < 3; ++i)
        put(payload, i * 4, float(i) + 0.5f);
    EqData value;
    kvmsg_info info;
    std::string error;
    ASSERT_TRUE(decode(layout2(DATA_A_FLOAT, 3, 42, payload), value, info, error)) << error;
    EXPECT_EQ(value.type(), DATA_A_FLOAT);
    ASSERT_EQ(value.array_length(), 3);
    EXPECT_FLOAT_EQ(value.get_float(2), 2.5f);
    EXPECT_EQ(info.event, 42u);
    EXPECT_EQ(info.seconds, 1700000123);
    EXPECT_EQ(info.extra[0], 0xa0);
    EXPECT_EQ(info.extra[7], 0xa7);
}

TEST(StreamMessage, RecordsTextsAndUstrArrays)
{
    // The same value, info and error serve all the decodes below, so each one must replace the
    // type and content left by the one before.
    EqData value;
    kvmsg_info info;
    std::string error;

    // A text ends at its first zero, so the trailing 'x' is not part of it.
    bytes text = {'a', 'b', 'c', 0, 'x'};
    ASSERT_TRUE(decode(layout1(DATA_STRING, 1, 1, text), value, info, error)) << error;
    EXPECT_EQ(value.type(), DATA_STRING);
    EXPECT_EQ(std::string(value.get_string_view()), "abc");

    bytes iiii;
    // The four integers are -2, -1, 0 and 1. Checking the first and the last one covers both ends
    // of the record.
    for (int i = 0; i < 4; ++i)
        put(iiii, i * 4, std::int32_t(i - 2));
    ASSERT_TRUE(decode(layout1(DATA_IIII, 1, 1, iiii), value, info, error)) << error;
    ASSERT_NE(value.get_iiii(), nullptr);
    EXPECT_EQ(value.get_iiii()->i1, -2);
    EXPECT_EQ(value.get_iiii()->i4, 1);

    // Two records of 40 bytes come first, then the texts of both back to back without terminators.
    // Each record gives its text length at its offset 24, so the second length is at 40 + 24 = 64.
    bytes ustrs(80, 0);
    put(ustrs, 0, std::int32_t(5001));
    put(ustrs, 8, 2.0f);
    put(ustrs, 24, std::int32_t(3));
    put(ustrs, 40, std::int32_t(7));
    put(ustrs, 64, std::int32_t(4));
    // The lengths 3 and 4 split these seven characters into "one" and "two!". The second text is
    // found only by adding up the lengths before it.
    for (char c : std::string("onetwo!"))
        ustrs.push_back(static_cast<unsigned char>(c));
    ASSERT_TRUE(decode(layout1(DATA_A_USTR, 2, 1, ustrs), value, info, error)) << error;
    EXPECT_EQ(value.type(), DATA_A_USTR);
    const kavro::UniversalString first = value.get_universal_string(0);
    const kavro::UniversalString second = value.get_universal_string(1);
    EXPECT_EQ(first.integer, 5001);
    EXPECT_FLOAT_EQ(first.float2, 2.0f);
    EXPECT_EQ(first.text, "one");
    EXPECT_EQ(second.integer, 7);
    EXPECT_EQ(second.text, "two!");
}

TEST(StreamMessage, SpectrumAndByteArray)
{
    EqData value;
    kvmsg_info info;
    std::string error;
    // The fixed record is 136 bytes long: comment length at 0, start at 24, sample count at 40,
    // and the comment in the 80 bytes from 56. The samples follow it.
    bytes spectrum(136, 0);
    put(spectrum, 0, std::int32_t(4));
    put(spectrum, 24, 10.0f);
    put(spectrum, 28, 0.5f);
    put(spectrum, 40, std::int32_t(2));
    std::memcpy(spectrum.data() + 56, "comm", 4);
    // These writes lie behind the record and extend the vector to 144 bytes, just enough for the
    // two samples announced.
    put(spectrum, 136, 1.25f);
    put(spectrum, 140, -3.0f);
    ASSERT_TRUE(decode(layout1(DATA_SPECTRUM, 1, 1, spectrum), value, info, error)) << error;
    const SPECTRUM* s = value.get_spectrum();
    ASSERT_NE(s, nullptr);
    EXPECT_FLOAT_EQ(s->start, 10.0f);
    ASSERT_EQ(s->data.count, 2u);
    EXPECT_FLOAT_EQ(s->data.data[1], -3.0f);
    char comment[80] = {};
    value.get_spec_comm(comment, sizeof comment);
    // The comment is as long as the length field says, 4 characters here.
    EXPECT_STREQ(comment, "comm");

    // Five 32-bit fields make a header of 20 bytes, of which the first two are dimensions. 2 * 3 =
    // 6 bytes must follow.
    bytes image;
    put(image, 0, std::int32_t(2));
    put(image, 4, std::int32_t(3));
    put(image, 8, std::int32_t(0));
    put(image, 12, std::int32_t(0));
    put(image, 16, std::int32_t(0));
    for (int i = 0; i < 6; ++i)
        image.push_back(static_cast<unsigned char>(i + 1));
    ASSERT_TRUE(decode(layout1(DATA_A_BYTE, 6, 1, image), value, info, error)) << error;
    EXPECT_EQ(value.type(), DATA_A_BYTE);
    // Index 5 is the last byte. A payload read from a wrong offset would not give 6 here.
    EXPECT_EQ(value.get_byte(5), 6);
}

// The terminating zero of the string is not included; callers that need one add it themselves.
bytes text_bytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

// A "GSPECTRUM" payload with the given comment length field and sample count field, holding
// the samples it names.
bytes gspectrum_payload(std::int32_t comment_length, std::int32_t samples, std::size_t samples_held)
{
    // The samples really held are a separate argument from the count field. The refusal cases use
    // this to announce 4 samples while holding 3, or a negative count with none.
    bytes g(288 + samples_held * 4, 0);
    put(g, 0, comment_length);
    put(g, 16, std::uint32_t(77));
    put(g, 24, std::int64_t(1600000000));
    put(g, 32, 2.0f);
    put(g, 36, 0.5f);
    put(g, 40, std::uint32_t(9));
    put(g, 44, std::int32_t(2));
    put(g, 48, std::int32_t(3));
    put(g, 52, 0.25f);
    put(g, 56, std::uint32_t(5));
    put(g, 60, 1.5f);
    // This is the last of the 24 statistics. It ends at 60 + 24 * 4 = 156, which is where the
    // timing fields start, so the first and last entries pin down the array's extent.
    put(g, 60 + 23 * 4, -4.0f);
    put(g, 156 + 7 * 4, std::int32_t(11));
    put(g, 192, samples);
    // The comment field spans the 80 bytes from 208 to 288. The text is written whatever
    // comment_length says, so the length field alone decides how much of it is read.
    std::memcpy(g.data() + 208, "gcomment", 8);
    for (std::size_t k = 0; k < samples_held; ++k)
        put(g, 288 + k * 4, float(k) + 0.5f);
    return g;
}

// Builds an "XYZS" payload: status, three coordinates and the location's length in a fixed part of
// 32 bytes, then the location. The length is passed separately from the text so that the two can
// disagree.
bytes xyzs_payload(std::int32_t length, const std::string& location)
{
    bytes x(32, 0);
    put(x, 0, std::int32_t(4));
    put(x, 4, 1.0f);
    put(x, 8, -2.0f);
    put(x, 12, 3.5f);
    put(x, 16, length);
    append(x, text_bytes(location));
    return x;
}

// An "IMAGE" payload: header, image time and status, the comment and the pixels.
bytes image_payload(const std::string& comment, const bytes& pixels, bool terminated = true)
{
    // The fixed part is 120 bytes. The image is a single row with one byte per pixel, so width and
    // length both equal the number of pixels.
    bytes i(120, 0);
    put(i, 0, std::int32_t(int(pixels.size())));   // width
    put(i, 4, std::int32_t(1));                    // height
    put(i, 24, std::int32_t(1));                   // bytes per pixel
    put(i, 96, std::int32_t(int(pixels.size())));  // length
    // This time belongs to the image and is apart from the one in the message header. It differs
    // from both headers' seconds so that a mix-up shows.
    put(i, 100, std::int64_t(1650000000));
    put(i, 108, std::int64_t(123456));
    put(i, 116, std::int32_t(6));
    append(i, text_bytes(comment));
    // The zero is the only thing that separates the comment from the pixels, as no field gives the
    // comment's length.
    if (terminated)
        i.push_back(0);
    append(i, pixels);
    return i;
}

// An MDA payload of element width 4 or 8: shape, comment length, element count and the
// elements 0.5, 1.5, ... of which held are present.
bytes mda_payload(std::size_t width, std::int32_t ndim, std::vector<std::int32_t> dims, std::int32_t comment_length,
                  std::uint32_t count, std::size_t held)
{
    // The fixed part is 116 bytes: dimensions count, six dimension fields, comment length, element
    // count and 80 bytes of comment. count is what the payload announces and held is what it
    // contains.
    bytes m(116 + held * width, 0);
    put(m, 0, ndim);
    // There is room for six dimensions, from offset 4 to 28. A seventh would be overwritten by the
    // comment length, so the case with ndim 7 passes only six values.
    for (std::size_t k = 0; k < dims.size(); ++k)
        put(m, 4 + 4 * k, dims[k]);
    put(m, 28, comment_length);
    put(m, 32, count);
    // All 11 characters are written, and comment_length decides how many of them count.
    std::memcpy(m.data() + 36, "mda comment", 11);
    for (std::size_t k = 0; k < held; ++k) {
        if (width == 4)
            put(m, 116 + k * 4, float(k) + 0.5f);
        else
            put(m, 116 + k * 8, double(k) + 0.5);
    }
    return m;
}

// A message may announce 1000 elements of this type and carry no payload at all. It is accepted,
// and the type and event number still reach the value.
TEST(StreamMessage, TypesWithoutPayloadKeepHeaderOnly)
{
    EqData value;
    kvmsg_info info;
    std::string error;
    ASSERT_TRUE(decode(layout1(DATA_A_USHORT, 1000, 77, bytes{}), value, info, error)) << error;
    EXPECT_EQ(value.type(), DATA_A_USHORT);
    EXPECT_EQ(value.mpnum(), 77);
}

TEST(StreamMessage, GspectrumCarriesItsFieldsExtrasAndSamples)
{
    EqData value;
    kvmsg_info info;
    std::string error;
    // The comment length 8 matches "gcomment", and three samples are both announced and held. The
    // expected values below are those written by gspectrum_payload.
    ASSERT_TRUE(decode(layout2(DATA_GSPECTRUM, 1, 4, gspectrum_payload(8, 3, 3)), value, info, error)) << error;
    const GSPECTRUM* g = value.get_gspectrum();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->id, 77u);
    // The time inside the record is kept as it is; the header of this message says 1700000123.
    EXPECT_EQ(g->time, 1600000000);
    EXPECT_FLOAT_EQ(g->start, 2.0f);
    EXPECT_FLOAT_EQ(g->increment, 0.5f);
    EXPECT_EQ(g->status, 9u);
    EXPECT_EQ(g->groups, 2);
    EXPECT_EQ(g->group_size, 3);
    EXPECT_FLOAT_EQ(g->group_increment, 0.25f);
    EXPECT_EQ(g->stat_mask, 5u);
    EXPECT_FLOAT_EQ(g->statistics[0], 1.5f);
    EXPECT_FLOAT_EQ(g->statistics[23], -4.0f);
    EXPECT_EQ(g->timing[7], 11);
    ASSERT_EQ(g->data.count, 3u);
    // Sample k is k + 0.5, so the last of the three is 2.5.
    EXPECT_FLOAT_EQ(g->data.data[2], 2.5f);
    char comment[80] = {};
    value.get_spec_comm(comment, sizeof comment);
    EXPECT_STREQ(comment, "gcomment");
    EXPECT_EQ(value.mpnum(), 4);
}

TEST(StreamMessage, XyzsKeepsItsLocationWithinItsLength)
{
    EqData value;
    kvmsg_info info;
    std::string error;
    // The length field, not the message's end, bounds the location.
    ASSERT_TRUE(decode(layout1(DATA_XYZS, 1, 2, xyzs_payload(4, "hallway")), value, info, error)) << error;
    EXPECT_EQ(value.type(), DATA_XYZS);
    const kavro::Structure s = value.get_structure(kavro::Owning::yes);
    // The coordinates are one array field of the structure, in the order in which the payload
    // holds them.
    EXPECT_FLOAT_EQ(s["x/y/z"].at<float>(0), 1.0f);
    EXPECT_FLOAT_EQ(s["x/y/z"].at<float>(2), 3.5f);
    // This is the payload's own status; the message header carries 3.
    EXPECT_EQ(s["status"].front<std::int32_t>(), 4);
    // The text sent is "hallway" with a length of 4, so "hall" remains.
    EXPECT_EQ(s["location"].as<std::string>(0), "hall");
}

TEST(StreamMessage, ImageTakesHeaderCommentTimeAndThePixelsToTheEnd)
{
    // The trailing 0 is a pixel. Nothing may end at it, since the only zero with a meaning is the
    // one closing the comment.
    const bytes pixels = {1, 2, 3, 250, 0};
    // The second message has an empty comment, so its terminator stands directly at the start of
    // the text and the pixels begin one byte later.
    for (const bytes& m : {layout1(DATA_IMAGE, 1, 3, image_payload("cam", pixels)),
                           layout2(DATA_IMAGE, 1, 3, image_payload("", pixels))}) {
        EqData value;
        kvmsg_info info;
        std::string error;
        ASSERT_TRUE(decode(m, value, info, error)) << error;
        unsigned char* data = nullptr;
        int count = 0;
        IMH header{};
        // The getter answers 1 on success. It must be asserted before data and count are used
        // below.
        ASSERT_EQ(value.get_image(&data, &count, &header), 1);
        ASSERT_EQ(count, 5);
        EXPECT_EQ(bytes(data, data + count), pixels);
        EXPECT_EQ(header.width, 5);
        EXPECT_EQ(header.bpp, 1);
        char comment[80] = {};
        value.get_image_comm(comment, sizeof comment);
        EXPECT_STREQ(comment, m[0] == 1 ? "cam" : "");
        long seconds = 0;
        long microseconds = 0;
        int status = 0;
        ASSERT_EQ(value.get_image_timestamp_and_status(&seconds, &microseconds, &status), 1);
        // These come from the image payload, not from the message header, whose seconds are
        // 1700000000 or 1700000123.
        EXPECT_EQ(seconds, 1650000000);
        EXPECT_EQ(microseconds, 123456);
        EXPECT_EQ(status, 6);
        EXPECT_EQ(value.mpnum(), 3);
    }
}

TEST(StreamMessage, MultiDimensionalArraysTakeTheirShapeCommentAndElements)
{
    EqData value;
    kvmsg_info info;
    std::string error;
    // Only two dimensions are announced, so the 99 in the third field must be ignored. Counting it
    // would ask for 2 * 3 * 99 = 594 elements, where 6 are held.
    ASSERT_TRUE(decode(layout1(DATA_MDA_FLOAT, 1, 1, mda_payload(4, 2, {2, 3, 99}, 3, 6, 6)), value, info, error))
        << error;
    const MDA_FLOAT* f = value.get_mda();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ndim, 2);
    EXPECT_EQ(f->dims[0], 2);
    EXPECT_EQ(f->dims[1], 3);
    ASSERT_EQ(f->data.count, 6u);
    // Element k is k + 0.5, so the last of the six is 5.5.
    EXPECT_FLOAT_EQ(f->data.data[5], 5.5f);
    char comment[80] = {};
    int dims[6] = {};
    int ndim = 0;
    value.get_dims(dims, &ndim, comment, sizeof comment);
    // The length 3 cuts "mda comment" down to "mda".
    EXPECT_STREQ(comment, "mda");

    // More elements than the shape needs: the shape decides.
    ASSERT_TRUE(decode(layout2(DATA_MDA_DOUBLE, 1, 1, mda_payload(8, 1, {3}, 0, 4, 4)), value, info, error))
        << error;
    const MDA_DOUBLE* d = value.get_mdad();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ndim, 1);
    // Four elements are announced and held, but a shape of {3} takes three of them.
    ASSERT_EQ(d->data.count, 3u);
    EXPECT_DOUBLE_EQ(d->data.data[0], 0.5);
    EXPECT_DOUBLE_EQ(d->data.data[2], 2.5);
}

// Every announced length that the message does not hold is refused.
TEST(StreamMessage, MalformedMessagesAreRefused)
{
    // 12 bytes hold three floats. The cases announce four of them, which would need 16 bytes.
    bytes three_floats(12, 0);
    bytes long_ustr(40, 0);
    // Offset 24 is the text length in a USTR record. No text follows this one, so any positive
    // length reaches past the end.
    put(long_ustr, 24, std::int32_t(1000));
    bytes negative_ustr(40, 0);
    put(negative_ustr, 24, std::int32_t(-1));
    bytes ustr_array_text(40, 0);
    // Nine characters are announced and one follows, so the records fit but the text does not.
    put(ustr_array_text, 24, std::int32_t(9));
    ustr_array_text.push_back('x');
    bytes spectrum(136, 0);
    put(spectrum, 40, std::int32_t(3));
    bytes spectrum_comment(136, 0);
    // The comment has a field of 80 bytes within the record, and 500 would run past it.
    put(spectrum_comment, 0, std::int32_t(500));
    bytes big_bytes(20, 0);
    // The product of both dimensions is 2^32. In 32 bits it would wrap to 0 and an empty payload
    // would seem to be enough.
    put(big_bytes, 0, std::int32_t(0x10000));
    put(big_bytes, 4, std::int32_t(0x10000));
    bytes negative_bytes(20, 0);
    put(negative_bytes, 0, std::int32_t(-1));
    bytes unterminated = {'a', 'b'};

    // Four bytes are enough to read the layout number and a header length of 36, but the header
    // itself is not there.
    bytes short_header = {1, 0, 36, 0};
    bytes long_header = layout1(DATA_INT, 1, 1, bytes(4, 0));
    // The header claims 200 bytes in a message of 36 + 4 = 40.
    put(long_header, 2, std::uint16_t(200));
    bytes short_layout1 = layout1(DATA_INT, 1, 1, bytes(4, 0));
    // A length of 20 lies inside the message but is shorter than the 36 bytes of fields that
    // layout 1 needs.
    put(short_layout1, 2, std::uint16_t(20));
    bytes short_layout2 = layout2(DATA_INT, 1, 1, bytes(4, 0));
    // The header length still says 120 while only 100 bytes are left.
    short_layout2.resize(100);

    // Several cases sit one step past a limit: records one byte short (287, 31, 119 and 115), and
    // a comment length of 81 for a field of 80. Others aim at overflow: 0x40000000 elements of 4
    // bytes are 2^32 bytes, and six dimensions of 0x10000 multiply to 2^96, which is 0 in 64-bit
    // arithmetic. In "MDA elements below the shape" six elements are present but five are
    // announced, so the announced count is what must suffice.
    const struct {
        const char* name;
        bytes message;
    } cases[] = {
        {"empty", bytes{}},
        {"header cut", short_header},
        {"header length beyond message", long_header},
        {"layout 1 header length too small", short_layout1},
        {"layout 2 shorter than 120", short_layout2},
        {"scalar missing", layout1(DATA_DOUBLE, 1, 1, bytes(4, 0))},
        {"record missing", layout1(DATA_TTII, 1, 1, bytes(16, 0))},
        {"array count beyond message", layout1(DATA_A_FLOAT, 4, 1, three_floats)},
        {"array count huge", layout1(DATA_A_INT, 0x40000000, 1, three_floats)},
        {"USTR text beyond message", layout1(DATA_USTR, 1, 1, long_ustr)},
        {"USTR negative text length", layout1(DATA_USTR, 1, 1, negative_ustr)},
        {"A_USTR records beyond message", layout1(DATA_A_USTR, 3, 1, long_ustr)},
        {"A_USTR text beyond message", layout1(DATA_A_USTR, 1, 1, ustr_array_text)},
        {"SPECTRUM samples beyond message", layout1(DATA_SPECTRUM, 1, 1, spectrum)},
        {"SPECTRUM comment too long", layout1(DATA_SPECTRUM, 1, 1, spectrum_comment)},
        {"A_BYTE dimensions beyond message", layout1(DATA_A_BYTE, 1, 1, big_bytes)},
        {"A_BYTE negative dimension", layout1(DATA_A_BYTE, 1, 1, negative_bytes)},
        {"text without zero", layout1(DATA_STRING, 1, 1, unterminated)},
        {"GSPECTRUM record cut", layout1(DATA_GSPECTRUM, 1, 1, bytes(287, 0))},
        {"GSPECTRUM samples beyond message", layout1(DATA_GSPECTRUM, 1, 1, gspectrum_payload(8, 4, 3))},
        {"GSPECTRUM samples huge", layout1(DATA_GSPECTRUM, 1, 1, gspectrum_payload(8, 0x7fffffff, 3))},
        {"GSPECTRUM negative samples", layout1(DATA_GSPECTRUM, 1, 1, gspectrum_payload(8, -1, 0))},
        {"GSPECTRUM comment too long", layout1(DATA_GSPECTRUM, 1, 1, gspectrum_payload(81, 0, 0))},
        {"GSPECTRUM negative comment length", layout1(DATA_GSPECTRUM, 1, 1, gspectrum_payload(-1, 0, 0))},
        {"XYZS record cut", layout1(DATA_XYZS, 1, 1, bytes(31, 0))},
        {"XYZS location beyond message", layout1(DATA_XYZS, 1, 1, xyzs_payload(5, "hall"))},
        {"XYZS location too long", layout1(DATA_XYZS, 1, 1, xyzs_payload(65, std::string(65, 'x')))},
        {"XYZS negative location length", layout1(DATA_XYZS, 1, 1, xyzs_payload(-1, "hall"))},
        {"IMAGE record cut", layout1(DATA_IMAGE, 1, 1, bytes(119, 0))},
        {"IMAGE comment without zero", layout1(DATA_IMAGE, 1, 1, image_payload("cam", {}, false))},
        {"MDA no dimensions", layout1(DATA_MDA_FLOAT, 1, 1, mda_payload(4, 0, {}, 0, 0, 0))},
        {"MDA seven dimensions", layout1(DATA_MDA_FLOAT, 1, 1, mda_payload(4, 7, {1, 1, 1, 1, 1, 1}, 0, 1, 1))},
        {"MDA negative dimension", layout1(DATA_MDA_DOUBLE, 1, 1, mda_payload(8, 2, {2, -1}, 0, 2, 2))},
        {"MDA elements below the shape", layout1(DATA_MDA_FLOAT, 1, 1, mda_payload(4, 2, {2, 3}, 0, 5, 6))},
        {"MDA elements beyond message", layout1(DATA_MDA_DOUBLE, 1, 1, mda_payload(8, 1, {3}, 0, 3, 2))},
        {"MDA shape beyond largest array",
         layout1(DATA_MDA_FLOAT, 1, 1, mda_payload(4, 6, {0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000}, 0, 0xffffffffu, 1))},
        {"MDA comment too long", layout1(DATA_MDA_FLOAT, 1, 1, mda_payload(4, 1, {1}, 81, 1, 1))},
        {"MDA record cut", layout1(DATA_MDA_DOUBLE, 1, 1, bytes(115, 0))},
    };
    for (const auto& c : cases) {
        // Fresh objects for each case keep an error text of an earlier refusal from satisfying the
        // check on this one.
        EqData value;
        kvmsg_info info;
        std::string error;
        EXPECT_FALSE(decode(c.message, value, info, error)) << c.name;
        // A refusal must also say why, so false with an empty text is not accepted.
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// Only the event number is set, which is the field these buffer tests tell entries apart by.
kvmsg_info event(std::uint64_t number)
{
    kvmsg_info info;
    info.event = number;
    return info;
}

// Each call allocates a new string. Two calls with the same name give equal texts but different
// pointers, so the tests compare the texts.
channel_text text(const std::string& channel)
{
    return std::make_shared<const std::string>(channel);
}

// The integer is set directly, without a message behind it. Such a value is not one decoded in
// place, which matters to the test of reuse.
std::unique_ptr<stream_value> int_value(int v)
{
    auto value = std::make_unique<stream_value>();
    value->value().set(v);
    return value;
}

TEST(StreamEventBuffer, GroupsByEventAndHandsOutCompleteOrFollowedEvents)
{
    stream_event_buffer buffer;
    // The buffer takes up to eight events. The argument of take_ready is the number of values that
    // make an event complete.
    buffer.reset(8);
    EXPECT_EQ(buffer.take_ready(2), nullptr);
    ASSERT_TRUE(buffer.put(text("A"), event(7), int_value(1), false));
    EXPECT_EQ(buffer.take_ready(2), nullptr) << "the only event may still grow";
    ASSERT_TRUE(buffer.put(text("B"), event(7), int_value(2), false));
    auto complete = buffer.take_ready(2);
    ASSERT_NE(complete, nullptr);
    ASSERT_EQ(complete->slots.size(), 2u);
    // The slots keep the order in which the values were filed.
    EXPECT_EQ(*complete->slots[0].channel, "A");
    EXPECT_EQ(*complete->slots[1].channel, "B");
    EXPECT_EQ(complete->slots[1].value->value().get_value<int>(), 2);

    ASSERT_TRUE(buffer.put(text("A"), event(8), int_value(3), false));
    ASSERT_TRUE(buffer.put(text("A"), event(9), int_value(4), false));
    auto partial = buffer.take_ready(2);
    ASSERT_NE(partial, nullptr) << "a newer event releases an incomplete one";
    EXPECT_EQ(partial->info.event, 8u);
    EXPECT_EQ(partial->slots.size(), 1u);
    // Event 9 has one value of two and nothing newer behind it, so it stays in the buffer.
    EXPECT_EQ(buffer.take_ready(2), nullptr);
}

TEST(StreamEventBuffer, TakingOnlyCompleteEventsKeepsTheOrder)
{
    // An incomplete oldest event holds back the complete one behind it until the rule that
    // lets a followed event go hands it out.
    stream_event_buffer buffer;
    buffer.reset(8, 2);
    ASSERT_TRUE(buffer.put(text("A"), event(1), int_value(1), false));
    ASSERT_TRUE(buffer.put(text("A"), event(2), int_value(2), false));
    ASSERT_TRUE(buffer.put(text("B"), event(2), int_value(3), false));
    // take_complete looks only at the oldest event. Event 2 has both values already, but handing
    // it out now would let it overtake event 1.
    EXPECT_EQ(buffer.take_complete(2), nullptr) << "the oldest event lacks B";
    auto followed = buffer.take_ready(2);
    ASSERT_NE(followed, nullptr);
    EXPECT_EQ(followed->info.event, 1u);
    EXPECT_EQ(followed->slots.size(), 1u);
    // With event 1 gone, event 2 is the oldest, and the same call that gave nothing before now
    // succeeds.
    auto complete = buffer.take_complete(2);
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->info.event, 2u);
    EXPECT_EQ(complete->slots.size(), 2u);
    EXPECT_EQ(buffer.take_complete(2), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(StreamEventBuffer, FullBufferDropsOldestOrNewestByKeep)
{
    // With room for two events, the third either pushes event 1 out, leaving 2 and 3, or is itself
    // refused, leaving 1 and 2. The result of put says whether the new value was filed.
    const struct {
        bool keep;
        std::uint64_t first_left;
        bool third_filed;
    } cases[] = {{false, 2, true}, {true, 1, false}};
    for (const auto& c : cases) {
        stream_event_buffer buffer;
        buffer.reset(2);
        EXPECT_TRUE(buffer.put(text("A"), event(1), int_value(1), c.keep));
        EXPECT_TRUE(buffer.put(text("A"), event(2), int_value(2), c.keep));
        EXPECT_EQ(buffer.put(text("A"), event(3), int_value(3), c.keep), c.third_filed);
        EXPECT_EQ(buffer.size(), 2u);
        // The oldest event has one value of two and is handed out because another one follows it.
        auto oldest = buffer.take_ready(2);
        ASSERT_NE(oldest, nullptr);
        EXPECT_EQ(oldest->info.event, c.first_left) << "keep " << c.keep;
    }
}

TEST(StreamEventBuffer, RefusesA65thValueAndClampsCapacity)
{
    stream_event_buffer buffer;
    // The buffer treats a capacity of 0 as 1, which the put of event 6 further down relies on.
    buffer.reset(0);
    // Fills one event up to its maximum. The same channel name may appear repeatedly; the number
    // of values is what is limited.
    for (int i = 0; i < stream_max_channels; ++i)
        ASSERT_TRUE(buffer.put(text("C"), event(5), int_value(i), false));
    EXPECT_FALSE(buffer.put(text("C"), event(5), int_value(64), false));
    EXPECT_FALSE(buffer.put(text("C"), event(5), nullptr, false));
    // A full event does not block the next one. Event 6 is filed and, with room for a single
    // event, pushes event 5 out.
    EXPECT_TRUE(buffer.put(text("C"), event(6), int_value(0), false)) << "capacity 0 acts as 1";
    EXPECT_EQ(buffer.size(), 1u);
    auto left = buffer.take_ready(1);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->info.event, 6u);
}

TEST(StreamEventBuffer, ChannelsFarApartKeepEveryValueOnce)
{
    // Channel A runs 5,000 events ahead of B, then both file at once from their own threads.
    constexpr std::uint64_t events = 12000;
    constexpr std::uint64_t lead = 5000;
    stream_event_buffer buffer;
    // The capacity equals the number of different events and the values are filed with keep, so
    // nothing may be dropped or refused even though one channel is far ahead.
    buffer.reset(static_cast<int>(events), 2);
    // The assertion inside leaves only this function when it fails, not the whole test; the size
    // check after the joins then catches the missing events.
    const auto file = [&buffer](const char* channel, std::uint64_t from, std::uint64_t to) {
        const channel_text filed_by = text(channel);
        for (std::uint64_t number = from; number <= to; ++number)
            ASSERT_TRUE(buffer.put(filed_by, event(number), int_value(static_cast<int>(number)), true));
    };
    // The lead is filed completely before either thread starts, so B is certain to find events
    // that already wait for it.
    file("A", 1, lead);
    // The threads use the buffer by reference, so both must be joined before it goes out of scope.
    std::thread ahead(file, "A", lead + 1, events);
    std::thread behind(file, "B", 1, events);
    ahead.join();
    behind.join();
    ASSERT_EQ(buffer.size(), events);
    // The events come out in ascending order however the threads interleave. Each thread files
    // upwards from a point where all lower events exist, so a new event is created only after the
    // one before it.
    for (std::uint64_t number = 1; number <= events; ++number) {
        auto entry = buffer.take_ready(2);
        ASSERT_NE(entry, nullptr) << number;
        ASSERT_EQ(entry->info.event, number);
        ASSERT_EQ(entry->slots.size(), 2u) << number;
        // Two slots with different channels mean one value from A and one from B, not the same one
        // twice.
        EXPECT_NE(*entry->slots[0].channel, *entry->slots[1].channel) << number;
        for (const stream_slot& slot : entry->slots)
            EXPECT_EQ(slot.value->value().get_value<int>(), static_cast<int>(number));
    }
    EXPECT_EQ(buffer.take_ready(2), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(StreamEventBuffer, ReceiversAndAConsumerAtOnceKeepEveryValueOnce)
{
    // As in operation: each channel files from its own thread with values taken for reuse,
    // while a consumer takes events out and hands them back. Events taken early leave late
    // values to events of their own; every value still arrives exactly once.
    constexpr int channels = 4;
    constexpr int events = 3000;
    stream_event_buffer buffer;
    // Values of one event share an entry while it is buffered, so the 3000 numbers and the closing
    // event fit together. With keep set, a smaller buffer could refuse values.
    buffer.reset(events + 1, channels);
    std::vector<std::thread> receivers;
    for (int c = 0; c < channels; ++c) {
        receivers.emplace_back([&buffer, c] {
            const channel_text channel = text(std::string(1, static_cast<char>('A' + c)));
            for (int number = 1; number <= events; ++number) {
                std::unique_ptr<stream_value> value = buffer.spare_value();
                // The number encodes event and channel. Channel C (c = 2) in event 7 files 7 * 4 +
                // 2 = 30, and the consumer gets back 30 / 4 = 7 and 30 % 4 = 2.
                value->value().set(number * channels + c);
                ASSERT_TRUE(buffer.put(channel, event(static_cast<std::uint64_t>(number)), std::move(value), true));
            }
        });
    }
    // One counter per encoded value. The largest is 3000 * 4 + 3 = 12003, the last index of the
    // 3001 * 4 counters. The first four stay unused because events start at 1.
    std::vector<int> seen(static_cast<std::size_t>(events + 1) * channels, 0);
    std::atomic<bool> filed{false};
    std::thread consumer([&] {
        for (;;) {
            // The flag must be read before trying to take an event. Read afterwards, it could turn
            // true after a failed attempt although values were filed in between, and the consumer
            // would leave too early.
            const bool last_round = filed.load();
            // As getdata takes them: a complete event at once, else one by the full rule
            // after the receivers had the processor.
            std::unique_ptr<data_entry> entry = buffer.take_complete(channels);
            if (!entry) {
                std::this_thread::yield();
                entry = buffer.take_ready(channels);
            }
            // Finding nothing ends the loop only if all receivers had finished before this round
            // began. Otherwise the consumer yields and tries again.
            if (!entry) {
                if (last_round)
                    return;
                std::this_thread::yield();
                continue;
            }
            for (const stream_slot& slot : entry->slots) {
                const int v = slot.value->value().get_value<int>();
                // The value must lie in the event that its number names, and the next check asks
                // the same of its channel. A spare value returned while still in use would be
                // caught here.
                EXPECT_EQ(static_cast<std::uint64_t>(v / channels), entry->info.event);
                EXPECT_EQ(*slot.channel, std::string(1, static_cast<char>('A' + v % channels)));
                ++seen.at(static_cast<std::size_t>(v));
            }
            // The entry is given up here, and its values may be filled again by a receiver at
            // once. They must not be read after this call.
            buffer.recycle(std::move(entry));
        }
    });
    for (std::thread& receiver : receivers)
        receiver.join();
    // Set only after all receivers are joined, so true means that no further value will be filed
    // by them.
    filed = true;
    consumer.join();
    // A late value that is the only one buffered waits for a newer event: one more comes.
    const int closing = (events + 1) * channels;
    ASSERT_TRUE(buffer.put(text("A"), event(events + 1), int_value(closing), true));
    // The consumer has ended, so this thread drains the rest alone. The loop stops when only the
    // closing event is left, which has one value of four and no follower.
    while (std::unique_ptr<data_entry> entry = buffer.take_ready(channels)) {
        for (const stream_slot& slot : entry->slots)
            ++seen.at(static_cast<std::size_t>(slot.value->value().get_value<int>()));
    }
    // What remains is the closing event itself.
    EXPECT_EQ(buffer.size(), 1u);
    // A count of 0 would be a lost value and a count of 2 one handed out twice.
    for (int number = 1; number <= events; ++number) {
        for (int c = 0; c < channels; ++c)
            ASSERT_EQ(seen[static_cast<std::size_t>(number * channels + c)], 1) << number << " " << c;
    }
}

TEST(StreamEventBuffer, AnEventTakenOutIsFiledAfreshByALateValue)
{
    // The index must forget what leaves the buffer: a late value of an event already handed
    // out or pushed out starts a new entry instead of reaching the old one.
    stream_event_buffer buffer;
    // With room for two events, the steps leave the buffer holding 1 and 2, then 2, then 2 and 1,
    // then 1 and 3, and finally 3 and 2.
    buffer.reset(2, 2);
    ASSERT_TRUE(buffer.put(text("A"), event(1), int_value(1), false));
    ASSERT_TRUE(buffer.put(text("A"), event(2), int_value(2), false));
    auto first = buffer.take_ready(2);
    ASSERT_NE(first, nullptr);
    // Event 1 is filed again behind event 2. The order in the buffer is that of filing, not of
    // event numbers.
    ASSERT_TRUE(buffer.put(text("B"), event(1), int_value(10), false));
    ASSERT_TRUE(buffer.put(text("A"), event(3), int_value(3), false)) << "pushes event 2 out";
    ASSERT_TRUE(buffer.put(text("B"), event(2), int_value(20), false)) << "pushes event 1 out";
    EXPECT_EQ(buffer.size(), 2u);
    auto next = buffer.take_ready(2);
    ASSERT_NE(next, nullptr);
    // Event 3 was filed before the new entry of event 2, so it is the older one and leaves first.
    EXPECT_EQ(next->info.event, 3u);
    ASSERT_EQ(next->slots.size(), 1u);
    EXPECT_EQ(buffer.take_ready(2), nullptr) << "the only event may still grow";
    // Asking for one value makes the remaining event complete, so it comes out without a follower.
    auto last = buffer.take_ready(1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->info.event, 2u);
    ASSERT_EQ(last->slots.size(), 1u);
    // 20 is the late value. A 2 here, or a second slot, would mean that the entry pushed out
    // earlier was still being reached.
    EXPECT_EQ(last->slots[0].value->value().get_value<int>(), 20);
}

TEST(StreamEventBuffer, HandedOutValuesAreReusedForLaterMessages)
{
    // Decodes straight into the given value and leaves it pointing into its own message. The
    // helper decode would not do, since it copies the value out and loses the message.
    const auto fill = [](stream_value& value, const bytes& m) {
        unsigned char* joined = value.prepare(m.size(), m.data(), m.size());
        std::memcpy(joined, m.data(), m.size());
        kvmsg_info info;
        std::string error;
        EXPECT_TRUE(decode_stream_message(value, info, error)) << error;
    };
    stream_event_buffer buffer;
    buffer.reset(8, 2);
    bytes doubles;
    for (int i = 0; i < 4; ++i)
        put(doubles, i * 8, double(i) + 0.5);
    std::unique_ptr<stream_value> in_place = buffer.spare_value();
    fill(*in_place, layout1(DATA_A_DOUBLE, 4, 1, doubles));
    // The address is kept only to recognise the object later; ownership moves into the buffer with
    // the next put.
    const stream_value* reusable = in_place.get();
    ASSERT_TRUE(buffer.put(text("A"), event(1), std::move(in_place), false));
    // The second channel completes the event, so take_ready can hand it out for recycling.
    ASSERT_TRUE(buffer.put(text("B"), event(1), int_value(5), false));
    buffer.recycle(buffer.take_ready(2));

    // The value decoded in place comes back; the one that held a copy does not.
    std::unique_ptr<stream_value> first = buffer.spare_value();
    std::unique_ptr<stream_value> second = buffer.spare_value();
    EXPECT_EQ(first.get(), reusable);
    EXPECT_NE(second.get(), reusable);
    // Nothing of the earlier message shows through in the next one, laid out differently.
    bytes floats;
    put(floats, 0, 2.25f);
    put(floats, 4, -1.0f);
    // The reused object now gets a message with another layout, type, length and event number, so
    // leftovers of any of these would show.
    fill(*first, layout2(DATA_A_FLOAT, 2, 2, floats));
    const EqData& value = first->value();
    EXPECT_EQ(value.type(), DATA_A_FLOAT);
    ASSERT_EQ(value.array_length(), 2);
    // The array starts 120 bytes into the new message, after the layout 2 header, and no longer at
    // 36 as before.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(value.get_float_array()), first->message() + 120);
    EXPECT_FLOAT_EQ(value.get_float_array()[0], 2.25f);
    EXPECT_FLOAT_EQ(value.get_float_array()[1], -1.0f);
    EXPECT_EQ(value.mpnum(), 2);
    EXPECT_EQ(value.error(), 0) << "the status of the earlier message stays behind";
}

// What a burst left behind is kept for the next one, but only up to a bound on its storage.
TEST(StreamEventBuffer, ValuesKeptForReuseHoldAtMost32MiB)
{
    // All 600 values are in the buffer before the first one is recycled, so no storage is reused
    // while filling and the whole burst comes back at once.
    constexpr int events = 600;
    constexpr std::uint32_t floats = 15000;  // 60,000 bytes each: 600 of them hold 36 MB
    stream_event_buffer buffer;
    buffer.reset(events, 1);
    const bytes message = layout1(DATA_A_FLOAT, floats, 1, bytes(floats * 4, 0));
    for (int i = 0; i < events; ++i) {
        std::unique_ptr<stream_value> value = buffer.spare_value();
        std::memcpy(value->prepare(message.size(), message.data(), message.size()), message.data(), message.size());
        kvmsg_info info;
        std::string error;
        ASSERT_TRUE(decode_stream_message(*value, info, error)) << error;
        ASSERT_TRUE(buffer.put(text("A"), event(i + 1), std::move(value), false));
    }
    // Every event has its single value, so take_ready(1) hands each one out, including the last.
    for (int i = 0; i < events; ++i)
        buffer.recycle(buffer.take_ready(1));

    std::size_t kept = 0, reused = 0;
    for (int i = 0; i < events; ++i) {
        // The value is destroyed at the end of this statement and does not go back to the buffer,
        // so it is not counted twice. Once the kept ones run out, new values report 0 bytes.
        const std::size_t bytes = buffer.spare_value()->storage_bytes();
        kept += bytes;
        reused += bytes > 0 ? 1 : 0;
    }
    // The messages of the burst come to 600 * 60,036 = 36,021,600 bytes, while the bound is
    // 33,554,432. Some values must therefore be let go.
    EXPECT_LE(kept, std::size_t{32} << 20);
    // At 60,036 bytes each, 558 messages fit under the bound, so 500 leaves room for storage
    // somewhat larger than the message.
    EXPECT_GT(reused, 500u) << "most of the burst is kept";
}

TEST(StreamChannel, DirectChannelTexts)
{
    // The text has the form host:port;version, followed by "///". Port 0 and version -1 are
    // accepted as numbers. An empty number, a letter in it, or a port too large for an int is
    // refused, and a semicolon that stands only before the colon does not count as the separator.
    const struct {
        const char* printed;
        bool ok;
        // Holds the expected host if the text is valid and the expected error text if it is not.
        const char* host_or_error;
        int port;
        int version;
    } cases[] = {
        {"pubhost:5001;2///", true, "pubhost", 5001, 2},
        {"pubhost:5001;-1///", true, "pubhost", 5001, -1},
        {"pubhost:0;1///", true, "pubhost", 0, 1},
        {"pubhost:5001///", false, "invalid format for host:port;version", 0, 0},
        {"a;b:5001///", false, "invalid format for host:port;version", 0, 0},
        {"pubhost:50x1;2///", false, "invalid format for port", 0, 0},
        {"pubhost:;2///", false, "invalid format for port", 0, 0},
        {"pubhost:99999999999;2///", false, "invalid format for port", 0, 0},
        {"pubhost:5001;v2///", false, "invalid format for version", 0, 0},
        {"pubhost:5001;///", false, "invalid format for version", 0, 0},
    };
    for (const auto& c : cases) {
        direct_channel channel;
        std::string error;
        ASSERT_EQ(parse_direct_channel(c.printed, channel, error), c.ok) << c.printed;
        if (c.ok) {
            EXPECT_EQ(channel.host, c.host_or_error);
            EXPECT_EQ(channel.port, c.port);
            EXPECT_EQ(channel.version, c.version);
        } else {
            EXPECT_EQ(error, c.host_or_error) << c.printed;
        }
    }
    // The filter equals the first bytes of a layout 2 message as layout2 builds it: layout number
    // 2, header length 0x78 = 120, then the name at offset 4. The literal is split because
    // "\x00AB" would be read as one hexadecimal escape, and the length 6 is needed because the
    // text contains zeros.
    EXPECT_EQ(layout2_filter("AB"), std::string("\x02\x00\x78\x00" "AB", 6));
}

// A receiver looks for the next message before it sleeps only while its channel's messages
// come closer together than a wake-up costs; a steady stream at lower rates never starts it.
TEST(StreamBurstRule, OnlyABurstMakesTheReceiverWatch)
{
    using us = std::chrono::microseconds;
    // A phase is a run of messages with the same gap, where the gap comes before each message,
    // including the first one.
    struct phase {
        us gap;
        int messages;
    };
    struct scenario {
        const char* name;
        std::vector<phase> phases;
        int watching_after;  // messages of the last phase after which every answer is true; -1: never true
    } scenarios[] = {
        {"steady 1 kHz", {{us(1000), 300}}, -1},
        {"steady 5 kHz", {{us(200), 300}}, -1},
        {"steady 15 kHz", {{us(66), 300}}, -1},
        {"burst from the start", {{us(10), 300}}, 30},
        {"burst after a quiet spell", {{std::chrono::seconds(2), 20}, {us(10), 300}}, 30},
        {"burst with pauses the watch bridges", {{us(5), 300}, {us(120), 1}, {us(5), 300}}, 0},
    };
    for (const scenario& sc : scenarios) {
        // Each scenario starts with a fresh rule, so what one has taught it does not carry over.
        kvmsg::burst_rule rule;
        // The rule is told the time of each message, so the scenarios run on made-up times and
        // need no sleeping.
        kvmsg::burst_rule::clock::time_point now{std::chrono::hours(1)};
        for (std::size_t p = 0; p < sc.phases.size(); ++p) {
            const bool last_phase = p + 1 == sc.phases.size();
            for (int i = 0; i < sc.phases[p].messages; ++i) {
                now += sc.phases[p].gap;
                // The rule must see the messages of all phases, since its answer depends on the
                // earlier ones. Only the answers in the last phase are checked.
                const bool watching = rule.after_message(now);
                if (!last_phase)
                    continue;
                // For a burst, the first 30 answers of the last phase are left open. In the
                // scenario with pauses the limit is 0, so the rule must still say true at the
                // first message after the pause of 120 microseconds.
                if (sc.watching_after < 0) {
                    ASSERT_FALSE(watching) << sc.name << ", message " << i;
                } else if (i >= sc.watching_after) {
                    ASSERT_TRUE(watching) << sc.name << ", message " << i;
                }
            }
        }
    }
}

// A burst that ends in a steady stream stops the watching within a few dozen messages.
TEST(StreamBurstRule, TheWatchingStopsWhenTheBurstGivesWayToASteadyStream)
{
    kvmsg::burst_rule rule;
    kvmsg::burst_rule::clock::time_point now{std::chrono::hours(1)};
    for (int i = 0; i < 100; ++i)
        rule.after_message(now += std::chrono::microseconds(10));
    // After 100 messages at gaps of 10 microseconds the rule must be watching. Without this check
    // the count below could be low merely because the watching had not begun.
    ASSERT_TRUE(rule.after_message(now += std::chrono::microseconds(10)));
    int watching = 0;
    // At gaps of 500 microseconds at most 4 of the 100 answers may be true, so the watching has to
    // end almost at once.
    for (int i = 0; i < 100; ++i)
        watching += rule.after_message(now += std::chrono::microseconds(500)) ? 1 : 0;
    EXPECT_LT(watching, 5);
}

} // namespace
