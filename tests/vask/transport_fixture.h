#ifndef TESTS_VASK_TRANSPORT_FIXTURE_H
#define TESTS_VASK_TRANSPORT_FIXTURE_H

// A server process with its mutex set and logs, the IP transport marked as loaded, and
// connected loopback TCP pairs whose server ends carry buckets. Every bucket, transport
// thread and socket is gone again at the end of a test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "vask/iplib_bucket.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"

namespace vasktest {

// Both ends of one loopback TCP connection: the server's daughter socket and the peer's.
struct TcpPair {
    int server = -1;
    int peer = -1;
};

inline bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

inline void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Fills the server end until the kernel takes no more: a peer that never reads. Returns the
// bytes the kernel took, which a later reader drains before anything sent after them.
inline std::size_t fillUntilBlocked(int fd)
{
    setNonBlocking(fd);
    std::vector<char> chunk(65536, 'x');
    std::size_t filled = 0;
    for (int i = 0; i < 10000; ++i) {
        const ssize_t sent = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        filled += static_cast<std::size_t>(sent);
    }
    return filled;
}

// Reads exactly n bytes from fd within the time, or fewer.
inline std::vector<unsigned char> readBytes(int fd, std::size_t n, int ms = 5000)
{
    std::vector<unsigned char> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    unsigned char buffer[65536];
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0)
            break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// Waits until the condition holds, at most ms milliseconds.
template <typename Condition>
bool eventually(Condition condition, int ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vasktest

class TransportFixture : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        // The log directory is taken from the environment once a process: a test of its own
        // reads the log of its own directory also after other tests in the process.
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
        SetRunAsServer();
        ipLoaded = -1;
        ClearMsgTable();
    }

    void TearDown() override
    {
        freeBucketList();
        EXPECT_EQ(waitForTransportThreads(5000), 0);
        for (int fd : sockets)
            if (vasktest::isOpen(fd))
                close(fd);
        tcpSckTbl = nullptr;
        nTCPsck = tcpConTblSize = 0;
        dbgSckTbl = nullptr;
        nDBGsck = dbgConTblSize = 0;
        gRunTransportInSeparateThread = -1;
        RuntimeDir::TearDown();
    }

    int keep(int fd)
    {
        sockets.push_back(fd);
        return fd;
    }

    // A connection the peer made that the server end has not accepted yet.
    struct PendingConnection {
        int listener = -1;
        int peer = -1;
    };
    PendingConnection pendingConnection()
    {
        PendingConnection pending;
        pending.listener = keep(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(pending.listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(pending.listener, 4), 0);
        socklen_t length = sizeof address;
        getsockname(pending.listener, reinterpret_cast<sockaddr*>(&address), &length);
        pending.peer = keep(socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(connect(pending.peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return pending;
    }

    vasktest::TcpPair connectPair()
    {
        const PendingConnection pending = pendingConnection();
        vasktest::TcpPair pair;
        pair.peer = pending.peer;
        pair.server = keep(accept(pending.listener, nullptr, nullptr));
        return pair;
    }

    // A datagram receiver bound to loopback, and the peer record that sends to it from a
    // socket of its own.
    struct DatagramPair {
        int receiver = -1;
        ClnTblEntry peer{};
    };
    DatagramPair datagramPair()
    {
        DatagramPair pair;
        pair.receiver = keep(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(pair.receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof pair.peer.address;
        getsockname(pair.receiver, reinterpret_cast<sockaddr*>(&pair.peer.address), &length);
        pair.peer.socket = keep(socket(AF_INET, SOCK_DGRAM, 0));
        pair.peer.inetProtocol = transportUDP;
        return pair;
    }

    // The peer record of the server end, as the server engine keeps it.
    static ClnTblEntry peerOf(int serverSocket, int transport)
    {
        ClnTblEntry peer{};
        std::strncpy(peer.username, "CLIENT", sizeof peer.username);
        socklen_t length = sizeof peer.address;
        getpeername(serverSocket, reinterpret_cast<sockaddr*>(&peer.address), &length);
        peer.socket = serverSocket;
        peer.inetProtocol = static_cast<std::uint16_t>(transport);
        return peer;
    }

    // The message-table texts, newest first.
    static std::vector<std::string> messages()
    {
        std::vector<MsgTblEntry> entries(msgTableSize);
        int count = msgTableSize;
        GetMsgTable(entries.data(), &count);
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i)
            texts.emplace_back(entries[i].text);
        return texts;
    }

    static bool hasMessage(const std::string& text)
    {
        for (const std::string& m : messages())
            if (m == text)
                return true;
        return false;
    }

    std::string fecLog() const { return logText("fec.log"); }

    std::vector<int> sockets;
};

#endif
