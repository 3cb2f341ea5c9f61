/*
 * Checks trimming, in forms that return text and forms that return views, and splitting at a
 * separator character. The view results point into the caller's text, so that text has to outlive
 * them; the address comparisons pin this down.
 */
#include "tovel/split.h"
#include "tovel/trim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Trim, DefaultSetIsTheEightWhitespaceBytes)
{
    EXPECT_EQ(tovel::default_whitespace_characters, tovel::string_view(" \t\r\n\a\b\f\v", 8));
    EXPECT_EQ(tovel::trim("\a\b\f\v \t\r\nx y\v\f\b\a"), "x y");
}

TEST(Trim, AllFormsTable)
{
    struct Case {
        std::string text;
        std::string characters;
        std::string both, left, right;
    };
    // The characters argument is a set, not a sequence: "ba" trims "ab" away entirely. An empty
    // set trims nothing, and characters inside the text stay, as in "axb".
    const Case cases[] = {
        {"  ab  ", " ", "ab", "ab  ", "  ab"},
        {"xxaxbxx", "x", "axb", "axbxx", "xxaxb"},
        {"    ", " ", "", "", ""},
        {"--ab--", "", "--ab--", "--ab--", "--ab--"},
        {"", " ", "", "", ""},
        {"ab", "ba", "", "", ""},
        {"abc", "xyz", "abc", "abc", "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tovel::trim(c.text, c.characters), c.both) << "[" << c.text << "]";
        EXPECT_EQ(tovel::trim_left(c.text, c.characters), c.left) << "[" << c.text << "]";
        EXPECT_EQ(tovel::trim_right(c.text, c.characters), c.right) << "[" << c.text << "]";
        EXPECT_EQ(tovel::trim_sv(c.text, c.characters), c.both);
        EXPECT_EQ(tovel::trim_left_sv(c.text, c.characters), c.left);
        EXPECT_EQ(tovel::trim_right_sv(c.text, c.characters), c.right);
    }
}

TEST(Trim, ViewsPointIntoTheTextOrNowhere)
{
    const std::string text = "  core ";
    const tovel::string_view trimmed = tovel::trim_sv(text);
    // Two leading blanks are skipped, so the view starts at offset 2 of the original storage.
    EXPECT_EQ(trimmed.data(), text.data() + 2);
    EXPECT_EQ(trimmed.size(), 4u);

    const std::string blank = " \t ";
    const tovel::string_view nothing = tovel::trim_sv(blank);
    EXPECT_TRUE(nothing.empty());
    // When nothing is left the view has a null pointer, so its data() cannot serve as a position
    // in the text.
    EXPECT_EQ(nothing.data(), nullptr);
    EXPECT_EQ(tovel::trim_left_sv(blank).data(), nullptr);
}

std::vector<std::string> pieces_of(tovel::string_view text, char separator)
{
    // Copies the views into strings, so the result stays valid on its own and compares by content.
    const auto pieces = tovel::split(text, separator);
    return std::vector<std::string>(pieces.begin(), pieces.end());
}

TEST(Split, EveryPieceCountsIncludingEmptyOnes)
{
    using Pieces = std::vector<std::string>;
    // The number of pieces is one more than the number of separators: three colons here give four
    // pieces, two of them empty. By the same rule an empty text gives one empty piece.
    EXPECT_EQ(pieces_of("a::b:", ':'), (Pieces{"a", "", "b", ""}));
    EXPECT_EQ(pieces_of("host:4711", ':'), (Pieces{"host", "4711"}));
    EXPECT_EQ(pieces_of("host", ':'), (Pieces{"host"}));
    EXPECT_EQ(pieces_of("", ':'), (Pieces{""}));
    EXPECT_EQ(pieces_of(":", ':'), (Pieces{"", ""}));
    EXPECT_EQ(pieces_of(":a", ':'), (Pieces{"", "a"}));
}

TEST(Split, ViewsIntoTheTextInlineUpToTwoPieces)
{
    const std::string text = "host:4711";
    const auto two = tovel::split(text, ':');
    EXPECT_EQ(two.capacity(), 2u);
    EXPECT_EQ(two[0].data(), text.data());
    // Offset 5 is the four letters of "host" plus the colon.
    EXPECT_EQ(two[1].data(), text.data() + 5);

    const auto four = tovel::split("a:b:c:d", ':');
    EXPECT_EQ(four.size(), 4u);
    EXPECT_EQ(four.capacity(), 4u) << "grew 2 -> 3 -> 4";
}

} // namespace
