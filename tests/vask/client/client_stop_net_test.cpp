// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The client's stop beside a module of this process that keeps the server mutex, as
// LockEquipmentModules does: the stop closes the client's sockets without that mutex rather
// than wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "held_mutex.h"
#include "stepped_link_fixture.h"
#include "test_fec_home.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/dblib_addr.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_mutex.h"

namespace {

// Only ends a wait for a stop that does not come; the stop's own bound is far shorter.
constexpr auto longWait = std::chrono::seconds(20);

using ClientStop = linktest::SteppedLinkTest;

TEST_F(ClientStop, EndsWhileAModuleHoldsTheServerMutex)
{
    ASSERT_TRUE(testfec::useFecHome(home, "TSTFEC", 1, {}));
    ASSERT_EQ(initClient(), 0);
    HeldMutex module(hSystemServerMutex);
    ASSERT_TRUE(module.isHeld());
    auto stopped = std::async(std::launch::async, [] { return CloseClients(-1); });
    const bool returned = stopped.wait_for(longWait) == std::future_status::ready;
    const bool heldMeanwhile = module.isHeld();
    module.release();
    stopped.wait();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(heldMeanwhile);
    EXPECT_EQ(gInitClientDone, 0);
}

// A client stopped and started again in the process fills the address tables anew (the
// name-server rows first) while a thread of the process reads them, as a server of the
// process or a look-up that the stop left running does: under the tables' lock.
TEST_F(ClientStop, AStartAgainFillsTheAddressTablesUnderTheirLockBesideAReader)
{
    ASSERT_TRUE(testfec::useFecHome(home, "TSTFEC", 1, {}));
    ASSERT_EQ(SetNameServerAddress("127.0.0.1"), 0);
    ASSERT_EQ(initClient(), 0);
    std::atomic<bool> reading{true};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (reading) {
            FecTblEntry fec{};
            SrvTblEntry server{};
            UdpCallPeer peer;
            char name[16 + 1], address[40 + 1];
            copyFecEntry(1, &fec, 10);
            copyServerEntry(0, &server, 10);
            copyUdpCallPeer(0, &peer);
            GetENSAddr(name, address);
            ++reads;
        }
    });
    for (int again = 0; again < 3; ++again) {
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        EXPECT_EQ(initClient(), 0);
    }
    EXPECT_TRUE(linktest::waitFor([&] { return reads.load() > 10; }));
    reading = false;
    reader.join();

    // Started again, the tables hold the name server's rows.
    FecTblEntry fec{};
    SrvTblEntry server{};
    ASSERT_TRUE(copyFecEntry(0, &fec, 1000));
    ASSERT_TRUE(copyServerEntry(1, &server, 1000));
    EXPECT_EQ(std::string(fec.ipAddr, strnlen(fec.ipAddr, sizeof fec.ipAddr)), "127.0.0.1");
    EXPECT_EQ(std::string(server.eqpModule, strnlen(server.eqpModule, 6)), "GRPEQM");
    resetNameServers();
}

} // namespace
