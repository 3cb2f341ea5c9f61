/*
 * Checks arrays of up to six dimensions: building the header, finding an element by its indexes,
 * and wrapping the array for transfer as a DTYPE. MakeMDA copies the dimensions into the object
 * but keeps only a pointer to the elements, so the test's own buffer has to outlive it.
 * GetMDAElemRef can answer only with null on failure, so its reasons are read from the message
 * table. MDAtoDTYPE allocates the elements when the object has none, and the test then frees them.
 */
#include "vask/syslib_mda.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vask/syslib_log.h"

namespace {

MDADimension dimension(int len, const char* label = "")
{
    // All bytes start at zero and strncpy pads the label with zeros, so two equal dimensions can
    // be compared with memcmp.
    MDADimension d{};
    d.len = len;
    std::strncpy(d.label, label, sizeof d.label);
    d.min = -1.5f;
    d.max = 2.5f;
    return d;
}

// The newest message-table entry.
MsgTblEntry newestMessage()
{
    MsgTblEntry entry{};
    // With room for a single entry, the table gives its newest one.
    int count = 1;
    EXPECT_EQ(GetMsgTable(&entry, &count), 0);
    EXPECT_EQ(count, 1);
    return entry;
}

class MdaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearMsgTable();
        d0 = dimension(2, "x");
        d1 = dimension(3, "y");
        d2 = dimension(4, "z");
        // The lengths 2, 3 and 4 multiply to the 24 floats in data.
        ASSERT_EQ(MakeMDA(&object, "a 2x3x4 cube", 517, data, 3, &d0, &d1, &d2), 0);
    }

    MDADimension d0;
    MDADimension d1;
    MDADimension d2;
    float data[24] = {};
    MDAObject object;
};

TEST_F(MdaTest, MadeFromItsDimensions)
{
    EXPECT_STREQ(object.hdr.cmt, "a 2x3x4 cube");
    EXPECT_EQ(object.hdr.ndim, 3);
    EXPECT_EQ(object.hdr.fmt, 517);
    EXPECT_EQ(object.data, data);
    EXPECT_EQ(std::memcmp(&object.hdr.dim[2], &d2, sizeof d2), 0);
    EXPECT_STREQ(object.hdr.dim[0].label, "x");
    EXPECT_EQ(object.hdr.dim[1].len, 3);
    const MDADimension unused{};
    // Dimensions beyond the three in use must be zero in every byte.
    EXPECT_EQ(std::memcmp(&object.hdr.dim[3], &unused, sizeof unused), 0);
    // The layout is the wire header's: dimensions from byte 88, 48 bytes each.
    EXPECT_EQ(reinterpret_cast<char*>(&object.hdr.dim[1]) - reinterpret_cast<char*>(&object), 136);
    EXPECT_EQ(reinterpret_cast<char*>(&object.data) - reinterpret_cast<char*>(&object), 376);
}

TEST_F(MdaTest, ElementsRowMajorWithTheLastIndexFastest)
{
    // One step of the first index skips 3 x 4 = 12 elements and one of the second skips 4, so (1,
    // 2, 3) is element 12 + 8 + 3 = 23, at byte 92.
    EXPECT_EQ(GetMDAElemRef(&object, 1, 2, 3), reinterpret_cast<char*>(data) + 92);
    EXPECT_EQ(GetMDAElemRef(&object, 0, 0, 0), static_cast<void*>(data));
    EXPECT_EQ(GetMDAElemRef(&object, 0, 1, 0), static_cast<void*>(data + 4));
    EXPECT_EQ(GetMDAElemRef(&object, 1, 0, 2), static_cast<void*>(data + 14));
    EXPECT_EQ(GetMDAElemRef(nullptr, 0, 0, 0), nullptr);
}

TEST_F(MdaTest, IndexOutsideItsDimensionIsRefused)
{
    // Each index is held against its own dimension, not against the total: (0, 3, 0) would be
    // element 12, well inside the data, and is still refused. Too large an index gives 63, a
    // negative one 20.
    const struct { int i0; int i1; int i2; int code; const char* text; } cases[] = {
        {2, 0, 0, 63, "Get MDA element reference : invalid index"},
        {0, 3, 0, 63, "Get MDA element reference : invalid index"},
        {1, 2, 4, 63, "Get MDA element reference : invalid index"},
        {0, -1, 0, 20, "Get MDA element reference : parameter error"},
    };
    for (const auto& c : cases) {
        // An emptied table makes sure that the message read back comes from this case.
        ClearMsgTable();
        EXPECT_EQ(GetMDAElemRef(&object, c.i0, c.i1, c.i2), nullptr) << c.i0 << c.i1 << c.i2;
        const MsgTblEntry entry = newestMessage();
        EXPECT_EQ(entry.code, c.code);
        EXPECT_STREQ(entry.text, c.text);
    }
    // The header has places for six dimensions, so a count of 7 is refused with 103 before any
    // index matters.
    object.hdr.ndim = 7;  // a header not made here
    EXPECT_EQ(GetMDAElemRef(&object, 0, 0, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(newestMessage().code, 103);
}

TEST_F(MdaTest, MakeRefusalsAndTruncation)
{
    MDAObject other;
    EXPECT_EQ(MakeMDA(nullptr, "", 517, data, 1, &d0), 20);
    EXPECT_EQ(MakeMDA(&other, "", 517, data, 0), 23);
    EXPECT_EQ(MakeMDA(&other, "", 517, data, -3), 23);
    // The dimensions are copied one by one, so a null pointer in second place leaves the first
    // already stored. After a failure the object must not be taken as unchanged.
    EXPECT_EQ(MakeMDA(&other, "", 517, data, 2, &d0, nullptr), 20);
    EXPECT_EQ(other.hdr.dim[0].len, 2);  // partly filled

    ClearMsgTable();
    MDADimension six[6] = {dimension(1), dimension(2), dimension(3),
                           dimension(4), dimension(5), dimension(6)};
    // The seventh pointer is never read.
    EXPECT_EQ(MakeMDA(&other, "seven", 512, nullptr, 7, &six[0], &six[1], &six[2], &six[3],
                      &six[4], &six[5]),
              0);
    EXPECT_EQ(other.hdr.ndim, 6);
    EXPECT_EQ(other.hdr.dim[5].len, 6);
    // Cutting seven dimensions to six counts as success, and only this message with code 0 tells
    // of it.
    const MsgTblEntry entry = newestMessage();
    EXPECT_EQ(entry.code, 0);
    EXPECT_STREQ(entry.text, "multi-dimensional array number dimensions truncated to 6");

    const std::string longComment(100, 'c');
    ASSERT_EQ(MakeMDA(&other, longComment.c_str(), 512, nullptr, 1, &six[0]), 0);
    // The comment fills all 80 bytes and leaves no room for a terminating zero, so it has to be
    // read by length.
    EXPECT_EQ(std::string(other.hdr.cmt, sizeof other.hdr.cmt), std::string(80, 'c'));
    EXPECT_EQ(other.hdr.ndim, 1);
}

TEST(MdaToDtype, AllElementsInANewZeroedBuffer)
{
    MDADimension d[3] = {dimension(2), dimension(3), dimension(4)};
    MDAObject object;
    ASSERT_EQ(MakeMDA(&object, "", 517, nullptr, 3, &d[0], &d[1], &d[2]), 0);
    DTYPE dtype{};
    // A count of 0 stands for all elements: 2 x 3 x 4 = 24. The object came without data, so a
    // buffer of 96 bytes is allocated and hung on it.
    ASSERT_EQ(MDAtoDTYPE(&dtype, &object, 0), 0);
    EXPECT_EQ(dtype.elemCount, 24u);
    EXPECT_EQ(dtype.format, 575);
    EXPECT_EQ(std::string(dtype.tag, strnlen(dtype.tag, sizeof dtype.tag)), "float");
    // The DTYPE points to the array object, not to its elements, so the object must live as long
    // as the DTYPE is in use.
    EXPECT_EQ(dtype.data, &object);
    ASSERT_NE(object.data, nullptr);
    const char* bytes = static_cast<const char*>(object.data);
    for (int i = 0; i < 24 * 4; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    std::free(object.data);
}

TEST(MdaToDtype, KeepsDataAndGivenCount)
{
    MDADimension d = dimension(5);
    double values[5] = {1, 2, 3, 4, 5};
    MDAObject object;
    ASSERT_EQ(MakeMDA(&object, "", 548, values, 1, &d), 0);
    DTYPE dtype{};
    // A count other than 0 is taken as given, here 3 of 5, and data that is already there is
    // neither replaced nor copied.
    ASSERT_EQ(MDAtoDTYPE(&dtype, &object, 3), 0);
    EXPECT_EQ(dtype.elemCount, 3u);
    EXPECT_EQ(object.data, values);
    // The whole 16-byte tag is compared, so the 10 bytes after the name must be zero.
    EXPECT_EQ(std::string(dtype.tag, sizeof dtype.tag),
              std::string("NAME64") + std::string(10, '\0'));
}

TEST(MdaToDtype, Refusals)
{
    MDADimension d[2] = {dimension(2), dimension(3)};
    MDAObject object;
    ASSERT_EQ(MakeMDA(&object, "", 517, nullptr, 2, &d[0], &d[1]), 0);
    DTYPE dtype{};
    EXPECT_EQ(MDAtoDTYPE(nullptr, &object, 0), 20);
    EXPECT_EQ(MDAtoDTYPE(&dtype, nullptr, 0), 20);

    // The lengths are checked singly as well as by product: -2 x -3 gives a harmless-looking 6 and
    // is refused. 65536 x 32768 is 2147483648, one more than an int can hold.
    const struct { int ndim; int len0; int len1; int code; } cases[] = {
        {0, 2, 3, 103},          {7, 2, 3, 103},          {2, 0, 3, 23},
        {2, -2, -3, 23},         {2, -1, 0, 23},          {2, 65536, 32768, 23},
        {2, INT_MAX, 2, 23},
    };
    for (const auto& c : cases) {
        // Each case changes a fresh copy, so a bad length never carries over into the next.
        MDAObject bad = object;
        bad.hdr.ndim = c.ndim;
        bad.hdr.dim[0].len = c.len0;
        bad.hdr.dim[1].len = c.len1;
        EXPECT_EQ(MDAtoDTYPE(&dtype, &bad, 0), c.code) << c.ndim << " " << c.len0 << " " << c.len1;
        EXPECT_EQ(bad.data, nullptr) << "nothing allocated";
    }
}

} // namespace
