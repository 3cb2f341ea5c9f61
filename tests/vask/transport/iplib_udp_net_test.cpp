// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "runtime_fixture.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

// Exercises UDP socket setup, multicast membership, own-address lookup and time queries against
// real sockets on the loopback interface. The fixture prepares the runtime directory, the system
// mutexes and the server role before each test, then closes the sockets handed to it. Tests check
// results in two ways: by asking the kernel what a socket is bound to or set to, and by searching
// the log for the expected text. Settings such as the first client port, environment variables and
// the time service port must be made before the call that reads them.
class UdpSockets : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
    }

    void TearDown() override
    {
        for (int socket : opened)
            close(socket);
        RuntimeDir::TearDown();
    }

    int keep(int socket)
    {
        // Registered sockets are closed in TearDown, so a test that stops at a failed ASSERT still
        // releases its ports.
        opened.push_back(socket);
        return socket;
    }

    // A socket holding a UDP port as another process would.
    int holdPort(int port)
    {
        // Binds to all interfaces and without SO_REUSEADDR, so another socket's bind to the same
        // port fails with "Address already in use".
        const int socket = keep(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return socket;
    }

    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the code under test opens the file.
    void write(const char* name, const std::string& text) const { std::ofstream(home / name) << text; }
    // Searches the whole log, so a line written earlier in the same test also matches.
    bool logged(const std::string& line) const { return logText("fec.log").find(line) != std::string::npos; }

    std::vector<int> opened;
};

int boundPort(int socket)
{
    // SckAddr has room for either family; getsockname fills in the one the socket uses.
    SckAddr address {};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return inetPort(&address);
}

const unsigned char* v4(const char* text)
{
    // One static buffer serves every call: the result holds only until the next call. An IPv4
    // address fills the first 4 bytes and the other 12 stay zero.
    static unsigned char bytes[16];
    std::memset(bytes, 0, sizeof bytes);
    inet_pton(AF_INET, text, bytes);
    return bytes;
}

TEST_F(UdpSockets, PortZeroSocketsTakeTheNextFreeClientPortsInOrder)
{
    // With 8050 taken, the first socket has to move on to 8051; it stays open, so the second gets
    // 8052.
    holdPort(8050);
    int first = 0;
    int second = 0;
    ASSERT_EQ(setupUdpSocket(&first, AF_INET, 0, 0, 0, 0), 0);
    keep(first);
    ASSERT_EQ(setupUdpSocket(&second, AF_INET, 0, 0, 0, 0), 0);
    keep(second);
    EXPECT_EQ(boundPort(first), 8051);
    EXPECT_EQ(boundPort(second), 8052);
    EXPECT_TRUE(logged("UDP PORT 0:  bound to 8051 (socket " + std::to_string(first) + "  blocking)"));
    // Close-on-exec keeps the socket from passing to programs this process starts.
    EXPECT_NE(fcntl(first, F_GETFD) & FD_CLOEXEC, 0);

    // A datagram on 127.0.0.1 from one to the other.
    SckAddr peer {};
    ASSERT_EQ(ip4adr(&peer, v4("127.0.0.1"), 8052), 0);
    ASSERT_EQ(sendto(first, "ping", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(sockaddr_in)), 4);
    char received[8] = "";
    EXPECT_EQ(recv(second, received, sizeof received, 0), 4);
    EXPECT_EQ(std::string(received, 4), "ping");
    // Without a place to store the descriptor the call is rejected with 20.
    EXPECT_EQ(setupUdpSocket(nullptr, AF_INET, 0, 0, 0, 0), 20);
}

TEST_F(UdpSockets, Ipv6SocketsAcceptBothFamiliesOnLoopback)
{
    int v6 = 0;
    int v4socket = 0;
    ASSERT_EQ(setupUdpSocket(&v6, AF_INET6, 0, 0, 4096, 4096), 0);
    keep(v6);
    ASSERT_EQ(setupUdpSocket(&v4socket, AF_INET, 0, 0, 0, 0), 0);
    keep(v4socket);
    unsigned char loopback6[16] = {};
    // Fifteen zero bytes and a final 1 are ::1.
    loopback6[15] = 1;
    SckAddr peer {};
    ASSERT_EQ(ip6adr(&peer, loopback6, boundPort(v6)), 0);
    ASSERT_EQ(sendto(v6, "six", 3, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(sockaddr_in6)), 3);
    char received[8] = "";
    EXPECT_EQ(recv(v6, received, sizeof received, 0), 3);
    // The same port is now addressed over IPv4, which reaches an IPv6 socket only if it also takes
    // mapped IPv4 addresses.
    ASSERT_EQ(ip4adr(&peer, v4("127.0.0.1"), boundPort(v6)), 0);
    ASSERT_EQ(sendto(v4socket, "four", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(sockaddr_in)), 4);
    EXPECT_EQ(recv(v6, received, sizeof received, 0), 4);  // not IPv6-only
}

TEST_F(UdpSockets, NoPortLeftFailsWithCannotBind)
{
    // 65535 is the highest port there is, so the range holds a single port and one held socket
    // exhausts it.
    ASSERT_EQ(SetClnUDPPort(65535), 0);
    holdPort(65535);
    // Starts at a nonzero value so that the 0 expected below proves the failing call wrote it.
    int slot = 7;
    EXPECT_EQ(setupUdpSocket(&slot, AF_INET, 0, 0, 0, 0), 131);
    EXPECT_EQ(slot, 0);
    EXPECT_TRUE(logged("): UDP PORT 0: cannot bind : Address already in use"));
    holdPort(9003);
    EXPECT_EQ(setupUdpSocket(&slot, AF_INET, 9003, 0, 0, 0), 131);  // a fixed port is not moved
}

// A process that starts its client again and again takes the port after the last one each
// time: past the range's end it goes round to its start, and passes over the ports other
// sockets hold (a forked child counts on from the same port as its parent), trying each once.
TEST_F(UdpSockets, PortZeroSocketsGoRoundTheClientPortsPastThoseInUse)
{
    constexpr int first = 56480;
    constexpr int ports = 9050;  // first..65529
    ASSERT_EQ(SetClnUDPPort(first), 0);
    // Each start must get the port after the last: 56480 first, 65529 after 9050 rounds.
    for (int expected = first; expected < first + ports; ++expected) {
        int slot = 0;
        ASSERT_EQ(setupUdpSocket(&slot, AF_INET, 0, 0, 0, 0), 0);
        ASSERT_EQ(boundPort(slot), expected);
        // The port is free again at once, yet the next round expects the following one, so the
        // search counts on and does not look for the lowest free port. Closing here also avoids
        // holding 9050 descriptors.
        close(slot);  // a stop, and the next start
    }
    // The last start took 65529. With 65530, 56480 and 56481 held, the next one must come round to
    // the range's start and settle on 56482.
    for (const int held : {first + ports, first, first + 1})
        holdPort(held);
    int slot = 0;
    ASSERT_EQ(setupUdpSocket(&slot, AF_INET, 0, 0, 0, 0), 0);
    EXPECT_EQ(boundPort(keep(slot)), first + 2);
    // With every port of the range held, each is tried once.
    SetClnUDPPort(65533);
    for (const int held : {65533, 65534, 65535})
        holdPort(held);
    slot = 7;
    EXPECT_EQ(setupUdpSocket(&slot, AF_INET, 0, 0, 0, 0), 131);
    EXPECT_EQ(slot, 0);
}

TEST_F(UdpSockets, GlobalsPortReusesItsAddressAndSmallBuffersAreLogged)
{
    int globals = 0;
    // The fifth argument is the receive buffer size. 1 << 30 is 1073741824 bytes, more than the
    // kernel normally grants, which brings out the log line checked below.
    ASSERT_EQ(setupUdpSocket(&globals, AF_INET, GetGCastPort(), 0, 1 << 30, 0), 0);
    keep(globals);
    int reuse = 0;
    socklen_t length = sizeof reuse;
    ASSERT_EQ(getsockopt(globals, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_NE(reuse, 0);
    EXPECT_EQ(boundPort(globals), 8004);
    EXPECT_TRUE(logged("UDP receive: requested 1073741824 bytes buffer space, assigned "));
    int other = 0;
    ASSERT_EQ(setupUdpSocket(&other, AF_INET, 0, 0, 0, 0), 0);
    keep(other);
    // getsockopt overwrites the length, so it is set again before the second call.
    length = sizeof reuse;
    ASSERT_EQ(getsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    // Client ports must not share: on Linux two UDP sockets that both set SO_REUSEADDR can bind
    // the same port, and the search would then take a used port for a free one.
    EXPECT_EQ(reuse, 0);
}

TEST_F(UdpSockets, GroupsJoinAndLeaveOnLoopback)
{
    // Set before the socket is made, because setup with -1 determines the host's address and joins
    // the services group.
    setenv("FEC_ADDRESS", "127.0.0.1", 1);
    int services = 0;
    ASSERT_EQ(setupUdpSocket(&services, AF_INET, 9002, -1, 0, 0), 0);
    keep(services);
    EXPECT_TRUE(logged("determined local host ip address to be : 127.0.0.1"));
    EXPECT_TRUE(logged("joining services multicast group : success"));
    EXPECT_STREQ(GetMCastAddr(), "239.0.0.1");  // this host's own group
    EXPECT_EQ(std::memcmp(tEthrAddr, v4("127.0.0.1"), 4), 0);

    int socket = 0;
    ASSERT_EQ(setupUdpSocket(&socket, AF_INET, 0, 0, 0, 0), 0);
    keep(socket);
    const unsigned char zero[16] = {};
    // An all-zero group address gives 138, while a join or leave that the kernel refuses gives
    // 137.
    EXPECT_EQ(attachPortToMulticastGroup(socket, 0, zero, "test"), 138);
    EXPECT_EQ(detachPortFromMulticastGroup(socket, 0, zero, "test"), 138);
    EXPECT_EQ(attachPortToMulticastGroup(socket, 0, v4("239.1.1.2"), "test"), 0);
    EXPECT_TRUE(logged("joining test multicast group : success"));
    // A null name is allowed and appears in the log as "unknown".
    EXPECT_EQ(detachPortFromMulticastGroup(socket, 0, v4("239.1.1.2"), nullptr), 0);
    EXPECT_TRUE(logged("detaching from unknown multicast group : success"));
    EXPECT_EQ(detachPortFromMulticastGroup(socket, 0, v4("239.1.1.2"), "test"), 137);  // not joined
    EXPECT_TRUE(logged("detaching from test multicast group : failed"));
    EXPECT_EQ(attachPortToMulticastGroup(socket, 0, v4("10.1.1.1"), "test"), 137);
    EXPECT_TRUE(logged("in attachPortToMult (socket: " + std::to_string(socket) + "): setsockopt : "));
}

TEST_F(UdpSockets, StandAloneAddressIsLoopback)
{
    SetStandAlone(-1);
    EXPECT_STREQ(getmyipaddrstr(), "127.0.0.1");
    EXPECT_STREQ(GetMyIpAddress(), "127.0.0.1");
    // The answer for a loopback address is -1, not 1.
    EXPECT_EQ(isLoopback(getmyipaddr(), AF_INET), -1);
}

TEST_F(UdpSockets, OwnAddressFromTheEnvironmentDecidesTheFamily)
{
    setenv("FEC_ADDRESS", "::1", 1);
    EXPECT_STREQ(getmyipaddrstr(), "::1");
    EXPECT_EQ(GetAfInet(), AF_INET6);
    EXPECT_TRUE(logged("set fec address from environment : ::1"));
}

TEST_F(UdpSockets, OwnAddressFileBeatsTheEnvironment)
{
    // The first line is the column heading and the address follows it.
    write("myaddr.csv", "ADDRESS\n127.0.0.1\n");
    setenv("FEC_ADDRESS", "::1", 1);
    setenv("FEC_PACKETMTU", "9000", 1);
    EXPECT_EQ(getSrvIPAddr(), 0);
    EXPECT_TRUE(logged("set fec address from file : 127.0.0.1"));
    // The file overrides only the address; the packet size still comes from the environment.
    EXPECT_TRUE(logged("set packet mtu from environment : 9000"));
    EXPECT_EQ(GetPacketMTU(), 9000);
    EXPECT_STREQ(gtEthrAddr, "127.0.0.1");
    EXPECT_STREQ(getmyipaddrstr(), "127.0.0.1");
    EXPECT_EQ(GetAfInet(), AF_INET);
}

TEST_F(UdpSockets, NoOwnAddressConfigured)
{
    EXPECT_EQ(getSrvIPAddr(), 12);
    EXPECT_STREQ(gtEthrAddr, "");
    EXPECT_EQ(reAttachToServiceGroup(), 0);  // rejoining is inhibited by default
    EXPECT_FALSE(logged("multicast group"));
}

TEST_F(UdpSockets, InterfaceScanFindsNothingBesidesLoopback)
{
    unsigned char entry[96];
    // A recognisable fill makes a write to the entry visible, even one that only clears it.
    std::memset(entry, 0xAB, sizeof entry);
    EXPECT_EQ(GetThisFecAddresses(entry), 69);
    EXPECT_EQ(entry[32], 0xAB);  // nothing found: the entry is left alone
    unsigned char mac[6] = {};
    EXPECT_EQ(getThisFecMacAddress(mac), 131);  // no "eth0" here
}

// A time service on an OS-chosen loopback port answering one connection with 4 bytes.
class TimeServer {
public:
    // The socket already listens when the constructor returns, so a client can connect at once,
    // even before the thread reaches accept.
    explicit TimeServer(std::uint32_t value)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        socklen_t length = sizeof address;
        // Binding to port 0 lets the kernel choose, so the real port has to be read back.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        const std::uint32_t network = htonl(value);
        thread_ = std::thread([this, network] {
            timeval limit {5, 0};
            // The receive timeout also limits accept: without a client the thread ends after 5 s
            // and the destructor's join can return.
            setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const int peer = accept(listener_, nullptr, nullptr);
            if (peer >= 0) {
                send(peer, &network, sizeof network, 0);
                close(peer);
            }
        });
    }
    ~TimeServer()
    {
        // Joined before the close, so the thread never uses a closed listener.
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(UdpSockets, TimeFromATimeServer)
{
    const std::uint32_t local = getUnixTime(nullptr);
    // Allows 2 s because the two clock readings are taken one after the other.
    EXPECT_NEAR(static_cast<double>(local), static_cast<double>(time(nullptr)), 2.0);
    EXPECT_TRUE(logged("using TIME Server local host"));
    {
        // 2208988800 is the number of seconds from 1900 to 1970. The time protocol counts from
        // 1900, so the server sends 3908988800, which still fits 32 unsigned bits, and the caller
        // must get 1700000000.
        TimeServer server(2208988800U + 1700000000U);
        setTimeServicePort(server.port());
        EXPECT_EQ(getUnixTime("127.0.0.1"), 1700000000U);
    }
    EXPECT_TRUE(logged("got time from 127.0.0.1"));

    // Bound but never listening, then closed: this yields a port number where a connection is
    // refused.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
    close(closed);
    setTimeServicePort(ntohs(address.sin_port));
    const auto start = std::chrono::steady_clock::now();
    // Failure is reported as time 0, and within 3 s.
    EXPECT_EQ(getUnixTime("127.0.0.1"), 0U);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    EXPECT_TRUE(logged("get time from 127.0.0.1 : "));
}

} // namespace
