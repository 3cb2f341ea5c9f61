// The stock properties that change who may write to a module and administer the server, run
// as contracts of a client: user and network lists, followers, the access lock, remote exit,
// reset, init, re-export and idle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stock_contract_fixture.h"
#include "vask/iplib.h"
#include "vask/iplib_nets.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_users.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_cycle.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_system.h"
#include "vask/syslib_log.h"
#include "vask/syslib_tasks.h"
#include "runtime/syslib_neighbours.h"

using namespace contractfixture;


namespace {

using namespace stocktest;

std::atomic<int> initCalls{0};

// Answers success to everything, so an error code seen in these tests comes from the server and
// not from the module.
int equipment(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

void init()
{
    ++initCalls;
}

class StockAdministration : public StockContracts {
protected:
    void SetUp() override
    {
        StockContracts::SetUp();
        ASSERT_NO_FATAL_FAILURE(registerModule(equipment));
        // The entry holds the function as an untyped pointer, hence the cast. SRVINIT is expected
        // to call it, which initCalls then shows.
        item->initFunction = reinterpret_cast<void*>(&init);
        item->hasReference = 0;
        ASSERT_GE(RegisterProperty(module, "PROP", 1, INT32, 3, "a property"), 0);
        initCalls = 0;
    }
    void TearDown() override
    {
        // The module is missing when the SetUp stopped before it was registered.
        if (item != nullptr) {
            // A test that stops at a failed ASSERT can leave the module idle or locked, and the
            // next test's contracts would meet that state.
            item->idle = 0;
            item->accessLock = EqmAccessLock{};
        }
        SetAllowRemoteManagement(0);
        // The exit, reset and re-export commands leave their requests in these process-wide
        // variables, which would otherwise carry over into the next test.
        ServerExitCondition = 0;
        gHaltOnCycleHalt = 0;
        gSystemExitCode = 0;
        _gNeedWarmRestart = 0;
        _gReinitIdleTime = 0;
        ExportsRegistered = -1;
        // The file goes before getAdmins() reads again; in the other order BOSS would be loaded
        // once more.
        std::filesystem::remove(home / "admins.csv");
        getAdmins();
        StockContracts::TearDown();
    }

    // Creates missing directories, so a name such as "CNTEQM/ipnets.csv" works. The stream is a
    // temporary that closes at the end of its statement, so a load right after the call finds the
    // whole text.
    void write(const std::string& name, const std::string& text) const
    {
        std::filesystem::create_directories((home / name).parent_path());
        std::ofstream(home / name) << text;
    }
    std::string read(const std::string& name) const { return vasktest::readFile(home / name); }

    // Differs from the default client OPER1 in user name and port, so the lock's holder can be
    // told apart by both.
    ClnTblEntry other = makeClient("OPER2", 4002);
};

TEST_F(StockAdministration, UsersAreAddedOnlyByCommandsToAModuleWithAUsersFile)
{
    Contract& noList = call("ADDUSER", COMMAND, 0, NULLFORMAT, CHAR, names({"OPER3"}, 16), 16);
    EXPECT_EQ(run(noList), 72);

    write("users.csv", "USERNAME\nOPER1\n");
    // Writing the file is not enough: the commands work on the list loaded here.
    ASSERT_EQ(getAllowedUsers(module), 0);
    // A subscription is not a command; a read not a write; the input's format is checked.
    EXPECT_EQ(run(call("ADDUSER", WRITE, 0, NULLFORMAT, CHAR, names({"OPER3"}, 16), 16)), 99);
    EXPECT_EQ(run(call("ADDUSER", READ, 0, NULLFORMAT, CHAR, names({"OPER3"}, 16), 16)), 73);
    EXPECT_EQ(run(call("ADDUSER", COMMAND, 0, NULLFORMAT, INT32, ints({1}), 1)), 2);
    // None of the three refused calls has changed the list.
    EXPECT_EQ(isAllowedUser(module, "OPER3"), 0);

    // NAME32 names are cut to 16 characters.
    const std::string longName = "OPERATOR_OF_THE_LINAC";
    EXPECT_EQ(run(call("ADDUSER", COMMAND, 0, NULLFORMAT, NAME32, names({"OPER3", longName}, 32), 2)), 0);
    EXPECT_EQ(isAllowedUser(module, "OPER3"), -1);
    const std::string file = read("users.csv");
    // The line break right after the sixteenth character shows the cut: "OPERATOR_OF_THE_LINAC"
    // has 21 characters and loses "LINAC". It also shows that the command writes the file and not
    // just the list in memory.
    EXPECT_NE(file.find("OPERATOR_OF_THE_\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("OPERATOR_OF_THE_L"), std::string::npos) << file;

    Contract& listed = call("USERS", READ, 10, NAME16);
    ASSERT_EQ(run(listed), 0);
    // OPER1 from the file, then OPER3 and the cut name from the command. The size comes down from
    // the 10 asked for to the 3 found.
    EXPECT_EQ(listed.sizeElements, 3u);
    EXPECT_EQ(name(listed, 2, 16), "OPERATOR_OF_THE_");
    Contract& counted = call("NUSERS", READ, 1, INT16);
    ASSERT_EQ(run(counted), 0);
    std::int16_t count = 0;
    std::memcpy(&count, counted.outBuf, 2);
    EXPECT_EQ(count, 3);

    // A CHAR input is measured in characters, so a size of 5 covers "OPER3" exactly, with no
    // terminator counted.
    EXPECT_EQ(run(call("DELUSER", COMMAND, 0, NULLFORMAT, CHAR, names({"OPER3"}, 16), 5)), 0);
    EXPECT_EQ(isAllowedUser(module, "OPER3"), 0);
    EXPECT_EQ(run(call("DELUSER", COMMAND, 0, NULLFORMAT, NULLFORMAT)), 2);
}

TEST_F(StockAdministration, ListingsCheckTheirOutputAndSelectAPropertysOwnList)
{
    write("users.csv", "USERNAME\nOPER1\n");
    ASSERT_EQ(getAllowedUsers(module), 0);
    const auto own = names({"OPER7", "OPER8"}, 16);
    // names() packs the entries at a fixed width of 16 bytes, which is what lets the buffer be
    // passed as an array of 16-character rows.
    ASSERT_EQ(AssignPropertyAccessList(module, "PROP", reinterpret_cast<const char(*)[16]>(own.data()), 2), 0);
    struct Case {
        const char* what;
        int count, format;
        int code;
    } cases[] = {
        {"no output", 0, NAME16, 73},
        {"names of 32 characters", 4, NAME32, 2},
        {"names of 16 characters", 4, NAME16, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(run(call("USERS", READ, k.count, k.format)), k.code);
        EXPECT_EQ(run(call("DENIEDUSERS", READ, k.count, k.format)), k.code);
        EXPECT_EQ(run(call("SRVADMINS", READ, k.count, k.format)), k.code);
    }
    Contract& ofProperty = call("USERS", READ, 4, NAME16, CHAR, names({"PROP"}, 4), 4);
    ASSERT_EQ(run(ofProperty), 0);
    // The property's own list replaces the module's instead of adding to it: OPER7 and OPER8 are
    // there, OPER1 is not.
    EXPECT_EQ(ofProperty.sizeElements, 2u);
    EXPECT_EQ(name(ofProperty, 0, 16), "OPER7");
    // A name that is no property is not an error; the listing falls back to the module's list with
    // OPER1 alone.
    Contract& ofModule = call("USERS", READ, 4, NAME16, CHAR, names({"NOSUCH"}, 6), 6);
    ASSERT_EQ(run(ofModule), 0);
    EXPECT_EQ(ofModule.sizeElements, 1u);
    EXPECT_EQ(name(ofModule, 0, 16), "OPER1");
}

TEST_F(StockAdministration, NetworksListAsAddressAndPrefixAndChangeOnlyAModuleWithANetworkList)
{
    // A valid network is still refused with 72 while the module has no network list, just as
    // ADDUSER is without a users file.
    EXPECT_EQ(run(call("ADDIPNET", COMMAND, 0, NULLFORMAT, CHAR, names({"10.1.2.0/24"}, 32), 32)), 72);
    write("CNTEQM/ipnets.csv", "SUBNET\n127.0.0.1\n");
    ASSERT_EQ(getAllowedNets(module), 0);
    // A "char" network ends at the first blank.
    EXPECT_EQ(run(call("ADDIPNET", COMMAND, 0, NULLFORMAT, CHAR, names({"10.1.2.0/24 rest"}, 32), 32)), 0);
    Contract& listed = call("IPNETS", READ, 4, NAME32);
    ASSERT_EQ(run(listed), 0);
    ASSERT_EQ(listed.sizeElements, 2u);
    // A single host is shown as its bare address, without a prefix length; the added network
    // follows it with its prefix.
    EXPECT_EQ(name(listed, 0, 32), "127.0.0.1");
    EXPECT_EQ(name(listed, 1, 32), "10.1.2.0/24");
    // For CHAR the count is the length of the text, so 40 is room for 40 characters and not for 40
    // networks.
    Contract& asText = call("IPNETS", READ, 40, CHAR);
    ASSERT_EQ(run(asText), 0);
    EXPECT_EQ(name(asText, 0, 40), "127.0.0.1");
    EXPECT_EQ(run(call("IPNETS", READ, 4, INT32)), 2);
    EXPECT_EQ(run(call("IPXNETS", READ, 4, NAME16)), 107);
    EXPECT_EQ(run(call("NIPXNETS", READ, 1, INT16)), 107);

    EXPECT_EQ(run(call("DELIPNET", COMMAND, 0, NULLFORMAT, NAME32, names({"10.1.2.0/24"}, 32), 1)), 0);
    Contract& counted = call("NIPNETS", READ, 1, INT32);
    ASSERT_EQ(run(counted), 0);
    // Only the host from the file is left, which shows that the deletion matched the network by
    // the same text it was listed under.
    EXPECT_EQ(value(counted, 0), 1);
}

// The listings of a device's own lists (the device named in the input) while a module's
// thread names the device, gives it its lists and removes it, again and again: a listing finds
// and reads the list in one hold of the lock the removal frees it under, so nothing freed is
// read (the sanitizers watch), and what it lists is the device's two or the module's one.
TEST_F(StockAdministration, ADevicesListsAreListedBesideItsRemoval)
{
    constexpr int rounds = 300;
    write("users.csv", "USERNAME\nOPER1\n");
    ASSERT_EQ(getAllowedUsers(module), 0);
    const auto users = names({"OPER7", "OPER8"}, 16);
    const auto networks = names({"10.0.0.0/8", "192.168.0.0/16"}, 64);
    std::atomic<bool> removing{true};
    std::atomic<int> failures{0};
    // No ASSERT may stand between here and the join: it would return from the test, and destroying
    // a thread that is still joinable ends the process.
    std::thread moduleThread([&] {
        for (int round = 0; round < rounds; ++round) {
            // The elements of a braced list are evaluated from left to right, so the device is
            // named before its two lists are assigned.
            const int codes[] = {
                RegisterDeviceName(module, "GONE", 9),
                AssignDeviceAccessList(module, "GONE", reinterpret_cast<const char(*)[16]>(users.data()), 2),
                AssignDeviceNetsList(module, "GONE", reinterpret_cast<const char(*)[64]>(networks.data()), 2)};
            for (const int cc : codes)
                failures += cc != 0 ? 1 : 0;
            // The removal gives up (85) while another thread holds the kernel mutex.
            const int cc = RemoveDevice(module, "GONE");
            // After an 85 the device is still there, so the next round names it again and replaces
            // its lists, and those calls must succeed too.
            failures += cc != 0 && cc != 85 ? 1 : 0;
        }
        removing = false;
    });
    const auto gone = names({"GONE"}, 4);
    Contract& listed = call("USERS", READ, 4, NAME16, CHAR, gone, 4);
    Contract& counted = call("NUSERS", READ, 1, INT16, CHAR, gone, 4);
    Contract& netsListed = call("IPNETS", READ, 4, NAME32, CHAR, gone, 4);
    Contract& netsCounted = call("NIPNETS", READ, 1, INT16, CHAR, gone, 4);
    int passes = 0;
    // The second condition guarantees one pass even if the module's thread has finished all its
    // rounds before this loop starts.
    while (removing.load() || passes == 0) {
        for (Contract* c : {&listed, &counted, &netsListed, &netsCounted})
            failures += run(*c) != 0 ? 1 : 0;
        // One name is the module's OPER1, two are the device's OPER7 and OPER8; any other size
        // would be a list caught half changed.
        if (listed.sizeElements != 1 && listed.sizeElements != 2)
            ++failures;
        ++passes;
    }
    // The thread uses this function's locals by reference, so it has to end before they go and
    // before the failures are judged.
    moduleThread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(passes, 0);
}

TEST_F(StockAdministration, FollowersAreAddedAndRemovedByCommands)
{
    ASSERT_EQ(getFollowersFromFile(module), 0);
    EXPECT_EQ(run(call("FOLLOWERS", WRITE, 0, NULLFORMAT, NAME16, names({"WATCHER"}, 16), 1)), 99);
    EXPECT_EQ(run(call("FOLLOWERS", COMMAND, 0, NULLFORMAT, NAME16, names({"WATCHER"}, 16), 1)), 0);
    // The same name in another format is still recognised as a duplicate and answered 135, so the
    // listing below shows it once.
    EXPECT_EQ(run(call("FOLLOWERS", COMMAND, 0, NULLFORMAT, CHAR, names({"WATCHER"}, 7), 7)), 135);
    // A leading '-' asks for removal, so this names the follower "x", which was never added.
    // "-WATCHER" further down succeeds because WATCHER is listed.
    EXPECT_EQ(run(call("FOLLOWERS", COMMAND, 0, NULLFORMAT, CHAR, names({"-x"}, 2), 2)), 181);
    EXPECT_EQ(run(call("FOLLOWERS", COMMAND, 0, NULLFORMAT, INT32, ints({1}), 1)), 2);
    Contract& listed = call("FOLLOWERS", READ, 4, NAME64);
    ASSERT_EQ(run(listed), 0);
    EXPECT_EQ(listed.sizeElements, 1u);
    EXPECT_EQ(name(listed, 0, 64), "WATCHER");
    EXPECT_EQ(run(call("FOLLOWERS", READ, 4, NAME16)), 2);
    EXPECT_EQ(run(call("FOLLOWERS", COMMAND, 0, NULLFORMAT, CHAR, names({"-WATCHER"}, 8), 8)), 0);
    Contract& none = call("FOLLOWERS", READ, 4, NAME64);
    ASSERT_EQ(run(none), 0);
    // An empty list is a success with no elements, not an error.
    EXPECT_EQ(none.sizeElements, 0u);
}

TEST_F(StockAdministration, TheAccessLockIsTakenKeptAndShown)
{
    // The input is a pair of lock type and duration: type 4 is out of range, a single value is too
    // short, and text is the wrong format. None of them takes the lock.
    EXPECT_EQ(run(call("ACCESSLOCK", COMMAND, 0, NULLFORMAT, INT32, ints({4, 10}), 2)), 37);
    EXPECT_EQ(run(call("ACCESSLOCK", COMMAND, 0, NULLFORMAT, INT32, ints({1}), 1)), 23);
    EXPECT_EQ(run(call("ACCESSLOCK", COMMAND, 0, NULLFORMAT, CHAR, names({"ab"}, 2), 2)), 2);
    EXPECT_EQ(item->accessLock.type, 0);

    // A type-1 lock another client may replace; a type-2 one it may not.
    ASSERT_EQ(run(call("ACCESSLOCK", COMMAND, 0, NULLFORMAT, INT32, ints({1, 120}), 2)), 0);
    // The 120 asked for is limited to 60.
    EXPECT_EQ(item->accessLock.duration, 60);
    ASSERT_EQ(run(callBy(other, "ACCESSLOCK", COMMAND, 0, NULLFORMAT, INT32, ints({2, 30}), 2)), 0);
    EXPECT_EQ(std::string(item->accessLock.holder.username), "OPER2");
    // Type 0 releases the lock, but only for its holder: OPER1 is refused and OPER2's type-2 lock
    // stays.
    EXPECT_EQ(run(call("ACCESSLOCK", COMMAND, 0, NULLFORMAT, INT32, ints({0, 0}), 2)), 105);
    EXPECT_EQ(item->accessLock.type, 2);

    Contract& shown = call("ACCESSLOCK", READ, 3, NAME32);
    ASSERT_EQ(run(shown), 0);
    EXPECT_EQ(name(shown, 0, 32), "OPER2");
    EXPECT_EQ(name(shown, 1, 32), "127.0.0.1:4002");
    const std::string left = name(shown, 2, 32);
    // The command and the read can fall on either side of a second's change, so 29 is as right as
    // 30.
    EXPECT_TRUE(left == "30 sec remaining" || left == "29 sec remaining") << left;
    EXPECT_EQ(run(call("ACCESSLOCK", READ, 4, NAME32)), 73);
    EXPECT_EQ(run(call("ACCESSLOCK", READ, 1, INT32)), 2);

    // The four zero bytes are two INT16 values, type 0 and duration 0. Coming from the holder,
    // they release the lock.
    ASSERT_EQ(run(callBy(other, "ACCESSLOCK", COMMAND, 0, NULLFORMAT, INT16, {0, 0, 0, 0}, 2)), 0);
    EXPECT_EQ(item->accessLock.type, 0);
}

TEST_F(StockAdministration, RemoteExitNeedsTheSwitchAndAnAdministrator)
{
    Contract& off = call("SRVEXIT", COMMAND, 0, NULLFORMAT, INT32, ints({3}), 1);
    EXPECT_EQ(run(off), 92);
    EXPECT_EQ(ServerExitCondition, 0);

    write("admins.csv", "USERNAME\nBOSS\n");
    ASSERT_EQ(getAdmins(), 0);  // switches remote management on
    // With the switch on, the refusal changes from 92 to 105: now the user is what fails.
    Contract& refused = call("SRVEXIT", COMMAND, 0, NULLFORMAT, INT32, ints({3}), 1);
    EXPECT_EQ(run(refused), 105);
    EXPECT_STREQ(refused.statusText, "access denied: user OPER1 is not an administrator");
    EXPECT_EQ(ServerExitCondition, 0);
    // OPER1 is no administrator either, yet the answer is 2 and not 105, so the input's format is
    // checked before the user.
    EXPECT_EQ(run(call("SRVEXIT", COMMAND, 0, NULLFORMAT, CHAR, names({"3"}, 1), 1)), 2);

    const ClnTblEntry boss = makeClient("BOSS", 4003);
    EXPECT_EQ(run(callBy(boss, "SRVEXIT", COMMAND, 0, NULLFORMAT, INT32, ints({3}), 1)), 0);
    // The value sent becomes the exit code of the process; the exit condition itself is only
    // required to be nonzero.
    EXPECT_EQ(gSystemExitCode, 3);
    EXPECT_NE(gHaltOnCycleHalt, 0);
    EXPECT_NE(ServerExitCondition, 0);
    EXPECT_TRUE(logged("remote exit from BOSS"));
}

TEST_F(StockAdministration, ResetInitAndReexportAreAdministratorsCommands)
{
    write("admins.csv", "USERNAME\nBOSS\n");
    ASSERT_EQ(getAdmins(), 0);
    const ClnTblEntry boss = makeClient("BOSS", 4003);

    // Even an administrator's value is checked: a negative idle time is refused with 37.
    EXPECT_EQ(run(callBy(boss, "SRVRESET", COMMAND, 0, NULLFORMAT, INT32, ints({-1}), 1)), 37);
    EXPECT_EQ(run(call("SRVRESET", COMMAND, 0, NULLFORMAT, INT32, ints({5}), 1)), 105);
    EXPECT_EQ(_gNeedWarmRestart, 0);
    EXPECT_EQ(run(callBy(boss, "SRVRESET", COMMAND, 0, NULLFORMAT, INT32, ints({5}), 1)), 0);
    EXPECT_NE(_gNeedWarmRestart, 0);
    EXPECT_EQ(_gReinitIdleTime, 5);
    _gNeedWarmRestart = 0;

    EXPECT_EQ(run(call("SRVINIT", COMMAND, 0)), 105);
    EXPECT_EQ(initCalls, 0);
    EXPECT_EQ(run(callBy(boss, "SRVINIT", COMMAND, 0)), 0);
    EXPECT_EQ(initCalls, 1);

    // Both marks are set by hand, so that finding them cleared afterwards is the command's doing.
    // The refused call in between must leave them set.
    ExportsRegistered = -1;
    item->nameServerFlags = 1;
    EXPECT_EQ(run(call("SRVREEXPORT", COMMAND, 0)), 105);
    EXPECT_NE(ExportsRegistered, 0);
    EXPECT_EQ(run(callBy(boss, "SRVREEXPORT", COMMAND, 0)), 0);
    EXPECT_EQ(ExportsRegistered, 0);
    EXPECT_EQ(item->nameServerFlags & 1, 0);

    SetAllowRemoteManagement(0);
    // BOSS is still on the list, but the switch comes first: with it off, an administrator gets 92
    // as well.
    EXPECT_EQ(run(callBy(boss, "SRVRESET", COMMAND, 0, NULLFORMAT, INT32, ints({5}), 1)), 92);
    EXPECT_EQ(run(callBy(boss, "SRVINIT", COMMAND, 0)), 92);
}

TEST_F(StockAdministration, AnIdleModuleAnswers163UntilAnAdministratorWakesIt)
{
    write("admins.csv", "USERNAME\nBOSS\n");
    ASSERT_EQ(getAdmins(), 0);
    const ClnTblEntry boss = makeClient("BOSS", 4003);
    EXPECT_EQ(run(call("SRVIDLE", COMMAND, 0, NULLFORMAT, INT32, ints({1}), 1)), 105);
    EXPECT_EQ(item->idle, 0);
    // The low 16 bits of 0x10000 are zero, so cutting the value to a short would store 0 and leave
    // the module awake.
    EXPECT_EQ(run(callBy(boss, "SRVIDLE", COMMAND, 0, NULLFORMAT, INT32, ints({0x10000}), 1)), 0);
    EXPECT_NE(item->idle, 0);
    EXPECT_EQ(run(make("PROP", 1)), 163);
    Contract& state = call("SRVIDLE", READ, 1, INT32);
    ASSERT_EQ(run(state), 0);
    EXPECT_NE(value(state, 0), 0);
    EXPECT_EQ(run(call("SRVIDLE", READ, 1, NAME16)), 2);
    // The stock properties still answer while the module is idle; otherwise no command could wake
    // it. The two zero bytes are one INT16 value of 0.
    EXPECT_EQ(run(callBy(boss, "SRVIDLE", COMMAND, 0, NULLFORMAT, INT16, {0, 0}, 1)), 0);
    EXPECT_EQ(run(make("PROP", 1)), 0);
}

} // namespace
