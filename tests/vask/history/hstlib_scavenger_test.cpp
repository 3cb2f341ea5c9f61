// The disk scavenger's thread against a history home whose file system is always short of
// free blocks: the oldest "ar" files go first, then the oldest "ta" files, each older than
// 48 hours; nothing else is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "history/hstlib_internal.h"
#include "hstlib_fixture.h"
#include "vask/syslib_error_text.h"
#include "vask/syslib_thread.h"

namespace {

using Scavenger = HistoryServer;

// Sets access and modification time alike. utime follows symbolic links, so only regular files and
// the directory are aged with it.
void age(const std::filesystem::path& path, long seconds)
{
    const time_t then = std::time(nullptr) - seconds;
    const utimbuf times{then, then};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

TEST_F(Scavenger, TheOldestLongTermFilesGoArFirstNothingElse)
{
    constexpr long day = 86400;
    // The near misses: "data.ta.txt" holds "ta" but does not start with it, "tar261201.1b" has a
    // letter where the date belongs, and "ta261214.1b" is only one day old. The "pi" file shares
    // its date with an outdated "ta" file and is expected to go with it.
    const struct {
        const char* name;
        long age;
    } files[] = {{"ar261201.1b", 4 * day}, {"ar261202.1b", 3 * day}, {"ta261130.1b", 5 * day},
                 {"pi261130.1b", 5 * day}, {"ta261214.1b", day},      {"ts261101.1b", 9 * day},
                 {"td261101.1b", 9 * day}, {"data.ta.txt", 9 * day},  {"tar261201.1b", 9 * day}};
    for (const auto& f : files) {
        std::ofstream(hist / f.name) << "points";
        age(hist / f.name, f.age);
    }
    std::filesystem::create_directories(hist / "ar000000.1");
    // The link has an outdated file's name and a target nine days old, so a scavenger that
    // followed it would find it old enough. The check below uses symlink_status to look at the
    // link itself.
    std::filesystem::create_symlink(hist / "ts261101.1b", hist / "ta261001.1b");
    age(hist / "ar000000.1", 9 * day);
    minFreeDiskSpaceInBlocks = ~0ul;  // more than the file system has
    gScavengeFileTime = static_cast<long>(std::time(nullptr)) - 2 * day;
    gScavengeFiles = -1;
    doLtsScavenger();
    waitForScavenger();
    EXPECT_EQ(gScavengeFiles, 0);
    for (const char* gone : {"ar261201.1b", "ar261202.1b", "ta261130.1b", "pi261130.1b"})
        EXPECT_FALSE(exists(gone)) << gone;
    for (const char* kept : {"ta261214.1b", "ts261101.1b", "td261101.1b", "data.ta.txt", "tar261201.1b",
                             "ar000000.1", "ta261001.1b"})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(hist / kept))) << kept;
    const std::string log = fecLog();
    const std::size_t ar = log.find("HIST: remove file " + (hist / "ar261201.1b").string());
    // Needs no npos check of its own: npos is the largest size_t, so the comparison with ta would
    // fail.
    const std::size_t ar2 = log.find("HIST: remove file " + (hist / "ar261202.1b").string());
    const std::size_t ta = log.find("HIST: remove file " + (hist / "ta261130.1b").string());
    ASSERT_NE(ar, std::string::npos);
    ASSERT_NE(ta, std::string::npos);
    EXPECT_LT(ar, ar2);  // the oldest first
    EXPECT_LT(ar2, ta);  // "ar" before "ta"
    EXPECT_TRUE(logged("scavenger thread now active"));
}

TEST_F(Scavenger, OneScavengerAtATime)
{
    // Poses as a scavenger already running; the flag must stay untouched and no second thread may
    // log its start.
    gScavangerThreadBusy = -1;
    doLtsScavenger();
    EXPECT_EQ(gScavangerThreadBusy, -1);
    EXPECT_FALSE(logged("scavenger thread now active"));
    gScavangerThreadBusy = 0;
}

TEST(SystemErrorText, EachThreadHasItsOwnText)
{
    errno = ENOENT;
    // The pointer is kept while another thread fetches a different text. A buffer shared by both
    // would now read as the EACCES text, which the comparison with the earlier copy would show.
    const char* mine = SystemGetLastErrorString();
    const std::string before = mine;
    std::thread([] {
        errno = EACCES;
        SystemGetLastErrorString();
    }).join();
    EXPECT_EQ(std::string(mine), before);
    EXPECT_EQ(before, std::strerror(ENOENT));
}

} // namespace
