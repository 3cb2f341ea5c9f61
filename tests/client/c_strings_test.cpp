/*
 * Checks how the bounded C string helpers treat null pointers, zeros and lengths, using tables
 * whose rows run in a loop and print their name on failure. A comparison row gives each side its
 * own length, so unequal lengths can be combined with null or an early zero. The reading rows put
 * one unterminated heap block through both the view and the copying function, so the two must
 * agree.
 */
#include "kavro/c_strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// A heap copy without a terminating zero, so that a read past the given size is caught by
// the address sanitizer.
std::unique_ptr<char[]> unterminated(const std::string& text)
{
    std::unique_ptr<char[]> buffer(new char[text.size()]);
    std::memcpy(buffer.get(), text.data(), text.size());
    return buffer;
}

struct EqualCase {
    const char* name;
    const char* lhs;
    std::size_t lhs_length;
    const char* rhs;
    std::size_t rhs_length;
    bool expected;
};

TEST(AreCStringsEqual, Table)
{
    // Two nulls are equal whatever their lengths, but a null differs even from an empty text. With
    // "ab\0X" and "ab\0Y" at length 4, both sides have a zero at index 2, so X and Y are not
    // compared.
    const EqualCase cases[] = {
        {"both null", nullptr, 0, nullptr, 0, true},
        {"both null, lengths differ", nullptr, 3, nullptr, 5, true},
        {"left null", nullptr, 0, "", 0, false},
        {"right null", "ab", 2, nullptr, 2, false},
        {"same text", "ab", 2, "ab", 2, true},
        {"same text, lengths 2 and 3", "ab", 2, "ab", 3, false},
        {"one byte differs", "ab", 2, "ax", 2, false},
        {"difference beyond the length", "abX", 2, "abY", 2, true},
        {"shared zero ends the comparison", "ab\0X", 4, "ab\0Y", 4, true},
        {"zero in only one", "ab\0X", 4, "abcX", 4, false},
        {"empty texts", "", 0, "x", 0, true},
    };
    for (const EqualCase& c : cases)
        EXPECT_EQ(kavro::are_c_strings_equal(c.lhs, c.lhs_length, c.rhs, c.rhs_length), c.expected)
            << c.name;
}

TEST(AreCStringsEqual, ReadsNoFurtherThanTheLength)
{
    const auto lhs = unterminated("abcd");
    const auto rhs = unterminated("abcd");
    EXPECT_TRUE(kavro::are_c_strings_equal(lhs.get(), 4, rhs.get(), 4));
    // The difference is in the last byte, index 3, so the comparison must reach the end of the
    // block without passing it.
    const auto other = unterminated("abce");
    EXPECT_FALSE(kavro::are_c_strings_equal(lhs.get(), 4, other.get(), 4));
}

struct ViewCase {
    const char* name;
    std::string bytes;
    std::size_t max_length;
    std::string expected;
};

TEST(SafeString, StopsAtTheFirstZeroOrTheMaximum)
{
    const ViewCase cases[] = {
        {"zero inside", std::string("abc\0def", 7), 7, "abc"},
        {"zero at the start", std::string("\0abc", 4), 4, ""},
        {"no zero: all bytes", "abcdef", 6, "abcdef"},
        {"maximum below the zero", std::string("abcdef\0", 7), 3, "abc"},
        {"maximum zero", "abc", 0, ""},
        {"high bytes kept", "\xff\x80z", 3, "\xff\x80z"},
    };
    for (const ViewCase& c : cases) {
        // Unterminated heap copies: the sanitizer build fails on any read past max_length.
        const auto buffer = unterminated(c.bytes.substr(0, c.max_length));
        const tovel::string_view view = kavro::safe_string_view(buffer.get(), c.max_length);
        EXPECT_EQ(std::string(view), c.expected) << c.name;
        // The view has to start at the buffer even when it is empty; new char[0] still gives a
        // non-null pointer to compare with.
        EXPECT_EQ(view.data(), buffer.get()) << c.name;
        EXPECT_EQ(kavro::safe_string(buffer.get(), c.max_length), c.expected) << c.name;
    }
}

TEST(SafeString, NullPointerGivesEmptyText)
{
    EXPECT_TRUE(kavro::safe_string_view(nullptr, 10).empty());
    EXPECT_EQ(kavro::safe_string(nullptr, 10), "");
}

TEST(SafeString, CopyOutlivesTheSource)
{
    std::string text;
    {
        auto buffer = unterminated("hello");
        text = kavro::safe_string(buffer.get(), 5);
        // Had the text still shared the buffer, it would now read "Jello".
        buffer[0] = 'J';
    }
    EXPECT_EQ(text, "hello");
}

} // namespace
