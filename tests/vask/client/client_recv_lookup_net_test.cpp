// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// A front end that answers every request with "reacquire address" (80), or on and on with
// "nonexistent element" (86), makes the client look its server up again. That look-up reads the
// address files (here it is held: the cache directory's server file is a pipe whose writer the
// test keeps open without writing) and may ask the network; meanwhile another link's deliveries
// go on, and so does the client cycle, which takes the datagrams in. The test runs the client
// cycle itself, in a thread of its own while a look-up is held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "link_test_support.h"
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
#include "vask/syslib_mutex.h"
#include "runtime/codes.h"
#include "transport/dblib_lock.h"
#include "client/client_recv_lookups.h"

namespace {

constexpr int timer = 3, connectBit = 0x2000;
constexpr int readAccess = 1;
constexpr int int32 = 515;
constexpr int reacquireAddress = 80;
constexpr int nonexistentElement = 86;
constexpr int fallsSilent = 0;  // the server answers, then says nothing: the watchdog asks for the look-up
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

    // What the client keeps for the process is put back, so that the next test of this process
    // looks its servers up anew, in its own home: the look-ups end first.
    void TearDown() override
    {
        releaseFiles();
        closeClientLinks();
        EXPECT_EQ(waitForAddressLookups(static_cast<int>(longWait.count()) * 1000), 0);
        flushBlackLnkLst();
        freeAddressTables();
        resetNameServers();
        if (!madeCache.empty())
            std::filesystem::remove_all(madeCache);
        RuntimeDir::TearDown();
    }

    int attach(const char* name, DTYPE* out, int interval, int mode = timer | connectBit)
    {
        return AttachLink(name, "PROP", out, nullptr, readAccess, interval, callback, mode);
    }

    // The cache directory's server file becomes a pipe: a look-up that reads it waits there
    // until the pipe's writer goes.
    void holdFiles()
    {
        // The cache directory is named once a process, in its first test's folder: it is made
        // again when an earlier test took that folder away.
        std::filesystem::path cache(gAddrCacheFilePath);
        if (!std::filesystem::exists(cache)) {
            madeCache = cache;
            while (!std::filesystem::exists(madeCache.parent_path()))
                madeCache = madeCache.parent_path();
            std::filesystem::create_directories(cache);
        }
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
    std::filesystem::path madeCache;  // made by holdFiles, with its parents up to one that was there
    int writer = -1;
};

// The links' buffers outlive the test's body: its links deliver until the fixture's stop.
class ExportLookedUp : public AddressLookup {
protected:
    std::int32_t value = 0, refused = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    DTYPE refusedOut{1, int32, 0, 0, 0, 0, "", &refused};
};

TEST_F(ExportLookedUp, AnotherLinksDeliveriesGoOnWhileAnExportIsLookedUp)
{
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

// The look-ups asked while one waits, as the reception asks them: one per export for an 80,
// one per link for an 86. Counted as they read the held file, one after the other: each
// reader finds a pipe of its own (the one it read is replaced before its writer goes).
class LookupQueue : public AddressLookup {
protected:
    void SetUp() override
    {
        AddressLookup::SetUp();
        if (HasFatalFailure())
            return;
        // The client started, with its address tables and paths.
        const int link = attach("/CTX/SRVB/DEV", &out, 100);
        ASSERT_GE(link, 0);
        ASSERT_TRUE(cycleUntil([&] { return Calls::last(link) == 0; }));
        ASSERT_NO_FATAL_FAILURE(holdFiles());
    }

    static vask::recv::AddressLookup refresh(const char* server)
    {
        vask::recv::AddressLookup lookup;
        std::snprintf(lookup.name, sizeof lookup.name, "%s", server);
        std::snprintf(lookup.context, sizeof lookup.context, "CTX");
        std::snprintf(lookup.device, sizeof lookup.device, "DEV");
        return lookup;
    }

    static vask::recv::AddressLookup ofLink(vask::recv::LookupKind kind, int linkId, const char* server)
    {
        vask::recv::AddressLookup lookup = refresh(server);
        lookup.kind = kind;
        lookup.linkId = linkId;
        lookup.starttime = 1234;
        return lookup;
    }

    // The look-ups that read the held file until the look-up thread ends.
    int countReaders()
    {
        int readers = 0;
        const auto until = std::chrono::steady_clock::now() + longWait;
        while (std::chrono::steady_clock::now() < until) {
            if (lookupHeld()) {
                ++readers;
                unlink(pipePath.c_str());
                EXPECT_EQ(mkfifo(pipePath.c_str(), 0600), 0) << errno;
                close(writer);
                writer = -1;
            } else if (waitForAddressLookups(0) == 0) {
                return readers;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ADD_FAILURE() << "the look-ups did not end";
        return readers;
    }

    // Waits for the first look-up to read the held file.
    void awaitFirstReader()
    {
        ASSERT_TRUE(linktest::waitFor([&] { return lookupHeld(); }, static_cast<int>(longWait.count()) * 1000));
    }

    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
};

TEST_F(LookupQueue, LookUpsAskedAgainWhileOneWaitsDoNotPileUp)
{
    using vask::recv::LookupKind;
    vask::recv::queueAddressLookup(refresh("SRVA"));
    ASSERT_NO_FATAL_FAILURE(awaitFirstReader());
    for (int again = 0; again < 3; ++again) {
        vask::recv::queueAddressLookup(refresh("SRVA"));
        vask::recv::queueAddressLookup(ofLink(LookupKind::reacquire, 7, "SRVA"));
        vask::recv::queueAddressLookup(ofLink(LookupKind::correct, 7, "SRVA"));
        vask::recv::queueAddressLookup(refresh("SRVB"));
    }
    // The one waiting, then one for the link and one for the other export.
    EXPECT_EQ(countReaders(), 3);
}

TEST_F(LookupQueue, AClientStopDropsTheLookUpsThatWait)
{
    vask::recv::queueAddressLookup(refresh("SRVA"));
    ASSERT_NO_FATAL_FAILURE(awaitFirstReader());
    vask::recv::queueAddressLookup(refresh("SRVB"));
    vask::recv::queueAddressLookup(ofLink(vask::recv::LookupKind::reacquire, 7, "SRVA"));
    EXPECT_TRUE(vask::recv::addressLookupPending(-1));
    EXPECT_FALSE(vask::recv::endAddressLookups(0)) << "the look-up held ended";
    EXPECT_FALSE(vask::recv::addressLookupPending(-1)) << "look-ups asked before the stop";
    EXPECT_EQ(countReaders(), 1);
}

// The client cycle run by a thread of the test and counted, while the test watches. Ended
// only once the files are let go: a cycle held in a look-up ends then.
class Cycler {
public:
    Cycler() : thread_([this] { run(); }) {}
    ~Cycler()
    {
        stopping_ = true;
        thread_.join();
    }
    Cycler(const Cycler&) = delete;
    Cycler& operator=(const Cycler&) = delete;

    long cycles() const { return cycles_; }
    // Whether the thread stopped cycling within ms milliseconds.
    bool stop(int ms)
    {
        stopping_ = true;
        return linktest::waitFor([this] { return ended_.load(); }, ms);
    }

private:
    void run()
    {
        while (!stopping_) {
            clientCycle();
            ++cycles_;
        }
        ended_ = true;
    }

    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};
    std::atomic<long> cycles_{0};
    std::thread thread_;
};

// The look-up held with two links attached: one that takes in deliveries throughout, and one
// whose server's answers ask for the look-up. An 86 look-up is asked after the link's 31st
// answer: the server is then found at the serving front end, and the link is pointed there.
class LinksBesideALookup : public AddressLookup {
protected:
    void TearDown() override
    {
        releaseFiles();
        cycler.reset();
        AddressLookup::TearDown();
    }

    // The refusing front end's answer, over connect-mode links or datagrams (the default).
    void refuseWith(int answer, bool connected)
    {
        code = answer;
        connect = connected;
        if (code == fallsSilent)
            refusing.set(testfec::int32Row("PROP", {5}));
        else
            refusing.setUnknownCode(code);
    }

    int mode() const { return connect ? timer | connectBit : timer; }
    // Whether the look-up points the asking link at the front end found.
    bool asksOnAndOn() const { return code == nonexistentElement || code == fallsSilent; }

    // The refusing server says nothing from here on. Its link has timed out 31 times already,
    // as a link of a server silent for half a minute has (its odd time-outs are retried): its
    // next time-out makes the watchdog acquire the address again.
    void silenceRefusal()
    {
        ASSERT_TRUE(cycleUntil([&] { return Calls::last(asking) == 0; })) << "the server's first answer";
        refusing.setSilent(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what was on its way
        if (WaitForMutex(hLinkCbMutex, 1000) != 0) {
            ADD_FAILURE() << "the link-callback mutex is held";
            return;
        }
        conTblEntry(asking)->timeouts = 31;
        ReleaseSystemMutex(hLinkCbMutex);
    }

    // Both links attached (their servers looked up), then the files held.
    void attachBoth()
    {
        delivering = attach("/CTX/SRVB/DEV", &out, 100, mode());
        ASSERT_GE(delivering, 0);
        ASSERT_TRUE(cycleUntil([&] { return Calls::last(delivering) == 0; }));
        asking = attach("/CTX/SRVA/DEV", &refusedOut, asksOnAndOn() ? 20 : 1000, mode());
        ASSERT_GE(asking, 0);
        servingFec = fecOf(delivering);
        refusingFec = fecOf(asking);
        ASSERT_GE(servingFec, 0);
        ASSERT_GE(refusingFec, 0);
        ASSERT_NE(servingFec, refusingFec);
        if (asksOnAndOn()) {
            ASSERT_NO_FATAL_FAILURE(moveRefusedServer());
        }
        ASSERT_NO_FATAL_FAILURE(holdFiles());
    }

    // The client cycles in a thread of the test from here; true once a look-up reads the files.
    // A silent server's link is timed out by the wall clock stepping past its time-out until
    // then.
    bool cycleUntilLookupHeld()
    {
        cycler = std::make_unique<Cycler>();
        auto stepped = std::chrono::steady_clock::now();
        return linktest::waitFor(
            [&] {
                if (code == fallsSilent && std::chrono::steady_clock::now() - stepped > std::chrono::milliseconds(50)) {
                    linktest::SteppedWall::advance(1500);
                    stepped = std::chrono::steady_clock::now();
                }
                return lookupHeld();
            },
            waitMs);
    }

    // The asking link's server lives at the serving front end now, as the home files say.
    void moveRefusedServer()
    {
        const std::filesystem::path written = home / "eqpdbase.csv.new";
        {
            std::ofstream eqp(written);
            eqp << "NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\n"
                << "SRVA,FECB,TSTEQM,CTX,\n"
                << "SRVB,FECB,TSTEQM,CTX,\n";
            ASSERT_TRUE(eqp.flush());
        }
        ASSERT_EQ(std::rename(written.c_str(), (home / "eqpdbase.csv").c_str()), 0);
    }

    // The link's front end as the reception reads it, or -2 when its mutex was not had within
    // a tick (-3 without a connection table).
    static int fecOf(int link)
    {
        if (WaitForMutex(hLinkCbMutex, 10) != 0)
            return -2;
        const ConTblEntry* e = conTblEntry(link);
        const int fec = e != nullptr ? e->fecIdx : -3;
        ReleaseSystemMutex(hLinkCbMutex);
        return fec;
    }

    // Where the server table places the link's server now ("" when not read within a tick).
    static std::string fecOfServer(int link)
    {
        if (WaitForMutex(hLinkCbMutex, 10) != 0)
            return "";
        const ConTblEntry* e = conTblEntry(link);
        const int srvIdx = e != nullptr ? e->srvIdx : -1;
        ReleaseSystemMutex(hLinkCbMutex);
        SrvTblEntry server{};
        if (!copyServerEntry(srvIdx, &server, 10))
            return "";
        return std::string(server.fecName, strnlen(server.fecName, sizeof server.fecName));
    }

    static constexpr int waitMs = 20000;  // as longWait
    int code = reacquireAddress;
    bool connect = true;
    std::int32_t value = 0, refused = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    DTYPE refusedOut{1, int32, 0, 0, 0, 0, "", &refused};
    int delivering = -1, asking = -1;
    int servingFec = -1, refusingFec = -1;
    std::unique_ptr<Cycler> cycler;
};

// What the refusing front end answers, over which links.
struct Refusal {
    const char* name;
    int code;      // 80 at every request, 86 at every delivery of the link's contract, or silence
    bool connect;  // connect-mode links, else datagrams
};

void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.name;
}

class HeldLookup : public LinksBesideALookup, public ::testing::WithParamInterface<Refusal> {
protected:
    void SetUp() override
    {
        LinksBesideALookup::SetUp();
        if (!HasFatalFailure())
            refuseWith(GetParam().code, GetParam().connect);
    }
};

TEST_P(HeldLookup, OtherLinksAndTheCycleGoOnAndTheLinkIsCorrectedAfter)
{
    ASSERT_NO_FATAL_FAILURE(attachBoth());
    if (code == fallsSilent) {
        ASSERT_NO_FATAL_FAILURE(silenceRefusal());
    }
    ASSERT_TRUE(cycleUntilLookupHeld()) << "no look-up read the files";

    // While the look-up waits, the other link takes in its deliveries and the cycle cycles.
    const long atHold = cycler->cycles();
    std::set<int> counters;
    const auto until = std::chrono::steady_clock::now() + longWait;
    while ((counters.size() < 4 || cycler->cycles() - atHold < 20) && std::chrono::steady_clock::now() < until) {
        if (const int counter = counterOf(delivering); counter > 0)
            counters.insert(counter);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long cycled = cycler->cycles() - atHold;
    releaseFiles();
    EXPECT_GE(counters.size(), 4u) << "deliveries taken in while the look-up waited";
    EXPECT_GE(cycled, 20) << "client cycles while the look-up waited";

    // Let go, the look-up finds the server in the home files: after 80 the link asks again,
    // after 86 or the silence it is pointed at the front end found.
    if (asksOnAndOn()) {
        EXPECT_TRUE(linktest::waitFor([&] { return fecOf(asking) == servingFec; }, waitMs))
            << "front end " << fecOf(asking) << ", found at " << servingFec;
    } else {
        EXPECT_TRUE(linktest::waitFor([&] { return refusing.records().size() >= 2; }, waitMs));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, HeldLookup,
                         ::testing::Values(Refusal{"ReacquireDatagrams", reacquireAddress, false},
                                           Refusal{"ReacquireConnected", reacquireAddress, true},
                                           Refusal{"NonexistentDatagrams", nonexistentElement, false},
                                           Refusal{"NonexistentConnected", nonexistentElement, true},
                                           Refusal{"SilentDatagrams", fallsSilent, false},
                                           Refusal{"SilentConnected", fallsSilent, true}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The request pass looks up the server of a link whose front end a look-up left unresolved
// once the link has timed out; the look-up is held in the files, the link's server found
// there after (or not: the link is then black-listed).
struct RequestLookupCase {
    const char* name;
    bool connect;  // connect-mode links, else datagrams
    bool found;    // the home files still name the link's server
};

void PrintTo(const RequestLookupCase& c, std::ostream* out)
{
    *out << c.name;
}

class RequestPassLookup : public LinksBesideALookup, public ::testing::WithParamInterface<RequestLookupCase> {
protected:
    void SetUp() override
    {
        LinksBesideALookup::SetUp();
        if (HasFatalFailure())
            return;
        connect = GetParam().connect;
        refusing.set(testfec::int32Row("PROP", {5}));  // the asking link's server answers
    }

    // As a look-up that found nothing leaves them: the front end's entry unresolved, the
    // link's request waiting for it, and the link timed out. Its server says nothing from here
    // on, so that no delivery of its contract takes the link's marks back meanwhile.
    void loseFrontEnd()
    {
        refusing.setSilent(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what was on its way
        {
            const vask::ScopedSystemMutex tables(hSrvTblMutex, 1000);
            ASSERT_TRUE(tables.held());
            FecTbl[refusingFec].transport = 0;
        }
        ASSERT_EQ(WaitForMutex(hLinkCbMutex, 1000), 0);
        ASSERT_EQ(WaitForMutex(hLinkTblMutex, 1000), 0);
        conTblEntry(asking)->timeouts = 1;
        conTblEntry(asking)->heartbeat = 0x3FFF;
        ReleaseSystemMutex(hLinkTblMutex);
        ReleaseSystemMutex(hLinkCbMutex);
    }

    // The home files name the serving front end's server only.
    void forgetRefusedServer()
    {
        const std::filesystem::path written = home / "eqpdbase.csv.new";
        {
            std::ofstream eqp(written);
            eqp << "NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\n"
                << "SRVB,FECB,TSTEQM,CTX,\n";
            ASSERT_TRUE(eqp.flush());
        }
        ASSERT_EQ(std::rename(written.c_str(), (home / "eqpdbase.csv").c_str()), 0);
    }

    // The link marked to be sent again (its request then leaves with the next pass, unless a
    // delivery of its contract takes the mark back first); false when the table's mutex was
    // not had within 100 ms.
    static bool markForSending(int link)
    {
        if (WaitForMutex(hLinkTblMutex, 100) != 0)
            return false;
        conTblEntry(link)->heartbeat = 0x3FFF;
        ReleaseSystemMutex(hLinkTblMutex);
        return true;
    }

    // The asking link's value as the reception left it (-1: its mutex not had within a tick).
    int refusedValue()
    {
        if (WaitForMutex(hLinkCbMutex, 10) != 0)
            return -1;
        const int v = refused;
        ReleaseSystemMutex(hLinkCbMutex);
        return v;
    }
};

TEST_P(RequestPassLookup, TheCycleGoesOnWhileTheServerIsLookedUpAndTheLinkGetsItsAddressAfter)
{
    ASSERT_NO_FATAL_FAILURE(attachBoth());
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(asking) == 0; })) << "the asking link's first value";
    if (!GetParam().found) {
        ASSERT_NO_FATAL_FAILURE(forgetRefusedServer());
    }
    ASSERT_NO_FATAL_FAILURE(loseFrontEnd());
    ASSERT_TRUE(cycleUntilLookupHeld()) << "no look-up read the files";

    // While the look-up waits, the cycle cycles, the other link takes in its deliveries and
    // its request, marked anew, leaves.
    const long atHold = cycler->cycles();
    const std::size_t requestsAtHold = serving.records().size();
    const std::size_t refusedRequests = refusing.records().size();
    std::set<int> counters;
    bool requestLeft = false;
    int marked = 0;
    const auto until = std::chrono::steady_clock::now() + longWait;
    while ((counters.size() < 4 || cycler->cycles() - atHold < 20 || !requestLeft) &&
           std::chrono::steady_clock::now() < until) {
        if (const int counter = counterOf(delivering); counter > 0)
            counters.insert(counter);
        requestLeft = serving.records().size() > requestsAtHold;
        if (!requestLeft && marked++ % 10 == 0)
            markForSending(delivering);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long cycled = cycler->cycles() - atHold;
    const bool stillHeld = lookupHeld();
    releaseFiles();
    refusing.set(testfec::int32Row("PROP", {6}));
    refusing.setSilent(false);
    EXPECT_TRUE(stillHeld);
    EXPECT_GE(cycled, 20) << "client cycles while the look-up waited";
    EXPECT_GE(counters.size(), 4u) << "deliveries taken in while the look-up waited";
    EXPECT_TRUE(requestLeft) << "a request sent while the look-up waited";

    if (GetParam().found) {
        // Found in the home files: the link's request leaves for its front end, and its new
        // value comes.
        EXPECT_TRUE(linktest::waitFor([&] { return refusing.records().size() > refusedRequests; }, waitMs));
        EXPECT_TRUE(linktest::waitFor([&] { return refusedValue() == 6; }, waitMs)) << refusedValue();
        EXPECT_EQ(fecOf(asking), refusingFec);
    } else {
        EXPECT_TRUE(linktest::waitFor(
            [&] { return getBlackLnkCode("CTX", "SRVA", "DEV", "PROP") == vask::codes::cc_address_unknown; }, waitMs))
            << "the link whose server is not found is black-listed";
    }
    EXPECT_EQ(waitForAddressLookups(waitMs), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, RequestPassLookup,
                         ::testing::Values(RequestLookupCase{"FoundDatagrams", false, true},
                                           RequestLookupCase{"FoundConnected", true, true},
                                           RequestLookupCase{"NotFoundDatagrams", false, false},
                                           RequestLookupCase{"NotFoundConnected", true, false}),
                         [](const ::testing::TestParamInfo<RequestLookupCase>& info) {
                             return std::string(info.param.name);
                         });

// What ends while the 86 look-up is held.
struct EndWhileHeld {
    const char* name;
    bool stopClient;  // the whole client stops, else the asking link is closed
    bool connect;
};

void PrintTo(const EndWhileHeld& ending, std::ostream* out)
{
    *out << ending.name;
}

class LookupOutlived : public LinksBesideALookup, public ::testing::WithParamInterface<EndWhileHeld> {
protected:
    void SetUp() override
    {
        LinksBesideALookup::SetUp();
        if (!HasFatalFailure())
            refuseWith(nonexistentElement, GetParam().connect);
    }

    // Once the look-up is held, the refusing server says nothing more: the closed link's
    // cancel then waits for its front end to be known again, as the cancel of any link whose
    // front end is not known and that has not timed out does.
    void quietRefusal()
    {
        refusing.setSilent(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what was on its way
        if (WaitForMutex(hLinkCbMutex, 1000) != 0) {
            ADD_FAILURE() << "the link-callback mutex is held";
            return;
        }
        conTblEntry(asking)->timeouts = 0;
        ReleaseSystemMutex(hLinkCbMutex);
    }
};

TEST_P(LookupOutlived, TheLookupGivesTheLinkNothingAndTheStopEnds)
{
    ASSERT_NO_FATAL_FAILURE(attachBoth());
    ASSERT_TRUE(cycleUntilLookupHeld()) << "no look-up read the files";
    quietRefusal();
    if (GetParam().stopClient) {
        // The cycle ends first, as a process's cycle thread ends before its stop.
        EXPECT_TRUE(cycler->stop(waitMs)) << "the cycle is held in the look-up";
        std::atomic<bool> stopped{false};
        std::thread stop([&] {
            CloseClients(-1);
            stopped = true;
        });
        const bool inTime = linktest::waitFor([&] { return stopped.load(); }, waitMs);
        releaseFiles();  // a stop held in the look-up goes on from here
        stop.join();
        EXPECT_TRUE(inTime) << "the stop waited for the look-up";
    } else {
        EXPECT_EQ(CloseLink(asking), 0);
        releaseFiles();
    }

    // Let go, the look-up finds the server at the serving front end, and ends.
    EXPECT_TRUE(linktest::waitFor([&] { return fecOfServer(asking) == "FECB"; }, waitMs)) << fecOfServer(asking);
    EXPECT_EQ(waitForAddressLookups(waitMs), 0);
    if (!GetParam().stopClient) {
        const long cycles = cycler->cycles();
        EXPECT_TRUE(linktest::waitFor([&] { return cycler->cycles() > cycles + 2; }, waitMs));
        EXPECT_EQ(fecOf(asking), refusingFec) << "a closed link keeps the front end that holds its contract";
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, LookupOutlived,
                         ::testing::Values(EndWhileHeld{"LinkClosedDatagrams", false, false},
                                           EndWhileHeld{"LinkClosedConnected", false, true},
                                           EndWhileHeld{"ClientStoppedDatagrams", true, false},
                                           EndWhileHeld{"ClientStoppedConnected", true, true}),
                         [](const ::testing::TestParamInfo<EndWhileHeld>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
