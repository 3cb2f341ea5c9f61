/*
 * Checks the library's helpers for paths, files, user names and the time server, and the settings
 * it reads from the environment. The tests on RuntimeDir mostly set variables first and then call
 * fixFecRepository, after which getters and globals show what was made of them. Those results live
 * in process-wide state, so the order of setting, calling and checking matters, and several tests
 * lower the flags they raised. Yes is mostly written as -1 and no as 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "vask/almlib.h"
#include "vask/almlib_survey.h"
#include "vask/csvlib_files.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"

namespace {

namespace fs = std::filesystem;

TEST(PathText, AbsoluteAndTemporaryNames)
{
    // A lone "/" does not count as absolute, while "./x" and the drive form "C:x" do. A slash
    // further on, as in "x/y", changes nothing.
    const struct {
        const char* path;
        int absolute;
    } paths[] = {{"/", 0}, {"/x", -1}, {"./x", -1}, {"C:x", -1}, {"\\x", -1}, {"x/y", 0}, {"x", 0}, {"", 0}};
    for (const auto& c : paths)
        EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_EQ(isAbsolutePath(nullptr), 0);
    // The ending decides, and upper-case endings count too. "tmp.log" below is therefore an
    // ordinary name although it begins with tmp.
    for (const char* name : {"fec.log~", "A.SWP", "x#", "f.lck", "f.TMP"})
        EXPECT_EQ(isTmpFile(name), -1) << name;
    for (const char* name : {"fec.log", "tmp.log", ""})
        EXPECT_EQ(isTmpFile(name), 0) << name;
}

TEST(PathText, DelimiterReverseAndZeros)
{
    char path[32] = "/home/x";
    assertPathDelimiter(path, sizeof path);
    EXPECT_STREQ(path, "/home/x/");
    // A second call must not add another slash. An empty path stays empty, since a slash added to
    // it would turn it into the root directory.
    assertPathDelimiter(path, sizeof path);
    EXPECT_STREQ(path, "/home/x/");
    char empty[4] = "";
    assertPathDelimiter(empty, sizeof empty);
    EXPECT_STREQ(empty, "");

    char text[] = "abc";
    EXPECT_STREQ(strrev(text), "cba");
    const unsigned char zeros[] = {0, 0, 0, 0};
    const unsigned char seven[] = {0, 0, 7};
    EXPECT_EQ(zerocmp(zeros, 4), 0);
    // The result fits the position of the first byte that is not zero, counted from 1: the 7 at
    // index 2 gives 3. That leaves 0 free to mean that the whole range is zero.
    EXPECT_EQ(zerocmp(seven, 3), 3);
    EXPECT_EQ(zerocmp(nullptr, 3), -1);
    EXPECT_EQ(file_exists("/"), -1);
    EXPECT_EQ(file_exists("/no/such/path"), 0);
}

TEST_F(RuntimeDir, EnvironmentReadOnce)
{
    // The depth of 50, the work area of 1000 and the poll rate of 5 are too small to be taken as
    // given: they come out below as 100, 4096 and 10.
    setenv("FEC_LOGDEPTH", "50", 1);
    setenv("FEC_WORKAREASIZE", "1000", 1);
    setenv("FEC_FILES_ALLOW_SCAN", "full", 1);
    setenv("FEC_POLLRATE", "5", 1);
    setenv("FEC_DIE_INUSE", "no", 1);
    setenv("FEC_REMOTE_MANAGEMENT", "true", 1);
    setenv("FEC_LAZY_SCHEDULING", "TRUE", 1);
    setenv("FEC_MINIMUM_FREE_MAINBLOCKS", "2048", 1);
    // The bar separates a path from its threshold; one such pair makes one table entry.
    setenv("FEC_MINIMUM_FREE_DISKBLOCKS", "/data|500", 1);
    fixFecRepository();
    // Directories come back with a closing slash, whether or not the variable had one, so a file
    // name can be appended directly.
    EXPECT_EQ(std::string(GetFecHome()), home.string() + "/");
    EXPECT_EQ(std::string(GetFecLogPath()), logs.string() + "/");
    EXPECT_EQ(GetFeclogDepth(), 100);
    EXPECT_EQ(GetWorkAreaSize(), 4096);
    EXPECT_EQ(GetLogFileAllowScan(), 2);
    EXPECT_EQ(MinPollingRate, 10);
    EXPECT_EQ(GetDieOnAddressInUse(), 0);
    EXPECT_EQ(GetDieOnSocketError(), -1);
    EXPECT_EQ(GetAllowedRemoteManagement(), -1);
    EXPECT_EQ(gSchedulePropertyLazy, -1);
    EXPECT_EQ(minAvailMemBytes, 2048u * 1024u);
    ASSERT_EQ(gMinDiskSpaceTblSize, 1);
    EXPECT_STREQ(minDiskSpaceTbl[0].path, "/data");
    EXPECT_EQ(minDiskSpaceTbl[0].threshold, 500u);

    // Read once: later changes of the environment do not count.
    setenv("FEC_LOGDEPTH", "700", 1);
    fixFecRepository();
    EXPECT_EQ(GetFeclogDepth(), 100);
}

// A memory threshold of 4 GiB and more stays whole (8 GiB in kilobytes here).
TEST_F(RuntimeDir, ALargeMemoryThresholdFromTheEnvironment)
{
    // 8388608 * 1024 is 2^33, which a 32-bit product would wrap to 0.
    setenv("FEC_MINIMUM_FREE_MAINBLOCKS", "8388608", 1);
    fixFecRepository();
    EXPECT_EQ(minAvailMemBytes, 8ULL << 30);
}

TEST_F(RuntimeDir, FallbackVariablesAndTheLogDirectoryDefault)
{
    // With both main variables gone, FECDB supplies the home and LOGDEPTH the depth. Nothing names
    // a log directory, so the logs go to the home.
    unsetenv("FEC_HOME");
    unsetenv("FEC_LOG");
    setenv("FECDB", home.c_str(), 1);
    setenv("LOGDEPTH", "250", 1);
    setenv("FEC_FILES_ALLOW_SCAN", "TRUE", 1);
    fixFecRepository();
    EXPECT_EQ(std::string(GetFecHome()), home.string() + "/");
    EXPECT_EQ(std::string(GetFecLogPath()), home.string() + "/");
    EXPECT_EQ(GetFeclogDepth(), 250);
    EXPECT_EQ(GetLogFileAllowScan(), 1);
}

TEST_F(RuntimeDir, WorkAreaAndServerSettings)
{
    // A request for 60000 is raised to 65535, whereas 100000 is large enough to be kept.
    EXPECT_EQ(SetWorkAreaSize(60000), 65535);
    EXPECT_EQ(gIsRunningAsServer, -1);
    EXPECT_EQ(SetWorkAreaSize(100000), 100000);
    ServerInitialized = -1;
    // After initialization the size in force is returned instead of the requested one, so 200000
    // gives 100000. The request and a warning still reach the log.
    EXPECT_EQ(SetWorkAreaSize(200000), 100000);
    SetUseGlobalSynchronization(0);
    EXPECT_EQ(GetUseGlobalSynchronization(), -1);
    const std::string log = logText("fec.log");
    EXPECT_NE(log.find("work area set to 200000 bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN] work area size setting has no effect"), std::string::npos);
    EXPECT_NE(log.find("attempt to set global synchronization to FALSE after server initialization !"),
              std::string::npos);
    // The same call that was refused above takes effect once the flag is down, which shows that
    // the flag alone blocked it.
    ServerInitialized = 0;
    SetUseGlobalSynchronization(0);
    EXPECT_EQ(GetUseGlobalSynchronization(), 0);
}

TEST_F(RuntimeDir, ServerHomeIsSetUntilServicesRun)
{
    EXPECT_EQ(SetFecHome("/srv/fec"), 0);
    EXPECT_STREQ(GetFecHome(), "/srv/fec/");
    EXPECT_EQ(gFecHomeEstablished, -1);
    fixFecRepository();  // the environment no longer changes it
    EXPECT_STREQ(GetFecHome(), "/srv/fec/");
    // Either flag is enough to refuse a new home with 135. They are raised one at a time, so that
    // neither check can hide behind the other.
    gInitVaskServicesDone = -1;
    EXPECT_EQ(SetFecHome("/other"), 135);
    gInitVaskServicesDone = 0;
    gIsGroupNameServer = -1;
    EXPECT_EQ(SetFecHome("/other"), 135);
    gIsGroupNameServer = 0;
}

TEST_F(RuntimeDir, DatabaseFileNames)
{
    fixFecRepository();
    // The mode of the new cache directory depends on the umask, so it is fixed here to make 0755
    // predictable.
    umask(022);
    fs::create_directories(home / "ABC");
    // 0700 differs from what a newly made directory gets, so a changed mode would show in the
    // check below.
    fs::permissions(home / "ABC", fs::perms::owner_all);
    std::ofstream(home / "ABC" / "hstmf.csv") << "stale";
    std::ofstream(home / "ABC" / "almwatmf.csv") << "old name";
    char out[dbFileNameSize];
    // With 1 as the last argument the file belongs in the module's cache directory, and a copy
    // left in the module directory itself is deleted. With 0, as further down, the path has no
    // cache part.
    ASSERT_EQ(fixDbFileName(out, "ABC", "hstmf.csv", 1), 0);
    EXPECT_EQ(std::string(out), home.string() + "/ABC/cache/hstmf.csv");
    EXPECT_FALSE(fs::exists(home / "ABC" / "hstmf.csv"));
    // Asking for almwatchmf.csv also removes the file under its older, shorter name.
    ASSERT_EQ(fixDbFileName(out, "ABC", "almwatchmf.csv", 1), 0);
    EXPECT_FALSE(fs::exists(home / "ABC" / "almwatmf.csv"));
    // The existing directory keeps its mode; the new one gets 0755 through the umask.
    struct stat status {};
    ASSERT_EQ(stat((home / "ABC").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((home / "ABC" / "cache").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);

    // The module name is cut to six characters, so MODULEXYZ becomes MODULE. Without a module the
    // file lies directly in the home.
    ASSERT_EQ(fixDbFileName(out, "MODULEXYZ", "exports.csv", 0), 0);
    EXPECT_EQ(std::string(out), home.string() + "/MODULE/exports.csv");
    ASSERT_EQ(fixDbFileName(out, nullptr, "fec.xml", 0), 0);
    EXPECT_EQ(std::string(out), home.string() + "/fec.xml");
    EXPECT_EQ(fixDbFileName(nullptr, nullptr, "x", 0), 20);
    EXPECT_EQ(fixDbFileName(out, nullptr, nullptr, 0), 20);

    // A module directory that cannot be made falls back to the home.
    std::ofstream(home / "BLK") << "a file";
    // A plain file holds the name BLK, which stops mkdir even for root, unlike missing
    // permissions. The call still succeeds with a usable path.
    ASSERT_EQ(fixDbFileName(out, "BLK", "x.csv", 0), 0);
    EXPECT_EQ(std::string(out), home.string() + "/x.csv");
}

TEST_F(RuntimeDir, DirectoriesMadeWithTheirParents)
{
    const fs::path deep = root / "a" / "b" / "c";
    EXPECT_EQ(makeDirectoryPath(deep.c_str(), 0), -1);
    EXPECT_TRUE(fs::is_directory(deep));
    // Doubled and closing slashes make no empty path parts, and parents that already exist are no
    // failure.
    EXPECT_EQ(makeDirectoryPath((deep.string() + "//d/").c_str(), 0), -1);
    EXPECT_TRUE(fs::is_directory(deep / "d"));
    std::ofstream(root / "file") << "x";
    // A file in the place of a parent cannot hold a directory, hence 0 for failure.
    EXPECT_EQ(makeDirectoryPath((root / "file" / "sub").c_str(), 0), 0);
}

TEST_F(RuntimeDir, SelfTestFilesInOrder)
{
    fixFecRepository();
    std::ofstream(home / "selftest.xml") << "<home/>";
    char buffer[32] = {};
    // The module has no file yet, so the one in the home is read; the result is the number of
    // bytes copied.
    EXPECT_EQ(readSelfTest("ABC", buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), "<home/>");
    fs::create_directories(home / "ABC");
    std::ofstream(home / "ABC" / "selftest.xml") << "module";
    // The module's own file now comes first. Its 6 bytes are cut to the buffer size of 4, which
    // leaves no room for a terminator, so the text is compared by length.
    EXPECT_EQ(readSelfTest("ABC", buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "modu");
    // Without a module just the common file in the home is left, and this flag rules it out, so
    // nothing is read.
    ignoreCommonDbFiles = -1;
    EXPECT_EQ(readSelfTest(nullptr, buffer, sizeof buffer), 0);
}

TEST(UserName, FromControlUser)
{
    setenv("CONTROLUSER", "operator", 1);
    // Room for 16 characters and the terminator; the account name in the next test is cut to the
    // same 16.
    char name[17] = "";
    EXPECT_STREQ(whoami(name), "OPERATOR");
    EXPECT_STREQ(name, "OPERATOR");
    EXPECT_STREQ(GetSystemUserName(), "OPERATOR");
    setenv("CONTROLUSER", "someone", 1);
    EXPECT_STREQ(whoami(nullptr), "OPERATOR");  // found once
}

// The account name comes from the user database; no "whoami" program is run.
TEST(UserName, FromTheAccountWithoutRunningAProgram)
{
    // A name once found outlasts a change of CONTROLUSER, as the test above shows, so this test
    // expects a process in which none has been found yet.
    unsetenv("CONTROLUSER");
    char directory[] = "/tmp/vask_fakebin_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string marker = std::string(directory) + "/ran";
    const std::string fake = std::string(directory) + "/whoami";
    std::ofstream(fake) << "#!/bin/sh\ntouch " << marker << "\necho intruder\n";
    chmod(fake.c_str(), 0755);
    // The fake program comes first in PATH: had it been run by name, it would have left the marker
    // file and given another name.
    setenv("PATH", (std::string(directory) + ":" + std::getenv("PATH")).c_str(), 1);
    std::string expected = getpwuid(getuid())->pw_name;
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string(whoami(nullptr)), expected.substr(0, 16));
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(directory);
}

TEST(TimeServer, FromTheEnvironmentOrTheHost)
{
    unsetenv("RDATE");
    EXPECT_EQ(getTimeServerHost(), nullptr);
    TimeServerHostPtr = "clockhost";
    EXPECT_STREQ(getTimeServerHost(), "clockhost");
    // RDATE goes before TimeServerHostPtr, and NONE turns the time server off even though the
    // pointer still names a host.
    setenv("RDATE", "NONE", 1);
    EXPECT_EQ(getTimeServerHost(), nullptr);
    setenv("RDATE", "rdatehost", 1);
    EXPECT_STREQ(getTimeServerHost(), "rdatehost");
    TimeServerHostPtr = nullptr;
}

} // namespace
