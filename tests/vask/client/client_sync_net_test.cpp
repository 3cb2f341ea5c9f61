// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Synchronous calls against the test front end: a thread of the test runs the client's
// receive loop, and the client cycle that a waiting caller runs is the subscription pass.
// Values and writes are read from the engine test server (test_server_net_test.cpp); the
// test front end keeps what no correct server does (silence, stepped address files).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "arrival_clocks.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "link_test_support.h"
#include "vask/client_attach.h"
#include "client/client_attach_hooks.h"
#include "vask/client_contbl.h"
#include "vask/client_groups.h"
#include "vask/client_recv.h"
#include "client/client_subscribe.h"
#include "vask/client_sync.h"
#include "vask/clnip.h"
#include "vask/dblib_ens.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/transport_hooks.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/syslib_client_mutex.h"
#include "vask/client_cycle.h"


namespace {

constexpr int readAccess = 1, xreadAccess = 0x800;
constexpr int int32 = 515;

void passOnly()
{
    checkSubscriptions(0);
}

// The threads that took packets in, in order.
std::mutex takersMutex;
std::vector<std::thread::id> takers;

int recordTaker(int length, unsigned char* data, SckAddr* from, int transport, const char* label, int received)
{
    {
        std::lock_guard<std::mutex> lock(takersMutex);
        takers.push_back(std::this_thread::get_id());
    }
    return doProcessData(length, data, from, transport, label, received);
}

std::vector<std::thread::id> packetTakers()
{
    std::lock_guard<std::mutex> lock(takersMutex);
    return takers;
}

class SyncCalls : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        savedTransport = vask::transportHooks;
        vask::transportHooks.clientCycle = passOnly;
        ASSERT_TRUE(fec.listening());
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}));
    }

    void TearDown() override
    {
        stopReceiving();
        clientTimeout = savedClientTimeout;
        clientTimeoutMsec = savedClientTimeoutMsec;
        vask::transportHooks = savedTransport;
        ResetSuspendCallbacks();
        linktest::closeClientTransport();
        freeConnectionTable();
        RuntimeDir::TearDown();
    }

    // The receive loop in a thread of its own; the client must have started (first attach).
    void startReceiving()
    {
        receiving = true;
        receiver = std::thread([this] {
            while (receiving) {
                doIPConsumer();
                ++receivePasses;
            }
        });
    }
    void stopReceiving()
    {
        receiving = false;
        wakeReceiveLoop();
        if (receiver.joinable())
            receiver.join();
    }

    void answer(const char* property, std::vector<std::int32_t> values) { answer(fec, property, std::move(values)); }

    // The requests the front end got for one read of the property, which answers expected.
    std::vector<testfec::Record> requestsOfRead(const char* property, std::int32_t expected)
    {
        fec.clearRecords();
        std::int32_t value = 0;
        DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV", property, &out, nullptr, readAccess, 1000), 0) << property;
        EXPECT_EQ(value, expected) << property;
        return fec.records();
    }
    static void answer(testfec::TestFec& target, const char* property, std::vector<std::int32_t> values)
    {
        target.set(testfec::int32Row(property, values));
    }

    // A first call starts the client (its sockets), then the receive loop runs.
    void startClient(int pollSeconds = 0)
    {
        std::int32_t value = 0;
        DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        AttachLink("/CTX/SRV/DEV", "START", &out, nullptr, readAccess, 1000, nullptr, 4);
        if (pollSeconds > 0) {
            clientTimeout = pollSeconds;
            clientTimeoutMsec = 0;
        }
        startReceiving();
    }

    // The client with a receive loop that waits seconds in its poll unless something wakes it;
    // packets are recorded with the thread that took them in. True once the loop waits.
    bool startSleepyClient()
    {
        {
            std::lock_guard<std::mutex> lock(takersMutex);
            takers.clear();
        }
        vask::transportHooks.processData = recordTaker;
        startClient(5);
        return linktest::waitFor([] { return gWaitingOnSelect != 0; });
    }

    testfec::TestFec fec;
    vask::TransportHooks savedTransport{};
    int savedClientTimeout = clientTimeout, savedClientTimeoutMsec = clientTimeoutMsec;
    std::atomic<bool> receiving{false};
    std::atomic<int> receivePasses{0};
    std::thread receiver;
};

// The request of one read of "PROP" of "/CTX/SRV/DEV" as an INT32 with a 1000 ms limit, in hex;
// EE marks masked bytes.
constexpr const char* expectedReadRequest =
    // header: total and header size, process id, version, one segment, level 7, byte order, the
    // process's word, user name, type
    "0401000030000000eeeeeeee05020500010007000000eeee"
    "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee5235434c49454e54"
    // sub-request: sizes, packet size, block id, block 1 of 1, link id, SINGLE, 1000 ms, start time
    "d400000000000000bc040000eeeeeeee01000100eeee0100e8030000eeeeeeee"
    // property and device, 64 bytes each
    "50524f5000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "4445560000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    // module; no input, one value out; READ, formats NULL in and INT32 out; no tags
    "54535445514d0000" "0000000001000000" "0001ff03"
    "0000000000000000000000000000000000000000000000000000000000000000";

long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// What a synchronous read of an INT32 sends, byte for byte: a 48-byte request header and one
// 212-byte sub-request. Only the fields that differ from call to call or from process to
// process are masked, each by its name.
TEST_F(SyncCalls, AReadSendsTheRequestBytesItAlwaysSent)
{
    answer("PROP", {5});
    startClient();
    const std::vector<testfec::Record> sent = requestsOfRead("PROP", 5);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<unsigned char> bytes = sent[0].raw;
    ASSERT_EQ(bytes.size(), 260u);
    struct Varying {
        const char* name;
        std::size_t at, size;
    };
    constexpr std::size_t sub = 48;
    // The process's word stands where the encoding would, which the application left unset.
    EXPECT_NE(bytes[22] | bytes[23], 0);
    const Varying masked[] = {{"process id", 8, 4},      {"process word", 22, 2},   {"user name", 24, 16},
                              {"block id", sub + 12, 4}, {"link id", sub + 20, 2}, {"start time", sub + 28, 4}};
    for (const Varying& v : masked) {
        SCOPED_TRACE(v.name);
        std::fill_n(bytes.begin() + static_cast<long>(v.at), v.size, 0xEE);
    }
    std::ostringstream hex;
    for (const unsigned char b : bytes)
        hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
    EXPECT_EQ(hex.str(), std::string(expectedReadRequest));
}

// A one-time read's answer is taken as it comes, whatever the time of day does between its
// arrival and its reading (stepped forward a little or far, or back, as the front end answers):
// the call never waits for its time-out.
TEST_F(SyncCalls, AnAnswerIsTakenAtOnceThoughTheWallClockSteppedBeforeItWasRead)
{
    answer("PROP", {7});
    const arrivaltest::ClocksInstalled clocks;
    fec.setRequestCheck([](const wirepeer::Request&, const sockaddr_storage&, const wirepeer::RequestPart&,
                           std::string&) {
        arrivaltest::SteppedClocks::stepFromNow();
        return 0;
    });
    startClient();
    constexpr long long ms = 1000000;
    const long long steps[] = {5 * ms, 5000 * ms, -5 * ms, -5000 * ms};
    for (const long long step : steps) {
        SCOPED_TRACE(step);
        arrivaltest::SteppedClocks::armStep(step);
        std::int32_t value = 0;
        DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1500), 0);
        EXPECT_LT(msSince(start), 750);
        EXPECT_EQ(value, 7);
    }
}

// Every call's attach line reaches the message table; a line repeating the newest one folds
// into it. The line of a call for another property is that call's own.
TEST_F(SyncCalls, EachCallsAttachLineReachesTheMessageTable)
{
    answer("PROPA", {1});
    answer("PROPB", {2});
    startClient();
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    ClearMsgTable();
    for (const char* property : {"PROPA", "PROPA", "PROPA", "PROPB", "PROPA"})
        ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV", property, &out, nullptr, readAccess, 1000), 0) << property;
    MsgTblEntry entries[8]{};
    int count = 8;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    ASSERT_EQ(count, 3);
    const struct {
        const char* property;
        const char* repeats;  // the fold's mark, or none
    } expected[] = {{"PROPA", nullptr}, {"PROPB", nullptr}, {"PROPA", " -#   3 times since "}};
    for (int i = 0; i < count; ++i) {
        const std::string text = entries[i].text;
        SCOPED_TRACE(text);
        EXPECT_EQ(text.rfind("AttachLink [", 0), 0u);
        EXPECT_NE(text.find(std::string(" /CTX/SRV/DEV ") + expected[i].property +
                            " (4 bytes out 0 bytes in) READ SINGLE|SYNCNOTIFY 1000 ms"),
                  std::string::npos);
        EXPECT_EQ(text.find(" -#") != std::string::npos, expected[i].repeats != nullptr);
        if (expected[i].repeats != nullptr) {
            EXPECT_NE(text.find(expected[i].repeats), std::string::npos);
        }
        EXPECT_EQ(entries[i].code, 0);
    }

    // Calls that fail alike attach no link: their lines differ in the property alone.
    ClearMsgTable();
    std::vector<std::string> failed;
    for (const char* property : {"PROPA", "PROPB"}) {
        ASSERT_NE(ExecLinkEx("/CTX/NOSUCH/DEV", property, &out, nullptr, readAccess, 1000), 0) << property;
        count = 8;
        ASSERT_EQ(GetMsgTable(entries, &count), 0);
        for (int i = 0; i < count; ++i)
            if (std::strncmp(entries[i].text, "AttachLink [", 12) == 0)
                failed.push_back(entries[i].text);
        ClearMsgTable();
    }
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(failed[0].find(" /CTX/NOSUCH/DEV PROPA ("), std::string::npos) << failed[0];
    EXPECT_NE(failed[1].find(" /CTX/NOSUCH/DEV PROPB ("), std::string::npos) << failed[1];
}

// Quick calls leave the receive loop asleep in its poll; once they stop it sleeps on rather
// than spinning.
TEST_F(SyncCalls, TheReceiveLoopSleepsAgainOnceQuickCallsStop)
{
    answer("PROP", {5});
    startClient();
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    for (int i = 0; i < 200; ++i) {
        value = 0;
        ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000), 0) << "call " << i;
        ASSERT_EQ(value, 5) << "call " << i;
    }
    clockid_t receiverClock{};
    ASSERT_EQ(pthread_getcpuclockid(receiver.native_handle(), &receiverClock), 0);
    auto cpuMs = [&] {
        timespec t{};
        clock_gettime(receiverClock, &t);
        return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
    };
    const long long before = cpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // A loop that went on watching would use nearly all of the 400 ms.
    EXPECT_LT(cpuMs() - before, 100);
}

// A stand-alone client finds its servers in the home's address files alone. What it read
// there is used again while the files stay as they were, and read anew once one changes.
TEST_F(SyncCalls, StandAloneAddressesAreReadAgainOnlyWhenTheFilesChange)
{
    testfec::TestFec other("TESTFEC");
    ASSERT_TRUE(other.listening());
    answer("PROP", {1});
    answer(other, "PROP", {2});
    // Offsets of equal width, so that moving the front end keeps the file's size.
    const std::filesystem::path fecaddr = home / "fecaddr.csv";
    const auto placeFrontEnd = [&](int offset) {
        std::ofstream(fecaddr) << "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL,MCAST_RULES\nTESTFEC,127.0.0.1,"
                               << std::setw(6) << std::setfill('0') << offset << ",7,MODERN\n";
    };
    placeFrontEnd(fec.offset());
    startClient();
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000), 0);
    EXPECT_EQ(value, 1);

    // Rewritten with its size and times kept, the file counts as unchanged: not read again.
    struct stat before {};
    ASSERT_EQ(::stat(fecaddr.c_str(), &before), 0);
    placeFrontEnd(other.offset());
    const timespec kept[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, fecaddr.c_str(), kept, 0), 0);
    value = 0;
    ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000), 0);
    EXPECT_EQ(value, 1);

    // Touched, it is read again and the client follows the front end.
    ASSERT_EQ(::utimensat(AT_FDCWD, fecaddr.c_str(), nullptr, 0), 0);
    value = 0;
    ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000), 0);
    EXPECT_EQ(value, 2);
}

// The files are followed however they change: through a link to a file elsewhere, and in a
// cache directory that comes into being only after the client looked.
TEST_F(SyncCalls, StandAloneAddressesFollowLinkedFilesAndLateDirectories)
{
    testfec::TestFec other("TESTFEC");
    ASSERT_TRUE(other.listening());
    answer("PROP", {1});
    answer(other, "PROP", {2});
    const auto frontEndFile = [](const std::filesystem::path& file, int offset) {
        std::ofstream(file) << "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL,MCAST_RULES\nTESTFEC,127.0.0.1," << offset
                            << ",7,MODERN\n";
    };
    const std::filesystem::path elsewhere = root / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::rename(home / "fecaddr.csv", elsewhere / "fecaddr.csv");
    std::filesystem::create_symlink(elsewhere / "fecaddr.csv", home / "fecaddr.csv");
    startClient();
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    const auto read = [&] {
        value = 0;
        EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000), 0);
        return value;
    };
    ASSERT_EQ(read(), 1);

    // The linked file changes where it lies.
    frontEndFile(elsewhere / "fecaddr.csv", other.offset());
    EXPECT_EQ(read(), 2);
    frontEndFile(elsewhere / "fecaddr.csv", fec.offset());
    EXPECT_EQ(read(), 1);

    // The cache directory goes away and comes back with files of its own, searched first.
    const std::filesystem::path cache = gAddrCacheFilePath;
    ASSERT_FALSE(cache.empty());
    std::filesystem::remove_all(cache);
    EXPECT_EQ(read(), 1);
    std::filesystem::create_directories(cache);
    std::filesystem::copy_file(home / "eqpdbase.csv", cache / "eqpdbase.csv");
    frontEndFile(cache / "fecaddr.csv", other.offset());
    EXPECT_EQ(read(), 2);
}

TEST_F(SyncCalls, SilentFrontEndTimesOutAtTheWaitLimit)
{
    fec.setSilent(true);
    startClient();
    ASSERT_NE(gAlwaysRetry, 0);
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV", "QUIET", &out, nullptr, readAccess, 100), 98);
    long long ms = msSince(start);
    EXPECT_GE(ms, 300);  // (100 + 50) x 2
    EXPECT_LT(ms, 3000);  // generous for loaded machines: the lower bound is the point

    // Streamed reads wait ten times as long.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV", "QUIET2", &out, nullptr, readAccess | xreadAccess, 100), 98);
    ms = msSince(start);
    EXPECT_GE(ms, 3000);
    EXPECT_LT(ms, 9000);
}

TEST_F(SyncCalls, SuspensionOfTheCallIsUndoneOnEveryExit)
{
    answer("PROP", {5});
    startClient();
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess | 0x80, 5000), 0);
    EXPECT_EQ(GetSuspendCallbacks(), 0);
    // An attach that fails (unknown server) leaves the callbacks running too.
    EXPECT_NE(ExecLinkEx("/CTX/NOSUCH/DEV", "PROP", &out, nullptr, readAccess | 0x80, 1000), 0);
    EXPECT_EQ(GetSuspendCallbacks(), 0);
    EXPECT_EQ(_gSuspendCallbacksCounter, 0);
}

TEST_F(SyncCalls, WaitEndsOnTheCallbackAtTheLimitOrWhenTheProcessTerminates)
{
    fec.setSilent(true);
    startClient();
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    const int id = AttachLink("/CTX/SRV/DEV", "WAITED", &out, nullptr, readAccess, 1000, _cbExecLink, 1 | 0x8000);
    ASSERT_GE(id, 0);
    conTblEntry(id)->heartbeat = 0;  // nothing to send: only the signal ends the wait

    std::thread other([id] {
        // Signalled once the caller waits, however late that is on a loaded machine.
        EXPECT_TRUE(linktest::waitFor([id] { return conTblEntry(id)->waiting != 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        _cbExecLink(id, 0);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSyncLink(id, 5000), 0);
    EXPECT_LT(msSince(start), 2000);  // woken by the signal, long before the limit
    other.join();

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSyncLink(id, 200), -1);
    EXPECT_GE(msSince(start), 200);
    EXPECT_EQ(conTblEntry(id)->waiting, 0);

    ServerExitCondition = 4;
    EXPECT_EQ(WaitForSyncLink(id, 5000), 149);
    ServerExitCondition = 0;
}

// While the receive loop waits in its poll, each caller waits for its answer on the consumer
// socket and takes it in itself: the loop is not woken for it. The caller holds the socket a
// tick at a time; an answer that comes only after a tick (a loaded machine) may meet the socket
// given back for a moment and go to the loop, so each such slow call allows one pass.
TEST_F(SyncCalls, TheCallerTakesItsAnswerInWhileTheReceiveLoopSleeps)
{
    answer("PROP", {5});
    ASSERT_TRUE(startSleepyClient());
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    const int passes = receivePasses;
    int slowCalls = 0;
    for (int i = 0; i < 20; ++i) {
        value = 0;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000), 0) << "call " << i;
        ASSERT_EQ(value, 5) << "call " << i;
        if (msSince(start) >= gSystemTick)
            ++slowCalls;
    }
    const std::vector<std::thread::id> took = packetTakers();
    EXPECT_EQ(took.size(), 20u);
    EXPECT_GE(std::count(took.begin(), took.end(), std::this_thread::get_id()), 20 - slowCalls);
    EXPECT_LE(receivePasses - passes, 1 + slowCalls);
}

// The datagram a caller takes in may carry the answer of another link sent with its request:
// that link gets its data and status as from the receive loop, and the loop is woken for its
// notification.
TEST_F(SyncCalls, AnotherLinksAnswerInTheCallersDatagramReachesThatLink)
{
    answer("PROPA", {1});
    answer("PROPB", {2});
    ASSERT_TRUE(startSleepyClient());
    std::int32_t other = 0;
    DTYPE otherOut{1, int32, 0, 0, 0, 0, "", &other};
    const int otherId = AttachLink("/CTX/SRV/DEV", "PROPB", &otherOut, nullptr, readAccess, 1000, nullptr, 1);
    ASSERT_GE(otherId, 0);
    ASSERT_EQ(conTblEntry(otherId)->heartbeat, 0x3FFF);  // sent with the call's request
    const int passes = receivePasses;
    const std::vector<testfec::Record> sent = requestsOfRead("PROPA", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packet.parts.size(), 2u);
    EXPECT_EQ(packetTakers(), std::vector<std::thread::id>{std::this_thread::get_id()});

    const ConTblEntry* e = conTblEntry(otherId);
    EXPECT_EQ(other, 2);
    EXPECT_EQ(e->linkStatus, 0);
    EXPECT_NE(e->needsNotification, 0);  // for the cycle's notification pass
    // Woken long before its poll of seconds ends.
    EXPECT_TRUE(linktest::waitFor([&] { return receivePasses > passes; }, 2000));
}

// A caller that gives up leaves the consumer socket to the receive loop, which takes the late
// answer in; the next call gets its own answer.
TEST_F(SyncCalls, TheReceiveLoopTakesTheAnswerOfACallerThatGaveUp)
{
    answer("LATE", {7});
    answer("PROP", {8});
    ASSERT_TRUE(startSleepyClient());
    fec.setDelay(600);
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV", "LATE", &out, nullptr, readAccess, 100), 98);  // waits 300 ms
    EXPECT_TRUE(packetTakers().empty());
    ASSERT_TRUE(linktest::waitFor([] { return !packetTakers().empty(); }, 3000));
    EXPECT_EQ(packetTakers(), std::vector<std::thread::id>{receiver.get_id()});
    EXPECT_EQ(value, 0);  // the call was over before its answer came

    fec.setDelay(0);
    std::int32_t next = 0;
    DTYPE nextOut{1, int32, 0, 0, 0, 0, "", &next};
    EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROP", &nextOut, nullptr, readAccess, 1000), 0);
    EXPECT_EQ(next, 8);
    EXPECT_EQ(value, 0);
}

// Two callers at once: one waits on the consumer socket, the other for whoever takes its
// answer in; both get their own answers, slow ones included.
TEST_F(SyncCalls, TwoCallersAtOnceWhileTheReceiveLoopSleepsBothGetTheirAnswers)
{
    answer("PROPA", {11});
    answer("PROPB", {22});
    ASSERT_TRUE(startSleepyClient());
    fec.setDelay(3);
    const std::vector<std::string> failures = linktest::inTwoThreads(30, [](int t, int) {
        std::int32_t value = 0;
        DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
        const int cc = ExecLinkEx("/CTX/SRV/DEV", t == 0 ? "PROPA" : "PROPB", &out, nullptr, readAccess, 1000);
        return cc == 0 && value != (t == 0 ? 11 : 22) ? -1 : cc;
    });
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// A callback run by the caller's reception calls synchronously itself: the socket was given
// back before the reception ran, so the inner call waits on it in its turn.
std::atomic<int> innerResult{-1};
std::int32_t innerValue = 0;

void callFromCallback(int, int)
{
    DTYPE out{1, int32, 0, 0, 0, 0, "", &innerValue};
    innerResult = ExecLinkEx("/CTX/SRV/DEV", "INNER", &out, nullptr, readAccess, 1000);
}

TEST_F(SyncCalls, ACallFromACallbackOfTheCallersReceptionGetsItsAnswer)
{
    answer("PROPA", {1});
    answer("PROPB", {2});
    answer("INNER", {3});
    ASSERT_TRUE(startSleepyClient());
    innerResult = -1;
    innerValue = 0;
    std::int32_t other = 0;
    DTYPE otherOut{1, int32, 0, 0, 0, 0, "", &other};
    // Notified by the reception that takes its answer in.
    ASSERT_GE(AttachLink("/CTX/SRV/DEV", "PROPB", &otherOut, nullptr, readAccess, 1000, callFromCallback, 1 | 0x8000), 0);

    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    EXPECT_EQ(ExecLinkEx("/CTX/SRV/DEV", "PROPA", &out, nullptr, readAccess, 1000), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(other, 2);
    EXPECT_EQ(innerResult, 0);
    EXPECT_EQ(innerValue, 3);
    EXPECT_EQ(packetTakers(), (std::vector<std::thread::id>(2, std::this_thread::get_id())));
}

// A callback that the reception of a pass runs calls synchronously while another thread waits
// for the client mutex, which that pass holds: the system cycle's first choice of its thread.
// The call's own passes run inside the pass that holds the mutex: they take their answer in.
std::future<int> choosing;

void callFromCallbackBesideAClaim(int, int)
{
    choosing = std::async(std::launch::async, [] {
        resetSystemCycleThread();
        return isAllowedSystemCycle();
    });
    ASSERT_TRUE(linktest::waitFor([] { return vask::clientMutexClaimed(); }));
    DTYPE out{1, int32, 0, 0, 0, 0, "", &innerValue};
    innerResult = ExecLinkEx("/CTX/SRV/DEV", "INNER", &out, nullptr, readAccess, 1000);
}

TEST_F(SyncCalls, ACallFromACallbackOfAPassGetsItsAnswerBesideAWaitForTheClientMutex)
{
    answer("PROPB", {2});
    answer("INNER", {3});
    std::int32_t started = 0;
    DTYPE startOut{1, int32, 0, 0, 0, 0, "", &started};
    AttachLink("/CTX/SRV/DEV", "START", &startOut, nullptr, readAccess, 1000, nullptr, 4);
    // The call drives the cycle itself: no cycle thread runs in this test.
    vask::transportHooks.clientCycle = clientCycle;
    innerResult = -1;
    innerValue = 0;
    std::atomic<bool> done{false};
    std::thread cycling([&] {
        while (!done)
            clientCycle();
    });
    std::int32_t other = 0;
    DTYPE otherOut{1, int32, 0, 0, 0, 0, "", &other};
    // Notified by the reception of the pass that takes its answer in.
    const int id = AttachLink("/CTX/SRV/DEV", "PROPB", &otherOut, nullptr, readAccess, 1000, callFromCallbackBesideAClaim,
                              1 | 0x8000);
    EXPECT_GE(id, 0);
    EXPECT_TRUE(linktest::waitFor([] { return innerResult.load() != -1; }));
    done = true;
    cycling.join();
    ASSERT_TRUE(choosing.valid());
    EXPECT_EQ(choosing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    choosing.get();
    resetSystemCycleThread();
    EXPECT_EQ(other, 2);
    EXPECT_EQ(innerResult, 0);
    EXPECT_EQ(innerValue, 3);
}

} // namespace
