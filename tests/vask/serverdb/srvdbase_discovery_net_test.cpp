// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface,
// with the multicast route on it. A thread of the test runs the client's receive loop; a
// test front end joined to the net-service group answers "SRVADDR", the test name server
// the rest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ens_peer.h"
#include "link_test_support.h"
#include "netservice_peer.h"
#include "runtime_fixture.h"
#include "stepped_wall.h"
#include "test_fec_home.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_groups.h"
#include "vask/client_start.h"
#include "client/client_subscribe.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/transport_hooks.h"

namespace {

// Installed as the client cycle hook while the fixture runs. It checks the subscriptions and does
// no receiving itself, because the fixture's own thread runs the receive loop.
void passOnly()
{
    checkSubscriptions(0);
}

// The table fields have a fixed width, and a name that fills its field leaves no room for a
// terminator: "A_SERVER_NAME_16" takes all 16 bytes of a short name. strnlen keeps the read inside
// the field and stops earlier at a null byte.
std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

// Each test gets a client that is already receiving and a net-service peer with no servers
// entered. A test adds its servers to the peer, holds the clock for the call under test, then
// compares the tables and the queries that the peer recorded.
class NetworkDiscovery : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();  // fec.log is a server's
        // A query waits 200 ms of the library's clock for the peer's answer; the tests hold that
        // clock while they ask, so that an answer counts however slowly the machine brings it.
        linktest::SteppedWall::installSteadyOnly();
        // Saved before the next line replaces a hook, so that TearDown can put the whole set back
        // for later tests in the process.
        savedTransport = vask::transportHooks;
        vask::transportHooks.clientCycle = passOnly;
        net = std::make_unique<netpeer::NetServicePeer>(gtNetSrvAddr, gtNetSrvPort, "127.0.0.1");
        ASSERT_TRUE(net->joined());
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", 0, {}));
        SetAllowNetworkAddressResolution(1);
        ASSERT_EQ(initClient(), 0);
        // Set before the thread starts; otherwise the loop could read false and end without
        // receiving anything.
        receiving = true;
        receiver = std::thread([this] {
            while (receiving)
                doIPConsumer();
        });
    }

    void TearDown() override
    {
        // The loop reads the flag only between calls, so the join waits for the current
        // doIPConsumer to return. It comes before the hooks, the transport and the tables are
        // taken down, since the receiver may use them until then.
        receiving = false;
        // gtest runs TearDown also after a failed ASSERT in SetUp, when the thread may not have
        // been started; joining it then would throw.
        if (receiver.joinable())
            receiver.join();
        vask::transportHooks = savedTransport;
        ResetSuspendCallbacks();
        linktest::closeClientTransport();
        net.reset();
        freeConnectionTable();
        RuntimeDir::TearDown();
    }

    // Searches the whole log for a substring, so the beginning of a message is enough to match it.
    bool logged(const std::string& line) const { return logText("fec.log").find(line) != std::string::npos; }

    std::unique_ptr<netpeer::NetServicePeer> net;
    vask::TransportHooks savedTransport{};
    // Written by the test's thread while the receiver reads it, hence atomic.
    std::atomic<bool> receiving{false};
    std::thread receiver;
};

// Asks twice, once by context and export name and once by module alone, and checks that the
// entries carry what the matching server answered.
TEST_F(NetworkDiscovery, TheFirstAnswerPlacesTheServer)
{
    net->add({17, "NETFEC", "CTX", "SRVEQM", "SRV", "VAC", "MODERN"});
    net->add({23, "OLDFEC", "CTX", "OLDEQM", "OLDSRV", "VAC", "LEGACY"});
    FecTblEntry fec{};
    SrvTblEntry server{};
    {
        const linktest::SteadyHold hold;
        ASSERT_EQ(FindServerOnNetwork("CTX", nullptr, "SRV", &fec, &server), 0);
    }
    EXPECT_EQ(field(fec.fecName, 16), "NETFEC");
    EXPECT_EQ(fec.portOffset, 17);
    EXPECT_EQ(field(fec.ipAddr, 40), "127.0.0.1");
    // The binary address is in network byte order and is compared by length, since its zero bytes
    // would end a string comparison after the first byte.
    EXPECT_EQ(std::memcmp(fec.inAddr, "\x7f\x00\x00\x01", 4), 0);
    EXPECT_EQ(fec.flags & 1u, 1u);
    EXPECT_EQ(field(server.fecName, 16), "NETFEC");
    EXPECT_EQ(field(server.context, 32), "CTX");
    EXPECT_EQ(field(server.eqpModule, 8), "SRVEQM");
    EXPECT_EQ(field(server.exportName, 32), "SRV");
    EXPECT_EQ(field(server.subSystem, 16), "VAC");

    const auto queries = net->queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].request.property, "SRVADDR");
    EXPECT_EQ(queries[0].request.access & 0xff, 1);
    EXPECT_EQ(queries[0].request.formatIn, netpeer::NetServicePeer::name32);
    EXPECT_EQ(queries[0].request.sizeIn, 3);
    EXPECT_EQ(queries[0].request.sizeOut, 7);
    // The query carries three names of 32 bytes, 96 in all: the context at 0 and the export name
    // at 64. The 32 bytes between them stay zero, as the second argument of the call was null.
    std::vector<unsigned char> asked(96, 0);
    wirepeer::putText(asked, 0, "CTX", 32);
    wirepeer::putText(asked, 64, "SRV", 32);
    EXPECT_EQ(queries[0].input, asked);

    // A server under the legacy multicast rules, asked for by its module only.
    {
        const linktest::SteadyHold hold;
        // The entry from the first look-up is reused, so the checks below also show that old
        // values are overwritten: the offset goes from 17 to 23 and the lowest flag bit from 1 to
        // 0.
        ASSERT_EQ(FindServerOnNetwork(nullptr, "OLDEQM", nullptr, &fec, nullptr), 0);
    }
    EXPECT_EQ(field(fec.fecName, 16), "OLDFEC");
    EXPECT_EQ(fec.portOffset, 23);
    EXPECT_EQ(fec.flags & 1u, 0u);
}

// Datagrams of no meaning sent to the client's datagram socket from another loopback address
// (127.0.0.2) as fast as they go, until the stream is destroyed.
class JunkStream {
public:
    // Takes the port from the client's socket and sends to it on loopback. Any failed step returns
    // before the thread starts, which the caller sees as running() being false.
    explicit JunkStream(int socket)
    {
        sockaddr_storage own{};
        socklen_t length = sizeof own;
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &length) != 0 || own.ss_family != AF_INET)
            return;
        target_.sin_family = AF_INET;
        // Already in network byte order, so it is copied without conversion. The address is set
        // explicitly on the next line, because a socket bound to the wildcard address reports
        // 0.0.0.0.
        target_.sin_port = reinterpret_cast<const sockaddr_in&>(own).sin_port;
        target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);
        if (sender_ < 0 || bind(sender_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            return;
        thread_ = std::thread([this] {
            const unsigned char junk[24] = {1, 2, 3, 4, 5, 6, 7, 8};
            while (!stop_) {
                // Only datagrams the system accepted are counted; a failed send is passed over and
                // the loop goes on.
                if (sendto(sender_, junk, sizeof junk, 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) > 0)
                    ++sent_;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    ~JunkStream()
    {
        // The thread must have ended before the socket is closed, or it could send on a descriptor
        // that is closed or already reused.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (sender_ >= 0)
            close(sender_);
    }
    // The thread holds a pointer to this object, and the destructor closes the socket, so there
    // must be neither a copy nor a move.
    JunkStream(const JunkStream&) = delete;
    JunkStream& operator=(const JunkStream&) = delete;

    bool running() const { return thread_.joinable(); }
    long sent() const { return sent_; }

private:
    sockaddr_in target_{};
    int sender_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

TEST_F(NetworkDiscovery, JunkFromAnotherAddressMeanwhileIsNotTakenForTheServersAddress)
{
    net->add({17, "NETFEC", "CTX", "SRVEQM", "SRV", "VAC", "MODERN"});
    net->add({18, "NETFEC2", "CTX", "SRVEQM", "SRV2", "VAC", "MODERN"});
    const JunkStream junk(udpClnSck);
    ASSERT_TRUE(junk.running());
    // The look-ups begin only once the stream is flowing, so that they really compete with it.
    ASSERT_TRUE(linktest::waitFor([&] { return junk.sent() > 100; }));

    // Many look-ups, each of which the junk may overtake between the answer and its use: for 3 s,
    // and at least 20 however slowly a loaded processor takes them (60 s at most).
    int asked = 0;
    std::vector<std::string> wrong;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(3), bound = start + std::chrono::seconds(60);
    // With five look-ups a second, 15 are done after 3 s, and the loop goes on to the 20th at
    // about 4 s. A fast machine stops at 1000, and at 60 s the loop ends even below 20, which the
    // check after it reports.
    for (auto now = start; asked < 1000 && (now < until || asked < 20) && now < bound;
         now = std::chrono::steady_clock::now()) {
        FecTblEntry fec{};
        int cc = 0;
        {
            const linktest::SteadyHold hold;
            cc = FindServerOnNetwork("CTX", nullptr, "SRV", &fec, nullptr);
        }
        ASSERT_EQ(cc, 0);
        ++asked;
        if (field(fec.ipAddr, 40) != "127.0.0.1" || std::memcmp(fec.inAddr, "\x7f\x00\x00\x01", 4) != 0)
            wrong.push_back(field(fec.ipAddr, 40));
    }
    EXPECT_GE(asked, 20);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << asked << " look-ups placed the server at "
                               << wrong.front();

    // A server found by the look-up that falls back to the network is entered as it answered.
    int serverIndex = -1;
    int fecIndex = -1;
    {
        const linktest::SteadyHold hold;
        // None of the look-ups above asked for SRV2, and it belongs to a front end of its own, so
        // the entry checked below cannot stem from them.
        fecIndex = locateExport("SRV2", "CTX", nullptr, &serverIndex);
    }
    ASSERT_GE(fecIndex, 0);
    FecTblEntry entered{};
    ASSERT_TRUE(copyFecEntry(fecIndex, &entered, 1000));
    EXPECT_EQ(field(entered.fecName, 16), "NETFEC2");
    EXPECT_EQ(field(entered.ipAddr, 40), "127.0.0.1");
}

// The scripted 2 meets the first query, in 32-byte names, and the client asks again in 16-byte
// names. Three of those make the 48 bytes of input checked below. The context has 17 characters,
// so its last letter is lost in the short form, while the export name just fits.
TEST_F(NetworkDiscovery, AnOlderServerIsAskedInShortNamesAndTheAnswerWidened)
{
    net->add({5, "NETFEC", "CONTEXT.LONG.NAME", "SRVEQM", "A_SERVER_NAME_16", "VAC"});
    net->script({2});
    FecTblEntry fec{};
    SrvTblEntry server{};
    {
        const linktest::SteadyHold hold;
        ASSERT_EQ(FindServerOnNetwork(nullptr, nullptr, "A_SERVER_NAME_16", &fec, &server), 0);
    }
    const auto queries = net->queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].request.formatIn, netpeer::NetServicePeer::name32);
    EXPECT_EQ(queries[1].request.formatIn, netpeer::NetServicePeer::name16);
    EXPECT_EQ(queries[1].request.formatOut, netpeer::NetServicePeer::name16);
    EXPECT_EQ(queries[1].input.size(), 48u);
    EXPECT_EQ(field(server.exportName, 32), "A_SERVER_NAME_16");
    EXPECT_EQ(field(server.context, 32), "CONTEXT.LONG.NAM");  // 16 characters of the short form
    EXPECT_EQ(field(server.eqpModule, 8), "SRVEQM");
    EXPECT_EQ(fec.portOffset, 5);
}

// The peer knows no server here. One call sends five queries before it gives up and returns the
// code.
TEST_F(NetworkDiscovery, NoServerAnsweringGivesTheLastCodeAfterFiveCalls)
{
    FecTblEntry fec{};
    {
        const linktest::SteadyHold hold;
        EXPECT_EQ(FindServerOnNetwork(nullptr, nullptr, "NOSUCH", &fec, nullptr), 86);
    }
    EXPECT_EQ(net->queries().size(), 5u);
}

TEST_F(NetworkDiscovery, TheNameServerFoundNamesTheOthers)
{
    enspeer::TestNameServer ens;
    // The tables hold offsets from gtUDPPort, not ports, so the port the test server listens on is
    // converted before it is announced.
    const int ensOffset = ens.port() - gtUDPPort;
    // ENSA has the same address and port offset as the server the network search finds, so it must
    // not be listed twice. ENSB differs in both and is appended.
    ens.add({"ENSAFEC", "", "ENSA", "ENSEQM", "SITE", "127.0.0.1", ensOffset, 8, 7});
    ens.add({"ENSBFEC", "", "ENSB", "ENSEQM", "SITE", "127.0.0.2", 33, 8, 7});
    // Answers only SERVERS, with three names of 32 bytes. The last one is not registered above, so
    // the list must end up without it.
    ens.setScript([](const wirepeer::SubRequest& request, const unsigned char*, std::size_t, wirepeer::Delivery& d) {
        if (request.property != "SERVERS")
            return enspeer::TestNameServer::Scripted::no;
        d.data.assign(3 * 32, 0);
        wirepeer::putText(d.data, 0, "ENSA", 32);
        wirepeer::putText(d.data, 32, "ENSB", 32);
        wirepeer::putText(d.data, 64, "NOSUCH", 32);
        d.sizeElements = 3;
        return enspeer::TestNameServer::Scripted::answered;
    });
    // Announces the test name server's real port, so that the client's follow-up requests reach
    // it.
    net->add({ensOffset, "ENSFEC", "SITE", "ENSEQM", "ENS", "", "MODERN"});

    // A thread of the process reads the name server in use meanwhile, as a query does: the
    // list it reads is replaced under the tables' lock.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            UdpCallPeer peer;
            char name[16 + 1], address[40 + 1];
            copyUdpCallPeer(0, &peer);
            GetENSAddr(name, address);
            std::this_thread::yield();
        }
    });
    int found = -1;
    {
        const linktest::SteadyHold hold;
        found = FindNameServerOnNetwork();
    }
    // The reader is joined before the first ASSERT, since a failed one returns from the test, and
    // destroying a thread that is still joinable ends the process.
    reading = false;
    reader.join();
    ASSERT_EQ(found, 0);
    // An ASSERT, because the checks below read the second entry.
    ASSERT_EQ(numNameServers, 2);
    EXPECT_EQ(gotNameServerAddress, 1);
    EXPECT_EQ(gEnsAddrResolutionInProgess, 0);
    EXPECT_EQ(field(NameServer[0].fecName, 16), "ENSFEC");
    EXPECT_EQ(field(NameServer[0].ipAddr, 40), "127.0.0.1");
    EXPECT_EQ(NameServer[0].portOffset, ensOffset);
    EXPECT_EQ(field(NameServer[1].fecName, 16), "ENSBFEC");
    EXPECT_EQ(field(NameServer[1].ipAddr, 40), "127.0.0.2");
    EXPECT_EQ(NameServer[1].portOffset, 33);
    EXPECT_TRUE(logged("Using ENS ENSFEC at address 127.0.0.1"));
    EXPECT_TRUE(logged("Append ENS ENSBFEC at address 127.0.0.2 to conigured ENS table"));
    EXPECT_FALSE(logged("Append ENS ENSAFEC"));
    EXPECT_TRUE(logged("FindNameServerOnNetwork : "));
    // The found name server sits in the first address slots.
    EXPECT_EQ(FecTbl[0].portOffset, ensOffset);
    EXPECT_EQ(FecTbl[1].portOffset, ensOffset + 101);

    // Without this flag the checks inside the loop would pass unnoticed if no SERVERS request had
    // arrived.
    bool askedServers = false;
    for (const auto& r : ens.requests())
        if (r.property == "SERVERS") {
            askedServers = true;
            // The context and module are those the server gave in its answer on the network.
            EXPECT_EQ(r.device, "SITE");
            EXPECT_EQ(r.eqm, "ENSEQM");
            EXPECT_EQ(r.sizeOut, 4);
        }
    EXPECT_TRUE(askedServers);

    // Known now: nothing is asked again.
    const std::size_t queries = net->queries().size();
    EXPECT_EQ(FindNameServerOnNetwork(), 0);
    EXPECT_EQ(net->queries().size(), queries);
}

// Needs a process in which no name server is known yet, since a list given later is ignored, as
// the end of the test shows. Null is refused with 20 and leaves the list open for the next call.
TEST(NameServerList, EmptyItemsAreSkippedAndAPortOffsetFollowsTheColon)
{
    EXPECT_EQ(SetNameServerAddress(nullptr), 20);
    // Three items with the middle one empty give two entries. The names count the entries kept, so
    // the third item becomes ENS#1. The same address is kept twice here, with offset 0 where no
    // colon follows and 3 from ":3".
    ASSERT_EQ(SetNameServerAddress("127.0.0.1,,127.0.0.1:3"), 0);
    ASSERT_EQ(numNameServers, 2);
    EXPECT_EQ(gotNameServerAddress, 1);
    EXPECT_EQ(field(NameServer[0].fecName, 16), "ENS#0");
    EXPECT_EQ(field(NameServer[1].fecName, 16), "ENS#1");
    EXPECT_EQ(field(NameServer[1].ipAddr, 40), "127.0.0.1");
    EXPECT_EQ(NameServer[0].portOffset, 0);
    EXPECT_EQ(NameServer[1].portOffset, 3);
    // Known now: a later list changes nothing.
    EXPECT_EQ(SetNameServerAddress("127.0.0.5:9"), 0);
    EXPECT_EQ(numNameServers, 2);
}

} // namespace
