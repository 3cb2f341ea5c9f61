#ifndef TESTS_VASK_SERVER_TRANSPORT_FIXTURE_H
#define TESTS_VASK_SERVER_TRANSPORT_FIXTURE_H

// A server process of its own with the server transport at a port offset whose four ports
// are free, a FEC name of its own, and the server engine's request hand-over recording what
// it is given. Peers connect from 127.0.0.1. Everything opened is closed at the end.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "server_ports.h"
#include "transport_fixture.h"
#include "vask/iplib.h"
#include "vask/dblib_addr.h"
#include "vask/iplib_bucket.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/ttycmd.h"

namespace srvtest {

// One request as the server engine received it.
struct Received {
    std::vector<unsigned char> bytes;
    int mtu;
    int disallowSingleDelivery;
    int transport;
    int peerPort;
};

inline std::mutex receivedLock;
inline std::vector<Received> received;
// Set by a test that wants every request echoed back to its peer through the connection's
// send queue and send thread.
inline bool echoRequests = false;

inline int echo(ClnTblEntry* client, const unsigned char* packet, int length)
{
    const int cc = putStreamParams(client, packet, length, -1);
    if (cc != 0)
        return cc;
    TcpBucket* bucket = findBucket(client->socket, -1);
    if (bucket == nullptr)
        return 12;
    ReleaseSystemSemaphore(bucket->semaphore);
    ReleaseSystemMutex(hTcpBucketMutex);
    return 0;
}

inline int recordRequest(ClnTblEntry* client, unsigned char* packet, int length, int mtu)
{
    {
        std::lock_guard<std::mutex> lock(receivedLock);
        received.push_back({std::vector<unsigned char>(packet, packet + length), mtu, disallowSingleDelivery,
                            client->inetProtocol, inetPort(&client->address)});
    }
    if (echoRequests)
        return echo(client, packet, length);
    return 0;
}

inline std::vector<Received> requests()
{
    std::lock_guard<std::mutex> lock(receivedLock);
    return received;
}

inline sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline int boundPort(int sck)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(sck, reinterpret_cast<sockaddr*>(&address), &length);
    return inetPort(&address);
}

// A request of the given total length: a level-7 header and a counting payload.
inline std::vector<unsigned char> request(std::uint32_t total, std::size_t size = 0)
{
    std::vector<unsigned char> bytes(size != 0 ? size : total);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + total);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(total >> (8 * i));
    bytes[4] = 48;
    bytes[5] = bytes[6] = bytes[7] = 0;
    bytes[18] = 7;
    bytes[19] = 0;
    return bytes;
}

inline bool sendAll(int sck, const std::vector<unsigned char>& bytes, std::size_t from = 0, std::size_t to = 0)
{
    if (to == 0)
        to = bytes.size();
    return send(sck, bytes.data() + from, to - from, MSG_NOSIGNAL) == static_cast<ssize_t>(to - from);
}

// True when the peer's connection was closed by the server within the time.
inline bool closedByServer(int sck, int ms = 3000)
{
    pollfd entry{sck, POLLIN, 0};
    if (poll(&entry, 1, ms) != 1)
        return false;
    char byte;
    return recv(sck, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The message-table entries, newest first.
inline std::vector<MsgTblEntry> messages()
{
    std::vector<MsgTblEntry> entries(msgTableSize);
    int count = msgTableSize;
    GetMsgTable(entries.data(), &count);
    entries.resize(static_cast<std::size_t>(count));
    return entries;
}

// The code of the newest message with that text, or -1.
inline int messageCode(const std::string& text)
{
    for (const MsgTblEntry& m : messages())
        if (text == m.text)
            return m.code;
    return -1;
}

// The process's open descriptors, as /proc/self/fd lists them.
inline int openDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1;  // the listing's own
}

} // namespace srvtest

class ServerTransport : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        ASSERT_EQ(allocServerTables(), 0);
        SetRunAsServer();
        fixFecRepository();
        ASSERT_EQ(SetFecHome((home.string() + "/").c_str()), 0);
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
        SetAfInet(AF_INET);
        ClearMsgTable();
        std::snprintf(gFecName, sizeof gFecName, "SRVT%d", static_cast<int>(getpid()));
        offset = srvtest::freePortOffset();
        ASSERT_GT(offset, 0);
        gPortOffset = offset;
        savedHooks = vask::serverEngineHooks;
        vask::serverEngineHooks.getConsumerRequest = srvtest::recordRequest;
        srvtest::received.clear();
    }

    void TearDown() override
    {
        while (nTCPsck > 0)
            CloseConnectionSocket(tcpSckTbl[0].sck, tcpSckTbl[0].transport, -1);
        while (nDBGsck > 0)
            CloseConnectionSocket(dbgSckTbl[0].sck, transportDBGPIPE, -1);
        EXPECT_EQ(waitForTransportThreads(5000), 0);
        for (int fd : peers)
            close(fd);
        closeIPServer();
        gInitIPServicesDone = 0;  // the next test's server starts its transport again
        for (int i = ipcClnLstSize - 1; i >= 0; --i)
            close(IPCfds[i]);
        ipcClnLstSize = 0;
        gFecName[0] = '\0';  // a server refuses to close the pipe of its own name
        CloseIpcPipe(nullptr);
        while (nconsumers > 0)
            removeClientTableEntry(0);
        freeServerTables();
        vask::serverEngineHooks = savedHooks;
        srvtest::echoRequests = false;
        RuntimeDir::TearDown();
    }

    // Runs intake passes until the condition holds, at most ms milliseconds.
    template <typename Condition>
    bool pumpUntil(Condition condition, int ms = 3000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            timeval now{};
            gettimeofday(&now, nullptr);
            AcceptIP(&now);
        }
        return true;
    }

    void pumpFor(int ms)
    {
        pumpUntil([] { return false; }, ms);
    }

    int connectTo(int basePort)
    {
        const int sck = socket(AF_INET, SOCK_STREAM, 0);
        peers.push_back(sck);
        const sockaddr_in address = srvtest::loopback(basePort + offset);
        EXPECT_EQ(connect(sck, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return sck;
    }

    // A request connection that the server has accepted.
    int acceptedConnection()
    {
        const int before = nTCPsck;
        const int sck = connectTo(gtTCPPort);
        EXPECT_TRUE(pumpUntil([&] { return nTCPsck == before + 1; }));
        return sck;
    }

    std::string fecLog() const { return logText("fec.log"); }
    bool logged(const std::string& text) const { return fecLog().find(text) != std::string::npos; }

    int offset = 0;
    std::vector<int> peers;
    vask::ServerEngineHooks savedHooks{};
};

#endif
