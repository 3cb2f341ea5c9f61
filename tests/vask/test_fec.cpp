/*
 * Plays a front end inside the test process: it listens on loopback for UDP, TCP and stream
 * requests, records them and answers from a table of property values. One thread polls the
 * sockets, turns requests into answers, repeats deliveries for standing contracts and sends queued
 * packets when they fall due. Tests change the table, the delay or the silence from their own
 * threads, under the mutex the serving thread also takes. The sockets are bound before that thread
 * starts and closed after it is joined, so the socket fields need no lock.
 */
#include "test_fec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "test_fec_answer.h"
#include "test_fec_properties.h"

namespace testfec {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int highestOffset = 999;
// The longest wait of one pass. It also paces contracts, delayed packets and the notice of a stop,
// so these can run about this much late.
constexpr int pollMs = 5;
// Serves both as the datagram buffer size and as the upper limit on the length a connection may
// announce.
constexpr std::size_t largestRequest = 65536;
constexpr int shortestInterval = 10;  // ms between the deliveries of one contract

sockaddr_in loopbackAddress(const std::string& host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a loopback host: the test front end never listens beyond this machine.
    in_addr asked{};
    // The shift leaves the first octet: 0x7F000005 >> 24 is 127 and is accepted. Text that does
    // not parse, or another network, leaves the default loopback address in place.
    if (inet_pton(AF_INET, host.c_str(), &asked) == 1 && (ntohl(asked.s_addr) >> 24) == 127)
        address.sin_addr = asked;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

int openUdp(const std::string& host, int port)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = loopbackAddress(host, port);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

int openListener(const std::string& host, int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    sockaddr_in address = loopbackAddress(host, port);
    // SO_REUSEADDR lets the bind succeed while closed connections of an earlier listener on this
    // port still linger in TIME_WAIT.
    if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(s, 16) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

// The UDP socket at ::1, beside the IPv4 one; -1 where the host has no IPv6 loopback.
int openUdp6(int port)
{
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    // Limited to IPv6, this socket can hold the same port number as the IPv4 socket without a
    // clash.
    if (s >= 0 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

// Where an answer goes: a datagram address, or a connection known by its serial number.
struct Peer {
    Transport transport = Transport::udp;
    sockaddr_in address{};
    std::uint64_t connection = 0;
    bool six = false;  // a datagram of the ::1 socket, from address6
    sockaddr_in6 address6{};

    // Datagram peers are equal by address and port. Connections are compared by serial number
    // rather than descriptor, because the system hands out descriptor numbers again after a close.
    bool same(const Peer& other) const
    {
        if (transport != other.transport || six != other.six)
            return false;
        if (transport != Transport::udp)
            return connection == other.connection;
        if (six)
            return address6.sin6_port == other.address6.sin6_port &&
                   std::memcmp(&address6.sin6_addr, &other.address6.sin6_addr, sizeof address6.sin6_addr) == 0;
        return address.sin_port == other.address.sin_port && address.sin_addr.s_addr == other.address.sin_addr.s_addr;
    }

    // Gives the request check one address type for both IP versions. For a connection the result
    // is all zero, since readConnection fills in no address.
    sockaddr_storage storage() const
    {
        sockaddr_storage out{};
        if (six)
            std::memcpy(&out, &address6, sizeof address6);
        else
            std::memcpy(&out, &address, sizeof address);
        return out;
    }
};

// The collected bytes are the part of a request that has not yet arrived whole; they are kept from
// one read to the next.
struct Connection {
    int socket = -1;
    Transport transport = Transport::tcp;
    std::uint64_t serial = 0;
    std::vector<unsigned char> collected;
};

// A standing request of one peer. The last payload and code are those of the latest delivery, and
// a DATACHANGE contract compares new values with them.
struct Contract {
    Peer peer;
    wirepeer::SubRequest sub;
    int counter = 0;  // of the next delivery
    Clock::time_point next;
    std::vector<unsigned char> lastPayload;
    int lastCode = 0;
};

// A packet waiting for its due time, so that a set delay does not block the serving thread.
struct Outgoing {
    Clock::time_point due;
    Peer peer;
    std::vector<unsigned char> packet;
};

bool sameName(const std::string& a, const std::string& b)
{
    // The sizes are compared first because std::equal reads b without a bound of its own. The
    // unsigned parameters keep toupper defined for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::toupper(x) == std::toupper(y);
           });
}

// Joins the data of all blocks, so that a change is noticed in whichever block it falls.
std::vector<unsigned char> payloadOf(const std::vector<wirepeer::Delivery>& blocks)
{
    std::vector<unsigned char> payload;
    for (const wirepeer::Delivery& d : blocks)
        payload.insert(payload.end(), d.data.begin(), d.data.end());
    return payload;
}

} // namespace

const char* transportName(Transport transport)
{
    switch (transport) {
    case Transport::udp:
        return "UDP";
    case Transport::tcp:
        return "TCP";
    case Transport::stream:
        return "STREAM";
    }
    return "---";
}

// The match is exact, including case; on false, out is left as it was.
bool transportFromName(const std::string& name, Transport& out)
{
    for (Transport t : {Transport::udp, Transport::tcp, Transport::stream})
        if (name == transportName(t)) {
            out = t;
            return true;
        }
    return false;
}

Record makeRecord(Transport transport, std::vector<unsigned char> raw)
{
    Record record;
    record.transport = transport;
    record.raw = std::move(raw);
    // The bytes were moved into the record above, so the parse must read them from there. A
    // malformed request still yields a record, with wellFormed false.
    record.wellFormed = wirepeer::parseRequest(record.raw.data(), record.raw.size(), record.packet);
    return record;
}

struct TestFec::Impl {
    std::string fecName;
    std::string host;
    int offset = -1;
    int udp = -1, tcpListener = -1, streamListener = -1;
    int udp6 = -1;
    std::list<Connection> connections;
    // Starts at 1, so the 0 of a default Peer belongs to no connection.
    std::uint64_t nextSerial = 1;
    std::atomic<bool> stop{false};
    std::thread thread;

    mutable std::mutex mutex;  // guards what follows
    std::vector<Value> table;
    std::vector<Record> records;
    std::vector<Contract> contracts;
    std::vector<Outgoing> outgoing;
    bool silent = false;
    int delayMs = 0;
    int unknownCode = unknownPropertyCode;
    std::int32_t startTime = 0;
    // Runs on the serving thread with the mutex held, so it must not call a TestFec method that
    // locks, such as set() or records().
    RequestCheck check;

    // The stock property the failover monitor polls: the start time.
    void addStockRows()
    {
        Value start;
        start.property = "SRVSTARTTIME";
        start.format = 3;  // INT32
        start.elements = 1;
        start.data.resize(4);
        // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
        for (int i = 0; i < 4; ++i)
            start.data[static_cast<std::size_t>(i)] = static_cast<unsigned char>(static_cast<std::uint32_t>(startTime) >> (8 * i));
        table.push_back(start);
    }

    // All three IPv4 sockets must open at the same offset, otherwise those that did are closed
    // again. The offset is set on success alone and so doubles as the sign that the front end
    // listens. The ::1 socket is optional.
    bool bindAll(int o)
    {
        udp = openUdp(host, udpPortBase + o);
        tcpListener = openListener(host, tcpPortBase + o);
        streamListener = openListener(host, streamPortBase + o);
        if (udp >= 0 && tcpListener >= 0 && streamListener >= 0) {
            offset = o;
            udp6 = openUdp6(udpPortBase + o);
            return true;
        }
        closeAll();
        return false;
    }

    // Resets each descriptor to -1, so it may run repeatedly: after a failed bind attempt and
    // again from the destructor.
    void closeAll()
    {
        for (int* s : {&udp, &tcpListener, &streamListener, &udp6}) {
            if (*s >= 0)
                close(*s);
            *s = -1;
        }
        for (Connection& c : connections)
            close(c.socket);
        connections.clear();
    }

    // The first matching row wins. An empty device or tag in the table matches whatever was asked,
    // so a general row placed earlier hides a specific one behind it. The result points into the
    // table and holds only while the mutex does.
    const Value* row(const wirepeer::SubRequest& sub) const
    {
        for (const Value& v : table)
            if (sameName(v.property, sub.property) && (v.device.empty() || sameName(v.device, sub.device)) &&
                (v.tag.empty() || v.tag == sub.tagOut))
                return &v;
        return nullptr;
    }

    void serve()
    {
        while (!stop) {
            // Rebuilt in each pass because connections come and go. Entries 0 to 2 are the IPv4
            // sockets, and from 3 on they follow the order of the connection list.
            std::vector<pollfd> set = {{udp, POLLIN, 0}, {tcpListener, POLLIN, 0}, {streamListener, POLLIN, 0}};
            for (const Connection& c : connections)
                set.push_back({c.socket, POLLIN, 0});
            set.push_back({udp6, POLLIN, 0});  // last: a negative socket is not polled
            if (poll(set.data(), set.size(), pollMs) > 0) {
                if (set.back().revents & POLLIN)
                    readDatagram6();
                // With the ::1 entry gone, the entries from 3 on pair one to one with the
                // connections.
                set.pop_back();
                if (set[0].revents & POLLIN)
                    readDatagram();
                if (set[1].revents & POLLIN)
                    accept(tcpListener, Transport::tcp);
                if (set[2].revents & POLLIN)
                    accept(streamListener, Transport::stream);
                auto c = connections.begin();
                // Connections accepted just now stand at the end of the list without a poll entry;
                // the bound on set.size() leaves them for the next pass.
                for (std::size_t i = 3; i < set.size(); ++i) {
                    // The iterator moves on before the connection may be dropped, since erasing a
                    // list element invalidates the iterators to it.
                    auto current = c++;
                    if (set[i].revents != 0 && !readConnection(*current))
                        drop(current);
                }
            }
            // Taken after the reads, because handle and drop lock the same non-recursive mutex
            // themselves. Contracts run before the flush, so without a delay their packets leave
            // in this same pass.
            std::lock_guard<std::mutex> lock(mutex);
            runContracts(Clock::now());
            flush(Clock::now());
        }
    }

    void readDatagram()
    {
        unsigned char packet[largestRequest];
        Peer peer;
        socklen_t length = sizeof peer.address;
        const ssize_t n = recvfrom(udp, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer.address), &length);
        if (n > 0)
            handle(peer, std::vector<unsigned char>(packet, packet + n));
    }

    void readDatagram6()
    {
        unsigned char packet[largestRequest];
        Peer peer;
        peer.six = true;
        socklen_t length = sizeof peer.address6;
        const ssize_t n =
            recvfrom(udp6, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer.address6), &length);
        if (n > 0)
            handle(peer, std::vector<unsigned char>(packet, packet + n));
    }

    void accept(int listener, Transport transport)
    {
        const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            return;
        // The accepted socket blocks on sending. This limit keeps a client that does not read from
        // holding the serving thread longer than a second per send call.
        const timeval sendLimit{1, 0};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        connections.push_back({s, transport, nextSerial++, {}});
    }

    // Collects the 48 header bytes, then the whole request its first word announces.
    bool readConnection(Connection& c)
    {
        unsigned char input[16384];
        const ssize_t n = recv(c.socket, input, sizeof input, MSG_DONTWAIT);
        // Zero means the peer closed its side, and the caller then drops the connection. Nothing
        // to read yet, or an interrupted call, keeps it.
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        c.collected.insert(c.collected.end(), input, input + n);
        // One read may bring several requests or part of one. With 130 bytes and a first word of
        // 100, the first 100 are handled and 30 stay, too few for a header, until more arrive.
        while (c.collected.size() >= wirepeer::requestHeaderBytes) {
            const std::uint32_t total = wirepeer::get32(c.collected.data());
            // A length below the header size could not be a request, and 0 would keep this loop
            // from ever advancing.
            if (total < wirepeer::requestHeaderBytes || total > largestRequest)
                return false;
            if (c.collected.size() < total)
                break;
            Peer peer;
            peer.transport = c.transport;
            peer.connection = c.serial;
            handle(peer, std::vector<unsigned char>(c.collected.begin(), c.collected.begin() + total));
            c.collected.erase(c.collected.begin(), c.collected.begin() + total);
        }
        return true;
    }

    void drop(std::list<Connection>::iterator c)
    {
        // Contracts and queued packets of the connection go with it, so nothing more is produced
        // for a peer that has left.
        std::lock_guard<std::mutex> lock(mutex);
        const std::uint64_t serial = c->serial;
        auto gone = [serial](const Peer& p) { return p.transport != Transport::udp && p.connection == serial; };
        contracts.erase(std::remove_if(contracts.begin(), contracts.end(), [&](const Contract& k) { return gone(k.peer); }),
                        contracts.end());
        outgoing.erase(std::remove_if(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) { return gone(o.peer); }),
                       outgoing.end());
        close(c->socket);
        connections.erase(c);
    }

    void handle(const Peer& peer, std::vector<unsigned char> raw)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before any check or answer, so a test also sees malformed, refused and silently
        // ignored requests.
        records.push_back(makeRecord(peer.transport, std::move(raw)));
        const Record& record = records.back();
        if (!record.wellFormed)
            return;
        std::vector<wirepeer::Delivery> answers;
        for (const wirepeer::RequestPart& part : record.packet.parts) {
            std::string status;
            // A code of 0 lets the table answer; another code refuses this part alone, and the
            // other parts of the packet are still answered.
            const int code = check ? check(record.packet.header, peer.storage(), part, status) : 0;
            const std::vector<wirepeer::Delivery> blocks =
                code != 0 ? refusal(part.sub, code, status) : answer(peer, part);
            answers.insert(answers.end(), blocks.begin(), blocks.end());
        }
        send(peer, answers);
    }

    std::vector<wirepeer::Delivery> refusal(const wirepeer::SubRequest& sub, int code, const std::string& status)
    {
        Value refused;
        refused.property = sub.property;
        refused.compCode = code;
        refused.status = status;
        return answerBlocks(sub, &refused, unknownCode, 0);
    }

    // The answer to one sub-request; a TIMER or DATACHANGE request (re)starts its contract.
    std::vector<wirepeer::Delivery> answer(const Peer& peer, const wirepeer::RequestPart& part)
    {
        const wirepeer::SubRequest& sub = part.sub;
        // Of three input blocks, 1 and 2 get no answer and block 3 gets it.
        if (sub.numBlks > 1 && sub.blkNum < sub.numBlks)
            return {};  // more input blocks follow
        const int mode = sub.mode & 7;
        // Must come before the CANCEL return, since this removal is what cancels. For a repeated
        // request it keeps the same peer and id from having two contracts.
        contracts.erase(std::remove_if(contracts.begin(), contracts.end(),
                                       [&](const Contract& k) { return k.peer.same(peer) && k.sub.id == sub.id; }),
                        contracts.end());
        if (mode == 0)
            return {};  // CANCEL: nothing comes back
        if (mode != 2 && mode != 3) {
            const Value* answered = row(sub);
            Value named;
            if (answered != nullptr && namedRecord(*answered, part, named))
                answered = &named;
            return answerBlocks(sub, answered, unknownCode, 0);
        }
        Contract k;
        k.peer = peer;
        k.sub = sub;
        k.counter = initialCounter(sub.interval);
        // The first answer carries the starting counter and the contract keeps one less. Starting
        // at 5, the deliveries carry 5, 4, 3, 2 and 1, and then the contract ends.
        std::vector<wirepeer::Delivery> blocks = answerBlocks(sub, row(sub), unknownCode, k.counter--);
        k.lastPayload = payloadOf(blocks);
        k.lastCode = blocks.front().compCode;
        k.next = Clock::now() + std::chrono::milliseconds(std::max<std::int32_t>(sub.interval, shortestInterval));
        contracts.push_back(std::move(k));
        return blocks;
    }

    // TIMER contracts deliver at every interval, DATACHANGE ones when the value changed; a
    // contract whose counter has run out ends.
    void runContracts(Clock::time_point now)
    {
        for (auto k = contracts.begin(); k != contracts.end();) {
            if (k->next > now) {
                ++k;
                continue;
            }
            // Counted from the planned time, not from now, so the rhythm does not drift. If a
            // contract due at 100 with interval 10 runs at 150, 110 has passed and next becomes
            // 150: one more delivery follows at the next pass, and the rest of the backlog is
            // skipped.
            k->next += std::chrono::milliseconds(std::max<std::int32_t>(k->sub.interval, shortestInterval));
            if (k->next < now)
                k->next = now;
            // Silence moves the schedule but neither counts down nor updates the last payload, so
            // a DATACHANGE contract still reports afterwards a value that changed meanwhile.
            if (silent) {
                ++k;
                continue;
            }
            std::vector<wirepeer::Delivery> blocks = answerBlocks(k->sub, row(k->sub), unknownCode, k->counter);
            const std::vector<unsigned char> payload = payloadOf(blocks);
            const bool changed = payload != k->lastPayload || blocks.front().compCode != k->lastCode;
            // An unchanged value costs no count: a DATACHANGE contract runs down by its
            // deliveries, not by its intervals.
            if ((k->sub.mode & 7) == 2 && !changed) {
                ++k;
                continue;
            }
            k->lastPayload = payload;
            k->lastCode = blocks.front().compCode;
            send(k->peer, blocks);
            if (--k->counter < 1)
                k = contracts.erase(k);
            else
                ++k;
        }
    }

    // Silence discards the answers instead of postponing them. Packets already queued still go
    // out, and a new delay applies to packets queued from then on.
    void send(const Peer& peer, const std::vector<wirepeer::Delivery>& deliveries)
    {
        if (silent || deliveries.empty())
            return;
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs);
        for (std::vector<unsigned char>& packet : wirepeer::packResponses(fecName, deliveries, wirepeer::packetLimit))
            outgoing.push_back({due, peer, std::move(packet)});
    }

    void flush(Clock::time_point now)
    {
        for (auto o = outgoing.begin(); o != outgoing.end();) {
            // A packet not yet due does not hold up those behind it, so after the delay is
            // shortened a later answer can overtake an earlier one.
            if (o->due > now) {
                ++o;
                continue;
            }
            transmit(*o);
            o = outgoing.erase(o);
        }
    }

    void transmit(const Outgoing& o)
    {
        if (o.peer.transport == Transport::udp && o.peer.six) {
            sendto(udp6, o.packet.data(), o.packet.size(), 0, reinterpret_cast<const sockaddr*>(&o.peer.address6),
                   sizeof o.peer.address6);
            return;
        }
        if (o.peer.transport == Transport::udp) {
            sendto(udp, o.packet.data(), o.packet.size(), 0, reinterpret_cast<const sockaddr*>(&o.peer.address),
                   sizeof o.peer.address);
            return;
        }
        // If no connection has this serial any more, nothing is sent.
        for (const Connection& c : connections) {
            if (c.serial != o.peer.connection)
                continue;
            std::size_t sent = 0;
            while (sent < o.packet.size()) {
                // The send may take part of the packet, hence the loop. MSG_NOSIGNAL turns a
                // closed peer into an error instead of a SIGPIPE that would end the test process.
                const ssize_t n = ::send(c.socket, o.packet.data() + sent, o.packet.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;  // the reader finds the connection closed
                sent += static_cast<std::size_t>(n);
            }
        }
    }
};

TestFec::TestFec(const std::string& fecName, int offset, const std::string& host) : impl_(std::make_unique<Impl>())
{
    impl_->fecName = fecName;
    impl_->host = host;
    impl_->startTime = static_cast<std::int32_t>(time(nullptr));
    impl_->addStockRows();
    // A negative offset takes the first from 0 to 999 whose ports are free. A given offset is
    // tried up to 60 times, 50 ms apart, about 3 seconds. If all fail, no thread starts and
    // listening() returns false.
    if (offset < 0) {
        for (int o = 0; o <= highestOffset && impl_->offset < 0; ++o)
            impl_->bindAll(o);
    } else {
        // A killed predecessor's ports may take a moment to come free.
        for (int attempt = 0; attempt < 60 && !impl_->bindAll(offset); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (impl_->offset >= 0)
        impl_->thread = std::thread([this] { impl_->serve(); });
}

TestFec::~TestFec()
{
    // The order matters: the serving thread uses the sockets and the connection list without a
    // lock, so it must have ended before they are closed.
    impl_->stop = true;
    if (impl_->thread.joinable())
        impl_->thread.join();
    impl_->closeAll();
}

bool TestFec::listening() const
{
    return impl_->offset >= 0;
}

int TestFec::offset() const
{
    return impl_->offset;
}

std::int32_t TestFec::startTime() const
{
    return impl_->startTime;
}

void TestFec::set(const Value& value)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Unlike the lookup in row(), an empty device or tag here equals only an empty one. A new row
    // goes to the end, behind earlier rows that may match first.
    for (Value& v : impl_->table)
        if (sameName(v.property, value.property) && sameName(v.device, value.device) && v.tag == value.tag) {
            v = value;
            return;
        }
    impl_->table.push_back(value);
}

void TestFec::setSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->silent = silent;
}

void TestFec::setDelay(int milliseconds)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->delayMs = std::max(0, milliseconds);
}

void TestFec::setUnknownCode(int code)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->unknownCode = code;
}

void TestFec::setRequestCheck(RequestCheck check)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->check = std::move(check);
}

bool TestFec::listeningOnIpv6() const
{
    return impl_->udp6 >= 0;
}

std::vector<Record> TestFec::records() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy, so the caller can read it while the serving thread goes on recording.
    return impl_->records;
}

// Counts the records held since the last clearRecords(), not those arriving during the call. The
// count is looked at before the clock, so a timeout of 0 still makes one check, and the lock is
// free during the sleep so that handle can add records.
bool TestFec::waitForRecords(std::size_t count, int timeoutMs) const
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            if (impl_->records.size() >= count)
                return true;
        }
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void TestFec::clearRecords()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->records.clear();
}

std::size_t TestFec::contracts() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->contracts.size();
}

} // namespace testfec
