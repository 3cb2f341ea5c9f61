/*
 * Checks how one element of a Field is read as text, either as an owning string or as a view.
 * String and string view fields convert; the other kinds are refused with a message that names the
 * element type. The index is checked before the kind, so a bad index on an int field reports the
 * range. error_text turns a throw into a string, and a call that does not throw fails through its
 * placeholder text.
 */
#include <cstdint>
#include <functional>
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
using kavro::StructureHolder;
using kavro::Timestamp;

TEST(FieldAs, TextsFromStringFields)
{
    const Field owning("s", Field::Vector<std::string>{"abc", "de"});
    EXPECT_EQ(owning.as<std::string>(0), "abc");
    EXPECT_EQ(owning.as<std::string>(1), "de");
    const tovel::string_view stored = owning.as<tovel::string_view>(1);
    EXPECT_EQ(stored, "de");
    // Equal addresses show that the view refers to the characters inside the field, so it must not
    // outlive the field.
    EXPECT_EQ(stored.data(), owning.at<std::string>(1).data());

    std::string characters = "abc";
    const Field viewing("v", tovel::string_view(characters));
    const tovel::string_view view = viewing.as<tovel::string_view>(0);
    EXPECT_EQ(view.data(), characters.data());
    EXPECT_EQ(view.size(), 3u);
    std::string copy = viewing.as<std::string>(0);
    // Changed in place without a new allocation: the field still views these characters and now
    // reads "xbc", while the string taken earlier is a copy and keeps "abc".
    characters[0] = 'x';
    EXPECT_EQ(copy, "abc");
    EXPECT_EQ(viewing.as<std::string>(0), "xbc");
}

TEST(FieldAs, IndexErrorComesBeforeTheRefusal)
{
    // Gives the empty span a valid address; standard C++ has no arrays of length zero, so the
    // array has one element and the span length 0.
    const float nothing[1] = {0};
    const Field one_string("s", std::string("abc"));
    const Field one_int("i", 5);
    const Field empty_span("e", Field::Span<float>(nothing, 0));
    const Field nested("n", StructureHolder{Field("a", std::string("x")), Field("b", 2)});

    // The calls capture the fields above by reference, so they must run inside this test. With
    // one_int, index 5 gives the range error and index 0 passes that check and reaches the
    // refusal.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { one_string.as<std::string>(1); },
         "Element index 1 is out of range (field has 1 elements)"},
        {[&] { one_string.as<tovel::string_view>(1); },
         "Element index 1 is out of range (field has 1 elements)"},
        {[&] { one_int.as<std::string>(5); },
         "Element index 5 is out of range (field has 1 elements)"},
        {[&] { one_int.as<std::string>(0); }, "Cannot convert type int to string"},
        {[&] { nested.as<tovel::string_view>(0); },
         "Cannot convert type kavro::Field to string view"},
        {[&] { nested.as<std::string>(2); },
         "Element index 2 is out of range (field has 2 elements)"},
        {[&] { empty_span.as<std::string>(0); },
         "Element index 0 is out of range (field has 0 elements)"},
        {[&] { empty_span.as<tovel::string_view>(0); },
         "Element index 0 is out of range (field has 0 elements)"},
    };
    for (const auto& [call, message] : cases)
        EXPECT_EQ(error_text(call), message);
}

// A field and the C++ type name its refusal must contain. The names depend on the platform:
// std::int64_t is expected as "long int", which holds where it is an alias of long, as on 64-bit
// Linux.
struct Refusal {
    Field field;
    std::string type_name;
};

std::vector<Refusal> refusals()
{
    // Static because the span fields handed back hold only a view of these arrays, which must
    // outlive this function.
    static const std::uint16_t u16[1] = {1};
    static const Timestamp times[1] = {};
    std::vector<Refusal> cases = {
        {Field("b", true), "bool"},
        {Field("i8", std::int8_t{1}), "signed char"},
        {Field("u8", std::uint8_t{1}), "unsigned char"},
        {Field("i16", std::int16_t{1}), "short int"},
        {Field("u16", Field::Span<std::uint16_t>(u16, 1)), "short unsigned int"},
        {Field("i32", 1), "int"},
        {Field("u32", 1u), "unsigned int"},
        {Field("i64", std::int64_t{1}), "long int"},
        {Field("u64", std::uint64_t{1}), "long unsigned int"},
        {Field("f32", 1.0f), "float"},
        {Field("f64", 1.0), "double"},
        {Field("t", Field::Span<Timestamp>(times, 1)), "kavro::Timestamp"},
        {Field("e", EventId(1)), "kavro::EventId"},
        {Field("n", StructureHolder{Field("a", std::string("text"))}), "kavro::Field"},
    };
    return cases;
}

TEST(FieldAs, EveryOtherKindIsRefusedByName)
{
    // The fields hold one element apiece, so index 0 passes the range check and only the kind can
    // cause the error.
    for (const auto& c : refusals()) {
        EXPECT_EQ(error_text([&] { c.field.as<std::string>(0); }),
                  "Cannot convert type " + c.type_name + " to string");
        EXPECT_EQ(error_text([&] { c.field.as<tovel::string_view>(0); }),
                  "Cannot convert type " + c.type_name + " to string view");
    }
}

} // namespace
