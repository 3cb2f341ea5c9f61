// EqData::move_from: the value copy_from would give, with the storage changing hands when
// both objects own theirs, and a plain copy otherwise.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "eq_sample_blocks.h"
#include "kavro/PreserveTimestampAndEventId.h"
#include "kavro/eq_data.h"

namespace {

using eq_test::all_type_ids;
using eq_test::SampleBlock;

EqData owned_copy(SampleBlock& sample)
{
    const EqData view(sample.block(), false);
    EqData copy;
    copy.copy_from(&view);
    return copy;
}

void expect_empty(const EqData& data)
{
    EXPECT_EQ(data.type(), DATA_NULL);
    EXPECT_EQ(data.error(), 0);
    EXPECT_EQ(data.time(), 0);
    EXPECT_EQ(data.get_event_id().value(), 0);
}

// Every type, moved over a value of another type (so per-element texts of the time-stamped
// types and "KEYVAL" are released on both sides), equals its copy and stays so when the
// source is used again.
TEST(EqDataMove, EveryTypeArrivesAsItsCopyAndLeavesTheSourceEmpty)
{
    const std::vector<int>& ids = all_type_ids();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int type = ids[i];
        const int previous_type = ids[(i + 1) % ids.size()];
        SCOPED_TRACE(EqData::type_string(type));
        SampleBlock sample(type, 3);
        SampleBlock previous(previous_type, 5);
        SampleBlock reuse(previous_type, 7);
        const EqData expected = owned_copy(sample);

        EqData source = owned_copy(sample);
        EqData target = owned_copy(previous);
        target.move_from(&source);
        EXPECT_TRUE(target == expected);
        EXPECT_TRUE(target.data_equal(expected));
        expect_empty(source);

        const EqData reuse_view(reuse.block(), false);
        source.copy_from(&reuse_view);
        EXPECT_TRUE(source.data_equal(reuse_view));
        EXPECT_TRUE(target == expected);
    }
}

TEST(EqDataMove, ImagePixelsChangeHandsWithoutACopy)
{
    std::vector<unsigned char> pixels(4096);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 13);
    IMH header{};
    header.width = 64;
    header.height = 32;
    header.bpp = 2;
    EqData source;
    ASSERT_EQ(source.set_image(pixels.data(), int(pixels.size()), &header, kavro::PreserveTimestampAndEventId::no),
              1);
    ASSERT_EQ(source.set_image_comm("frame 9"), 1);
    ASSERT_EQ(source.set_image_timestamp_and_status(kavro::Timestamp::from_nanoseconds(5000000000), 4), 1);
    unsigned char* stored = nullptr;
    ASSERT_EQ(source.get_image(&stored, nullptr, nullptr), 1);
    EqData expected;
    expected.copy_from(&source);

    EqData target;
    target.set(1.5f);
    target.move_from(&source);
    unsigned char* moved = nullptr;
    int count = 0;
    IMH back{};
    ASSERT_EQ(target.get_image(&moved, &count, &back), 1);
    EXPECT_EQ(moved, stored);
    EXPECT_EQ(count, int(pixels.size()));
    EXPECT_EQ(back.width, 64);
    EXPECT_EQ(std::memcmp(moved, pixels.data(), pixels.size()), 0);
    char comment[80];
    ASSERT_EQ(target.get_image_comm(comment, sizeof comment), 1);
    EXPECT_STREQ(comment, "frame 9");
    EXPECT_EQ(target.get_image_status(), 4);
    EXPECT_TRUE(target == expected);
    expect_empty(source);
}

// A wrapper of a lent block is neither given away nor changed: its value is copied.
TEST(EqDataMove, LentBlocksAreCopiedAndLeftAsTheyWere)
{
    for (const int type : {DATA_A_FLOAT, DATA_IMAGE, DATA_A_TS_STRING, DATA_KEYVAL}) {
        SCOPED_TRACE(EqData::type_string(type));
        SampleBlock sample(type, 2);
        SampleBlock same(type, 2);
        EqData lent(sample.block(), false);
        const EqData untouched(same.block(), false);
        const EqData expected = owned_copy(sample);

        EqData target;
        target.move_from(&lent);
        EXPECT_TRUE(target == expected);
        EXPECT_EQ(lent.type(), type);
        EXPECT_TRUE(lent == untouched);

        // The other way round: the owned source is copied into the lent block and kept.
        SampleBlock holder(DATA_INT, 1);
        EqData wrapper(holder.block(), false);
        EqData source = owned_copy(sample);
        wrapper.move_from(&source);
        EXPECT_TRUE(wrapper == expected);
        EXPECT_TRUE(source == expected);
    }
}

} // namespace
