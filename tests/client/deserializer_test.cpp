// The reader: round trips, views and the copy path, limits and hostile input.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/serialization_test_util.h"
#include "kavro/Error.h"
#include "kavro/serialization.h"

namespace kavro {
namespace {

using test::encode;
using test::hex;
using test::PlacedBytes;

// Each byte is written with a leading space, so the result can be appended directly to other hex
// text. A long length code for 5 is "80" + zeros(7) + " 05" + zeros(7): the marker, seven padding
// bytes and an eight-byte little-endian value.
std::string zeros(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += " 00";
    return text;
}

// The message of the kavro::Error that reading one Structure throws, or "" when none.
std::string read_error(tovel::span<const char> bytes, Owning owning = Owning::yes)
{
    try {
        Deserializer reader(bytes);
        reader.read(owning, Type<Structure>{});
    } catch (const Error& e) {
        // Returning the text instead of letting the exception pass allows a test to compare the
        // exact message, and an empty result then means that the read succeeded.
        return e.what();
    }
    return "";
}

std::string read_error(const std::vector<char>& bytes, Owning owning = Owning::yes)
{
    PlacedBytes placed(bytes, 0);
    return read_error(placed.span(), owning);
}

// Appends the long length code of n; buffer offsets count from the vector's start.
void append_long_length(std::vector<char>& bytes, std::uint64_t n)
{
    // The marker comes first, then zeros up to the next multiple of 8, then the value. After a
    // four-byte header the marker is at offset 4, the padding at 5 to 7 and the value at 8 to 15,
    // which makes 16 bytes. The vector must therefore hold the input from its very beginning, or
    // the padding comes out wrong.
    bytes.push_back('\x80');
    while (bytes.size() % 8 != 0)
        bytes.push_back(0);
    // The value is appended in the byte order of the host, which matches the format only on a
    // little-endian machine.
    const auto* p = reinterpret_cast<const char*>(&n);
    bytes.insert(bytes.end(), p, p + 8);
}

// A Structure with one Field named "f" of the given kind and count, followed by
// `tail` bytes (the start of the elements).
std::vector<char> one_field(std::uint8_t kind, std::uint64_t count, const std::vector<char>& tail = {})
{
    // The three bytes are the Field count 1, the name length 1 and the letter f. With the kind,
    // the header takes 5 bytes when the count is below 128 and 16 bytes when it needs the long
    // code. The count is not checked against the tail, so a test can declare far more elements
    // than it supplies.
    std::vector<char> bytes = hex("01 01 66");
    bytes.push_back(static_cast<char>(kind));
    if (count < 128)
        bytes.push_back(static_cast<char>(count));
    else
        append_long_length(bytes, count);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

template <typename Alternative>
bool holds(const Field& field)
{
    return tovel::holds_alternative<Alternative>(field.get_value());
}

const Structure& nested(const Field& field)
{
    // The reference points into the holder inside the Field, so the outer Structure must outlive
    // its use.
    return *tovel::get<StructureHolder>(field.get_value()).get();
}

// Fields of every_kind read with Owning::no hold these alternatives, name by name.
void expect_views(const Structure& s)
{
    EXPECT_TRUE(holds<Field::Span<bool>>(s["bool"]));
    EXPECT_TRUE(holds<Field::Span<std::int8_t>>(s["i8"]));
    EXPECT_TRUE(holds<Field::Span<std::uint8_t>>(s["u8"]));
    EXPECT_TRUE(holds<Field::Span<std::int16_t>>(s["i16"]));
    EXPECT_TRUE(holds<Field::Span<std::uint16_t>>(s["u16"]));
    EXPECT_TRUE(holds<Field::Span<std::int32_t>>(s["i32"]));
    EXPECT_TRUE(holds<Field::Span<std::uint32_t>>(s["u32"]));
    EXPECT_TRUE(holds<Field::Span<std::int64_t>>(s["i64"]));
    EXPECT_TRUE(holds<Field::Span<std::uint64_t>>(s["u64"]));
    EXPECT_TRUE(holds<Field::Span<float>>(s["f32"]));
    EXPECT_TRUE(holds<Field::Span<double>>(s["f64"]));
    // Time stamps and event ids are always copied.
    EXPECT_TRUE(holds<Field::Vector<Timestamp>>(s["ts"]));
    EXPECT_TRUE(holds<Field::Vector<EventId>>(s["ev"]));
    // Only the vector of views is built anew here; the characters each view refers to stay in the
    // reader's input.
    EXPECT_TRUE(holds<Field::Vector<tovel::string_view>>(s["str"]));
}

TEST(Deserializer, EveryKindNestedTwiceRoundTrips)
{
    const Structure original = test::every_kind_nested_twice();
    const std::vector<char> bytes = encode(original);

    // An offset of 4 suits four-byte elements but not eight-byte ones, so it needs the copy path
    // just as the odd offsets do.
    for (std::size_t misalignment : {0, 1, 3, 4}) {
        SCOPED_TRACE("misalignment " + std::to_string(misalignment));
        PlacedBytes placed(bytes, misalignment);

        Deserializer owning_reader(placed.span());
        const Structure owned = owning_reader.read(Owning::yes, Type<Structure>{});
        EXPECT_TRUE(owned.is_owning());
        EXPECT_EQ(owned, original);

        Deserializer viewing_reader(placed.span());
        Structure viewed = viewing_reader.read(Owning::no, Type<Structure>{});
        EXPECT_FALSE(viewed.is_owning());
        expect_views(viewed);
        expect_views(nested(viewed["middle"]));
        expect_views(nested(viewed["middle"]["inner"]));

        // Viewed and owned agree once the views are copied.
        viewed.make_owning();
        EXPECT_EQ(viewed, original);
    }
}

TEST(Deserializer, ViewsOfAlignedInputPointIntoIt)
{
    const std::vector<char> bytes = encode(test::every_kind_nested_twice());
    PlacedBytes placed(bytes, 0);
    Deserializer reader(placed.span());
    const Structure s = reader.read(Owning::no, Type<Structure>{});

    EXPECT_TRUE(placed.contains(s["f64"].span<double>().data()));
    EXPECT_TRUE(placed.contains(s["i16"].span<std::int16_t>().data()));
    EXPECT_TRUE(placed.contains(s["bool"].span<bool>().data()));
    // The characters of a string need no alignment, so the view can point at them directly,
    // wherever the string starts.
    EXPECT_TRUE(placed.contains(s["str"].at<tovel::string_view>(1).data()));
    EXPECT_TRUE(placed.contains(s["middle"]["inner"]["u64"].span<std::uint64_t>().data()));
    // Names and time stamps are copies.
    EXPECT_FALSE(placed.contains(s["f64"].get_name().data()));
    EXPECT_FALSE(placed.contains(s["ts"].span<Timestamp>().data()));

    // The views read the caller's bytes: changing them shows through.
    const double* element = s["f64"].span<double>().data();
    const double replacement = 42.0;
    // The view gives only a const pointer, so its distance from the start of the input is used to
    // write through the placed bytes instead.
    std::memcpy(placed.data() + (reinterpret_cast<const char*>(element) - placed.data()), &replacement,
                sizeof replacement);
    EXPECT_EQ(s["f64"].at<double>(0), 42.0);
}

TEST(Deserializer, MisalignedInputIsCopiedInlineOrToTheHeap)
{
    // One uint8 Field whose elements fill the input to the wanted size.
    auto input_of_size = [](std::size_t size) {
        // The header is 5 bytes with a short count, 16 with a long one.
        const std::size_t count = size - 5 < 128 ? size - 5 : size - 16;
        std::vector<char> bytes = one_field(3, count);
        bytes.resize(size, '\x07');
        return bytes;
    };
    struct Case {
        std::size_t size;
        std::size_t misalignment;
        bool in_place;
        bool in_object;
    };
    // Aligned input is read in place whatever the other columns say about copies. Misaligned input
    // of 256 bytes is copied into the reader object itself, and one byte more moves the copy out
    // of the object, so 256 and 257 pin down the boundary.
    const Case cases[] = {
        {256, 0, true, false},
        {256, 1, false, true},
        {256, 5, false, true},
        {257, 3, false, false},
        {4096, 7, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " misalignment " + std::to_string(c.misalignment));
        const std::vector<char> bytes = input_of_size(c.size);
        ASSERT_EQ(bytes.size(), c.size);
        PlacedBytes placed(bytes, c.misalignment);

        int calls = 0;
        // The callback reports a copy. It must receive the caller's original bytes, not the copied
        // ones, and it runs during construction: the count is checked before anything is read.
        Deserializer reader(placed.span(), [&](tovel::span<const char> seen) {
            ++calls;
            EXPECT_EQ(seen.data(), placed.data());
            EXPECT_EQ(seen.size(), c.size);
        });
        EXPECT_EQ(calls, c.in_place ? 0 : 1);

        // Views into an inline copy point inside the reader object, so comparing the element
        // address with the object's own address range tells an inline copy from one on the heap.
        // It also means that such views are valid only while the reader stays alive and in place.
        const auto reader_begin = reinterpret_cast<const char*>(&reader);
        const Structure s = reader.read(Owning::no, Type<Structure>{});
        const std::uint8_t* elements = s["f"].span<std::uint8_t>().data();
        EXPECT_EQ(placed.contains(elements), c.in_place);
        const auto* p = reinterpret_cast<const char*>(elements);
        EXPECT_EQ(p >= reader_begin && p < reader_begin + sizeof reader, c.in_object);
        EXPECT_EQ(s["f"].front<std::uint8_t>(), 7);
    }
}

TEST(Deserializer, CopiedInputKeepsViewsAligned)
{
    const std::vector<char> bytes = encode(test::every_kind());
    // Offsets 1 to 7 are all the ways to miss an eight-byte boundary. The copy has to start on
    // such a boundary, because element offsets in the encoding are aligned relative to the start
    // of the input.
    for (std::size_t misalignment = 1; misalignment < 8; ++misalignment) {
        PlacedBytes placed(bytes, misalignment);
        Deserializer reader(placed.span());
        const Structure s = reader.read(Owning::no, Type<Structure>{});
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s["f64"].span<double>().data()) % 8, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s["u64"].span<std::uint64_t>().data()) % 8, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s["f32"].span<float>().data()) % 4, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s["u16"].span<std::uint16_t>().data()) % 2, 0u);
        EXPECT_EQ(s["f64"].at<double>(1), 1e300);
    }
}

TEST(Deserializer, ResetReadsNewBytesFromPositionZero)
{
    const std::vector<char> small = encode(Structure{Field("a", Field::Vector<std::int32_t>{1})});
    Field::Vector<std::int32_t> hundred;
    // The elements alone take 400 bytes, more than the 256 that fit in the reader. The inputs
    // below therefore lead it from a heap copy to an inline copy and back to a heap copy.
    hundred.resize(100, 5);
    const std::vector<char> large = encode(Structure{Field("b", std::move(hundred))});
    PlacedBytes first(large, 1);
    PlacedBytes second(small, 3);
    PlacedBytes third(large, 5);

    Deserializer reader(first.span());
    EXPECT_EQ(reader.read(Owning::yes, Type<Structure>{})["b"].at<std::int32_t>(99), 5);
    // Each Structure read here is a temporary that is gone before the next reset, so no view is
    // used after the bytes under it have been replaced.
    reader.reset(second.span());
    EXPECT_EQ(reader.read(Owning::no, Type<Structure>{})["a"].front<std::int32_t>(), 1);
    // A failed read leaves the reader usable after a reset.
    EXPECT_THROW(reader.read(Owning::yes, Type<Structure>{}), Error);
    reader.reset(third.span());
    EXPECT_EQ(reader.read(Owning::no, Type<Structure>{})["b"].at<std::int32_t>(0), 5);
}

TEST(Deserializer, ReadsLengthCodes)
{
    struct Case {
        std::string bytes;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"00", 0},
        {"7f", 127},
        // The long form is accepted for small values too.
        {"80" + zeros(7) + " 05" + zeros(7), 5},
        {"80" + zeros(7) + " ff ff ff ff ff ff ff ff", UINT64_MAX},
    };
    for (const Case& c : cases) {
        PlacedBytes placed(hex(c.bytes), 0);
        Deserializer reader(placed.span());
        EXPECT_EQ(reader.read_length(), c.value) << c.bytes;
    }

    // A long code after three bytes skips to offset 8, also in a copied input.
    PlacedBytes placed(hex("01 02 03 80 aa bb cc dd 00 01" + zeros(6)), 1);
    // The first three bytes are short codes. The marker at offset 3 makes the reader skip aa to
    // dd, whose values do not matter, and read the value at offset 8, where 00 01 followed by
    // zeros is 256. The input sits at a misaligned address, yet the skip is counted from its first
    // byte.
    Deserializer reader(placed.span());
    EXPECT_EQ(reader.read_length(), 1u);
    EXPECT_EQ(reader.read_length(), 2u);
    EXPECT_EQ(reader.read_length(), 3u);
    EXPECT_EQ(reader.read_length(), 256u);
}

TEST(Deserializer, ReadsTheDocumentedExamples)
{
    // The bytes are one Field, a name of length 1, the letter v, kind 5 and count 1. The element
    // needs an even offset, so the zero at offset 5 is padding and the value 3 starts at offset 6.
    PlacedBytes example(hex("01 01 76 05 01 00 03 00"), 0);
    Deserializer reader(example.span());
    const Structure s = reader.read(Owning::yes, Type<Structure>{});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0u], Field("v", Field::Vector<std::uint16_t>{3}));

    // Duplicate names are both kept in order; bytes after the Structure are ignored.
    PlacedBytes twice(hex("02 01 78 03 01 07 01 78 03 01 08 ff ff ff"), 0);
    Deserializer twice_reader(twice.span());
    const Structure t = twice_reader.read(Owning::yes, Type<Structure>{});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0u].front<std::uint8_t>(), 7);
    EXPECT_EQ(t[1u].front<std::uint8_t>(), 8);
}

TEST(Deserializer, SecondStructureAlignsFromTheBufferStart)
{
    const Structure first{Field("x", Field::Vector<bool>{true})};
    const Structure second{Field("", Field::Vector<double>{0.5}), Field("t", Field::Vector<std::int16_t>{-3})};
    // Both Structures go into one buffer. The first takes 6 bytes, so the second starts at offset
    // 6 and the header of its double ends at 10. Counted from the buffer start, the double is at
    // 16; counted from the second Structure it would be at 14 and the read would go wrong.
    Serializer<VectorStorage> writer;
    writer.write(first);
    writer.write(second);
    for (std::size_t misalignment : {0, 1}) {
        PlacedBytes placed(writer.storage().bytes(), misalignment);
        Deserializer reader(placed.span());
        EXPECT_EQ(reader.read(Owning::no, Type<Structure>{})["x"].front<bool>(), true);
        Structure read_second = reader.read(Owning::no, Type<Structure>{});
        read_second.make_owning();
        EXPECT_EQ(read_second, second);
    }
}

TEST(Deserializer, EveryLimitAnswersWithItsMessage)
{
    struct Case {
        const char* what;
        std::vector<char> bytes;
        std::string message;
    };
    const std::string p = "Deserialization: ";
    // Apart from the boolean rows, the inputs hold none of the elements they declare. A limit that
    // was checked only after the bounds would answer with the end-of-buffer message instead. In
    // the overflow row, 2^61 elements of 8 bytes make 2^64, which wraps to 0 in 64 bits, so the
    // message names the element count and size rather than a product.
    const Case cases[] = {
        {"length code 0x81", hex("81"), p + "Unsupported storage mode 129"},
        {"length code 0xff", hex("01 01 66 03 ff"), p + "Unsupported storage mode 255"},
        {"kind 0", hex("01 01 66 00 00"), p + "Unknown struct field type ID: 0"},
        {"kind 16", hex("01 00 10 00"), p + "Unknown struct field type ID: 16"},
        {"kind 255", hex("01 00 ff 00"), p + "Unknown struct field type ID: 255"},
        {"kind 128", hex("01 00 80 00"), p + "Unhandled type id string_view"},
        {"1001 fields, refused before any is read", hex("80" + zeros(7) + " e9 03" + zeros(6)),
         p + "Structure has too many fields (1001 > 1000)"},
        {"1001 nested fields", one_field(15, 1001), p + "Maximum number of fields exceeded (1001 > 1000)"},
        {"200001 strings", one_field(14, 200001), p + "Maximum number of string entries per field exceeded (200001 > 200000)"},
        {"string of 2000001 bytes", [] {
             std::vector<char> b = hex("01");
             append_long_length(b, 2000001);
             return b;
         }(),
         p + "String too long (2000001 bytes > 2000000 bytes)"},
        {"element string too long", [] {
             std::vector<char> b = one_field(14, 1);
             append_long_length(b, 2000001);
             return b;
         }(),
         p + "String too long (2000001 bytes > 2000000 bytes)"},
        {"int64 one element over", one_field(8, 12500001), p + "Field too large (100000008 bytes > 100000000 bytes)"},
        {"uint8 one element over", one_field(3, 100000001), p + "Field too large (100000001 bytes > 100000000 bytes)"},
        {"time stamps over", one_field(12, 12500001), p + "Field too large (100000008 bytes > 100000000 bytes)"},
        {"event ids over", one_field(13, 12500001), p + "Field too large (100000008 bytes > 100000000 bytes)"},
        {"count x size overflows", one_field(8, 1ull << 61),
         p + "Field too large (2305843009213693952 elements of 8 bytes > 100000000 bytes)"},
        {"largest count", one_field(11, UINT64_MAX),
         p + "Field too large (18446744073709551615 elements of 8 bytes > 100000000 bytes)"},
        {"largest byte count", one_field(2, UINT64_MAX), p + "Field too large (18446744073709551615 bytes > 100000000 bytes)"},
        {"bool byte 2", one_field(1, 3, hex("01 00 02")), p + "Invalid boolean value 2"},
        {"bool byte 255", one_field(1, 1, hex("ff")), p + "Invalid boolean value 255"},
    };
    for (const Case& c : cases) {
        // Viewing must not skip a check that copying makes, so both modes have to give the same
        // text.
        EXPECT_EQ(read_error(c.bytes, Owning::yes), c.message) << c.what;
        EXPECT_EQ(read_error(c.bytes, Owning::no), c.message) << c.what;
    }
}

TEST(Deserializer, LimitsThemselvesAreAccepted)
{
    // 1000 Fields, each an empty uint8 Field with an empty name.
    std::vector<char> thousand;
    append_long_length(thousand, 1000);
    for (int i = 0; i < 1000; ++i)
        thousand.insert(thousand.end(), {0, 3, 0});
    PlacedBytes placed(thousand, 0);
    Deserializer reader(placed.span());
    EXPECT_EQ(reader.read(Owning::yes, Type<Structure>{}).size(), 1000u);

    // The same as a nested Field.
    std::vector<char> nested = one_field(15, 0);
    // The short count 0 is dropped so that the long code for 1000 can take its place right after
    // the kind.
    nested.pop_back();
    append_long_length(nested, 1000);
    for (int i = 0; i < 1000; ++i)
        nested.insert(nested.end(), {0, 3, 0});
    EXPECT_EQ(read_error(nested), "");

    // 200000 empty strings.
    std::vector<char> strings = one_field(14, 200000);
    // Each added zero byte is the length code of one empty string.
    strings.resize(strings.size() + 200000, 0);
    EXPECT_EQ(read_error(strings, Owning::no), "");
    EXPECT_EQ(read_error(strings, Owning::yes), "");

    // A string of 2000000 bytes.
    std::vector<char> text = one_field(14, 1);
    append_long_length(text, 2000000);
    text.resize(text.size() + 2000000, 'z');
    EXPECT_EQ(read_error(text), "");

    // 12500000 int64 elements are exactly the limit: the size check passes, and only the
    // short input stops the read.
    const std::string end = "Deserialization: Cannot advance past end of buffer (position 16 + 100000000 > 16)";
    // The header with its long count ends at offset 16, which is also the whole input. 12500000
    // elements of 8 bytes are 100000000 bytes, so the size check lets them through and the bounds
    // check reports position 16.
    EXPECT_EQ(read_error(one_field(8, 12500000)), end);
}

TEST(Deserializer, SumOfStringLengthsIsLimited)
{
    // 50 strings of 2000000 bytes reach the limit exactly; the 51st passes it.
    std::vector<char> bytes = one_field(14, 51);
    // A long code takes at most 16 bytes: the marker, up to 7 padding bytes and the 8-byte value.
    // Reserving that much for each string avoids regrowing a buffer of about 102 million bytes.
    bytes.reserve(bytes.size() + 51 * (16 + 2000000));
    for (int i = 0; i < 51; ++i) {
        append_long_length(bytes, 2000000);
        bytes.resize(bytes.size() + 2000000, 's');
    }
    EXPECT_EQ(read_error(bytes, Owning::no), "Deserialization: Field too large (102000000 bytes > 100000000 bytes)");

    std::vector<char> fifty = bytes;
    // Offset 4 is the one-byte string count, after the Field count, the name and the kind.
    // Lowering it to 50 leaves the last string as trailing bytes that are not read, and the total
    // becomes exactly 100000000.
    fifty[4] = 50;
    EXPECT_EQ(read_error(fifty, Owning::no), "");
}

TEST(Deserializer, NestingDepthIsBounded)
{
    // depth nested Fields, each holding the next, the last one empty.
    auto nested_bytes = [](std::size_t depth) {
        // Every round appends an empty name, kind 15 and a count of one Field, which the next
        // round then supplies. The final count is overwritten with 0 to end the chain, so depth 1
        // gives the bytes 01 00 0f 00.
        std::vector<char> bytes = hex("01");
        for (std::size_t i = 0; i < depth; ++i)
            bytes.insert(bytes.end(), {0, 15, 1});
        bytes.back() = 0;
        return bytes;
    };
    EXPECT_EQ(read_error(nested_bytes(Deserializer::max_nesting_depth)), "");
    EXPECT_EQ(read_error(nested_bytes(Deserializer::max_nesting_depth + 1)),
              "Deserialization: Maximum nesting depth exceeded (65 > 64)");
    // Deep enough to overflow the stack of an unbounded recursive reader.
    EXPECT_EQ(read_error(nested_bytes(1000000), Owning::no),
              "Deserialization: Maximum nesting depth exceeded (65 > 64)");

    // The bound counts levels, not nested Fields: many siblings at one level are fine,
    // and a failed nested read leaves the depth at zero for the next read.
    const std::vector<char> bad = nested_bytes(Deserializer::max_nesting_depth + 1);
    const std::vector<char> good = nested_bytes(Deserializer::max_nesting_depth);
    PlacedBytes placed_bad(bad, 0);
    PlacedBytes placed_good(good, 0);
    Deserializer reader(placed_bad.span());
    EXPECT_THROW(reader.read(Owning::yes, Type<Structure>{}), Error);
    // If the exception had left the depth counter raised, this input, which uses every permitted
    // level, would exceed the bound.
    reader.reset(placed_good.span());
    EXPECT_NO_THROW(reader.read(Owning::yes, Type<Structure>{}));
}

TEST(Deserializer, BooleansAreOnlyZeroOrOne)
{
    // A bool in memory may hold only 0 or 1, so the bytes must be checked before they are exposed
    // as a span of bool, even when nothing is copied.
    const std::vector<char> bytes = one_field(1, 2, hex("01 00"));
    PlacedBytes placed(bytes, 0);
    Deserializer reader(placed.span());
    const Structure s = reader.read(Owning::no, Type<Structure>{});
    EXPECT_EQ(s["f"].at<bool>(0), true);
    EXPECT_EQ(s["f"].at<bool>(1), false);
}

// Ends of input named by the documented edge cases: the position and the bytes wanted.
TEST(Deserializer, TruncatedInputNamesPositionAndSize)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::string numbers;
    };
    // The numbers are the position where the failing step starts, the bytes it wants and the input
    // size. In the row with the missing element byte, padding moves the position from 5 to 8, two
    // four-byte elements want 8 bytes, and the input has 15. Time stamps are taken one at a time:
    // the first fills offsets 8 to 15, so the failure is reported at 16 for a single element.
    const Case cases[] = {
        {"empty input", "", "position 0 + 1 > 0"},
        {"ends after the name", "01 01 66", "position 3 + 1 > 3"},
        {"ends after the kind", "01 01 66 05", "position 4 + 1 > 4"},
        // An empty uint16 Field still needs its alignment byte.
        {"empty uint16 at an odd offset", "01 01 66 05 00", "position 5 + 1 > 5"},
        {"long count cut short", "01 01 66 05 80 00 00 00 01", "position 8 + 8 > 9"},
        {"one missing element byte", "01 01 66 06 02 00 00 00 01 00 00 00 02 00 00", "position 8 + 8 > 15"},
        {"second time stamp missing", "01 00 0c 02 00 00 00 00 01" + zeros(7), "position 16 + 8 > 16"},
        {"string cut short", "01 00 0e 01 05 61 62", "position 5 + 5 > 7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_error(hex(c.bytes)), "Deserialization: Cannot advance past end of buffer (" + c.numbers + ")")
            << c.what;
}

// Every proper prefix of a valid encoding fails cleanly at its end. Each prefix lies in a
// heap block of exactly its size, so a sanitizer build catches any read past it.
TEST(Deserializer, EveryTruncationFailsAtTheEndOfTheBuffer)
{
    const std::vector<char> bytes = encode(test::every_kind_nested_twice());
    const std::string expected = "Deserialization: Cannot advance past end of buffer (";
    for (std::size_t misalignment : {0, 1}) {
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            // With an offset of 1 the block still ends exactly at the last input byte, so the copy
            // path is also held to the given length.
            std::unique_ptr<char[]> block(new char[length + misalignment]);
            char* start = block.get() + misalignment;
            std::memcpy(start, bytes.data(), length);
            for (Owning owning : {Owning::yes, Owning::no}) {
                const std::string message = read_error(tovel::span<const char>(start, length), owning);
                // Position and size change with every length, so only the fixed start of the
                // message is compared. An empty message, meaning that a prefix was accepted, fails
                // here too.
                ASSERT_EQ(message.substr(0, expected.size()), expected)
                    << "length " << length << " of " << bytes.size() << ": " << message;
            }
        }
    }
}

} // namespace
} // namespace kavro
