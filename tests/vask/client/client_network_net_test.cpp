// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface, whose
// multicast route sends from 127.0.0.1. NETWORK subscriptions against the engine test server,
// a program of its own: the server answers the request with the subscription's id and sends
// the data to its multicast group, which the client joined by the rules its front end's row
// names. The test runs the client cycle itself; the multicast receiver is a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine_link_fixture.h"
#include "client/client_recv_early.h"
#include "held_mutex.h"
#include "link_test_support.h"
#include "stepped_wall.h"
#include "vask/client_accessors.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_recv.h"
#include "vask/client_wirehdr.h"
#include "vask/dblib_addr.h"
#include "vask/iplib.h"
#include "vask/syslib_mutex.h"
#include "vask/transport_hooks.h"

namespace {

constexpr int dataChange = 2, timer = 3, event = 6;
constexpr int networkBit = 0x200, connectBit = 0x2000;
constexpr int readAccess = 1;
constexpr int int32 = 515;
constexpr int linkTimeout = 45;
constexpr int udpTransport = 8;

// What a link's callback was told, with the value its buffer held then. Callbacks run in the
// client cycle, under the mutex the reception writes the buffers under.
struct Seen {
    int status;
    std::int32_t value;
};

struct Seeing {
    static inline std::mutex lock;
    static inline std::map<int, const std::int32_t*> buffers;  // by link id
    static inline std::map<int, std::vector<Seen>> seen;

    static void callback(int id, int status)
    {
        const std::lock_guard<std::mutex> held(lock);
        const auto buffer = buffers.find(id);
        seen[id].push_back({status & ~0x4000, buffer != buffers.end() ? *buffer->second : 0});
    }
    static std::vector<Seen> of(int id)
    {
        const std::lock_guard<std::mutex> held(lock);
        const auto found = seen.find(id);
        return found != seen.end() ? found->second : std::vector<Seen>{};
    }
    // Whether the link's callback has reported this value with status 0.
    static bool reported(int id, std::int32_t value)
    {
        for (const Seen& s : of(id))
            if (s.status == 0 && s.value == value)
                return true;
        return false;
    }
};

class NetworkLinks : public EngineLinks {
protected:
    void SetUp() override
    {
        EngineLinks::SetUp();
        const std::lock_guard<std::mutex> held(Seeing::lock);
        Seeing::buffers.clear();
        Seeing::seen.clear();
    }

    // The group's receiver ends before the client's stop closes its socket.
    void TearDown() override
    {
        linktest::stopClientReceivers();
        EngineLinks::TearDown();
    }

    // The server with VAL, one INT32 for each of its devices, sending to the group of the
    // legacy or the modern rules, at the port offset given (offset < 0: one its ports are free
    // at); the client's row of its front end names rowRules.
    void serveNetwork(bool legacyServer, const std::string& rowRules, int devices = 4, int offset = -1)
    {
        if (legacyServer)
            setenv("VASK_LEGACY_MULTICAST", "TRUE", 1);
        std::vector<std::string> arguments = {"--property", "VAL:1:515:1", "--devices", std::to_string(devices)};
        if (offset >= 0)
            arguments.insert(arguments.end(), {"--offset", std::to_string(offset)});
        serve(arguments);
        unsetenv("VASK_LEGACY_MULTICAST");
        ASSERT_NE(server, nullptr);
        testfec::FecHome own{"TSTFEC", server->offset(), {{"SRV", "CTX", "TSTEQM"}}};
        own.mcastRules = rowRules;
        ASSERT_TRUE(testfec::useFecHome(root / "client", {own}));
    }

    // VAL answers these values, the first at DEV0.
    void setValues(const std::vector<std::int32_t>& values)
    {
        give("VAL", int32, values.data(), values.size() * sizeof(std::int32_t));
    }

    // A link to VAL at the device in this mode: its id.
    int subscribe(int device, int mode, int interval)
    {
        values.push_back(0);
        outputs.push_back(DTYPE{1, int32, 0, 0, 0, 0, "", &values.back()});
        const std::string name = "/CTX/SRV/DEV" + std::to_string(device);
        const int id = AttachLink(name.c_str(), "VAL", &outputs.back(), nullptr, readAccess, interval,
                                  Seeing::callback, mode);
        if (id >= 0) {
            const std::lock_guard<std::mutex> held(Seeing::lock);
            Seeing::buffers[id] = &values.back();
        }
        return id;
    }

    // The link reports the server's values as they change.
    void followsTheServer(int link)
    {
        ASSERT_TRUE(linktest::cycleUntil([&] { return Seeing::reported(link, 5); })) << statusesOf(link);
        ASSERT_NO_FATAL_FAILURE(setValues({-8}));
        ASSERT_TRUE(linktest::cycleUntil([&] { return Seeing::reported(link, -8); })) << statusesOf(link);
        for (const Seen& s : Seeing::of(link))
            EXPECT_EQ(s.status, 0);
    }

    static std::string statusesOf(int link)
    {
        std::string text = "callbacks of link " + std::to_string(link) + ":";
        for (const Seen& s : Seeing::of(link))
            text += " " + std::to_string(s.status) + "/" + std::to_string(s.value);
        return text;
    }

    std::deque<DTYPE> outputs;
    std::deque<std::int32_t> values;
};

// Both ends follow the same multicast rules: the server's multicasts reach the link.
struct Rules {
    const char* name;
    bool legacyServer;
    const char* row;
};

void PrintTo(const Rules& rules, std::ostream* out)
{
    *out << rules.name;
}

class NetworkRules : public NetworkLinks, public ::testing::WithParamInterface<Rules> {};

TEST_P(NetworkRules, ATimerLinkFollowsTheServerOverItsGroup)
{
    ASSERT_NO_FATAL_FAILURE(serveNetwork(GetParam().legacyServer, GetParam().row));
    ASSERT_NO_FATAL_FAILURE(setValues({5}));
    const int link = subscribe(0, timer | networkBit, 100);
    ASSERT_GE(link, 0);
    ASSERT_NO_FATAL_FAILURE(followsTheServer(link));

    const ConTblEntry* e = conTblEntry(link);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    const McastGroup group = fixMcastHaddr(loopback, GetParam().legacyServer ? 1 : 0);
    EXPECT_EQ(std::vector<unsigned char>(e->mcastGroup, e->mcastGroup + 4),
              std::vector<unsigned char>(group.bytes, group.bytes + 4));
    EXPECT_EQ(server->command("contracts"), "1");
}

INSTANTIATE_TEST_SUITE_P(Rules, NetworkRules,
                         ::testing::Values(Rules{"Modern", false, "MODERN"}, Rules{"Legacy", true, ""}),
                         [](const ::testing::TestParamInfo<Rules>& info) { return std::string(info.param.name); });

// The row names the other rules: the client listens on a group the server does not send to,
// and the link times out.
class MismatchedRules : public NetworkLinks, public ::testing::WithParamInterface<Rules> {};

TEST_P(MismatchedRules, ALinkToTheOtherGroupTimesOut)
{
    ASSERT_NO_FATAL_FAILURE(serveNetwork(GetParam().legacyServer, GetParam().row));
    ASSERT_NO_FATAL_FAILURE(setValues({5}));
    const int link = subscribe(0, timer | networkBit, 100);
    ASSERT_GE(link, 0);
    ASSERT_TRUE(linktest::cycleUntil([&] { return !Seeing::of(link).empty(); })) << statusesOf(link);
    const Seen first = Seeing::of(link).front();
    EXPECT_EQ(first.status, linkTimeout);
    EXPECT_EQ(first.value, 0);
}

INSTANTIATE_TEST_SUITE_P(Rules, MismatchedRules,
                         ::testing::Values(Rules{"ModernServerLegacyRow", false, ""},
                                           Rules{"LegacyServerModernRow", true, "MODERN"}),
                         [](const ::testing::TestParamInfo<Rules>& info) { return std::string(info.param.name); });

// CONNECT asks for a connection, NETWORK for the group: the group wins, over datagrams.
TEST_F(NetworkLinks, AConnectLinkIsServedOverTheGroup)
{
    ASSERT_NO_FATAL_FAILURE(serveNetwork(false, "MODERN"));
    ASSERT_NO_FATAL_FAILURE(setValues({5}));
    const int link = subscribe(0, timer | connectBit | networkBit, 100);
    ASSERT_GE(link, 0);
    ASSERT_NO_FATAL_FAILURE(followsTheServer(link));
    const ConTblEntry* e = conTblEntry(link);
    EXPECT_EQ(e->mode & (connectBit | networkBit), networkBit);
    EXPECT_EQ(e->transport, udpTransport);
    EXPECT_EQ(e->socket, 0);
}

// A server asked for the offset whose datagram port is the group's (9003 + 500 = 9503), as the
// test server's choice by process id gives one process in 500: the library's check of the offset
// serves it one on, and the client, led to the offset the server took, gets its values over the
// group.
TEST_F(NetworkLinks, TheGroupServesAServerAskedForTheOffsetOfTheGroupsPort)
{
    constexpr int groupsPortOffset = 500;
    ASSERT_NO_FATAL_FAILURE(serveNetwork(false, "MODERN", 4, groupsPortOffset));
    ASSERT_NO_FATAL_FAILURE(setValues({5, 7}));
    const int dataChangeLink = subscribe(1, dataChange | networkBit, 100);
    ASSERT_GE(dataChangeLink, 0);
    ASSERT_TRUE(linktest::cycleUntil([&] { return Seeing::reported(dataChangeLink, 7); }))
        << statusesOf(dataChangeLink);
    const int timerLink = subscribe(0, timer | networkBit, 100);
    ASSERT_GE(timerLink, 0);
    ASSERT_NO_FATAL_FAILURE(followsTheServer(timerLink));
}

// Further NETWORK links to a front end that is served already: while each is attached, a
// reception (here a thread standing for the group's receiver) reads the front end's entry
// under the address tables' lock, as every reception does for each packet.
TEST_F(NetworkLinks, ALinkAttachedWhileAReceptionReadsTheFrontEnd)
{
    ASSERT_NO_FATAL_FAILURE(serveNetwork(false, "MODERN"));
    ASSERT_NO_FATAL_FAILURE(setValues({5, 5, 5, 5}));
    const int first = subscribe(0, timer | networkBit, 100);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(linktest::cycleUntil([&] { return Seeing::reported(first, 5); })) << statusesOf(first);
    const int fecIdx = conTblEntry(first)->fecIdx;
    std::atomic<bool> reading{true};
    std::atomic<int> copies{0};
    std::atomic<int> otherTransports{0};
    std::thread reception([&] {
        while (reading) {
            FecTblEntry fec{};
            if (copyFecEntry(fecIdx, &fec)) {
                ++copies;
                if (fec.transport != udpTransport)
                    ++otherTransports;
            }
        }
    });
    const auto readingSince = std::chrono::steady_clock::now();
    while (copies == 0 && std::chrono::steady_clock::now() - readingSince < std::chrono::seconds(5))
        std::this_thread::yield();
    std::vector<int> links;
    for (int device = 1; device < 4; ++device)
        links.push_back(subscribe(device, timer | networkBit, 100));
    reading = false;
    reception.join();
    EXPECT_GT(copies.load(), 0) << "the reception's thread read nothing within 5 s";
    EXPECT_EQ(otherTransports.load(), 0);
    for (const int link : links) {
        ASSERT_GE(link, 0);
        EXPECT_EQ(conTblEntry(link)->fecIdx, fecIdx);
        ASSERT_TRUE(linktest::cycleUntil([&] { return Seeing::reported(link, 5); })) << statusesOf(link);
    }
}

// The server sends a DATACHANGE subscription its first value at once, then each change.
TEST_F(NetworkLinks, ADataChangeLinkGetsItsFirstValueAndEachChange)
{
    ASSERT_NO_FATAL_FAILURE(serveNetwork(false, "MODERN"));
    ASSERT_NO_FATAL_FAILURE(setValues({5}));
    const int link = subscribe(0, dataChange | networkBit, 100);
    ASSERT_GE(link, 0);
    ASSERT_NO_FATAL_FAILURE(followsTheServer(link));
    ASSERT_NO_FATAL_FAILURE(setValues({12}));
    ASSERT_TRUE(linktest::cycleUntil([&] { return Seeing::reported(link, 12); })) << statusesOf(link);
}

// An EVENT subscription's first value is the only one the server sends before the value
// changes, and its multicast may come in before the answer that names the subscription:
// each link reports its value, not a time-out. Each link reads another device, so that each
// makes a contract of its own, which the server runs at once.
TEST_F(NetworkLinks, EveryEventLinkGetsItsFirstValue)
{
    constexpr int links = 50;
    constexpr int interval = 1000;
    ASSERT_NO_FATAL_FAILURE(serveNetwork(false, "MODERN", links));
    std::vector<std::int32_t> given;
    for (int i = 0; i < links; ++i)
        given.push_back(100 + i);
    ASSERT_NO_FATAL_FAILURE(setValues(given));
    std::vector<std::string> lost;
    constexpr std::size_t enoughLost = 5;  // each costs a time-out
    for (int i = 0; i < links && lost.size() < enoughLost; ++i) {
        const int link = subscribe(i, event | networkBit, interval);
        ASSERT_GE(link, 0);
        // The first report, bounded: before the mend it was the time-out, about an interval on.
        const bool reported = linktest::cycleUntil([&] { return !Seeing::of(link).empty(); }, 3 * interval);
        const std::vector<Seen> seen = Seeing::of(link);
        if (!reported || seen.front().status != 0 || seen.front().value != given[static_cast<std::size_t>(i)])
            lost.push_back("DEV" + std::to_string(i) + " " + statusesOf(link));
    }
    EXPECT_EQ(lost.size(), 0u) << "the first: " << (lost.empty() ? "" : lost.front());
}

// The cycle that takes in the answer naming the subscription is held up (a busy process), or
// the address tables are busy while the group's copies of the first value come in: the server
// repeats that value for a while and then waits to hear from the client, so the copies taken
// in meanwhile are all the link gets before its first-data time-out sends its request again.
// The seam holds the client cycle at the first packet it takes in after the request (the
// answer), until the group's receiver has taken in the server's copies and none came for the
// quiet time; with busy tables, another thread holds them from the first copy on until then.
// Or the cycle is not held, and another thread holds the tables while the cycle takes in the
// answer itself: the answer cannot be placed then, and the id it names is the only one the
// first value comes under.
struct Stall {
    const char* name;
    int mode;
    bool tablesBusy;
    int quietMs;
    bool answerMeetsBusyTables = false;
};

void PrintTo(const Stall& stall, std::ostream* out)
{
    *out << stall.name;
}

struct HeldAnswer {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<int> groupPackets{0};
    static inline std::atomic<long long> lastGroupPacketMs{0};
    static inline const Stall* stall = nullptr;
    static inline std::mutex tablesLock;
    static inline std::unique_ptr<HeldMutex> tables;  // while the copies come
    static inline bool tablesGiven = false;           // back, once the hold ended

    static long long nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    static int processData(int length, unsigned char* data, SckAddr* from, int transport, const char* label,
                           int received)
    {
        const bool group = label != nullptr && std::strcmp(label, "MCAST") == 0;
        if (group) {
            holdTables();
        } else if (armed.exchange(false)) {
            if (stall->answerMeetsBusyTables) {
                const HeldMutex busy(hSrvTblMutex);
                return doProcessData(length, data, from, transport, label, received);
            }
            hold();
        }
        const int consumed = doProcessData(length, data, from, transport, label, received);
        if (group) {
            lastGroupPacketMs = nowMs();
            ++groupPackets;
        }
        return consumed;
    }

    static void holdTables()
    {
        const std::lock_guard<std::mutex> held(tablesLock);
        if (stall->tablesBusy && tables == nullptr && !tablesGiven)
            tables = std::make_unique<HeldMutex>(hSrvTblMutex);
    }

    // Bounded: the bound only ends a wait for copies that do not come.
    static void hold()
    {
        const long long end = nowMs() + 20000;
        while (nowMs() < end && (groupPackets == 0 || nowMs() - lastGroupPacketMs < stall->quietMs))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::lock_guard<std::mutex> held(tablesLock);
        tables.reset();
        tablesGiven = true;
    }
};

class StalledAnswer : public NetworkLinks, public ::testing::WithParamInterface<Stall> {
protected:
    void SetUp() override
    {
        NetworkLinks::SetUp();
        saved = vask::transportHooks;
        HeldAnswer::stall = &GetParam();
        HeldAnswer::groupPackets = 0;
        HeldAnswer::tablesGiven = false;
        HeldAnswer::armed = false;
        vask::transportHooks.processData = HeldAnswer::processData;
    }
    void TearDown() override
    {
        {
            const std::lock_guard<std::mutex> held(HeldAnswer::tablesLock);
            HeldAnswer::tables.reset();
            HeldAnswer::tablesGiven = true;
        }
        NetworkLinks::TearDown();
        vask::transportHooks = saved;
    }
    vask::TransportHooks saved{};
};

TEST_P(StalledAnswer, TheFirstValueArrives)
{
    ASSERT_NO_FATAL_FAILURE(serveNetwork(false, "MODERN"));
    ASSERT_NO_FATAL_FAILURE(setValues({5}));
    HeldAnswer::armed = true;
    const int link = subscribe(0, GetParam().mode | networkBit, 100);
    ASSERT_GE(link, 0);
    ASSERT_TRUE(linktest::cycleUntil([&] { return HeldAnswer::groupPackets > 0 && !HeldAnswer::armed; }))
        << "the server's copies did not come (group packets " << HeldAnswer::groupPackets << ", answer "
        << (HeldAnswer::armed ? "not taken in" : "taken in") << ", request "
        << (conTblEntry(link)->requestTime != 0 ? "sent" : "not sent") << ", packets " << nArrivals << "); "
        << statusesOf(link);
    // The first report is the value: not the time-out that would send the request again.
    ASSERT_TRUE(linktest::cycleUntil([&] { return !Seeing::of(link).empty(); })) << statusesOf(link);
    const Seen first = Seeing::of(link).front();
    EXPECT_EQ(first.status, 0) << statusesOf(link);
    EXPECT_EQ(first.value, 5) << statusesOf(link);
    // From the copies of the first request's subscription, not from a request its time-out sent
    // again: no report is a time-out. (The copy taken in last says that subscription runs out,
    // so the link renews it at once, and the server may answer with a new one before the
    // cycle reports the value: the link's subscription id tells nothing here.)
    for (const Seen& s : Seeing::of(link))
        EXPECT_EQ(s.status, 0) << statusesOf(link);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledAnswer,
                         ::testing::Values(Stall{"DataChangeCycleHeld", dataChange, false, 3000},
                                           Stall{"EventCycleHeld", event, false, 3000},
                                           Stall{"DataChangeTablesBusy", dataChange, true, 1500},
                                           Stall{"EventTablesBusy", event, true, 1500},
                                           Stall{"DataChangeAnswerMeetsBusyTables", dataChange, false, 0, true},
                                           Stall{"EventAnswerMeetsBusyTables", event, false, 0, true}),
                         [](const ::testing::TestParamInfo<Stall>& info) { return std::string(info.param.name); });

// Every group packet of a changed value, the server's first copy and its repeats alike, is
// taken in while another thread holds the address tables (for as long as the reception takes
// the packet in): the sender cannot be placed then. The link knows its id; the value comes
// once the tables are free.
struct BusyGroup {
    static inline std::atomic<bool> holding{false};
    static inline std::atomic<int> packetsHeld{0};

    static int processData(int length, unsigned char* data, SckAddr* from, int transport, const char* label,
                           int received)
    {
        if (holding && label != nullptr && std::strcmp(label, "MCAST") == 0) {
            const HeldMutex busy(hSrvTblMutex);
            ++packetsHeld;
            return doProcessData(length, data, from, transport, label, received);
        }
        return doProcessData(length, data, from, transport, label, received);
    }
};

class BusyTables : public NetworkLinks {
protected:
    void SetUp() override
    {
        NetworkLinks::SetUp();
        saved = vask::transportHooks;
        BusyGroup::holding = false;
        BusyGroup::packetsHeld = 0;
        vask::transportHooks.processData = BusyGroup::processData;
    }
    void TearDown() override
    {
        BusyGroup::holding = false;
        NetworkLinks::TearDown();
        vask::transportHooks = saved;
    }
    vask::TransportHooks saved{};
};

TEST_F(BusyTables, AChangedValueArrivesThoughEachCopyMeetsBusyTables)
{
    ASSERT_NO_FATAL_FAILURE(serveNetwork(false, "MODERN"));
    ASSERT_NO_FATAL_FAILURE(setValues({5}));
    const int link = subscribe(0, dataChange | networkBit, 100);
    ASSERT_GE(link, 0);
    ASSERT_TRUE(linktest::cycleUntil([&] { return Seeing::reported(link, 5); })) << statusesOf(link);
    BusyGroup::holding = true;
    ASSERT_NO_FATAL_FAILURE(setValues({12}));
    EXPECT_TRUE(linktest::cycleUntil([&] { return Seeing::reported(link, 12); }))
        << statusesOf(link) << "; group packets taken in while the tables were busy: " << BusyGroup::packetsHeld;
    EXPECT_GT(BusyGroup::packetsHeld, 0);
    for (const Seen& seen : Seeing::of(link))
        EXPECT_EQ(seen.status, 0) << statusesOf(link);
}

} // namespace

namespace {

// Another thread holds the address tables for a while, from the first packet taken in once
// armed (the server's answers or its group's copies, whichever comes first), as a look-up of
// a server of this process may hold them. The packet that starts the hold meets busy tables.
struct TablesHeldAWhile {
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<int> holdMs{0};
    static inline std::atomic<bool> holding{false};
    static inline std::atomic<bool> over{false};
    static inline std::atomic<int> packetsMeetingTheHold{0};
    static inline std::atomic<bool> release{false};  // ends the hold before its time
    // Only an answer naming a subscription id starts the hold: the reception of answers waits
    // for it, so that every answer after it meets it (a group delivery taken in by the group's
    // receiver would let answers pass before the hold is in place).
    static inline std::atomic<bool> armedByAnAnswer{false};
    // The group's deliveries that the client keeps for links awaiting their ids before the
    // hold begins (bounded wait), so that they are in the store before the answers are held.
    static inline std::atomic<int> keptBeforeTheHold{0};
    // The stepped wall clock moves on by this much as the hold begins, before the answer that
    // begins it is held (0: not moved).
    static inline std::atomic<long long> wallStepAtTheHold{0};

    static void awaitKeptDeliveries()
    {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (vask::recv::keptEarlyBroadcasts().deliveries < keptBeforeTheHold.load() &&
               std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static inline std::atomic<int> answersMeetingTheHold{0};  // packets naming a subscription id
    static inline std::mutex lock;
    static inline std::thread holder;

    static int processData(int length, unsigned char* data, SckAddr* from, int transport, const char* label,
                           int received)
    {
        if (armed && (!armedByAnAnswer || namesASubscriptionId(data, received)) && armed.exchange(false)) {
            awaitKeptDeliveries();
            linktest::SteppedWall::advance(wallStepAtTheHold.exchange(0));
            startHolding();
        }
        if (holding && !over) {
            ++packetsMeetingTheHold;
            if (namesASubscriptionId(data, received))
                ++answersMeetingTheHold;
        }
        return doProcessData(length, data, from, transport, label, received);
    }

    // An answer naming the subscription id of a link (code 119): its first delivery's header
    // follows the packet's.
    static bool namesASubscriptionId(const unsigned char* data, int received)
    {
        constexpr int packetHeader = 32, subscriptionId = 119;
        SubRspHdr first{};
        return data != nullptr && received > packetHeader &&
               prepIncomingSubResponseHdr(7, &first, data + packetHeader,
                                          static_cast<std::size_t>(received - packetHeader)) == 0 &&
               first.compCode == subscriptionId;
    }

    static void startHolding()
    {
        const std::lock_guard<std::mutex> held(lock);
        holder = std::thread([] {
            if (WaitForMutex(hSrvTblMutex, -1) != 0) {
                over = true;
                return;
            }
            holding = true;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs.load());
            while (!release && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            over = true;
            ReleaseSystemMutex(hSrvTblMutex);
        });
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!holding && !over && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static void reset()
    {
        {
            const std::lock_guard<std::mutex> held(lock);
            if (holder.joinable())
                holder.join();
        }
        armed = false;
        holding = false;
        over = false;
        packetsMeetingTheHold = 0;
        answersMeetingTheHold = 0;
        release = false;
        armedByAnAnswer = false;
        keptBeforeTheHold = 0;
        wallStepAtTheHold = 0;
    }
};

// Many links at once meet the held tables: every one of them gets what it waits for. Their
// data come over the server's group, or over datagrams or a connection to this client alone.
struct ManyLinks {
    const char* name;
    int mode;  // DATACHANGE: the values change during the hold; EVENT: the links are attached at
               // once and the hold meets their first values
    int transportBits;
    int links;
    int holdMs;
    int interval;  // ms: the server repeats a changed value for a few intervals
};

void PrintTo(const ManyLinks& c, std::ostream* out)
{
    *out << c.name;
}

class BusyTablesForAWhile : public NetworkLinks, public ::testing::WithParamInterface<ManyLinks> {
protected:
    void SetUp() override
    {
        NetworkLinks::SetUp();
        saved = vask::transportHooks;
        TablesHeldAWhile::reset();
        TablesHeldAWhile::holdMs = GetParam().holdMs;
        vask::transportHooks.processData = TablesHeldAWhile::processData;
    }
    void TearDown() override
    {
        TablesHeldAWhile::armed = false;
        TablesHeldAWhile::reset();
        NetworkLinks::TearDown();
        vask::transportHooks = saved;
    }

    // The links that have not reported these values (by device) with status 0.
    std::vector<std::string> missing(const std::vector<int>& links, const std::vector<std::int32_t>& given)
    {
        std::vector<std::string> lost;
        for (std::size_t i = 0; i < links.size(); ++i)
            if (!Seeing::reported(links[i], given[i]))
                lost.push_back("DEV" + std::to_string(i) + " " + statusesOf(links[i]));
        return lost;
    }
    bool allReported(const std::vector<int>& links, const std::vector<std::int32_t>& given)
    {
        for (std::size_t i = 0; i < links.size(); ++i)
            if (!Seeing::reported(links[i], given[i]))
                return false;
        return true;
    }

    vask::TransportHooks saved{};
};

TEST_P(BusyTablesForAWhile, EveryLinkGetsItsValue)
{
    const ManyLinks& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(serveNetwork(false, "MODERN", c.links));
    std::vector<std::int32_t> first, changed;
    for (int i = 0; i < c.links; ++i) {
        first.push_back(100 + i);
        changed.push_back(-1000 - i);
    }
    ASSERT_NO_FATAL_FAILURE(setValues(first));
    std::vector<int> links;
    const bool attachedAtOnce = c.mode == event;
    for (int i = 0; i < c.links; ++i) {
        links.push_back(subscribe(i, c.mode | c.transportBits, c.interval));
        ASSERT_GE(links.back(), 0);
    }
    // The requests leave at the next client cycle.
    TablesHeldAWhile::armed = attachedAtOnce;
    std::vector<std::int32_t> expected = first;
    if (!attachedAtOnce) {
        ASSERT_TRUE(linktest::cycleUntil([&] { return allReported(links, first); }))
            << "the first: " << missing(links, first).front();
        TablesHeldAWhile::armed = true;
        ASSERT_NO_FATAL_FAILURE(setValues(changed));
        expected = changed;
    }
    // Bounded: each link lost costs its time-out (an EVENT link's first report is then the
    // time-out, a DATACHANGE link's change never comes).
    linktest::cycleUntil([&] { return TablesHeldAWhile::over && allReported(links, expected); });
    EXPECT_TRUE(TablesHeldAWhile::over) << "the hold did not begin or end";
    EXPECT_GT(TablesHeldAWhile::packetsMeetingTheHold.load(), 0);
    const std::vector<std::string> lost = missing(links, expected);
    EXPECT_EQ(lost.size(), 0u) << "the first: " << (lost.empty() ? "" : lost.front());
    for (const int link : links)
        for (const Seen& s : Seeing::of(link))
            EXPECT_EQ(s.status, 0) << statusesOf(link);
}

// The group's first values are kept for the links awaiting their ids; then the tables stay
// held, on a stepped clock, while every link's answer has come and waits for them. The answers
// came in time, so within a time-out period of their coming no link times out, though its own
// time-out has passed, and each takes its first value once the tables are free (timed out, a
// link let its group's first value go, and its request, sent again, found its subscription in
// place with nothing new to send). Tables that stay busy longer (a look-up held in the network)
// hold the links no longer: they time out as any link does.
class TablesHeldPastTheTimeOut : public NetworkLinks {
protected:
    // A new link's time-out (its first heartbeat and the spare 100 ms): the answers are held
    // 600 ms after the requests left.
    static constexpr long long timeoutMs = 1100, answeredAfterMs = 600;

    void SetUp() override
    {
        NetworkLinks::SetUp();
        linktest::SteppedWall::install();
        saved = vask::transportHooks;
        TablesHeldAWhile::reset();
        TablesHeldAWhile::holdMs = 20000;
        TablesHeldAWhile::armedByAnAnswer = true;
        vask::transportHooks.processData = TablesHeldAWhile::processData;
    }
    void TearDown() override
    {
        TablesHeldAWhile::armed = false;
        TablesHeldAWhile::release = true;
        TablesHeldAWhile::reset();
        NetworkLinks::TearDown();
        vask::transportHooks = saved;
    }

    // EVENT links whose group's first values are kept and whose answers are held, then the
    // wall clock stepped on and the watchdog given a few walks of the links.
    void holdTheAnswersFor(long long stepMs)
    {
        ASSERT_NO_FATAL_FAILURE(serveNetwork(false, "MODERN", count));
        ASSERT_NO_FATAL_FAILURE(setValues(given));
        for (int i = 0; i < count; ++i) {
            links.push_back(subscribe(i, event | networkBit, 1000));
            ASSERT_GE(links.back(), 0);
        }
        TablesHeldAWhile::keptBeforeTheHold = count;
        TablesHeldAWhile::wallStepAtTheHold = answeredAfterMs;
        TablesHeldAWhile::armed = true;
        ASSERT_TRUE(linktest::cycleUntil([] { return TablesHeldAWhile::answersMeetingTheHold.load() >= count; }))
            << "answers met the hold: " << TablesHeldAWhile::answersMeetingTheHold.load();
        linktest::SteppedWall::advance(stepMs);
        for (int i = 0; i < 20; ++i) {
            clientCycle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The link's status, as a caller reads it (a first time-out is not reported to the callback:
    // the request is sent once more), under the mutex the reception writes it under.
    static int statusOf(int link)
    {
        if (WaitForMutex(hLinkCbMutex, -1) != 0)
            return -1;
        const int status = GetCurrentLinkStatus(link);
        ReleaseSystemMutex(hLinkCbMutex);
        return status;
    }

    static constexpr int count = 4;
    const std::vector<std::int32_t> given = {100, 101, 102, 103};
    std::vector<int> links;
    vask::TransportHooks saved{};
};

TEST_F(TablesHeldPastTheTimeOut, EventLinksWhoseAnswersWaitForTheTablesDoNotTimeOut)
{
    // 1,600 ms since the requests, past each link's time-out; 1,000 ms since the answers were
    // held, within one.
    ASSERT_NO_FATAL_FAILURE(holdTheAnswersFor(timeoutMs - 100));
    for (const int link : links) {
        EXPECT_NE(statusOf(link), linkTimeout) << "link " << link;
        EXPECT_TRUE(Seeing::of(link).empty()) << statusesOf(link);
    }
    TablesHeldAWhile::release = true;
    EXPECT_TRUE(linktest::cycleUntil([&] {
        for (int i = 0; i < count; ++i)
            if (!Seeing::reported(links[i], given[i]))
                return false;
        return true;
    }));
    for (const int link : links)
        for (const Seen& seen : Seeing::of(link))
            EXPECT_EQ(seen.status, 0) << statusesOf(link);
}

TEST_F(TablesHeldPastTheTimeOut, EventLinksTimeOutWhenTheTablesStayBusyAPeriodAfterTheirAnswers)
{
    ASSERT_NO_FATAL_FAILURE(holdTheAnswersFor(30000));
    for (const int link : links) {
        EXPECT_EQ(statusOf(link), linkTimeout) << "link " << link << " waits for ever";
        // The tables are still held: no value can have come.
        for (const Seen& seen : Seeing::of(link))
            EXPECT_EQ(seen.status, linkTimeout) << statusesOf(link);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, BusyTablesForAWhile,
    ::testing::Values(ManyLinks{"DataChangeOverTheGroup", dataChange, networkBit, 24, 1500, 100},
                      ManyLinks{"DataChangeOverAConnection", dataChange, connectBit, 24, 1500, 100},
                      ManyLinks{"EventOverTheGroupShortHold", event, networkBit, 20, 100, 1000},
                      ManyLinks{"EventOverTheGroup", event, networkBit, 20, 1000, 1000},
                      ManyLinks{"EventOverDatagrams", event, 0, 20, 1000, 1000},
                      ManyLinks{"EventOverAConnection", event, connectBit, 20, 1000, 1000}),
    [](const ::testing::TestParamInfo<ManyLinks>& info) { return std::string(info.param.name); });

} // namespace
