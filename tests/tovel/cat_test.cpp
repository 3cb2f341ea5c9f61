/*
 * Checks that cat writes strings, characters and integers one after another into a single string,
 * with nothing between them and with one exact allocation.
 */
#include "tovel/cat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

TEST(Cat, JoinsMixedArgumentsWithoutSeparators)
{
    // The digits run together: "-5" followed by "4294967295" reads as "-54294967295".
    EXPECT_EQ(tovel::cat("abcdefgh", 'x', -5, 4294967295u), "abcdefghx-54294967295");

    const std::string owned = "str";
    const tovel::string_view view = "view";
    const std::string_view standard_view = "std";
    EXPECT_EQ(tovel::cat(owned, view), "strview");
    EXPECT_EQ(tovel::cat(view, standard_view, owned), "viewstdstr");
    EXPECT_EQ(tovel::cat(1, 2, 3, 4, 5, 6), "123456");
    EXPECT_EQ(tovel::cat({owned, "+", 'c'}), "str+c");
}

TEST(Cat, IntegersAreWrittenLikeToString)
{
    EXPECT_EQ(tovel::cat(INT_MIN, ' ', INT_MAX), "-2147483648 2147483647");
    EXPECT_EQ(tovel::cat(0u, ' ', UINT_MAX), "0 4294967295");
    // The expected limits assume a 64-bit long.
    EXPECT_EQ(tovel::cat(LONG_MIN, ' ', LONG_MAX), "-9223372036854775808 9223372036854775807");
    EXPECT_EQ(tovel::cat(ULONG_MAX, "|"), "18446744073709551615|");
    EXPECT_EQ(tovel::cat(std::size_t{12}, std::int64_t{-7}), "12-7");
}

TEST(Cat, EmptyPartsAndEmbeddedZeros)
{
    EXPECT_EQ(tovel::cat("", std::string(), tovel::string_view()), "");
    EXPECT_EQ(tovel::cat("", "", "", ""), "");

    // A char array is read as a C string and ends at its first zero, giving "ab"; the std::string
    // below keeps its length of 3, so 3 + 1 = 4.
    const char with_zero[] = {'a', 'b', '\0', 'c', 'd', '\0'};
    EXPECT_EQ(tovel::cat(with_zero, "|"), "ab|");
    const std::string string_with_zero("a\0b", 3);
    EXPECT_EQ(tovel::cat(string_with_zero, "|").size(), 4u) << "a std::string keeps its zero bytes";
}

TEST(Cat, ReservesTheSumOnce)
{
    const std::string long_part(1000, 'x');
    const std::string joined = tovel::cat(long_part, long_part, long_part, 7);
    // 3 * 1000 characters and one digit make 3001; growing step by step could leave spare
    // capacity.
    EXPECT_EQ(joined.size(), 3001u);
    EXPECT_EQ(joined.capacity(), 3001u);
}

} // namespace
