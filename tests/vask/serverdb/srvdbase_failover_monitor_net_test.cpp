// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The failover slave's monitor in one process: the test calls the monitor's callback as its
// link would, and an in-process test front end stands for the master (it records
// "SRVREEXPORT") and for the central logger. The test runs the client cycle itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "srvdbase_test_support.h"
#include "stepped_link_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_failover.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"

namespace {

using linktest::cycleUntil;
using testfec::Record;

constexpr int timeoutCode = 45;  // what a link reports of a master that does not answer
constexpr int timerMode = 3;
constexpr int linkId = 7;

class FailoverMonitor : public linktest::SteppedLinkTest {
protected:
    void SetUp() override
    {
        SteppedLinkTest::SetUp();
        SetRunAsServer();
        fixFecRepository();
        gSystemRunningStandAlone = -1;
        std::snprintf(gFecName, sizeof gFecName, "SLVFEC");
        ASSERT_TRUE(fec.listening());
        testfec::Value done;
        done.property = "SRVREEXPORT";
        fec.set(done);
        done.property = "NewEntry";
        fec.set(done);
        ASSERT_TRUE(testfec::useFecHome(home, "MFEC", fec.offset(),
                                        {{"MSRV", "CTX", "MSTEQM"}, {"CLOG", "SITE", "CLGEQM"}}));
        ASSERT_EQ(RegisterExport("/CTX/SSRV", "SLVEQM", 1), 0);
        slave = getExportListItem("SLVEQM");
        ASSERT_NE(slave, nullptr);
        // As the configuration file leaves a slave, after its first registration pass.
        ASSERT_EQ(SetFailoverSlave("SLVEQM", "FOSRV", "MSRV"), 0);
        slave->failoverState = 2;
        slave->nameServerFlags = 7;
        ExportsRegistered = -1;
        thisCycleTime = 1.7e9;
    }

    std::string fecLog() const { return logText("fec.log"); }
    std::size_t count(const std::string& text) const
    {
        const std::string log = fecLog();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    // The requests for a property, from whatever packet carried them.
    std::vector<wirepeer::RequestPart> requestsFor(const std::string& property) const
    {
        std::vector<wirepeer::RequestPart> out;
        for (const Record& r : fec.records())
            if (r.wellFormed)
                for (const wirepeer::RequestPart& part : r.packet.parts)
                    if (part.sub.property == property)
                        out.push_back(part);
        return out;
    }
    void polls(int code, int times)
    {
        for (int i = 0; i < times; ++i)
            _cbFailoverMonitor(linkId, code, slave);
    }
    // The master answered at start time, failed threshold + 1 times, and answered again at
    // start time + moved.
    void takeOverAndHandBack(std::int32_t start, std::int32_t moved)
    {
        failoverMasterStarttime = start;
        polls(0, 1);
        polls(timeoutCode, foThreshold + 1);
        ASSERT_EQ(slave->failoverState, 3);
        failoverMasterStarttime = start + moved;
        // The hand-back's call to the master waits 100 ms of the library's clock, which stands
        // still meanwhile: the in-process front end's answer counts however slowly it comes.
        const linktest::SteadyHold hold;
        polls(0, 1);
    }

    testfec::TestFec fec{"MFEC"};
    ExportListItem* slave = nullptr;
};

TEST_F(FailoverMonitor, TheSlaveTakesOverAtTheFailedPollAfterTheThreshold)
{
    ASSERT_EQ(foThreshold, 5);
    gServerCycleIdle = -1;
    polls(timeoutCode, 5);
    EXPECT_EQ(gServerCycleIdle, 0);  // a failed poll ends an idle period at once
    EXPECT_EQ(slave->failoverState, 2);
    EXPECT_EQ(slave->nameServerFlags, 7);
    EXPECT_TRUE(ExportsRegistered);
    EXPECT_EQ(count("taking over"), 0u);
    EXPECT_EQ(count("failover slave link status changed from success to link timeout"), 1u) << fecLog();

    polls(timeoutCode, 1);
    EXPECT_EQ(slave->failoverState, 3);
    EXPECT_EQ(slave->nameServerFlags, 3);
    EXPECT_FALSE(ExportsRegistered);
    EXPECT_EQ(count("SSRV is taking over as FOSRV master"), 1u);
    ASSERT_TRUE(cycleUntil([&] { return !requestsFor("NewEntry").empty(); }));
    const wirepeer::RequestPart part = requestsFor("NewEntry").at(0);
    EXPECT_EQ(part.sub.device, "Logger");
    ASSERT_EQ(part.data.size(), 376u);
    EXPECT_EQ(wirepeer::text(part.data.data(), 32), "CTX");
    EXPECT_EQ(wirepeer::text(part.data.data() + 32, 32), "FAILOVER");
    EXPECT_EQ(wirepeer::text(part.data.data() + 64, 32), "SLVFEC");
    EXPECT_EQ(wirepeer::text(part.data.data() + 96, 256), "SSRV is taking over as FOSRV master");
    EXPECT_EQ(wirepeer::get32(part.data.data() + 352), 2u);
    EXPECT_EQ(wirepeer::get32(part.data.data() + 356), 2u);

    // Taken over it stays, however long the master is away; nothing is sent again.
    ExportsRegistered = -1;
    slave->nameServerFlags = 7;
    polls(timeoutCode, 20);
    EXPECT_EQ(slave->failoverState, 3);
    EXPECT_EQ(slave->nameServerFlags, 7);
    EXPECT_TRUE(ExportsRegistered);
    EXPECT_EQ(count("taking over"), 1u);
    EXPECT_TRUE(requestsFor("SRVREEXPORT").empty());
}

TEST_F(FailoverMonitor, AnAnswerHandsBackAndTheIdlePeriodEndsAfter120Seconds)
{
    takeOverAndHandBack(1000, 0);
    EXPECT_EQ(slave->failoverState, 2);
    EXPECT_NE(gServerCycleIdle, 0);
    EXPECT_EQ(foRevertDeadband, 1700000000 + 120);
    EXPECT_EQ(count("contract table flushed"), 1u);
    EXPECT_EQ(count("failover master is now available again: disconnect all clients"), 1u);
    const std::vector<wirepeer::RequestPart> reexports = requestsFor("SRVREEXPORT");
    ASSERT_EQ(reexports.size(), 1u);
    EXPECT_EQ(reexports[0].sub.eqm, "MSTEQM");
    EXPECT_EQ(reexports[0].sub.access, 2);  // WRITE; holding the callbacks is not sent
    EXPECT_EQ(count("sent SRVREEXPORT to /CTX/MSRV : success"), 1u) << fecLog();

    // Answers during the idle period keep it until its end has passed.
    thisCycleTime = 1700000000 + 120;
    polls(0, 3);
    EXPECT_NE(gServerCycleIdle, 0);
    EXPECT_EQ(count("revert to original failover slave conditions"), 0u);
    thisCycleTime = 1700000000 + 121;
    polls(0, 1);
    EXPECT_EQ(gServerCycleIdle, 0);
    EXPECT_EQ(foRevertDeadband, 0);
    EXPECT_EQ(count("revert to original failover slave conditions"), 1u);
    polls(0, 2);
    EXPECT_EQ(count("revert to original failover slave conditions"), 1u);
    EXPECT_EQ(count("contract table flushed"), 1u);
}

TEST_F(FailoverMonitor, OnlyAMasterThatDidNotRestartIsAskedToRegisterAgain)
{
    struct Case {
        std::int32_t moved;
        bool asked;
    };
    const Case cases[] = {{0, true}, {29, true}, {30, false}, {60, false}, {-5, true}};
    std::int32_t start = 5000;
    for (const Case& c : cases) {
        fec.clearRecords();
        takeOverAndHandBack(start, c.moved);
        EXPECT_EQ(slave->failoverState, 2) << c.moved;
        EXPECT_EQ(requestsFor("SRVREEXPORT").size(), c.asked ? 1u : 0u) << c.moved;
        start += 1000;
    }
    EXPECT_EQ(count("contract table flushed"), 5u);
}

TEST_F(FailoverMonitor, AFailedPollDuringTheIdlePeriodEndsItAndATakeOverCanFollow)
{
    takeOverAndHandBack(1000, 0);
    ASSERT_NE(gServerCycleIdle, 0);
    polls(timeoutCode, 1);
    EXPECT_EQ(gServerCycleIdle, 0);
    EXPECT_EQ(slave->failoverState, 2);
    polls(timeoutCode, foThreshold);
    EXPECT_EQ(slave->failoverState, 3);
    EXPECT_EQ(count("taking over"), 2u);
}

TEST_F(FailoverMonitor, TheMonitorPollsTheMasterOnceAndTheDelayVariableOneIsIgnored)
{
    setenv("VASK_FAILOVER_DELAY", "1", 1);
    ASSERT_EQ(RegisterExport("/CTX/NOMASTER", "NOMEQM", 1), 0);
    ASSERT_EQ(RegisterExport("/CTX/SECOND", "SECEQM", 1), 0);
    ASSERT_EQ(SetFailoverSlave("SECEQM", "FOSRV2", "OTHER"), 0);
    SetFailoverPollingInterval(100);
    startFailoverMonitor("NONEQM");
    startFailoverMonitor("NOMEQM");
    EXPECT_EQ(count("failover slave link"), 0u);
    startFailoverMonitor("SLVEQM");
    startFailoverMonitor("SECEQM");
    EXPECT_EQ(foThreshold, 5);
    EXPECT_EQ(count("SetFailoverThreshold(1) by environment VASK_FAILOVER_DELAY"), 1u);
    EXPECT_EQ(count("failover slave link to /CTX/MSRV : success"), 1u) << fecLog();
    EXPECT_EQ(count("failover slave link"), 1u);

    // The link delivers the master's start time; the answers leave the slave as it was.
    ASSERT_TRUE(cycleUntil([&] { return failoverMasterStarttime == fec.startTime(); }));
    ASSERT_FALSE(requestsFor("SRVSTARTTIME").empty());
    for (const wirepeer::RequestPart& part : requestsFor("SRVSTARTTIME")) {
        const wirepeer::SubRequest& sub = part.sub;
        EXPECT_EQ(sub.eqm, "MSTEQM");
        EXPECT_EQ(sub.mode & 0xff, timerMode);
        EXPECT_EQ(sub.interval, 100);
    }
    EXPECT_EQ(slave->failoverState, 2);
    EXPECT_EQ(count("failover slave link status changed"), 0u);
}

TEST_F(FailoverMonitor, TheDelayVariableSetsALargerThreshold)
{
    setenv("VASK_FAILOVER_DELAY", "3", 1);
    startFailoverMonitor("SLVEQM");
    EXPECT_EQ(foThreshold, 3);
    EXPECT_EQ(count("failover threshold set to 3 error counts"), 1u);
    EXPECT_EQ(count("SetFailoverThreshold(3) by environment VASK_FAILOVER_DELAY"), 1u);
    polls(timeoutCode, 3);
    EXPECT_EQ(slave->failoverState, 2);
    polls(timeoutCode, 1);
    EXPECT_EQ(slave->failoverState, 3);
}

} // namespace
