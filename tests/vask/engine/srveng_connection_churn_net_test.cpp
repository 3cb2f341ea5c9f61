// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own.
// The engine test server, a process of its own, under connection churn on its TCP and STREAM
// ports: peers that subscribe large outputs and never read, peers that send broken framing and
// reset, and many short connections. Connections close while their send threads and stream
// senders are still busy, and the next accepts take their socket numbers at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "test_server_program.h"
#include "wire_peer.h"

namespace {

constexpr int READ = 1, SINGLE = 1, TIMER = 3, INT32 = 515;
// 4000 INT32 values: a 16,000-byte output, near the largest a send-queue slot carries.
constexpr int waveValues = 4000;
constexpr int rounds = 2;
constexpr int shortConnections = 600;
// The ceiling of one wait for the server; reached only when it stopped answering.
constexpr int answerCeilingMs = 10000;

std::vector<unsigned char> request(int mode, int sizeOut, int interval, int id)
{
    wirepeer::RequestPart part;
    wirepeer::SubRequest& s = part.sub;
    s.property = "WAVE";
    s.device = "DEV0";
    s.eqm = "TSTEQM";
    s.sizeOut = sizeOut;
    s.formatOut = INT32 - 512;
    s.formatIn = 255;
    s.access = READ;
    s.mode = mode;
    s.interval = interval;
    s.numBlks = s.blkNum = 1;
    s.mtu = 1472;
    s.id = id;
    wirepeer::Request header{};
    header.userName = "CHURN";
    header.userType = "TEST";
    header.pid = 4242;
    return wirepeer::encodeRequest(header, {part});
}

int connectTo(int port, int receiveBuffer = 0)
{
    const int sck = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sck < 0)
        return -1;
    if (receiveBuffer > 0)
        setsockopt(sck, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (connect(sck, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(sck);
        return -1;
    }
    return sck;
}

// Closes with a reset instead of an orderly end.
void reset(int sck)
{
    const linger abort{1, 0};
    setsockopt(sck, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(sck);
}

bool sendBytes(int sck, const std::vector<unsigned char>& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(sck, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool readExactly(int sck, unsigned char* into, std::size_t bytes)
{
    std::size_t got = 0;
    while (got < bytes) {
        pollfd p{sck, POLLIN, 0};
        if (poll(&p, 1, answerCeilingMs) != 1)
            return false;
        const ssize_t n = recv(sck, into + got, bytes - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The completion code of the first delivery of the next response, or -1 without one.
int answerCode(int sck)
{
    std::vector<unsigned char> packet(wirepeer::responseHeaderBytes);
    if (!readExactly(sck, packet.data(), packet.size()))
        return -1;
    const std::uint32_t total = wirepeer::get32(packet.data() + 4);
    if (total < packet.size() || total > 1u << 20)
        return -1;
    packet.resize(total);
    if (!readExactly(sck, packet.data() + wirepeer::responseHeaderBytes, total - wirepeer::responseHeaderBytes))
        return -1;
    wirepeer::ResponsePacket response;
    if (!wirepeer::parseResponse(packet.data(), packet.size(), response) || response.deliveries.empty())
        return -1;
    return response.deliveries[0].compCode;
}

int pendingBytes(int sck)
{
    int bytes = 0;
    return ioctl(sck, FIONREAD, &bytes) == 0 ? bytes : 0;
}

class ConnectionChurn : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        server = std::make_unique<vasktest::ServerProgram>(std::vector<std::string>{
            "--name", "TSTFEC", "--devices", "98", "--property", "WAVE:" + std::to_string(waveValues) + ":515:3"});
        ASSERT_GT(server->offset(), 0);
        ports = {8503 + server->offset(), 10003 + server->offset()};
    }

    // A single read over a new connection of the port, answered with 0. A pass of the server
    // that meets a reset connection closes the readable ones as well: a read closed so without
    // an answer is asked again on a connection of its own.
    void expectServed(int port, int id)
    {
        int code = -1;
        for (int attempt = 0; attempt < 5 && code == -1; ++attempt) {
            const int sck = connectTo(port);
            ASSERT_GE(sck, 0) << port;
            if (sendBytes(sck, request(SINGLE, 1, 1000, id)))
                code = answerCode(sck);
            close(sck);
        }
        EXPECT_EQ(code, 0) << "port " << port;
    }

    // Eight peers with small receive buffers subscribe the large output every 20 ms and never
    // read; they close once the first data reached each of them.
    void subscribersThatNeverRead(int port)
    {
        std::vector<int> peers;
        for (int i = 0; i < 8; ++i) {
            const int sck = connectTo(port, 4096);
            ASSERT_GE(sck, 0) << port;
            peers.push_back(sck);
            ASSERT_TRUE(sendBytes(sck, request(TIMER, waveValues, 20, 100 + i)));
        }
        for (int sck : peers) {
            pollfd p{sck, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, answerCeilingMs), 1) << "port " << port;
            EXPECT_GT(pendingBytes(sck), 0) << "port " << port;
        }
        for (int sck : peers)
            close(sck);
    }

    // Connections that send what the framing cannot take, or more than one request at a time,
    // then reset.
    void brokenFramingThenReset(int port)
    {
        const std::vector<unsigned char> one = request(SINGLE, 1, 1000, 9);
        const auto stated = [](std::uint32_t length) {
            std::vector<unsigned char> bytes(wirepeer::requestHeaderBytes, 0);
            wirepeer::put32(bytes, 0, length);
            return bytes;
        };
        std::vector<unsigned char> forty;
        for (int i = 0; i < 40; ++i)
            forty.insert(forty.end(), one.begin(), one.end());
        const std::vector<std::vector<unsigned char>> sends = {
            std::vector<unsigned char>(one.begin(), one.begin() + 20),
            stated(0), stated(10), stated(16000), stated(20000), stated(0xffffffffu),
            std::vector<unsigned char>(5000, 0), forty};
        for (const auto& bytes : sends) {
            const int sck = connectTo(port);
            ASSERT_GE(sck, 0) << port;
            sendBytes(sck, bytes);
            reset(sck);
        }
    }

    // Connects and closes alternating the two ports, every third one reset. The accept queue
    // is short: every tenth a served read shows that the server took the earlier ones.
    void shortConnectionsAlternating()
    {
        for (int i = 0; i < shortConnections; ++i) {
            const int sck = connectTo(ports[i % 2]);
            ASSERT_GE(sck, 0) << i;
            if (i % 3 == 2)
                reset(sck);
            else
                close(sck);
            if (i % 10 == 9) {
                ASSERT_NO_FATAL_FAILURE(expectServed(ports[(i / 10) % 2], 20));
            }
        }
    }

    std::unique_ptr<vasktest::ServerProgram> server;
    std::vector<int> ports;
};

// The server lives through the churn and still serves both ports after each round.
TEST_F(ConnectionChurn, TheServerServesOnAfterConnectionsCloseUnderItsSenders)
{
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int port : ports)
            ASSERT_NO_FATAL_FAILURE(subscribersThatNeverRead(port));
        for (int port : ports)
            ASSERT_NO_FATAL_FAILURE(brokenFramingThenReset(port));
        ASSERT_NO_FATAL_FAILURE(shortConnectionsAlternating());
        for (int port : ports)
            ASSERT_NO_FATAL_FAILURE(expectServed(port, 30));
        ASSERT_NE(server->command("contracts"), "") << "the server program ended";
    }
}

} // namespace
