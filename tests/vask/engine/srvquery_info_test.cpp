// The stock properties that show a running server, run as contracts: its tables and
// counters, its identity and times, the texts of codes, its files and its log settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stock_contract_fixture.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_users.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/ttycmd.h"

using namespace contractfixture;

namespace {

using namespace stocktest;
// Both formats pair a name with a 4-byte integer, so their records are 36 and 68 bytes: the tests
// below find the number at offset 32 of a NAME32I record and step through NAME64I records by 68.
constexpr int NAME32I = 534, NAME64I = 549;

// It reports success and leaves the output alone, so nothing the tests read back can have come
// from it.
int equipment(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// The tests here change settings that belong to the whole process, the scan level and the
// administrator list, so TearDown has to put both back.
class ServerInformation : public StockContracts {
protected:
    void SetUp() override
    {
        StockContracts::SetUp();
        ASSERT_NO_FATAL_FAILURE(registerModule(equipment));
    }
    void TearDown() override
    {
        SetLogFileAllowScan(1);
        // The file must be gone before getAdmins() reads again, otherwise the administrators of
        // this test would stay registered for the next one. Both steps come before the base
        // class's TearDown.
        std::filesystem::remove(home / "admins.csv");
        getAdmins();
        StockContracts::TearDown();
    }

    void writeLog(const std::string& name, const std::string& content) const { std::ofstream(logs / name) << content; }

};

TEST_F(ServerInformation, ContractAndClientListsCountWholeRecords)
{
    // The tables are made at the sizes the process holds, which an earlier test of the same
    // process may have changed: made here at the sizes this test fills.
    const int contractSize = MaxNumContracts, clientSize = MaxNumClients;
    // allocServerTables() takes its sizes from these two globals. They are put back before the
    // result is asserted, because a failed assertion leaves the test at once and would otherwise
    // leave 12 behind for later tests.
    MaxNumContracts = MaxNumClients = 12;
    const int made = allocServerTables();
    MaxNumContracts = contractSize;
    MaxNumClients = clientSize;
    ASSERT_EQ(made, 0);
    ASSERT_EQ(ContractListCapacity, 12);
    ASSERT_EQ(ClientListCapacity, 12);
    std::vector<Contract*> listed;
    for (int i = 0; i < 12; ++i) {
        Contract& c = make(("P" + std::to_string(i)).c_str(), 1);
        c.pollingInterval = 1000 + i;
        listed.push_back(&c);
        ContractList[i] = &c;
    }
    ncontracts = 12;
    // ClnTbl receives pointers into this vector, so it must not be resized afterwards, and the
    // entries are only usable while this test runs.
    std::vector<ClnTblEntry> table(12);
    for (int i = 0; i < 12; ++i) {
        std::snprintf(table[static_cast<std::size_t>(i)].username, 16, "USER%d", i);
        table[static_cast<std::size_t>(i)].numContracts = static_cast<std::int16_t>(i);
        ClnTbl[i] = &table[static_cast<std::size_t>(i)];
    }
    nconsumers = 3;  // the later entries are stale

    // 920 bytes hold ten records of 92 bytes. Twelve contracts are listed, so the answer stops
    // after the tenth instead of filling in part of another.
    Contract& conqs = structCall("CONTRACTS", "CONQS", 920);
    ASSERT_EQ(run(conqs), 0);
    EXPECT_EQ(conqs.sizeElements, 920u);
    // The last record that fits starts at 92 * 9 = 828 and describes contract P9. Its polling
    // interval lies 84 bytes further on and is 1000 + 9.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(conqs.outBuf) + 92 * 9, 2), "P9");
    std::int32_t poll = 0;
    std::memcpy(&poll, conqs.outBuf + 92 * 9 + 84, 4);
    EXPECT_EQ(poll, 1009);
    Contract& one = structCall("CONTRACTS", "CTQSr4", 188);
    ASSERT_EQ(run(one), 0);
    EXPECT_EQ(one.sizeElements, 188u);
    // The same tag that is answered with 188 bytes is refused with 23 when the buffer has only
    // 100. A CHAR request for the contract list is refused by its format, with 2.
    EXPECT_EQ(run(structCall("CONTRACTS", "CTQSr4", 100)), 23);
    EXPECT_EQ(run(call("CONTRACTS", READ, 920, CHAR)), 2);

    // There is room for 540 / 54 = 10 clients, but the count is 3, so 162 bytes come back although
    // twelve table entries are set.
    Contract& clns = structCall("CLIENTS", "CLNQS", 540);
    ASSERT_EQ(run(clns), 0);
    EXPECT_EQ(clns.sizeElements, 3u * 54);
    // The third record starts at 108. The name is read up to its terminating zero, and the 16-bit
    // contract count sits at 108 + 50 = 158.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(clns.outBuf) + 54 * 2), "USER2");
    std::int16_t contracts = 0;
    std::memcpy(&contracts, clns.outBuf + 54 * 2 + 50, 2);
    EXPECT_EQ(contracts, 2);
    EXPECT_EQ(run(structCall("CLIENTS", "AQS", 540)), 62);
    EXPECT_EQ(run(structCall("CLIENTS", "ClnInfoQS", 50)), 23);

    // The counts drop to zero before the tables are freed, so that no count still covers entries
    // whose storage ends with this test.
    ncontracts = 0;
    nconsumers = 0;
    freeServerTables();
}

TEST_F(ServerInformation, FixedRecordsRefuseOtherSizesAndTags)
{
    // Size and tag are refused with different codes: the right tag with 100 bytes gives 23, the
    // right size of 128 with another tag gives 62. ACTIVITY answers a wrong size with 73 instead.
    EXPECT_EQ(run(structCall("SRVSETTINGS", "SrvSetQy", 100)), 23);
    EXPECT_EQ(run(structCall("SRVSETTINGS", "AQS", 128)), 62);
    Contract& settings = structCall("SRVSETTINGS", "SrvSetQy", 128);
    ASSERT_EQ(run(settings), 0);
    std::int32_t minimumPolling = 0;
    std::memcpy(&minimumPolling, settings.outBuf + 8, 4);
    EXPECT_EQ(minimumPolling, MinPollingRate);
    EXPECT_EQ(run(structCall("ACTIVITY", "AQS", 64)), 73);
    Contract& activity = structCall("ACTIVITY", "AQS", 68);
    ASSERT_EQ(run(activity), 0);
    std::int32_t calls = -1;
    std::memcpy(&calls, activity.outBuf + 16, 4);
    // The counter is read after the call has run, so the value in the answer must agree with the
    // state the call itself leaves behind.
    EXPECT_EQ(calls, static_cast<std::int32_t>(item->numCalls));
    EXPECT_EQ(run(call("SRVSTATS", READ, 16, 514)), 2);
    Contract& stats = call("SRVSTATS", READ, 16, INT32);
    ASSERT_EQ(run(stats), 0);
    // Sixteen integers are asked for and eleven exist; the element count is lowered to what was
    // filled.
    EXPECT_EQ(stats.sizeElements, 11u);
}

TEST_F(ServerInformation, TimesAsNumbersOrTextsOfTheirWidth)
{
    item->startTime = 1765800000;  // Mon Dec 15 12:00:00 2025 UTC
    // The long text has 24 characters and the short one 15. A CHAR buffer of 32 gets the long
    // text, one of 20 falls back to the short one, and one of 10 holds neither and fails with 23.
    // NAME16 fits the short text with its terminator.
    struct Case {
        int count, format;
        int code;
        const char* text;
    } cases[] = {
        {1, NAME16, 0, "Dec 15 12:00:00"},
        {32, CHAR, 0, "Mon Dec 15 12:00:00 2025"},
        {20, CHAR, 0, "Dec 15 12:00:00"},
        {10, CHAR, 23, ""},
        {1, NAME32, 0, "Mon Dec 15 12:00:00 2025"},
        {1, 514, 2, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.count) + " × " + std::to_string(k.format));
        Contract& c = call("SRVSTARTTIME", READ, k.count, k.format);
        ASSERT_EQ(run(c), k.code);
        if (k.code == 0) {
            EXPECT_EQ(name(c, 0, 32), k.text);
        }
    }
    // As a number the time is passed on unchanged; 1765800000 is still below the INT32 limit of
    // 2147483647.
    Contract& number = call("SRVSTARTTIME", READ, 1, INT32);
    ASSERT_EQ(run(number), 0);
    EXPECT_EQ(value(number, 0), 1765800000);
}

TEST_F(ServerInformation, IdentityTextsAndTheProcess)
{
    Contract& os = call("SRVOS", READ, 16, CHAR);
    ASSERT_EQ(run(os), 0);
    EXPECT_EQ(name(os, 0, 16), "UNIX");
    Contract& pid = call("SRVPID", READ, 1, INT32);
    ASSERT_EQ(run(pid), 0);
    // The contract is run inside the test process, so the server's process id is the test's own.
    EXPECT_EQ(value(pid, 0), static_cast<std::int32_t>(getpid()));
    EXPECT_EQ(run(call("SRVPID", READ, 1, CHAR)), 2);
    EXPECT_EQ(run(call("SRVDESC", READ, 64, NAME16)), 2);
    EXPECT_EQ(run(call("SRVCWD", READ, 0, CHAR)), 73);
    Contract& cwd = call("SRVCWD", READ, 132, CHAR);
    ASSERT_EQ(run(cwd), 0);
    // The directory depends on where the tests are started, so only a non-empty text can be
    // expected.
    EXPECT_FALSE(name(cwd, 0, 132).empty());
}

TEST_F(ServerInformation, ErrorTextsShortLongAndRegistered)
{
    // The code goes in as an INT32 input and the output format selects the text: NAME32 gives the
    // short one, CHAR the long one.
    Contract& shortText = call("SRVERRORTEXT", READ, 1, NAME32, INT32, ints({86}), 1);
    ASSERT_EQ(run(shortText), 0);
    EXPECT_EQ(name(shortText, 0, 32), "nonexistent element");
    Contract& longText = call("SRVERRORTEXT", READ, 128, CHAR, INT32, ints({86}), 1);
    ASSERT_EQ(run(longText), 0);
    EXPECT_EQ(name(longText, 0, 128), cc2longString(86));
    // One code goes in, so a request for two names is refused with 23. Command access gives 73,
    // and the code written as characters gives 2.
    EXPECT_EQ(run(call("SRVERRORTEXT", READ, 2, NAME32, INT32, ints({86}), 1)), 23);
    EXPECT_EQ(run(call("SRVERRORTEXT", COMMAND, 1, NAME32, INT32, ints({86}), 1)), 73);
    EXPECT_EQ(run(call("SRVERRORTEXT", READ, 1, NAME32, CHAR, chars("86"), 2)), 2);

    ASSERT_EQ(RegisterErrorCode(600, "first own", "the first own code"), 0);
    ASSERT_EQ(RegisterErrorCode(601, "second own", "the second own code"), 0);
    // Without an input code the property lists the registered codes instead. Each record is a
    // 32-byte name followed by its code, and the size falls from 32 to the two that exist.
    Contract& listed = call("SRVERRORTEXT", READ, 32, NAME32I);
    ASSERT_EQ(run(listed), 0);
    EXPECT_EQ(listed.sizeElements, 2u);
    EXPECT_EQ(name(listed, 0, 32), "first own");
    std::int32_t code = 0;
    std::memcpy(&code, listed.outBuf + 32, 4);
    EXPECT_EQ(code, 600);
    // The registered codes outlive the contracts, so they are dropped here to keep later lists
    // free of 600 and 601.
    freeErrorTable();
}

TEST_F(ServerInformation, LogFilesAreReadWithinTheScanLevel)
{
    writeLog("error.log", "line one\nline two\n");
    writeLog("notes.bin", "not a log");
    // With the file name as the device and no input, an INT32 read returns the file's length: two
    // lines of 9 bytes make 18.
    Contract& length = call("SRVLOGFILE", READ, 1, INT32, NULLFORMAT, {}, 0, "error.log");
    ASSERT_EQ(run(length), 0);
    EXPECT_EQ(value(length, 0), 18);
    // With the name sent as input, a CHAR read returns the end of the file. Nine bytes are exactly
    // the second line with its newline.
    Contract& tail = call("SRVLOGFILE", READ, 9, CHAR, CHAR, chars("error.log"), 9, "#0");
    ASSERT_EQ(run(tail), 0);
    EXPECT_EQ(name(tail, 0, 9), "line two\n");
    // Level 0 refuses error.log with 72, while FEC.LOG gets a different code, 21. Level 1 refuses
    // names that lead out of the log directory, both relative and absolute.
    struct Case {
        int level;
        const char* name;
        int code;
    } cases[] = {
        {0, "error.log", 72}, {0, "FEC.LOG", 21}, {1, "../error.log", 72},
        {1, "/etc/passwd", 72}, {2, "error.log", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " at level " + std::to_string(k.level));
        SetLogFileAllowScan(k.level);
        EXPECT_EQ(run(call("SRVLOGFILE", READ, 9, CHAR, CHAR, chars(k.name), static_cast<int>(std::strlen(k.name)), "#0")),
                  k.code);
    }
    SetLogFileAllowScan(1);
    Contract& files = call("SRVLOGFILES", READ, 8, NAME64I);
    ASSERT_EQ(run(files), 0);
    std::vector<std::string> names;
    // Each record takes 68 bytes, 64 for the name and 4 for the number, and the name is read up to
    // its terminating zero.
    for (std::uint32_t i = 0; i < files.sizeElements; ++i)
        names.emplace_back(reinterpret_cast<const char*>(files.outBuf) + 68 * i);
    // Only presence and absence are checked, so the order of the list and other logs in the
    // directory do not matter.
    EXPECT_NE(std::find(names.begin(), names.end(), "error.log"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "notes.bin"), names.end());
    EXPECT_EQ(run(call("SRVLOGFILES", READ, 8, NAME16)), 2);
    EXPECT_EQ(run(call("SRVBINFILE", READ, 8, CHAR, NULLFORMAT, {}, 0, "#x")), 141);
}

TEST_F(ServerInformation, OnlyAnAdministratorWritesFilesAndOnlyInsideTheLogDirectory)
{
    // Registered administrators switch remote management on; OPER1, the caller, is one.
    std::ofstream(home / "admins.csv") << "USERNAME\nOPER1\n";
    ASSERT_EQ(getAdmins(), 0);
    const std::string notes = "operator notes";
    const int n = static_cast<int>(notes.size());
    // The text to write travels as CHAR input with no output, and the device names the file.
    Contract& written = call("SRVLOGFILE", COMMAND, 0, NULLFORMAT, CHAR, chars(notes), n, "notes.log");
    ASSERT_EQ(run(written), 0);
    EXPECT_EQ(vasktest::readFile(logs / "notes.log"), notes);
    // Being an administrator does not lift the path rule. The check that follows looks at the
    // place where "../" would have led.
    EXPECT_EQ(run(call("SRVBINFILE", COMMAND, 0, NULLFORMAT, CHAR, chars(notes), n, "../outside.log")), 72);
    EXPECT_FALSE(std::filesystem::exists(logs.parent_path() / "outside.log"));
    // Level 2 does not widen writing: an absolute path is still refused with 72 and no file
    // appears.
    SetLogFileAllowScan(2);
    const std::string absolute = (home / "planted.log").string();
    EXPECT_EQ(run(call("SRVBINFILE", COMMAND, 0, NULLFORMAT, CHAR, chars(notes), n, absolute.c_str())), 72);
    EXPECT_FALSE(std::filesystem::exists(home / "planted.log"));
    SetLogFileAllowScan(1);

    // The new list replaces the old one, so OPER1 loses its rights although the caller has not
    // changed. The refusal has to come before the file is created.
    std::ofstream(home / "admins.csv") << "USERNAME\nBOSS\n";
    ASSERT_EQ(getAdmins(), 0);
    Contract& refused = call("SRVLOGFILE", COMMAND, 0, NULLFORMAT, CHAR, chars("other"), 5, "other.log");
    EXPECT_EQ(run(refused), 105);
    EXPECT_STREQ(refused.statusText, "access denied: user OPER1 is not an administrator");
    EXPECT_FALSE(std::filesystem::exists(logs / "other.log"));
}

TEST_F(ServerInformation, LogSettingsTakeAnInt16FromAnAdministrator)
{
    // Registered administrators switch remote management on; OPER1, the caller, is one.
    std::ofstream(home / "admins.csv") << "USERNAME\nOPER1\n";
    ASSERT_EQ(getAdmins(), 0);
    const int before = vaskDebug;
    // These settings take INT16 only. A refused INT32 must leave the level as it was, and input
    // sent along with read access is refused with 73.
    EXPECT_EQ(run(call("DEBUGLEVEL", COMMAND, 0, NULLFORMAT, INT32, ints({3}), 1)), 2);
    EXPECT_EQ(vaskDebug, before);
    EXPECT_EQ(run(call("DEBUGLEVEL", READ, 1, INT16, INT16, shorts({3}), 1)), 73);
    ASSERT_EQ(run(call("LOGCOMMANDS", COMMAND, 0, NULLFORMAT, INT16, shorts({0}), 1)), 0);
    EXPECT_EQ(putCommandsInFeclog, 0);
    Contract& shown = call("LOGCOMMANDS", READ, 1, INT16);
    ASSERT_EQ(run(shown), 0);
    std::int16_t value16 = -1;
    std::memcpy(&value16, shown.outBuf, 2);
    EXPECT_EQ(value16, 0);

    std::ofstream(home / "admins.csv") << "USERNAME\nBOSS\n";
    ASSERT_EQ(getAdmins(), 0);
    // The flag is 0 from the accepted write above, so a refused write of -1 would show if it had
    // taken effect.
    EXPECT_EQ(run(call("LOGCOMMANDS", COMMAND, 0, NULLFORMAT, INT16, shorts({-1}), 1)), 105);
    EXPECT_EQ(putCommandsInFeclog, 0);
    // This flag is process-wide and TearDown does not touch it, so the test sets it back itself.
    SetPutCommandsInFeclog(-1);
}

} // namespace
