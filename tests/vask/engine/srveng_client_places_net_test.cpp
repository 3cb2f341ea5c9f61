// Run through ctest: every test needs a server process of its own (see runtime_fixture.h);
// ctest also gives the program a network namespace of its own (see netns-run.sh).
// The places of the client table beside calls that are not answered yet: a single caller that
// has waited longer than it waits leaves its contract unanswered, and its place with it, so
// that callers of a run that never comes back cannot keep new peers out; a full table is told
// in the log.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract_threads.h"
#include "intake_fixture.h"
#include "loopback_datagram.h"
#include "runtime_fixture.h"
#include "test_server.h"
#include "wire_peer.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_server.h"
#include "vask/srveng_attach.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_time.h"

namespace {

constexpr int boundMs = 20000;  // every wait of these tests ends with a failure after this

template <class Condition>
bool within(Condition done, int ms = boundMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The module's SETTING stays in its call while held (in a thread of its own, when it is served
// there), else answers "not ready" (29) while told to, else its value.
struct Module {
    std::atomic<int> entered{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> notReady{false};
} eqmState;

int moduleCall(const char*, const char* property, DTYPE* out, DTYPE*, short)
{
    if (std::strncmp(property, "SETTING", 8) != 0)
        return 0;
    ++eqmState.entered;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (eqmState.hold && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (eqmState.notReady)
        return 29;
    const std::int32_t value = 42;
    if (out != nullptr && out->data != nullptr && out->format == ftoi("INT32"))
        std::memcpy(out->data, &value, 4);
    return 0;
}

class SingleCallerPlaces : public Intake {
protected:
    void SetUp() override
    {
        Intake::SetUp();
        resetModule();
        intakeModuleCall = moduleCall;
        now = thisCycleTime;
    }
    void TearDown() override
    {
        eqmState.hold = false;
        SetCallPropertyInSeparateThread("TSTEQM", "SETTING", 0);
        intakeModuleCall = nullptr;
        Intake::TearDown();
    }
    static void resetModule()
    {
        eqmState.entered = 0;
        eqmState.hold = false;
        eqmState.notReady = false;
    }
    // One pass of the server cycle's kind at the time given, seconds after the start.
    int pass(double after)
    {
        double at = now + after;
        return doScheduler(&at, 1000, 0, nullptr, nullptr);
    }
    // The fixture's caller is in the first contract's chain.
    bool callerInContract()
    {
        const ClnTblEntry* client = find(caller);
        const Contract* c = ncontracts > 0 ? ContractList[0] : nullptr;
        for (const ContractClient* e = c != nullptr ? c->clients : nullptr; e != nullptr;
             e = e->next != e ? e->next : nullptr)
            if (client != nullptr && e->client == client)
                return true;
        return false;
    }
    static void freshTables()
    {
        vasktest::clearServerTables();
        ASSERT_EQ(allocServerTables(), 0);
    }

    double now = 0;
};

// A single caller waits for its answer its interval, and twice that and 100 ms more with
// forced output, ten times as long over a stream: a caller of a contract whose call is not
// ready (a run out in its own thread, a module answering "not ready") keeps its entry, and its
// place in the client table, as long as it may still wait, and gets the answer when it comes;
// past that it leaves unanswered and the table lets its place go. Asking again starts its wait
// anew.
TEST_F(SingleCallerPlaces, ACallerOfACallNotReadyLeavesUnansweredOnceItsWaitHasPassed)
{
    constexpr int single = modeSingle, overStream = modeSingle | vask::transfer::stream;
    struct Case {
        const char* what;
        bool ownThread;
        int mode;
        double askedAgainAt;  // seconds after the first ask; 0: not asked again
        double passAt;
        bool kept;
    };
    const Case cases[] = {
        {"a run out in its own thread, within the wait", true, single, 0, 2.0, true},
        {"a run out in its own thread, past the wait", true, single, 0, 2.2, false},
        {"over a stream, within the wait", true, overStream, 0, 20.0, true},
        {"over a stream, past the wait", true, overStream, 0, 21.2, false},
        {"asked again, within the wait since", true, single, 1.5, 3.5, true},
        {"a module not ready in the cycle, within the wait", false, single, 0, 2.0, true},
        {"a module not ready in the cycle, past the wait", false, single, 0, 2.2, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        resetModule();
        ASSERT_EQ(SetCallPropertyInSeparateThread("TSTEQM", "SETTING", k.ownThread ? -1 : 0), 0);
        vasktest::JoinableContractThreads threads;
        eqmState.hold = k.ownThread;
        eqmState.notReady = !k.ownThread;
        const auto call = part("SETTING", "DEV1", 1, "INT32", k.mode, 1000);
        // Alone in its packet: served at once, which finds it not ready.
        ASSERT_EQ(send({call}), 0);
        ASSERT_TRUE(within([] { return eqmState.entered == 1; })) << "the call did not reach the module";
        if (k.askedAgainAt > 0) {
            ASSERT_EQ(send({call}), 0);
            ASSERT_EQ(pass(k.askedAgainAt), 0);
        }
        ASSERT_EQ(pass(k.passAt), 0);
        EXPECT_EQ(callerInContract(), k.kept);
        // Another peer's request: the client table lets the entry of a client in no contract go.
        const auto other = datagramPair();
        ASSERT_EQ(send({part("SINE", "DEV2", 1, "DOUBLE", modeSingle, 1000)}, &other.peer.address, "OTHER"), 0);
        EXPECT_EQ(find(caller) != nullptr, k.kept);

        eqmState.hold = false;
        eqmState.notReady = false;
        if (k.ownThread) {
            ASSERT_TRUE(threads.joinWithin(0, boundMs)) << "the run did not end";
        }
        ASSERT_EQ(pass(k.passAt + 0.01), 0);
        const auto got = answer(k.kept ? boundMs : 200);
        EXPECT_EQ(got.has_value(), k.kept);
        if (got.has_value()) {
            EXPECT_EQ(got->code, 0);
        }
        freshTables();
    }
}

// New peers turned away by a full client table are told in the log: the first at once, then
// one line a minute at most, with how many were turned away meanwhile.
TEST_F(SingleCallerPlaces, AFullClientTableIsToldInTheLogAtOnceThenOnceAMinute)
{
    static const vask::ClockSeam clock = {vasktest::platformWall, vasktest::SkippingClock::steady,
                                          vasktest::platformSleep};
    vasktest::SkippingClock::aheadNs = 0;
    vask::setClockSeam(&clock);
    auto peerAt = [](int port) {
        SckAddr a{};
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    };
    const int places = GetClientListCapacity();
    ASSERT_GT(places, 0);
    // Every place held by a client in a contract.
    std::vector<ClnTblEntry*> held;
    for (int i = 0; i < places; ++i) {
        const SckAddr a = peerAt(20000 + i);
        ClnTblEntry* entry = LocateConsumerInList(&a);
        ASSERT_NE(entry, nullptr) << "place " << i;
        entry->numContracts = 1;
        held.push_back(entry);
    }
    auto notices = [this] {
        const std::string log = fecLog();
        std::vector<std::string> lines;
        for (std::size_t at = log.find("client table full"); at != std::string::npos;
             at = log.find("client table full", at + 1))
            lines.push_back(log.substr(at, log.find('\n', at) - at));
        return lines;
    };
    ASSERT_TRUE(notices().empty());

    const SckAddr newcomer = peerAt(30000);
    EXPECT_EQ(LocateConsumerInList(&newcomer), nullptr);
    auto told = notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("client table full (" + std::to_string(places) + " places)"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("127.0.0.1"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("; 1 since the last notice"), std::string::npos) << told[0];

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(LocateConsumerInList(&newcomer), nullptr);
    EXPECT_EQ(notices().size(), 1u) << "a line for every peer turned away";

    vasktest::SkippingClock::aheadNs += 61000000000LL;
    EXPECT_EQ(LocateConsumerInList(&newcomer), nullptr);
    told = notices();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[1].find("; 4 since the last notice"), std::string::npos) << told[1];

    // A place let go takes the newcomer in.
    held.back()->numContracts = 0;
    EXPECT_NE(LocateConsumerInList(&newcomer), nullptr);
    EXPECT_EQ(notices().size(), 2u);
}

// A peer of a loopback address of its own sending crafted requests to the server's datagram port.
class Peer {
public:
    Peer(const char* address, int serverPort) : own_(address, serverPort) {}
    bool bound() const { return own_.bound; }

    bool send(const wirepeer::SubRequest& sub, const char* user)
    {
        wirepeer::Request header{};
        header.userName = user;
        header.userType = "TEST";
        header.pid = 4242;
        wirepeer::RequestPart part;
        part.sub = sub;
        const std::vector<unsigned char> packet = wirepeer::encodeRequest(header, {part});
        return sendto(own_.socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&own_.server),
                      sizeof own_.server) == static_cast<ssize_t>(packet.size());
    }
    // The code of the next answer within ms, -1 when none came.
    int answer(int ms)
    {
        pollfd p{own_.socket, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return -1;
        unsigned char bytes[2048];
        const ssize_t n = recv(own_.socket, bytes, sizeof bytes, 0);
        if (n < static_cast<ssize_t>(wirepeer::responseHeaderBytes + wirepeer::deliveryHeaderBytes))
            return -3;
        return static_cast<int>(wirepeer::get16(bytes + wirepeer::responseHeaderBytes + 6));
    }

private:
    wirepeer::LoopbackDatagram own_;
};

wirepeer::SubRequest singleRead(const std::string& property, int format, int interval)
{
    wirepeer::SubRequest s{};
    s.property = property;
    s.device = "DEV1";
    s.eqm = "TSTEQM";
    s.sizeOut = 1;
    s.formatOut = format - 512;
    s.formatIn = 255;
    s.access = 1;
    s.mode = modeSingle;
    s.interval = interval;
    s.numBlks = s.blkNum = 1;
    s.mtu = 1472;
    s.id = 3;
    return s;
}

// The module's calls stay in it while one lives.
struct HeldCalls {
    HeldCalls() { testsrv::holdCalls = true; }
    ~HeldCalls() { testsrv::holdCalls = false; }
    HeldCalls(const HeldCalls&) = delete;
    HeldCalls& operator=(const HeldCalls&) = delete;
};

class ClientPlacesServed : public RuntimeDir {};

// More peers than the client table has places ask a property served in a thread of its own
// once each, while its run stays out: the table fills, which the log tells. Once their wait
// has passed they hold no place: a new peer's stock read is answered while the run is still
// out, and when the run ends at last none of those who gave up gets an answer. The run names
// the caller of its launch, whose entry went long before.
TEST_F(ClientPlacesServed, PeersThatGaveUpOnARunStillOutLeaveRoomForANewPeer)
{
    constexpr int int16 = 513, int32 = 515, callerWaitMs = 1000;
    testsrv::TestServer server;
    testsrv::Property slow{"SLOW", 1, int32, 1};
    slow.ownThread = true;
    testsrv::recordCalls("SLOW");
    ASSERT_TRUE(server.start({slow}));
    HeldCalls held;
    const int port = 9003 + server.offset();
    const int places = GetClientListCapacity();
    ASSERT_GT(places, 0);

    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < places + 10; ++i) {
        peers.push_back(std::make_unique<Peer>("127.0.0.2", port));
        ASSERT_TRUE(peers.back()->bound());
        ASSERT_TRUE(peers.back()->send(singleRead("SLOW", int32, callerWaitMs), i == 0 ? "FIRST" : "PEER"));
        if (i == 0) {
            ASSERT_TRUE(within([] { return testsrv::moduleCalls == 1; })) << "the run did not reach the module";
        }
    }
    const std::string notice = "client table full (" + std::to_string(places) + " places)";
    EXPECT_TRUE(within([&] { return vasktest::readFile(home / "fec.log").find(notice) != std::string::npos; }, 5000))
        << "the full table is not in the log";

    // A new peer asks, as a client does, until it is answered: within the callers' wait (2.1 s)
    // and a few passes.
    Peer fresh("127.0.0.3", port);
    ASSERT_TRUE(fresh.bound());
    int code = -1;
    const auto askedFrom = std::chrono::steady_clock::now();
    while (code != 0 && std::chrono::steady_clock::now() - askedFrom < std::chrono::seconds(10)) {
        ASSERT_TRUE(fresh.send(singleRead("NSTOCKPROPS", int16, 1000), "FRESH"));
        code = fresh.answer(200);
    }
    EXPECT_EQ(code, 0) << "the new peer's stock read was not answered";
    // The callers asked one after another: the last one's wait passes last.
    EXPECT_TRUE(within([&] { return server.subscriptions("SLOW").empty(); }, 10000))
        << "callers are still in the run's contract";
    EXPECT_EQ(testsrv::moduleCalls, 1) << "the run is not out any more";

    testsrv::holdCalls = false;
    EXPECT_TRUE(within([&] { return server.liveContracts() == 0; })) << "the run's contract is still there";
    int answered = 0;
    for (const auto& peer : peers)
        answered += peer->answer(0) != -1;
    EXPECT_EQ(answered, 0) << "callers that gave up were answered";
    const std::vector<std::string> calls = testsrv::recordedCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(" FIRST DEV1"), std::string::npos) << calls[0];
    server.stop();
}

} // namespace
