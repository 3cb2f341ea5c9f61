// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The test front end on the wire, seen by raw clients written here with plain sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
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
#include "test_fec.h"
#include "test_fec_home.h"
#include "test_fec_process.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/dblib_addr.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "wire_peer.h"
#include "vask_peer_programs.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using testfec::TestFec;
using testfec::Value;
using testfec::int32Row;

// Mode numbers that part() puts into a sub-request; cancel is sent with the id of the subscription
// it is to end.
constexpr int single = 1, datachange = 2, timer = 3, cancel = 0;

// Each value takes four bytes through put32. The cast keeps the bit pattern of a negative value,
// so -22 is written as 0xFFFFFFEA, and expected data can be compared byte for byte with what came
// off the wire.
Bytes int32s(const std::vector<std::int32_t>& values)
{
    Bytes b(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
        wirepeer::put32(b, i * 4, static_cast<std::uint32_t>(values[i]));
    return b;
}

// The start time is derived from the id, 0x65000000 + 5 giving 0x65000005 for id 5. The tests
// expect both back in each delivery, so an answer that mixes up two links is noticed. It also
// makes a later part() with the same id, such as a cancel, carry the same start time as the
// subscription.
wirepeer::RequestPart part(int id, int mode, const std::string& property, int sizeOut, int mtu = 1384, int interval = 1000)
{
    wirepeer::RequestPart p;
    p.sub.id = id;
    p.sub.mode = mode;
    p.sub.startTime = 0x65000000 + id;
    p.sub.property = property;
    p.sub.device = "DEV";
    p.sub.eqm = "TSTEQM";
    p.sub.formatOut = 3;
    p.sub.sizeOut = sizeOut;
    p.sub.mtu = mtu;
    p.sub.interval = interval;
    p.sub.numBlks = p.sub.blkNum = 1;
    return p;
}

// Packs the parts behind one header into a single packet, so several links can be asked for in one
// go. The process id and user type set here are looked up again in the front end's records.
Bytes request(const std::vector<wirepeer::RequestPart>& parts)
{
    wirepeer::Request header{};
    header.pid = static_cast<std::uint32_t>(getpid());
    header.version = 0x00050205;
    header.userName = "tester";
    header.userType = "R5CLIENT";
    return wirepeer::encodeRequest(header, parts);
}

// Address and port have to be in network byte order, hence htonl and htons.
sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// A raw client on one socket: UDP datagrams, or a TCP or STREAM connection whose responses it
// frames by their total size.
class RawClient {
public:
    // A failed connect only leaves connected_ false, so a test must check connected() before it
    // sends. A UDP client is not connected at all: send() addresses each datagram itself, and
    // connected() stays false for it.
    explicit RawClient(int port, bool connection = false) : port_(port), connection_(connection)
    {
        socket_ = ::socket(AF_INET, connection ? SOCK_STREAM : SOCK_DGRAM, 0);
        const sockaddr_in to = loopback(port);
        if (connection)
            connected_ = connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawClient() { close(socket_); }
    // The destructor closes the descriptor, so a copy would lead to closing it twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    // ASSERT_EQ returns from this method only; the failure is recorded, but the calling test runs
    // on to its next statement.
    void send(const Bytes& b) const
    {
        if (connection_) {
            // Without MSG_NOSIGNAL, writing to a connection that the peer has closed would raise
            // SIGPIPE and end the whole test program; with it the send returns -1 and the
            // assertion reports that. A partial write fails the assertion as well.
            ASSERT_EQ(::send(socket_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
        } else {
            const sockaddr_in to = loopback(port_);
            ASSERT_EQ(sendto(socket_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(b.size()));
        }
    }

    // The next response within `timeoutMs`; false on time-out, a closed connection or a
    // malformed response (`malformed` tells which).
    bool receive(wirepeer::ResponsePacket& out, int timeoutMs = 2000)
    {
        // Reset on each call, so that after a false result it speaks of this call and not of an
        // earlier one.
        malformed = false;
        Bytes packet;
        if (!(connection_ ? frame(packet, timeoutMs) : datagram(packet, timeoutMs)))
            return false;
        // Set before parsing, so the size is known for a malformed response too.
        lastSize = packet.size();
        malformed = !wirepeer::parseResponse(packet.data(), packet.size(), out);
        return !malformed;
    }

    // Whether the peer closed the connection within `timeoutMs`.
    bool closedByPeer(int timeoutMs)
    {
        Bytes ignored;
        // A time-out leaves ended_ false, so silence does not pass for a close. A complete
        // response that is still waiting makes frame() succeed and the result false, so the
        // answers expected on the connection have to be read before this is asked.
        return !frame(ignored, timeoutMs) && ended_;
    }

    bool malformed = false;
    std::size_t lastSize = 0;

private:
    // poll also reports a hang-up as an event, so a closed connection counts as ready and the recv
    // that follows sees the end. A time-out of 0 looks once without waiting.
    bool wait(int timeoutMs) const
    {
        pollfd p{socket_, POLLIN, 0};
        return poll(&p, 1, timeoutMs) > 0;
    }

    bool datagram(Bytes& packet, int timeoutMs) const
    {
        if (!wait(timeoutMs))
            return false;
        // More than a UDP datagram can hold, so that recv never cuts one short; the buffer shrinks
        // to the received size below.
        packet.resize(65536);
        const ssize_t n = recv(socket_, packet.data(), packet.size(), 0);
        if (n <= 0)
            return false;
        packet.resize(static_cast<std::size_t>(n));
        return true;
    }

    // Collects bytes until one whole response is in buffer_, then cuts it off the front. TCP keeps
    // no message borders: one recv may bring half a response or several. With 250 bytes buffered
    // and a total of 100, the first 100 are returned and 150 stay for the next call, which may
    // then need no recv at all. After a time-out the partial response stays buffered too.
    bool frame(Bytes& packet, int timeoutMs)
    {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // The total size stands at byte 4 of the header, so it may be read only once the header is
        // complete; the order of the two conditions sees to that.
        while (buffer_.size() < wirepeer::responseHeaderBytes || buffer_.size() < wirepeer::get32(buffer_.data() + 4)) {
            // The time left is worked out anew for each read, so the limit covers the whole
            // response and not each piece. With a time-out of 0 only a response already buffered
            // can be returned, so reading with 0 suits datagram clients only.
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0 || !wait(left))
                return false;
            unsigned char chunk[4096];
            const ssize_t n = recv(socket_, chunk, sizeof chunk, 0);
            // Zero means that the peer has closed in order, a negative result an error such as a
            // reset; both count as the end of the connection.
            if (n <= 0) {
                ended_ = true;
                return false;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
        const std::size_t total = wirepeer::get32(buffer_.data() + 4);
        packet.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(total));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(total));
        return true;
    }

    int port_;
    bool connection_;
    int socket_ = -1;
    bool connected_ = false;
    // Set by frame() at the end of the connection and not reset, as the socket is not opened
    // again.
    bool ended_ = false;
    // Bytes received on the connection but not yet returned as a response.
    Bytes buffer_;
};

// The deliveries of one multi-block answer, and its data put together at mtu × (block − 1).
struct Assembled {
    // In order of arrival, whereas data is ordered by block number.
    std::vector<wirepeer::Delivery> blocks;
    Bytes data;
};

// Collects deliveries until there are as many as the first one announces. If blocks are missing,
// receive() times out and the incomplete result is returned, so the caller has to check the number
// of blocks.
Assembled receiveBlocks(RawClient& client)
{
    Assembled a;
    wirepeer::ResponsePacket r;
    while (client.receive(r)) {
        EXPECT_LE(client.lastSize, wirepeer::packetLimit);
        for (const wirepeer::Delivery& d : r.deliveries) {
            a.blocks.push_back(d);
            // Block numbers start at 1. With an mtu of 1212, block 4 goes to 1212 × 3 = 3636, and
            // its 364 bytes end at 4000.
            const std::size_t at = static_cast<std::size_t>(d.mtu) * static_cast<std::size_t>(d.blkNum - 1);
            // Grown only when needed, so a block that arrives early is placed right and the gap
            // before it is filled later.
            if (a.data.size() < at + d.data.size())
                a.data.resize(at + d.data.size());
            std::copy(d.data.begin(), d.data.end(), a.data.begin() + static_cast<long>(at));
        }
        if (!a.blocks.empty() && static_cast<int>(a.blocks.size()) == a.blocks.front().numBlks)
            break;
    }
    return a;
}

// The status text is the last statusBytes of the data, behind any values. The delivery's code is
// not looked at, so this is meant for deliveries with a status; on others, long enough data would
// be read as text.
std::string statusText(const wirepeer::Delivery& d)
{
    if (d.data.size() < wirepeer::statusBytes)
        return "";
    return wirepeer::text(d.data.data() + d.data.size() - wirepeer::statusBytes, wirepeer::statusBytes);
}

// Reads two links with one request, then sends a request with input, and compares answers and
// records. The second link asks for "prop" and gets the row "PROP", so the lookup must not depend
// on case, and its sizeOut of 2 cuts the three values to two.
TEST(TestFec, SingleReadOverUdpAnswersFromTheTable)
{
    TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.set(int32Row("PROP", {11, -22, 33}));
    RawClient client(testfec::udpPortBase + fec.offset());

    // Two links in one request: one response, one delivery each, sizeOut honoured.
    client.send(request({part(5, single, "PROP", 3), part(6, single, "prop", 2)}));
    wirepeer::ResponsePacket r;
    ASSERT_TRUE(client.receive(r)) << (client.malformed ? "malformed response" : "no response");
    EXPECT_EQ(r.level, 7);
    EXPECT_EQ(r.headerSize, 32u);
    EXPECT_EQ(r.fecName, "TESTFEC");
    // Has to be an ASSERT, since the deliveries are indexed by number below.
    ASSERT_EQ(r.segments, 2);
    const wirepeer::Delivery& first = r.deliveries[0];
    EXPECT_EQ(first.subId, 5);
    EXPECT_EQ(first.starttime, 0x65000005);
    EXPECT_EQ(first.compCode, 0);
    EXPECT_EQ(first.statusSize, 0);
    EXPECT_EQ(first.numBlks, 1);
    EXPECT_EQ(first.blkNum, 1);
    EXPECT_EQ(first.level, 7);
    EXPECT_EQ(first.dataFormat, 3);
    EXPECT_EQ(first.sizeElements, 3);
    EXPECT_EQ(first.data, int32s({11, -22, 33}));
    EXPECT_GT(first.tvSec, 0);
    EXPECT_EQ(r.deliveries[1].subId, 6);
    EXPECT_EQ(r.deliveries[1].starttime, 0x65000006);
    EXPECT_EQ(r.deliveries[1].data, int32s({11, -22}));

    // The request as it came, with each sub-request and its input.
    wirepeer::RequestPart write = part(9, single, "PROP", 0);
    write.sub.sizeIn = 3;
    write.data = {1, 2, 3};
    write.tail = {'T', 'A', 'I', 'L'};
    client.send(request({write}));
    ASSERT_TRUE(client.receive(r));
    // Waits for the records, so the test does not depend on whether the front end records a
    // request before or after it answers.
    ASSERT_TRUE(fec.waitForRecords(2, 1000));
    const std::vector<testfec::Record> records = fec.records();
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records[0].wellFormed);
    EXPECT_EQ(records[0].transport, testfec::Transport::udp);
    EXPECT_EQ(records[0].packet.header.pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(records[0].packet.header.userType, "R5CLIENT");
    ASSERT_EQ(records[0].packet.parts.size(), 2u);
    // The record keeps the name as the client spelled it, not as the table has it.
    EXPECT_EQ(records[0].packet.parts[1].sub.property, "prop");
    EXPECT_EQ(records[0].packet.parts[1].sub.mode, single);
    const wirepeer::RequestPart& got = records[1].packet.parts.at(0);
    EXPECT_EQ(got.sub.id, 9);
    EXPECT_EQ(got.sub.extSize, 4);
    EXPECT_EQ(got.tail, write.tail);
    EXPECT_EQ(got.data, (Bytes{1, 2, 3, 0}));  // the pad byte travels
}

// Each code other than 0 must add 192 bytes of status text behind the values, if there are any.
// For BOTH, sizeOut 2 gives 8 bytes of values and so 200 bytes in all; GONE has no values and
// brings 192.
TEST(TestFec, NonZeroCodesBringTheStatusBytes)
{
    TestFec fec;
    ASSERT_TRUE(fec.listening());
    Value timeout = int32Row("GONE", {}, 45);
    timeout.status = "link timeout";
    fec.set(timeout);
    Value both = int32Row("BOTH", {7, 8, 9}, 0x4000 | 33);
    both.status = "warning";
    both.dataStatus = 3;
    fec.set(both);
    Value channel = int32Row("CHANNEL", {}, 140);  // join an array of 8 channels as channel 5
    channel.status = "mcaDev=>ARRAY";
    // The array size and the channel index are expected back in the delivery's sysStamp and
    // userStamp, here 8 and 5.
    channel.channels = 8;
    channel.channelIndex = 5;
    fec.set(channel);
    RawClient client(testfec::udpPortBase + fec.offset());

    // One line per row of the table, with what its delivery must hold. NOSUCH was not set and
    // shows what the front end answers for a property it does not know.
    const struct {
        const char* property;
        int code;
        Bytes data;
        const char* status;
        int dataStatus, sysStamp, userStamp;
    } cases[] = {
        {"GONE", 45, {}, "link timeout", 0, 0, 0},
        {"BOTH", 0x4000 | 33, int32s({7, 8}), "warning", 3, 0, 0},
        {"NOSUCH", testfec::unknownPropertyCode, {}, "nonexistent property", 0, 0, 0},
        {"CHANNEL", 140, {}, "mcaDev=>ARRAY", 0, 8, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        client.send(request({part(3, single, c.property, 2)}));
        wirepeer::ResponsePacket r;
        ASSERT_TRUE(client.receive(r));
        ASSERT_EQ(r.deliveries.size(), 1u);
        const wirepeer::Delivery& d = r.deliveries[0];
        EXPECT_EQ(d.subId, 3);
        EXPECT_EQ(d.starttime, 0x65000003);
        EXPECT_EQ(d.compCode, c.code);
        EXPECT_EQ(d.statusSize, 192);
        EXPECT_EQ(d.statusCode, c.dataStatus);
        EXPECT_EQ(d.sysStamp, c.sysStamp);
        EXPECT_EQ(d.userStamp, c.userStamp);
        // Has to hold before the slice below is taken, which would otherwise run past the end of
        // the data.
        ASSERT_EQ(d.data.size(), c.data.size() + 192);
        EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + static_cast<long>(c.data.size())), c.data);
        EXPECT_EQ(statusText(d), c.status);
    }

    // Another code chosen while running.
    fec.set(int32Row("GONE", {5}, 0));
    client.send(request({part(3, single, "GONE", 1)}));
    wirepeer::ResponsePacket r;
    ASSERT_TRUE(client.receive(r));
    EXPECT_EQ(r.deliveries.at(0).compCode, 0);
    EXPECT_EQ(r.deliveries.at(0).statusSize, 0);
    EXPECT_EQ(r.deliveries.at(0).data, int32s({5}));
}

// Has 4000 bytes sent in blocks and puts them together again. With an mtu of 1212 that is three
// full blocks, 3636 bytes, and a rest of 364. With the status text there are 4192 bytes, so the
// rest is 556. With blocks of 1384 the rest is 4000 - 2768 = 1232.
TEST(TestFec, LargeDataComesInBlocksOfTheRequestMtu)
{
    TestFec fec;
    ASSERT_TRUE(fec.listening());
    std::vector<std::int32_t> values(1000);
    // The values all differ, so a block put in the wrong place shows up in the comparison. The
    // largest, 999 × 7919, fits well into 32 bits.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<std::int32_t>(i * 7919);
    fec.set(int32Row("BIG", values));
    Value bigError = int32Row("BIGERR", values, 0x4000 | 33);
    bigError.status = "tail status";
    fec.set(bigError);
    RawClient client(testfec::udpPortBase + fec.offset());

    const struct {
        const char* property;
        int mtu;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"BIG", 1212, {1212, 1212, 1212, 364}},
        {"BIG", 0, {1384, 1384, 1232}},      // no mtu: what a datagram takes
        {"BIG", 5000, {1384, 1384, 1232}},   // never beyond a datagram
        {"BIGERR", 1212, {1212, 1212, 1212, 556}},  // data, then the status text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " mtu " + std::to_string(c.mtu));
        client.send(request({part(4, single, c.property, 1000, c.mtu)}));
        const Assembled a = receiveBlocks(client);
        ASSERT_EQ(a.blocks.size(), c.sizes.size());
        for (std::size_t i = 0; i < a.blocks.size(); ++i) {
            const wirepeer::Delivery& d = a.blocks[i];
            EXPECT_EQ(d.subId, 4);
            EXPECT_EQ(d.starttime, 0x65000004);
            EXPECT_EQ(d.numBlks, static_cast<int>(c.sizes.size()));
            EXPECT_EQ(d.blkNum, static_cast<int>(i + 1));
            // The mtu in the delivery must be the block size really used, not the one asked for:
            // 1384 where the request said 0 or 5000. receiveBlocks() works out each block's place
            // from it.
            EXPECT_EQ(d.mtu, static_cast<std::int32_t>(c.sizes[0]));
            // The blocks of one answer share a counter, while sizeElements tells the elements of
            // the whole answer and not those of the block.
            EXPECT_EQ(d.counter, a.blocks[0].counter);
            EXPECT_EQ(d.sizeElements, 1000);
            EXPECT_EQ(d.data.size(), c.sizes[i]);
        }
        ASSERT_GE(a.data.size(), 4000u);
        EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 4000), int32s(values));
        if (a.blocks[0].compCode != 0) {
            ASSERT_EQ(a.data.size(), 4000u + 192u);
            EXPECT_EQ(wirepeer::text(a.data.data() + 4000, 192), "tail status");
        }
    }
}

// Far beyond the time between two deliveries, however loaded the machine.
constexpr int deliveryWaitMs = 10000;

// Follows one timer contract through its answer, its renewal and its cancel, watching the counter
// in the deliveries.
TEST(TestFec, TimerSubscriptionCountsDownUntilCancel)
{
    TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.set(int32Row("TICK", {42}));
    RawClient client(testfec::udpPortBase + fec.offset());

    const Bytes subscribe = request({part(7, timer, "TICK", 1, 1384, 50)});
    const Clock::time_point requestedAt = Clock::now();
    client.send(subscribe);
    // The count starts at the number of intervals in 60 seconds: 60 × (1000 / 50) = 1200.
    const int first = 60 * (1000 / 50);
    std::vector<int> counters;
    Clock::time_point lastAt;
    wirepeer::ResponsePacket r;
    // A missing delivery ends the loop by time-out, and the shorter list then fails the comparison
    // below.
    while (counters.size() < 5 && client.receive(r, deliveryWaitMs)) {
        const wirepeer::Delivery& d = r.deliveries.at(0);
        EXPECT_EQ(d.subId, 7);
        EXPECT_EQ(d.starttime, 0x65000007);
        EXPECT_EQ(d.data, int32s({42}));
        lastAt = Clock::now();
        counters.push_back(d.counter);
    }
    EXPECT_EQ(counters, (std::vector<int>{first, first - 1, first - 2, first - 3, first - 4}));
    // The answer, then one delivery per interval of 50 ms from the contract's making, which
    // follows the request: a slow reader only sees them later.
    EXPECT_GE(lastAt - requestedAt, std::chrono::milliseconds(4 * 50));
    EXPECT_EQ(fec.contracts(), 1u);

    // The same request again renews the contract: the count starts over, after the deliveries
    // that were under way.
    client.send(subscribe);
    bool renewed = false;
    // Deliveries of the old count are at 1195 or lower by now and only fall, so 1200 can come from
    // the renewal alone. The loop is bounded by the length of a whole count, so it ends even if no
    // renewal takes place.
    for (int i = 0; i < first && !renewed && client.receive(r, deliveryWaitMs); ++i)
        renewed = r.deliveries.at(0).counter == first;
    EXPECT_TRUE(renewed);
    ASSERT_TRUE(client.receive(r, deliveryWaitMs));
    EXPECT_EQ(r.deliveries.at(0).counter, first - 1);

    // CANCEL ends it: once the contract is gone, what was under way has been sent (the front
    // end sends under the lock by which it counts its contracts), and nothing more comes.
    client.send(request({part(7, cancel, "TICK", 1)}));
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(deliveryWaitMs);
    while (fec.contracts() != 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(fec.contracts(), 0u);
    // Empties the socket of deliveries sent before the cancel took effect; left there, they would
    // be taken for late ones by the next check.
    while (client.receive(r, 0)) {
    }
    // Six intervals of 50 ms, enough for a contract that is still alive to show itself.
    EXPECT_FALSE(client.receive(r, 300));
    const std::vector<testfec::Record> records = fec.records();
    // Subscription, renewal and cancel: the records hold requests, and the repeated deliveries add
    // none.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back().packet.parts.at(0).sub.mode, cancel);
}

// The first answer comes without a change; after that a delivery is due only when the row's data
// differ.
TEST(TestFec, DataChangeSubscriptionDeliversChanges)
{
    TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.set(int32Row("LEVEL", {1}));
    RawClient client(testfec::udpPortBase + fec.offset());
    client.send(request({part(8, datachange, "LEVEL", 1, 1384, 20)}));
    wirepeer::ResponsePacket r;
    ASSERT_TRUE(client.receive(r));
    const int first = r.deliveries.at(0).counter;
    EXPECT_EQ(first, 60 * (1000 / 20));
    EXPECT_EQ(r.deliveries.at(0).data, int32s({1}));
    // Ten intervals of 20 ms pass without a delivery.
    EXPECT_FALSE(client.receive(r, 200));  // unchanged: silence

    fec.set(int32Row("LEVEL", {2}));
    ASSERT_TRUE(client.receive(r, 1000));
    EXPECT_EQ(r.deliveries.at(0).data, int32s({2}));
    // The counter falls per delivery and not per interval: after the silent intervals it has gone
    // from 3000 to just 2999.
    EXPECT_EQ(r.deliveries.at(0).counter, first - 1);
    EXPECT_FALSE(client.receive(r, 200));

    // The contract must be gone before the next change is made, or that change could still be
    // delivered; hence the wait of up to 500 ms.
    client.send(request({part(8, cancel, "LEVEL", 1)}));
    for (int i = 0; i < 50 && fec.contracts() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fec.contracts(), 0u);
    fec.set(int32Row("LEVEL", {3}));
    EXPECT_FALSE(client.receive(r, 200));
}

// Runs the same steps on both kinds of connection, where the front end has to find the borders of
// the requests and the client those of the responses.
TEST(TestFec, TcpAndStreamFramedByTheTotalSize)
{
    TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.set(int32Row("PROP", {1, 2}));
    // 900 values are 3600 bytes, which at an mtu of 1000 make three full blocks and one of 600.
    std::vector<std::int32_t> many(900, 5);
    fec.set(int32Row("BIG", many));
    const struct {
        testfec::Transport transport;
        int port;
    } cases[] = {
        {testfec::Transport::tcp, testfec::tcpPortBase + fec.offset()},
        {testfec::Transport::stream, testfec::streamPortBase + fec.offset()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testfec::transportName(c.transport));
        // One front end serves both passes, so records left from the first would spoil the count
        // and the transport check of the second.
        fec.clearRecords();
        RawClient client(c.port, true);
        ASSERT_TRUE(client.connected());

        // Split inside the 48-byte header.
        const Bytes one = request({part(1, single, "PROP", 2)});
        client.send(Bytes(one.begin(), one.begin() + 20));
        // The pause lets the first 20 bytes arrive on their own, so the front end has to keep them
        // until the rest comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        client.send(Bytes(one.begin() + 20, one.end()));
        wirepeer::ResponsePacket r;
        ASSERT_TRUE(client.receive(r));
        EXPECT_EQ(r.deliveries.at(0).subId, 1);
        EXPECT_EQ(r.deliveries.at(0).data, int32s({1, 2}));

        // Two requests in one write, each answered in turn.
        Bytes two = request({part(2, single, "PROP", 2)});
        const Bytes three = request({part(3, single, "PROP", 1)});
        two.insert(two.end(), three.begin(), three.end());
        client.send(two);
        ASSERT_TRUE(client.receive(r));
        EXPECT_EQ(r.deliveries.at(0).subId, 2);
        ASSERT_TRUE(client.receive(r));
        EXPECT_EQ(r.deliveries.at(0).subId, 3);
        EXPECT_EQ(r.deliveries.at(0).data, int32s({1}));

        // Large data in blocks on the connection too.
        client.send(request({part(4, single, "BIG", 900, 1000)}));
        const Assembled a = receiveBlocks(client);
        EXPECT_EQ(a.blocks.size(), 4u);
        EXPECT_EQ(a.data, int32s(many));

        // Four requests so far on this connection: the split one, the two sent together and the
        // large one.
        ASSERT_TRUE(fec.waitForRecords(4, 1000));
        for (const testfec::Record& rec : fec.records())
            EXPECT_EQ(rec.transport, c.transport);

        // A header announcing less than itself ends the connection.
        Bytes bad(48, 0);
        wirepeer::put32(bad, 0, 10);
        // Sent last, as it costs the connection; the answers before it have been read, which
        // closedByPeer() relies on.
        client.send(bad);
        EXPECT_TRUE(client.closedByPeer(1000));
    }
}

// Silence and delay are switched while the front end runs and must hold for the next request.
TEST(TestFec, SilentAndLateOnCommand)
{
    TestFec fec;
    ASSERT_TRUE(fec.listening());
    fec.set(int32Row("PROP", {1}));
    RawClient client(testfec::udpPortBase + fec.offset());
    wirepeer::ResponsePacket r;

    fec.setSilent(true);
    client.send(request({part(1, single, "PROP", 1)}));
    EXPECT_FALSE(client.receive(r, 300));
    EXPECT_TRUE(fec.waitForRecords(1, 100));  // heard, not answered

    fec.setSilent(false);
    fec.setDelay(300);
    // Taken before sending, so the time measured can only be longer than the delay itself.
    const Clock::time_point sent = Clock::now();
    client.send(request({part(2, single, "PROP", 1)}));
    ASSERT_TRUE(client.receive(r, 2000));
    // Ten milliseconds less than the delay set, as leeway between the clocks and timers involved.
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(290));
    // The request met with silence must not be answered later: the next response belongs to id 2,
    // not to id 1.
    EXPECT_EQ(r.deliveries.at(0).subId, 2);

    fec.setDelay(0);
    const Clock::time_point again = Clock::now();
    client.send(request({part(3, single, "PROP", 1)}));
    ASSERT_TRUE(client.receive(r, 2000));
    // Below the earlier delay of 300 ms, so a delay still in force would fail here.
    EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(250));
    EXPECT_EQ(r.deliveries.at(0).subId, 3);
}

// Kills the program in the middle of use and restarts it. The UDP client lives through both, while
// the TCP client loses its connection and has to be replaced.
TEST(TestFecProcess, KilledAndRestartedOnTheSamePorts)
{
    testfec::TestFecProcess fec(VASK_TEST_FEC_PROGRAM);
    ASSERT_TRUE(fec.running());
    const int offset = fec.offset();
    // The offset is -1 until the program has announced its ports.
    ASSERT_GE(offset, 0);
    ASSERT_TRUE(fec.set(int32Row("PROP", {77})));
    RawClient udp(testfec::udpPortBase + offset);
    RawClient tcp(testfec::tcpPortBase + offset, true);
    ASSERT_TRUE(tcp.connected());
    wirepeer::ResponsePacket r;
    udp.send(request({part(1, single, "PROP", 1)}));
    ASSERT_TRUE(udp.receive(r));
    EXPECT_EQ(r.deliveries.at(0).data, int32s({77}));
    tcp.send(request({part(2, single, "PROP", 1)}));
    ASSERT_TRUE(tcp.receive(r));
    EXPECT_EQ(r.deliveries.at(0).subId, 2);
    std::vector<testfec::Record> records = fec.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].transport, testfec::Transport::udp);
    EXPECT_EQ(records[1].transport, testfec::Transport::tcp);
    EXPECT_EQ(records[1].packet.parts.at(0).sub.id, 2);

    fec.kill();
    EXPECT_FALSE(fec.running());
    EXPECT_TRUE(tcp.closedByPeer(1000));
    // The UDP socket is not connected, so the send succeeds although nobody listens; the request
    // is lost and must not turn up in the records later.
    udp.send(request({part(3, single, "PROP", 1)}));
    EXPECT_FALSE(udp.receive(r, 300));

    // Returns only after the stored row has been given to the new program, so the read below can
    // follow at once.
    ASSERT_TRUE(fec.restart());
    EXPECT_EQ(fec.offset(), offset);
    udp.send(request({part(4, single, "PROP", 1)}));
    ASSERT_TRUE(udp.receive(r));
    EXPECT_EQ(r.deliveries.at(0).subId, 4);
    EXPECT_EQ(r.deliveries.at(0).data, int32s({77}));  // the table came along
    RawClient tcpAgain(testfec::tcpPortBase + offset, true);
    EXPECT_TRUE(tcpAgain.connected());

    ASSERT_TRUE(fec.setSilent(true));
    udp.send(request({part(5, single, "PROP", 1)}));
    EXPECT_FALSE(udp.receive(r, 300));
    records = fec.records();
    // Requests 4 and 5; the second was recorded although the program was told to be silent.
    ASSERT_EQ(records.size(), 2u);  // those of the restarted program only
    EXPECT_EQ(records[1].packet.parts.at(0).sub.id, 5);
}

// The home files lead the library's address lookup to the test front end.
class TestFecHome : public RuntimeDir {};

// Writes home files for two servers on one front end, then has the library look up the first. The
// files are in place before the tables are set up, and the tables before locateExport() is called.
TEST_F(TestFecHome, LeadsTheAddressLookupToTheFrontEnd)
{
    TestFec fec("MYFEC");
    ASSERT_TRUE(fec.listening());
    ASSERT_TRUE(testfec::useFecHome(home, "MYFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}, {"OTHER", "CTX", "OTHEQM"}}));
    ASSERT_EQ(InitSystemMutexSet(), 0);
    SetRunAsServer();
    ASSERT_EQ(createConnectionTable(), 0);
    ASSERT_EQ(initFecTable(), 0);
    // Starts out invalid, so a lookup that does not fill it in is caught by the check below,
    // before it is used as an index.
    int server = -1;
    const int index = locateExport("SRV", "CTX", nullptr, &server);
    ASSERT_GE(index, 0);
    ASSERT_GE(server, 0);
    EXPECT_EQ(std::string(FecTbl[index].fecName), "MYFEC");
    EXPECT_EQ(std::string(FecTbl[index].ipAddr), "127.0.0.1");
    EXPECT_EQ(FecTbl[index].portOffset, fec.offset());
    EXPECT_EQ(FecTbl[index].protocolLevel, 7);
    // The library's base port plus the offset from the files must give the very port the test
    // front end listens on.
    EXPECT_EQ(gtUDPPort + FecTbl[index].portOffset, testfec::udpPortBase + fec.offset());
    EXPECT_EQ(std::string(SrvTbl[server].eqpModule), "TSTEQM");
    // The tables are global to the process, so they are released here and not left to whichever
    // test runs next.
    freeConnectionTable();
    freeAddressTables();
}

} // namespace
