// Runs in a network namespace of its own (see netns-run.sh): the client transport against
// loopback peers: TCP and STREAM connections with their receive threads, the globals and
// multicast receivers and the consumer socket's receive loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/clnip.h"
#include "vask/syslib_modes.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/transport_hooks.h"
#include "wire_peer.h"
#include "link_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

struct Received {
    int length;
    Bytes data;
    int transport;
    std::string label;
    int port;
};

// What the hooks received; they run on the receive threads.
struct Recorder {
    std::mutex lock;
    std::vector<Received> packets;
    std::vector<Received> globals;

    std::size_t packetCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return packets.size();
    }
    std::size_t globalsCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        return globals.size();
    }
} recorder;

int recordPacket(int length, unsigned char* data, SckAddr* from, int transport, const char* label, int received)
{
    std::lock_guard<std::mutex> hold(recorder.lock);
    recorder.packets.push_back({length, Bytes(data, data + received), transport, label ? label : "", inetPort(from)});
    return received;
}

void recordGlobals(SckAddr* from, unsigned char* packet, int received)
{
    std::lock_guard<std::mutex> hold(recorder.lock);
    recorder.globals.push_back({0, Bytes(packet, packet + received), 0, "", inetPort(from)});
}

bool waitFor(const std::function<bool()>& done, int ms = 5000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int portOf(int socket)
{
    SckAddr address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return inetPort(&address);
}

// A loopback socket bound to a port the system chose.
int boundSocket(int type)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in address = loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return s;
}

int freePort(int type)
{
    const int s = boundSocket(type);
    const int port = portOf(s);
    close(s);
    return port;
}

Bytes reply(int dataBytes, unsigned char fill)
{
    wirepeer::Delivery d;
    d.data.assign(static_cast<std::size_t>(dataBytes), fill);
    return wirepeer::response("TESTFEC", {d});
}

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

class ClientTransport : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        saved = vask::transportHooks;
        vask::transportHooks.processData = recordPacket;
        vask::transportHooks.globalUpdate = recordGlobals;
        recorder.packets.clear();
        recorder.globals.clear();
        ipLoaded = -1;
        gListenForGlobals = 0;
        ASSERT_EQ(assignAddressTables(16), 0);
        FecTblEntry& fec = FecTbl[0];
        std::strcpy(fec.fecName, "TESTFEC");
        inet_pton(AF_INET, "127.0.0.1", fec.inAddr);
        std::strcpy(fec.ipAddr, "127.0.0.1");
        fec.transport = transportTCP | transportUDP | transportSTREAM;
        fec.protocolLevel = 7;
        numFecTblEntries = 1;
        ASSERT_EQ(createConnectionTable(), 0);
    }

    void TearDown() override
    {
        linktest::stopClientReceivers();
        EXPECT_TRUE(waitFor([] { return gTransportThreads == 0; }, 3000));
        closeIPClients();
        rmvTcpClnSckList();
        gClientIsClosing = 0;
        gInitIPClientDone = 0;
        for (int fd : opened)
            close(fd);
        freeConnectionTable();
        freeAddressTables();
        vask::transportHooks = saved;
        RuntimeDir::TearDown();
    }

    ConTblEntry* link(int id, int mode = vask::transfer::timer)
    {
        EXPECT_EQ(assignConTblMemory(id), 0);
        if (nConnectionTableEntries <= id)
            nConnectionTableEntries = id + 1;
        ConTblEntry* entry = conTblEntry(id);
        std::strcpy(entry->context, "TEST");
        std::strcpy(entry->expName, "SERVER");
        std::snprintf(entry->devName, sizeof entry->devName, "DEVICE%d", id);
        std::strcpy(entry->prpName, "PROPERTY");
        entry->fecIdx = 0;
        entry->mode = static_cast<std::uint16_t>(mode);
        entry->transport = transportTCP;
        return entry;
    }

    int keep(int fd)
    {
        opened.push_back(fd);
        return fd;
    }

    // A listener on loopback; its port.
    int listener()
    {
        listening = keep(boundSocket(SOCK_STREAM));
        EXPECT_EQ(listen(listening, 4), 0);
        return portOf(listening);
    }

    int acceptPeer() { return keep(accept(listening, nullptr, nullptr)); }

    void sendInChunks(int fd, const Bytes& bytes, std::size_t chunk)
    {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::size_t n = std::min(chunk, bytes.size() - at);
            ASSERT_EQ(send(fd, bytes.data() + at, n, 0), static_cast<ssize_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool bucketGone(int sck) { return findBucket(sck, 0) == nullptr; }

    vask::TransportHooks saved{};
    std::vector<int> opened;
    int listening = -1;
};

TEST_F(ClientTransport, ConnectingToAClosedPortGivesUpAfter200MsAndToAListenerRecordsTheSocket)
{
    ConTblEntry* entry = link(1);
    const auto start = Clock::now();
    EXPECT_EQ(connectTCP(entry, freePort(SOCK_STREAM), transportTCP), 98);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(entry->socket, 0);
    EXPECT_EQ(tcpClnSckTbl, nullptr);

    ASSERT_EQ(connectTCP(entry, listener(), transportTCP), 0);
    const int sck = entry->socket;
    ASSERT_GT(sck, 0);
    ASSERT_NE(tcpClnSckTbl, nullptr);
    EXPECT_EQ(tcpClnSckTbl->sck, sck);
    EXPECT_EQ(tcpClnSckTbl->fecIdx, 0);
    EXPECT_EQ(tcpClnSckTbl->transport, transportTCP);
    EXPECT_EQ(tcpClnSckTbl->next, nullptr);
    EXPECT_EQ(connectTCP(nullptr, 1, transportTCP), 12);

    closeIPConnectionToFec(0, sck);
    EXPECT_FALSE(isOpen(sck));
    EXPECT_EQ(tcpClnSckTbl, nullptr);
}

TEST_F(ClientTransport, TcpRepliesArriveWholeAndABadHeaderClosesTheConnectionOnTheNextPass)
{
    ConTblEntry* entry = link(1);
    ASSERT_EQ(connectTCP(entry, listener(), transportTCP), 0);
    const int sck = entry->socket;
    const int peer = acceptPeer();
    ASSERT_NE(getBucket(sck, 16384 + 1000, 16384, transportTCP, 7, 1), nullptr);
    const Bytes a = reply(10, 1), b = reply(3000, 2), c = reply(0, 3);
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    sendInChunks(peer, all, 7);
    ASSERT_TRUE(waitFor([] { return recorder.packetCount() == 3; }));
    EXPECT_EQ(recorder.packets[0].data, a);
    EXPECT_EQ(recorder.packets[1].data, b);
    EXPECT_EQ(recorder.packets[2].data, c);
    EXPECT_EQ(recorder.packets[1].transport, transportTCP);
    EXPECT_EQ(recorder.packets[1].port, portOf(listening));

    Bytes wrongLevel = a;
    wirepeer::put32(wrongLevel, 0, 6);
    sendInChunks(peer, wrongLevel, wrongLevel.size());
    ASSERT_TRUE(waitFor([&] {
        TcpBucket* bucket = findBucket(sck, -1);
        const bool flagged = bucket != nullptr && bucket->closeFlag != 0;
        if (bucket != nullptr)
            ReleaseSystemMutex(hTcpBucketMutex);
        return flagged;
    }));
    // No server sockets and no consumer socket: the pass still closes the flagged connection.
    doIPConsumer();
    char scrap[16];
    EXPECT_EQ(recv(peer, scrap, sizeof scrap, 0), 0);
    EXPECT_TRUE(waitFor([&] { return bucketGone(sck) && gTransportThreads == 0; }));
    EXPECT_EQ(entry->socket, 0);
    EXPECT_EQ(tcpClnSckTbl, nullptr);
    EXPECT_EQ(recorder.packetCount(), 3u);
}

TEST_F(ClientTransport, APeerClosingAStreamConnectionFailsItsLinksAndFreesTheBucket)
{
    ConTblEntry* single = link(1, vask::transfer::single);
    ConTblEntry* timer = link(2, vask::transfer::timer | vask::transfer::stream);
    ASSERT_EQ(connectTCP(single, listener(), transportSTREAM), 0);
    const int sck = single->socket;
    timer->socket = sck;
    timer->transport = transportSTREAM;
    const int peer = acceptPeer();
    ASSERT_NE(getBucket(sck, 100, 16384, transportSTREAM, 7, 1), nullptr);
    ASSERT_NE(recvStreamCreateThread(sck, 0), 0u);

    const Bytes big = reply(40000, 5);
    sendInChunks(peer, big, 5000);
    ASSERT_TRUE(waitFor([] { return recorder.packetCount() == 1; }));
    EXPECT_EQ(recorder.packets[0].data, big);
    EXPECT_EQ(recorder.packets[0].length, static_cast<int>(big.size()));

    shutdown(peer, SHUT_RDWR);
    ASSERT_TRUE(waitFor([&] { return bucketGone(sck) && gTransportThreads == 0; }));
    EXPECT_EQ(single->linkStatus, 28);
    EXPECT_EQ(single->needsNotification, -1);
    EXPECT_EQ(single->mode, vask::transfer::cancel);
    EXPECT_EQ(timer->linkStatus, 28);
    EXPECT_EQ(timer->needsNotification, 0);
    EXPECT_EQ(timer->mode, vask::transfer::timer | vask::transfer::stream);
    EXPECT_EQ(single->socket, 0);
    EXPECT_EQ(timer->socket, 0);
    EXPECT_EQ(tcpClnSckTbl, nullptr);
    EXPECT_NE(logText("fec.log").find("STREAM connection to /TEST/SERVER/DEVICE2[PROPERTY] terminated"),
              std::string::npos);
}

TEST_F(ClientTransport, AOneByteZeroOnTheGlobalsSocketIsAStopSignalAndNeverAnUpdate)
{
    const int port = freePort(SOCK_DGRAM);
    ASSERT_EQ(SetGCastPort(port), 0);
    ASSERT_EQ(ListenForIPNetGlobals(), 0);
    ASSERT_GT(glbClnSck, 0);
    ASSERT_NE(hGlbThread, 0u);
    EXPECT_EQ(ListenForIPNetGlobals(), 0);  // already listening

    const int sender = keep(boundSocket(SOCK_DGRAM));
    const sockaddr_in to = loopback(port);
    for (unsigned char value : {0, 1}) {
        ASSERT_EQ(sendto(sender, &value, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(waitFor([] { return recorder.globalsCount() == 1; }));
    EXPECT_EQ(recorder.globals[0].data, Bytes{1});
    EXPECT_EQ(recorder.globals[0].port, portOf(sender));

    // The shut-down wakes the receiver from its own socket; here the destination is loopback.
    sckadr_in(&tGCastSckAddr, FecTbl[0].inAddr, port, AF_INET);
    gClientIsClosing = -1;
    stopGlobalsThread(glbClnSck);
    EXPECT_EQ(WaitForThreadTerminationEx(hGlbThread, 2000), 0);
    hGlbThread = 0;
    EXPECT_EQ(glbRecvThreadActive, 0);
    EXPECT_EQ(recorder.globalsCount(), 1u);
    EXPECT_EQ(recorder.packetCount(), 0u);
}

// The voluntary context switches (wake-ups) of this process's thread of that name; -1 while
// there is none.
long wakeUpsOf(const std::string& name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    long result = -1;
    while (const dirent* entry = readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string comms;
        if (entry->d_name[0] == '.' || !std::getline(comm, comms) || comms != name)
            continue;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                result = std::stol(line.substr(line.find(':') + 1));
    }
    closedir(tasks);
    return result;
}

TEST_F(ClientTransport, TheGlobalsAndMulticastReceiversSleepUntilADatagramOrTheClose)
{
    struct Receiver {
        const char* name;
        int (*setPort)(int);
        int (*listen)();
        pthread_t* thread;
        std::size_t (Recorder::*count)();
    };
    for (const Receiver& r : {Receiver{"RcvGlb", SetGCastPort, ListenForIPNetGlobals, &hGlbThread, &Recorder::globalsCount},
                              Receiver{"RcvMcast", SetMCastPort, ListenForIPMulticasts, &hMcstThread,
                                       &Recorder::packetCount}}) {
        SCOPED_TRACE(r.name);
        const int port = freePort(SOCK_DGRAM);
        ASSERT_EQ(r.setPort(port), 0);
        ASSERT_EQ(r.listen(), 0);
        ASSERT_NE(*r.thread, 0u);
        ASSERT_TRUE(waitFor([&] { return wakeUpsOf(r.name) >= 0; }));
        // Polling for the closing flag every 10 ms, it would wake about 30 times.
        const long before = wakeUpsOf(r.name);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LE(wakeUpsOf(r.name) - before, 2);

        const std::size_t received = (recorder.*r.count)();
        const int sender = keep(boundSocket(SOCK_DGRAM));
        const sockaddr_in to = loopback(port);
        ASSERT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 5);
        EXPECT_TRUE(waitFor([&] { return (recorder.*r.count)() == received + 1; }));

        // The close alone ends it, without the datagram that the client stop sends as well.
        gClientIsClosing = -1;
        EXPECT_EQ(WaitForThreadTerminationEx(*r.thread, 2000), 0);
        *r.thread = 0;
        gClientIsClosing = 0;
    }
}

TEST_F(ClientTransport, MulticastDatagramsAreHandedOnTaggedMcast)
{
    const int port = freePort(SOCK_DGRAM);
    ASSERT_EQ(SetMCastPort(port), 0);
    ASSERT_EQ(ListenForIPMulticasts(), 0);
    ASSERT_GT(mcastClnSck, 0);
    const int sender = keep(boundSocket(SOCK_DGRAM));
    const sockaddr_in to = loopback(port);
    ASSERT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 5);
    ASSERT_TRUE(waitFor([] { return recorder.packetCount() == 1; }));
    EXPECT_EQ(recorder.packets[0].label, "MCAST");
    EXPECT_EQ(recorder.packets[0].transport, transportUDP);
    EXPECT_EQ(recorder.packets[0].data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(recorder.packets[0].length, 0);
}

TEST_F(ClientTransport, TheReceiveLoopHonoursTheBurstLimitAndAsksForAnotherPass)
{
    ASSERT_EQ(initIPClient(0), 0);
    ASSERT_GT(udpClnSck, 0);
    const int sender = keep(boundSocket(SOCK_DGRAM));
    const sockaddr_in to = loopback(portOf(udpClnSck));
    for (unsigned char i = 0; i < 5; ++i)
        ASSERT_EQ(sendto(sender, &i, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    pollfd ready{udpClnSck, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 1000), 1);
    gClientBurstLimit = 3;
    ReturnToClientCycle = 0;
    doIPConsumer();
    EXPECT_EQ(recorder.packetCount(), 3u);
    EXPECT_EQ(ReturnToClientCycle, 1u);
    EXPECT_EQ(gWaitingOnSelect, 0);
    doIPConsumer();
    ASSERT_EQ(recorder.packetCount(), 5u);
    for (unsigned char i = 0; i < 5; ++i) {
        EXPECT_EQ(recorder.packets[i].data, Bytes{i});
        EXPECT_EQ(recorder.packets[i].transport, transportUDP);
        EXPECT_EQ(recorder.packets[i].label, "");
        EXPECT_EQ(recorder.packets[i].port, portOf(sender));
    }
    char senderText[64];
    copySenderAddress(senderText, sizeof senderText);
    EXPECT_STREQ(senderText, "127.0.0.1");
    doIPConsumer();  // nothing left: the wait runs out
    EXPECT_EQ(ReturnToClientCycle, 0u);
    gClientBurstLimit = 1000;
}

// The sender of each packet taken in is noted by whoever takes it in: the receive loop from a
// datagram socket of its own while a caller takes its answers from the consumer socket. Both
// note it under one lock, and the text is always a whole address.
TEST_F(ClientTransport, TheLoopAndACallerNoteTheirSendersUnderOneLock)
{
    ASSERT_EQ(initIPClient(0), 0);
    ASSERT_GT(udpClnSck, 0);
    int other = keep(boundSocket(SOCK_DGRAM));
    const int sender = keep(boundSocket(SOCK_DGRAM));
    constexpr int datagrams = 32;
    const sockaddr_in toConsumer = loopback(portOf(udpClnSck)), toOther = loopback(portOf(other));
    for (int i = 0; i < datagrams; ++i) {
        const unsigned char byte = static_cast<unsigned char>(i);
        ASSERT_EQ(sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&toConsumer), sizeof toConsumer), 1);
        ASSERT_EQ(sendto(sender, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&toOther), sizeof toOther), 1);
    }
    std::thread loop([&] {
        for (int taken = 0; taken < datagrams;) {
            pollfd entry{other, POLLIN, 0};
            if (poll(&entry, 1, 1000) != 1)
                break;
            recvIpData(&entry, &other, transportUDP);
            ++taken;
        }
    });
    ASSERT_TRUE(takeConsumerSocket());
    unsigned char buffer[16];
    SckAddr from{};
    int caller = 0;
    while (caller < datagrams && pollConsumerSocket(1000) == 1)
        if (readConsumerSocket(buffer, sizeof buffer, &from, true) == 1)
            ++caller;
    returnConsumerSocket();
    loop.join();
    EXPECT_EQ(caller, datagrams);
    EXPECT_EQ(recorder.packetCount(), static_cast<std::size_t>(datagrams));
    char senderText[64];
    copySenderAddress(senderText, sizeof senderText);
    EXPECT_STREQ(senderText, "127.0.0.1");
}

TEST_F(ClientTransport, ClosingTheClientsClosesASharedSocketOnceAndClearsEveryLink)
{
    ConTblEntry* first = link(1);
    ConTblEntry* second = link(2);
    ConTblEntry* other = link(3);
    ConTblEntry* none = link(4);
    ASSERT_EQ(connectTCP(first, listener(), transportTCP), 0);
    const int shared = first->socket;
    second->socket = shared;
    const int sharedPeer = acceptPeer();
    ASSERT_EQ(connectTCP(other, portOf(listening), transportTCP), 0);
    const int own = other->socket;
    ASSERT_EQ(initIPClient(0), 0);
    const int consumer = udpClnSck;

    closeIPClients();
    for (ConTblEntry* entry : {first, second, other, none})
        EXPECT_EQ(entry->socket, 0);
    EXPECT_FALSE(isOpen(shared));
    EXPECT_FALSE(isOpen(own));
    EXPECT_FALSE(isOpen(consumer));
    EXPECT_EQ(udpClnSck, 0);
    char scrap[4];
    EXPECT_EQ(recv(sharedPeer, scrap, sizeof scrap, 0), 0);
    const std::string log = logText("fec.log");
    for (const char* device : {"DEVICE1", "DEVICE2", "DEVICE3", "DEVICE4"})
        EXPECT_NE(log.find(std::string("TCP link to /TEST/SERVER/") + device + "[PROPERTY] terminated"), std::string::npos)
            << device << log;
}

} // namespace
