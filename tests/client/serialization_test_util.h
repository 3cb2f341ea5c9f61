/*
 * Turns values into serialized bytes and back, and shows bytes as hex text that can be compared
 * and read in a failure message. hex and to_hex undo each other, apart from spacing and letter
 * case. The encoders start each call with a fresh storage, so offsets and padding count from 0.
 * The sample Structures supply values to encode, and PlacedBytes puts encoded bytes at an address
 * of chosen alignment.
 */
#ifndef TESTS_CLIENT_SERIALIZATION_TEST_UTIL_H
#define TESTS_CLIENT_SERIALIZATION_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"

namespace kavro::test {

// "01 0a ff" -> the three bytes.
inline std::vector<char> hex(const std::string& text)
{
    std::vector<char> bytes;
    std::istringstream in(text);
    std::string byte;
    // Splitting at white space makes leading and repeated spaces harmless; a token that does not
    // start as a hex number makes std::stoul throw.
    while (in >> byte)
        bytes.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
    return bytes;
}

inline std::string to_hex(const std::vector<char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (char c : bytes) {
        // char may be signed, and then ff >> 4 would stay negative and index before the start of
        // digits.
        const auto b = static_cast<unsigned char>(c);
        if (!text.empty())
            text += ' ';
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

template <typename T>
std::vector<char> encode(const T& value)
{
    Serializer<VectorStorage> serializer;
    serializer.write(value);
    return serializer.storage().bytes();
}

// Bytes placed at a chosen distance from an 8-aligned address.
class PlacedBytes {
public:
    // The division rounds down and the extra word makes up for it: 8 bytes at misalignment 1 give
    // 9 / 8 + 1 = 2 words. It also keeps words_ non-empty when there are no bytes, so data() still
    // has an address.
    PlacedBytes(const std::vector<char>& bytes, std::size_t misalignment)
        : words_((bytes.size() + misalignment) / 8 + 1), misalignment_(misalignment), size_(bytes.size())
    {
        // std::memcpy must not get the null pointer that an empty vector may return, even for zero
        // bytes.
        if (!bytes.empty())
            std::memcpy(data(), bytes.data(), bytes.size());
    }

    char* data() { return reinterpret_cast<char*>(words_.data()) + misalignment_; }
    tovel::span<const char> span() { return {data(), size_}; }
    // The end is exclusive. A pointer inside belongs to a view of these bytes, one outside to a
    // copy.
    bool contains(const void* p) { return p >= data() && p < data() + size_; }

private:
    // The element type gives the alignment that misalignment_ is counted from.
    std::vector<std::uint64_t> words_;
    std::size_t misalignment_;
    std::size_t size_;
};

// One owning Field of each of the kinds 1 to 14, with values that reach the edges of their types.
inline Structure every_kind()
{
    Structure s;
    s.push_back(Field("bool", Field::Vector<bool>{true, false, true}));
    s.push_back(Field("i8", Field::Vector<std::int8_t>{-128, 0, 127}));
    s.push_back(Field("u8", Field::Vector<std::uint8_t>{0, 255}));
    s.push_back(Field("i16", Field::Vector<std::int16_t>{-32768, 300}));
    s.push_back(Field("u16", Field::Vector<std::uint16_t>{3, 65535}));
    s.push_back(Field("i32", Field::Vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 70000}));
    s.push_back(Field("u32", Field::Vector<std::uint32_t>{5, 4294967295u}));
    s.push_back(Field("i64", Field::Vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 1LL << 40}));
    s.push_back(Field("u64", Field::Vector<std::uint64_t>{7, std::numeric_limits<std::uint64_t>::max()}));
    s.push_back(Field("f32", Field::Vector<float>{1.5f, -0.0f, std::numeric_limits<float>::infinity()}));
    s.push_back(Field("f64", Field::Vector<double>{2.5, 1e300, -std::numeric_limits<double>::denorm_min()}));
    s.push_back(Field("ts", Field::Vector<Timestamp>{Timestamp::from_nanoseconds(1),
                                                     Timestamp::from_nanoseconds(-5)}));
    s.push_back(Field("ev", Field::Vector<EventId>{EventId(9), EventId(-1)}));
    // 200 bytes need the long length code.
    s.push_back(Field("str", Field::Vector<std::string>{"", "hello\n\xff", std::string(200, 'x')}));
    // No elements, yet this kind still pads its block.
    s.push_back(Field("empty", Field::Vector<double>{}));
    return s;
}

// every_kind with a nested Field holding every_kind with a nested Field holding every_kind.
inline Structure every_kind_nested_twice()
{
    // Built from the inside out, so each finished level can be moved into its holder.
    Structure inner = every_kind();
    Structure middle = every_kind();
    middle.push_back(Field("inner", StructureHolder(std::move(inner))));
    Structure outer = every_kind();
    outer.push_back(Field("middle", StructureHolder(std::move(middle))));
    return outer;
}

// The EqData frame of a ZeroMQ message, and the value read back from such bytes.
inline std::vector<char> encode_frame(const EqData& data)
{
    Serializer<VectorStorage> writer;
    write(writer, data);
    return writer.storage().bytes();
}

inline EqData decode_frame(const std::vector<char>& bytes)
{
    Deserializer reader(tovel::span<const char>(bytes.data(), bytes.size()));
    return read(reader, Type<EqData>{});
}

} // namespace kavro::test

#endif
