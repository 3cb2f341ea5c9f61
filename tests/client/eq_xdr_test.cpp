// Wire bytes of the RPC records, checked against hand-made golden bytes, and the limits that
// make encoding and decoding fail.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/xdr_stream_util.h"
#include "kavro/eq_data.h"
#include "kavro/eq_rpc_xdr.h"

using eq_test::Bytes;
using eq_test::decode;
using eq_test::encode;
using eq_test::release;
using eq_test::words;
using eq_test::operator+;

namespace {

// With with_inline false the stream offers no inline buffer, so the coder has to take its other
// path; both must give the same bytes.
Bytes encode_union(DataUnion* d, bool with_inline = true)
{
    return encode(xdr_DataUnion, d, with_inline);
}

TEST(EqXdr, NullBlockIsTenUnitsWithEventIdLowWordFirst)
{
    EqDataBlock block{};
    block.time = 0x01020304;
    block.error = 5;
    block.microseconds = 6;
    EqData(&block, false).set_event_id(kavro::EventId(0x100000002));
    for (int i = 0; i < 4; ++i)
        block.reserved[i] = 7 + i;

    // The third unit is the type 0 of the empty union, which has no body. The event id 0x100000002
    // splits into low word 2 and high word 1, sent in that order.
    const Bytes expected = words({0x01020304, 5, 0, 6, 2, 1, 7, 8, 9, 10});
    ASSERT_EQ(encode(xdr_EqDataBlock, &block), expected);

    EqDataBlock back{};
    ASSERT_TRUE(decode(xdr_res_block, expected, &back));
    // Comparing raw memory works because both blocks start zeroed and the empty union sets no
    // pointer.
    EXPECT_EQ(std::memcmp(&back, &block, sizeof block), 0);
    EXPECT_EQ(EqData(&back, false).get_event_id(), kavro::EventId(0x100000002));
}

TEST(EqXdr, TextCharactersTakeOneSignedUnitEach)
{
    char abc[] = "abc";
    DataUnion d{};
    d.type = DATA_STRING;
    // The count includes the terminating zero, so "abc" is sent as 4 characters.
    d.payload.text = {4, abc};
    EXPECT_EQ(encode_union(&d), words({3, 4, 'a', 'b', 'c', 0}));

    char high[] = "\xe9";
    d.payload.text = {2, high};
    // The byte 0xe9 is -23 as a signed char, and widening it to 32 bits gives 0xffffffe9.
    const Bytes wire = words({3, 2, 0xffffffe9, 0});
    EXPECT_EQ(encode_union(&d), wire);
    DataUnion back{};
    ASSERT_TRUE(decode(xdr_DataUnion, wire, &back));
    EXPECT_STREQ(back.payload.text.data, "\xe9");
    // Decoding allocates the text, so each decoded value needs a matching release.
    release(xdr_DataUnion, &back);
}

TEST(EqXdr, DecodedTextEndsInZeroEvenWhenSentWithout)
{
    DataUnion back{};
    ASSERT_TRUE(decode(xdr_DataUnion, words({3, 3, 'x', 'y', 'z'}), &back));
    // The count stays 3 as sent; the added zero lies behind the counted characters.
    EXPECT_EQ(back.payload.text.count, 3u);
    EXPECT_STREQ(back.payload.text.data, "xyz");
    release(xdr_DataUnion, &back);
    EXPECT_EQ(back.payload.text.data, nullptr);
}

TEST(EqXdr, SmallIntegersAndBytesTakeOneUnitEach)
{
    short shorts[] = {-3, 7};
    unsigned short ushorts[] = {65535};
    unsigned char bytes[] = {0x80, 0x01};
    DataUnion d{};
    d.type = DATA_A_SHORT;
    d.payload.a_short = {2, shorts};
    // Signed values are sign-extended, so -3 becomes 0xfffffffd, while the unsigned 65535 below is
    // filled with zeros to 0xffff.
    EXPECT_EQ(encode_union(&d), words({113, 2, 0xfffffffd, 7}));
    d = {};
    d.type = DATA_A_USHORT;
    d.payload.a_ushort = {1, ushorts};
    EXPECT_EQ(encode_union(&d), words({116, 1, 0xffff}));
    d = {};
    d.type = DATA_A_BYTE;
    d.payload.a_byte = {1, 2, 3, 4, 5, {2, bytes}};
    // The five integers come before the count of the bytes. 0x80 stays 0x80, because these bytes
    // are unsigned.
    EXPECT_EQ(encode_union(&d), words({106, 1, 2, 3, 4, 5, 2, 0x80, 0x01}));
}

TEST(EqXdr, SixtyFourBitValuesSendTheHighWordFirst)
{
    DataUnion d{};
    d.type = DATA_LONG;
    d.payload.long_value = 0x0102030405060708L;
    EXPECT_EQ(encode_union(&d), words({26, 0x01020304, 0x05060708}));
    d.type = DATA_DOUBLE;
    // The sign bit, the exponent 1023 + 1 and an empty fraction give 0xc0000000 as the high word
    // and 0 as the low one.
    d.payload.double_value = -2.0;  // 0xc000000000000000
    EXPECT_EQ(encode_union(&d), words({6, 0xc0000000, 0}));
}

TEST(EqXdr, TimeTravelsAsItsLow32Bits)
{
    EqDataBlock block{};
    block.time = -1;
    const Bytes wire = encode(xdr_EqDataBlock, &block);
    ASSERT_EQ(wire.size(), 40u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), words({0xffffffff}));
    EqDataBlock back{};
    ASSERT_TRUE(decode(xdr_EqDataBlock, wire, &back));
    // The 32 bits are widened without sign, so a time of -1 does not survive the trip: it returns
    // as 2^32 - 1.
    EXPECT_EQ(back.time, 4294967295);

    // The 64-bit variant sends the whole time.
    block.time = 0x123456789;
    const Bytes wide = encode(xdr_EqDataBlock64, &block);
    // One unit more than the 40 bytes above: the high word 1 goes ahead of the low word
    // 0x23456789.
    ASSERT_EQ(wide.size(), 44u);
    EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 8), words({0x1, 0x23456789}));
    ASSERT_TRUE(decode(xdr_EqDataBlock64, wide, &back));
    EXPECT_EQ(back.time, 0x123456789);
}

// IMAGE header, seconds, microseconds, status and an empty comment, before the pixels.
Bytes image_prefix(const IMAGE& image)
{
    Bytes header;
    // Reads the header as 25 words of four bytes, so it relies on the members lying side by side
    // without gaps.
    const auto* w = reinterpret_cast<const uint32_t*>(&image.header);
    for (int i = 0; i < 25; ++i)
        header = header + words({w[i]});
    // 22 is the union's type. The last two units are the comment's count of 1 and its zero
    // character, so the prefix fits only images with zero times and status and a comment of {1,
    // ""}.
    return words({22}) + header + words({0, 0, 0, 1, 0});
}

struct PixelCase {
    int bpp;
    Bytes pixels;
    Bytes wire;  // count, then padded bytes
};

TEST(EqXdr, ImagePixelsTravelMostSignificantByteFirstAndLeaveTheCallerBuffer)
{
    // Only whole pixels are reversed. With bpp 2 and three bytes, 1 2 becomes 2 1 and the odd 3
    // passes as it is; with bpp 4 and six bytes, 5 6 stay in order. Sizes 1 and 3 are not reversed
    // at all. Zeros then fill up to a multiple of four.
    const PixelCase cases[] = {
        {2, {0x01, 0x02}, words({2}) + Bytes{0x02, 0x01, 0, 0}},
        {2, {0x01, 0x02, 0x03}, words({3}) + Bytes{0x02, 0x01, 0x03, 0}},
        {4, {1, 2, 3, 4, 5, 6}, words({6}) + Bytes{4, 3, 2, 1, 5, 6, 0, 0}},
        {3, {1, 2, 3}, words({3}) + Bytes{1, 2, 3, 0}},
        {1, {1, 2, 3, 4}, words({4}) + Bytes{1, 2, 3, 4}},
    };
    for (const PixelCase& c : cases) {
        for (bool with_inline : {true, false}) {
            SCOPED_TRACE(testing::Message() << "bpp " << c.bpp << (with_inline ? "" : " without inline"));
            char empty[] = "";
            Bytes pixels = c.pixels;
            DataUnion d{};
            d.type = DATA_IMAGE;
            d.payload.image.header.bpp = c.bpp;
            d.payload.image.header.width = 7;
            d.payload.image.comment = {1, empty};
            d.payload.image.pixels = {uint32_t(pixels.size()), pixels.data()};

            const Bytes wire = encode_union(&d, with_inline);
            EXPECT_EQ(wire, image_prefix(d.payload.image) + c.wire);
            // The pixels belong to the caller, so the coder must not leave them reversed in place.
            EXPECT_EQ(pixels, c.pixels);

            DataUnion back{};
            ASSERT_TRUE(decode(xdr_DataUnion, wire, &back, with_inline));
            EXPECT_EQ(Bytes(back.payload.image.pixels.data,
                            back.payload.image.pixels.data + back.payload.image.pixels.count),
                      c.pixels);
            release(xdr_DataUnion, &back);
        }
    }
}

TEST(EqXdr, LargeImageEncodesAlikeWithAndWithoutInlineBuffer)
{
    // 10003 is a multiple of neither 2 nor 4, so one byte is left over with bpp 2 and three with
    // bpp 4.
    Bytes pixels(10003);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7);
    const Bytes original = pixels;
    for (int bpp : {2, 4}) {
        DataUnion d{};
        d.type = DATA_IMAGE;
        d.payload.image.header.bpp = bpp;
        d.payload.image.pixels = {uint32_t(pixels.size()), pixels.data()};
        const Bytes fast = encode_union(&d, true);
        const Bytes slow = encode_union(&d, false);
        // A failed encode gives an empty result, and two failures would compare equal below.
        ASSERT_FALSE(fast.empty());
        EXPECT_EQ(fast, slow);
        EXPECT_EQ(pixels, original);
        // First pixel of the tail: the bytes of pixel 0 reversed.
        const std::size_t at = fast.size() - ((pixels.size() + 3) / 4 * 4);
        // The padded pixels take (10003 + 3) / 4 * 4 = 10004 bytes at the end, so at is where they
        // begin. Its byte must be the last one of the first pixel.
        EXPECT_EQ(fast[at], original[bpp - 1]);
    }
}

// Arrays converted in blocks through the inline buffer give the bytes of one primitive call
// per element, for every length up to a few blocks.
TEST(EqXdr, BulkArraysMatchPerElementCoding)
{
    std::vector<double> doubles(70);
    std::vector<int> ints(70);
    std::vector<short> shorts(70);
    std::vector<unsigned char> pixels(70);
    // The values vary in several bytes, so a wrong byte order or a skipped element shows. The
    // largest int, 69 * 0x01030507, still fits in 31 bits, while the shorts wrap from i = 33 on:
    // -33000 becomes 32536.
    for (int i = 0; i < 70; ++i) {
        doubles[i] = -1.5 * i + 1e-3;
        ints[i] = i * 0x01030507 - 3;
        shorts[i] = short(-i * 1000);
        pixels[i] = static_cast<unsigned char>(i * 37);
    }
    // Starting at 0 covers the empty array, and going up one by one covers a partly filled last
    // block of each size.
    for (uint32_t n = 0; n <= 70; ++n) {
        SCOPED_TRACE(n);
        DataUnion d{};
        d.type = DATA_A_DOUBLE;
        d.payload.a_double = {n, doubles.data()};
        EXPECT_EQ(encode_union(&d, true), encode_union(&d, false));
        d.type = DATA_A_INT;
        d.payload.a_int = {n, ints.data()};
        EXPECT_EQ(encode_union(&d, true), encode_union(&d, false));
        d.type = DATA_A_SHORT;
        d.payload.a_short = {n, shorts.data()};
        EXPECT_EQ(encode_union(&d, true), encode_union(&d, false));
        for (int bpp : {2, 4}) {
            // The union still holds the short array of the step before, so it is cleared before
            // its bytes are read as an image header.
            d = {};
            d.type = DATA_IMAGE;
            d.payload.image.header.bpp = bpp;
            d.payload.image.pixels = {n, pixels.data()};
            const Bytes wire = encode_union(&d, true);
            ASSERT_EQ(wire, encode_union(&d, false));
            DataUnion back{};
            ASSERT_TRUE(decode(xdr_DataUnion, wire, &back));
            EXPECT_EQ(Bytes(back.payload.image.pixels.data, back.payload.image.pixels.data + n),
                      Bytes(pixels.begin(), pixels.begin() + n));
            release(xdr_DataUnion, &back);
        }
    }
    DataUnion d{};
    d.type = DATA_A_DOUBLE;
    d.payload.a_double = {70, doubles.data()};
    const Bytes wire = encode_union(&d, true);
    DataUnion back{};
    ASSERT_TRUE(decode(xdr_DataUnion, wire, &back, true));
    EXPECT_EQ(std::vector<double>(back.payload.a_double.data, back.payload.a_double.data + 70), doubles);
    release(xdr_DataUnion, &back);
}

TEST(EqXdr, WordRunsMatchOneCallPerMember)
{
    IMH header{};
    // Each word gets a value of its own, such as 0x18000018 for the last, so a skipped or
    // exchanged member would show.
    auto* w = reinterpret_cast<uint32_t*>(&header);
    for (uint32_t i = 0; i < 25; ++i)
        w[i] = 0x01000000u * i + i;
    Bytes expected;
    for (uint32_t i = 0; i < 25; ++i)
        expected = expected + words({w[i]});
    EXPECT_EQ(encode(xdr_IMH, &header, true), expected);
    EXPECT_EQ(encode(xdr_IMH, &header, false), expected);
    IMH back{};
    ASSERT_TRUE(decode(xdr_IMH, expected, &back, false));
    EXPECT_EQ(std::memcmp(&back, &header, sizeof header), 0);

    float floats[] = {1.5f};
    MDA_FLOAT mda{};
    mda.ndim = 2;
    mda.dims[0] = 1;
    mda.dims[5] = -6;
    mda.data = {1, floats};
    // After a member left at 0 and ndim come all six dims, although ndim is 2, with -6 as
    // 0xfffffffa. Then follow the count 1 and 1.5f, which is 0x3fc00000.
    EXPECT_EQ(encode(xdr_MDA_FLOAT, &mda, false),
              words({0, 2, 1, 0, 0, 0, 0, 0xfffffffa, 1, 0x3fc00000}));
}

TEST(EqXdr, OversizedArraysFailToEncode)
{
    float few[4] = {};
    char name[80] = {};
    struct Case {
        const char* what;
        DataUnion d;
    };
    DataUnion spectrum{};
    spectrum.type = DATA_SPECTRUM;
    // The count is 6 * 1024 * 1024 + 1 while few holds four floats, so the coder has to refuse the
    // count before it reads the elements.
    spectrum.payload.spectrum.data = {6291457, few};
    DataUnion string{};
    string.type = DATA_STRING;
    string.payload.text = {81, name};
    DataUnion xy{};
    xy.type = DATA_A_XY;
    xy.payload.a_xy = {8193, reinterpret_cast<XY*>(few)};
    DataUnion missing{};
    missing.type = DATA_A_FLOAT;
    // A count above zero with a null pointer must fail instead of being followed.
    missing.payload.a_float = {3, nullptr};
    for (Case c : {Case{"spectrum", spectrum}, Case{"string", string}, Case{"a_xy", xy},
                   Case{"count without data", missing}}) {
        SCOPED_TRACE(c.what);
        // The string of 81 would need only (2 + 81) * 4 = 332 bytes, so it is refused for its
        // count and not for lack of room.
        Bytes buffer(1024);
        eq_test::MemoryStream stream(buffer, XDR_ENCODE);
        EXPECT_FALSE(xdr_DataUnion(stream.get(), &c.d));
    }
}

TEST(EqXdr, OversizedArraysFailToDecode)
{
    struct Case {
        const char* what;
        Bytes wire;
    };
    // Each wire begins with time 1 and error 0, then the type. The count is the last unit; in the
    // spectrum five other units come before it.
    const Case cases[] = {
        {"a_xy reply of 8193", words({1, 0, 102, 8193})},
        {"string of 81", words({1, 0, 3, 81})},
        {"spectrum data", words({1, 0, 19, 0, 0, 0, 0, 0, 6291457})},
        {"structure", words({1, 0, 99, 33554433})},
        {"a_ts_gspectrum of 65", words({1, 0, 1015, 65})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        res_block reply{};
        EXPECT_FALSE(decode(xdr_res_block, c.wire, &reply));
        // A decode that fails may have allocated something already, so the reply is released all
        // the same.
        release(xdr_res_block, &reply);
    }
}

EqNameString name_of(std::string* parts)
{
    // Counts the terminating zero and points into the caller's string. The strings must outlive
    // the result, and after a change to one of them the result has to be built again, as the next
    // test does.
    auto text = [](std::string& s) { return Counted<char>{uint32_t(s.size() + 1), s.data()}; };
    return {text(parts[0]), text(parts[1]), text(parts[2]), text(parts[3])};
}

TEST(EqXdr, NamePartsHoldAtMost63Characters)
{
    std::string parts[4] = {"FAC", "LOC", "DEV", "PROP"};
    EqNameString names = name_of(parts);
    const Bytes wire = encode(xdr_EqNameString, &names);
    // The count and four characters, the zero among them, make five units or 20 bytes.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 20), words({4, 'F', 'A', 'C', 0}));
    EqNameString back{};
    ASSERT_TRUE(decode(xdr_EqNameString, wire, &back));
    EXPECT_STREQ(back.location.data, "LOC");
    EXPECT_STREQ(back.property.data, "PROP");
    release(xdr_EqNameString, &back);

    // 63 characters and the zero give a count of 64, which is accepted; one character more gives
    // 65, which is refused here and by the decoder below.
    parts[2] = std::string(63, 'd');
    names = name_of(parts);
    EXPECT_FALSE(encode(xdr_EqNameString, &names).empty());
    parts[2] = std::string(64, 'd');
    names = name_of(parts);
    EXPECT_TRUE(encode(xdr_EqNameString, &names).empty());

    EqNameString refused{};
    EXPECT_FALSE(decode(xdr_EqNameString, words({65}), &refused));
    release(xdr_EqNameString, &refused);
}

TEST(EqXdr, VersionOneReplyLeavesMicrosecondsAndEventId)
{
    EqDataBlock block{};
    block.time = 77;
    block.error = 3;
    block.microseconds = 11;
    block.event_low = 12;
    const Bytes wire = encode(xdr_res_block_old, &block);
    // Only time, error and the type 0 are sent; the 11 and 12 set above do not appear.
    EXPECT_EQ(wire, words({77, 3, 0}));

    res_block_old reply{};
    // Set beforehand to show that the decoder leaves these members alone: 5 and 6 must still be
    // there afterwards.
    reply.microseconds = 5;
    reply.event_high = 6;
    ASSERT_TRUE(decode(xdr_res_block_old, wire, &reply));
    EXPECT_EQ(reply.time, 77);
    EXPECT_EQ(reply.error, 3);
    EXPECT_EQ(reply.microseconds, 5u);
    EXPECT_EQ(reply.event_low, 0u);
    EXPECT_EQ(reply.event_high, 6u);
}

TEST(EqXdr, RequestCarriesOptionalNameAndData)
{
    std::string parts[4] = {"F", "L", "D", "P"};
    EqNameString names = name_of(parts);
    param_block request{&names, nullptr};
    const Bytes wire = encode(xdr_param_block, &request);
    // The leading 1 says that a name follows and the final 0 that there is no data. Each part is a
    // count of 2, its letter and a zero.
    EXPECT_EQ(wire, words({1, 2, 'F', 0, 2, 'L', 0, 2, 'D', 0, 2, 'P', 0, 0}));

    param_block back{};
    ASSERT_TRUE(decode(xdr_param_block, wire, &back));
    ASSERT_NE(back.name, nullptr);
    EXPECT_STREQ(back.name->device.data, "D");
    EXPECT_EQ(back.data, nullptr);
    release(xdr_param_block, &back);
    EXPECT_EQ(back.name, nullptr);
}

TEST(EqXdr, TruncatedReplyFailsAndFreesWhatWasDecoded)
{
    // An A_USTR reply whose second record breaks off inside its text.
    const Bytes wire = words({1, 0, 103, 2, 5, 0, 0, 9, 2, 'a', 0, 6, 0, 0, 9, 3, 'b'});
    // The wire announces two records. The first is whole, while the second claims three characters
    // and brings only one.
    res_block reply{};
    EXPECT_FALSE(decode(xdr_res_block, wire, &reply));
    // After the failure the reply still owns the array with its finished first record, so the
    // caller has to release it even though decoding returned false.
    ASSERT_NE(reply.data.payload.a_ustr.data, nullptr);
    EXPECT_STREQ(reply.data.payload.a_ustr.data[0].text.data, "a");
    release(xdr_res_block, &reply);
    // The release also clears the pointer, so the reply no longer refers to freed memory.
    EXPECT_EQ(reply.data.payload.a_ustr.data, nullptr);
}

} // namespace
