/*
 * Checks the CSV helpers from the bottom up: finding and cutting cells in a line, converting cells
 * to and from typed memory, then reading and writing whole files through a descriptor. The file
 * tests mostly share the global rowDb, whose columns map header names to offsets in Row. A read
 * leaves the row count in the descriptor and hands the rows back through the holder, which the
 * test frees. Because the descriptor outlives a test, the fixture resets its count, records and
 * flags before the next one.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime_fixture.h"
#include "vask/csvlib_text.h"
#include "vask/dbtools.h"
#include "vask/srvdbase.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

// The record that rowColumns describes by offset; a change of member type or array size has to be
// matched by the format and count in that table.
struct Row {
    char name[16];
    std::int32_t value;
    std::int32_t flags[2];
    double level;
};

// Here 516 goes with text, 515 with 32-bit integers, 545 with booleans and 512 with doubles; the
// number after it is the element count, or the characters for text. The second string is the
// default for a column the header lacks, so a file without LEVEL gives 1.5.
CsvColumn rowColumns[] = {
    {"FEC_NAME", "", -1, 516, 16, offsetof(Row, name), nullptr, 0},
    {"VALUE", "", -1, 515, 1, offsetof(Row, value), nullptr, 0},
    {"FLAGS", "FALSE FALSE", -1, 545, 2, offsetof(Row, flags), nullptr, 0},
    {"LEVEL", "1.5", -1, 512, 1, offsetof(Row, level), nullptr, 0},
};
CsvDb rowDb = {rowColumns, 4, 0, csvStdInit, csvStdIterator, csvStdExit, 0, nullptr, sizeof(Row), 0};

class CsvFiles : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        rowDb.numRecords = 0;  // a fresh descriptor for each test of this program
        rowDb.records = nullptr;
        rowDb.flags = 0;
    }

    void write(const char* name, const std::string& text) const
    {
        std::ofstream(home / name) << text;
    }

    // The trailing slash lets a file name be appended directly, as the GetDataBaseSize calls do.
    std::string directory() const { return home.string() + "/"; }
};

TEST(CsvCells, HeaderColumnsMatchAnySpellingButQuotedOnes)
{
    // A blank in the header matches an underscore or a blank in the wanted name, but it cannot be
    // left out: FECNAME does not find "Fec Name".
    const char header[] = "Fec Name, IP_ADDR,\"quoted\"";
    const struct { const char* column; int position; } cases[] = {
        {"FEC_NAME", 0}, {"FEC NAME", 0}, {"FECNAME", -1}, {"IP_ADDR", 1}, {"ip addr", 1},
        {"quoted", -1}, {"QUOTED", -1}, {"missing", -1}};
    for (const auto& c : cases) {
        char copy[sizeof header];
        // findcol takes a writable buffer, so a fresh copy keeps one case from depending on the
        // call before it.
        std::memcpy(copy, header, sizeof header);
        EXPECT_EQ(findcol(copy, c.column), c.position) << c.column;
    }
    // The reverse is allowed: the header may drop the underscore of the wanted name.
    char copy[] = "FECNAME,x";
    EXPECT_EQ(findcol(copy, "FEC_NAME"), 0);
    // A quoted field matches nothing yet still takes up a position, so c stays at 2.
    char third[] = "a,\"quoted\",c";
    EXPECT_EQ(findcol(third, "C"), 2);
}

TEST(CsvCells, CellsAreTrimmedAndQuotesKeepCommas)
{
    // The empty first field counts as position 0, and the line end is not part of the last name.
    char header[] = ",a\n";
    EXPECT_EQ(findcol(header, "A"), 1);
    const char* line = "A,\"B,C\", D ";
    EXPECT_STREQ(colptr(0, line), "A");
    EXPECT_STREQ(colptr(1, line), "B,C");
    EXPECT_STREQ(colptr(2, line), "D");
    // colptr gives an empty string past the last cell, where getColumnStr reports 50, so colptr
    // cannot tell a missing cell from an empty one.
    EXPECT_STREQ(colptr(3, line), "");
    char cell[8];
    EXPECT_EQ(getColumnStr(3, line, cell, sizeof cell), 50);
    EXPECT_EQ(getColumnStr(1, "a,\"open", cell, sizeof cell), 59);
    EXPECT_EQ(getColumnStr(0, nullptr, cell, sizeof cell), 20);
    EXPECT_EQ(getColumnStr(1, "x,", cell, sizeof cell), 0);
    EXPECT_STREQ(cell, "");
    // A cell of exactly the capacity fills it without terminator; a longer one is cut.
    char exact[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(getColumnStr(0, "abcd", exact, 4), 0);
    EXPECT_EQ(std::string(exact, 4), "abcd");
    EXPECT_EQ(csvColumnCorrection, 0);
    EXPECT_EQ(getColumnStr(0, "abcdef", exact, 4), 0);
    EXPECT_EQ(std::string(exact, 4), "abcd");
    // The cut is reported through this global while the call itself returns 0: four characters
    // into four leave it 0, six into four set it to 26.
    EXPECT_EQ(csvColumnCorrection, 26);
    // The comparison ignores case but takes the whole cell, so "b" does not match as a prefix of
    // "B,C".
    EXPECT_EQ(csvnamcmp("b,c", line, 1, 16), 0);
    EXPECT_NE(csvnamcmp("b", line, 1, 16), 0);
    EXPECT_EQ(csvnamcmp(nullptr, nullptr, 0, 4), 0);
    EXPECT_EQ(csvnamcmp("a", line, -1, 4), -1);
}

TEST(CsvValues, CellsConvertByFormat)
{
    std::int32_t integer = 0;
    // The prefix picks the base: 0x10 is 16 and 010 is octal, hence 8.
    EXPECT_EQ(csvAssignValue(&integer, 515, 1, "0x10"), 0);
    EXPECT_EQ(integer, 16);
    EXPECT_EQ(csvAssignValue(&integer, 515, 1, "010"), 0);
    EXPECT_EQ(integer, 8);
    EXPECT_EQ(csvAssignValue(&integer, 515, 1, ""), 0);
    EXPECT_EQ(integer, 0);
    // Starting from 7 shows that both outcomes are really stored: -1 for true, 0 for anything
    // else.
    std::int32_t flags[2] = {7, 7};
    EXPECT_EQ(csvAssignValue(flags, 545, 1, "yes"), 0);
    EXPECT_EQ(flags[0], -1);
    EXPECT_EQ(csvAssignValue(flags, 545, 2, "TRUE FALSE"), 0);
    EXPECT_EQ(flags[0], -1);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(csvAssignValue(flags, 545, 1, "on"), 0);  // cells know only TRUE and YES
    EXPECT_EQ(flags[0], 0);
    std::int16_t shorts[3] = {};
    EXPECT_EQ(csvAssignValue(shorts, 513, 3, "1  -2 3"), 0);
    EXPECT_EQ(shorts[1], -2);
    EXPECT_EQ(shorts[2], 3);
    unsigned char bytes[2] = {};
    // The count is in hex digits here, 4 for two bytes, whereas csvGetValue below counts bytes and
    // takes 2 for the same data.
    EXPECT_EQ(csvAssignValue(bytes, 514, 4, "0A0b"), 0);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0x0B);
    char text[4];
    EXPECT_EQ(csvAssignValue(text, 516, 4, "toolong"), 0);
    // Text that fills the field has no terminator, so it is compared by length.
    EXPECT_EQ(std::string(text, 4), "tool");
    EXPECT_EQ(csvAssignValue(&integer, 519, 1, "1"), 2);
    EXPECT_EQ(csvAssignValue(&integer, 515, 1, nullptr), 20);
    // A null target is accepted and reported as success, unlike null text, which gives 20.
    EXPECT_EQ(csvAssignValue(nullptr, 515, 1, "1"), 0);

    char out[320];
    EXPECT_EQ(csvGetValue(flags, 545, 2, out), 0);
    EXPECT_STREQ(out, "FALSE FALSE");
    flags[1] = -1;
    EXPECT_EQ(csvGetValue(flags, 545, 2, out), 0);
    EXPECT_STREQ(out, "FALSE TRUE");
    EXPECT_EQ(csvGetValue(bytes, 514, 2, out), 0);
    EXPECT_STREQ(out, "0A0B");
    const std::int32_t many[100] = {};
    EXPECT_EQ(csvGetValue(many, 515, 100, out), 0);
    EXPECT_LE(std::strlen(out), 243u);  // the rest is dropped past 240 characters
}

TEST(CsvValues, BooleansMarshalledAsBytesButNotInTheInternalFile)
{
    SetMarshallBooleanAsByte(-1);
    unsigned char narrow[4] = {9, 9, 9, 9};
    EXPECT_EQ(csvAssignValue(narrow, 545, 2, "TRUE YES"), 0);
    // As a byte, true is 1 and not -1; the 9 left in the third byte shows that two values take two
    // bytes.
    EXPECT_EQ(narrow[0], 1);
    EXPECT_EQ(narrow[1], 1);
    EXPECT_EQ(narrow[2], 9);
    std::int32_t wide = 0;
    // The last argument marks the internal descriptor, which keeps the 32-bit form with -1
    // although the byte setting is on.
    EXPECT_EQ(_csvAssignValue(&wide, 545, 1, "TRUE", isInternalCsvDb(&csvHstMfDb)), 0);
    EXPECT_EQ(wide, -1);
    // The setting is global and would change how later tests store booleans.
    SetMarshallBooleanAsByte(0);
}

TEST(CsvText, HexAndBooleanHelpers)
{
    const char text[] = "abc";
    unsigned char bytes[3] = {0xFF, 0xFF, 0xFF};
    HexToBytes(text, bytes, 6);  // padded on the left: 000abc
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x0A);
    EXPECT_EQ(bytes[2], 0xBC);
    EXPECT_STREQ(text, "abc");
    // The 0x prefix is not counted in the 4 digits. The third byte keeps 0xBC from the call
    // before, which is why the next check expects 1F2EBC.
    HexToBytes("0x1F2e", bytes, 4);
    EXPECT_EQ(bytes[0], 0x1F);
    EXPECT_EQ(bytes[1], 0x2E);
    char hex[7];
    BytesToHex(bytes, hex, 3);
    EXPECT_STREQ(hex, "1F2EBC");
    EXPECT_EQ(HexToDec("1F"), 31u);
    // Lower-case digits end the number: "1f" stops after the 1.
    EXPECT_EQ(HexToDec("1f"), 1u);
    // Unlike the cell conversion, strtobool accepts "on", and its true is 1, not -1.
    EXPECT_EQ(strtobool("on"), 1);
    EXPECT_EQ(strtobool("Yes"), 1);
    EXPECT_EQ(strtobool("TRUEISH"), 0);
    EXPECT_EQ(strtobool(nullptr), 0);
    char padded[8] = " ab  ";
    strntrm(padded, 8);
    EXPECT_STREQ(padded, "ab");
    EXPECT_EQ(strntrm(nullptr, 4), nullptr);
}

TEST_F(CsvFiles, ReadsRowsByHeaderWithCommentsDefaultsAndCellErrors)
{
    write("rows.csv",
          "# comment\n"
          "Value, Fec Name ,\"FLAGS\"\n"
          "; another comment\n"
          "0x10,alpha,TRUE\n"
          "\n"
          "2,\"beta, gamma\"\n"
          "3,\"open\n");
    // A null holder has csvReadFile supply the row array, which the test must free.
    void* holder = nullptr;
    ASSERT_EQ(csvReadFile(directory().c_str(), "rows.csv", &rowDb, &holder), 0);
    ASSERT_EQ(rowDb.numRecords, 3);
    const Row* rows = static_cast<Row*>(holder);
    EXPECT_STREQ(rows[0].name, "alpha");
    EXPECT_EQ(rows[0].value, 16);
    EXPECT_EQ(rows[0].flags[0], 0);  // a quoted header field names no column: the default
    EXPECT_EQ(rows[0].level, 1.5);
    EXPECT_STREQ(rows[1].name, "beta, gamma");
    EXPECT_EQ(rows[2].value, 3);  // the unterminated quote spoils only its own cell
    EXPECT_STREQ(rows[2].name, "");
    // A bad cell does not fail the read, so the log is where it shows.
    EXPECT_NE(logText("fec.log").find("file rows.csv (column FEC_NAME entry 0) : "), std::string::npos);
    // The descriptor is idle again: its targets are offsets.
    EXPECT_EQ(rowColumns[1].target, static_cast<std::intptr_t>(offsetof(Row, value)));
    std::free(holder);
}

TEST_F(CsvFiles, HeaderWithoutKnownColumnFailsAndCommentsOnlyHaveNoRecords)
{
    write("none.csv", "OTHER,COLUMNS\n1,2\n");
    void* holder = nullptr;
    EXPECT_EQ(csvReadFile(directory().c_str(), "none.csv", &rowDb, &holder), 78);
    EXPECT_EQ(rowDb.numRecords, 0);
    EXPECT_EQ(holder, nullptr);
    EXPECT_NE(logText("fec.log").find("csvReadFile none.csv : "), std::string::npos);
    EXPECT_EQ(rowColumns[1].target, static_cast<std::intptr_t>(offsetof(Row, value)));

    write("empty.csv", "# nothing\n\n% here\n");
    EXPECT_EQ(GetDataBaseSize((directory() + "empty.csv").c_str()), 0);
    EXPECT_NE(logText("fec.log").find("found, but has no contents"), std::string::npos);
    write("header.csv", "VALUE\n");
    EXPECT_EQ(GetDataBaseSize((directory() + "header.csv").c_str()), 0);
    // GetDataBaseSize returns a count, so an error comes back negated: -42 here for the 42 that
    // csvReadFile gives for an absent file.
    EXPECT_EQ(GetDataBaseSize((directory() + "absent.csv").c_str()), -42);
    EXPECT_EQ(GetDataBaseSize(""), -20);
    EXPECT_EQ(csvReadFile(directory().c_str(), "absent.csv", &rowDb, &holder), 42);
    EXPECT_EQ(logText("fec.log").find("absent.csv"), std::string::npos);  // silent
    EXPECT_EQ(rowColumns[1].target, static_cast<std::intptr_t>(offsetof(Row, value)));
    EXPECT_EQ(csvReadFile(directory().c_str(), nullptr, &rowDb, &holder), 20);
}

TEST_F(CsvFiles, WrittenFileReadsBackEqual)
{
    // True is written as -1 because that is what reading gives back, and 2.5 and 0.25 are exact in
    // binary, so the levels can be compared with ==.
    Row written[2] = {{"one", 1, {-1, 0}, 2.5}, {"two", -7, {0, -1}, 0.25}};
    rowDb.records = written;
    rowDb.numRecords = 2;
    ASSERT_EQ(csvWriteFile(directory().c_str(), "out.csv", &rowDb), 0);
    const std::string text = vasktest::readFile(home / "out.csv");
    EXPECT_EQ(text, "FEC_NAME,VALUE,FLAGS,LEVEL\none,1,TRUE FALSE,2.5\ntwo,-7,FALSE TRUE,0.25\n");
    void* holder = nullptr;
    // Cleared so that the 2 checked below has to come from the file.
    rowDb.numRecords = 0;
    ASSERT_EQ(csvReadFile(directory().c_str(), "out.csv", &rowDb, &holder), 0);
    ASSERT_EQ(rowDb.numRecords, 2);
    const Row* read = static_cast<Row*>(holder);
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ(read[i].name, written[i].name);
        EXPECT_EQ(read[i].value, written[i].value);
        EXPECT_EQ(read[i].flags[0], written[i].flags[0]);
        EXPECT_EQ(read[i].flags[1], written[i].flags[1]);
        EXPECT_EQ(read[i].level, written[i].level);
    }
    std::free(holder);
    EXPECT_EQ(csvWriteFile("/nonexistent-dir/", "out.csv", &rowDb), 21);
}

// The server rewrites its files in place: a name of the file planted beside it (a hard link
// into a directory others write to) would have it write into a file that is not its own.
TEST_F(CsvFiles, AFileWithAnotherNameIsNotWrittenThrough)
{
    Row written[1] = {{"one", 1, {-1, 0}, 2.5}};
    rowDb.records = written;
    rowDb.numRecords = 1;
    const std::filesystem::path outside = home.parent_path() / "outside.csv";
    std::ofstream(outside) << "kept\n";
    std::filesystem::create_hard_link(outside, home / "out.csv");
    // The refusal has to come before the file is truncated, or the shared contents would already
    // be lost under both names.
    EXPECT_EQ(csvWriteFile(directory().c_str(), "out.csv", &rowDb), 21);
    EXPECT_EQ(vasktest::readFile(outside), "kept\n");
    // Without the other name the file is written as always.
    std::filesystem::remove(outside);
    ASSERT_EQ(csvWriteFile(directory().c_str(), "out.csv", &rowDb), 0);
    EXPECT_EQ(vasktest::readFile(home / "out.csv"), "FEC_NAME,VALUE,FLAGS,LEVEL\none,1,TRUE FALSE,2.5\n");
}

TEST_F(CsvFiles, ReloadIntoCallersArrayStoresNoMoreThanItHolds)
{
    // There is no spare room, so storing a third row would run past the allocation.
    Row* callers = static_cast<Row*>(std::calloc(2, sizeof(Row)));  // exactly two rows
    write("grow.csv", "FEC_NAME,VALUE\na,1\nb,2\n");
    void* holder = callers;
    ASSERT_EQ(csvReadFile(directory().c_str(), "grow.csv", &rowDb, &holder), 0);
    EXPECT_EQ(holder, callers);
    write("grow.csv", "FEC_NAME,VALUE\nx,10\ny,20\nz,30\n");
    // No argument states the capacity; the descriptor carries the count of 2 from the first read
    // into this one. The read still returns 0, and the dropped row z shows in the count and the
    // log.
    ASSERT_EQ(csvReadFile(directory().c_str(), "grow.csv", &rowDb, &holder), 0);
    EXPECT_EQ(holder, callers);
    EXPECT_EQ(rowDb.numRecords, 2);
    EXPECT_EQ(callers[0].value, 10);
    EXPECT_EQ(callers[1].value, 20);
    const std::string log = logText("fec.log");
    EXPECT_NE(log.find("re-load database file grow.csv requires more storage space"), std::string::npos);
    EXPECT_NE(log.find("database storage container was pre-allocated: memory overwrite ?"), std::string::npos);
    std::free(callers);
}

TEST_F(CsvFiles, OneRowFileFillsItsGlobalFromTheFirstRow)
{
    // The first line names no known column, so the search for the header goes on to "address"; the
    // second address is ignored. No holder is needed, as the value lands in csvSrvIPAddress.
    write("myaddr.csv", ",before the header\naddress\n127.0.0.1\n10.0.0.1\n");
    ASSERT_EQ(csvReadFile(directory().c_str(), "myaddr.csv", &csvSrvIPDb, nullptr), 0);
    EXPECT_STREQ(csvSrvIPAddress, "127.0.0.1");
    write("cache.csv", "FORMAT,SIZE,FIELD\nINT32,4,count\n");
    void* holder = nullptr;
    ASSERT_EQ(csvReadFile(directory().c_str(), "cache.csv", &csvStructCacheFileDb, &holder), 0);
    const auto* entry = static_cast<StructCacheFileEntry*>(holder);
    EXPECT_STREQ(entry->format, "INT32");
    EXPECT_EQ(entry->size, 4);
    EXPECT_STREQ(entry->field, "count");
    std::free(holder);
}

} // namespace
