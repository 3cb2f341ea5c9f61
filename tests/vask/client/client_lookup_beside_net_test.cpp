// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Another thread looks a server up while a link is made: the look-up waits on the name
// server's answer (the test name server holds it, and the library's call time-out stands
// still meanwhile) or in the address files (the cache directory's server file is a pipe whose
// writer the test keeps open without writing). Meanwhile the link's request leaves and its
// first value comes in, over datagrams and over a connection. The test runs the client cycle
// itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ens_peer.h"
#include "link_test_support.h"
#include "stepped_link_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/iplib.h"
#include "vask/syslib_settings.h"

namespace {

constexpr int timer = 3, connectBit = 0x2000;
constexpr int readAccess = 1;
constexpr int int32 = 515;
// Bounds that only end a wait for what does not come; what the test checks happens at once.
constexpr auto longWait = std::chrono::seconds(20);
constexpr int cyclesMs = 5000;

using linktest::Calls;
using linktest::callback;
using linktest::cycleUntil;

template <class Condition>
bool waitUntil(Condition condition)
{
    const auto until = std::chrono::steady_clock::now() + longWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Where the look-up waits, and how the link travels.
struct Lane {
    const char* name;
    bool nameServer;  // else the address files
    int mode;
};

void PrintTo(const Lane& lane, std::ostream* out)
{
    *out << lane.name;
}

class LookUpBesideLinks : public linktest::SteppedLinkTest, public ::testing::WithParamInterface<Lane> {
protected:
    void SetUp() override
    {
        SteppedLinkTest::SetUp();
        if (HasFatalFailure())
            return;
        testfec::useNameServer(home, root / "cache", ens.port() - gtUDPPort);
        ASSERT_TRUE(fec.listening());
        fec.set(testfec::int32Row("PROP", {7}));
        ens.add({"TESTFEC", "SUB", "SRV", "TSTEQM", "CTX", "127.0.0.1", fec.offset(), 8, 7});
        ens.setAnswer([this](const wirepeer::SubRequest& request, const std::vector<unsigned char>&,
                             wirepeer::Delivery&) {
            if (request.property != "OTHER" || !holdAnswer)
                return false;
            asked = true;
            waitUntil([this] { return !holdAnswer; });
            return false;  // the name server does not know it
        });
    }

    void TearDown() override
    {
        release();
        SteppedLinkTest::TearDown();
        ens.setAnswer(nullptr);
    }

    // Another thread looks up a server that the tables do not know, held where the lane says:
    // true once it waits there.
    bool lookUpElsewhere()
    {
        if (GetParam().nameServer) {
            holdAnswer = true;
            steady = std::make_unique<linktest::SteadyHold>();
        } else {
            // The name server's answer for the link's server was written to the cache directory.
            pipePath = std::string(gAddrCacheFilePath) + "eqpdbase.csv";
            unlink(pipePath.c_str());
            if (mkfifo(pipePath.c_str(), 0600) != 0) {
                ADD_FAILURE() << pipePath << ": " << errno;
                return false;
            }
        }
        lookup = std::thread([this] {
            int serverIndex = -1;
            locateExport("OTHER", "CTX", nullptr, &serverIndex);
            lookupDone = true;
        });
        if (GetParam().nameServer)
            return waitUntil([this] { return asked.load(); });
        // The pipe's writer opens once the look-up reads it, and stays open.
        return waitUntil([this] { return (writer = open(pipePath.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    }

    // The look-up goes on: the name server answers, the pipe reads as an empty file.
    void release()
    {
        holdAnswer = false;
        if (!pipePath.empty())
            unlink(pipePath.c_str());
        if (writer < 0 && !pipePath.empty() && lookup.joinable())
            writer = open(pipePath.c_str(), O_RDWR | O_NONBLOCK);  // a reader that opens late
        if (writer >= 0)
            close(writer);
        writer = -1;
        pipePath.clear();
        if (lookup.joinable())
            lookup.join();
        steady.reset();
    }

    enspeer::TestNameServer ens;
    testfec::TestFec fec;
    std::atomic<bool> holdAnswer{false};
    std::atomic<bool> asked{false};
    std::atomic<bool> lookupDone{false};
    std::unique_ptr<linktest::SteadyHold> steady;
    std::string pipePath;
    int writer = -1;
    std::thread lookup;
};

TEST_P(LookUpBesideLinks, ALinkGetsItsFirstValueWhileAnotherServerIsLookedUp)
{
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    // Made and looked up; its request leaves with the next cycle.
    const int link = AttachLink("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 100, callback, GetParam().mode);
    ASSERT_GE(link, 0);
    ASSERT_TRUE(lookUpElsewhere()) << "the look-up did not wait where it was held";

    const bool delivered = cycleUntil([&] { return Calls::last(link) == 0 && value == 7; }, cyclesMs);
    const bool stillLooking = !lookupDone;
    release();
    EXPECT_TRUE(delivered) << "the link's first value did not come while the look-up waited";
    EXPECT_TRUE(stillLooking);
    EXPECT_TRUE(lookupDone);
}

INSTANTIATE_TEST_SUITE_P(Lanes, LookUpBesideLinks,
                         ::testing::Values(Lane{"NameServerDatagrams", true, timer},
                                           Lane{"NameServerConnection", true, timer | connectBit},
                                           Lane{"FilesDatagrams", false, timer},
                                           Lane{"FilesConnection", false, timer | connectBit}),
                         [](const ::testing::TestParamInfo<Lane>& info) { return std::string(info.param.name); });

} // namespace
