/*
 * Exercises the variant, optional and expected types, mostly at their edges: access to something
 * that is not held, the state after a failed construction, and conversions that must not exist.
 * The variant tests share one helper that produces a valueless object. Exception messages are
 * compared as text, so changing their wording breaks these tests.
 */
#include "tovel/variant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tovel/expected.h"
#include "tovel/optional.h"
#include "tovel/overload_set.h"

namespace {

// The parameter makes every Tag<I> a type of its own, while each holds just one char.
template <int I>
struct Tag {
    char c;
};

// Has no body because it is named only inside decltype, where it turns the sequence 0 to 28 into a
// variant of 29 distinct alternatives.
template <int... I>
tovel::variant<Tag<I>...> make_variant_of(std::integer_sequence<int, I...>);

using TwentyNine = decltype(make_variant_of(std::make_integer_sequence<int, 29>{}));

static_assert(tovel::variant_size_v<TwentyNine> == 29);
static_assert(sizeof(TwentyNine) == 2, "one byte of storage and a one-byte index");

// Not trivially copyable, so the library constructs it in place after
// destroying the old value instead of building a temporary first.
struct ThrowsOnConstruction {
    ThrowsOnConstruction() { throw std::runtime_error("construction failed"); }
    ThrowsOnConstruction(const ThrowsOnConstruction&) {}
};

using Value = tovel::variant<int, std::string, ThrowsOnConstruction>;

// Builds the state that ordinary assignment does not leave behind: emplace gives up the string
// first, then the constructor throws, and no alternative remains. The exception is swallowed here
// so that callers receive the valueless object.
Value make_valueless()
{
    Value v = std::string("before");
    try {
        v.emplace<ThrowsOnConstruction>();
    } catch (const std::runtime_error&) {
    }
    return v;
}

TEST(Variant, ValuelessAfterFailedConstruction)
{
    const Value v = make_valueless();
    EXPECT_TRUE(v.valueless_by_exception());
    EXPECT_EQ(v.index(), tovel::variant_npos);
    // Copying a valueless variant must not throw; the copy is valueless too.
    const Value copy = v;
    EXPECT_TRUE(copy.valueless_by_exception());
}

TEST(Variant, EveryFailedAccessThrowsTovelBadVariantAccess)
{
    Value holds_int = 5;
    const Value valueless = make_valueless();
    Value valueless_rvalue = make_valueless();
    // Runs one access and requires the variant's own exception. A normal return is recorded as a
    // failure without ending the test, so the remaining accesses are still tried; an exception of
    // another type leaves the helper and fails the test.
    const auto expect_bad_access = [](auto&& access) {
        try {
            access();
            ADD_FAILURE() << "no exception";
        } catch (const tovel::bad_variant_access& e) {
            EXPECT_STREQ(e.what(), "bad_variant_access");
        }
    };
    expect_bad_access([&] { (void)tovel::get<std::string>(holds_int); });
    expect_bad_access([&] { (void)tovel::get<1>(holds_int); });
    expect_bad_access([&] { (void)tovel::get<int>(valueless); });
    expect_bad_access([&] { (void)tovel::get<0>(std::move(valueless_rvalue)); });
    // The visitor accepts any alternative, so only the missing value can make this visit fail.
    expect_bad_access([&] { tovel::visit([](const auto&) {}, valueless); });
    expect_bad_access([] { tovel::throw_bad_variant_access(); });
    static_assert(std::is_base_of_v<std::exception, tovel::bad_variant_access>);
}

TEST(Variant, AccessAndVisitWithOverloadSet)
{
    Value v = std::string("text");
    EXPECT_TRUE(tovel::holds_alternative<std::string>(v));
    EXPECT_EQ(tovel::get<std::string>(v), "text");
    EXPECT_EQ(tovel::get<1>(v), "text");
    // The pointer form reports a wrong alternative with null where get would throw.
    EXPECT_EQ(tovel::get_if<int>(&v), nullptr);
    ASSERT_NE(tovel::get_if<1>(&v), nullptr);

    // The visitor needs an overload for each alternative, even for the one that cannot be
    // constructed here, and all of them must return the same type, hence the std::string around
    // "never".
    const auto describe = tovel::OverloadSet{
        [](int i) { return "int " + std::to_string(i); },
        [](const std::string& s) { return "string " + s; },
        [](const ThrowsOnConstruction&) { return std::string("never"); },
    };
    EXPECT_EQ(tovel::visit(describe, v), "string text");
    v = 42;
    EXPECT_EQ(v.index(), 0u);
    EXPECT_EQ(tovel::visit(describe, v), "int 42");
}

TEST(Optional, ValueOfEmptyThrowsAndStaysEmpty)
{
    tovel::optional<std::uint16_t> port;
    EXPECT_FALSE(port.has_value());
    try {
        (void)port.value();
        FAIL() << "no exception";
    } catch (const tovel::bad_optional_access& e) {
        EXPECT_STREQ(e.what(), "bad optional access");
    }
    EXPECT_FALSE(port);
    static_assert(std::is_base_of_v<std::logic_error, tovel::bad_optional_access>);

    port = 8080;
    ASSERT_TRUE(port);
    EXPECT_EQ(port.value(), 8080);
    EXPECT_EQ(*port, 8080);
    port = tovel::nullopt;
    // as_const selects the const form of value(), which has to throw just like the one used above.
    EXPECT_THROW((void)std::as_const(port).value(), tovel::bad_optional_access);

    tovel::optional<std::uint16_t> other;
    // Two empty optionals are equal, an empty one differs from one holding 1, and two holding 1
    // are equal again.
    EXPECT_TRUE(port == other);
    other = 1;
    EXPECT_TRUE(port != other);
    port = 1;
    EXPECT_TRUE(port == other);
    EXPECT_TRUE(port == 1);
    EXPECT_TRUE(port != tovel::nullopt);

    const tovel::optional<std::string> text = std::string("abc");
    EXPECT_EQ(text->size(), 3u);
    // The optional is const, so std::move yields a const rvalue and the string inside cannot be
    // moved from.
    EXPECT_EQ(std::move(text).value(), "abc");
}

// Unscoped on purpose for the conversion check below: such an enum converts to int by itself, so
// it could slip into an expected<int, ...> as a value.
enum LegacyError { no_error = 0, connection_refused = 42 };

TEST(Expected, HoldsValueOrError)
{
    const tovel::expected<std::string, LegacyError> good = std::string("host");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, "host");
    EXPECT_EQ(good->size(), 4u);
    EXPECT_EQ(good.value(), "host");

    const tovel::expected<std::string, LegacyError> bad = tovel::make_unexpected(connection_refused);
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), connection_refused);
    try {
        (void)bad.value();
        FAIL() << "no exception";
    } catch (const tovel::bad_expected_access& e) {
        EXPECT_STREQ(e.what(), "bad expected access");
    }

    // An unscoped enum error must not turn into a value by conversion.
    static_assert(!std::is_convertible_v<LegacyError, tovel::expected<int, LegacyError>>);
    // With the same type on both sides only the make_unexpected wrapper tells an error from a
    // value: the wrapped 7 is an error, the plain 7 below is a value.
    const tovel::expected<int, int> same_types = tovel::make_unexpected(7);
    EXPECT_FALSE(same_types.has_value());
    EXPECT_EQ(same_types.error(), 7);
    const tovel::expected<int, int> same_types_value = 7;
    EXPECT_TRUE(same_types_value.has_value());
}

} // namespace
