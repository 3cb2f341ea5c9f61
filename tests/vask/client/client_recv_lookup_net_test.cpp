// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// A front end that answers every request with "reacquire address" (80) makes the client look
// its server up again. That look-up reads the address files (here it is held: the cache
// directory's server file is a pipe whose writer the test keeps open without writing) and may
// ask the network; meanwhile another link's deliveries, taken in by the receive thread of its
// own connection, go on. The test runs the client cycle itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "link_test_support.h"
#include "stepped_link_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/dblib_ens.h"
#include "vask/syslib_mutex.h"

namespace {

constexpr int timer = 3, connectBit = 0x2000;
constexpr int readAccess = 1;
constexpr int int32 = 515;
constexpr int reacquireAddress = 80;
// Bounds that only end a wait for what does not come; what the test checks happens at once.
constexpr auto longWait = std::chrono::seconds(20);

using linktest::Calls;
using linktest::callback;
using linktest::cycleUntil;

class AddressLookup : public linktest::SteppedLinkTest {
protected:
    void SetUp() override
    {
        SteppedLinkTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(refusing.listening());
        ASSERT_TRUE(serving.listening());
        refusing.setUnknownCode(reacquireAddress);
        serving.set(testfec::int32Row("PROP", {7}));
        ASSERT_TRUE(testfec::useFecHome(home, {{"FECA", refusing.offset(), {{"SRVA", "CTX", "TSTEQM"}}},
                                              {"FECB", serving.offset(), {{"SRVB", "CTX", "TSTEQM"}}}}));
    }

    void TearDown() override
    {
        releaseFiles();
        SteppedLinkTest::TearDown();
    }

    int attach(const char* name, DTYPE* out, int interval)
    {
        return AttachLink(name, "PROP", out, nullptr, readAccess, interval, callback, timer | connectBit);
    }

    // The cache directory's server file becomes a pipe: a look-up that reads it waits there
    // until the pipe's writer goes.
    void holdFiles()
    {
        pipePath = std::string(gAddrCacheFilePath) + "eqpdbase.csv";
        ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0) << pipePath << ": " << errno;
    }

    // Whether a look-up is reading the pipe: its writer then opens, and stays open.
    bool lookupHeld()
    {
        if (writer < 0)
            writer = open(pipePath.c_str(), O_WRONLY | O_NONBLOCK);
        return writer >= 0;
    }

    // The look-up reads an empty file and goes on to the home files; later ones find none.
    void releaseFiles()
    {
        if (!pipePath.empty())
            unlink(pipePath.c_str());
        if (writer >= 0)
            close(writer);
        writer = -1;
    }

    // The link's counter (the server's count of the contract's deliveries) as the reception
    // left it, or -1 when the reception's mutex was not had within a tick.
    static int counterOf(int link)
    {
        if (WaitForMutex(hLinkCbMutex, 10) != 0)
            return -1;
        const int counter = conTblEntry(link)->counter;
        ReleaseSystemMutex(hLinkCbMutex);
        return counter;
    }

    testfec::TestFec refusing{"FECA"};
    testfec::TestFec serving{"FECB"};
    std::string pipePath;
    int writer = -1;
};

TEST_F(AddressLookup, AnotherLinksDeliveriesGoOnWhileAnExportIsLookedUp)
{
    std::int32_t value = 0, refused = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    DTYPE refusedOut{1, int32, 0, 0, 0, 0, "", &refused};
    const int delivering = attach("/CTX/SRVB/DEV", &out, 100);
    ASSERT_GE(delivering, 0);
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(delivering) == 0; }));

    // The link is attached (its server looked up), then the files are held, then its request
    // leaves: the answer, 80, is taken in by its connection's receive thread, which looks the
    // server up again and waits in the pipe. The cycle stands from then on.
    const int asking = attach("/CTX/SRVA/DEV", &refusedOut, 1000);
    ASSERT_GE(asking, 0);
    ASSERT_NO_FATAL_FAILURE(holdFiles());
    ASSERT_TRUE(cycleUntil([&] { return conTblEntry(asking)->requestTime != 0; }));
    const auto until = std::chrono::steady_clock::now() + longWait;
    while (!lookupHeld() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(lookupHeld()) << "no look-up read the files";

    // While the look-up waits, the other link's connection takes in its deliveries.
    std::set<int> counters;
    while (counters.size() < 4 && std::chrono::steady_clock::now() < until)
        if (const int counter = counterOf(delivering); counter > 0)
            counters.insert(counter);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool stillHeld = writer >= 0;
    releaseFiles();
    EXPECT_TRUE(stillHeld);
    EXPECT_GE(counters.size(), 4u) << "deliveries taken in while the look-up waited";

    // Let go, the look-up finds the server in the home files, and the link asks again.
    EXPECT_TRUE(cycleUntil([&] { return refusing.records().size() >= 2; }));
}

} // namespace
