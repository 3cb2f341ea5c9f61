// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The hand-off to the central alarm server "CAS": a test server program on 127.0.0.1 that
// records its "REMOVEALARMS" calls, or a loopback port nobody listens on when it is down; and
// its lookup in the address cache. ctest runs each test in a process of its
// own: run the program through ctest, or one test at a time with --gtest_filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "alarms/almlib_internal.h"
#include "almlib_fixture.h"
#include "link_test_support.h"
#include "stepped_wall.h"
#include "test_fec_home.h"
#include "engine/test_server.h"
#include "engine/test_server_program.h"
#include "vask/client_contbl.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_startup.h"

namespace {

constexpr int closedOffset = 4711;  // nothing of the namespace listens there

// A module of this server that asks, while it serves a call, whether the central server made it.
constexpr const char* askingModule = "ALMASK";
std::atomic<int> casAmongCallers{1};

int askingEqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    casAmongCallers = isCASInUserList(askingModule);
    return 0;
}

class CasHandOff : public AlarmServer {
protected:
    void SetUp() override
    {
        AlarmServer::SetUp();
        gIgnoreCentralServices = 0;
        resetCASLookup();
    }

    void TearDown() override
    {
        linktest::closeClientTransport();
        freeConnectionTable();
        AlarmServer::TearDown();
    }

    int count(const std::string& text) const
    {
        const std::string log = fecLog();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    // The calls a test server recorded, sorted.
    static std::vector<std::string> recorded(vasktest::ServerProgram& server)
    {
        std::vector<std::string> calls;
        std::istringstream text(server.command("recorded"));
        for (std::string call; std::getline(text, call, ';');)
            calls.push_back(call);
        std::sort(calls.begin(), calls.end());
        return calls;
    }
};

TEST_F(CasHandOff, ACentralServerThatIsDownIsLoggedAndAskedAgainLater)
{
    ASSERT_TRUE(testfec::useFecHome(home, "CASFEC", closedOffset, {{"CAS", "HOME", "CASEQM"}}));
    clearCASAlarmList();
    const std::string line = "ALM: clear CAS Alarm List for /HOME/ALMSRV: ";
    ASSERT_EQ(count(line), 1) << fecLog();
    EXPECT_EQ(count(line + "success"), 0);
    EXPECT_EQ(gRequireReadFromCAS, 0);
    EXPECT_EQ(item()->centralAlarmsCleared, 0);
    EXPECT_EQ(set(34, "x", t0), 0);
    EXPECT_EQ(alarms(0)[0]->casMark, 0);  // no central server reads it

    // The module's next registration asks again.
    rmvAlarmsFromCAS(module);
    EXPECT_EQ(count(line), 2);

    // Nothing is asked for a module handed off already, nor by a stand-alone server.
    item()->centralAlarmsCleared = -1;
    rmvAlarmsFromCAS(module);
    item()->centralAlarmsCleared = 0;
    gIgnoreCentralServices = -1;
    clearCASAlarmList();
    EXPECT_EQ(count(line), 2);
}

TEST_F(CasHandOff, StartUpRemovesEachModulesAlarmsAtTheCentralServerOnce)
{
    vasktest::ServerProgram cas({"--name", "CASFEC", "--property", "REMOVEALARMS:1:515:3", "--record", "REMOVEALARMS"});
    ASSERT_GT(cas.offset(), 0);
    registerModule("ALMTWO", "ALMSRV2");
    EXPECT_EQ(set(34, "x", t0), 0);
    EXPECT_EQ(alarms(0)[0]->casMark, 0);

    // The services start while the central server is down; it is up when the modules start.
    ASSERT_TRUE(testfec::useFecHome(home, "CASFEC", closedOffset, {{"CAS", "HOME", "TSTEQM"}}));
    initAlarmServer();
    EXPECT_EQ(item()->centralAlarmsCleared, 0);
    ASSERT_TRUE(testfec::useFecHome(home, "CASFEC", cas.offset(), {{"CAS", "HOME", "TSTEQM"}}));
    {
        // Each hand-off waits 200 ms of the library's clock, which stands still meanwhile: the
        // central server's answer counts however slowly a loaded machine brings it.
        linktest::SteppedWall::installSteadyOnly();
        const linktest::SteadyHold hold;
        InitEqpModules();
    }
    // The central server sees a write that is the first and last call of its contract (0x40,
    // 0x80) from this process's user, once for each module's export name.
    const std::string caller = std::string(" ") + gUserName + " ";
    const std::vector<std::string> once = {"194" + caller + "ALMSRV", "194" + caller + "ALMSRV2"};
    EXPECT_EQ(recorded(cas), once);
    EXPECT_EQ(count("ALM: clear CAS Alarm List for /HOME/ALMSRV: success"), 1) << fecLog();
    EXPECT_EQ(count("ALM: clear CAS Alarm List for /HOME/ALMSRV2: success"), 1);
    EXPECT_EQ(gRequireReadFromCAS, -1);
    EXPECT_EQ(item()->centralAlarmsCleared, -1);
    EXPECT_EQ(getExportListItem("ALMTWO")->centralAlarmsCleared, -1);

    // From now on the central server reads the alarms set here.
    EXPECT_EQ(set(35, "y", t0 + 1), 0);
    EXPECT_EQ(alarms(0)[0]->casMark, 1);

    // A new registration of a handed-off module asks nothing more.
    rmvAlarmsFromCAS(module);
    EXPECT_EQ(recorded(cas), once);
}

TEST_F(CasHandOff, TheCentralServerItselfHandsNothingOffWhenItsModulesStart)
{
    vasktest::ServerProgram cas({"--name", "CASFEC", "--property", "REMOVEALARMS:1:515:3", "--record", "REMOVEALARMS"});
    ASSERT_GT(cas.offset(), 0);
    ASSERT_TRUE(testfec::useFecHome(home, "CASFEC", cas.offset(), {{"CAS", "HOME", "TSTEQM"}}));
    gIsCentralAlarmServer = -1;
    InitEqpModules();
    gIsCentralAlarmServer = 0;
    EXPECT_EQ(recorded(cas), std::vector<std::string>{});
    EXPECT_EQ(count("ALM: clear CAS Alarm List"), 0);
    EXPECT_EQ(item()->centralAlarmsCleared, 0);
}

TEST_F(CasHandOff, ACentralServerThatAnswersAfterTheHandOffsTimeOutCountsAsDown)
{
    vasktest::ServerProgram cas({"--name", "CASFEC", "--property", "REMOVEALARMS:1:515:3", "--record", "REMOVEALARMS"});
    ASSERT_GT(cas.offset(), 0);
    ASSERT_EQ(cas.command("delay 1000"), "1000");
    ASSERT_TRUE(testfec::useFecHome(home, "CASFEC", cas.offset(), {{"CAS", "HOME", "TSTEQM"}}));
    clearCASAlarmList();
    // It was asked: the program records the call when its module runs, maybe after the hand-off
    // gave up waiting.
    linktest::waitFor([&] { return !recorded(cas).empty(); });
    EXPECT_EQ(recorded(cas).size(), 1u);
    EXPECT_EQ(count("ALM: clear CAS Alarm List for /HOME/ALMSRV: "), 1);
    EXPECT_EQ(count("ALM: clear CAS Alarm List for /HOME/ALMSRV: success"), 0) << fecLog();
    EXPECT_EQ(gRequireReadFromCAS, 0);
    EXPECT_EQ(item()->centralAlarmsCleared, 0);
}

TEST_F(CasHandOff, ACentralServerMissingFromTheCacheIsLookedUpAgainEachMinute)
{
    vasktest::FakeClock::set(t0);
    ASSERT_TRUE(testfec::useFecHome(home, "OTHFEC", closedOffset, {{"OTHER", "HOME", "OTHEQM"}}));
    EXPECT_FALSE(isCASInUserList(module));
    EXPECT_EQ(count("CAS unknown for context HOME"), 1);

    // The central server appears; its front end is named as the caller outside a request.
    ASSERT_TRUE(testfec::useFecHome(home, {{"OTHFEC", closedOffset, {{"OTHER", "HOME", "OTHEQM"}}},
                                           {"LOCAL", closedOffset + 1, {{"CAS", "HOME", "CASEQM"}}}}));
    vasktest::FakeClock::set(t0 + 30);
    EXPECT_FALSE(isCASInUserList(module));  // not looked up within the minute
    vasktest::FakeClock::set(t0 + 61);
    EXPECT_TRUE(isCASInUserList(module));
    EXPECT_EQ(count("CAS unknown for context HOME"), 1);
    EXPECT_FALSE(isCASInUserList("NOSUCH"));
}

TEST_F(CasHandOff, TheCentralServerIsKnownAmongTheCallersOfARequest)
{
    constexpr int localOffset = 300, casOffset = 307, otherOffset = 314;
    ASSERT_TRUE(testfec::useFecHome(home, {{"ALMFEC", localOffset, {{"ASKSRV", "HOME", askingModule}}},
                                           {"CASFEC", casOffset, {{"CAS", "HOME", "TSTEQM"}}},
                                           {"OTHFEC", otherOffset, {{"OTHER", "HOME", "TSTEQM"}}}}));
    ASSERT_EQ(RegisterEquipmentModule("ASKSRV", askingModule, 1, askingEqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(RegisterDeviceName(askingModule, "DEV0", 0), 0);
    ASSERT_GE(RegisterProperty(askingModule, "WHO", 1, 515, 1, "WHO"), 0);
    getExportListItem(askingModule)->initialized = -1;

    // The central server calls as the user its server name gives; another server as its owner.
    // The environment changes before this process has threads that read it.
    setenv("CONTROLUSER", "CASFEC", 1);
    vasktest::ServerProgram cas({"--name", "CASFEC", "--offset", std::to_string(casOffset), "--client"});
    unsetenv("CONTROLUSER");
    vasktest::ServerProgram other({"--name", "OTHFEC", "--offset", std::to_string(otherOffset), "--client"});
    ASSERT_EQ(cas.offset(), casOffset);
    ASSERT_EQ(other.offset(), otherOffset);
    testsrv::TestServer local("ALMFEC", localOffset);
    ASSERT_TRUE(local.start({}));

    EXPECT_EQ(cas.command("read /HOME/ASKSRV/DEV0 WHO"), "0");
    EXPECT_EQ(casAmongCallers.load(), -1);
    EXPECT_EQ(other.command("read /HOME/ASKSRV/DEV0 WHO"), "0");
    EXPECT_EQ(casAmongCallers.load(), 0);
}

} // namespace
