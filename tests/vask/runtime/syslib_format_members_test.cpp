/*
 * Checks how a member number is resolved to a format and an offset, for built-in compound formats
 * and for structures registered by name. Nearly all lookups go through one helper that presets its
 * outputs, so a refused call can be seen to leave them alone. The registry tests first add fields,
 * and in some cases a server key or a sealed size, and then look the structure up by tag. The
 * refusal codes are kept apart: 2 for a format without members, 63 for a member out of range, 62
 * for a structure not found and 38 for a field that is not simple.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "registry_fixture.h"
#include "vask/srvdbase.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"

namespace {

struct Member {
    int code;
    int offset;
    int format;
};

// The -7 is neither a valid offset nor a format code, so finding it afterwards proves that the
// call wrote nothing.
Member memberOf(int format, int member, const char* server = nullptr, const char* tag = nullptr)
{
    Member m{0, -7, -7};
    m.code = getFieldInFormat(format, server, tag, member, &m.offset, &m.format);
    return m;
}

// Every member of every compound format, typed from the member table; one past the last
// member is refused with 63.
TEST(FormatMembers, CompoundTables)
{
    // Each pair is the member's format and its byte offset. For 522, a 16-byte name at 0 is
    // followed by a float at 16 and an integer at 20, which makes the 24 bytes of one element.
    const struct { int format; std::vector<std::pair<int, int>> members; } tables[] = {
        {522, {{521, 0}, {517, 16}, {515, 20}}},
        {526, {{517, 0}, {515, 4}}},
        {527, {{515, 0}, {515, 4}}},
        {532, {{520, 0}, {515, 8}}},
        {533, {{521, 0}, {515, 16}}},
        {534, {{525, 0}, {515, 32}}},
        {535, {{531, 0}, {515, 48}}},
        {536, {{515, 0}, {517, 4}, {517, 8}, {515, 12}, {516, 16}}},
        {537, {{517, 0}, {517, 4}, {515, 8}}},
        {538, {{517, 0}, {515, 4}, {515, 8}}},
        {539, {{515, 0}, {517, 4}, {517, 8}, {517, 12}}},
        {541, {{515, 0}, {515, 4}, {515, 8}, {515, 12}}},
        {542, {{515, 0}, {515, 4}, {515, 8}, {515, 12}}},
        {543, {{517, 0}, {517, 4}}},
        {546, {{515, 0}, {515, 4}, {517, 8}, {517, 12}}},
        {547, {{517, 0}, {515, 4}, {517, 8}, {515, 12}}},
        {549, {{548, 0}, {515, 64}}},
        {552, {{512, 0}, {512, 8}}},
        {573, {{512, 0}, {512, 8}}},
        {553, {{521, 0}, {512, 16}, {512, 24}}},
        {554, {{521, 0}, {515, 16}, {515, 20}}},
        {555, {{515, 0}, {515, 4}, {515, 8}}},
        {556, {{525, 0}, {512, 32}, {512, 40}}},
        {557, {{548, 0}, {512, 64}, {512, 72}}},
        {558, {{515, 0}, {517, 4}, {517, 8}, {517, 12}, {521, 16}}},
        {560, {{512, 0}, {512, 8}, {512, 16}}},
        {561, {{548, 0}, {512, 64}, {512, 72}, {512, 80}}},
        {566, {{548, 0}, {512, 64}}},
        {574, {{548, 0}, {512, 64}}},
    };
    for (const auto& table : tables) {
        const int count = static_cast<int>(table.members.size());
        for (int i = 0; i < count; ++i) {
            const Member m = memberOf(table.format, i);
            EXPECT_EQ(m.code, 0) << table.format << " member " << i;
            EXPECT_EQ(m.format, table.members[i].first) << table.format << " member " << i;
            EXPECT_EQ(m.offset, table.members[i].second) << table.format << " member " << i;
        }
        // Member numbers start at 0, so the count itself is the first invalid number.
        const Member past = memberOf(table.format, count);
        EXPECT_EQ(past.code, 63) << table.format;
        EXPECT_EQ(past.offset, -7) << "written on failure: " << table.format;
        EXPECT_EQ(memberOf(table.format + 256, 0).code, 0) << table.format;  // reduced
    }
}

TEST(FormatMembers, SimpleBitfieldAndTableless)
{
    const Member ustring = memberOf(536, 4);
    EXPECT_EQ(ustring.code, 0);
    EXPECT_EQ(ustring.format, 516);
    EXPECT_EQ(ustring.offset, 16);
    // USTRING has five members, numbered 0 to 4; a negative number is refused with the same code
    // as one too high.
    EXPECT_EQ(memberOf(536, 5).code, 63);
    EXPECT_EQ(memberOf(536, -1).code, 63);

    // A simple format is its own only member; a bitfield reads as its plain integer.
    const struct { int format; int member; } simple[] = {
        {512, 512}, {545, 545}, {548, 548}, {578, 578}, {562, 514}, {563, 513}, {564, 515},
        {565, 518},
    };
    for (const auto& s : simple) {
        const Member m = memberOf(s.format, 0);
        EXPECT_EQ(m.code, 0) << s.format;
        EXPECT_EQ(m.format, s.member) << s.format;
        EXPECT_EQ(m.offset, 0) << s.format;
        EXPECT_EQ(memberOf(s.format, 1).code, 63) << s.format;
    }
    // For these formats even member 0 is refused, and with 2 rather than 63: the format itself has
    // no member list.
    for (int format : {523, 524, 528, 529, 530, 540, 544, 550, 551, 559, 567, 568, 569, 570, 571,
                       572, 575, 579, 580, 767})
        EXPECT_EQ(memberOf(format, 0).code, 2) << format;

    int offset = 0;
    // The null stands in the place of the offset, so the variable named offset would receive the
    // format. Both outputs are required, even for a format that resolves.
    EXPECT_EQ(getFieldInFormat(512, nullptr, nullptr, 0, nullptr, &offset), 20);
}

TEST_F(Registry, StructureMembersCountInOrderOfAddition)
{
    // The arguments are structure, byte offset, array length, format and field name. The array of
    // four floats counts as one member, so the numbers end at 2.
    ASSERT_EQ(AddFieldToStruct("ABC", 0, 1, 515, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("ABC", 8, 1, 512, "b"), 0);
    ASSERT_EQ(AddFieldToStruct("ABC", 16, 4, 517, "c"), 0);
    const struct { int member; int code; int format; int offset; } cases[] = {
        {0, 0, 515, 0}, {1, 0, 512, 8}, {2, 0, 517, 16}, {3, 63, -7, -7}, {-1, 63, -7, -7},
    };
    for (const auto& c : cases) {
        const Member m = memberOf(519, c.member, nullptr, "ABC");
        EXPECT_EQ(m.code, c.code) << c.member;
        EXPECT_EQ(m.format, c.format) << c.member;
        EXPECT_EQ(m.offset, c.offset) << c.member;
    }
    int offset = 0;
    int format = 0;
    // The capitalised function gives the same answer, and 519 + 256 is reduced to 519 before the
    // structure is looked up.
    EXPECT_EQ(GetFieldInFormat(519 + 256, nullptr, "ABC", 2, &offset, &format), 0);
    EXPECT_EQ(format, 517);
    EXPECT_EQ(offset, 16);
    EXPECT_EQ(memberOf(519, 0, nullptr, "Unknown").code, 62);
    // Without a tag there is no structure to search, which gives the same code as an unknown tag.
    EXPECT_EQ(memberOf(519, 0, nullptr, nullptr).code, 62);
}

// A compound field (526) and a STRING field are registered without complaint, and the refusal
// comes only when they are asked for as members. The simple field beside them still resolves.
TEST_F(Registry, StructureMemberThatIsNotSimple)
{
    ASSERT_EQ(AddFieldToStruct("Mixed", 0, 1, 515, "plain"), 0);
    ASSERT_EQ(AddFieldToStruct("Mixed", 4, 1, 526, "pair"), 0);
    ASSERT_EQ(AddFieldToStruct("Mixed", 12, 1, 569, "text"), 0);
    EXPECT_EQ(memberOf(519, 0, nullptr, "Mixed").code, 0);
    EXPECT_EQ(memberOf(519, 1, nullptr, "Mixed").code, 38);
    EXPECT_EQ(memberOf(519, 2, nullptr, "Mixed").code, 38);
}

// The server address is cut after the server name to key the structure.
TEST_F(Registry, StructureLookedUpUnderTheServer)
{
    ASSERT_EQ(AddFieldToStruct("Keyed", 0, 1, 515, "x"), 0);
    ASSERT_EQ(AddFieldToStruct("Keyed", 4, 1, 513, "y"), 0);
    // The key binds "Keyed" to one server, while "Open" gets none and so answers for any address.
    ASSERT_EQ(addKeyToStruct(findstruct("Keyed"), "/CTX/SRV"), 0);
    ASSERT_EQ(AddFieldToStruct("Open", 0, 1, 512, "z"), 0);

    // The address is cut to its first two parts, so "/CTX/SRV/DEVICE/PROPERTY" is looked up as
    // "/CTX/SRV". The whole server name must match: "/CTX/SRVX" does not, though it begins alike.
    // An empty address sets no condition and finds the keyed structure too.
    const struct { const char* server; const char* tag; int code; } cases[] = {
        {"/CTX/SRV/DEVICE/PROPERTY", "Keyed", 0},
        {"/CTX/SRV", "Keyed", 0},
        {"/ctx/srv/device", "Keyed", 0},  // keys compare without regard to case
        {"/CTX/OTHER/DEVICE", "Keyed", 62},
        {"/CTX/SRVX/DEVICE", "Keyed", 62},
        {"/CTX", "Keyed", 62},  // no server part: only a structure for any server answers
        {"", "Keyed", 0},
        {"/CTX/OTHER/DEVICE", "Open", 0},
        {"/CTX", "Open", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memberOf(519, 0, c.server, c.tag).code, c.code) << c.server << " " << c.tag;
    const Member y = memberOf(519, 1, "/CTX/SRV/DEVICE", "Keyed");
    EXPECT_EQ(y.format, 513);
    EXPECT_EQ(y.offset, 4);
}

TEST_F(Registry, CarriedSizes)
{
    ASSERT_EQ(AddFieldToStruct("Carried", 0, 1, 515, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("Carried", 8, 1, 512, "b"), 0);
    // The size given at sealing is the one reported: 24, not the 16 at which the last field ends.
    ASSERT_EQ(SealTaggedStruct("Carried", 24, 1), 0);
    // The large sizes equal the header plus one byte for each element of the standard capacity: 96
    // + 4096 = 4192 for SPECTRUM, 188 + 500000 for IMAGE and 244 + 1048576 for GSPECTRUM. Negative
    // results are refusal codes with the sign turned, so a caller must test the sign before using
    // the size.
    const struct { const char* name; int size; } cases[] = {
        {"SPECTRUM", 4192},   {"ASPECTRUM", 4192}, {"IMAGE", 500188},  {"AIMAGE", 500188},
        {"GSPECTRUM", 1048820}, {"STRING", 128},   {"KEYVALUE", 128},  {"STRUCT", -2},
        {"HISTORY", -2},      {"double", 8},       {"NAME64", 64},     {"MDA", 1},
        {"float.SPECTRUM", 4}, {"Carried", 24},    {"NotRegistered", -62},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getCarriedFormatSize(c.name), c.size) << c.name;
    EXPECT_EQ(GetFormatTypeSize(540), 16480);  // the native record, unlike the carried size
    EXPECT_EQ(getCarriedFormatSize(nullptr), -62);
}

} // namespace
