// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Address re-acquisition through the test name server: the server's front end moves to a
// second loopback host and port, and the name server's answer, asked asynchronously, brings
// the links there. The test runs the client cycle itself on a wall clock it moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/syslib_neighbours.h"
#include "ens_peer.h"
#include "stepped_link_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/addrtbl.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_recovery.h"
#include "vask/client_stop.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/iplib.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"

namespace {

constexpr int single = 1, timer = 3;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int int32 = 515;

using linktest::Calls;
using linktest::callback;
using linktest::cycleUntil;
using linktest::SteppedWall;

enspeer::Address at(const char* host, int offset)
{
    return {"TESTFEC", "SUB", "SRV", "TSTEQM", "CTX", host, offset, 8, 7};
}

class ReacquireEns : public linktest::SteppedLinkTest {
protected:
    void SetUp() override
    {
        SteppedLinkTest::SetUp();
        if (HasFatalFailure())
            return;
        std::snprintf(gFecName, sizeof gFecName, "MYCLIENT");
        SetRunAsServer();  // the lines go to the log
        testfec::useNameServer(home, root / "cache", ens.port() - gtUDPPort);
        ASSERT_TRUE(fec.listening());
        ASSERT_TRUE(moved.listening());
        fec.set(testfec::int32Row("PROP", {7}));
        moved.set(testfec::int32Row("PROP", {8}));
        ens.add(at("127.0.0.1", fec.offset()));
    }

    void TearDown() override
    {
        closeClientLinks();
        flushBlackLnkLst();
        RuntimeDir::TearDown();
    }

    bool logged(const std::string& line) const { return logText("fec.log").find(line) != std::string::npos; }

    // A TIMER link that delivers from the first front end.
    int deliveringLink()
    {
        const int id = AttachLink("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess | asyncAccess, 1000, callback, timer);
        EXPECT_GE(id, 0);
        EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && value == 7; }));
        return id;
    }

    // The first front end falls silent, the name server names the second one.
    void moveFrontEnd()
    {
        fec.setSilent(true);
        ens.replace(at("127.0.0.2", moved.offset()));
    }

    int fecOf(int id) const { return conTblEntry(id)->fecIdx; }

    enspeer::TestNameServer ens;
    testfec::TestFec fec;
    testfec::TestFec moved{"TESTFEC", -1, "127.0.0.2"};
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
};

TEST_F(ReacquireEns, TheNameServersAnswerMovesATimerLinkToTheNewFrontEnd)
{
    const int id = deliveringLink();
    const std::size_t asked = ens.requests().size();
    moveFrontEnd();
    EXPECT_EQ(reAcqAddr(id), 0);
    EXPECT_TRUE(logged("Re-acquire address for connection " + std::to_string(id) + ": FEC TESTFEC"));
    // Asked asynchronously: the answer comes in through the client cycle.
    EXPECT_NE(fecAddrAcqId.load(), -1);
    EXPECT_EQ(reacquisitionRunning(), -1);
    EXPECT_EQ(asyncRelocateExport(id), -29);  // one query at a time
    ASSERT_TRUE(cycleUntil([&] { return fecAddrAcqId.load() == -1; }));
    const auto requests = ens.requests();
    ASSERT_EQ(requests.size(), asked + 1);
    const auto& query = requests.back();
    EXPECT_EQ(query.eqm, "ENSEQM");
    EXPECT_EQ(query.device, "CTX");
    EXPECT_EQ(query.property, "SRV");
    EXPECT_EQ(query.sizeOut, 200);
    EXPECT_TRUE(logged("ENS: /CTX/SRV [FEC TESTFEC] added"));
    const FecTblEntry& entry = FecTbl[fecOf(id)];
    EXPECT_STREQ(entry.ipAddr, "127.0.0.2");
    EXPECT_EQ(entry.portOffset, moved.offset());
    EXPECT_NE(entry.transport, 0);

    SteppedWall::advance(2300);  // the silent link times out and is sent again
    EXPECT_TRUE(cycleUntil([&] { return value == 8 && Calls::last(id) == 0; }));
    EXPECT_TRUE(moved.waitForRecords(1, 1000));
}

TEST_F(ReacquireEns, AnOlderNameServerIsAskedAgainWithTheSizeItUnderstands)
{
    const int id = deliveringLink();
    ens.largestSize = 168;
    moveFrontEnd();
    EXPECT_EQ(reAcqAddr(id), 0);
    ASSERT_TRUE(cycleUntil([&] { return fecAddrAcqId.load() == -1; }));
    EXPECT_EQ(gEnsAddrPktSize, 168);
    EXPECT_STREQ(FecTbl[fecOf(id)].ipAddr, "127.0.0.1");  // nothing learnt yet

    // The query ended: the next re-acquisition asks again and is understood.
    EXPECT_EQ(reAcqAddr(id), 0);
    ASSERT_TRUE(cycleUntil([&] { return fecAddrAcqId.load() == -1; }));
    EXPECT_EQ(ens.requests().back().sizeOut, 168);
    EXPECT_STREQ(FecTbl[fecOf(id)].ipAddr, "127.0.0.2");
    EXPECT_EQ(FecTbl[fecOf(id)].portOffset, moved.offset());
}

// The answer comes to a callback of the notification walk while another thread holds the
// address tables (a name query of its own): the callback waits no longer than a query may take,
// lets the answer go and ends the query; the next re-acquisition asks again.
TEST_F(ReacquireEns, AnAnswerDoesNotWaitForTheTablesWithoutLimit)
{
    const int id = deliveringLink();
    moveFrontEnd();
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        WaitForMutex(hSrvTblMutex, -1);
        held = true;
        for (int i = 0; i < 5000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held = false;
        ReleaseSystemMutex(hSrvTblMutex);
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fecAddrAcqId = id;  // a query under way, whose answer comes now
    fecAddrAcqCb(id, 0);
    const bool whileHeld = held;  // the holder lets go by itself only after 5 s
    release = true;
    holder.join();
    EXPECT_TRUE(whileHeld);
    EXPECT_EQ(fecAddrAcqId.load(), -1);
    EXPECT_STREQ(FecTbl[fecOf(id)].ipAddr, "127.0.0.1");  // the answer was let go

    EXPECT_EQ(reAcqAddr(id), 0);
    ASSERT_TRUE(cycleUntil([&] { return fecAddrAcqId.load() == -1; }));
    EXPECT_STREQ(FecTbl[fecOf(id)].ipAddr, "127.0.0.2");
    EXPECT_EQ(FecTbl[fecOf(id)].portOffset, moved.offset());
}

TEST_F(ReacquireEns, ANameTheNameServerDeniesBlackListsTheServersLinks)
{
    const int id = deliveringLink();
    fec.setSilent(true);
    ens.remove("SRV");
    // The cache files would answer for the name server: they are gone.
    std::filesystem::remove_all(root / "cache" / "vask" / "cache");
    EXPECT_EQ(reAcqAddr(id), 0);
    ASSERT_TRUE(cycleUntil([&] { return fecAddrAcqId.load() == -1; }));
    EXPECT_EQ(getBlackLnkCode("CTX", "SRV", "DEV", "PROP"), 55);
    EXPECT_EQ(conTblEntry(id)->linkStatus, 113);
}

TEST_F(ReacquireEns, WhenTheNameServerIsSilentTheCacheFilesAnswer)
{
    const int id = deliveringLink();
    fec.setSilent(true);
    ens.silent = true;
    const std::size_t asked = ens.requests().size();
    EXPECT_EQ(reAcqAddr(id), 0);
    ASSERT_TRUE(cycleUntil([&] { return ens.requests().size() > asked; }));
    // The query times out, is sent once more and times out again.
    for (int round = 0; round < 2; ++round) {
        const std::size_t sent = ens.requests().size();
        SteppedWall::advance(600);
        cycleUntil([&] { return ens.requests().size() > sent || fecAddrAcqId.load() == -1; });
    }
    ASSERT_TRUE(cycleUntil([&] { return fecAddrAcqId.load() == -1; }));
    EXPECT_EQ(getBlackLnkCode("CTX", "SRV", "DEV", "PROP"), 0);
    EXPECT_NE(FecTbl[fecOf(id)].transport, 0);  // resolved again from the files
    EXPECT_EQ(FecTbl[fecOf(id)].portOffset, fec.offset());
}

TEST_F(ReacquireEns, ElevenCallTimeoutsForceResolutionAndTheNextCallReachesTheMovedFrontEnd)
{
    fec.setSilent(true);
    for (int call = 1; call <= 11; ++call) {
        const std::size_t sent = fec.records().size();
        const int id = AttachLink("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess | asyncAccess, 200, callback, single);
        ASSERT_GE(id, 0) << call;
        ASSERT_TRUE(cycleUntil([&] { return fec.records().size() > sent; })) << call;
        if (call == 11)  // from now on the name server names the new front end
            ens.replace(at("127.0.0.2", moved.offset()));
        SteppedWall::advance(201);
        ASSERT_TRUE(cycleUntil([&] { return Calls::last(id) == 45; })) << call;
        Calls::seen.clear();
    }
    EXPECT_TRUE(logged("FEC TESTFEC : force address resolution due to 11 timeouts (asynchronous)"));
    const int id = AttachLink("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess | asyncAccess, 200, callback, single);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && value == 8; }));
    EXPECT_TRUE(moved.waitForRecords(1, 1000));
}

} // namespace
