/*
 * Pins down the string helpers that ignore or change the case of letters: a hash, two comparisons
 * and two conversions in place.
 */
#include "vask/syslib_strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ElfHash, FoldsCaseAndHashesLikeTheElfHash)
{
    // Letters are hashed in upper case: "ABC" goes 65, 65 * 16 + 66 = 1106, 1106 * 16 + 67 =
    // 17763, and "abc" gives the same.
    const struct { const char* text; unsigned int hash; } cases[] = {
        {"", 0u},
        {"abc", 17763u},
        {"ABC", 17763u},
        {"600", 14640u},
        {"CLNQS", 4723555u},
        {"abcdefghijklmnopqrstuvwxyz", 4729450u},
        {"/context/server/device/property", 164018569u},
        {"\xE9", 268435225u},  // a byte above 127 counts as negative
        {"\xE9" "A", 268431649u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ElfHash(c.text), c.hash) << c.text;
    EXPECT_EQ(ElfHash(nullptr), 0u);
}

TEST(CaseInsensitiveCompare, Stricmp)
{
    EXPECT_EQ(stricmp("Debug", "DEBUG"), 0);
    EXPECT_LT(stricmp("abc", "ABD"), 0);
    // The order is that of the folded letters; by plain character codes "abc" would come after
    // "ABD".
    EXPECT_GT(stricmp("abd", "ABC"), 0);
    EXPECT_LT(stricmp("ab", "abc"), 0);
    EXPECT_EQ(stricmp("a_b", "A_B"), 0);
    EXPECT_EQ(stricmp("", ""), 0);
}

TEST(CaseInsensitiveCompare, StrnicmpComparesAtMostN)
{
    EXPECT_EQ(strnicmp("abcX", "ABCy", 3), 0);
    EXPECT_NE(strnicmp("abcX", "ABCy", 4), 0);
    EXPECT_EQ(strnicmp("short", "SHORT", 100), 0);  // stops at the common end
    EXPECT_NE(strnicmp("short", "SHORTER", 100), 0);
    // One character is compared when n is 0 or less.
    EXPECT_NE(strnicmp("a", "b", 0), 0);
    EXPECT_EQ(strnicmp("ax", "Ay", 0), 0);
    EXPECT_EQ(strnicmp("ax", "Ay", -5), 0);
}

TEST(CaseChange, InPlace)
{
    char text[] = "Mixed Case 12_x";
    // The pointers themselves are compared: the result is the caller's own buffer, not a copy. The
    // buffer must therefore be writable, and null is passed through.
    EXPECT_EQ(strupr(text), text);
    EXPECT_STREQ(text, "MIXED CASE 12_X");
    EXPECT_EQ(strlwr(text), text);
    EXPECT_STREQ(text, "mixed case 12_x");
    EXPECT_EQ(strupr(nullptr), nullptr);
    EXPECT_EQ(strlwr(nullptr), nullptr);
}

} // namespace
