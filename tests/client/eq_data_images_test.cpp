// EqData images, thumbnails, multi-dimensional arrays and the shapes of array payloads.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "error_text.h"
#include "kavro/Error.h"
#include "kavro/eq_data.h"

namespace {

using kavro::PreserveTimestampAndEventId;

// The width is the mark by which the tests tell one header from another. It need not match the
// pixel count: set_image accepts 400 pixels with a width of 900 and a height of 2.
IMH header_of(int width)
{
    IMH h{};
    h.width = width;
    h.height = 2;
    h.bpp = 1;
    h.scale_x = 0.5f;
    return h;
}

// The steps share one object and build on each other: the buffer made for 1000 pixels is reused by
// the later, smaller frames, so changing a size in one step changes what the following ones test.
TEST(EqDataImages, NewImageThenReuseOfItsPixels)
{
    std::vector<unsigned char> pixels(2000);
    // Neighbouring pixels differ by 7, taken modulo 256, so data shifted by one position can be
    // told from the original.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (unsigned char)(i * 7);
    IMH h = header_of(500);
    EqData d;
    ASSERT_EQ(d.set_image(pixels.data(), 1000, &h, PreserveTimestampAndEventId::yes), 1);
    EXPECT_EQ(d.type(), DATA_IMAGE);
    EXPECT_EQ(d.length(), 1000);
    EXPECT_EQ(d.get_image_timestamp(), kavro::Timestamp());
    char comment[80];
    EXPECT_EQ(d.get_image_comm(comment, sizeof comment), 1);
    EXPECT_STREQ(comment, "");
    unsigned char* stored = nullptr;
    int count = 0;
    IMH back{};
    // This pointer leads into the object's own storage. It is kept to show further down that a
    // smaller frame lands at the same address.
    EXPECT_EQ(d.get_image(&stored, &count, &back), 1);
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(back.width, 500);
    EXPECT_EQ(std::memcmp(stored, pixels.data(), 1000), 0);

    // Equally sized or smaller frames reuse the buffer and keep header, time and comment.
    ASSERT_EQ(d.set_image_comm("first"), 1);
    ASSERT_EQ(d.set_image_timestamp_and_status(kavro::Timestamp::from_nanoseconds(7000005000), 3), 1);
    // Starts one pixel later, so the new content is recognisable. No header is needed, because 500
    // pixels fit into the buffer of 1000.
    ASSERT_EQ(d.set_image(pixels.data() + 1, 500, nullptr, PreserveTimestampAndEventId::no), 1);
    unsigned char* reused = nullptr;
    EXPECT_EQ(d.get_image(&reused, &count, &back), 1);
    EXPECT_EQ(reused, stored);
    EXPECT_EQ(count, 500);
    EXPECT_EQ(reused[0], pixels[1]);
    EXPECT_EQ(back.width, 500);
    EXPECT_EQ(d.get_image_status(), 3);
    EXPECT_EQ(d.get_image_comm(comment, sizeof comment), 1);
    EXPECT_STREQ(comment, "first");

    // More pixels than the buffer holds need a header.
    EXPECT_EQ(d.set_image(pixels.data(), 2000, nullptr, PreserveTimestampAndEventId::no), 0);
    EXPECT_EQ(d.length(), 500);

    // Its own pixels written again, also into a larger image.
    EXPECT_EQ(d.set_image(reused, 400, nullptr, PreserveTimestampAndEventId::no), 1);
    EXPECT_EQ(d.get_int(0), pixels[1]);
    IMH wide = header_of(900);
    // The source lies inside the payload that the new header replaces, so the pixels must be taken
    // over before the old storage is given up. The frame began at pixels[1], which puts
    // pixels[400] at index 399.
    EXPECT_EQ(d.set_image(reused, 400, &wide, PreserveTimestampAndEventId::no), 1);
    EXPECT_EQ(d.get_int(399), pixels[400]);

    // A negative count and null pixels are refused even with a header, and the current 400 pixels
    // stay.
    EXPECT_EQ(d.set_image(pixels.data(), -1, &h, PreserveTimestampAndEventId::no), 0);
    EXPECT_EQ(d.set_image(nullptr, 10, &h, PreserveTimestampAndEventId::no), 0);
    EXPECT_EQ(d.length(), 400);
}

TEST(EqDataImages, RebuildKeepsCommentAndWithNoTheImageTime)
{
    std::vector<unsigned char> pixels(2000, 1);
    IMH h = header_of(10);
    // Each flag gets a fresh object, since the first rebuild changes the times that the second
    // would start from.
    for (const auto flag : {PreserveTimestampAndEventId::no, PreserveTimestampAndEventId::yes}) {
        EqData d;
        d.set_image(pixels.data(), 100, &h, PreserveTimestampAndEventId::yes);
        d.set_image_comm("kept");
        // 100000005000 nanoseconds are 100 seconds and 5 microseconds. The object's own time is
        // then set to 55 and 66, so the checks below can tell which of the two times survived.
        d.set_image_timestamp_and_status(kavro::Timestamp::from_nanoseconds(100000005000), 6);
        d.time(55L, 66);
        ASSERT_EQ(d.set_image(pixels.data(), 2000, &h, flag), 1);
        EXPECT_EQ(d.length(), 2000);
        char comment[80];
        d.get_image_comm(comment, sizeof comment);
        EXPECT_STREQ(comment, "kept");
        long seconds = 0;
        int microseconds = 0;
        d.time(&seconds, &microseconds);
        // With "no", the image keeps its time and status, and the object's time is taken from the
        // image: 100 seconds, 5 microseconds. With "yes", the object's time stays at 55 and 66,
        // while the image's time and status go back to zero.
        if (flag == PreserveTimestampAndEventId::no) {
            EXPECT_EQ(d.get_image_timestamp(), kavro::Timestamp::from_nanoseconds(100000005000));
            EXPECT_EQ(d.get_image_status(), 6);
            EXPECT_EQ(seconds, 100);
            EXPECT_EQ(microseconds, 5);
        } else {
            EXPECT_EQ(d.get_image_timestamp(), kavro::Timestamp());
            EXPECT_EQ(d.get_image_status(), 0);
            EXPECT_EQ(seconds, 55);
            EXPECT_EQ(microseconds, 66);
        }
    }
}

TEST(EqDataImages, CommentsStatusAndTime)
{
    const std::string long_comment(100, 'k');
    unsigned char pixels[10] = {};
    IMH h = header_of(5);
    EqData d;
    d.set_image(pixels, 10, &h, PreserveTimestampAndEventId::yes);
    // The comment is cut to 79 characters plus the terminator, which string_length counts. Reading
    // it into 10 bytes cuts it again, to 9 characters and a terminator.
    ASSERT_EQ(d.set_image_comm(long_comment.c_str()), 1);
    EXPECT_EQ(d.string_length(0), 80);
    char buffer[10];
    EXPECT_EQ(d.get_image_comm(buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer), long_comment.substr(0, 9));
    EXPECT_EQ(d.set_image_comm(nullptr), 0);

    long seconds = 0, microseconds = 0;
    int status = 0;
    // The split into seconds and microseconds rounds toward zero: -1500000 nanoseconds give 0
    // seconds and -1500 microseconds, not -1 second and a positive rest. Code that adds the two
    // parts must allow for a negative second part.
    ASSERT_EQ(d.set_image_timestamp_and_status(kavro::Timestamp::from_nanoseconds(-1500000), -2), 1);
    EXPECT_EQ(d.get_image_timestamp_and_status(&seconds, &microseconds, &status), 1);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(microseconds, -1500);
    EXPECT_EQ(status, -2);
    EXPECT_EQ(d.get_image_timestamp(), kavro::Timestamp::from_nanoseconds(-1500000));

    // Replaces the header alone; no pixels have to be passed again.
    IMH replaced = header_of(77);
    EXPECT_EQ(d.set_image_header(replaced), 1);
    IMH back{};
    EXPECT_EQ(d.get_image_header(&back), 1);
    EXPECT_EQ(back.width, 77);

    // On a value that is not an image, the getters that return the status or time directly have no
    // result to signal failure with, so they throw. The functions that return a success flag give
    // 0 instead.
    EqData other;
    other.set(1.0f, 0);
    EXPECT_EQ(message_of([&] { other.get_image_status(); }), "Cannot retrieve image status from A_FLOAT");
    EXPECT_EQ(message_of([&] { other.get_image_timestamp(); }), "Cannot retrieve image timestamp from A_FLOAT");
    EXPECT_EQ(other.get_image_timestamp_and_status(&seconds, &microseconds, &status), 0);
    EXPECT_EQ(other.set_image_timestamp_and_status(kavro::Timestamp(), 0), 0);
    EXPECT_EQ(other.set_image_comm("x"), 0);
    EXPECT_EQ(other.get_image_header(&back), 0);
    // Both outputs start with non-empty values to show that a failed get_image resets them to null
    // and 0. A null header pointer is accepted.
    unsigned char* p = pixels;
    int count = 5;
    EXPECT_EQ(other.get_image(&p, &count, nullptr), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(count, 0);
}

// An image held elsewhere (a wrapped reply) has no comment buffer of 80 bytes: its comment
// is written only after the image was copied into the object's own storage.
TEST(EqDataImages, CommentOfALentImage)
{
    unsigned char pixels[4] = {1, 2, 3, 4};
    // Room for two bytes, so writing the 60 letters here would run past the array. The count of 1
    // given to the block below covers the terminator alone.
    char comment[2] = "";
    EqDataBlock block{};
    block.data.type = DATA_IMAGE;
    block.data.payload.image.pixels = {4, pixels};
    block.data.payload.image.comment = {1, comment};
    EqData lent(&block, false);
    const std::string long_comment(60, 'l');
    ASSERT_EQ(lent.set_image_comm(long_comment.c_str()), 1);
    // The second byte would hold a letter if the comment had been written into the caller's array.
    EXPECT_EQ(comment[1], '\0');
    char back[80];
    EXPECT_EQ(lent.get_image_comm(back, sizeof back), 1);
    EXPECT_EQ(std::string(back), long_comment);
    // The pixels must move into the object's own storage together with the comment.
    EXPECT_EQ(lent.get_int(3), 4);
}

TEST(EqDataThumbnails, ElementsAndLimits)
{
    THUMBNAIL t{1.5, 0.5, 3, 4, 5, 6, -1, 1};
    EqData d;
    d.set(1);
    // Index 9999 is the last one allowed. The refusal at 10000 comes after the value was turned
    // into a thumbnail array, so the integer is lost and the count is 0.
    EXPECT_EQ(d.set_thumbnail(t, 10000), 0);
    EXPECT_EQ(d.type(), DATA_A_THUMBNAIL);
    EXPECT_EQ(d.length(), 0);
    // Writing at index 2 of an empty array makes three records. The two that were skipped read as
    // zero, which the count of record 0 shows below.
    EXPECT_EQ(d.set_thumbnail(t, 2), 1);
    EXPECT_EQ(d.length(), 3);
    EXPECT_EQ(d.set_thumbnail(nullptr, 0), 0);
    EXPECT_EQ(d.set_thumbnail(t, -1), 0);
    THUMBNAIL back{};
    EXPECT_EQ(d.get_thumbnail(&back, 2), 1);
    EXPECT_EQ(back.average, 1.5);
    EXPECT_EQ(back.time_sec_max, 6u);
    EXPECT_EQ(d.get_thumbnail(&back, 0), 1);
    EXPECT_EQ(back.count, 0u);
    EXPECT_EQ(d.get_thumbnail(&back, 3), 0);

    // A copy holds exactly its records; writing past them moves them into full storage.
    EqData copy(d);
    // Changes the caller's record after the copy was made. Record 2 must still show 3, because the
    // array holds its own records, and moving to larger storage has to carry them along.
    t.count = 99;
    ASSERT_EQ(copy.set_thumbnail(&t, 9999), 1);
    EXPECT_EQ(copy.length(), 10000);
    EXPECT_EQ(copy.get_thumbnail(&back, 2), 1);
    EXPECT_EQ(back.count, 3u);
    EXPECT_EQ(copy.get_thumbnail(&back, 9999), 1);
    EXPECT_EQ(back.count, 99u);
}

TEST(EqDataMultiDimensional, ShapeFillCommentAndElements)
{
    EqData d;
    const int dims[] = {10, 20};
    // Sets the shape, the comment and the fill in one call: 10 * 20 gives 200 elements, each 1.5.
    // The comment's length is 2 because the terminator is counted.
    d.set_dims(dims, 2, "c", 1.5f);
    ASSERT_EQ(d.type(), DATA_MDA_FLOAT);
    EXPECT_EQ(d.length(), 200);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(d.get_float_array()[i], 1.5f);
    EXPECT_EQ(d.string_length(0), 2);
    EXPECT_STREQ(d.get_mda()->comment.data, "c");

    // The highest index in both dimensions, which is element 199 whichever dimension runs fastest:
    // 9 * 20 + 19 and 19 * 10 + 9 are both 199.
    const int last[] = {9, 19};
    d.set(last, 2, 2.5);
    EXPECT_EQ(d.get_float_array()[199], 2.5f);
    // The first index runs from 0 to 9, so 10 is one too many.
    const int outside[] = {10, 0};
    EXPECT_EQ(message_of([&] { d.set(outside, 2, 1.0f); }), "Invalid indexing in multi-dimensional float array");
    EXPECT_THROW(d.set(outside, 2, 1.0f), std::out_of_range);
    EXPECT_EQ(message_of([&] { d.set(last, 0, 1.0f); }), "Invalid number of dimensions: 0");
    EXPECT_EQ(message_of([&] { d.set(nullptr, 2, 1.0f); }), "Null pointer to dimension array");

    // The same payload is reused; the largest float keeps the elements.
    float* elements = d.get_float_array();
    // The same 200 elements seen as a single dimension. A null comment leaves the old one, and
    // FLT_MAX means that nothing is filled, so the 2.5 written before is still at index 199.
    const int flat[] = {200};
    d.set_dims(flat, 1, nullptr, FLT_MAX);
    EXPECT_EQ(d.get_float_array(), elements);
    EXPECT_EQ(d.get_float_array()[199], 2.5f);
    EXPECT_STREQ(d.get_mda()->comment.data, "c");
    EXPECT_EQ(d.get_mda()->ndim, 1);
    // A NaN fill is written.
    d.set_dims(nullptr, 0, "nan", std::nanf(""));
    // Null dims with a count of 0 leave the shape alone while fill and comment still apply. The
    // check uses isnan because a NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(d.get_float_array()[0]));
    EXPECT_STREQ(d.get_mda()->comment.data, "nan");
    // Its own comment stored again.
    d.set_dims(nullptr, 0, d.get_mda()->comment.data, FLT_MAX);
    // The source of the comment is the buffer it is written to, so the text must survive being
    // copied onto itself.
    EXPECT_STREQ(d.get_mda()->comment.data, "nan");

    EqData a;
    a.set(1.0f, 0);
    EXPECT_EQ(message_of([&] { a.set(last, 1, 1.0f); }),
              "set() for multi-dimensional arrays cannot operate on data type A_FLOAT");
}

TEST(EqDataMultiDimensional, SizeLimit)
{
    // 65536 * 65536 is 2^32. The message shows it in full; a product cut to 32 bits would be 0 and
    // would pass the limit.
    const struct { std::vector<int> dims; const char* message; } cases[] = {
        {{1000, 1000}, "Maximum size of multidimensional array exceeded: 1000000 > 524288"},
        {{524289}, "Maximum size of multidimensional array exceeded: 524289 > 524288"},
        {{65536, 65536}, "Maximum size of multidimensional array exceeded: 4294967296 > 524288"},
        {{-1, -1}, "Maximum size of multidimensional array exceeded: 1 > 524288"},
        {{2, -1}, "Maximum size of multidimensional array exceeded: 4294967294 > 524288"},
    };
    for (const auto& c : cases) {
        EqData d;
        EXPECT_EQ(message_of([&] { d.set_dims(c.dims.data(), int(c.dims.size()), nullptr, 0.0f); }), c.message);
        // The payload was prepared before the shape was refused.
        EXPECT_EQ(d.type(), DATA_MDA_FLOAT);
        EXPECT_EQ(d.length(), 0);
    }
    EqData fits;
    // 512 * 1024 is exactly 524288, so the limit itself is still allowed.
    const int largest[] = {512, 1024};
    fits.set_dimsd(largest, 2, nullptr, -1.0);
    EXPECT_EQ(fits.type(), DATA_MDA_DOUBLE);
    EXPECT_EQ(fits.length(), 524288);
    EXPECT_EQ(fits.get_double(524287), -1.0);
    // One extent of 0 makes the product 0, so the shape is accepted although the other two
    // multiplied would be far beyond the limit.
    const int zero[] = {0, 100000, 100000};
    fits.set_dimsd(zero, 3, nullptr, DBL_MAX);
    EXPECT_EQ(fits.length(), 0);

    EqData none;
    // The product is 1, so the size limit is not what stops this shape; the number of dimensions
    // is. No error is raised, and the fresh payload keeps one dimension of extent 0.
    const int seven[] = {1, 1, 1, 1, 1, 1, 1};
    none.set_dims(seven, 7, nullptr, FLT_MAX);
    EXPECT_EQ(none.get_mda()->ndim, 1);
    EXPECT_EQ(none.get_mda()->dims[0], 0);
    EXPECT_EQ(none.length(), 0);
}

TEST(EqDataShapes, DimensionsOfEveryArrayLikeType)
{
    struct Case {
        const char* name;
        std::function<void(EqData&)> make;
        int ndim;
        std::vector<int> dims;
        const char* comment;  // null: not touched
    };
    const float f3[3] = {};
    // 600 bytes cover the largest shape used below, 300 * 2.
    const unsigned char bytes[600] = {};
    // For an indexed array the extent is the highest index written plus one. "A_BYTE" derives its
    // shape from the option: with a width of 300 and a height of 2, option 0 gives 300 / 3 = 100
    // by 2 by 3, option 4 gives 300 / 2 = 150 by 2, and options 1 and 3 report the width alone.
    const Case cases[] = {
        {"SPECTRUM", [&](EqData& d) { d.set("spectrum", 1L, 0, 1, 0, f3, 3); }, 1, {3}, "spectrum"},
        {"GSPECTRUM", [&](EqData& d) { d.set(1u, 1, 1, 1.0f, "gspectrum", 1L, 0, 1, 0, f3, 2); }, 1, {2}, "gspectrum"},
        {"A_FLOAT", [](EqData& d) { d.set(1.0f, 4); }, 1, {5}, nullptr},
        {"A_TDS", [](EqData& d) { d.set(TDS{}, 1); }, 1, {2}, nullptr},
        {"A_XY", [](EqData& d) { d.set(XY{}, 2); }, 1, {3}, nullptr},
        {"A_INT", [](EqData& d) { d.set(1, 0); }, 1, {1}, nullptr},
        {"A_DOUBLE", [](EqData& d) { d.set(1.0, 6); }, 1, {7}, nullptr},
        {"A_BOOL", [](EqData& d) { d.set(true, 1); }, 1, {2}, nullptr},
        {"A_SHORT", [](EqData& d) { d.set(short(1), 1); }, 1, {2}, nullptr},
        {"A_LONG", [](EqData& d) { d.set(1L, 1); }, 1, {2}, nullptr},
        {"A_USHORT", [](EqData& d) { d.set((unsigned short)1, 1); }, 1, {2}, nullptr},
        {"A_UINT", [](EqData& d) { d.set(1u, 1); }, 1, {2}, nullptr},
        {"A_ULONG", [](EqData& d) { d.set(1UL, 1); }, 1, {2}, nullptr},
        {"MDA_FLOAT", [](EqData& d) { const int s[] = {2, 3, 4}; d.set_dims(s, 3, "mda", 0.0f); }, 3, {2, 3, 4}, "mda"},
        {"MDA_DOUBLE", [](EqData& d) { const int s[] = {5}; d.set_dimsd(s, 1, "mdad", 0.0); }, 1, {5}, "mdad"},
        {"A_BYTE option 0", [&](EqData& d) { d.set_byte(300, 2, 0, 0, 0, bytes); }, 3, {100, 2, 3}, nullptr},
        {"A_BYTE option 1", [&](EqData& d) { d.set_byte(300, 2, 0, 0, 1, bytes); }, 1, {300}, nullptr},
        {"A_BYTE option 2", [&](EqData& d) { d.set_byte(300, 2, 0, 0, 2, bytes); }, 2, {300, 2}, nullptr},
        {"A_BYTE option 3", [&](EqData& d) { d.set_byte(300, 2, 0, 0, 3, bytes); }, 1, {300}, nullptr},
        {"A_BYTE option 4", [&](EqData& d) { d.set_byte(300, 2, 0, 0, 4, bytes); }, 2, {150, 2}, nullptr},
        {"INT", [](EqData& d) { d.set(1); }, 0, {}, nullptr},
        {"A_USTR", [](EqData& d) { d.set(1, 0, 0, 0L, "x", 0); }, 0, {}, nullptr},
        {"A_TS_INT", [](EqData& d) { d.set_ts_int(1, 2, 3, 4, 0); }, 0, {}, nullptr},
        {"IMAGE", [&](EqData& d) { IMH h{}; d.set_image(bytes, 10, &h, PreserveTimestampAndEventId::yes); }, 0, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EqData d;
        c.make(d);
        // -7 marks an entry that was not written. Six entries leave at least one marked entry
        // behind the largest shape here, which has three dimensions.
        int dims[6] = {-7, -7, -7, -7, -7, -7};
        int ndim = -7;
        char comment[16] = "untouched";
        EXPECT_EQ(d.get_dims(dims, &ndim, comment, sizeof comment), 1);
        EXPECT_EQ(ndim, c.ndim);
        for (std::size_t k = 0; k < c.dims.size(); ++k)
            EXPECT_EQ(dims[k], c.dims[k]) << k;
        // The entry after the last dimension must keep its mark, so get_dims writes no more
        // entries than it reports. For types without a shape this is entry 0.
        EXPECT_EQ(dims[c.dims.size()], -7);
        EXPECT_STREQ(comment, c.comment != nullptr ? c.comment : "untouched");
    }

    // "A_BYTE" with an unknown option, or without dims, writes nothing at all.
    EqData b;
    // Option 5 is not one of those in the table. The call still returns 1, so a caller can't tell
    // from the result whether ndim was written and has to give it a start value.
    b.set_byte(3, 1, 0, 0, 5, bytes);
    int ndim = -7;
    int dims[3] = {-7, -7, -7};
    EXPECT_EQ(b.get_dims(dims, &ndim, nullptr, 0), 1);
    EXPECT_EQ(ndim, -7);
    EXPECT_EQ(dims[0], -7);
    // Here the option is known but dims is null, and then ndim is not written either.
    b.set_byte(3, 1, 0, 0, 0, bytes);
    EXPECT_EQ(b.get_dims(nullptr, &ndim, nullptr, 0), 1);
    EXPECT_EQ(ndim, -7);

    // A comment is read within its stored count and cut to the caller's size.
    EqData s;
    // Five bytes take four characters and the terminator. Null is accepted for the shape arguments
    // when just the comment is wanted.
    s.set("a longer comment", 1L, 0, 1, 0, nullptr, 1);
    char small[5];
    EXPECT_EQ(s.get_dims(nullptr, nullptr, small, sizeof small), 1);
    EXPECT_STREQ(small, "a lo");
    // There is no terminator in this array, so the stored count of 2 is the only bound. Searching
    // for the end of the text would run past the four characters.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    float data[1] = {};
    EqDataBlock block{};
    block.data.type = DATA_SPECTRUM;
    block.data.payload.spectrum.comment = {2, unterminated};
    block.data.payload.spectrum.data = {1, data};
    const EqData lent(&block, false);
    char out[16];
    EXPECT_EQ(lent.get_dims(nullptr, nullptr, out, sizeof out), 1);
    EXPECT_STREQ(out, "ab");
}

} // namespace
