// The writer: golden bytes of the format, the three storages and the counting pass.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "client/serialization_test_util.h"
#include "kavro/Error.h"
#include "kavro/serialization.h"

namespace kavro {
namespace {

using test::encode;
using test::hex;
using test::to_hex;

// The leading space of each " 00" lets the result follow other text directly: "80" + zeros(2)
// gives "80 00 00". Expected texts built with it go through hex and to_hex before a comparison,
// which evens out the spacing.
std::string zeros(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += " 00";
    return text;
}

TEST(Serializer, OneFieldUint16StructureHasTheDocumentedBytes)
{
    // Count, name length, name, kind, element count at offset 4, one zero byte, the element.
    const Structure s{Field("v", Field::Vector<std::uint16_t>{3})};
    EXPECT_EQ(to_hex(encode(s)), "01 01 76 05 01 00 03 00");
}

TEST(Serializer, EmptyStructureIsOneZeroByte)
{
    EXPECT_EQ(to_hex(encode(Structure{})), "00");
}

// A length up to 127 is one byte; a larger one is 80, zero bytes up to the next multiple of 8,
// then the value in eight bytes, lowest first. At offset 7 the value follows 80 at once, while at
// 8 the 80 itself uses up the aligned place and seven zeros lead to 16.
TEST(Serializer, LengthCodeAtEveryKindOfOffset)
{
    struct Case {
        std::uint64_t n;
        std::size_t offset;
        std::string bytes;  // from the offset on
    };
    const Case cases[] = {
        {0, 0, "00"},
        {127, 5, "7f"},
        {128, 0, "80" + zeros(7) + " 80" + zeros(7)},
        // The documented example: 80 at offset 3, zeros at 4 to 7, the value at 8 to 15.
        {200, 3, "80 00 00 00 00 c8" + zeros(7)},
        {200, 7, "80 c8" + zeros(7)},
        {200, 8, "80" + zeros(7) + " c8" + zeros(7)},
        {0x0102030405060708ull, 1, "80" + zeros(6) + " 08 07 06 05 04 03 02 01"},
        {std::numeric_limits<std::uint64_t>::max(), 6, "80 00 ff ff ff ff ff ff ff ff"},
    };
    for (const Case& c : cases) {
        Serializer<VectorStorage> serializer;
        // The padding depends on the number of bytes already stored, so a run of zeros is enough
        // to put the code at the wanted offset.
        serializer.storage().append_zeros(c.offset);
        serializer.write_length(c.n);
        const std::vector<char>& all = serializer.storage().bytes();
        const std::vector<char> written(all.begin() + c.offset, all.end());
        EXPECT_EQ(to_hex(written), to_hex(hex(c.bytes))) << "n=" << c.n << " offset=" << c.offset;

        // The counting storage needs the same start, since from another offset the gap after 80,
        // and with it the total, could differ.
        Serializer<DummyStorage> counter;
        counter.storage().append_zeros(c.offset);
        counter.write_length(c.n);
        EXPECT_EQ(counter.storage().size(), all.size()) << "n=" << c.n << " offset=" << c.offset;
    }
}

// Written alone, a Field with an empty name has its element count at offset 2 and its
// block at offset 3; with the name "ab" the block is at offset 5. Kinds 4 to 11 pad even
// when empty, time stamps and event ids pad only per element.
TEST(Serializer, EmptyFieldsArePaddedByKind)
{
    struct Case {
        // The name is a parameter because each kind is built twice, once per offset. For int32
        // without a name the count ends at 3 and one zero byte leads to 4; with "ab" it ends at 5
        // and three zero bytes lead to 8.
        std::function<Field(tovel::string_view)> make;
        std::string at_offset_3;
        std::string at_offset_5;  // after "02 61 62"
    };
    const Case cases[] = {
        {[](auto n) { return Field(n, Field::Vector<bool>{}); }, "00 01 00", "01 00"},
        {[](auto n) { return Field(n, Field::Vector<std::int8_t>{}); }, "00 02 00", "02 00"},
        {[](auto n) { return Field(n, Field::Vector<std::uint8_t>{}); }, "00 03 00", "03 00"},
        {[](auto n) { return Field(n, Field::Vector<std::int16_t>{}); }, "00 04 00 00", "04 00 00"},
        {[](auto n) { return Field(n, Field::Span<std::uint16_t>{}); }, "00 05 00 00", "05 00 00"},
        {[](auto n) { return Field(n, Field::Vector<std::int32_t>{}); }, "00 06 00 00", "06 00 00 00 00"},
        {[](auto n) { return Field(n, Field::Vector<std::uint32_t>{}); }, "00 07 00 00", "07 00 00 00 00"},
        {[](auto n) { return Field(n, Field::Vector<std::int64_t>{}); }, "00 08 00" + zeros(5), "08 00 00 00 00"},
        {[](auto n) { return Field(n, Field::Vector<std::uint64_t>{}); }, "00 09 00" + zeros(5), "09 00 00 00 00"},
        {[](auto n) { return Field(n, Field::Vector<float>{}); }, "00 0a 00 00", "0a 00 00 00 00"},
        {[](auto n) { return Field(n, Field::Span<double>{}); }, "00 0b 00" + zeros(5), "0b 00 00 00 00"},
        {[](auto n) { return Field(n, Field::Vector<Timestamp>{}); }, "00 0c 00", "0c 00"},
        {[](auto n) { return Field(n, Field::Span<EventId>{}); }, "00 0d 00", "0d 00"},
        {[](auto n) { return Field(n, Field::Vector<std::string>{}); }, "00 0e 00", "0e 00"},
        {[](auto n) { return Field(n, Field::Vector<tovel::string_view>{}); }, "00 0e 00", "0e 00"},
        {[](auto n) { return Field(n, StructureHolder{}); }, "00 0f 00", "0f 00"},
    };
    for (const Case& c : cases) {
        const Field unnamed = c.make("");
        EXPECT_EQ(to_hex(encode(unnamed)), to_hex(hex(c.at_offset_3))) << to_string(unnamed.get_type_id());
        const Field named = c.make("ab");
        EXPECT_EQ(to_hex(encode(named)), to_hex(hex("02 61 62 " + c.at_offset_5)))
            << to_string(named.get_type_id());
    }
}

TEST(Serializer, ElementsOfEachKindOfLayout)
{
    struct Case {
        Field field;
        std::string bytes;
    };
    // The element block starts at a multiple of the element's size: the double moves from offset 3
    // to 8 behind five zeros, while the bools follow the count at once. Strings are a length and
    // bytes each, without padding, so "ab" and "" become 02 61 62 00. The nested case has its
    // number of Fields where the others have their element count.
    const Case cases[] = {
        {Field("", Field::Vector<bool>{true, false}), "00 01 02 01 00"},
        {Field("", Field::Vector<std::int32_t>{1, -2}), "00 06 02 00 01 00 00 00 fe ff ff ff"},
        {Field("", Field::Vector<double>{1.0}), "00 0b 01" + zeros(5) + " 00 00 00 00 00 00 f0 3f"},
        // Zero bytes before the first element only: each later one is already at a multiple of 8.
        {Field("", Field::Vector<Timestamp>{Timestamp::from_nanoseconds(1), Timestamp::from_nanoseconds(-5)}),
         "00 0c 02" + zeros(5) + " 01" + zeros(7) + " fb ff ff ff ff ff ff ff"},
        {Field("", Field::Vector<EventId>{EventId(0x0102)}), "00 0d 01" + zeros(5) + " 02 01" + zeros(6)},
        {Field("", Field::Vector<std::string>{"ab", ""}), "00 0e 02 02 61 62 00"},
        {Field("n", StructureHolder{Field("", Field::Vector<std::uint8_t>{7})}), "01 6e 0f 01 00 03 01 07"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_hex(encode(c.field)), to_hex(hex(c.bytes))) << to_string(c.field.get_type_id());
}

TEST(Serializer, LongNameUsesTheLongLengthCode)
{
    const std::string name(200, 'n');
    const std::vector<char> bytes = encode(Field(name, Field::Vector<std::uint8_t>{}));
    // 80 and its seven zeros take 8 bytes and the length another 8, then come the 200 name bytes,
    // and kind and element count add the last 2. The size must hold before the lines below, which
    // reach up to byte 216.
    ASSERT_EQ(bytes.size(), 16u + 200 + 2);
    EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 16}), to_hex(hex("80" + zeros(7) + " c8" + zeros(7))));
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 216), name);
}

TEST(Serializer, StorageClassDoesNotTravel)
{
    // The same elements held in a Vector and seen through a Span must give identical bytes, so a
    // reader cannot tell from the data which of the two the sender had.
    const float floats[] = {1.0f, -2.5f, 3.25f};
    EXPECT_EQ(encode(Field("f", Field::Vector<float>{1.0f, -2.5f, 3.25f})),
              encode(Field("f", Field::Span<float>(floats, 3))));

    const Timestamp stamps[] = {Timestamp::from_nanoseconds(5), Timestamp::from_nanoseconds(-7)};
    EXPECT_EQ(encode(Field("t", Field::Vector<Timestamp>{stamps[0], stamps[1]})),
              encode(Field("t", Field::Span<Timestamp>(stamps, 2))));

    // The 130 characters exceed 127, so both string kinds also go through the long length code.
    const std::string texts[] = {"alpha", std::string(130, 'b')};
    EXPECT_EQ(encode(Field("s", Field::Vector<std::string>{texts[0], texts[1]})),
              encode(Field("s", Field::Vector<tovel::string_view>{texts[0], texts[1]})));
}

TEST(Serializer, LaterStructureAlignsFromTheBufferStart)
{
    const Structure second{Field("", Field::Vector<std::int32_t>{1})};
    // Alone, the count sits at offset 3 and ends at 4, a multiple of the element size, so the
    // element follows without padding.
    EXPECT_EQ(to_hex(encode(second)), "01 00 06 01 01 00 00 00");

    Serializer<VectorStorage> serializer;
    // The empty Structure is one byte, which shifts everything after it by one.
    serializer.write(Structure{});
    serializer.write(second);
    // The count now ends at offset 5, so three zero bytes precede the element.
    EXPECT_EQ(to_hex(serializer.storage().bytes()), "00 01 00 06 01 00 00 00 01 00 00 00");
}

TEST(Serializer, CountingPassGivesExactlyTheWrittenSize)
{
    const Structure nested = test::every_kind_nested_twice();
    const Structure cases[] = {
        Structure{},
        Structure{Field("v", Field::Vector<std::uint16_t>{3})},
        test::every_kind(),
        nested,
    };
    for (const Structure& s : cases) {
        Serializer<DummyStorage> counter;
        counter.write(s);
        // Twice in a row, so the second pass starts at an offset that is not a multiple of 8.
        counter.write(s);
        Serializer<VectorStorage> writer;
        writer.write(s);
        writer.write(s);
        EXPECT_EQ(counter.storage().size(), writer.storage().size());

        // The buffer has exactly the counted size: a count that is too small would make the writes
        // throw, and one that is too large would leave the final size short of the buffer.
        std::vector<char> buffer(counter.storage().size());
        Serializer<SpanStorage> span_writer{SpanStorage(tovel::span<char>(buffer.data(), buffer.size()))};
        span_writer.write(s);
        span_writer.write(s);
        EXPECT_EQ(span_writer.storage().size(), buffer.size());
        EXPECT_EQ(buffer, writer.storage().bytes());
    }
}

TEST(Serializer, VectorStorageRestartsAlignmentAfterClear)
{
    Serializer<VectorStorage> serializer;
    // A position kept over clear() would show in the result: starting from offset 3, the element
    // count would end at 8 and the zero byte before the element would be missing.
    serializer.storage().append_zeros(3);
    serializer.storage().clear();
    serializer.write(Structure{Field("v", Field::Vector<std::uint16_t>{3})});
    EXPECT_EQ(to_hex(serializer.storage().bytes()), "01 01 76 05 01 00 03 00");
}

TEST(SpanStorage, RefusesAnEmptySpan)
{
    char byte = 0;
    // Three ways to have no usable memory: no pointer and no length, a pointer with length 0, and
    // a null pointer that claims 4 bytes. The constructor must refuse them, before a write can
    // reach them.
    for (tovel::span<char> span : {tovel::span<char>(), tovel::span<char>(&byte, 0), tovel::span<char>(nullptr, 4)}) {
        try {
            SpanStorage storage(span);
            ADD_FAILURE() << "no exception";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Serialization: Span must not be empty");
        }
    }
}

TEST(SpanStorage, TooSmallBufferKeepsTheBytesOfEarlierAppends)
{
    const Structure s{Field("v", Field::Vector<std::uint16_t>{3})};
    // One byte less than the Structure needs. The fill value 55 occurs nowhere in the encoding, so
    // a byte that still shows it was not written.
    std::vector<char> buffer(7, '\x55');
    Serializer<SpanStorage> serializer{SpanStorage(tovel::span<char>(buffer.data(), buffer.size()))};
    try {
        serializer.write(s);
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Serialization: Not enough space in buffer (7 bytes)");
    }
    // The element's two bytes did not fit at offset 6: nothing of them was stored.
    EXPECT_EQ(serializer.storage().size(), 6u);
    EXPECT_EQ(to_hex(buffer), "01 01 76 05 01 00 55");

    // A buffer that is filled to its last byte is not an error.
    std::vector<char> exact(8);
    Serializer<SpanStorage> fitting{SpanStorage(tovel::span<char>(exact.data(), exact.size()))};
    fitting.write(s);
    EXPECT_EQ(to_hex(exact), "01 01 76 05 01 00 03 00");
}

TEST(SpanStorage, HugeAppendCannotWrapThePosition)
{
    std::vector<char> buffer(16);
    SpanStorage storage(tovel::span<char>(buffer.data(), buffer.size()));
    storage.append_zeros(4);
    // volatile: a constant this large makes the compiler warn about the unreachable copy.
    volatile std::size_t largest = std::numeric_limits<std::size_t>::max();
    // With the position at 4, adding largest - 1 wraps round to 2 and adding largest wraps to 3.
    // Both are below 16, so a check on the plain sum would let them pass.
    EXPECT_THROW(storage.append_zeros(largest - 1), Error);
    EXPECT_THROW(storage.append(buffer.data(), largest), Error);
    EXPECT_EQ(storage.size(), 4u);
    // The argument is the whole new size, not the increment: 16 is accepted because it equals the
    // length of the buffer, and 17 is refused.
    EXPECT_EQ(storage.check_new_size(16), 16u);
    EXPECT_THROW(storage.check_new_size(17), Error);
}

} // namespace
} // namespace kavro
