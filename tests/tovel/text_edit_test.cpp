/*
 * Checks text replacement in its copying and in-place forms, string repetition, and the bounded
 * reading of a character buffer. One table of cases drives both replacement forms, so a row added
 * there holds the two to the same expected text.
 */
#include "tovel/replace.h"
#include "tovel/string_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ReplaceCase {
    const char* haystack;
    const char* needle;
    const char* replacement;
    const char* expected;
};

// Matching runs left to right: in "aaa" the first two letters become "b" and the lone "a" stays,
// giving "ba". Inserted text is not searched again, or "a" to "aa" would never end. An empty
// needle changes nothing.
const ReplaceCase replace_cases[] = {
    {"aaa", "aa", "b", "ba"},
    {"aa", "a", "aa", "aaaa"},
    {"abc", "", "x", "abc"},
    {"ab", "abc", "x", "ab"},
    {"a.b.c", ".", "", "abc"},
    {"ens://host ldap://x", "ldap://", "", "ens://host x"},
    {"xyz", "xyz", "", ""},
    {"", "a", "b", ""},
    {"a-b-", "-", "--", "a--b--"},
};

TEST(Replace, CopyingFormReplacesNonOverlappingOccurrences)
{
    for (const ReplaceCase& c : replace_cases) {
        const std::string result = tovel::replace(c.haystack, c.needle, c.replacement);
        EXPECT_EQ(result, c.expected) << c.haystack << " / " << c.needle;
    }
}

TEST(Replace, ResultIsShrunkToFit)
{
    const std::string result = tovel::replace(std::string(200, 'a') + "b", "a", "");
    EXPECT_EQ(result, "b");
    EXPECT_LT(result.capacity(), 200u) << "the reserved haystack length is given back";
}

TEST(Replace, InPlaceFormAgreesAndReturnsTheSameString)
{
    for (const ReplaceCase& c : replace_cases) {
        std::string text = c.haystack;
        std::string& returned = tovel::replace_inplace(text, c.needle, c.replacement);
        // Equal addresses show that the result refers to the argument itself, not to a copy.
        EXPECT_EQ(&returned, &text);
        EXPECT_EQ(text, c.expected) << c.haystack << " / " << c.needle;
    }
}

TEST(Repeat, RepeatsCountTimes)
{
    EXPECT_EQ(tovel::repeat("ab", 3), "ababab");
    EXPECT_EQ(tovel::repeat("ab", 0), "");
    EXPECT_EQ(tovel::repeat("", 5), "");
}

TEST(SafeString, StopsAtZeroOrMaximumLength)
{
    EXPECT_EQ(tovel::safe_string(nullptr, 10), "");
    // The zero at index 2 ends the text although the bound of 5 would let 'c' and 'd' in.
    const char with_zero[] = {'a', 'b', '\0', 'c', 'd'};
    EXPECT_EQ(tovel::safe_string(with_zero, 5), "ab");
    EXPECT_EQ(tovel::safe_string("abcdef", 3), "abc");
    EXPECT_EQ(tovel::safe_string("abc", 0), "");
    // No terminator within the bound: exactly max_length bytes are read.
    const char unterminated[] = {'x', 'y', 'z'};
    EXPECT_EQ(tovel::safe_string(unterminated, sizeof unterminated), "xyz");
}

} // namespace
