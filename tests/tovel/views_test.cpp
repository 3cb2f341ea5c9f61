/*
 * Checks the two non-owning views, string_view over text and span over contiguous elements. The
 * tests compare data pointers to prove that nothing is copied, and they use compile-time checks
 * for conversions that must be possible or impossible.
 */
#include "tovel/span.h"
#include "tovel/string_view.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "tovel/small_vector.h"

namespace {

TEST(StringView, SubstrPastTheEndThrowsWithShortMessage)
{
    const tovel::string_view text = "abc";
    EXPECT_EQ(text.substr(1), "bc");
    EXPECT_EQ(text.substr(1, 100), "bc") << "count is cut to the end";
    // A start equal to the size is still valid and gives an empty view; the first refused start is
    // 4, one past it.
    EXPECT_EQ(text.substr(3), "");
    try {
        (void)text.substr(4);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "string_view::substr");
    }
    static_assert(std::is_same_v<decltype(text.substr(0)), tovel::string_view>);
}

TEST(StringView, InteroperatesWithStandardTypes)
{
    const std::string owner = "hello";
    const tovel::string_view from_string = owner;
    EXPECT_EQ(from_string.data(), owner.data());
    const std::string_view standard = from_string;
    const tovel::string_view back = standard;
    EXPECT_EQ(back, "hello");
    EXPECT_EQ(std::string(back), owner);
    EXPECT_TRUE(tovel::string_view() .empty());
    // The explicit length keeps the zero byte inside the text; counting up to the terminator would
    // give 1.
    EXPECT_EQ(tovel::string_view("a\0b", 3).size(), 3u);
    EXPECT_LT(tovel::string_view("abc"), tovel::string_view("abd"));

    // Use as a key needs a hash and an equality that work on the characters, since the "y" looked
    // up need not be the same literal.
    const std::unordered_set<tovel::string_view> set{"x", "y"};
    EXPECT_EQ(set.count("y"), 1u);
    static_assert(std::is_trivially_copyable_v<tovel::string_view>);
}

TEST(Span, ViewsContiguousContainersWithoutCopying)
{
    std::vector<int> vector{1, 2, 3};
    const tovel::span<int> over_vector = vector;
    // Writing through the span changes the vector itself.
    over_vector[1] = 20;
    EXPECT_EQ(vector[1], 20);
    EXPECT_EQ(over_vector.size(), 3u);

    std::array<double, 2> array{0.5, 1.5};
    const tovel::span<const double> over_array = array;
    EXPECT_EQ(over_array.data(), array.data());

    tovel::SmallVector<int, 2> small{7, 8, 9};
    const tovel::span<int> over_small = small;
    EXPECT_EQ(over_small.data(), small.data());
    EXPECT_EQ(over_small.size(), 3u);

    // Adding const to the elements is allowed; the opposite direction is refused in the next test.
    const tovel::span<const int> read_only = over_small;
    int sum = 0;
    for (int x : read_only)
        sum += x;
    EXPECT_EQ(sum, 24);

    const tovel::span<char> empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.begin(), empty.end());

    char bytes[4] = {};
    const tovel::span<char> from_pointer(bytes, 4);
    EXPECT_EQ(from_pointer.end() - from_pointer.begin(), 4);
}

TEST(Span, RefusesConversionsThatWouldBreakConstOrElementType)
{
    static_assert(!std::is_convertible_v<const std::vector<int>&, tovel::span<int>>);
    static_assert(std::is_convertible_v<const std::vector<int>&, tovel::span<const int>>);
    static_assert(!std::is_convertible_v<tovel::span<const int>, tovel::span<int>>);
    static_assert(!std::is_convertible_v<std::vector<long>&, tovel::span<int>>);
    // A span taken from a temporary vector would dangle once the full expression ends.
    static_assert(!std::is_convertible_v<std::vector<int>&&, tovel::span<int>>, "temporary, writable");
    // Everything above is decided during compilation; at run time the test has nothing left to do.
    SUCCEED();
}

} // namespace
