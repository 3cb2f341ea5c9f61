/*
 * Checks how name patterns with stars are split, matched and applied to a list of devices. The
 * first tests call the pattern functions directly with tables of cases, including null arguments
 * and texts beyond the length limits. The last one registers a module and asks whether the
 * matching names form one unbroken run, which is reported through a start index and a count that
 * the call updates in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_wildcards.h"

namespace {

TEST(WildcardPatterns, PatternsSplitIntoPrefixSuffixAndInfix)
{
    struct Case {
        const char* pattern;
        const char* prefix;
        const char* suffix;
        const char* infix;
    };
    // A star in front makes the text an infix if another star follows, and what comes after that
    // one is dropped: "**ABC*D" gives ABC. Without a leading star the text splits at the first run
    // of stars, and later stars stay in the suffix, as in "CD*E".
    const Case cases[] = {
        {"*ABC*", "", "", "ABC"}, {"**ABC*D", "", "", "ABC"}, {"*ABC", "", "ABC", ""},   {"AB*CD", "AB", "CD", ""},
        {"AB**CD*E", "AB", "CD*E", ""}, {"ABC", "ABC", "", ""}, {"AB*", "AB", "", ""}, {"*", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // The buffers start as "x", so a part that is left unwritten instead of emptied fails the
        // comparison. They hold 64 characters and the terminating NUL.
        char prefix[65] = "x", suffix[65] = "x", infix[65] = "x";
        getWildcardTokens(c.pattern, prefix, suffix, infix);
        EXPECT_STREQ(prefix, c.prefix);
        EXPECT_STREQ(suffix, c.suffix);
        EXPECT_STREQ(infix, c.infix);
    }
    // The star stands at index 70, behind the 64 characters read, so the pattern counts as having
    // none and everything read becomes the prefix.
    const std::string longPattern = std::string(70, 'P') + "*S";
    char prefix[65], suffix[65], infix[65];
    getWildcardTokens(longPattern.c_str(), prefix, suffix, infix);
    EXPECT_EQ(std::string(prefix), std::string(64, 'P'));  // only 64 characters are read
    EXPECT_STREQ(suffix, "");
}

TEST(WildcardPatterns, NamesMatchingPatterns)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*ABC*", "XABCY", true}, {"*ABC*", "abc", true},    {"*ABC*", "ABXC", false}, {"AB*CD", "ABXCD", true},
        {"AB*CD", "ABC", false},  {"AB*", "AB", true},       {"AB*", "XAB", false},    {"*", "anything", true},
        {"*", "", true},          {"ABCD*XYZ", "ABCD", false}, {"ABCD*XYZ", "abcd-xyz", true},
        {"*XYZ", "YZ", false},    {"DEV1", "dev1", true},    {"DEV1", "DEV2", false},  {"*ABC*", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        // As with stricmp, 0 means a match, which is why a null argument must give something else.
        EXPECT_EQ(wc_stricmp(c.pattern, c.name) == 0, c.matches);
    }
    EXPECT_NE(wc_stricmp(nullptr, "A"), 0);
    EXPECT_NE(wc_stricmp("A", nullptr), 0);
    EXPECT_EQ(wildcardMatches(nullptr, "A", 1, "", 0, "", 0), 0);
    // "XAB" is longer than the name "ab" and so cannot be found in it, although their ends agree.
    EXPECT_EQ(wildcardMatches("ab", "", 0, "XAB", 3, "", 0), 0);
}

TEST(WildcardPatterns, CaseIgnoringSearch)
{
    const char* text = "Alpha Beta";
    EXPECT_EQ(stristr(text, "BETA"), text + 6);
    EXPECT_EQ(stristr(text, "gamma"), nullptr);
    EXPECT_EQ(stristr(text, ""), text);
    // The Z is at index 300, outside the searched part.
    const std::string longText = std::string(300, 'a') + "Z";
    EXPECT_EQ(stristr(longText.c_str(), "z"), nullptr);  // 255 characters are searched
}

using Contiguity = ServerRegistry;

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

TEST_F(Contiguity, MatchingDevicesMustFormOneRun)
{
    ASSERT_EQ(RegisterEquipmentModule("MCA", "MCAEQM", 4, eqm, nullptr, nullptr, 0, nullptr), 0);
    const char names[][64] = {"XX", "DEV1", "DEV2", "X", "DEV3"};
    struct Case {
        int from;
        int count;
        const char* pattern;
        int result;
        int first;
        int countOut;
    };
    // Indexes count from the array passed in. From 0 with 4 names, DEV1 and DEV2 match at 1 and 2,
    // giving first 1 and count 2. From 1 with 4 names, DEV3 follows the gap left by X, so the
    // result is 0, though first has already been set.
    const Case cases[] = {
        {1, 4, "DEV*", 0, 0, 4},    // a match after a gap: the count is left alone
        {1, 3, "DEV*", -1, 0, 2},   {0, 4, "DEV*", -1, 1, 2}, {0, 5, "X*", 0, 0, 5},
        {0, 5, "Q*", 0, -7, 0},     {0, 5, "*", -1, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " from " + std::to_string(c.from));
        // No index can be -7, so finding it afterwards, as for "Q*", shows that first was not
        // written; the count does become 0 in that case.
        int first = -7;
        int count = c.count;
        EXPECT_EQ(isContiguous("MCAEQM", c.pattern, names + c.from, &first, &count), c.result);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(count, c.countOut);
    }
    int first = 0, count = 2;
    // An unregistered module and a null pattern both give 0, the same answer as a broken run.
    EXPECT_EQ(isContiguous("NOEQM", "DEV*", names, &first, &count), 0);
    EXPECT_EQ(isContiguous("MCAEQM", nullptr, names, &first, &count), 0);
}

} // namespace
