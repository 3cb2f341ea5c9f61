/*
 * Matches texts against patterns in which a star counts only at the start or the end: a leading
 * star searches for the rest anywhere, a trailing one compares the beginning, and without either
 * the whole text must be equal, including case. The pattern is fixed at construction and find
 * returns 1 or 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavro/eq_regexp.h"

TEST(KAVROregexp, MatchTable)
{
    // A null pattern acts like an empty one and matches only empty text; a null text is treated as
    // empty.
    struct Case {
        const char* pattern;
        const char* text;
        int match;
    } cases[] = {
        {"*", "ANYTHING", 1},
        {"*", "", 1},
        {"*", "WITH BLANK", 1},
        {"*LOC", "MYLOC1", 1},
        {"*LOC", "LOC", 1},
        {"*LOC", "MY LOC", 0},       // the blank ends the search
        {"*LOC", "LOC X", 1},        // found before the blank
        {"*LOC", "LO", 0},
        {"*LOC", "", 0},
        {"*LOC", " LOC", 0},
        {"*L*C", "AL*C", 1},         // a further star is an ordinary character
        {"*L*C", "ALOC", 0},
        {"LOC*", "LOC", 1},
        {"LOC*", "LOCATION", 1},
        {"LOC*", "MYLOC", 0},
        {"LOC*", "LO", 0},
        {"A*B", "A*B", 1},
        {"A*B", "AXB", 0},
        {"A*B*", "AXYZ", 1},         // begins with the part before the first star
        {"A*B*", "BA", 0},
        {"EXACT", "EXACT", 1},
        {"EXACT", "EXACTLY", 0},
        {"EXACT", "exact", 0},
        {"", "", 1},
        {"", "X", 0},
        {nullptr, "", 1},
        {nullptr, "X", 0},
        {"*X", nullptr, 0},
        {"*", nullptr, 1},
    };
    for (const Case& c : cases) {
        KAVROregexp re(c.pattern);
        EXPECT_EQ(re.find(c.text), c.match)
            << "pattern '" << (c.pattern ? c.pattern : "(null)") << "' text '"
            << (c.text ? c.text : "(null)") << "'";
    }
}

TEST(KAVROregexp, PatternsAreCutTo79Characters)
{
    const std::string long_pattern(100, 'P');
    KAVROregexp exact(long_pattern.c_str());
    EXPECT_EQ(exact.find(std::string(79, 'P').c_str()), 1);
    // The text is not cut as the pattern is: 100 characters do not equal the 79 that were kept.
    EXPECT_EQ(exact.find(long_pattern.c_str()), 0);

    // A star beyond the cut is gone: the rest is an exact pattern.
    const std::string star_late = std::string(85, 'Q') + "*";
    KAVROregexp cut(star_late.c_str());
    EXPECT_EQ(cut.find(std::string(79, 'Q').c_str()), 1);
    EXPECT_EQ(cut.find(std::string(90, 'Q').c_str()), 0);

    const std::string contains = "*" + std::string(99, 'R');
    KAVROregexp search(contains.c_str());
    // The star takes one of the 79 places, so 78 R remain to be found; a text of 77 is one short.
    EXPECT_EQ(search.find(("x" + std::string(78, 'R')).c_str()), 1);
    EXPECT_EQ(search.find(std::string(77, 'R').c_str()), 0);
}

TEST(KAVROregexp, ModeCompares)
{
    // The two compares are called directly, each with the kind of pattern it serves: starcmpbeg
    // with a leading star, where the rest may stand anywhere, and starcmpend with a trailing star,
    // where the text must begin with it.
    KAVROregexp contains("*OC");
    EXPECT_EQ(contains.starcmpbeg("LOC"), 1);
    EXPECT_EQ(contains.starcmpbeg("XX"), 0);
    KAVROregexp begins("LO*");
    EXPECT_EQ(begins.starcmpend("LOC"), 1);
    EXPECT_EQ(begins.starcmpend("XLOC"), 0);
}
