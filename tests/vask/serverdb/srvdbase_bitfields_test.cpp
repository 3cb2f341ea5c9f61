/*
 * Checks bit field definitions, the values extracted through them, and tagged structures. A bit
 * field is opened under a tag, optionally for a server address, then gets named masks; queries,
 * text output and single-field reads work from that definition. Both definition lists outlive a
 * single test, so the fixture empties them on either side. The structure test adds fields, seals
 * the layout and then expects further fields to be refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "srvdbase_test_support.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/swaplib.h"

namespace {

class Bitfields : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        rmvBitFieldList();
        freeStructList(1);
    }
    void TearDown() override
    {
        rmvBitFieldList();
        freeStructList(1);
        ServerRegistry::TearDown();
    }

    // Lays three adjacent four-bit masks over one value, so 0x234 reads as A = 4, B = 3 and C = 2.
    // A failing ASSERT here leaves only this helper; the calling test goes on.
    static void openAbc()
    {
        ASSERT_EQ(OpenBitField(nullptr, "BF", 513), 0);
        ASSERT_EQ(AddFieldToBitField(nullptr, "BF", 0x00F, "A"), 0);
        ASSERT_EQ(AddFieldToBitField(nullptr, "BF", 0x0F0, "B"), 0);
        ASSERT_EQ(AddFieldToBitField(nullptr, "BF", 0xF00, "C"), 0);
    }
};

std::string entryName(const BitFieldFormatEntry& e)
{
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

TEST_F(Bitfields, IntegerFormatsBecomeBitfieldFormatsAndFieldsShiftByTheirMask)
{
    ASSERT_EQ(OpenBitField(nullptr, "BF", 513), 0);
    const BitField* b = findBitField(nullptr, "BF");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->format, 563);
    // Reopening reports success but changes nothing: the format stays 563, where 515 would have
    // given 564.
    EXPECT_EQ(OpenBitField(nullptr, "BF", 515), 0);  // the first registration wins
    EXPECT_EQ(findBitField(nullptr, "BF")->format, 563);
    EXPECT_EQ(OpenBitField(nullptr, "FLT", 512), 2);
    EXPECT_EQ(findBitField(nullptr, "FLT"), nullptr);

    ASSERT_EQ(AddFieldToBitField(nullptr, "BF", 0xF00, "HIGH"), 0);
    // The lowest set bit of 0xF00 is bit 8, so 0x234 & 0xF00 = 0x200, shifted right by 8, gives 2.
    EXPECT_EQ(b->fields->shift, 8);
    EXPECT_EQ(GetFieldFromBitfield(nullptr, "BF", "high", 0x234), 2);
    // A mask already in use gives 135 and a name already in use gives 134, with case ignored in
    // names.
    EXPECT_EQ(AddFieldToBitField(nullptr, "BF", 0x0F00, "OTHER"), 135);
    EXPECT_EQ(AddFieldToBitField(nullptr, "BF", 0x00F, "high"), 134);
    EXPECT_EQ(AddFieldToBitField(nullptr, "BF", 0, "LOW"), 20);
    EXPECT_EQ(AddFieldToBitField(nullptr, "NONE", 1, "LOW"), 62);
    // The return value carries the field's value, so error codes come back negated to stay apart
    // from it.
    EXPECT_EQ(GetFieldFromBitfield(nullptr, "NONE", "high", 0x234), -62);
    EXPECT_EQ(GetFieldFromBitfield(nullptr, "BF", "", 0x234), -20);
    EXPECT_EQ(GetFieldFromBitfield(nullptr, "BF", "LOW", 0x234), -136);
}

TEST_F(Bitfields, AddressesKeepServersApart)
{
    ASSERT_EQ(OpenBitField("/CTX/SRV", "BF", 514), 0);
    ASSERT_EQ(OpenBitField(nullptr, "BF", 515), 0);
    EXPECT_EQ(findBitField("/CTX/SRV", "BF")->format, 562);
    // The field opened without an address is also found under /localhost/bvq, while an address
    // nobody opened finds nothing.
    EXPECT_EQ(findBitField("/localhost/bvq", "BF")->format, 564);
    EXPECT_EQ(findBitField(nullptr, "BF")->format, 564);  // the newest
    EXPECT_EQ(findBitField("/CTX/OTHER", "BF"), nullptr);
    EXPECT_EQ(findBitField(nullptr, ""), nullptr);
}

TEST_F(Bitfields, FormatQueryAnswersFieldsInOrderOfAdditionThenTheTag)
{
    openAbc();
    BitFieldFormatEntry entries[6] = {};
    int count = 6;
    ASSERT_EQ(queryBitfieldFormat(nullptr, "BF", entries, &count), 0);
    EXPECT_EQ(count, 4);
    const struct { const char* name; int value; } expected[] = {{"A", 0x00F}, {"B", 0x0F0}, {"C", 0xF00}, {"BF", 563}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(entryName(entries[i]), expected[i].name) << i;
        EXPECT_EQ(entries[i].value, expected[i].value) << i;
    }

    // Less room: only what fits is written, the count still tells the whole layout.
    BitFieldFormatEntry small[3] = {};
    std::memset(&small[2], 0x5A, sizeof small[2]);
    // The count goes in as the room available and comes out as the entries needed: three fields
    // plus the tag, so 4 even when only 2 fit. The 0x5A pattern behind them shows that writing
    // stopped there.
    count = 2;
    ASSERT_EQ(queryBitfieldFormat(nullptr, "BF", small, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(entryName(small[0]), "A");
    EXPECT_EQ(entryName(small[1]), "B");
    EXPECT_EQ(static_cast<unsigned char>(small[2].name[0]), 0x5A);

    EXPECT_EQ(queryBitfieldFormat(nullptr, "BF", entries, nullptr), 20);
    EXPECT_EQ(queryBitfieldFormat(nullptr, "NONE", entries, &count), 62);
}

TEST_F(Bitfields, TextFormListsNewestFieldFirstAndNeedsRoomPerField)
{
    openAbc();
    char text[96];
    ASSERT_EQ(GetBitfieldAsString(nullptr, "BF", 0x234, text, sizeof text), 0);
    EXPECT_STREQ(text, "C : 2\nB : 3\nA : 4\n");
    // Room is judged by field count, not by the text: 96 bytes pass for three fields, 32 apiece,
    // and 95 are refused although the text has only 18 characters.
    EXPECT_EQ(GetBitfieldAsString(nullptr, "BF", 0x234, text, 95), 25);
    EXPECT_EQ(GetBitfieldAsString(nullptr, "BF", 0x234, nullptr, 96), 20);
}

TEST_F(Bitfields, RawValuesAndShiftsFollowTheElementWidth)
{
    // Read as little-endian, the first two bytes are 0xFFFE, or -2 as a signed short, and all four
    // are 0x7FFFFFFE. Format 512 yields just the first byte.
    const unsigned char bytes[4] = {0xFE, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(getBitfieldValue(513, bytes), -2);
    EXPECT_EQ(getBitfieldValue(564, bytes), 0x7FFFFFFE);
    EXPECT_EQ(getBitfieldValue(512, bytes), 0xFE);
    EXPECT_EQ(getBitShiftFromMask(0x10, 564), 4);
    EXPECT_EQ(getBitShiftFromMask(0x80, 562), 7);  // only the top bit: its position
    // 0x100 lies outside the eight bits of format 562, so the result stays at the last position,
    // 7.
    EXPECT_EQ(getBitShiftFromMask(0x100, 562), 7);
}

TEST_F(Bitfields, StructuresPackSealAndRefuseLateOrUnknownNestedFields)
{
    ASSERT_EQ(AddFieldToStruct("S40", 0, 2, 515, "ints"), 0);
    ASSERT_EQ(AddFieldToStruct("S40", 8, 4, 512, "doubles"), 0);
    EXPECT_EQ(GetStructSize("S40"), 40);
    ASSERT_EQ(SealTaggedStruct("S40", 32, 1), 0);
    // The record size is what the fields take, two 4-byte integers and four 8-byte doubles, 8 + 32
    // = 40, and not the 32 passed to the seal.
    EXPECT_EQ(findstruct("S40")->recordSize, 40);
    EXPECT_TRUE(logged("SealTaggedStruct S40 (size 40 bytes, reserved space 1 structures) : success"));
    EXPECT_EQ(AddFieldToStruct("S40", 40, 1, 515, "late"), 40);
    // A nested field names its structure in angle brackets: an unregistered one gives 2, a missing
    // closing bracket 136.
    EXPECT_EQ(AddFieldToStruct("OUTER", 0, 1, 519, "<NEST>x"), 2);
    EXPECT_EQ(AddFieldToStruct("OUTER", 0, 1, 519, "<NESTx"), 136);
}

} // namespace
