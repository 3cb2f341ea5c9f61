/*
 * Checks escape and unescape as a pair: first the text that escape gives for each class of byte,
 * then that unescape brings back every byte value, and last what unescape does with input that
 * escape would not produce.
 */
#include "tovel/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Escape, ByteClasses)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // Bytes below 0x20 and from 0x80 up become \x and two digits unless they have a short form, as
    // \n, \r and \t do; 0x7f passes through as it is.
    const Case cases[] = {
        {std::string(1, '\0'), "\\x00"},
        {"\x1b", "\\x1b"},
        {"\x7f", "\x7f"},
        {"\x80", "\\x80"},
        {"\xc3", "\\xc3"},
        {"\xff", "\\xff"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\n\r\t", "\\n\\r\\t"},
        {"\v\f", "\\x0b\\x0c"},
        {" ~az09!", " ~az09!"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tovel::escape(c.input), c.expected) << "input " << testing::PrintToString(c.input);
}

TEST(Escape, HexDigitsAreLowerCaseNibbles)
{
    // The table has no terminating zero, so a string made from it needs the explicit length.
    ASSERT_EQ(sizeof tovel::hex_digits, 16u);
    EXPECT_EQ(std::string(tovel::hex_digits, 16), "0123456789abcdef");
}

TEST(Unescape, UndoesEscapeForEveryByte)
{
    std::string all_bytes;
    for (int b = 0; b < 256; ++b)
        all_bytes += static_cast<char>(b);
    // The joined string also tests neighbouring bytes, which the single-byte loop below can't.
    EXPECT_EQ(tovel::unescape(tovel::escape(all_bytes)), all_bytes);
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(tovel::unescape(tovel::escape(one)), one) << "byte " << b;
    }

    // Sequences that look like escapes after escaping.
    for (const std::string tricky : {"\\n", "\\\\n", "\\x41", "\\", "a\\", "\\\"\\"})
        EXPECT_EQ(tovel::unescape(tovel::escape(tricky)), tricky) << tricky;
}

TEST(Unescape, RecognisedAndUnrecognisedSequences)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // Unknown or incomplete sequences stay as they are, and decoding goes on after them. A doubled
    // backslash is consumed as a pair, so an n or x41 behind it stays plain text.
    const Case cases[] = {
        {"\\x41", "A"},
        {"\\x4a\\x4A", "JJ"},
        {"\\n\\r\\t\\\"\\\\", "\n\r\t\"\\"},
        {"\\a", "\\a"},
        {"\\X41", "\\X41"},
        {"\\x4", "\\x4"},
        {"\\x4g", "\\x4g"},
        {"end\\", "end\\"},
        {"\\\\n", "\\n"},
        {"\\\\x41", "\\x41"},
        {"\\q\\n", "\\q\n"},
        {"\\x00z", std::string("\0z", 2)},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tovel::unescape(c.input), c.expected) << "input " << c.input;
}

} // namespace
