// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// The engine test server against real peers: two crafted-packet peers at once from 127.0.0.1
// and 127.0.0.2, and vask clients calling it in-process and as a program of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console_peer.h"
#include "held_mutex.h"
#include "platform_clock.h"
#include "runtime/ttycmd_session_output.h"
#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "test_server_program.h"
#include "loopback_datagram.h"
#include "wire_peer.h"
#include "vask/client_contbl.h"
#include "vask/client_groups.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srveng_cycle.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_intake.h"
#include "vask/srveng_records.h"
#include "vask/srveng_startup.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_system.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

namespace {

constexpr short callTimeoutMs = 2000;
constexpr int illegalProperty = 36, wildcardWrite = 72;

int readCall(const char* property, const char* device = "DEV1", std::int32_t* read = nullptr)
{
    std::int32_t own = 0;
    std::int32_t& value = read != nullptr ? *read : own;
    DTYPE out{1, 515, 0, 0, 0, 0, "", &value};
    return ExecLinkEx((std::string("/TEST/TSTSRV/") + device).c_str(), property, &out, nullptr, 1, callTimeoutMs);
}

int writeCall(const char* property, const char* device, std::int32_t value = 5)
{
    DTYPE in{1, 515, 0, 0, 0, 0, "", &value};
    return ExecLinkEx((std::string("/TEST/TSTSRV/") + device).c_str(), property, nullptr, &in, 2, callTimeoutMs);
}

class EngineServer : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        setenv("CONTROLUSER", "OPER1", 1);
    }
    // This process's client starts before the server serves: both set up the transport.
    void serveThisClient(testsrv::TestServer& server, const std::vector<testsrv::Property>& properties)
    {
        useServer(server.offset());
        ASSERT_EQ(initClient(), 0);
        ASSERT_TRUE(server.start(properties));
    }
    void useServer(int offset)
    {
        ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", offset, {{"TSTSRV", "TEST", "TSTEQM"}}));
    }
};

// A peer of its own address sending crafted requests to the server's datagram port.
class Peer {
public:
    Peer(const char* address, int serverPort) : own_(address, serverPort), sck_(own_.socket), server_(own_.server) {}
    bool bound() const { return own_.bound; }

    // The code of the first answer, -1 when none came within the time; the answer's bytes
    // into answer when given.
    int call(const wirepeer::SubRequest& sub, int ms = 2000, std::vector<unsigned char>* answer = nullptr)
    {
        wirepeer::Request header{};
        header.userName = "PEER";
        header.userType = "TEST";
        wirepeer::RequestPart part;
        part.sub = sub;
        const std::vector<unsigned char> packet = wirepeer::encodeRequest(header, {part});
        if (sendto(sck_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) !=
            static_cast<ssize_t>(packet.size()))
            return -2;
        pollfd p{sck_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return -1;
        unsigned char bytes[2048];
        const ssize_t n = recv(sck_, bytes, sizeof bytes, 0);
        if (n < static_cast<ssize_t>(wirepeer::responseHeaderBytes + wirepeer::deliveryHeaderBytes))
            return -3;
        if (answer != nullptr)
            answer->assign(bytes, bytes + n);
        return static_cast<int>(wirepeer::get16(bytes + wirepeer::responseHeaderBytes + 6));
    }

private:
    wirepeer::LoopbackDatagram own_;
    int sck_;
    const sockaddr_in& server_;
};

wirepeer::SubRequest request(const std::string& property, const std::string& device, int mode, int interval)
{
    wirepeer::SubRequest s{};
    s.property = property;
    s.device = device;
    s.eqm = "TSTEQM";
    s.sizeOut = 1;
    s.formatOut = 515 - 512;
    s.formatIn = 255;
    s.access = 1;
    s.mode = mode;
    s.interval = interval;
    s.numBlks = s.blkNum = 1;
    s.mtu = 1472;
    s.id = 3;
    return s;
}

TEST_F(EngineServer, TwoPeersAtOnceAreRefusedOrSubscribed)
{
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"SETTING", 1, 515, 3}}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> peers;
    for (const char* address : {"127.0.0.1", "127.0.0.2"})
        peers.emplace_back([&wrong, &server, address] {
            Peer peer(address, 9003 + server.offset());
            if (!peer.bound()) {
                ++wrong;
                return;
            }
            for (int i = 0; i < 20; ++i)
                if (peer.call(request("NOSUCH", "DEV1", 3, 1000)) != illegalProperty)
                    ++wrong;
            // A subscription is answered with its first result by the server cycle's scheduler.
            for (int i = 0; i < 5; ++i)
                if (peer.call(request("SETTING", "DEV" + std::to_string(i), 3, 1000), 2000) != 0)
                    ++wrong;
        });
    for (std::thread& p : peers)
        p.join();
    EXPECT_EQ(wrong, 0);
    // Both peers share the five contracts.
    EXPECT_EQ(server.liveContracts(), 5);
    server.stop();
}

TEST_F(EngineServer, AHistoryRowFillsItsRecordsFile)
{
    std::ofstream(home / "history.csv") << "INDEX, LOCAL_NAME, PROPERTY, DEVICE, DATA_LENGTH, FORMAT, TOLERANCE, "
                                           "SHORT_DEPTH, LONG_DEPTH\n"
                                        << "101, TSTEQM, ECHO, DEV1, 1, INT32, 0, 10, 1\n";
    testsrv::setEchoValues({4711});
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"ECHO", 1, 515, 3}}));
    // The server cycle's history reads ECHO as the local history caller and archives 4711.
    const std::filesystem::path history = home / "HISTORY";
    std::string points;
    for (int i = 0; i < 500 && points.size() < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(history, ignored))
            if (entry.path().extension() == ".65" && entry.path().filename().string().rfind("ta", 0) == 0)
                points = vasktest::readFile(entry.path());
    }
    server.stop();
    ASSERT_GE(points.size(), 20u);  // a 16-byte point header and the INT32
    std::int32_t value = 0;
    std::memcpy(&value, points.data() + 16, sizeof value);
    EXPECT_EQ(value, 4711);
}

TEST_F(EngineServer, AClientCallIsRefusedAtOnce)
{
    testsrv::TestServer server;
    ASSERT_NO_FATAL_FAILURE(serveThisClient(server, {{"SETTING", 1, 515, 3}}));
    EXPECT_EQ(readCall("NOSUCH"), illegalProperty);
    EXPECT_EQ(writeCall("SETTING", "*"), wildcardWrite);
    EXPECT_EQ(server.liveContracts(), 0);
    server.stop();
}

TEST_F(EngineServer, AWholeCallReturnsTheModulesValue)
{
    testsrv::TestServer server;
    ASSERT_NO_FATAL_FAILURE(serveThisClient(server, {{"ECHO", 1, 515, 3}, {"CODE", 1, 515, 1}}));
    testsrv::setEchoValues({4711});
    testsrv::moduleCalls = 0;
    std::int32_t value = 0;
    EXPECT_EQ(readCall("ECHO", "DEV1", &value), 0);
    EXPECT_EQ(value, 4711);
    EXPECT_EQ(testsrv::moduleCalls, 1);
    EXPECT_EQ(testsrv::lastCallerName(), gUserName);
    // A write reads back.
    EXPECT_EQ(writeCall("ECHO", "DEV2", -17), 0);
    EXPECT_EQ(readCall("ECHO", "DEV2", &value), 0);
    EXPECT_EQ(value, -17);
    testsrv::chosenCode = 36;
    EXPECT_EQ(readCall("CODE"), illegalProperty);
    // Served calls leave no contract behind.
    EXPECT_EQ(server.liveContracts(), 0);
    server.stop();
}

TEST_F(EngineServer, AReadReturnsTheValuesAndLeavesTheLinkCancelled)
{
    testsrv::TestServer server;
    ASSERT_NO_FATAL_FAILURE(serveThisClient(server, {{"ECHO", 2, 515, 3}}));
    testsrv::setEchoValues({11, 22});
    std::int32_t values[2] = {};
    DTYPE out{2, 515, 0, 0, 0, 0, "", values};
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV1", "ECHO", &out, nullptr, 1, callTimeoutMs), 0);
    EXPECT_EQ(values[0], 11);
    EXPECT_EQ(values[1], 22);
    EXPECT_EQ(out.elemCount, 2u);
    const auto link = [] {
        int id = -1;
        for (int i = 0; i < nConnectionTableEntries; ++i)
            if (ConTblEntry* e = conTblEntry(i); e != nullptr && std::strncmp(e->prpName, "ECHO", 5) == 0)
                id = i;
        return id;
    };
    const int id = link();
    ASSERT_GE(id, 0);
    EXPECT_EQ(conTblEntry(id)->mode, 0);
    EXPECT_EQ(conTblEntry(id)->waiting, 0);
    EXPECT_STREQ(conTblEntry(id)->statusText, "success");

    // The same read into the same buffer re-uses the link.
    testsrv::setEchoValues({33, 44});
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV/DEV1", "ECHO", &out, nullptr, 1, callTimeoutMs), 0);
    EXPECT_EQ(values[0], 33);
    EXPECT_EQ(values[1], 44);
    EXPECT_EQ(link(), id);
    EXPECT_EQ(GetSuspendCallbacks(), 0);
    server.stop();
}

TEST_F(EngineServer, AModulesCodeComesWithItsText)
{
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"CODE", 1, 515, 1}}));
    testsrv::chosenCode = 36;
    Peer peer("127.0.0.1", 9003 + server.offset());
    ASSERT_TRUE(peer.bound());
    std::vector<unsigned char> answer;
    ASSERT_EQ(peer.call(request("CODE", "DEV1", 1, 1000), 2000, &answer), illegalProperty);
    const std::string text(answer.begin(), answer.end());
    EXPECT_NE(text.find(cc2str(illegalProperty)), std::string::npos);
    server.stop();
}

char intakeState[64 + 1] = "";

int intakeObserved(ClnTblEntry* client, unsigned char* packet, int length, int mtu)
{
    GetServerCycleState(intakeState);
    return getConsumerRequest(client, packet, length, mtu);
}

TEST_F(EngineServer, TheCycleNamesWhatItIsDoing)
{
    testsrv::TestServer server;
    const auto intake = vask::serverEngineHooks.getConsumerRequest;
    vask::serverEngineHooks.getConsumerRequest = intakeObserved;
    ASSERT_TRUE(server.start({{"CODE", 1, 515, 1}}));
    testsrv::chosenCode = 0;
    Peer peer("127.0.0.1", 9003 + server.offset());
    ASSERT_TRUE(peer.bound());
    EXPECT_EQ(peer.call(request("CODE", "DEV1", 3, 1000)), 0);
    server.stop();
    vask::serverEngineHooks.getConsumerRequest = intake;
    EXPECT_STREQ(intakeState, "accepting requests");
    EXPECT_EQ(testsrv::cycleStateSeen(), "calling equipment module/stock property");
}

TEST_F(EngineServer, ASecondThreadInAPassIsTurnedAwayAtOnce)
{
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"CODE", 1, 515, 1}}));
    // Another thread in the middle of a pass holds what a pass holds.
    HeldMutex pass(hSystemServerMutex);
    ASSERT_TRUE(pass.isHeld());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(serverCycle(), 29);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    pass.release();
    server.stop();
}

TEST_F(EngineServer, ASchedulerIntervalSpacesTheSchedulersRuns)
{
    testsrv::TestServer server;
    SetSchedulerInterval(300);
    ASSERT_TRUE(server.start({{"CODE", 1, 515, 1}}));
    testsrv::chosenCode = 0;
    Peer peer("127.0.0.1", 9003 + server.offset());
    ASSERT_TRUE(peer.bound());
    // A contract of 20 ms is called on every run of the scheduler, which the passes of about
    // 10 ms may start only once in 300 ms.
    ASSERT_EQ(peer.call(request("CODE", "DEV1", 3, 20)), 0);
    const int before = testsrv::moduleCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int calls = testsrv::moduleCalls - before;
    server.stop();
    SetSchedulerInterval(0);
    EXPECT_GE(calls, 2);
    EXPECT_LE(calls, 6);
}

// The library's monotonic clock, moved ahead by the test.
struct AheadClock {
    static inline std::atomic<long long> aheadNs{0};
    static timespec steady() { return vasktest::timespecOfNs(vasktest::platformSteadyNs() + aheadNs.load()); }
};

template <typename Condition>
bool waitUntil(Condition condition, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A remote console that floods the server with "help" and reads nothing, through a receive
// buffer of 4 kB: another peer's reads are answered meanwhile and another thread of the process
// logs on; once the console has taken nothing for the bound, the server closes it and logs why.
TEST_F(EngineServer, AConsoleThatReadsNothingHoldsUpNeitherReadsNorLogLines)
{
    AheadClock::aheadNs = 0;
    static const vask::ClockSeam clock = {vasktest::platformWall, AheadClock::steady, vasktest::platformSleep};
    vask::setClockSeam(&clock);
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"CODE", 1, 515, 1}}));
    testsrv::chosenCode = 0;
    Peer peer("127.0.0.1", 9003 + server.offset());
    ASSERT_TRUE(peer.bound());
    ASSERT_EQ(peer.call(request("CODE", "DEV1", 1, 1000)), 0);

    // The test server logs into its home.
    auto serverLog = [&] { return vasktest::readFile(home / "fec.log"); };
    vasktest::ConsolePeer console(gtPipePort + server.offset());
    ASSERT_TRUE(console.connected());
    // Each listing is about 2 kB: the flood fills the connection many times over and goes on.
    console.flood("help", 1 << 30);
    std::atomic<int> logged{0};
    std::atomic<bool> stopLogging{false};
    std::thread logger([&] {
        while (!stopLogging) {
            dbglog("a debug line of another thread");
            feclog("a log line of another thread");
            ++logged;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(console.floodEnds(500, 10000)) << "the server took " << console.floodSent() << " commands";

    int answered = 0;
    for (int i = 0; i < 5; ++i)
        answered += peer.call(request("CODE", "DEV1", 1, 1000), 2000) == 0;
    EXPECT_EQ(answered, 5) << "reads answered beside a console that reads nothing";
    const int before = logged;
    EXPECT_TRUE(waitUntil([&] { return logged >= before + 50; }, 10000))
        << "another thread's log lines wait for the console: " << logged - before << " of 50";
    // A console that held up the log lock would hold up the logger for good: let it go first.
    if (logged < before + 50)
        console.hangUp();
    stopLogging = true;
    logger.join();

    // The clock a second ahead every 20 ms, while the flood goes on: the connection stays full
    // for the bound.
    bool reasonLogged = false;
    for (int i = 0; i < 500 && !reasonLogged; ++i) {
        AheadClock::aheadNs += 1000000000LL;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reasonLogged = serverLog().find("closing remote console on socket ") != std::string::npos;
    }
    EXPECT_TRUE(reasonLogged);
    EXPECT_NE(serverLog().find("it took no output for " + std::to_string(vask::stalled_after_ms / 1000) + " s ("),
              std::string::npos);
    if (reasonLogged) {
        EXPECT_TRUE(console.readUntilClosed(10000));
    }
    // A server held up by the console is let go by its hang-up.
    console.hangUp();
    EXPECT_EQ(peer.call(request("CODE", "DEV1", 1, 1000), 2000), 0);
    server.stop();
}

// The exit passes of a server whose cycle halts it or not: the child ends by the halt (0)
// or, passes later, on its own (3).
void exitPasses(int halt, int passes)
{
    InitSystemMutexSet();
    SetRunAsServer();
    allocServerTables();
    gLastMinuteInitializationDone = -1;  // past its start-up: the halt does not wait for it
    gHaltOnCycleHalt = halt;
    quitServer();
    char state[64 + 1] = "";
    for (int i = 0; i < passes; ++i) {
        serverCycle();
        GetServerCycleState(state);
        std::fprintf(stderr, "pass %d: %s\n", i + 1, state);
    }
    std::_Exit(3);
}

TEST(ServerExit, AfterQuitTheFourthPassHaltsTheServerWhenAskedTo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitPasses(-1, 4), ::testing::ExitedWithCode(0), "pass 3: shutting down\n");
    EXPECT_EXIT(exitPasses(-1, 3), ::testing::ExitedWithCode(3), "pass 3: shutting down\n");
    EXPECT_EXIT(exitPasses(0, 6), ::testing::ExitedWithCode(3), "pass 6: shutting down\n");
}

TEST_F(EngineServer, TheProgramAnswersAClientOfAnotherProcess)
{
    vasktest::ServerProgram program({"--name", "TSTFEC", "--property", "SETTING:1:515:3"});
    ASSERT_GT(program.offset(), 0);
    useServer(program.offset());
    EXPECT_EQ(readCall("NOSUCH"), illegalProperty);
    EXPECT_EQ(writeCall("SETTING", "*"), wildcardWrite);
    EXPECT_EQ(program.command("contracts"), "0");
    vasktest::ServerProgram echo({"--name", "TSTFEC", "--property", "ECHO:1:515:3"});
    ASSERT_GT(echo.offset(), 0);
    useServer(echo.offset());
    std::int32_t value = 0;
    EXPECT_EQ(writeCall("ECHO", "DEV3", 99), 0);
    EXPECT_EQ(readCall("ECHO", "DEV3", &value), 0);
    EXPECT_EQ(value, 99);
    EXPECT_EQ(echo.command("calls"), "2");
}

// A SINGLE read's answer, byte for byte, whether the call makes its contract or revives the
// one a like call left expired: only the reason of the transfer (the value is new to the
// contract the first time) and the contract's time stamp (bytes 64-71) differ. The bytes are
// the engine's as they always went out, so that work spared on the way changes none of them.
TEST_F(EngineServer, ASingleReadIsAnsweredWithTheSameBytes)
{
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"ECHO", 1, 515, 1}}));
    Peer peer("127.0.0.1", 9003 + server.offset());
    ASSERT_TRUE(peer.bound());
    const struct {
        const char* call;
        const char* reason;  // bytes 54-55
    } calls[] = {{"making its contract", "0200"}, {"reviving the expired contract", "1000"}};
    constexpr std::size_t stampAt = 64, stampBytes = 8;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.call);
        std::vector<unsigned char> expected;
        // Response header; block header (size, id, blocks, MTU, format, counter, level, reason,
        // ...); time stamp; sizes and the value 4711.
        const std::string hex = std::string("070000005c000000200000000100000054535446454300000000000000000000") +
                                "3c000000" "03000000" "0100" "0100" "6805" "0000" "0300" "0100" "0700" + c.reason +
                                "0000000000000000" "0000000000000000" "0000000000000000" "01000000" "01000000" "67120000";
        ASSERT_TRUE(testsrv::parseHex(hex, expected));
        std::vector<unsigned char> answer;
        ASSERT_EQ(peer.call(request("ECHO", "DEV1", 1, 1000), 2000, &answer), 0);
        ASSERT_EQ(answer.size(), expected.size());
        EXPECT_NE(wirepeer::get32(answer.data() + stampAt), 0u);
        std::fill_n(answer.begin() + stampAt, stampBytes, 0);
        EXPECT_EQ(vasktest::hexText(answer.data(), answer.size()), vasktest::hexText(expected.data(), expected.size()));
    }
    EXPECT_EQ(server.liveContracts(), 0);
    server.stop();
}

} // namespace
