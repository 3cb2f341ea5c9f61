// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
#include <gtest/gtest.h>

#include <chrono>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vask/ttycmd.h"
#include "srvdbase_test_support.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_users.h"
#include "vask/syslib_log.h"

namespace {

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// Registers MYMOD but does not load its followers: a test calls getFollowersFromFile first,
// because adding or removing before that is answered with 152.
class Followers : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(RegisterEquipmentModule("MYEXPORT", "MYMOD", 2, eqm, nullptr, nullptr, 0, nullptr), 0);
    }

    std::filesystem::path followersFile() const { return home / "MYMOD" / "followers.csv"; }
    static int count() { return getExportListItem("MYMOD")->numFollowers; }
};

TEST_F(Followers, TheListStopsAtAThousandNamesAndAKnownNameRewritesNothing)
{
    // No file exists yet, and loading still succeeds with an empty list.
    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(addFollower("MYMOD", ("user" + std::to_string(i)).c_str(), 16), 0) << i;
    EXPECT_EQ(addFollower("MYMOD", "one-too-many", 16), 77);
    EXPECT_EQ(addFollower("MYMOD", "another", 16), 77);
    EXPECT_EQ(count(), 1000);
    // The first and the last occurrence are the same, so two refused names leave one message. The
    // next check rules out that both searches simply found nothing.
    EXPECT_EQ(fecLog().find("followers list is full"), fecLog().rfind("followers list is full"));
    EXPECT_TRUE(logged("MYMOD followers list is full (1000 names)"));
    const auto written = std::filesystem::last_write_time(followersFile());
    const std::string text = vasktest::readFile(followersFile());
    // The file's time is set back an hour, so that even a rewrite with identical text would show,
    // however coarse the file system's clock is. USER7 differs from the stored user7 in case alone
    // and counts as known.
    std::filesystem::last_write_time(followersFile(), written - std::chrono::hours(1));
    EXPECT_EQ(addFollower("MYMOD", "USER7", 16), 135);
    EXPECT_EQ(std::filesystem::last_write_time(followersFile()), written - std::chrono::hours(1));
    EXPECT_EQ(vasktest::readFile(followersFile()), text);
}

TEST_F(Followers, AddAndRemoveKeepTheFileInStep)
{
    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    // A load leaves room for 25 names beyond those read: 0 + 25 here, and 2 + 25 = 27 after the
    // reload below.
    EXPECT_EQ(getExportListItem("MYMOD")->followerCapacity, 25);
    EXPECT_EQ(addFollower("MYMOD", "alice", 16), 0);
    // The length 16 is an upper bound: the name ends at its first NUL, and the bytes behind it do
    // not reach the file.
    EXPECT_EQ(addFollower("MYMOD", "bob\0\0\0garbage", 16), 0);
    EXPECT_EQ(addFollower("MYMOD", "ALICE", 16), 135);
    // A name that only begins another is a follower of its own.
    EXPECT_EQ(addFollower("MYMOD", "ali", 16), 0);
    EXPECT_EQ(vasktest::readFile(followersFile()), "USER_NAME\nalice\nbob\nali\n");
    // The list has names but not this one, which gives 181; an empty list gives 152 instead. The
    // removal after it ignores case and keeps the order of the remaining names.
    EXPECT_EQ(rmvFollower("MYMOD", "carol"), 181);
    EXPECT_EQ(rmvFollower("MYMOD", "Alice"), 0);
    EXPECT_EQ(vasktest::readFile(followersFile()), "USER_NAME\nbob\nali\n");
    EXPECT_EQ(addFollower("NOMOD", "alice", 16), 86);
    EXPECT_EQ(rmvFollower("NOMOD", "alice"), 86);
    EXPECT_EQ(writeFollowersToFile("NOMOD"), 86);
    // No temporary file stays behind.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home / "MYMOD"))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1);

    // Read back, comments and blank lines skipped.
    std::ofstream(followersFile()) << "# who used it\nUSER_NAME\n\nbob\n;old\ndave\n";
    // Loading replaces the list in memory: bob and ali become bob and dave. Appending the two rows
    // read would have given a higher count than 2.
    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(getExportListItem("MYMOD")->followerCapacity, 27);
    EXPECT_EQ(addFollower("MYMOD", "DAVE", 16), 135);
}

TEST_F(Followers, NamesWithControlCharactersAreRefusedAndForgeNoRow)
{
    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    // A new file's usual mode 0666 without the bits of 027 is 0640. The mask belongs to the whole
    // process, so it is put back right after the one call that creates the file.
    const mode_t mask = umask(027);
    ASSERT_EQ(addFollower("MYMOD", "alice", 16), 0);
    umask(mask);
    // The file keeps what the process's mask allows, as one created in place would.
    EXPECT_EQ(std::filesystem::status(followersFile()).permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0640));
    // Stored as it is, a line break would split a name into two rows of the file, the second
    // reading FORGED. The other control characters are refused with the same code, and neither the
    // count nor the file changes.
    for (const char* name : {"eve\nFORGED", "eve\rFORGED", "tab\there", "bell\x07", "del\x7f", "\x1b[2J"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(addFollower("MYMOD", name, 16), 141);
    }
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(vasktest::readFile(followersFile()), "USER_NAME\nalice\n");
    // Bytes beyond the given length are not the name's.
    EXPECT_EQ(addFollower("MYMOD", "bob\nFORGED", 3), 0);
    EXPECT_EQ(vasktest::readFile(followersFile()), "USER_NAME\nalice\nbob\n");
}

TEST_F(Followers, ListsAndSilentModules)
{
    // 152 stands for a list not loaded yet and, after the load, also for a removal from an empty
    // list.
    EXPECT_EQ(addFollower("MYMOD", "alice", 16), 152);
    EXPECT_EQ(rmvFollower("MYMOD", "alice"), 152);
    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    EXPECT_EQ(rmvFollower("MYMOD", "alice"), 152);
    ASSERT_EQ(RegisterEquipmentModule("ENSEQM", "ENSEQM", 1, eqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(getFollowersFromFile("ENSEQM"), 0);
    // For ENSEQM the call reports success, yet no name is counted and no file is created.
    EXPECT_EQ(addFollower("ENSEQM", "alice", 16), 0);
    EXPECT_EQ(getExportListItem("ENSEQM")->numFollowers, 0);
    EXPECT_FALSE(std::filesystem::exists(home / "ENSEQM" / "followers.csv"));

    // One name more than the first capacity of 25: the list grows by another 25 to 50, and the
    // name at index 25, the first in the added room, must be intact.
    for (int i = 0; i < 26; ++i)
        ASSERT_EQ(addFollower("MYMOD", ("user" + std::to_string(i)).c_str(), 16), 0);
    EXPECT_EQ(count(), 26);
    EXPECT_EQ(getExportListItem("MYMOD")->followerCapacity, 50);
    EXPECT_EQ(std::string(getExportListItem("MYMOD")->followers[25]), "user25");

    // While followers are ignored, both calls return 0 and change nothing; user0 stays in the
    // list, so the count is still 26.
    SetIgnoreFollowers(-1);
    EXPECT_EQ(addFollower("MYMOD", "ignored", 16), 0);
    EXPECT_EQ(rmvFollower("MYMOD", "user0"), 0);
    EXPECT_EQ(count(), 26);
    SetIgnoreFollowers(0);
}

TEST_F(Followers, UnwrittenWhileSystemLoggingIsOff)
{
    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    nofeclog = -1;
    // The direct write reports 38, but adding a name returns 0 all the same: the list in memory
    // takes the change and the skipped write is not passed on to the caller.
    EXPECT_EQ(writeFollowersToFile("MYMOD"), 38);
    EXPECT_EQ(addFollower("MYMOD", "alice", 16), 0);
    nofeclog = 0;
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(std::filesystem::exists(followersFile()));
}

TEST_F(Followers, UnwritableFileIsLoggedAndTheListKeepsTheChange)
{
    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    // Opening a directory for writing fails for every user, root included, which a file without
    // write permission would not ensure.
    std::filesystem::create_directories(followersFile());  // a directory where the file belongs
    EXPECT_EQ(writeFollowersToFile("MYMOD"), 21);
    EXPECT_EQ(addFollower("MYMOD", "alice", 16), 0);
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(logged("could not open " + followersFile().string()));
}

TEST_F(Followers, ConcurrentCallersLoseNoName)
{
    // Each thread uses names of its own, so the result does not depend on how the threads
    // interleave. They add 4 * 20 = 80 names and remove the 10 even ones of each, which leaves 40.
    // The second load proves that the file, too, ended with those 40 and not with an older state.
    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i)
                addFollower("MYMOD", ("t" + std::to_string(t) + "u" + std::to_string(i)).c_str(), 16);
            for (int i = 0; i < 20; i += 2)
                rmvFollower("MYMOD", ("t" + std::to_string(t) + "u" + std::to_string(i)).c_str());
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(count(), 40);
    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    EXPECT_EQ(count(), 40);
}

class Admins : public ServerRegistry {
protected:
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on file before a following getAdmins reads it.
    void writeAdmins(const std::string& text) const { std::ofstream(home / "admins.csv") << text; }
};

// A missing file gives 42 and lets any named user pass, but a null name is still refused and
// remote management stays off.
TEST_F(Admins, WithoutAFileEverybodyIsAdministrator)
{
    SetAllowRemoteManagement(0);
    EXPECT_EQ(getAdmins(), 42);
    EXPECT_TRUE(isAdmin("carol"));
    EXPECT_TRUE(AssertIsAdministrator("carol"));
    EXPECT_FALSE(AssertIsAdministrator(nullptr));
    EXPECT_EQ(GetAllowedRemoteManagement(), 0);
}

TEST_F(Admins, ListedUsersOnly)
{
    SetAllowRemoteManagement(0);
    // The comment line, the header and the blank line do not count, and the name is what stands
    // before the comma, so two administrators are found. Names are compared without regard to
    // case.
    writeAdmins("% administrators\nUSERS,ROOM\nALICE,1\n\nBOB,2\n");
    EXPECT_EQ(getAdmins(), 0);
    EXPECT_TRUE(logged("found 2 registered administrators: allow remote management"));
    EXPECT_NE(GetAllowedRemoteManagement(), 0);
    EXPECT_TRUE(isAdmin("alice"));
    EXPECT_TRUE(AssertIsAdministrator("Bob"));
    EXPECT_FALSE(AssertIsAdministrator("carol"));
    EXPECT_TRUE(logged("user carol is not an authorized administrator"));

    // A new load drops the earlier names: alice was an administrator above and is none now.
    // USERNAME serves as a header as well as USERS.
    writeAdmins("USERNAME\ndave\n");
    EXPECT_EQ(getAdmins(), 0);
    EXPECT_TRUE(isAdmin("DAVE"));
    EXPECT_FALSE(isAdmin("alice"));
}

TEST_F(Admins, AFileNamingNoneLetsNobodyIn)
{
    SetAllowRemoteManagement(0);
    // A file that exists but yields no name shuts everybody out, unlike a missing one. An unknown
    // header gives 13, while a header without rows or a mere comment counts as a successful load.
    const struct {
        const char* text;
        int result;
    } cases[] = {
        {"NAMES\nALICE\n", 13},
        {"USERS\n", 0},
        {"# nobody yet\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeAdmins(c.text);
        EXPECT_EQ(getAdmins(), c.result);
        EXPECT_FALSE(isAdmin("ALICE"));
        EXPECT_FALSE(AssertIsAdministrator("alice"));
        EXPECT_EQ(GetAllowedRemoteManagement(), 0);
    }
    // Once the file is gone, the next load returns to the open state, so the refusals above do not
    // stick.
    std::filesystem::remove(home / "admins.csv");
    EXPECT_EQ(getAdmins(), 42);
    EXPECT_TRUE(isAdmin("ALICE"));
}

// Returns what a console command prints to standard output. The capture has to begin before the
// command runs and is ended by fetching the text.
std::string consoleRun(const char* line)
{
    testing::internal::CaptureStdout();
    InterpretCommand(line);
    return testing::internal::GetCapturedStdout();
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Sets foregroundTTY for the length of a test and clears it before the base class tears down.
class UsersConsole : public Followers {
protected:
    void SetUp() override
    {
        Followers::SetUp();
        foregroundTTY = 1;
    }
    void TearDown() override
    {
        foregroundTTY = 0;
        Followers::TearDown();
    }
};

TEST_F(UsersConsole, ListsAdminsAndFollowers)
{
    EXPECT_TRUE(has(consoleRun("get admins"), "There are no registered administrators !"));
    std::ofstream(home / "admins.csv") << "USERS\nALICE\nBOB\n";
    ASSERT_EQ(getAdmins(), 0);
    const std::string admins = consoleRun("get admins");
    EXPECT_TRUE(has(admins, "Registered administrators:\n")) << admins;
    EXPECT_TRUE(has(admins, "  ALICE")) << admins;
    EXPECT_TRUE(has(admins, "  BOB")) << admins;

    ASSERT_EQ(getFollowersFromFile("MYMOD"), 0);
    ASSERT_EQ(addFollower("MYMOD", "carol", 16), 0);
    const std::string followers = consoleRun("get followers(MYMOD)");
    EXPECT_TRUE(has(followers, "known followers of MYMOD:\n")) << followers;
    EXPECT_TRUE(has(followers, "  carol")) << followers;
    EXPECT_EQ(dumpFollowerList("NOMOD"), 86);
}

} // namespace
