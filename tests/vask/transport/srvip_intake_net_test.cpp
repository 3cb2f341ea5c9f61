// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "server_transport_fixture.h"
#include "vask/clnip.h"

namespace {

using srvtest::request;
using srvtest::sendAll;

class ServerStart : public ServerTransport {};
class ServerIntake : public ServerTransport {
protected:
    void SetUp() override
    {
        ServerTransport::SetUp();
        ASSERT_EQ(initIPServer(), 0);
    }
};

TEST_F(ServerStart, ListenersAndTheRequestSocketOpenAtThePortOffset)
{
    ASSERT_EQ(initIPServer(), 0);
    EXPECT_TRUE(logged("Using Port Offset " + std::to_string(offset))) << fecLog();
    const struct { int sck; int port; int type; } sockets[] = {
        {tcpSrvSck, 8503, SOCK_STREAM}, {tcpStrmSck, 10003, SOCK_STREAM},
        {dbgSrvSck, 10503, SOCK_STREAM}, {udpSrvSck, 9003, SOCK_DGRAM}};
    for (const auto& s : sockets) {
        ASSERT_GT(s.sck, 0) << s.port;
        EXPECT_EQ(srvtest::boundPort(s.sck), s.port + offset);
        int type = 0;
        socklen_t length = sizeof type;
        getsockopt(s.sck, SOL_SOCKET, SO_TYPE, &type, &length);
        EXPECT_EQ(type, s.type) << s.port;
    }
    int listening = 0;
    socklen_t length = sizeof listening;
    getsockopt(tcpSrvSck, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(netSrvSck, 0) << "the net-service socket is off by default";
    EXPECT_EQ(ipLoaded, -1);
    EXPECT_EQ(initIPServer(), 0) << "a second start changes nothing";
}

TEST_F(ServerStart, ATakenRequestPortIsFatalUnlessTheProcessMayLiveAnotherDay)
{
    const int taken = socket(AF_INET, SOCK_DGRAM, 0);
    peers.push_back(taken);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(9003 + offset));
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    static std::string toldReason;
    SetDieFunction([](const char* reason) { toldReason = reason; });
    SetDieAnotherDay(-1);

    EXPECT_EQ(initIPServer(), 83);
    const std::string text = "initIPServer() : init udpSrvSck FATAL socket error (98) with port offset " +
                             std::to_string(offset) + " (port " + std::to_string(9003 + offset) + ")";
    EXPECT_TRUE(logged("[ERROR] " + text)) << fecLog();
    EXPECT_EQ(toldReason, text);
    EXPECT_EQ(gDieAnotherDay, 0);
    SetDieFunction(nullptr);
    // Nothing stays bound, so a start after the port came free succeeds.
    EXPECT_EQ(tcpSrvSck, 0);
    EXPECT_EQ(udpSrvSck, 0);
    close(taken);
    peers.clear();
    EXPECT_EQ(initIPServer(), 0);
    EXPECT_GT(tcpSrvSck, 0);
}

TEST_F(ServerIntake, ADatagramReachesTheEngineWithTheRequestMtu)
{
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    peers.push_back(sender);
    const std::vector<unsigned char> datagram = request(300);
    const sockaddr_in to = srvtest::loopback(9003 + offset);
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              300);
    ASSERT_TRUE(pumpUntil([] { return !srvtest::requests().empty(); }));
    const auto got = srvtest::requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, datagram);
    EXPECT_EQ(got[0].mtu, 1472);
    EXPECT_EQ(got[0].transport, transportUDP);
    EXPECT_EQ(got[0].peerPort, srvtest::boundPort(sender));
}

// The intake reads without polling first: on a socket with nothing to read (another reader
// took the datagram) it must not wait. The receive time-out bounds a read that would.
TEST_F(ServerIntake, AnEmptySocketIsLeftAtOnceAndAnEmptyDatagramIsSkipped)
{
    const timeval bound{1, 0};
    ASSERT_EQ(setsockopt(udpSrvSck, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getConsumerIPAddress(udpSrvSck, transportUDP), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    peers.push_back(sender);
    const sockaddr_in to = srvtest::loopback(9003 + offset);
    const std::vector<unsigned char> datagram = request(100);
    ASSERT_EQ(sendto(sender, datagram.data(), 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              100);
    ASSERT_TRUE(pumpUntil([] { return !srvtest::requests().empty(); }));
    pumpFor(50);
    const auto got = srvtest::requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, datagram);
}

TEST_F(ServerIntake, ARequestSplitInsideItsHeaderIsHandedOnOnce)
{
    const int peer = acceptedConnection();
    const std::vector<unsigned char> bytes = request(100);
    ASSERT_TRUE(sendAll(peer, bytes, 0, 20));
    pumpFor(100);
    EXPECT_TRUE(srvtest::requests().empty());
    ASSERT_TRUE(sendAll(peer, bytes, 20, 60));
    pumpFor(50);
    EXPECT_TRUE(srvtest::requests().empty());
    ASSERT_TRUE(sendAll(peer, bytes, 60));
    ASSERT_TRUE(pumpUntil([] { return !srvtest::requests().empty(); }));
    pumpFor(50);
    const auto got = srvtest::requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, bytes);
    EXPECT_EQ(got[0].transport, transportTCP);
    EXPECT_EQ(got[0].mtu, 1472);
}

TEST_F(ServerIntake, TwoRequestsInOneWriteOnlyTheFirstDisallowsSingleDelivery)
{
    const int peer = acceptedConnection();
    std::vector<unsigned char> both = request(60);
    const std::vector<unsigned char> second = request(1400);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(sendAll(peer, both));
    ASSERT_TRUE(pumpUntil([] { return srvtest::requests().size() == 2; }));
    const auto got = srvtest::requests();
    EXPECT_EQ(got[0].bytes, request(60));
    EXPECT_EQ(got[0].disallowSingleDelivery, -1);
    EXPECT_EQ(got[1].bytes, second);
    EXPECT_EQ(got[1].disallowSingleDelivery, 0);
    EXPECT_EQ(disallowSingleDelivery, 0);
}

// Lengths the framing cannot take close the connection with 14 before any copy.
TEST_F(ServerIntake, BadRequestLengthsCloseTheConnection)
{
    const struct {
        const char* what;
        std::uint32_t stated;
        std::size_t first, total;  // bytes of the first write, and in all
        std::string message;
    } cases[] = {
        {"not above the collected bytes", 16, 20, 48, "tcp bucket size 16, ptr 20 -> -4 bytes but nbytes = 28 (from 28)!"},
        {"zero", 0, 48, 48, "tcp bucket size 0, ptr 0 -> 0 bytes but nbytes = 48 (from 48)!"},
        {"over the bucket buffer", 16385, 2000, 2000,
         "tcp bucket size 16385, ptr 0 -> 16385 bytes but nbytes = 2000 (from 2000)!"},
        {"far over it", 0xfffffff0u, 48, 48,
         "tcp bucket size 2147483647, ptr 0 -> 2147483647 bytes but nbytes = 48 (from 48)!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearMsgTable();
        const int peer = acceptedConnection();
        const std::vector<unsigned char> bytes = request(c.stated, c.total);
        ASSERT_TRUE(sendAll(peer, bytes, 0, c.first));
        if (c.first < c.total) {
            pumpFor(50);
            ASSERT_TRUE(sendAll(peer, bytes, c.first));
        }
        EXPECT_TRUE(pumpUntil([] { return nTCPsck == 0; }));
        EXPECT_EQ(srvtest::messageCode(c.message), 14) << (srvtest::messages().empty() ? "" : srvtest::messages()[0].text);
        EXPECT_TRUE(srvtest::closedByServer(peer));
        EXPECT_TRUE(srvtest::requests().empty());
    }
}

TEST_F(ServerStart, TheConnectionTableHoldsAtLeastEightAndRefusesTheNinth)
{
    EXPECT_EQ(SetTcpConnectionTableSize(3), 8);
    EXPECT_EQ(GetTcpConnectionTableSize(), 8);
    ASSERT_EQ(initIPServer(), 0);
    std::vector<int> connections;
    for (int i = 0; i < 8; ++i)
        connections.push_back(acceptedConnection());
    ASSERT_EQ(nTCPsck, 8);
    const int ninth = connectTo(gtTCPPort);
    EXPECT_TRUE(srvtest::closedByServer(ninth, 0) || (pumpFor(200), srvtest::closedByServer(ninth)));
    EXPECT_EQ(nTCPsck, 8);
    bool refused = false;
    for (const MsgTblEntry& m : srvtest::messages()) {
        const std::string text = m.text;
        if (text.rfind("closing daughter socket ", 0) == 0 && text.find(" : resources exhausted") != std::string::npos)
            refused = m.code == 77;
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(logged("set tcp connection table size to 8"));
    // The eight still carry requests.
    ASSERT_TRUE(sendAll(connections[7], request(64)));
    EXPECT_TRUE(pumpUntil([] { return srvtest::requests().size() == 1; }));
}

TEST_F(ServerIntake, APeerThatHangsUpIsClosedAndForgotten)
{
    const int peer = acceptedConnection();
    const int daughter = tcpSckTbl[0].sck;
    ASSERT_NE(findBucket(daughter, 0), nullptr);
    close(peer);
    peers.clear();
    EXPECT_TRUE(pumpUntil([] { return nTCPsck == 0; }));
    EXPECT_EQ(findBucket(daughter, 0), nullptr);
    EXPECT_EQ(srvtest::messageCode("closing connection socket " + std::to_string(daughter) + " due to error"), 28);
}

// A stop closes the listening sockets only; a start right after it (a warm restart) binds the
// ports again and makes the connection tables anew. A connection accepted before the stop is
// either still served or closed: its peer's hang-up reaches the server, whose end goes.
TEST_F(ServerIntake, AConnectionAcceptedBeforeAStopAndStartIsNotLeftOpenAndUnread)
{
    const int peer = acceptedConnection();
    const int daughter = tcpSckTbl[0].sck;
    // The daughter's socket itself: once it is closed, the start may give its number to one of
    // its own descriptors.
    struct stat socketItself {};
    ASSERT_EQ(fstat(daughter, &socketItself), 0);
    closeIPServer();
    gInitIPServicesDone = 0;
    ASSERT_EQ(initIPServer(), 0) << "a start right after a stop binds its ports";
    close(peer);
    peers.clear();
    pumpFor(1500);
    const bool served = nTCPsck == 1 && tcpSckTbl[0].sck == daughter;
    struct stat now {};
    const bool closed = fstat(daughter, &now) != 0 || now.st_ino != socketItself.st_ino ||
                        now.st_dev != socketItself.st_dev;
    EXPECT_TRUE(served || closed) << "daughter socket " << daughter
                                  << " left open, in no connection table, its peer gone";
}

// The server cycle goes on through a stop of another thread, and a start (a warm restart) makes
// the connection tables anew under the bucket mutex: the cycle's accept must put the new
// connection into the table in force, not into the one it loaded before its accept.
TEST_F(ServerIntake, AConnectionAcceptedBesideAStartOfAnotherThreadGoesIntoTheTableInForce)
{
    std::atomic<bool> restarting{true};
    std::thread restarts([&] {
        for (int i = 0; i < 150; ++i) {
            closeIPServer();
            gInitIPServicesDone = 0;
            if (initIPServer() != 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        restarting = false;
    });
    std::vector<int> clients;
    while (restarting) {
        const int sck = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const sockaddr_in address = srvtest::loopback(gtTCPPort + offset);
        connect(sck, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        clients.push_back(sck);
        timeval now{};
        gettimeofday(&now, nullptr);
        AcceptIP(&now);
    }
    restarts.join();
    for (const int sck : clients)
        close(sck);
    pumpFor(200);
}

// The intake reads while each connection's send thread writes the echoes; the peers ask and
// read at once, each waiting for its echo before the next request.
TEST_F(ServerIntake, ServerIntakeThreadsEchoEveryRequest)
{
    srvtest::echoRequests = true;
    constexpr int peersCount = 3;
    constexpr int perPeer = 40;
    std::vector<int> connections;
    for (int i = 0; i < peersCount; ++i)
        connections.push_back(acceptedConnection());
    std::atomic<bool> stop{false};
    std::thread intake([&] {
        while (!stop) {
            timeval now{};
            gettimeofday(&now, nullptr);
            AcceptIP(&now);
        }
    });
    std::vector<std::thread> writers;
    std::vector<std::size_t> echoed(peersCount, 0);
    for (int p = 0; p < peersCount; ++p)
        writers.emplace_back([&, p] {
            for (int i = 0; i < perPeer; ++i) {
                const std::vector<unsigned char> one = request(static_cast<std::uint32_t>(48 + 10 * i + p));
                if (!sendAll(connections[p], one) || vasktest::readBytes(connections[p], one.size()) != one)
                    return;
                echoed[p] += one.size();
            }
        });
    for (std::thread& t : writers)
        t.join();
    stop = true;
    intake.join();
    std::size_t expected = 0;
    for (int i = 0; i < perPeer; ++i)
        expected += 48 + 10 * i;
    for (int p = 0; p < peersCount; ++p)
        EXPECT_EQ(echoed[p], expected + perPeer * p) << "peer " << p;
    EXPECT_EQ(srvtest::requests().size(), static_cast<std::size_t>(peersCount * perPeer));
}

// A connection closed on another thread (its send thread, a stream sender) in the middle of a
// pass of the cycle: the close takes the connection's entry out of the TCP table under the
// bucket mutex, after the pass copied the table for its poll and before the pass reads the
// table again. The two threads are put in that order by relaxed atomics, which order nothing
// for ThreadSanitizer: only the table's lock, taken by both, orders the close before the
// pass's reads, else it reports them.
namespace closebeside {

constexpr int boundMs = 10000;
std::atomic<int> step{0};  // 1: the cycle waits for the close, 2: the close is done
std::atomic<bool> late{false};

bool reach(int wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (step.load(std::memory_order_relaxed) != wanted) {
        if (std::chrono::steady_clock::now() >= deadline) {
            late = true;
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// In the cycle: lets the other thread close and waits until it did.
void closeNow()
{
    if (step.load(std::memory_order_relaxed) != 0)
        return;
    step.store(1, std::memory_order_relaxed);
    reach(2);
}

// One pass of the intake, the close let in just after its poll.
void passWithClose()
{
    socketAcceptEntryFcn = closeNow;
    timeval now{};
    gettimeofday(&now, nullptr);
    AcceptIP(&now);
    socketAcceptEntryFcn = nullptr;
}

} // namespace closebeside

TEST_F(ServerIntake, AConnectionClosedOnAnotherThreadInThePassLeavesTheTableWhole)
{
    struct Case {
        const char* name;
        std::function<void(int survivor)> prepare;  // what the cycle finds after the close
        std::function<void()> cycle;                // what the cycle does
        int connections;                            // in the table afterwards
        std::size_t requests;                       // handed on afterwards
    };
    const Case cases[] = {
        {"an accept", [this](int) { connectTo(gtTCPPort); }, closebeside::passWithClose, 2, 0},
        {"a read", [](int survivor) { ASSERT_TRUE(sendAll(survivor, request(64))); }, closebeside::passWithClose, 1, 1},
        {"the sockets listing", [](int) {},
         [] {
             closebeside::closeNow();
             dumpSocketSettings();
         },
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int closing = acceptedConnection();
        const int survivor = acceptedConnection();
        ASSERT_EQ(nTCPsck, 2);
        const int closingDaughter = tcpSckTbl[0].sck;
        const int survivingDaughter = tcpSckTbl[1].sck;
        srvtest::received.clear();
        closebeside::step = 0;
        ASSERT_NO_FATAL_FAILURE(c.prepare(survivor));
        std::thread closer([closingDaughter] {
            if (closebeside::reach(1)) {
                CloseConnectionSocket(closingDaughter, transportTCP, -1);
                closebeside::step.store(2, std::memory_order_relaxed);
            }
        });
        c.cycle();
        closer.join();
        EXPECT_FALSE(closebeside::late) << "the close and the cycle did not meet";
        EXPECT_TRUE(srvtest::closedByServer(closing));
        EXPECT_TRUE(pumpUntil([&c] { return nTCPsck == c.connections && srvtest::requests().size() == c.requests; }))
            << nTCPsck << " connections, " << srvtest::requests().size() << " requests";
        EXPECT_EQ(tcpSckTbl[0].sck, survivingDaughter);
        while (nTCPsck > 0)
            CloseConnectionSocket(tcpSckTbl[0].sck, tcpSckTbl[0].transport, -1);
    }
}

} // namespace

namespace {

// A process's whole stop stops its client first, whose sockets' close (closeIPClients,
// by its freeBucketList) closes the socket of every bucket, the server's connections' too, and
// then its server: the server's stop must not close a number that another descriptor took
// meanwhile (a module's file, a socket of another thread).
TEST_F(ServerIntake, AServerStopAfterTheClientsStopClosesNoNumberAnotherDescriptorTook)
{
    acceptedConnection();
    const int daughter = tcpSckTbl[0].sck;
    ASSERT_NE(findBucket(daughter, 0), nullptr);
    closeIPClients();
    // Its send thread ends, and the number is closed (by the thread or the list's close).
    bool closed = false;
    for (int i = 0; i < 10000 && !(closed = gTransportThreads == 0 && fcntl(daughter, F_GETFD) == -1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(closed) << "the client's stop left connection " << daughter << " open";
    // Another descriptor of the process takes the free number.
    const int file = open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    if (file != daughter) {
        ASSERT_EQ(dup2(file, daughter), daughter);
        close(file);
    }
    closeIPServer();
    gInitIPServicesDone = 0;
    EXPECT_NE(fcntl(daughter, F_GETFD), -1) << "the server's stop closed number " << daughter
                                             << ", which another descriptor had taken";
    close(daughter);
}

// The entry of the client at the loopback port, as a subscription over the socket and transport
// left it (its contract stood for by the count that keeps the entry); null when the table has
// no room.
ClnTblEntry* subscribedEntry(int port, int sck, int transport)
{
    SckAddr address{};
    const sockaddr_in own = srvtest::loopback(port);
    std::memcpy(&address, &own, sizeof own);
    ClnTblEntry* entry = LocateConsumerInList(&address);
    if (entry != nullptr) {
        entry->socket = sck;
        entry->inetProtocol = static_cast<std::uint16_t>(transport);
        entry->numContracts = 1;
    }
    return entry;
}

// A packet the engine refuses (here a level-7 header with no sub-request behind it) is answered
// on the socket it came in on and changes nothing of its sender's entry: a subscriber's entry
// keeps the socket and transport its deliveries go out on when a connection from its port number
// sends one, and an entry made for a refused datagram of a new peer goes with it.
TEST_F(ServerIntake, ARefusedPacketIsAnsweredWhereItCameFromAndLeavesItsSendersEntryAsItWas)
{
    vask::serverEngineHooks.getConsumerRequest = savedHooks.getConsumerRequest;
    auto readable = [](int sck) {
        pollfd p{sck, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    auto boundSocket = [&](int type, int port) {
        const int sck = socket(AF_INET, type, 0);
        peers.push_back(sck);
        const sockaddr_in own = srvtest::loopback(port);
        EXPECT_EQ(bind(sck, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
        return sck;
    };
    auto entryAt = [](int port) -> ClnTblEntry* {
        for (int i = 0; i < nconsumers; ++i)
            if (ClnTbl[i] != nullptr && inetPort(&ClnTbl[i]->address) == port)
                return ClnTbl[i];
        return nullptr;
    };
    const std::vector<unsigned char> refused = request(48);

    // A subscriber's entry, as its datagram subscription left it.
    const int subscriber = boundSocket(SOCK_DGRAM, 0);
    const int port = srvtest::boundPort(subscriber);
    ClnTblEntry* entry = subscribedEntry(port, udpSrvSck, transportUDP);
    ASSERT_NE(entry, nullptr);

    const int stream = boundSocket(SOCK_STREAM, port);
    const int connections = nTCPsck;
    const sockaddr_in server = srvtest::loopback(gtTCPPort + offset);
    ASSERT_EQ(connect(stream, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    ASSERT_TRUE(pumpUntil([&] { return nTCPsck == connections + 1; }));
    const unsigned streamed = TCPcount;
    ASSERT_TRUE(sendAll(stream, refused));
    ASSERT_TRUE(pumpUntil([&] { return TCPcount > streamed; }));
    EXPECT_TRUE(pumpUntil([&] { return readable(stream); })) << "the refusal was not answered on the connection";
    ASSERT_EQ(entryAt(port), entry);
    EXPECT_EQ(entry->socket, udpSrvSck);
    EXPECT_EQ(entry->inetProtocol, transportUDP);
    entry->numContracts = 0;

    const int newcomer = boundSocket(SOCK_DGRAM, 0);
    const int entries = nconsumers;
    const unsigned datagrams = UDPcount;
    const sockaddr_in to = srvtest::loopback(9003 + offset);
    ASSERT_EQ(sendto(newcomer, refused.data(), refused.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(refused.size()));
    ASSERT_TRUE(pumpUntil([&] { return UDPcount > datagrams; }));
    EXPECT_EQ(entryAt(srvtest::boundPort(newcomer)), nullptr);
    EXPECT_LE(nconsumers, entries);
    EXPECT_TRUE(pumpUntil([&] { return readable(newcomer); })) << "the refusal was not answered";
}

// A connection of a client closed while a datagram refused at its address and port is taken
// in: the entry gets no route back to the closed connection (its number may be another
// connection's by then), and its contracts go as a closed connection's do.
int (*realIntake)(ClnTblEntry*, unsigned char*, int, int) = nullptr;
int closingConnection = 0;

int intakeBesideAClose(ClnTblEntry* client, unsigned char* packet, int length, int limit)
{
    if (closingConnection > 0)
        std::thread([] { CloseConnectionSocket(closingConnection, transportTCP, -1); }).join();
    closingConnection = 0;
    return realIntake(client, packet, length, limit);
}

TEST_F(ServerIntake, ARefusedPacketGivesNoRouteBackToAConnectionClosedMeanwhile)
{
    realIntake = savedHooks.getConsumerRequest;
    vask::serverEngineHooks.getConsumerRequest = intakeBesideAClose;
    const int stream = socket(AF_INET, SOCK_STREAM, 0);
    peers.push_back(stream);
    const sockaddr_in any = srvtest::loopback(0);
    ASSERT_EQ(bind(stream, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    const int port = srvtest::boundPort(stream);
    const int connections = nTCPsck;
    const sockaddr_in server = srvtest::loopback(gtTCPPort + offset);
    ASSERT_EQ(connect(stream, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    ASSERT_TRUE(pumpUntil([&] { return nTCPsck == connections + 1; }));
    const int connection = tcpSckTbl[nTCPsck - 1].sck;

    // The stream client's entry, as its subscription over the connection left it.
    ASSERT_NE(subscribedEntry(port, connection, transportTCP), nullptr);
    const sockaddr_in own = srvtest::loopback(port);

    const int datagram = socket(AF_INET, SOCK_DGRAM, 0);
    peers.push_back(datagram);
    ASSERT_EQ(bind(datagram, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0);
    const std::vector<unsigned char> refused = request(48);
    closingConnection = connection;
    const unsigned datagrams = UDPcount;
    const sockaddr_in to = srvtest::loopback(9003 + offset);
    ASSERT_EQ(sendto(datagram, refused.data(), refused.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(refused.size()));
    ASSERT_TRUE(pumpUntil([&] { return UDPcount > datagrams; }));
    EXPECT_EQ(closingConnection, 0) << "the connection was not closed beside the intake";
    // The entry, if it is still in the table, is on no route to the closed connection.
    for (int i = 0; i < nconsumers; ++i) {
        if (ClnTbl[i] != nullptr && inetPort(&ClnTbl[i]->address) == port) {
            EXPECT_NE(ClnTbl[i]->socket, connection);
        }
    }
}

} // namespace
