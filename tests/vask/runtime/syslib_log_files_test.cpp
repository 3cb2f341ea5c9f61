/*
 * Checks how files in the log directory are read, written, measured and scanned, and how the log
 * path itself is set and applied. The fixture puts fec.log and its backup fec.bak in place before
 * each test, so the expected texts follow from those two short contents. Calls answer 0 or a
 * positive code, except the length call, which returns a size or a negated code. The level given
 * to SetLogFileAllowScan decides which names the read calls accept.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "runtime_fixture.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

namespace {

namespace fs = std::filesystem;

class LogFiles : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        fixFecRepository();
        put("fec.log", "new part\n");
        put("fec.bak", "old part\n");
    }

    void put(const char* name, const std::string& text) const { std::ofstream(logs / name) << text; }
};

TEST_F(LogFiles, ReadingTheLogTakesTheHeadFromItsBackup)
{
    char buffer[64];
    // Both parts are 9 bytes long, so 64 bytes hold them all. With room for 12, fec.log takes 9
    // and the last 3 bytes of the backup go in front; with room for 4, only the end of fec.log is
    // left. A buffer filled to the brim has no terminating zero, hence the comparisons by length.
    ASSERT_EQ(readFecLogFile("fec.log", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "old part\nnew part\n");
    ASSERT_EQ(readFecLogFile("fec.log", buffer, 12), 0);
    EXPECT_EQ(std::string(buffer, 12), "rt\nnew part\n");
    ASSERT_EQ(readFecLogFile("fec.log", buffer, 4), 0);
    EXPECT_EQ(std::string(buffer, 4), "art\n");
    EXPECT_EQ(readFecLogFile("missing.log", buffer, sizeof buffer), 42);
    // An empty file with no backup gives the same 42 as a missing one.
    put("empty.log", "");
    EXPECT_EQ(readFecLogFile("empty.log", buffer, sizeof buffer), 42);
    EXPECT_EQ(readFecLogFile(nullptr, buffer, sizeof buffer), 42);
    EXPECT_EQ(readFecLogFile("fec.log", buffer, 0), 23);
}

TEST_F(LogFiles, WritingKeepsThePreviousFileAsBackup)
{
    // The old fec.log becomes fec.bak, and the earlier backup text is lost: only one generation is
    // kept.
    ASSERT_EQ(writeFecLogFile("fec.log", "replaced\n", 9), 0);
    EXPECT_EQ(logText("fec.log"), "replaced\n");
    EXPECT_EQ(logText("fec.bak"), "new part\n");
    EXPECT_EQ(writeFecLogFile("fec.log", "x", 0), 23);
    EXPECT_EQ(writeFecLogFile(nullptr, "x", 1), 42);

    ASSERT_EQ(writeFecFile("settings.ini", "a=1\n", 4), 0);
    char buffer[16] = {};
    // The size goes in as the room in the buffer and comes back as the bytes read: 16 becomes 4. A
    // room of 2 is no error, it just cuts the content.
    int size = sizeof buffer;
    ASSERT_EQ(readFecFile("settings.ini", buffer, &size), 0);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(std::string(buffer, 4), "a=1\n");
    size = 2;
    ASSERT_EQ(readFecFile("settings.ini", buffer, &size), 0);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(readFecFile("none.ini", buffer, &size), 42);
    EXPECT_EQ(readFecFile("settings.ini", nullptr, &size), 20);

    time_t modified = 0;
    EXPECT_EQ(getFecLogFileLength("settings.ini", &modified), 4);
    EXPECT_GT(modified, 0);
    // The same missing file gives 42 when read but -21 here, so the two codes are not
    // interchangeable.
    EXPECT_EQ(getFecLogFileLength("none.ini", nullptr), -21);
}

// Names that could leave the log directory, at scan levels 1 and 2.
TEST_F(LogFiles, NamesOutsideTheLogDirectoryAreRefused)
{
    const fs::path outside = root / "outside.log";
    std::ofstream(outside) << "secret\n";
    const std::string absolute = outside.string();
    char buffer[64] = {};
    int size = sizeof buffer;
    SetLogFileAllowScan(1);
    // The check goes by the form of the name, not by where it ends up: "./fec.log" is refused
    // although it names a file inside the directory, and a backslash path is refused too.
    for (const char* name : {"../outside.log", "sub/../../outside.log", absolute.c_str(), "./fec.log", "..\\outside.log"}) {
        EXPECT_EQ(readFecLogFile(name, buffer, sizeof buffer), 105) << name;
        EXPECT_EQ(readFecFile(name, buffer, &size), 105) << name;
        EXPECT_EQ(writeFecFile(name, "x", 1), 105) << name;
        EXPECT_EQ(writeFecLogFile(name, "x", 1), 105) << name;
        EXPECT_EQ(getFecLogFileLength(name, nullptr), -105) << name;
    }
    int count = 4;
    char items[4][64];
    EXPECT_EQ(scanFecLogFiles("..", "", items, 548, &count, 0), 105);
    EXPECT_EQ(vasktest::readFile(outside), "secret\n");
    // Names that only look alike stay inside.
    EXPECT_EQ(writeFecFile("a..b.log", "x", 1), 0);

    // Level 2 reads any file, but writes still stay inside.
    SetLogFileAllowScan(2);
    EXPECT_EQ(readFecLogFile(absolute.c_str(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "secret\n");
    EXPECT_EQ(getFecLogFileLength("../outside.log", nullptr), 7);
    EXPECT_EQ(writeFecFile(absolute.c_str(), "x", 1), 105);
    EXPECT_EQ(writeFecLogFile("../outside.log", "x", 1), 105);
    EXPECT_EQ(vasktest::readFile(outside), "secret\n");
}

TEST_F(LogFiles, ScanListsLogLikeFiles)
{
    put("notes.txt", "12345");
    put("fec.log~", "tmp");
    put("image.png", "x");
    put("data.CSV", "abc");
    char names[8][64] = {};
    int count = 8;
    ASSERT_EQ(scanFecLogFiles("", "", names, 548, &count, 0), 0);
    // A set, because the order in which a directory is listed is not fixed. The backup, the name
    // ending in a tilde and the image are left out, while .CSV passes in upper case.
    std::set<std::string> listed;
    for (int i = 0; i < count; ++i)
        listed.insert(std::string(names[i], strnlen(names[i], 64)));
    EXPECT_EQ(listed, (std::set<std::string>{"fec.log", "notes.txt", "data.CSV"}));

    struct Item {
        char name[64];
        std::int32_t size;
    } items[6] = {};
    // The scan fills raw records of a 64-byte name and a 4-byte size, so padding in this struct
    // would shift each item after the first.
    static_assert(sizeof(Item) == 68, "NAME64I");
    count = 6;
    ASSERT_EQ(scanFecLogFiles(nullptr, "", nullptr, 549, &count, 0), 20);
    ASSERT_EQ(scanFecLogFiles(logs.c_str(), "", items, 516, &count, 0), 2);
    SetLogFileAllowScan(2);
    // The last argument is the index at which filling starts. The count that comes back includes
    // the skipped slot: 1 + 3 files = 4.
    ASSERT_EQ(scanFecLogFiles(logs.c_str(), "L/", items, 549, &count, 1), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(items[0].name[0], '\0');  // filling starts at index 1
    for (int i = 1; i < count; ++i) {
        const std::string name(items[i].name, strnlen(items[i].name, 64));
        // The second scan argument is put in front of each name, so its two characters must come
        // off again before the file can be found on disk.
        ASSERT_EQ(name.rfind("L/", 0), 0u) << name;
        EXPECT_EQ(items[i].size, static_cast<std::int32_t>(fs::file_size(logs / name.substr(2)))) << name;
    }
    EXPECT_EQ(scanFecLogFiles((root / "nothing").c_str(), "", items, 549, &count, 0), 42);
}

TEST_F(LogFiles, LogPathSettings)
{
    char name[64] = "fec.log";
    applyFecLogPath(name, sizeof name);
    EXPECT_EQ(std::string(name), logs.string() + "/fec.log");
    char absolute[64] = "/abs/x.log";
    applyFecLogPath(absolute, sizeof absolute);
    EXPECT_STREQ(absolute, "/abs/x.log");
    // Twelve bytes cannot hold the directory plus the name, so the name stays as it was instead of
    // being cut.
    char tight[12] = "fec.log";
    applyFecLogPath(tight, sizeof tight);
    EXPECT_STREQ(tight, "fec.log");

    EXPECT_EQ(SetFecLogPath(std::string(128, 'p').c_str()), 26);
    EXPECT_EQ(SetFecLogPath("/var/log/fec"), 0);
    EXPECT_STREQ(GetFecLogPath(), "/var/log/fec/");
    // Null clears the path and is no error; a relative name then gets "./" in front.
    EXPECT_EQ(SetFecLogPath(nullptr), 0);
    EXPECT_STREQ(GetFecLogPath(), "");
    char relative[64] = "fec.log";
    applyFecLogPath(relative, sizeof relative);
    EXPECT_STREQ(relative, "./fec.log");
}

} // namespace
