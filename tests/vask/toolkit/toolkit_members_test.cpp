/*
 * Checks how member names after a dot are matched against a registered bit field and structure,
 * and how single integers and related formats are derived from a DTYPE. The name tests depend on
 * registries that outlive a call: the fixture empties and refills them before each test and
 * empties them again afterwards. Matching edits the passed name in place, so the tests check both
 * the result code and what is left of the name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vask/srvdbase.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/swaplib.h"
#include "vask/toolkit_bitfields.h"

namespace {

class Members : public ::testing::Test {
protected:
    void SetUp() override
    {
        freeStructList(1);
        rmvBitFieldList();
        // A fatal failure here skips the test body, so no test runs on a half-filled registry.
        ASSERT_EQ(OpenBitField(nullptr, "STS", 515), 0);
        ASSERT_EQ(AddFieldToBitField(nullptr, "STS", 0xF00, "ready"), 0);
        // Two 4-byte members at offsets 0 and 4 give the sealed size of 8.
        ASSERT_EQ(AddFieldToStruct("XYZ", 0, 1, 515, "x"), 0);
        ASSERT_EQ(AddFieldToStruct("XYZ", 4, 1, 515, "y"), 0);
        ASSERT_EQ(SealTaggedStruct("XYZ", 8, 1), 0);
    }
    void TearDown() override
    {
        freeStructList(1);
        rmvBitFieldList();
    }
};

TEST_F(Members, BitfieldMembersAreRecognisedInAnyCaseAndCutOnlyOnAMatch)
{
    const struct {
        const char* name;
        int recognised;
        const char* left;
    } cases[] = {
        {"STATUS.READY", -1, "STATUS"},
        {"STATUS.", 0, "STATUS."},
        {".READY", 0, ".READY"},
        {"STATUS.OTHER", 0, "STATUS.OTHER"},
        {"A.B.READY", -1, "A.B"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        // The call cuts the name in place, so each case works on a writable copy.
        char name[64 + 1];
        std::snprintf(name, sizeof name, "%s", c.name);
        char member[16 + 1] = "";
        // The cut falls at the last dot: A.B.READY leaves A.B. Without a match the name keeps its
        // dot and member.
        EXPECT_EQ(isBitfieldProperty(nullptr, "STS", name, member), c.recognised) << c.name;
        EXPECT_STREQ(name, c.left) << c.name;
        if (c.recognised) {
            EXPECT_STREQ(member, "READY");
        }
    }
    char name[] = "STATUS.READY";
    char member[16 + 1];
    EXPECT_EQ(isBitfieldProperty(nullptr, "NONE", name, member), 0);
    EXPECT_EQ(isBitfieldProperty(nullptr, "STS", nullptr, member), 0);
}

TEST_F(Members, TheStructureTestCutsTheNameAlsoWhenTheMemberIsUnknown)
{
    char known[] = "POS.Y";
    char member[16 + 1] = "";
    EXPECT_EQ(isStructProperty("XYZ", known, member), -1);
    EXPECT_STREQ(known, "POS");
    EXPECT_STREQ(member, "Y");
    char unknown[] = "POS.w";
    // Unlike the bit field test, this one has already cut POS.w to POS when it returns 0.
    EXPECT_EQ(isStructProperty("XYZ", unknown, member), 0);
    EXPECT_STREQ(unknown, "POS");
    char noDot[] = "POS";
    EXPECT_EQ(isStructProperty("XYZ", noDot, member), 0);
    EXPECT_EQ(isStructProperty("NONE", known, member), 0);
}

TEST_F(Members, FormatMappingAndIntegerMembers)
{
    EXPECT_EQ(GetBitfieldFormat(576), 563);
    EXPECT_EQ(GetBitfieldFormat(766), 564);
    EXPECT_EQ(GetIntegerFormat(563), 513);
    EXPECT_EQ(GetIntegerFormat(565), 518);
    EXPECT_EQ(GetBitfieldFormat(512), 512);
    EXPECT_EQ(GetIntegerFormat(512), 512);

    std::int32_t pair[2] = {7, 9};
    DTYPE intint{1, 527, 0, 0, 0, 0, "", pair};
    int value = 0;
    // The second integer of the pair is taken, hence 9 and not 7.
    EXPECT_EQ(GetIntValue(&intint, &value), 0);
    EXPECT_EQ(value, 9);
    double dbl[2] = {1.0, -2.7};
    DTYPE dbldbl{1, 552, 0, 0, 0, 0, "", dbl};
    // Again the second member, cut towards zero: -2.7 gives -2.
    EXPECT_EQ(GetIntValue(&dbldbl, &value), 0);
    EXPECT_EQ(value, -2);
    DTYPE empty{0, 527, 0, 0, 0, 0, "", pair};
    EXPECT_EQ(GetIntValue(&empty, &value), 23);
    DTYPE other{1, 512, 0, 0, 0, 0, "", dbl};
    EXPECT_EQ(GetIntValue(&other, &value), 2);
    EXPECT_EQ(GetIntValue(nullptr, &value), 20);

    DTYPE tagged{1, 564, 0, 0, 0, 0, "STS", pair};
    EXPECT_EQ(isBitfieldAccess(&tagged), -1);
    tagged.tag[0] = '\0';
    // The format alone is not enough: without a tag the same object is no bit field access.
    EXPECT_EQ(isBitfieldAccess(&tagged), 0);
    DTYPE record{1, 519, 0, 0, 0, 0, "XYZ", pair};
    EXPECT_EQ(isTaggedStructAccess(&record), -1);
}

} // namespace
