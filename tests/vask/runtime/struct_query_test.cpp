/*
 * Exercises the queries that read the structure registry back: the format answer row by row, the
 * list of registered names, and the dump and flush that tell system entries from user-defined
 * ones. Each test fills the registry, then passes a caller-owned buffer and a capacity that is
 * both input and output, and checks the bytes written as well as the code. Tests that need system
 * entries add them first, call markStructRegistry, and only then add the user-defined ones,
 * because the mark divides the list by age.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "registry_fixture.h"
#include "vask/swaplib.h"
#include "vask/ttycmd.h"

namespace {

// Both numbers are held as double so that the 8-byte and the 4-byte answers can be compared with
// the same literals; a 32-bit integer fits a double exactly.
struct Row {
    std::string name;
    double count;
    double format;
};

// Reads rows of a NAME64DBLDBL (557), NAME16INTINT (554) or INTINT (527) answer.
std::vector<Row> readRows(const std::vector<char>& bytes, int replyFormat, int rows)
{
    // The width is the name plus two numbers: 64 + 2 * 8 = 80, 16 + 2 * 4 = 24, and 0 + 2 * 4 = 8.
    // Any other reply format would be read as 527.
    const int width = replyFormat == 557 ? 80 : replyFormat == 554 ? 24 : 8;
    const int nameWidth = replyFormat == 557 ? 64 : replyFormat == 554 ? 16 : 0;
    std::vector<Row> out;
    for (int r = 0; r < rows; ++r) {
        const char* row = bytes.data() + r * width;
        // A name that fills its field has no terminator, so the length is bounded by the field.
        // For 527 the bound is 0 and the name comes out empty.
        Row read{std::string(row, strnlen(row, static_cast<std::size_t>(nameWidth))), 0, 0};
        if (replyFormat == 557) {
            std::memcpy(&read.count, row + 64, 8);
            std::memcpy(&read.format, row + 72, 8);
        } else {
            std::int32_t numbers[2];
            std::memcpy(numbers, row + nameWidth, 8);
            read.count = numbers[0];
            read.format = numbers[1];
        }
        out.push_back(read);
    }
    return out;
}

TEST_F(Registry, FormatAnswerInEveryReplyFormat)
{
    defineThreeFields("QueryMe");
    // The last row of each answer sums up the structure under its own tag; its 14 is the packed
    // size 4 + 2 + 8 of the three fields.
    const struct { int format; std::vector<Row> rows; } cases[] = {
        {557, {{"first", 1, 515}, {"second", 1, 513}, {"third", 1, 512}, {"QueryMe", 14, 767}}},
        {554, {{"first", 1, 515}, {"second", 1, 513}, {"third", 1, 512}, {"QueryMe", 14, 767}}},
        {527, {{"", 1, 515}, {"", 1, 513}, {"", 1, 512}, {"", 14, 767}}},
    };
    for (const auto& c : cases) {
        // Ten rows of the widest layout filled with a pattern, so that a write beyond the four
        // expected rows shows up in every format.
        std::vector<char> bytes(10 * 80, '\x55');
        int capacity = 10;
        ASSERT_EQ(queryStructFormat("QueryMe", bytes.data(), c.format, &capacity), 0) << c.format;
        EXPECT_EQ(capacity, 4);
        const std::vector<Row> rows = readRows(bytes, c.format, 4);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].name, c.rows[i].name) << c.format << " row " << i;
            EXPECT_EQ(rows[i].count, c.rows[i].count) << c.format << " row " << i;
            EXPECT_EQ(rows[i].format, c.rows[i].format) << c.format << " row " << i;
        }
        const int width = c.format == 557 ? 80 : c.format == 554 ? 24 : 8;
        EXPECT_EQ(bytes[4 * width], '\x55') << c.format;  // nothing past the answer
    }
    std::vector<char> bytes(4 * 80);
    int capacity = 4;
    // GetStructFormat takes no reply format and answers in the 557 layout, here into a buffer of
    // exactly 4 * 80 bytes.
    ASSERT_EQ(GetStructFormat("QueryMe", bytes.data(), &capacity), 0);
    EXPECT_EQ(readRows(bytes, 557, 4)[3].name, "QueryMe");
}

TEST_F(Registry, FormatAnswerRefusals)
{
    defineThreeFields("QueryMe");
    std::vector<char> bytes(4 * 80, '\x55');
    int capacity = 3;  // one row short
    // Three fields and the closing row need four rows. Code 25 reports the needed number through
    // capacity and writes no partial answer, so a caller can enlarge the buffer and ask again.
    EXPECT_EQ(queryStructFormat("QueryMe", bytes.data(), 557, &capacity), 25);
    EXPECT_EQ(capacity, 4);
    EXPECT_EQ(bytes, std::vector<char>(4 * 80, '\x55'));

    const struct { const char* tag; int format; int capacity; int code; } cases[] = {
        {"QueryMe", 557, 0, 23}, {"QueryMe", 557, -1, 23}, {"Unknown", 557, 4, 62},
        {"QueryMe", 548, 4, 2},  {nullptr, 557, 4, 62},
    };
    // Unlike code 25, these refusals leave the capacity as the caller set it.
    for (const auto& c : cases) {
        int cap = c.capacity;
        EXPECT_EQ(queryStructFormat(c.tag, bytes.data(), c.format, &cap), c.code) << c.code;
        EXPECT_EQ(cap, c.capacity);
    }
    EXPECT_EQ(bytes, std::vector<char>(4 * 80, '\x55'));
    EXPECT_EQ(queryStructFormat("QueryMe", bytes.data(), 557, nullptr), 20);
    capacity = 4;
    EXPECT_EQ(queryStructFormat("QueryMe", nullptr, 557, &capacity), 20);
}

TEST_F(Registry, FormatAnswerOfNestedAndVariableFields)
{
    ASSERT_EQ(AddFieldToStruct("Inner", 0, 2, 515, "pair"), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", 0, 3, 519, "<Inner>inner"), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", 24, 5, 569, "text"), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", 64, 1, 540, "spectrum"), 0);
    std::vector<char> bytes(4 * 24);
    int capacity = 4;
    ASSERT_EQ(queryStructFormat("Outer", bytes.data(), 554, &capacity), 0);
    const std::vector<Row> rows = readRows(bytes, 554, 4);
    // The answer puts the nested tag back in front of the field name, although the registry keeps
    // the two apart.
    EXPECT_EQ(rows[0].name, "<Inner>inner");
    EXPECT_EQ(rows[0].format, 519);
    EXPECT_EQ(rows[1].name, "text");
    EXPECT_EQ(rows[2].name, "spectrum");
    // Elements: 3 nested records of 8, 5 STRING of 8, one whole SPECTRUM record.
    EXPECT_EQ(rows[3].count, 3 * 8 + 5 * 8 + 16480);
}

TEST_F(Registry, NameListInSlots)
{
    ASSERT_EQ(AddFieldToStruct("System", 0, 1, 515, "x"), 0);
    markStructRegistry();
    ASSERT_EQ(AddFieldToStruct("TwelveChars1", 0, 1, 515, "x"), 0);
    ASSERT_EQ(AddFieldToStruct("Brief", 0, 1, 515, "x"), 0);
    ASSERT_EQ(addKeyToStruct(findstruct("TwelveChars1"), "/CTX/SRV"), 0);

    char slots[3][8];
    // The filler shows that the third slot, for which there is no name, is cleared and not merely
    // skipped.
    std::memset(slots, 'x', sizeof slots);
    int capacity = 3;
    ASSERT_EQ(getRegisteredStructNames(slots, &capacity, 520, 0, 0), 0);
    EXPECT_EQ(capacity, 2);  // user-defined only, newest first
    // A slot holds eight characters and need not be terminated: "Brief" is padded with three
    // zeros, "TwelveChars1" is cut to "TwelveCh". Hence the comparison by length.
    EXPECT_EQ(std::string(slots[0], 8), std::string("Brief\0\0\0", 8));
    EXPECT_EQ(std::string(slots[1], 8), "TwelveCh");
    EXPECT_EQ(std::string(slots[2], 8), std::string(8, '\0'));

    char wide[4][32] = {};
    capacity = 4;
    // The fourth argument puts the key in front of the tag, and the last one adds the system
    // entries to the list.
    ASSERT_EQ(getRegisteredStructNames(wide, &capacity, 525, 1, 1), 0);
    EXPECT_EQ(capacity, 3);
    EXPECT_STREQ(wide[1], "/CTX/SRVTwelveChars1");
    EXPECT_STREQ(wide[2], "System");

    capacity = 1;  // the walk stops at the capacity
    // Three names would qualify, yet a short capacity is no error here, in contrast to the format
    // query.
    ASSERT_EQ(getRegisteredStructNames(wide, &capacity, 525, 0, 1), 0);
    EXPECT_EQ(capacity, 1);

    capacity = 0;  // without a buffer: a count
    ASSERT_EQ(getRegisteredStructNames(nullptr, &capacity, 0, 0, 1), 0);
    EXPECT_EQ(capacity, 3);
    ASSERT_EQ(getRegisteredStructNames(nullptr, &capacity, 0, 0, 0), 0);
    EXPECT_EQ(capacity, 2);

    capacity = 4;
    EXPECT_EQ(getRegisteredStructNames(wide, &capacity, 516, 0, 0), 2);  // char
    EXPECT_EQ(getRegisteredStructNames(wide, &capacity, 515, 0, 0), 2);
    EXPECT_EQ(getRegisteredStructNames(wide, nullptr, 525, 0, 0), 20);
}

TEST_F(Registry, FlushKeepsTheSystemStructures)
{
    ASSERT_EQ(AddFieldToStruct("SysOne", 0, 1, 515, "x"), 0);
    ASSERT_EQ(AddFieldToStruct("SysTwo", 0, 1, 515, "x"), 0);
    markStructRegistry();
    ASSERT_EQ(AddFieldToStruct("AppOne", 0, 1, 515, "x"), 0);
    ASSERT_EQ(AddFieldToStruct("AppTwo", 0, 1, 515, "x"), 0);
    ASSERT_EQ(addKeyToStruct(findstruct("AppTwo"), "/C/S"), 0);

    // Console lines reach standard output in the foreground, each followed by the prompt.
    foregroundTTY = 1;
    testing::internal::CaptureStdout();
    dumpRegisteredStrucures();
    // User-defined entries come first, then the system ones, each group newest first. An entry
    // with a key shows it in place of "(local)".
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "structure registry : user-defined structures\n>"
              "  /C/S :           AppTwo\n>"
              "  (local) :           AppOne\n>"
              "structure registry : system-defined structures\n>"
              "  (system) :           SysTwo\n>"
              "  (system) :           SysOne\n>");
    foregroundTTY = 0;

    flushStructCache();
    EXPECT_EQ(findstruct("AppOne"), nullptr);
    EXPECT_EQ(findstruct("AppTwo"), nullptr);
    EXPECT_NE(findstruct("SysOne"), nullptr);
    // New entries are linked in at the head, so dropping all those in front of the mark leaves the
    // marked entry as the head.
    EXPECT_EQ(structList, structHdrMark);
    int capacity = 0;
    ASSERT_EQ(getRegisteredStructNames(nullptr, &capacity, 0, 0, 1), 0);
    EXPECT_EQ(capacity, 2);

    // With argument 1 the system entries go as well, and the mark must be cleared with them or it
    // would point to a removed entry.
    freeStructList(1);
    EXPECT_EQ(structList, nullptr);
    EXPECT_EQ(structHdrMark, nullptr);
}

} // namespace
