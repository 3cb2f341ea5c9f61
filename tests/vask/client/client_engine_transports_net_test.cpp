// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Clients over TCP and at protocol level 5 against the engine test server, a program of its
// own: the answers of a correct server on the paths other than level-7 datagrams. The test
// runs the client cycle itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "engine_link_fixture.h"
#include "vask/client_accessors.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_mutex.h"

namespace {

using linktest::Calls;
using linktest::callback;
using linktest::cycleUntil;

constexpr int timer = 3, connectBit = 0x2000;
constexpr int readAccess = 1, writeAccess = 2;
constexpr int int32 = 515;
constexpr int illegalProperty = 36;

class EngineTransports : public EngineLinks {
protected:
    // The client speaks this protocol level to the server.
    void useLevel(int level)
    {
        ASSERT_NO_FATAL_FAILURE(
            serve({"--property", "ECHO:1:515:3", "--property", "VAL:1:515:1", "--property", "CODE:1:515:1"}, level));
        ASSERT_EQ(server->command("code " + std::to_string(illegalProperty)), std::to_string(illegalProperty));
    }

    void setVal(std::int32_t value) { give("VAL", int32, &value, sizeof value); }

    // A TIMER link of the interval to VAL at DEV0 in this mode: its id.
    int subscribe(std::int32_t* value, int mode, int intervalMs = 100)
    {
        out = DTYPE{1, int32, 0, 0, 0, 0, "", value};
        return AttachLink("/CTX/SRV/DEV0", "VAL", &out, nullptr, readAccess, intervalMs, callback, mode);
    }

    // A subscription in the mode (its id in `link`): its value follows the server's, and the
    // server holds one contract for it.
    void followsTheServer(int mode)
    {
        ASSERT_NO_FATAL_FAILURE(setVal(5));
        link = subscribe(&value, mode);
        ASSERT_GE(link, 0);
        ASSERT_TRUE(cycleUntil([&] { return taken() == 5 && Calls::last(link) == 0; }));
        ASSERT_NO_FATAL_FAILURE(setVal(-8));
        ASSERT_TRUE(cycleUntil([&] { return taken() == -8; }));
        EXPECT_EQ(server->command("contracts"), "1");
    }

    // The subscription's value, read under the link-callback mutex: a connection's receive
    // thread takes data in under it.
    std::int32_t taken()
    {
        if (WaitForMutex(hLinkCbMutex, -1) != 0)
            return 0;
        const std::int32_t now = value;
        ReleaseSystemMutex(hLinkCbMutex);
        return now;
    }

    // A write reads back, and a module's code comes with its text.
    static void callsAreAnswered(int access)
    {
        std::int32_t written = 1234, read = 0;
        DTYPE in{1, int32, 0, 0, 0, 0, "", &written};
        DTYPE back{1, int32, 0, 0, 0, 0, "", &read};
        EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV2", "ECHO", nullptr, &in, writeAccess | access, 2000), 0);
        EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV2", "ECHO", &back, nullptr, readAccess | access, 2000), 0);
        EXPECT_EQ(read, 1234);
        EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV0", "CODE", &back, nullptr, readAccess | access, 2000), illegalProperty);
    }

    DTYPE out{};
    std::int32_t value = 0;
    int link = -1;
};

TEST_F(EngineTransports, ATcpSubscriptionFollowsTheServer)
{
    ASSERT_NO_FATAL_FAILURE(useLevel(7));
    ASSERT_NO_FATAL_FAILURE(followsTheServer(timer | connectBit));
    EXPECT_EQ(conTblEntry(link)->transport, transportTCP);
    const std::string subscription = server->command("subscriptions VAL");
    EXPECT_EQ(subscription.substr(subscription.rfind(' ') + 1), "7") << subscription;
}

// A caller that resubmits a connected subscription from a thread of its own has the cycle send
// it again while the connection's receive thread takes its deliveries in: both keep the link's
// countdown and arrival time, and the values go on coming.
TEST_F(EngineTransports, ATcpSubscriptionResubmittedFromAnotherThreadGoesOnDelivering)
{
    ASSERT_NO_FATAL_FAILURE(useLevel(7));
    ASSERT_NO_FATAL_FAILURE(setVal(1));
    link = subscribe(&value, timer | connectBit, 10);
    ASSERT_GE(link, 0);
    ASSERT_TRUE(cycleUntil([&] { return taken() == 1; }));

    std::atomic<bool> stop{false};
    std::thread resubmitter([&] {
        while (!stop.load()) {
            ResubmitDataLink(link);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const std::size_t before = Calls::statuses(link).size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    cycleUntil([&] { return std::chrono::steady_clock::now() > until; });
    ASSERT_NO_FATAL_FAILURE(setVal(2));
    const bool followed = cycleUntil([&] { return taken() == 2; });
    stop = true;
    resubmitter.join();
    EXPECT_TRUE(followed);
    EXPECT_GE(Calls::statuses(link).size() - before, 20u) << "deliveries while the link was resubmitted";
    EXPECT_EQ(Calls::last(link) & ~0x4000, 0);
}

TEST_F(EngineTransports, TcpCallsAreAnswered)
{
    ASSERT_NO_FATAL_FAILURE(useLevel(7));
    callsAreAnswered(connectBit);
}

TEST_F(EngineTransports, ALevelFiveSubscriptionFollowsTheServer)
{
    ASSERT_NO_FATAL_FAILURE(useLevel(5));
    ASSERT_NO_FATAL_FAILURE(followsTheServer(timer));
    EXPECT_EQ(conTblEntry(link)->protocolLevel, 5);
    const std::string subscription = server->command("subscriptions VAL");
    EXPECT_EQ(subscription.substr(subscription.rfind(' ') + 1), "5") << subscription;
}

TEST_F(EngineTransports, LevelFiveCallsAreAnsweredWithTheCodesText)
{
    ASSERT_NO_FATAL_FAILURE(useLevel(5));
    callsAreAnswered(0);
    // The short status of level 5 still names the code.
    std::int32_t read = 0;
    DTYPE back{1, int32, 0, 0, 0, 0, "", &read};
    ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV0", "CODE", &back, nullptr, readAccess, 2000), illegalProperty);
    int code = 0;
    for (int i = 0; i < nConnectionTableEntries; ++i)
        if (const ConTblEntry* e = conTblEntry(i); e != nullptr && std::string(e->prpName) == "CODE") {
            EXPECT_EQ(e->protocolLevel, 5);
            EXPECT_STREQ(e->statusText, cc2str(illegalProperty));
            code = e->linkStatus;
        }
    EXPECT_EQ(code, illegalProperty);
}

} // namespace
