// Large images and numeric arrays read straight from a received ZeroMQ frame: the value
// keeps the frame as its storage, and must be what the copying reader gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kavro/Error.h"
#include "kavro/EventId.h"
#include "kavro/Field.h"
#include "kavro/PreserveTimestampAndEventId.h"
#include "kavro/Timestamp.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"
#include "serialization_test_util.h"

namespace {

using kavro::test::decode_frame;
using kavro::test::encode_frame;

void set_header(EqData& value)
{
    value.set_timestamp(kavro::Timestamp::from_nanoseconds(1700000000123456000));
    value.set_event_id(kavro::EventId(77));
    value.error(0);
}

IMH image_header(int width, int height, int bpp)
{
    IMH h{};
    h.width = width;
    h.height = height;
    h.aoi_width = width;
    h.aoi_height = height;
    h.bpp = bpp;
    h.ebitpp = 8 * bpp;
    h.frame = 5;
    h.event = 6;
    h.scale_x = 0.5f;
    h.length = width * height * bpp;
    return h;
}

EqData image(int width, int height, int bpp, const std::string& comment)
{
    std::vector<unsigned char> pixels(std::size_t(width) * height * bpp);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7 + i / 251);
    IMH header = image_header(width, height, bpp);
    EqData value;
    value.set_image(pixels.data(), int(pixels.size()), &header, kavro::PreserveTimestampAndEventId::no);
    value.set_image_timestamp_and_status(kavro::Timestamp::from_nanoseconds(1600000000000000000), 3);
    value.set_image_comm(comment.c_str());
    set_header(value);
    return value;
}

template <class T>
EqData array(int count)
{
    EqData value;
    for (int i = count - 1; i >= 0; --i)
        value.set(static_cast<T>(i * 3 - 1000), i);
    set_header(value);
    return value;
}

// Where the value's elements lie: inside the frame's memory or elsewhere.
const void* elements_of(const EqData& value)
{
    unsigned char* pixels = nullptr;
    if (value.get_image(&pixels, nullptr, nullptr) != 0)
        return pixels;
    switch (value.type()) {
    case DATA_A_SHORT:
    case DATA_A_USHORT: return value.get_short_array();
    case DATA_A_INT:
    case DATA_A_UINT: return value.get_int_array();
    case DATA_A_LONG:
    case DATA_A_ULONG: return value.get_long_array();
    case DATA_A_FLOAT: return value.get_float_array();
    case DATA_A_DOUBLE: return value.get_double_array();
    default: return nullptr;
    }
}

bool inside(const void* p, const char* begin, std::size_t size)
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    return at >= first && at - first < size;
}

// A value read from a frame (a copy of an EqData has storage of its own, so the value is
// moved in) and whether its elements stayed in the frame's memory.
struct Taken {
    Taken(zmq::message_t& frame, const char* memory, std::size_t size)
    {
        EqData read = kavro::read_taking(frame);
        EXPECT_EQ(frame.size(), 0u);
        value.move_from(&read);
        in_frame = inside(elements_of(value), memory, size);
    }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    EqData value;
    bool in_frame = false;
};

// Reads bytes from a ZeroMQ message, as a reply arrives.
Taken taken(const std::vector<char>& bytes)
{
    zmq::message_t frame(bytes.data(), bytes.size());
    return Taken(frame, frame.data<char>(), frame.size());
}

// The same from a message over memory at an odd address, which the reader must copy
// before it can view it; the memory outlives the value.
Taken taken_at_odd_address(const std::vector<char>& bytes, std::vector<char>& memory)
{
    memory.assign(bytes.size() + 8, '\0');
    char* start = memory.data() + (reinterpret_cast<std::uintptr_t>(memory.data()) % 2 == 0 ? 1 : 0);
    std::memcpy(start, bytes.data(), bytes.size());
    zmq::message_t frame(start, bytes.size(), nullptr, nullptr);
    return Taken(frame, memory.data(), memory.size());
}

std::string failure_of(const std::function<void()>& read)
{
    try {
        read();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(ZmqFrameTaking, LargeValuesAreTheCopyingReadersValuesWithoutACopy)
{
    struct Case {
        const char* name;
        EqData value;
        // Large values stay where they arrived; small ones, and those of a frame that
        // the reader had to copy, are copied into storage of their own.
        bool large;
    };
    const std::vector<Case> cases = {
        {"A_FLOAT", array<float>(int(eq_limits::a_float)), true},
        {"A_DOUBLE", array<double>(20000), true},
        {"A_SHORT", array<short>(40000), true},
        {"A_USHORT", array<unsigned short>(40000), true},
        {"A_INT", array<int>(20000), true},
        {"A_UINT", array<unsigned int>(20000), true},
        {"A_LONG", array<long>(20000), true},
        {"A_ULONG", array<unsigned long>(20000), true},
        {"8-bit image", image(400, 300, 1, "eight"), true},
        {"16-bit image", image(640, 480, 2, "sixteen"), true},
        {"16-bit image without comment", image(640, 480, 2, ""), true},
        {"small A_FLOAT", array<float>(100), false},
        {"small image", image(8, 8, 2, "small"), false},
        {"INT", [] { EqData v; v.set(42); set_header(v); return v; }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> bytes = encode_frame(c.value);
        const EqData expected = decode_frame(bytes);
        std::vector<char> odd_memory;
        const Taken reads[] = {taken(bytes), taken_at_odd_address(bytes, odd_memory)};
        for (const Taken& got : reads) {
            EXPECT_TRUE(got.value == expected);
            EXPECT_EQ(got.value.get_timestamp(), expected.get_timestamp());
            EXPECT_EQ(got.value.get_event_id(), expected.get_event_id());
            EXPECT_EQ(got.value.array_length(), expected.array_length());
            if (c.value.type() == DATA_IMAGE) {
                char comment[80];
                char expected_comment[80];
                ASSERT_EQ(got.value.get_image_comm(comment, sizeof comment), 1);
                expected.get_image_comm(expected_comment, sizeof expected_comment);
                EXPECT_STREQ(comment, expected_comment);
                EXPECT_EQ(got.value.get_image_status(), 3);
                EXPECT_EQ(got.value.get_image_timestamp(), expected.get_image_timestamp());
            }
        }
        EXPECT_EQ(reads[0].in_frame, c.large);
        EXPECT_FALSE(reads[1].in_frame);
    }
}

// A value in a frame is changed, copied, moved and replaced like any other; ASan sees that
// the frame is freed once, by the last owner.
TEST(ZmqFrameTaking, AValueInItsFrameBehavesAsOneInItsOwnStorage)
{
    const EqData source = array<float>(int(eq_limits::a_float) / 2);
    const std::vector<char> bytes = encode_frame(source);
    const int n = source.array_length();

    Taken got = taken(bytes);
    ASSERT_TRUE(got.in_frame);
    EqData& value = got.value;

    // A copy has storage of its own.
    EqData copy = value;
    copy.set(-1.0f, 0);
    EXPECT_EQ(value.get_float(0), source.get_float(0));

    // Growing past the frame's room moves the elements into storage of the value's own.
    ASSERT_EQ(value.length(n + 10), 1);
    EXPECT_EQ(value.get_float(n - 1), source.get_float(n - 1));
    EXPECT_EQ(value.get_float(n + 9), 0.0f);
    ASSERT_EQ(value.length(n), 1);

    // Appending keeps the elements and puts the new ones behind them, up to the capacity,
    // also when the frame would hold the type's whole capacity.
    const EqData almost_full = array<float>(int(eq_limits::a_float) - 1);
    Taken other = taken(encode_frame(almost_full));
    ASSERT_TRUE(other.in_frame);
    EqData tail;
    tail.set(5.5f, 0);
    tail.set(6.5f, 1);
    other.value.add_from(&tail);
    const int last = int(eq_limits::a_float) - 1;
    ASSERT_EQ(other.value.array_length(), last + 1);
    EXPECT_EQ(other.value.get_float(0), almost_full.get_float(0));
    EXPECT_EQ(other.value.get_float(last - 1), almost_full.get_float(last - 1));
    EXPECT_EQ(other.value.get_float(last), 5.5f);

    // A move hands the frame over without copying it.
    const float* elements = value.get_float_array();
    EqData moved;
    moved.move_from(&value);
    EXPECT_EQ(moved.get_float_array(), elements);
    EXPECT_EQ(value.type(), DATA_NULL);
    EXPECT_TRUE(moved == source);

    // Another value in the same object gives the frame back.
    moved.set(42);
    EXPECT_EQ(moved.get_value<int>(), 42);
    moved.set(std::string(300, 'x'));
    EXPECT_EQ(moved.get_string(), std::string(300, 'x'));
}

TEST(ZmqFrameTaking, AnImageInItsFrameTakesCommentsAndNewPixels)
{
    Taken got = taken(encode_frame(image(640, 480, 2, "")));
    ASSERT_TRUE(got.in_frame);
    EqData& value = got.value;
    unsigned char* pixels = nullptr;
    int count = 0;
    ASSERT_EQ(value.get_image(&pixels, &count, nullptr), 1);

    ASSERT_EQ(value.set_image_comm(std::string(100, 'c').c_str()), 1);
    char comment[100];
    value.get_image_comm(comment, sizeof comment);
    EXPECT_EQ(std::string(comment), std::string(79, 'c'));
    unsigned char* after = nullptr;
    value.get_image(&after, nullptr, nullptr);
    EXPECT_EQ(after, pixels);

    // New pixels that fit are written over the old ones; the comment stays.
    const std::vector<unsigned char> fresh(1000, 0xab);
    ASSERT_EQ(value.set_image(fresh.data(), int(fresh.size()), nullptr, kavro::PreserveTimestampAndEventId::yes), 1);
    value.get_image(&after, &count, nullptr);
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(after[999], 0xab);
    value.get_image_comm(comment, sizeof comment);
    EXPECT_EQ(std::string(comment), std::string(79, 'c'));
}

// A frame ends with the last Field's element count (8 bytes, 8-aligned) followed by its
// elements; the count is preceded by padding, the byte 0x80 and the Field's kind.
struct LastField {
    std::size_t count_at;
    std::size_t kind_at;
};

LastField last_field(const std::vector<char>& bytes, std::size_t element_bytes)
{
    const std::size_t count_at = bytes.size() - element_bytes - 8;
    std::size_t marker = count_at - 1;
    while (bytes[marker] == 0)
        --marker;
    EXPECT_EQ(static_cast<unsigned char>(bytes[marker]), 0x80);
    return {count_at, marker - 1};
}

TEST(ZmqFrameTaking, ShortAndCorruptFramesFailAsTheCopyingReaderFails)
{
    const std::size_t pixel_bytes = 640 * 480 * 2;
    const std::vector<char> image_bytes = encode_frame(image(640, 480, 2, "x"));
    const std::size_t float_bytes = 100000 * sizeof(float);
    const std::vector<char> array_bytes = encode_frame(array<float>(100000));
    const LastField pixels = last_field(image_bytes, pixel_bytes);
    const LastField floats = last_field(array_bytes, float_bytes);
    auto cut = [](std::vector<char> bytes, std::size_t keep) {
        bytes.resize(keep);
        return bytes;
    };
    auto with_byte = [](std::vector<char> bytes, std::size_t at, int value) {
        bytes[at] = static_cast<char>(value);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    const std::vector<Case> cases = {
        {"image cut in its pixels", cut(image_bytes, image_bytes.size() - 1000)},
        {"pixel count beyond the frame", with_byte(image_bytes, pixels.count_at + 3, 1)},
        {"pixels of another kind", with_byte(image_bytes, pixels.kind_at, int(kavro::Field::TypeId::int8))},
        {"array cut in its elements", cut(array_bytes, array_bytes.size() - 2)},
        {"element count beyond the frame", with_byte(array_bytes, floats.count_at + 3, 1)},
        {"elements of another kind", with_byte(array_bytes, floats.kind_at, int(kavro::Field::TypeId::int32))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.bytes.size(), 64u * 1024u);
        const std::string expected = failure_of([&] { decode_frame(c.bytes); });
        EXPECT_NE(expected, "no exception");
        EXPECT_EQ(failure_of([&] { taken(c.bytes); }), expected);
    }
}

} // namespace
