/*
 * Exercises Structure, a growable sequence of named Fields, and StructureHolder, which owns one
 * Structure and lets Fields nest. One group builds a Field of each alternative, partly over
 * outside bytes, and follows them through text, copying and make_owning. The others cover
 * equality, the limit of 100000 Fields, growth, lookup, insertion, moves and the life of a holder.
 * A Field that is a view stays tied to the bytes it points into until make_owning replaces it, so
 * those bytes must outlive any use of the view.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "kavro/Error.h"
#include "kavro/Field.h"
#include "kavro/Structure.h"

namespace {

using kavro::EventId;
using kavro::Field;
using kavro::Structure;
using kavro::StructureHolder;
using kavro::Timestamp;

const char* const limit_message = "A structure cannot hold more than 100000 fields";

// Outside bytes that views point into, as a received message would be.
struct Buffer {
    bool bools[2] = {true, false};
    // int8 and uint8 elements are printed as characters, so 65 appears as A and -1 as the raw byte
    // ff.
    std::int8_t i8[2] = {-1, 65};
    std::uint8_t u8[2] = {66, 255};
    std::int16_t i16[2] = {-300, 300};
    std::uint16_t u16[2] = {0, 65535};
    std::int32_t i32[2] = {-70000, 70000};
    std::uint32_t u32[2] = {0, 4294967295u};
    std::int64_t i64[2] = {-5000000000, 5000000000};
    std::uint64_t u64[2] = {0, 18446744073709551615u};
    float f32[2] = {0.5f, -2.0f};
    double f64[2] = {0.25, -1e300};
    EventId events[2] = {EventId(1), EventId(-2)};
    Timestamp times[2] = {Timestamp::from_nanoseconds(3), Timestamp::from_nanoseconds(-4)};
    std::string text = "view\ttext";
};

// One Field of each of the 29 alternatives.
Structure every_kind(const Buffer& b)
{
    // The views point into b, which must outlive their use. Position matters as well: "nested" has
    // to stay last, at index 28, because nested_twice replaces the last Field and the tests index
    // it by number. span_u8 has one element and span_f64 none, which reaches the text forms for
    // those counts.
    return Structure{
        Field("bool", Field::Vector<bool>{true, false}),
        Field("i8", Field::Vector<std::int8_t>{'a', 'b'}),
        Field("u8", std::uint8_t{'c'}),
        Field("i16", Field::Vector<std::int16_t>{-1, 2}),
        Field("u16", std::uint16_t{3}),
        Field("i32", Field::Vector<std::int32_t>{-4, 5, 6}),
        Field("u32", 7u),
        Field("i64", std::int64_t{-8}),
        Field("u64", std::uint64_t{9}),
        Field("f32", 1.5f),
        Field("f64", Field::Vector<double>{2.5, -0.0}),
        Field("event", EventId(10)),
        Field("time", Timestamp::from_nanoseconds(11)),
        Field("string", Field::Vector<std::string>{"a", "b\"c"}),
        Field("string_view", tovel::string_view(b.text)),
        Field("span_bool", Field::Span<bool>(b.bools, 2)),
        Field("span_i8", Field::Span<std::int8_t>(b.i8, 2)),
        Field("span_u8", Field::Span<std::uint8_t>(b.u8, 1)),
        Field("span_i16", Field::Span<std::int16_t>(b.i16, 2)),
        Field("span_u16", Field::Span<std::uint16_t>(b.u16, 2)),
        Field("span_i32", Field::Span<std::int32_t>(b.i32, 2)),
        Field("span_u32", Field::Span<std::uint32_t>(b.u32, 2)),
        Field("span_i64", Field::Span<std::int64_t>(b.i64, 2)),
        Field("span_u64", Field::Span<std::uint64_t>(b.u64, 2)),
        Field("span_f32", Field::Span<float>(b.f32, 2)),
        Field("span_f64", Field::Span<double>(b.f64, 0)),
        Field("span_event", Field::Span<EventId>(b.events, 2)),
        Field("span_time", Field::Span<Timestamp>(b.times, 2)),
        Field("nested", StructureHolder{}),
    };
}

// every_kind with its last Field holding every_kind again, whose last Field holds it once more.
Structure nested_twice(const Buffer& b)
{
    // The innermost level is finished first and moved outwards; at each step the empty "nested"
    // Field at the end is replaced.
    Structure inner = every_kind(b);
    Structure middle = every_kind(b);
    middle[middle.size() - 1] = Field("nested", StructureHolder(std::move(inner)));
    Structure outer = every_kind(b);
    outer[outer.size() - 1] = Field("nested", StructureHolder(std::move(middle)));
    return outer;
}

// Expected text of the first 28 Fields. The first line has no indentation because the callers put
// it after the opening brace and two spaces, and the last ends in a comma because "nested"
// follows. A single element stands without brackets, several or none stand in brackets, and quotes
// and tabs inside strings are escaped.
const std::string every_kind_text_body =
    "\"bool\" (boolean): [1, 0],\n"
    "  \"i8\" (int8): [a, b],\n"
    "  \"u8\" (uint8): c,\n"
    "  \"i16\" (int16): [-1, 2],\n"
    "  \"u16\" (uint16): 3,\n"
    "  \"i32\" (int32): [-4, 5, 6],\n"
    "  \"u32\" (uint32): 7,\n"
    "  \"i64\" (int64): -8,\n"
    "  \"u64\" (uint64): 9,\n"
    "  \"f32\" (float32): 1.5,\n"
    "  \"f64\" (float64): [2.5, -0],\n"
    "  \"event\" (event_id): 10,\n"
    "  \"time\" (timestamp): 11,\n"
    "  \"string\" (string): [\"a\", \"b\\\"c\"],\n"
    "  \"string_view\" (string_view): \"view\\ttext\",\n"
    "  \"span_bool\" (boolean): [1, 0],\n"
    "  \"span_i8\" (int8): [\xff, A],\n"
    "  \"span_u8\" (uint8): B,\n"
    "  \"span_i16\" (int16): [-300, 300],\n"
    "  \"span_u16\" (uint16): [0, 65535],\n"
    "  \"span_i32\" (int32): [-70000, 70000],\n"
    "  \"span_u32\" (uint32): [0, 4294967295],\n"
    "  \"span_i64\" (int64): [-5000000000, 5000000000],\n"
    "  \"span_u64\" (uint64): [0, 18446744073709551615],\n"
    "  \"span_f32\" (float32): [0.5, -2],\n"
    "  \"span_f64\" (float64): [],\n"
    "  \"span_event\" (event_id): [1, -2],\n"
    "  \"span_time\" (timestamp): [3, -4],\n";

TEST(StructureEveryKind, TextForm)
{
    const Buffer buffer;
    EXPECT_EQ(kavro::to_string(every_kind(buffer)),
              "{\n  " + every_kind_text_body + "  \"nested\" (field): []\n}");

    // The Fields of a nested Structure stay on their parent's line, without indentation.
    Structure two_levels = every_kind(buffer);
    two_levels[28] = Field("nested", StructureHolder{Field("a", 1), Field("b", 2)});
    std::ostringstream stream;
    stream << two_levels;
    EXPECT_EQ(stream.str(), "{\n  " + every_kind_text_body +
                                "  \"nested\" (field): [\"a\" (int32): 1, \"b\" (int32): 2]\n}");
}

TEST(StructureEveryKind, NestedTwiceCopiesCompareAndBecomeOwning)
{
    // On the heap, so that the viewed bytes can be freed while the owning copy lives on.
    auto buffer = std::make_unique<Buffer>();
    const Structure original = nested_twice(*buffer);
    ASSERT_EQ(original[28].size(), 29u);
    ASSERT_EQ(original[28][28u].size(), 29u);
    EXPECT_FALSE(original.is_owning());
    EXPECT_FALSE(original[28].is_owning());

    Structure copy = original;
    EXPECT_EQ(copy, original);
    // Views are copied as views, owning data deeply.
    EXPECT_EQ(copy[28][28u]["span_i32"].span<int>().data(), buffer->i32);
    EXPECT_NE(copy[28][28u]["i32"].span<int>().data(), original[28][28u]["i32"].span<int>().data());
    // A change three levels down must make the outermost comparison fail, and must leave the
    // original's own -4 alone.
    copy[28][28u]["i32"].vector<int>()[0] = 99;
    EXPECT_NE(copy, original);
    EXPECT_EQ(original[28][28u]["i32"].front<int>(), -4);

    Structure owning = original;
    // The conversion has to reach the innermost Structure too: there string_view turns into
    // string, and spans turn into vectors.
    owning.make_owning();
    EXPECT_TRUE(owning.is_owning());
    EXPECT_TRUE(owning[28][28u].is_owning());
    EXPECT_EQ(owning[28][28u]["string_view"].get_type_id(), Field::TypeId::string);
    EXPECT_EQ(owning[28][28u]["span_time"].get_storage_class(), Field::StorageClass::vector);
    // Vectors and spans of the same elements are unequal, but print alike.
    EXPECT_NE(owning, original);
    const std::string original_text = kavro::to_string(original);
    // The kind name of string views is the one part of the text that changes. Each of the three
    // levels has it once, 13 characters with its parentheses, and the loop ends because "(string)"
    // does not contain the searched text. The Field name "string_view" stands in quotes, so it is
    // not matched.
    std::string expected = original_text;
    for (std::size_t at = expected.find("(string_view)"); at != std::string::npos;
         at = expected.find("(string_view)"))
        expected.replace(at, 13, "(string)");
    EXPECT_EQ(kavro::to_string(owning), expected);

    // The owning copy no longer depends on the bytes it was made from.
    buffer.reset();
    EXPECT_EQ(kavro::to_string(owning), expected);
    EXPECT_EQ(owning[28][28u]["span_u64"].at<std::uint64_t>(1), 18446744073709551615u);
}

TEST(StructureEquality, ComparesFieldsInOrder)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int storage[2] = {1, 2};
    const Structure a{Field("a", 1), Field("b", 0.0)};
    // Doubles compare as numbers: 0.0 equals -0.0, although their bits differ.
    EXPECT_EQ(a, (Structure{Field("a", 1), Field("b", -0.0)}));
    EXPECT_NE(a, (Structure{Field("b", 0.0), Field("a", 1)}));
    EXPECT_NE(a, (Structure{Field("a", 1)}));
    EXPECT_EQ(Structure{}, Structure{});

    const Structure with_nan{Field("x", nan)};
    // NaN is unequal to itself, which carries over to a Structure holding it, so operator== must
    // not take the same address as proof of equality.
    EXPECT_NE(with_nan, with_nan);

    // The storage class takes part in the comparison: a Vector and a Span with the same elements 1
    // and 2 are unequal.
    EXPECT_NE((Structure{Field("v", Field::Vector<int>{1, 2})}),
              (Structure{Field("v", Field::Span<int>(storage, 2))}));

    EXPECT_EQ(StructureHolder(), StructureHolder());
    EXPECT_TRUE(StructureHolder{Field("a", 1)} != StructureHolder{Field("a", 2)});
}

TEST(StructureLimit, HundredThousandFields)
{
    Structure s;
    s.reserve(99999);
    for (int i = 0; i < 99999; ++i)
        s.emplace_back("f", i);
    s.push_back(Field("last", 1));
    ASSERT_EQ(s.size(), 100000u);
    // Remembered so that the checks below can show that a refused call changes neither the
    // capacity nor the block.
    const std::uint32_t capacity = s.capacity();
    const Field* data = s.data();
    const Field extra("extra", 2);

    EXPECT_EQ(error_text([&] { s.push_back(extra); }), limit_message);
    EXPECT_EQ(error_text([&] { s.push_back(Field("x", 1)); }), limit_message);
    EXPECT_EQ(error_text([&] { s.emplace_back("x", 1); }), limit_message);
    EXPECT_EQ(error_text([&] { s.insert(s.begin(), extra); }), limit_message);
    EXPECT_EQ(error_text([&] { s.insert(s.end(), Field("x", 1)); }), limit_message);
    EXPECT_EQ(error_text([&] { s.reserve(100001); }), limit_message);
    EXPECT_EQ(s.size(), 100000u);
    EXPECT_EQ(s.capacity(), capacity);
    EXPECT_EQ(s.data(), data);
    EXPECT_EQ(s[0].front<int>(), 0);
    EXPECT_EQ(s[99999].get_name(), "last");

    // Copies and moves do not test the limit.
    Structure copy = s;
    StructureHolder holder(copy);
    StructureHolder holder_copy(holder);
    EXPECT_EQ(holder_copy.size(), 100000u);
    Structure moved = std::move(copy);
    EXPECT_EQ(moved.size(), 100000u);

    // The range constructor goes through reserve.
    std::vector<Field> many(100001, Field("f", 1));
    EXPECT_EQ(error_text([&] { StructureHolder(many.data(), many.data() + many.size()); }),
              limit_message);
    // The limit is inclusive: one Field fewer than in the refused range passes.
    EXPECT_EQ(StructureHolder(many.data(), many.data() + 100000).size(), 100000u);
}

TEST(StructureLimit, ReserveTestsTheCountEvenWithRoomToSpare)
{
    Structure empty;
    EXPECT_EQ(error_text([&] { empty.reserve(100001); }), limit_message);
    EXPECT_EQ(error_text([&] { empty.reserve(4294967295u); }), limit_message);
    EXPECT_EQ(error_text([&] { empty.throw_if_max_size_exceeded(100001); }), limit_message);
    // The refused calls have allocated nothing, so the capacity is still that of the inline
    // storage.
    EXPECT_EQ(empty.capacity(), 8u);
    empty.throw_if_max_size_exceeded(100000);
    empty.reserve(100000);
    // reserve takes the count as it is, without the growth factor.
    EXPECT_EQ(empty.capacity(), 100000u);
    EXPECT_EQ(error_text([&] { empty.reserve(100001); }), limit_message);
}

TEST(StructureSizing, GrowthAndReserve)
{
    Structure s;
    EXPECT_EQ(s.capacity(), 8u);
    s.reserve(5);
    EXPECT_EQ(s.capacity(), 8u);
    std::vector<std::uint32_t> capacities;
    for (int i = 0; i < 41; ++i) {
        s.emplace_back("f", i);
        if (capacities.empty() || capacities.back() != s.capacity())
            capacities.push_back(s.capacity());
    }
    // Each growth adds half of the old capacity, rounded down: 8, 12, 18, 27, then 27 + 13 = 40,
    // and the 41st Field leads to 60.
    EXPECT_EQ(capacities, (std::vector<std::uint32_t>{8, 12, 18, 27, 40, 60}));
    for (int i = 0; i < 41; ++i)
        EXPECT_EQ(s[i].front<int>(), i);

    // A list of known length gets a block of its exact size, here 9, where appending the ninth
    // Field would have given 12.
    const Structure nine{Field("1", 1), Field("2", 2), Field("3", 3), Field("4", 4), Field("5", 5),
                         Field("6", 6), Field("7", 7), Field("8", 8), Field("9", 9)};
    EXPECT_EQ(nine.capacity(), 9u);
    EXPECT_EQ(nine[8].get_name(), "9");

    Structure reserved;
    reserved.reserve(20);
    EXPECT_EQ(reserved.capacity(), 20u);
    reserved.reserve(10);
    EXPECT_EQ(reserved.capacity(), 20u);
}

TEST(StructureAccess, ByPositionAndByName)
{
    const Structure s{Field("a", 1), Field("", 2), Field("a", 3), Field("", 4)};
    EXPECT_EQ(s.at(2).front<int>(), 3);
    EXPECT_EQ(error_text([&] { s.at(4); }), "Index out of range: 4 >= 4");
    EXPECT_EQ(error_text([] { Structure().at(0); }), "Index out of range: 0 >= 0");
    // Names need not be unique, and the first match from the front wins; the empty name is looked
    // up like any other.
    EXPECT_EQ(s["a"].front<int>(), 1);
    EXPECT_EQ(s[""].front<int>(), 2);
    EXPECT_EQ(error_text([&] { s["A"]; }), "Field \"A\" not found");
    EXPECT_EQ(error_text([&] { s["a "]; }), "Field \"a \" not found");

    Structure mutable_s = s;
    // The assignment replaces the whole Field including its name, so the next lookup of "a" passes
    // over position 0 and finds the 3 at position 2.
    mutable_s["a"] = Field("b", 5);
    EXPECT_EQ(mutable_s["a"].front<int>(), 3);
    EXPECT_EQ(mutable_s.at(0).get_name(), "b");
}

TEST(StructureText, Layout)
{
    EXPECT_EQ(kavro::to_string(Structure{}), "{\n}");
    EXPECT_EQ(kavro::to_string(Structure{Field("x", 1)}), "{\n  \"x\" (int32): 1\n}");
    std::ostringstream stream;
    stream << Structure{Field("x", 1), Field("y", std::string("a"))};
    EXPECT_EQ(stream.str(), "{\n  \"x\" (int32): 1,\n  \"y\" (string): \"a\"\n}");
}

// Reduces a Structure to one number per Field, so that an order can be compared at a glance. The
// Fields must hold int32 elements.
std::vector<int> first_elements(const Structure& s)
{
    std::vector<int> values;
    for (const Field& field : s)
        values.push_back(field.front<int>());
    return values;
}

TEST(StructureInsert, PositionsAndReturnedPointer)
{
    Structure s{Field("a", 1), Field("b", 2), Field("c", 3)};
    Field* last = s.insert(s.end(), Field("d", 4));
    EXPECT_EQ(last, &s[3]);
    Field* first = s.insert(s.begin(), Field("z", 0));
    EXPECT_EQ(first, s.begin());
    EXPECT_EQ(first_elements(s), (std::vector<int>{0, 1, 2, 3, 4}));

    const Field copied("m", 9);
    Field* middle = s.insert(s.begin() + 2, copied);
    EXPECT_EQ(middle, &s[2]);
    EXPECT_EQ(copied.front<int>(), 9);
    EXPECT_EQ(first_elements(s), (std::vector<int>{0, 1, 9, 2, 3, 4}));

    // Growing while inserting: the returned pointer refers to the new storage.
    Structure full{Field("0", 0), Field("1", 1), Field("2", 2), Field("3", 3),
                   Field("4", 4), Field("5", 5), Field("6", 6), Field("7", 7)};
    // Eight Fields fill the inline places, so the insert below has to move to a block of 12.
    const Field* inline_data = full.data();
    Field* inserted = full.insert(full.begin() + 1, Field("x", 100));
    EXPECT_NE(full.data(), inline_data);
    EXPECT_EQ(full.capacity(), 12u);
    EXPECT_EQ(inserted, &full[1]);
    EXPECT_EQ(inserted->front<int>(), 100);
    EXPECT_EQ(first_elements(full), (std::vector<int>{0, 100, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(StructureInsert, ArgumentFromTheSameStructure)
{
    Structure full{Field("0", 0), Field("1", 1), Field("2", 2), Field("3", 3),
                   Field("4", 4), Field("5", 5), Field("6", 6), Field("7", StructureHolder{Field("n", 7)})};
    // The argument lies in the storage that this growth from 8 to 12 replaces, so its value must
    // be taken before the old places are given up.
    full.push_back(full[7]);
    EXPECT_EQ(full[8], full[7]);
    // Making room at the front shifts the argument itself, from 8 to 9, while it is being
    // inserted.
    full.insert(full.begin(), full[8]);
    EXPECT_EQ(full[0], full[9]);
    // Position 5 now holds the Field with 4, as the insertion at the front shifted the original
    // Fields by one.
    full.insert(full.begin() + 1, std::move(full[5]));
    EXPECT_EQ(full[1].front<int>(), 4);
    EXPECT_EQ(full.size(), 11u);
    full.emplace_back(full[2]);
    EXPECT_EQ(full[11], full[2]);
}

TEST(StructureEmplace, FormsInUse)
{
    Structure s;
    Field::Vector<float> floats;
    for (int i = 0; i < 10; ++i)
        floats.push_back(static_cast<float>(i));
    const float* heap = floats.data();
    const std::string text = "text";

    // Moving the vector in hands over its block: the Field sees the same address as before, and
    // floats is left empty.
    Field& vector_field = s.emplace_back("floats", std::move(floats));
    EXPECT_EQ(vector_field.span<float>().data(), heap);
    EXPECT_EQ(floats.size(), 0u);
    s.emplace_back("int", 5);
    s.emplace_back("time", Timestamp::from_nanoseconds(6));
    // A string_view argument stays a view of text, and this one Field is enough to make the whole
    // Structure non-owning.
    s.emplace_back("text", tovel::string_view(text));
    EXPECT_EQ(s["int"].get_type_id(), Field::TypeId::int32);
    EXPECT_EQ(s["time"].get_type_id(), Field::TypeId::timestamp);
    EXPECT_EQ(s["text"].get_type_id(), Field::TypeId::string_view);
    EXPECT_EQ(s["text"].front<tovel::string_view>().data(), text.data());
    EXPECT_FALSE(s.is_owning());
    EXPECT_TRUE(Structure{}.is_owning());
}

TEST(StructureMoves, HeapBlockIsHandedOver)
{
    Structure big;
    // Ten Fields do not fit the 8 inline places, so there is a heap block to hand over.
    for (int i = 0; i < 10; ++i)
        big.emplace_back("f", i);
    const Field* block = big.data();
    Structure moved(std::move(big));
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(big.size(), 0u);
    EXPECT_EQ(big.capacity(), 8u);
    big.emplace_back("again", 1);
    EXPECT_EQ(big.size(), 1u);

    StructureHolder holder(std::move(moved));
    EXPECT_EQ(holder.begin(), block);
    EXPECT_EQ(holder.size(), 10u);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(moved.capacity(), 8u);

    // Two Fields lie inline, inside small itself, so there is no block to pass on and the Fields
    // themselves have to be moved.
    Structure small{Field("a", 1), Field("b", 2)};
    StructureHolder from_inline(std::move(small));
    EXPECT_EQ(from_inline.size(), 2u);
    EXPECT_EQ(small.size(), 0u);
    EXPECT_EQ(from_inline.get()->capacity(), 8u);
}

TEST(StructureHolder, Lifecycle)
{
    StructureHolder empty;
    // A default holder owns an empty Structure; a null pointer is the mark of a moved-from one.
    EXPECT_NE(empty.get(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.is_owning());

    StructureHolder source{Field("a", 1), Field("b", 2)};
    StructureHolder target(std::move(source));
    EXPECT_EQ(source.get(), nullptr);
    EXPECT_EQ(target.size(), 2u);
    source = target; // a moved-from holder may be assigned to
    EXPECT_EQ(source, target);
    StructureHolder gone(std::move(source));
    source = std::move(gone);
    EXPECT_EQ(source.size(), 2u);
    EXPECT_EQ(gone.get(), nullptr);

    // The copy is deep: the Field added to it does not show up in target.
    StructureHolder copy(target);
    copy.get()->push_back(Field("c", 3));
    EXPECT_EQ(target.size(), 2u);
    EXPECT_NE(copy, target);

    // Self-assignment must not release the Structure before reading it. *& refers to the same
    // object without spelling a plain self-assignment.
    target = *&target;
    EXPECT_EQ(target.size(), 2u);
    EXPECT_EQ(target.get()->at(1).front<int>(), 2);
    const Structure* held = target.get();
    // A self-move keeps even the pointer, instead of leaving the holder null.
    target = std::move(*&target);
    EXPECT_EQ(target.get(), held);
    EXPECT_EQ(target.size(), 2u);

    EXPECT_EQ(target.as_span().size(), 2u);
    EXPECT_EQ(target.as_span().data(), target.begin());
    EXPECT_EQ(target.end() - target.begin(), 2);
}

TEST(StructureHolder, RangeAndCopiesAllocateExactly)
{
    std::vector<Field> fields;
    for (int i = 0; i < 9; ++i)
        fields.emplace_back("f", i);
    const StructureHolder ranged(fields.data(), fields.data() + fields.size());
    EXPECT_EQ(ranged.get()->capacity(), 9u);
    EXPECT_EQ(ranged.begin()[8].front<int>(), 8);

    // Nine appends grow the capacity to 12, but a copy allocates for the 9 Fields that exist.
    StructureHolder grown;
    for (int i = 0; i < 9; ++i)
        grown.get()->emplace_back("f", i);
    EXPECT_EQ(grown.get()->capacity(), 12u);
    const StructureHolder copy(grown);
    EXPECT_EQ(copy.get()->capacity(), 9u);
    EXPECT_EQ(copy, grown);
    const StructureHolder small_copy(StructureHolder{Field("a", 1)});
    // Up to 8 Fields the inline places suffice, so the capacity does not drop to the count.
    EXPECT_EQ(small_copy.get()->capacity(), 8u);
}

TEST(StructureOwning, SurvivesTheSourceBytes)
{
    auto numbers = std::make_unique<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{1, 2, 3});
    auto text = std::make_unique<std::string>("abc");
    Structure s{Field("n", Field::Span<std::uint16_t>(numbers->data(), numbers->size())),
                Field("t", tovel::string_view(*text)),
                Field("inner", StructureHolder{Field("n", Field::Span<std::uint16_t>(numbers->data(), 2))})};
    EXPECT_FALSE(s.is_owning());
    // The inner Structure has its own Span over the first two numbers, which must be converted
    // too, or it would dangle after the reset.
    s.make_owning();
    EXPECT_TRUE(s.is_owning());
    numbers.reset();
    text.reset();
    EXPECT_EQ(kavro::to_string(s), "{\n  \"n\" (uint16): [1, 2, 3],\n  \"t\" (string): \"abc\",\n"
                                   "  \"inner\" (field): \"n\" (uint16): [1, 2]\n}");
}

} // namespace
