// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The subscription pass, driven one pass at a time. What the client sends is read by the test
// front end, whose decoder is written apart from the library; whether the engine takes it in
// is shown against the engine test server program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "arrival_clocks.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "engine/test_server_program.h"
#include "vask/client_attach.h"
#include "client/client_attach_hooks.h"
#include "vask/client_contbl.h"
#include "vask/client_recv.h"
#include "vask/client_stop.h"
#include "client/client_subscribe.h"
#include "vask/clnip.h"
#include "vask/dblib_addr.h"
#include "vask/iplib_bucket.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"
#include "wire_peer.h"
#include "link_test_support.h"
#include "runtime/word_access.h"

namespace {

using Bytes = std::vector<unsigned char>;
using testfec::Record;

constexpr int single = 1, dataChange = 2, timer = 3;
constexpr int connectBit = 0x2000, waitBit = 0x4000;
constexpr int readAccess = 1, writeAccess = 2;
constexpr int int32 = 515;

using linktest::waitFor;

void ignoreCallback(int, int) {}

// A link's socket as the request pass sees it: a receive thread that loses the connection
// clears it under the table mutex.
int socketOf(int id)
{
    EXPECT_EQ(WaitForMutex(hLinkTblMutex, -1), 0);
    const int sck = conTblEntry(id)->socket;
    ReleaseSystemMutex(hLinkTblMutex);
    return sck;
}

// Each test runs in a process of its own: the client starts at the first attach and finds its
// servers on the test front end through the home files.
class Subscriptions : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
    }

    // The test's front end is gone by now, so the connections' receive threads end by
    // themselves; the globals thread ends once the client closes.
    void TearDown() override
    {
        linktest::stopClientReceivers();
        EXPECT_TRUE(waitFor([] { return gTransportThreads == 0; }));
        closeIPClients();
        rmvTcpClnSckList();
        gClientIsClosing = 0;
        freeConnectionTable();
        RuntimeDir::TearDown();
    }

    bool useHome(int offset, std::vector<testfec::Server> servers = {{"SRV", "CTX", "TSTEQM"}})
    {
        return testfec::useFecHome(home, "TESTFEC", offset, servers);
    }

    // A timer link of SRV in a home that also names `appended` servers SRV0... (modules EQM0...)
    // for a resolver thread to add to the address tables: the link's id, or -1.
    int attachBesideServersToAppend(const testfec::TestFec& fec, int appended)
    {
        std::vector<testfec::Server> servers{{"SRV", "CTX", "TSTEQM"}};
        for (int i = 0; i < appended; ++i)
            servers.push_back({"SRV" + std::to_string(i), "CTX", "EQM" + std::to_string(i)});
        return useHome(fec.offset(), servers) ? attach("/CTX/SRV/DEV", "PROP", timer) : -1;
    }

    // The engine test server program with property ECHO of count elements; the client finds
    // it through a home of its own (the program's home is the test's).
    std::unique_ptr<vasktest::ServerProgram> startServer(int count)
    {
        auto server = std::make_unique<vasktest::ServerProgram>(
            std::vector<std::string>{"--property", "ECHO:" + std::to_string(count) + ":515:3"});
        return server->leadClient(root / "client") ? std::move(server) : nullptr;
    }

    DTYPE& object(int count, int format = int32, void* data = nullptr)
    {
        if (data == nullptr) {
            buffers.emplace_back(static_cast<std::size_t>(count), 0);
            data = buffers.back().data();
        }
        objects.push_back(DTYPE{static_cast<std::uint32_t>(count), static_cast<std::int16_t>(format), 0, 0, 0, 0, "",
                                data});
        return objects.back();
    }

    int attach(const std::string& name, const char* property, int mode, DTYPE* input = nullptr,
               int access = readAccess, int interval = 1000)
    {
        return AttachLink(name.c_str(), property, &object(1), input, access, interval, ignoreCallback, mode);
    }

    // A TIMER link of one INT32 at the test's front end; *value is where its value lands.
    int timerLink(const std::string& property, const std::int32_t** value)
    {
        DTYPE& out = object(1);
        *value = buffers.back().data();
        return AttachLink("/CTX/SRV/DEV", property.c_str(), &out, nullptr, readAccess, 1000, ignoreCallback, timer);
    }

    std::deque<std::vector<std::int32_t>> buffers;
    std::deque<DTYPE> objects;
};

// 0, 1, 2, ... as the input of a write.
std::vector<std::int32_t> counting(int count)
{
    std::vector<std::int32_t> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        values[static_cast<std::size_t>(i)] = i;
    return values;
}

Bytes bytesOf(const std::vector<std::int32_t>& values)
{
    const auto* p = reinterpret_cast<const unsigned char*>(values.data());
    return Bytes(p, p + values.size() * 4);
}

TEST_F(Subscriptions, OneTimerLinkLeavesInOneDatagram)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec.offset()));
    const int id = attach("/CTX/SRV/DEV", "PROP", timer);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    EXPECT_EQ(e->linkStatus, 147);  // a fresh link waits for its first result

    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    const Record r = fec.records().at(0);
    EXPECT_EQ(r.transport, testfec::Transport::udp);
    ASSERT_EQ(r.raw.size(), 260u);
    ASSERT_TRUE(r.wellFormed);
    const wirepeer::Request& h = r.packet.header;
    EXPECT_EQ(h.totalSize, 260u);
    EXPECT_EQ(h.headerSize, 48u);
    EXPECT_EQ(Bytes(r.raw.begin() + 12, r.raw.begin() + 16), (Bytes{0x05, 0x02, 0x05, 0x00}));
    EXPECT_EQ(h.segments, 1);
    EXPECT_EQ(h.level, 7);
    EXPECT_EQ(h.pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(h.userName, std::string(gUserName));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.raw.data()) + 40, 8), "R5CLIENT");
    const wirepeer::SubRequest& s = r.packet.parts.at(0).sub;
    EXPECT_EQ(s.msgSize, 212);
    EXPECT_EQ(s.extSize, 0);
    EXPECT_EQ(s.id, id);
    EXPECT_EQ(s.mode, 3);
    EXPECT_EQ(s.interval, 1000);
    EXPECT_EQ(static_cast<std::uint32_t>(s.startTime), e->starttime);
    EXPECT_EQ(wirepeer::text(r.raw.data() + 48 + 32, 64), "PROP");
    EXPECT_EQ(wirepeer::text(r.raw.data() + 48 + 96, 64), "DEV");
    EXPECT_EQ(wirepeer::text(r.raw.data() + 48 + 160, 8), "TSTEQM");
    EXPECT_EQ(s.formatOut, 3);
    EXPECT_EQ(s.sizeOut, 1);
    EXPECT_EQ(s.numBlks, 1);
    EXPECT_EQ(s.blkNum, 1);

    // Sent: the heartbeat is 1 while the first result is pending; nothing more leaves.
    EXPECT_EQ(e->heartbeat, 1);
    EXPECT_EQ(e->counter, -1);
    EXPECT_NE(e->requestTime, 0u);
    checkSubscriptions(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fec.records().size(), 1u);

    // Marked again (as a time-out does), it leaves again with the next block id.
    const int firstBlockId = s.blkId;
    e->heartbeat = 0x3FFF;
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(2, 2000));
    EXPECT_EQ(fec.records().at(1).packet.parts.at(0).sub.blkId, (firstBlockId + 1) % 1000);

    // The front end the datagrams come from is known by its address and UDP port.
    SckAddr from{};
    const unsigned char loopback[4] = {127, 0, 0, 1};
    ip4adr(&from, loopback, testfec::udpPortBase + fec.offset());
    EXPECT_EQ(getIncomingFecIndex(&from, transportUDP), e->fecIdx);
    ip4adr(&from, loopback, testfec::udpPortBase + fec.offset() + 1);
    EXPECT_EQ(getIncomingFecIndex(&from, transportUDP), -1);
    EXPECT_EQ(getIncomingFecIndex(&from, transportTCP), -1);  // no link travels over TCP
    EXPECT_EQ(getIncomingFecIndex(nullptr, transportUDP), -1);
}

// A datagram to the client's consumer socket from a socket of the test's own.
void sendToConsumerSocket(const Bytes& packet)
{
    sockaddr_in to{};
    socklen_t length = sizeof to;
    ASSERT_EQ(getsockname(udpClnSck, reinterpret_cast<sockaddr*>(&to), &length), 0);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int sck = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sck, 0);
    EXPECT_EQ(sendto(sck, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
    close(sck);
    pollfd waiting{udpClnSck, POLLIN, 0};  // queued, not read
    ASSERT_EQ(poll(&waiting, 1, 2000), 1);
}

// A delivery of one INT32 under the link's id and start time, from the test's front end.
Bytes deliveryTo(int id, std::int32_t v)
{
    wirepeer::Delivery d;
    d.subId = static_cast<std::int16_t>(id);
    d.starttime = static_cast<std::int32_t>(conTblEntry(id)->starttime);
    d.dataFormat = int32 - 512;
    d.counter = 60;
    d.tvSec = static_cast<std::int32_t>(std::time(nullptr));
    d.sizeElements = 1;
    d.data = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), 0, 0};
    return wirepeer::response("TESTFEC", {d});
}

// A delivery under a new link's id and start time that reached the client's socket before the
// link's first request left (a process that had the port before asked for it, and the server
// still served it), and was read only after the request left (the reception was held: here,
// not run), is not the link's; one that comes after the request is.
TEST_F(Subscriptions, ADeliveryThatCameBeforeTheFirstRequestIsNotTakenThoughReadAfter)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.setSilent(true);
    ASSERT_TRUE(useHome(fec.offset()));
    std::int32_t value = 0;
    const int id = AttachLink("/CTX/SRV/DEV", "PROP", &object(1, int32, &value), nullptr, readAccess, 1000,
                              ignoreCallback, timer);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    const arrivaltest::KernelStampsOn stamping;
    ASSERT_TRUE(stamping.on);

    sendToConsumerSocket(deliveryTo(id, 666));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // stamped well before the request
    checkSubscriptions(0);  // the first request leaves
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    doIPConsumer();
    EXPECT_EQ(e->linkStatus, 147);  // still waiting for its first result
    EXPECT_EQ(value, 0);

    sendToConsumerSocket(deliveryTo(id, 42));
    doIPConsumer();
    EXPECT_EQ(e->linkStatus, 0);
    EXPECT_EQ(value, 42);
}

using arrivaltest::SteppedClocks;
constexpr long long ms = 1000000, s = 1000 * ms;

// A TIMER link's first value that came after its request is taken as it is read, whatever the
// time of day did between its arrival and its reading: stepped forward a little or far (an NTP
// step, a resume), or back.
TEST_F(Subscriptions, AFirstValueThatCameAfterTheRequestIsTakenThoughTheWallClockSteppedBeforeItsReading)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.setSilent(true);
    ASSERT_TRUE(useHome(fec.offset()));
    const arrivaltest::ClocksInstalled clocks;
    const long long steps[] = {5 * ms, 5 * s, -5 * ms, -5 * s};
    int sent = 0;
    for (const long long step : steps) {
        SCOPED_TRACE(step);
        SteppedClocks::reset();
        const std::int32_t* value = nullptr;
        const int id = timerLink("PROP" + std::to_string(sent), &value);
        ASSERT_GE(id, 0);
        checkSubscriptions(0);
        ASSERT_TRUE(fec.waitForRecords(static_cast<std::size_t>(++sent), 2000));
        sendToConsumerSocket(deliveryTo(id, 42));
        SteppedClocks::step(step);
        doIPConsumer();
        EXPECT_EQ(conTblEntry(id)->linkStatus, 0);
        EXPECT_EQ(*value, 42);
    }
}

// A delivery that reached the socket before the link's first request left is refused also when
// the time of day steps forward before it is read (or before the request leaves); the link's
// own answer after it is taken.
TEST_F(Subscriptions, ADeliveryThatCameBeforeTheFirstRequestIsRefusedThoughTheWallClockSteppedForward)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.setSilent(true);
    ASSERT_TRUE(useHome(fec.offset()));
    const arrivaltest::KernelStampsOn stamping;
    ASSERT_TRUE(stamping.on);
    const arrivaltest::ClocksInstalled clocks;
    struct Case {
        const char* name;
        long long step;
        bool beforeDeparture;
    };
    const Case cases[] = {{"no step", 0, false},
                          {"+5 ms before the reading", 5 * ms, false},
                          {"+5 s before the reading", 5 * s, false},
                          {"+5 s before the request left", 5 * s, true}};
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedClocks::reset();
        const std::int32_t* value = nullptr;
        const int id = timerLink("EARLY" + std::to_string(sent), &value);
        ASSERT_GE(id, 0);
        sendToConsumerSocket(deliveryTo(id, 666));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (c.beforeDeparture)
            SteppedClocks::step(c.step);
        checkSubscriptions(0);
        ASSERT_TRUE(fec.waitForRecords(static_cast<std::size_t>(++sent), 2000));
        if (!c.beforeDeparture)
            SteppedClocks::step(c.step);
        doIPConsumer();
        EXPECT_EQ(conTblEntry(id)->linkStatus, 147);
        EXPECT_EQ(*value, 0);

        SteppedClocks::reset();
        sendToConsumerSocket(deliveryTo(id, 42));
        doIPConsumer();
        EXPECT_EQ(conTblEntry(id)->linkStatus, 0);
        EXPECT_EQ(*value, 42);
    }
}

// The reading thread loses the processor between its two readings of the clocks. An answer
// that came after the request, stamped before its departure by a step back of the time of day
// between them, is taken however long the pause (the readings' order makes a pause look like
// the time of day going back); a delivery that came before the request is still refused
// through pauses of 50 us at the departure and at the judgement.
TEST_F(Subscriptions, APauseBetweenTheClockReadingsNeverRefusesAnAnswerThatCameAfterTheRequest)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.setSilent(true);
    ASSERT_TRUE(useHome(fec.offset()));
    const arrivaltest::KernelStampsOn stamping;
    ASSERT_TRUE(stamping.on);
    const arrivaltest::ClocksInstalled clocks;
    struct Case {
        long long back, pause;  // the step back between the departure and the arrival
    };
    const Case cases[] = {{50 * ms, 0}, {50 * ms, 50000}, {50 * ms, 200 * ms}, {ms / 2, 0}};
    int sent = 0;
    for (const auto [back, pause] : cases) {
        SCOPED_TRACE(std::to_string(back) + " back, pause " + std::to_string(pause));
        SteppedClocks::reset();
        const std::int32_t* value = nullptr;
        const int id = timerLink("LATE" + std::to_string(sent), &value);
        ASSERT_GE(id, 0);
        SteppedClocks::step(back);  // the request leaves ahead; back at 0 before its answer
        checkSubscriptions(0);
        ASSERT_TRUE(fec.waitForRecords(static_cast<std::size_t>(++sent), 2000));
        SteppedClocks::reset();
        sendToConsumerSocket(deliveryTo(id, 42));
        SteppedClocks::pauseNs = pause;
        doIPConsumer();
        SteppedClocks::pauseNs = 0;
        EXPECT_EQ(conTblEntry(id)->linkStatus, 0);
        EXPECT_EQ(*value, 42);
    }

    SteppedClocks::reset();
    const std::int32_t* value = nullptr;
    const int id = timerLink("EARLY", &value);
    ASSERT_GE(id, 0);
    sendToConsumerSocket(deliveryTo(id, 666));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SteppedClocks::pauseNs = 50000;
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(static_cast<std::size_t>(++sent), 2000));
    doIPConsumer();
    SteppedClocks::pauseNs = 0;
    EXPECT_EQ(conTblEntry(id)->linkStatus, 147);
    EXPECT_EQ(*value, 0);
}

// A first request whose packet could not be sent did not leave: until it leaves again, a
// delivery under the link's id and start time is not the link's; its answer after that is.
TEST_F(Subscriptions, ADeliveryAfterAFailedFirstSendIsNotTakenBeforeTheRequestLeaves)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.setSilent(true);
    ASSERT_TRUE(useHome(fec.offset()));
    std::int32_t value = 0;
    const int id = AttachLink("/CTX/SRV/DEV", "PROP", &object(1, int32, &value), nullptr, readAccess, 1000,
                              ignoreCallback, timer);
    ASSERT_GE(id, 0);
    const int loaded = vask::loadWord(ipLoaded);
    vask::storeWord(ipLoaded, 0);  // no address for the packet: the send fails
    checkSubscriptions(0);
    vask::storeWord(ipLoaded, loaded);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fec.records().empty());

    sendToConsumerSocket(deliveryTo(id, 666));
    doIPConsumer();
    EXPECT_EQ(conTblEntry(id)->linkStatus, 147);
    EXPECT_EQ(value, 0);

    // Marked again by the failure, it leaves at the next pass that begins at its front end.
    checkSubscriptions(0);
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    sendToConsumerSocket(deliveryTo(id, 42));
    doIPConsumer();
    EXPECT_EQ(conTblEntry(id)->linkStatus, 0);
    EXPECT_EQ(value, 42);
}

TEST_F(Subscriptions, LinksOfOneFrontEndShareAPacketButNeverDatagramsAndConnections)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec.offset()));
    const int a = attach("/CTX/SRV/DEV", "P1", dataChange);
    const int b = attach("/CTX/SRV/DEV", "P2", dataChange);
    const int c = attach("/CTX/SRV/DEV", "P3", dataChange);
    ASSERT_GE(a, 0);
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<Record> records = fec.records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].wellFormed);
    EXPECT_EQ(records[0].raw.size(), 48u + 3 * 212);
    EXPECT_EQ(records[0].packet.header.segments, 3);
    ASSERT_EQ(records[0].packet.parts.size(), 3u);
    EXPECT_EQ(records[0].packet.parts[0].sub.id, a);
    EXPECT_EQ(records[0].packet.parts[1].sub.id, b);
    EXPECT_EQ(records[0].packet.parts[2].sub.id, c);
    for (const auto& part : records[0].packet.parts)
        EXPECT_EQ(part.sub.mode, 2);

    // A connected link and a datagram link of one front end leave in packets of their own.
    fec.clearRecords();
    const int udp = attach("/CTX/SRV/DEV", "UDPPROP", timer);
    const int tcp = attach("/CTX/SRV/DEV", "TCPPROP", timer | connectBit);
    ASSERT_GE(tcp, 0);
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(2, 2000));
    records = fec.records();
    ASSERT_EQ(records.size(), 2u);
    int udpPackets = 0, tcpPackets = 0;
    for (const Record& r : records) {
        ASSERT_TRUE(r.wellFormed);
        ASSERT_EQ(r.packet.parts.size(), 1u);
        const bool overTcp = r.transport == testfec::Transport::tcp;
        EXPECT_EQ(r.packet.parts[0].sub.id, overTcp ? tcp : udp);
        (overTcp ? tcpPackets : udpPackets)++;
    }
    EXPECT_EQ(udpPackets, 1);
    EXPECT_EQ(tcpPackets, 1);
    // The connection is the front end's: a second connected link joins it.
    const ConTblEntry* first = conTblEntry(tcp);
    EXPECT_EQ(first->transport, transportTCP);
    const int sck = socketOf(tcp);
    ASSERT_GT(sck, 0);
    const int second = attach("/CTX/SRV/DEV", "TCPPROP2", timer | connectBit);
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(3, 2000));
    EXPECT_EQ(socketOf(second), sck);
    EXPECT_EQ(fec.records().at(2).transport, testfec::Transport::tcp);
    SckAddr from{};
    const unsigned char loopback[4] = {127, 0, 0, 1};
    ip4adr(&from, loopback, 40000);
    EXPECT_EQ(getIncomingFecIndex(&from, transportTCP), first->fecIdx);  // any port of the front end
}

std::vector<std::string> blackListed;
std::vector<std::pair<int, int>> notified;
void recordBlackList(const char* context, const char* server, const char* device, const char* property, int code)
{
    blackListed.push_back(std::string(context) + "/" + server + "/" + device + "[" + property + "]:" +
                          std::to_string(code));
}
void recordNotification(int id, int status) { notified.emplace_back(id, status); }

TEST_F(Subscriptions, UnresolvedFrontEndIsLookedUpOnceTheLinkTimedOut)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec.offset()));
    const vask::ClientAttachHooks saved = vask::clientAttachHooks;
    vask::clientAttachHooks.appendBlackList = recordBlackList;
    vask::clientAttachHooks.notifyClient = recordNotification;
    const int id = attach("/CTX/SRV/DEV", "PROP", timer);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    const int server = e->srvIdx;
    e->srvIdx = -1;  // no server address entry: not sendable

    checkSubscriptions(0);  // no time-out yet: left alone
    EXPECT_EQ(waitForAddressLookups(2000), 0);
    EXPECT_EQ(e->srvIdx, -1);
    e->timeouts = 1;
    checkSubscriptions(0);  // looked up by the look-up thread, sent at a pass after it
    ASSERT_EQ(waitForAddressLookups(2000), 0);
    EXPECT_EQ(e->srvIdx, server);
    EXPECT_EQ(e->heartbeat, 0x3FFF);
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(1, 2000));

    // A server that cannot be found any more is black-listed and its link notified.
    std::strcpy(e->expName, "GONE");
    e->srvIdx = -1;
    e->heartbeat = 0x3FFF;
    checkSubscriptions(0);
    ASSERT_EQ(waitForAddressLookups(2000), 0);
    vask::clientAttachHooks = saved;
    EXPECT_EQ(blackListed, (std::vector<std::string>{"CTX/GONE/DEV[PROP]:55"}));
    EXPECT_EQ(notified, (std::vector<std::pair<int, int>>{{id, -55}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fec.records().size(), 1u);
}

// A server resolving names appends to the address tables from a thread of its own while the
// client's pass reads them for its links. The resolver's progress is passed on through relaxed
// atomics, which order nothing: only the tables' own lock may order the pass's reads and the
// appends, so that a pass reading without it is reported by the race detector each run.
TEST_F(Subscriptions, PassReadsTheAddressTablesWhileAnotherThreadAppendsServers)
{
    constexpr int appended = 32;
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    const int id = attachBesideServersToAppend(fec, appended);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);

    // The two take turns: an append, a pass, the next append...
    std::vector<int> indexes(appended, -1);
    std::atomic<int> done{0}, passed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto await = [&](const std::atomic<int>& count, int atLeast) {
        while (count.load(std::memory_order_relaxed) < atLeast && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    };
    std::thread resolver([&] {
        for (int i = 0; i < appended; ++i) {
            const std::string name = "SRV" + std::to_string(i);
            locateExport(name.c_str(), "CTX", "DEV", &indexes[static_cast<std::size_t>(i)]);
            done.store(i + 1, std::memory_order_relaxed);
            await(passed, i + 1);
        }
    });
    for (int i = 0; i < appended; ++i) {
        await(done, i + 1);
        e->heartbeat = 0x3FFF;
        checkSubscriptions(0);
        passed.store(i + 1, std::memory_order_relaxed);
    }
    resolver.join();
    ASSERT_EQ(done.load(), appended);

    // Every server has an entry of its own, whole.
    for (int i = 0; i < appended; ++i) {
        SrvTblEntry entry{};
        ASSERT_TRUE(copyServerEntry(indexes[static_cast<std::size_t>(i)], &entry)) << i;
        EXPECT_EQ(std::string(entry.exportName), "SRV" + std::to_string(i));
        EXPECT_EQ(std::string(entry.eqpModule), "EQM" + std::to_string(i));
    }
    // The link's requests went on naming its own server's module.
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    for (const Record& r : fec.records()) {
        ASSERT_TRUE(r.wellFormed);
        EXPECT_EQ(r.packet.parts.at(0).sub.id, id);
        EXPECT_EQ(wirepeer::text(r.raw.data() + 48 + 160, 8), "TSTEQM");
    }
}

// A name query holds the address tables while its answer is due, which a pass may be the one to
// send: the pass does not wait for them but leaves its links marked for the next pass.
TEST_F(Subscriptions, PassLeavesItsLinksMarkedWhileTheAddressTablesAreHeld)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec.offset()));
    const int id = attach("/CTX/SRV/DEV", "PROP", timer);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);

    std::atomic<bool> held{false}, release{false};
    std::thread query([&] {
        held = WaitForMutex(hSrvTblMutex, -1) == 0;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ReleaseSystemMutex(hSrvTblMutex);
    });
    ASSERT_TRUE(waitFor([&] { return held.load(); }));
    checkSubscriptions(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fec.records().size(), 0u);
    EXPECT_EQ(e->heartbeat, 0x3FFF);
    release = true;
    query.join();

    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    EXPECT_EQ(fec.records().at(0).packet.parts.at(0).sub.id, id);
    EXPECT_EQ(e->heartbeat, 1);
}

// The same appends beside the reception: a front end answering a link's request with "no such
// element" has the reception read the link's server and front end for its log line. Only the
// tables' lock may order those reads and the appends (the progress is passed on relaxed).
TEST_F(Subscriptions, ReceptionReadsTheAddressTablesWhileAnotherThreadAppendsServers)
{
    constexpr int appended = 32;
    constexpr int nonexistentElement = 86;
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    const int id = attachBesideServersToAppend(fec, appended);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    checkSubscriptions(0);  // the request the answers answer
    ASSERT_TRUE(fec.waitForRecords(1, 2000));

    wirepeer::Delivery answer;
    answer.subId = id;
    answer.starttime = static_cast<std::int32_t>(e->starttime);
    answer.compCode = nonexistentElement;
    answer.dataFormat = int32 - 512;
    answer.tvSec = static_cast<std::int32_t>(std::time(nullptr) + 60);
    const Bytes packet = wirepeer::response("TESTFEC", {answer});

    std::vector<int> indexes(appended, -1);
    std::atomic<int> done{0};
    std::thread resolver([&] {
        for (int i = 0; i < appended; ++i) {
            const std::string name = "SRV" + std::to_string(i);
            locateExport(name.c_str(), "CTX", "DEV", &indexes[static_cast<std::size_t>(i)]);
            done.store(i + 1, std::memory_order_relaxed);
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < end) {
    }
    // At least one answer is taken in once the appends began, however fast they run.
    int fed = 0;
    do {
        e->timeouts = 0;  // each answer is the link's first: the one that is logged
        Bytes exact(packet);
        doProcessData(0, exact.data(), nullptr, transportUDP, nullptr, static_cast<int>(exact.size()));
        EXPECT_EQ(e->timeouts, 1);
        ++fed;
    } while (done.load(std::memory_order_relaxed) < appended && std::chrono::steady_clock::now() < end);
    resolver.join();

    for (int i = 0; i < appended; ++i) {
        SrvTblEntry entry{};
        ASSERT_TRUE(copyServerEntry(indexes[static_cast<std::size_t>(i)], &entry)) << i;
        EXPECT_EQ(std::string(entry.exportName), "SRV" + std::to_string(i));
        EXPECT_EQ(std::string(entry.eqpModule), "EQM" + std::to_string(i));
    }
    // The link, whose own server answered, stays with it.
    SrvTblEntry own{};
    ASSERT_TRUE(copyServerEntry(e->srvIdx, &own));
    EXPECT_EQ(std::string(own.exportName), "SRV");
    EXPECT_EQ(std::string(own.eqpModule), "TSTEQM");
}

// The blocks of a large input, each as the front end received it.
struct Blocks {
    std::vector<std::size_t> packetSizes;
    std::vector<wirepeer::RequestPart> parts;
    std::vector<unsigned> returnToCycle;
};

Blocks sendAllBlocks(testfec::TestFec& fec, int count)
{
    Blocks blocks;
    for (int pass = 0; pass < count; ++pass) {
        checkSubscriptions(0);
        blocks.returnToCycle.push_back(ReturnToClientCycle.load());
        if (!fec.waitForRecords(static_cast<std::size_t>(pass + 1), 2000))
            break;
        const Record r = fec.records().at(static_cast<std::size_t>(pass));
        blocks.packetSizes.push_back(r.raw.size());
        if (r.wellFormed && r.packet.parts.size() == 1)
            blocks.parts.push_back(r.packet.parts[0]);
    }
    return blocks;
}

Bytes joined(const Blocks& blocks)
{
    Bytes all;
    for (const auto& part : blocks.parts)
        all.insert(all.end(), part.data.begin(), part.data.end());
    return all;
}

TEST_F(Subscriptions, LargeInputLeavesOneBlockPerPass)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec.offset()));
    std::vector<std::int32_t> values = counting(750);  // 3000 bytes
    const int id = attach("/CTX/SRV/DEV", "WRITE", single, &object(750, int32, values.data()), writeAccess);
    ASSERT_GE(id, 0);
    EXPECT_EQ(conTblEntry(id)->mtu, 1212u);

    const Blocks blocks = sendAllBlocks(fec, 3);
    EXPECT_EQ(blocks.packetSizes, (std::vector<std::size_t>{1472, 1472, 836}));
    EXPECT_EQ(blocks.returnToCycle, (std::vector<unsigned>{2, 1, 0}));
    ASSERT_EQ(blocks.parts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const wirepeer::SubRequest& s = blocks.parts[static_cast<std::size_t>(i)].sub;
        EXPECT_EQ(s.numBlks, 3);
        EXPECT_EQ(s.blkNum, i + 1);
        EXPECT_EQ(s.blkId, blocks.parts[0].sub.blkId);  // one request, one block id
        EXPECT_EQ(s.extSize, 0);
        EXPECT_EQ(s.sizeIn, 750);
        EXPECT_EQ(s.mtu, 1212);
    }
    EXPECT_EQ(joined(blocks), bytesOf(values));
    // Complete: not sent again, and a new request would start at block 1.
    const ConTblEntry* e = conTblEntry(id);
    EXPECT_LT(e->heartbeat, 0x3FFF);
    EXPECT_EQ(e->blkNum, 1);
    EXPECT_EQ(e->blockOffset, 0u);
    EXPECT_EQ(e->bytesRemaining, 3000u);
}

// A device name longer than 64 characters: its tail (37 characters, 38 with the padding) rides
// in front of block 1's data only, and every block carries the same data bytes, the mtu less
// the tail rounded down to the element (1172): a server finds block n at 1172 x (n - 1).
TEST_F(Subscriptions, OnlyTheBlockCarryingTheDeviceNameTailCountsIt)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec.offset()));
    const std::string device(100, 'D');
    std::vector<std::int32_t> values = counting(750);
    const int id = attach("/CTX/SRV/" + device, "WRITE", single, &object(750, int32, values.data()), writeAccess);
    ASSERT_GE(id, 0);

    const Blocks blocks = sendAllBlocks(fec, 3);
    EXPECT_EQ(blocks.packetSizes, (std::vector<std::size_t>{1470, 1432, 916}));
    ASSERT_EQ(blocks.parts.size(), 3u);  // each packet parsed with its sizes as stated
    const wirepeer::RequestPart& first = blocks.parts[0];
    EXPECT_EQ(first.sub.extSize, 38);
    EXPECT_EQ(first.sub.msgSize, 212 + 38 + 1172);
    EXPECT_EQ(first.sub.device, device.substr(0, 63) + "&");
    EXPECT_EQ(std::string(first.tail.begin(), first.tail.begin() + 37), device.substr(63));
    EXPECT_EQ(first.tail[37], 0);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks.parts[i].sub.mtu, 1172) << i;
        EXPECT_EQ(blocks.parts[i].data.size(), i < 2 ? 1172u : 3000u - 2 * 1172u) << i;
        if (i == 0)
            continue;
        EXPECT_EQ(blocks.parts[i].sub.extSize, 0) << i;
        EXPECT_TRUE(blocks.parts[i].tail.empty()) << i;
        EXPECT_EQ(blocks.parts[i].sub.msgSize, static_cast<int>(212 + blocks.parts[i].data.size())) << i;
    }
    EXPECT_EQ(joined(blocks), bytesOf(values));

    // A renewed request cuts its first block alike.
    ConTblEntry* e = conTblEntry(id);
    EXPECT_EQ(e->blockSize, 1172u);
    e->heartbeat = 0x3FFF;
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(4, 2000));
    EXPECT_EQ(fec.records().at(3).raw.size(), 1470u);
}

TEST_F(Subscriptions, InputShorterThanTheDeviceNameTailTravelsWhole)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec.offset()));
    std::vector<std::int32_t> values = {7, 8, 9};
    const int id = attach("/CTX/SRV/" + std::string(100, 'E'), "WRITE", single, &object(3, int32, values.data()),
                          writeAccess);
    ASSERT_GE(id, 0);
    EXPECT_EQ(conTblEntry(id)->numBlks, 1);
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    const Record r = fec.records().at(0);
    ASSERT_TRUE(r.wellFormed);
    EXPECT_EQ(r.raw.size(), 48u + 212 + 38 + 12);
    EXPECT_EQ(r.packet.parts.at(0).data, bytesOf(values));
}

TEST_F(Subscriptions, WaitingAttachSendsItsRequest)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.setSilent(true);
    ASSERT_TRUE(useHome(fec.offset()));
    const int id = attach("/CTX/SRV/DEV", "PROP", timer | waitBit);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    EXPECT_EQ(fec.records().at(0).packet.parts.at(0).sub.id, id);
    EXPECT_EQ(conTblEntry(id)->linkStatus, 45);  // nothing takes the answer in yet
}

TEST_F(Subscriptions, ConnectedLinkFailsWhenItsServerIsGone)
{
    const auto server = startServer(1);
    ASSERT_NE(server, nullptr);
    const int id = attach("/TEST/TSTSRV/DEV1", "ECHO", timer | connectBit);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    checkSubscriptions(0);
    const int sck = socketOf(id);
    ASSERT_GT(sck, 0);
    EXPECT_EQ(e->transport, transportTCP);
    // The request arrived: the server's module is called for it.
    ASSERT_TRUE(waitFor([&] { return server->command("calls") != "0"; }));

    server->kill();
    // The connection's receive thread sees the close and forgets the connection.
    ASSERT_TRUE(waitFor([&] { return getTcpClnSck(sck, -1, -1) == nullptr; }));
    // Marked again as a time-out does, in a later second (one connection attempt a second).
    ASSERT_EQ(WaitForMutex(hLinkTblMutex, -1), 0);
    const std::uint32_t sent = e->requestTime;
    e->heartbeat = 0x3FFF;
    ReleaseSystemMutex(hLinkTblMutex);
    // On the library's own clock: time() may still show the stamp's previous second.
    ASSERT_TRUE(waitFor([&] { return static_cast<std::uint32_t>(vask::wallNow().tv_sec) > sent; }));

    checkSubscriptions(0);
    EXPECT_EQ(e->socket, 0);
    EXPECT_EQ(e->linkStatus, 109);
    EXPECT_EQ(e->needsNotification, -1);
    EXPECT_EQ(e->heartbeat, 1);
    EXPECT_EQ(lastLnkErr.load(), 109);
    EXPECT_STRNE(e->statusText, "");
    int lockedElsewhere = -1;
    std::thread other([&] {
        lockedElsewhere = WaitForMutex(hXferMutex, 0);
        if (lockedElsewhere == 0)
            ReleaseSystemMutex(hXferMutex);
    });
    other.join();
    EXPECT_EQ(lockedElsewhere, 0);
}

// A write cut into blocks, one per pass, reaches the engine's module whole: read back, the
// values are those written.
TEST_F(Subscriptions, LargeInputReachesTheServersModuleWhole)
{
    const auto server = startServer(750);
    ASSERT_NE(server, nullptr);
    std::vector<std::int32_t> values = counting(750);
    for (std::int32_t& v : values)
        v = v * 3 - 1000;
    const int id = attach("/TEST/TSTSRV/DEV1", "ECHO", single, &object(750, int32, values.data()), writeAccess);
    ASSERT_GE(id, 0);
    ASSERT_EQ(conTblEntry(id)->numBlks, 3);
    // Passes that send what is due and take in what arrived, until the link has its answer.
    const auto answered = [](int link) {
        return waitFor([link] {
            checkSubscriptions(0);
            doIPConsumer();
            return conTblEntry(link)->linkStatus != 147;
        });
    };
    ASSERT_TRUE(answered(id));
    EXPECT_EQ(conTblEntry(id)->linkStatus, 0);
    EXPECT_EQ(server->command("calls"), "1");

    std::vector<std::int32_t> read(750, 0);
    DTYPE& output = object(750, int32, read.data());
    const int reader =
        AttachLink("/TEST/TSTSRV/DEV1", "ECHO", &output, nullptr, readAccess, 1000, ignoreCallback, single);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(answered(reader));
    EXPECT_EQ(conTblEntry(reader)->linkStatus, 0);
    EXPECT_EQ(read, values);
}

// The central logger's record as it arrived.
struct LogRecord {
    std::string context, tag, logger, text;
    std::int32_t priority, status;
    double timeSent, timeLogged;
};
LogRecord readLogRecord(const Bytes& b)
{
    LogRecord r;
    r.context = wirepeer::text(b.data(), 32);
    r.tag = wirepeer::text(b.data() + 32, 32);
    r.logger = wirepeer::text(b.data() + 64, 32);
    r.text = wirepeer::text(b.data() + 96, 256);
    r.priority = static_cast<std::int32_t>(wirepeer::get32(b.data() + 352));
    r.status = static_cast<std::int32_t>(wirepeer::get32(b.data() + 356));
    std::memcpy(&r.timeSent, b.data() + 360, 8);
    std::memcpy(&r.timeLogged, b.data() + 368, 8);
    return r;
}

TEST_F(Subscriptions, CentralLogEntryIsWrittenToTheLogger)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec.offset(), {{"SRV", "CTX", "TSTEQM"}, {"CLOG", "SITE", "CLGEQM"}}));
    EXPECT_EQ(clslog("CTX", "FAILOVER", "tester", 2, 3, "%s is taking over", "SRV"), 0);
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(fec.records().size(), 1u);
    const Record r = fec.records().at(0);
    ASSERT_TRUE(r.wellFormed);
    const wirepeer::RequestPart& part = r.packet.parts.at(0);
    EXPECT_EQ(part.sub.device, "Logger");
    EXPECT_EQ(part.sub.property, "NewEntry");
    EXPECT_EQ(part.sub.eqm, "CLGEQM");
    EXPECT_EQ(part.sub.mode, single);
    EXPECT_EQ(part.sub.access, writeAccess);
    EXPECT_EQ(part.sub.formatIn, 519 % 256);
    EXPECT_EQ(part.sub.tagIn, "CLOG");
    EXPECT_EQ(part.sub.sizeIn, 376);  // a structure travels sized in bytes
    EXPECT_EQ(part.sub.interval, 500);
    ASSERT_EQ(part.data.size(), 376u);
    const LogRecord entry = readLogRecord(part.data);
    EXPECT_EQ(entry.context, "CTX");
    EXPECT_EQ(entry.tag, "FAILOVER");
    EXPECT_EQ(entry.logger, "tester");
    EXPECT_EQ(entry.text, "SRV is taking over");
    EXPECT_EQ(entry.priority, 2);
    EXPECT_EQ(entry.status, 3);
    EXPECT_GT(entry.timeSent, 1.6e9);
    EXPECT_EQ(entry.timeLogged, 0.0);

    // Without names the defaults stand in.
    EXPECT_EQ(clslog(nullptr, "", nullptr, 0, 0, "plain"), 0);
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(2, 2000));
    const LogRecord defaults = readLogRecord(fec.records().at(1).packet.parts.at(0).data);
    EXPECT_EQ(defaults.context, "UNKNOWN");
    EXPECT_EQ(defaults.tag, "UNKNOWN");
    EXPECT_EQ(defaults.logger, std::string(GetSystemUserName()).substr(0, 32));
}

TEST_F(Subscriptions, UnknownCentralLoggerFailsOnceAndForAll)
{
    testfec::TestFec fec;
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(useHome(fec.offset()));
    ASSERT_GE(attach("/CTX/SRV/DEV", "PROP", timer), 0);
    EXPECT_EQ(clslog("CTX", "TAG", "tester", 1, 1, "first"), 55);
    const int links = nConnectionTableEntries;
    EXPECT_EQ(clslog("CTX", "TAG", "tester", 1, 1, "second"), 55);
    EXPECT_EQ(nConnectionTableEntries, links);  // no attach tried
    checkSubscriptions(0);
    ASSERT_TRUE(fec.waitForRecords(1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fec.records().size(), 1u);  // the timer link's request only
}

} // namespace
