/*
 * Pins down Field, a named value whose elements sit in a vector, in a span over the caller's
 * memory or in a nested structure. The tests go from kind tags and constructors through copying,
 * element access, making a field owning and equality to the printed form. Errors are compared as
 * whole messages, so both the wording and the order of the checks are fixed here. Several tests
 * compare addresses to tell a view from a copy, and the local arrays and strings behind the views
 * must outlive the fields that use them.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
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
using TypeId = Field::TypeId;
using StorageClass = Field::StorageClass;

TEST(FieldTypeId, AcceptsExactlyTheKindTags)
{
    // Walks through every value a one-byte tag can have, so a tag added or dropped by accident
    // shows up. 1 to 15 and 128 are accepted; 0, 16 to 127 and 129 to 255 must throw.
    for (unsigned byte = 0; byte < 256; ++byte) {
        const bool known = (byte >= 1 && byte <= 15) || byte == 128;
        if (known) {
            EXPECT_EQ(static_cast<unsigned>(Field::to_type_id(static_cast<std::uint8_t>(byte))), byte);
        } else {
            EXPECT_EQ(error_text([&] { Field::to_type_id(static_cast<std::uint8_t>(byte)); }),
                      "Unknown struct field type ID: " + std::to_string(byte));
        }
    }
}

TEST(FieldTypeId, Texts)
{
    const std::vector<std::pair<unsigned, std::string>> table = {
        {1, "boolean"},  {2, "int8"},    {3, "uint8"},     {4, "int16"},     {5, "uint16"},
        {6, "int32"},    {7, "uint32"},  {8, "int64"},     {9, "uint64"},    {10, "float32"},
        {11, "float64"}, {12, "timestamp"}, {13, "event_id"}, {14, "string"}, {15, "field"},
        {128, "string_view"}};
    for (const auto& [value, text] : table)
        EXPECT_EQ(kavro::to_string(static_cast<TypeId>(value)), text) << value;

    // The casts make values that name no tag; the text lookup must throw the same message as
    // to_type_id does, not return an empty text.
    EXPECT_EQ(error_text([] { kavro::to_string(static_cast<TypeId>(0)); }),
              "Unknown struct field type ID: 0");
    EXPECT_EQ(error_text([] { kavro::to_string(static_cast<TypeId>(255)); }),
              "Unknown struct field type ID: 255");

    EXPECT_EQ(kavro::to_string(StorageClass::vector), "vector");
    EXPECT_EQ(kavro::to_string(StorageClass::span), "span");
    EXPECT_EQ(kavro::to_string(StorageClass::structure), "structure");
    EXPECT_EQ(error_text([] { kavro::to_string(static_cast<StorageClass>(3)); }),
              "Unknown storage class");
}

struct AlternativeCase {
    Field field;
    TypeId type_id;
    StorageClass storage_class;
    // False for a span, and also for a vector of string views: such a vector holds the views but
    // not the characters they point to.
    bool owning;
    std::uint32_t size;
};

std::vector<AlternativeCase> alternative_cases()
{
    std::vector<AlternativeCase> cases;
    // The argument's type picks the alternative, which is why the calls below spell out types such
    // as std::int8_t{1}: a plain 1 would select int32.
    auto vec = [&](auto element, TypeId id) {
        using T = decltype(element);
        cases.push_back({Field("v", Field::Vector<T>{element, element}), id, StorageClass::vector,
                         !std::is_same_v<T, tovel::string_view>, 2});
    };
    auto spn = [&](auto element, TypeId id) {
        using T = decltype(element);
        // Static, so that the span in the returned field stays valid after this function ends. The
        // generic lambda is instantiated once per element type, so every type gets an array of its
        // own.
        static T storage[3];
        cases.push_back({Field("s", Field::Span<T>(storage, 3)), id, StorageClass::span, false, 3});
        (void)element;
    };
    // The order from here on is itself checked, as the position in the list is the expected
    // variant index: vectors take 0 to 14, spans 15 to 27 and the structure 28. It is not the
    // order of the tags: event_id (13) comes before timestamp (12), and string_view (128) follows
    // string. There is no span case for the two text kinds.
    vec(true, TypeId::boolean);
    vec(std::int8_t{1}, TypeId::int8);
    vec(std::uint8_t{1}, TypeId::uint8);
    vec(std::int16_t{1}, TypeId::int16);
    vec(std::uint16_t{1}, TypeId::uint16);
    vec(std::int32_t{1}, TypeId::int32);
    vec(std::uint32_t{1}, TypeId::uint32);
    vec(std::int64_t{1}, TypeId::int64);
    vec(std::uint64_t{1}, TypeId::uint64);
    vec(1.0f, TypeId::float32);
    vec(1.0, TypeId::float64);
    vec(EventId(1), TypeId::event_id);
    vec(Timestamp(1), TypeId::timestamp);
    vec(std::string("x"), TypeId::string);
    vec(tovel::string_view("x"), TypeId::string_view);
    spn(true, TypeId::boolean);
    spn(std::int8_t{}, TypeId::int8);
    spn(std::uint8_t{}, TypeId::uint8);
    spn(std::int16_t{}, TypeId::int16);
    spn(std::uint16_t{}, TypeId::uint16);
    spn(std::int32_t{}, TypeId::int32);
    spn(std::uint32_t{}, TypeId::uint32);
    spn(std::int64_t{}, TypeId::int64);
    spn(std::uint64_t{}, TypeId::uint64);
    spn(float{}, TypeId::float32);
    spn(double{}, TypeId::float64);
    spn(EventId{}, TypeId::event_id);
    spn(Timestamp{}, TypeId::timestamp);
    cases.push_back({Field("n", StructureHolder{Field("a", 1), Field("b", 2)}), TypeId::field,
                     StorageClass::structure, true, 2});
    return cases;
}

TEST(Field, EveryAlternativeReportsItsKind)
{
    const auto cases = alternative_cases();
    ASSERT_EQ(cases.size(), 29u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(c.field.get_value().index(), i); // alternative order of the value
        EXPECT_EQ(c.field.get_type_id(), c.type_id);
        EXPECT_EQ(c.field.get_storage_class(), c.storage_class);
        EXPECT_EQ(c.field.is_owning(), c.owning);
        EXPECT_EQ(c.field.size(), c.size);
    }
}

TEST(Field, SingleElementConstructorsStoreInline)
{
    const Field i("i", 5);
    const Field u("u", 5u);
    const Field f("f", 2.5f);
    const Field t("t", Timestamp::from_nanoseconds(42));
    EXPECT_EQ(i.get_type_id(), TypeId::int32);
    EXPECT_EQ(u.get_type_id(), TypeId::uint32);
    EXPECT_EQ(f.get_type_id(), TypeId::float32);
    EXPECT_EQ(t.get_type_id(), TypeId::timestamp);
    EXPECT_EQ(i.front<int>(), 5);
    EXPECT_EQ(u.front<unsigned>(), 5u);
    EXPECT_EQ(f.front<float>(), 2.5f);
    EXPECT_EQ(t.front<Timestamp>().nanoseconds_since_epoch(), 42);
    // The size is 1, but the capacity is the vector's inline room: 8 for int and 4 for Timestamp.
    // Changing the inline room means changing these numbers.
    EXPECT_EQ(i.vector<int>().capacity(), 8u);
    EXPECT_EQ(t.vector<Timestamp>().capacity(), 4u);
    EXPECT_EQ(i.get_name(), "i");
}

TEST(Field, TextConstructorViewsTheCallersCharacters)
{
    const std::string text = "hello";
    const Field viewing("v", tovel::string_view(text));
    EXPECT_EQ(viewing.get_type_id(), TypeId::string_view);
    EXPECT_FALSE(viewing.is_owning());
    // Equal addresses, not just equal characters: the constructor makes no copy, so the text must
    // outlive the field.
    EXPECT_EQ(viewing.front<tovel::string_view>().data(), text.data());

    // A character literal must become a text, never a bool.
    const Field literal("l", "abc");
    // A pointer converts to bool by a standard conversion, which overload resolution prefers to a
    // user-defined conversion into a string view. Without a constructor that takes care of
    // literals, "abc" could end up in the boolean alternative as true.
    EXPECT_EQ(literal.get_type_id(), TypeId::string_view);
    EXPECT_EQ(literal.front<tovel::string_view>(), "abc");

    const Field owning("o", std::string("abc"));
    EXPECT_EQ(owning.get_type_id(), TypeId::string);
    EXPECT_TRUE(owning.is_owning());
}

TEST(Field, VectorMovedInHandsOverHeapStorageOnly)
{
    Field::Vector<int> big;
    for (int i = 0; i < 20; ++i)
        big.push_back(i);
    // Twenty ints exceed the inline room of 8, so they are on the heap and the move can pass the
    // pointer on without touching the elements.
    const int* heap = big.data();
    const Field moved("m", std::move(big));
    EXPECT_EQ(moved.span<int>().data(), heap);
    EXPECT_EQ(moved.size(), 20u);
    // The source is read after the move on purpose: a moved-from Vector has to be empty, here and
    // in the inline case below.
    EXPECT_EQ(big.size(), 0u);

    Field::Vector<int> small{1, 2, 3};
    const Field copied("c", std::move(small));
    // Three ints fit inline, and inline storage is part of the vector object itself, so the
    // elements have to go to a new address.
    EXPECT_NE(copied.span<int>().data(), small.data());
    EXPECT_EQ(small.size(), 0u);
    EXPECT_EQ(copied.at<int>(2), 3);
}

TEST(Field, CopiesAreDeepExceptForViews)
{
    std::vector<int> storage{1, 2, 3};
    const Field span_field("s", Field::Span<int>(storage.data(), storage.size()));
    const Field span_copy(span_field);
    // Copying a span field copies the view only, so both fields refer to the same caller's array
    // and neither owns it.
    EXPECT_EQ(span_copy.span<int>().data(), storage.data());
    EXPECT_FALSE(span_copy.is_owning());
    EXPECT_EQ(span_copy, span_field);

    Field nested("n", StructureHolder{Field("a", 1)});
    Field nested_copy(nested);
    // Replaces the child in the copy alone. If the two fields shared one structure, the original
    // would read 2 in the next check.
    nested_copy["a"] = Field("a", 2);
    EXPECT_EQ(nested["a"].front<int>(), 1);
    EXPECT_NE(nested, nested_copy);

    // Assignment across alternatives, and back.
    Field target("t", std::string("x"));
    // The target goes from string to structure to span to double, so each step has to drop one
    // alternative and build another. Equality includes the name, so these checks also show that
    // assignment takes over the name along with the value.
    target = nested;
    EXPECT_EQ(target, nested);
    target = span_field;
    EXPECT_EQ(target, span_field);
    target = Field("t", 3.5);
    EXPECT_EQ(target.front<double>(), 3.5);
    // Self-assignment: an operator that dropped the old value before copying the new one would
    // lose the 3.5.
    const Field& itself = target;
    target = itself;
    EXPECT_EQ(target.front<double>(), 3.5);
}

// The order of checks differs between the accessors. at looks at the kind first: at<float>(5) on
// three ints reports the type mismatch, not the index. front looks for an element first:
// front<float> on an empty int field reports index 0 out of range.
TEST(Field, ElementAccessErrors)
{
    const Field ints("x", Field::Vector<int>{1, 2, 3});
    const Field strings("s", std::string("a"));
    const int storage[2] = {1, 2};
    const Field int_span("p", Field::Span<int>(storage, 2));
    const Field empty_ints("e", Field::Vector<int>{});
    const Field nested("n", StructureHolder{Field("a", 1), Field("b", 2)});

    struct Case {
        // Printed on failure to tell cases apart, since some of them expect the same message.
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // span accepts a field in either storage and names only the element kinds in its error, while
    // vector needs vector storage and therefore names the storage class too, as in vector<int32>
    // against span<int32>. Past the end, operator[] on a structure words its error differently
    // from at.
    const std::vector<Case> cases = {
        {"span float on int32", [&] { ints.span<float>(); },
         "Field type mismatch: float32 requested, but type is int32"},
        {"at Field on string", [&] { strings.at<Field>(0); },
         "Field type mismatch: field requested, but type is string"},
        {"span string_view on string", [&] { strings.span<tovel::string_view>(); },
         "Field type mismatch: string_view requested, but type is string"},
        {"vector timestamp on span", [&] { int_span.vector<Timestamp>(); },
         "Field type mismatch: vector<timestamp> requested, but type is span<int32>"},
        {"vector int on span", [&] { int_span.vector<int>(); },
         "Field type mismatch: vector<int32> requested, but type is span<int32>"},
        {"vector on nested", [&] { nested.vector<int>(); },
         "Field type mismatch: vector<int32> requested, but type is structure<field>"},
        {"at past end", [&] { ints.at<int>(5); },
         "Element index 5 is out of range (field has 3 elements)"},
        {"at count", [&] { int_span.at<int>(2); },
         "Element index 2 is out of range (field has 2 elements)"},
        {"at type first", [&] { ints.at<float>(5); },
         "Field type mismatch: float32 requested, but type is int32"},
        {"front on empty of other kind", [&] { empty_ints.front<float>(); },
         "Element index 0 is out of range (field has 0 elements)"},
        {"at Field past end", [&] { nested.at<Field>(2); },
         "Element index 2 is out of range (field has 2 elements)"},
        {"operator[] index past end", [&] { nested[2u]; }, "Index out of range: 2 >= 2"},
        {"operator[] name absent", [&] { nested["c"]; }, "Field \"c\" not found"},
        {"operator[] name on int32", [&] { ints["a"]; },
         "[]-lookup by index is not supported for fields of type int32"},
        {"operator[] index on int32", [&] { ints[0u]; },
         "[]-lookup by index is not supported for fields of type int32"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(c.call), c.message) << c.what;

    EXPECT_EQ(ints.at<int>(2), 3);
    EXPECT_EQ(int_span.at<int>(1), 2);
    // front gives a reference into the caller's array, not a copy of the element.
    EXPECT_EQ(&int_span.front<int>(), storage);
    EXPECT_EQ(nested.at<Field>(1).get_name(), "b");
    EXPECT_EQ(nested[1u].get_name(), "b");
    EXPECT_EQ(nested["b"].front<int>(), 2);
    // The children of a structure can also be read as a span of fields, in the same way as the
    // elements of a vector.
    EXPECT_EQ(nested.span<Field>().size(), 2u);
}

TEST(Field, MakeOwningCopiesViews)
{
    std::string text = "abc";
    Field texts("t", Field::Vector<tovel::string_view>{tovel::string_view(text), "xy"});
    texts.make_owning();
    EXPECT_EQ(texts.get_type_id(), TypeId::string);
    EXPECT_TRUE(texts.is_owning());
    // Overwrites the source after the conversion. A field that still held views would no longer
    // read "abc"; the kind has changed from string_view to string for the same reason.
    text = "zzz";
    EXPECT_EQ(texts.at<std::string>(0), "abc");
    EXPECT_EQ(texts.at<std::string>(1), "xy");
    EXPECT_EQ(texts.get_name(), "t");

    std::vector<int> numbers{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Field few("f", Field::Span<int>(numbers.data(), 3));
    Field many("m", Field::Span<int>(numbers.data(), numbers.size()));
    few.make_owning();
    many.make_owning();
    EXPECT_EQ(few.get_type_id(), TypeId::int32);
    EXPECT_EQ(few.get_storage_class(), StorageClass::vector);
    // Three elements fit the inline room, so the capacity stays at 8; ten do not fit, and exactly
    // 10 are allocated.
    EXPECT_EQ(few.vector<int>().capacity(), 8u);
    EXPECT_EQ(many.vector<int>().capacity(), 10u);
    // Zeroes the array in place, so the 3 and 10 read below can only come from the fields' own
    // copies.
    numbers.assign(10, 0);
    EXPECT_EQ(few.at<int>(2), 3);
    EXPECT_EQ(many.at<int>(9), 10);

    std::vector<double> values{1.5};
    // The only view sits two levels down, next to a child that owns its data. One view at any
    // depth makes the outer field non-owning, so both is_owning and make_owning have to go down
    // through the children.
    Field nested("n", StructureHolder{Field("owning", 1),
                                      Field("deep", StructureHolder{Field(
                                                        "d", Field::Span<double>(values.data(), 1))})});
    EXPECT_FALSE(nested.is_owning());
    nested.make_owning();
    EXPECT_TRUE(nested.is_owning());
    values[0] = 0;
    EXPECT_EQ(nested["deep"]["d"].get_storage_class(), StorageClass::vector);
    EXPECT_EQ(nested["deep"]["d"].front<double>(), 1.5);

    Field owning("o", Field::Vector<int>{1, 2});
    const int* before = owning.span<int>().data();
    // A field that already owns its elements keeps them at the same address.
    owning.make_owning();
    EXPECT_EQ(owning.span<int>().data(), before);
}

TEST(Field, Equality)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int storage[3] = {1, 2, 3};
    const std::string abc = "abc";

    const Field nan_field("x", Field::Vector<double>{1.0, nan});
    const Field nan_copy(nan_field);
    // NaN is unequal to itself, so a field that holds one differs even from its own copy. The
    // zeros below are the opposite case, equal with different bits. Together they rule out a
    // bytewise comparison.
    EXPECT_FALSE(nan_field == nan_copy);
    EXPECT_TRUE(nan_field != nan_copy);
    EXPECT_EQ(Field("z", 0.0), Field("z", -0.0));
    EXPECT_EQ(Field("z", 0.0f), Field("z", -0.0f));

    // Storage and kind count as well as content: the same three ints in a vector and in a span are
    // unequal, and so are a string and a string view of the same text. Two views are compared by
    // content, so equal characters at different addresses are equal.
    EXPECT_NE(Field("x", Field::Vector<int>{1, 2, 3}), Field("x", Field::Span<int>(storage, 3)));
    EXPECT_EQ(Field("x", Field::Span<int>(storage, 3)), Field("x", Field::Span<int>(storage, 3)));
    EXPECT_NE(Field("x", std::string("abc")), Field("x", tovel::string_view(abc)));
    EXPECT_EQ(Field("x", tovel::string_view("abc")), Field("x", tovel::string_view(abc)));
    // Names are compared with case, and 1 and 1u differ because their kinds are int32 and uint32.
    EXPECT_NE(Field("x", 1), Field("X", 1));
    EXPECT_NE(Field("x", 1), Field("x", 1u));
    EXPECT_NE(Field("x", Field::Vector<int>{1, 2}), Field("x", Field::Vector<int>{1, 2, 3}));
    EXPECT_NE(Field("x", Field::Vector<int>{1, 2}), Field("x", Field::Vector<int>{1, 3}));
    EXPECT_EQ(Field("x", EventId(3)), Field("x", EventId(3)));
    EXPECT_NE(Field("x", Timestamp(3)), Field("x", Timestamp(4)));

    const Field nested("n", StructureHolder{Field("a", 1), Field("b", 2.0)});
    EXPECT_EQ(nested, Field("n", StructureHolder{Field("a", 1), Field("b", 2.0)}));
    // A missing child or a different value inside a child makes the whole structure unequal.
    EXPECT_NE(nested, Field("n", StructureHolder{Field("a", 1)}));
    EXPECT_NE(nested, Field("n", StructureHolder{Field("a", 1), Field("b", 2.5)}));
}

// One element is printed bare, while none or several are put in brackets; nested structures follow
// the same rule. The header names the element kind but not the storage class, so a span of ints
// looks like a vector of ints. Text values are quoted and escaped, but the field name is written
// as it is, as the na"me case shows.
TEST(Field, TextForm)
{
    const std::string view_target = "v\"w";
    const int storage[2] = {-1, 2};
    struct Case {
        Field field;
        std::string text;
    };
    // Elements follow the stream's own rules: int8 and uint8 come out as characters, so 65 gives
    // A; bools are 1 and 0; floating-point numbers have six significant digits, so 3.14159265
    // gives 3.14159. The largest uint64 would show a detour through a signed type.
    const std::vector<Case> cases = {
        {Field("x", Field::Vector<int>{1, 2, 3}), "\"x\" (int32): [1, 2, 3]"},
        {Field("x", 7), "\"x\" (int32): 7"},
        {Field("e", Field::Vector<float>{}), "\"e\" (float32): []"},
        {Field("c", std::int8_t{65}), "\"c\" (int8): A"},
        {Field("c", Field::Vector<std::uint8_t>{66, 67}), "\"c\" (uint8): [B, C]"},
        {Field("b", Field::Vector<bool>{true, false}), "\"b\" (boolean): [1, 0]"},
        {Field("i", Field::Vector<std::int64_t>{-5, 6}), "\"i\" (int64): [-5, 6]"},
        {Field("u", std::uint64_t{18446744073709551615u}), "\"u\" (uint64): 18446744073709551615"},
        {Field("u", std::uint16_t{65535}), "\"u\" (uint16): 65535"},
        {Field("s", std::int16_t{-2}), "\"s\" (int16): -2"},
        {Field("f", Field::Vector<float>{0.1f, 1e20f}), "\"f\" (float32): [0.1, 1e+20]"},
        {Field("d", 3.14159265), "\"d\" (float64): 3.14159"},
        {Field("t", Timestamp::from_nanoseconds(-12)), "\"t\" (timestamp): -12"},
        {Field("q", EventId(-3)), "\"q\" (event_id): -3"},
        {Field("s", std::string("a\nb")), "\"s\" (string): \"a\\nb\""},
        {Field("v", tovel::string_view(view_target)), "\"v\" (string_view): \"v\\\"w\""},
        {Field("p", Field::Span<int>(storage, 2)), "\"p\" (int32): [-1, 2]"},
        {Field("na\"me", 1), "\"na\"me\" (int32): 1"},
        {Field("n", StructureHolder{Field("a", 5), Field("b", Field::Vector<float>{})}),
         "\"n\" (field): [\"a\" (int32): 5, \"b\" (float32): []]"},
        {Field("one", StructureHolder{Field("a", 5)}), "\"one\" (field): \"a\" (int32): 5"},
        {Field("none", StructureHolder{}), "\"none\" (field): []"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kavro::to_string(c.field), c.text);
        // A new stream per case means default settings, under which the operator and to_string
        // have to give the same text.
        std::ostringstream stream;
        stream << c.field;
        EXPECT_EQ(stream.str(), c.text);
    }
}

TEST(Field, TextFormUsesTheStreamSettingsAndKeepsThem)
{
    std::ostringstream stream;
    // With these settings the bools change from 1 and 0 to true and false, and 1.5 becomes 1.50.
    stream << std::boolalpha << std::fixed;
    stream.precision(2);
    const auto flags = stream.flags();
    stream << Field("b", Field::Vector<bool>{true, false}) << ' ' << Field("f", 1.5f);
    EXPECT_EQ(stream.str(), "\"b\" (boolean): [true, false] \"f\" (float32): 1.50");
    // Printing must leave the caller's stream as it was. The precision is checked separately
    // because it is not part of the flags.
    EXPECT_EQ(stream.flags(), flags);
    EXPECT_EQ(stream.precision(), 2);
}

} // namespace
