#ifndef TESTS_VASK_DATAGRAM_WRITER_H
#define TESTS_VASK_DATAGRAM_WRITER_H

// A client written apart from the library: it writes request datagrams of protocol levels 5, 6
// and 7 field by field (so a test can put any value in any field), sends them from a loopback
// socket of its own to a server's UDP port, and reads the answers' completion codes back.

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "wire_peer.h"

namespace datagram {

using Bytes = std::vector<unsigned char>;
using wirepeer::RequestPart;

constexpr int level5Header = 22, level5Sub = 104, level6Sub = 204;

inline void put8(Bytes& b, std::size_t at, std::uint32_t v) { b[at] = static_cast<unsigned char>(v); }

// Header sizes of a level: the request header and the sub-request header.
inline std::size_t requestHeaderOf(int level) { return level >= 7 ? wirepeer::requestHeaderBytes : level5Header; }
inline std::size_t subHeaderOf(int level)
{
    return level >= 7 ? wirepeer::subRequestBytes : level == 6 ? level6Sub : level5Sub;
}

// The sub-request header of a level at b[at]; msgSize and extSize as the part's fields say.
inline void putSub(Bytes& b, std::size_t at, int level, const wirepeer::SubRequest& s)
{
    if (level >= 7) {
        wirepeer::putSubRequest(b, at, s);
        return;
    }
    if (level == 6) {
        wirepeer::put16(b, at, static_cast<std::uint32_t>(s.msgSize));
        wirepeer::put16(b, at + 2, static_cast<std::uint32_t>(s.extSize));
        wirepeer::put16(b, at + 4, static_cast<std::uint32_t>(s.mtu));
        wirepeer::put16(b, at + 6, static_cast<std::uint32_t>(s.numBlks));
        wirepeer::put16(b, at + 8, static_cast<std::uint32_t>(s.blkNum));
        wirepeer::put16(b, at + 10, static_cast<std::uint32_t>(s.id));
        wirepeer::put16(b, at + 12, static_cast<std::uint32_t>(s.mode));
        wirepeer::put16(b, at + 14, static_cast<std::uint32_t>(s.blkId));
        wirepeer::put32(b, at + 16, static_cast<std::uint32_t>(s.interval));
        wirepeer::put32(b, at + 20, static_cast<std::uint32_t>(s.startTime));
        // The identity is laid out as at level 7, 24 bytes earlier.
        Bytes whole(wirepeer::subRequestBytes);
        wirepeer::putSubRequest(whole, 0, s);
        std::copy(whole.begin() + 32, whole.end(), b.begin() + static_cast<long>(at + 24));
        return;
    }
    wirepeer::put16(b, at, static_cast<std::uint32_t>(s.msgSize));
    wirepeer::put16(b, at + 2, static_cast<std::uint32_t>(s.mtu));
    put8(b, at + 4, static_cast<std::uint32_t>(s.numBlks));
    put8(b, at + 5, static_cast<std::uint32_t>(s.blkNum));
    wirepeer::put16(b, at + 6, static_cast<std::uint32_t>(s.id));
    wirepeer::put16(b, at + 8, static_cast<std::uint32_t>(s.mode));
    wirepeer::put16(b, at + 10, static_cast<std::uint32_t>(s.blkId));
    wirepeer::put32(b, at + 12, static_cast<std::uint32_t>(s.interval));
    wirepeer::put32(b, at + 16, static_cast<std::uint32_t>(s.startTime));
    wirepeer::putText(b, at + 20, s.property, 32);
    wirepeer::putText(b, at + 52, s.device, 16);
    wirepeer::putText(b, at + 68, s.eqm, 8);
    wirepeer::put32(b, at + 76, static_cast<std::uint32_t>(s.sizeIn));
    wirepeer::put32(b, at + 80, static_cast<std::uint32_t>(s.sizeOut));
    put8(b, at + 84, static_cast<std::uint32_t>(s.handle));
    put8(b, at + 85, static_cast<std::uint32_t>(s.access));
    put8(b, at + 86, static_cast<std::uint32_t>(s.formatIn));
    put8(b, at + 87, static_cast<std::uint32_t>(s.formatOut));
    wirepeer::putText(b, at + 88, s.tagIn, 8);
    wirepeer::putText(b, at + 96, s.tagOut, 8);
}

// A request datagram of the level (5, 6 or 7; any other level is written in the form of 5
// and 6 with that level word). Sizes and counts are filled in from the parts unless
// keepSizes, in which case every field stays as the parts give it (a hostile sender's).
inline Bytes requestDatagram(int level, const std::string& user, const std::vector<RequestPart>& parts,
                             bool keepSizes = false)
{
    const bool current = level >= 7;
    Bytes b(requestHeaderOf(level));
    for (RequestPart part : parts) {
        if (!keepSizes) {
            if (part.data.size() % 2 != 0)
                part.data.push_back(0);
            part.sub.extSize = level == 5 ? 0 : static_cast<std::int32_t>(part.tail.size());
            part.sub.msgSize = static_cast<std::int32_t>(subHeaderOf(level) + part.tail.size() + part.data.size());
        }
        const std::size_t at = b.size();
        b.resize(at + subHeaderOf(level) + part.tail.size() + part.data.size());
        putSub(b, at, level, part.sub);
        std::copy(part.tail.begin(), part.tail.end(), b.begin() + static_cast<long>(at + subHeaderOf(level)));
        std::copy(part.data.begin(), part.data.end(),
                  b.begin() + static_cast<long>(at + subHeaderOf(level) + part.tail.size()));
    }
    if (current) {
        wirepeer::Request r{};
        r.totalSize = static_cast<std::uint32_t>(b.size());
        r.headerSize = wirepeer::requestHeaderBytes;
        r.pid = 4242;
        r.segments = static_cast<int>(parts.size());
        r.level = level;
        r.userName = user;
        r.userType = "HOSTILE";
        wirepeer::putRequest(b, r);
    } else {
        wirepeer::put16(b, 0, static_cast<std::uint32_t>(b.size()));
        wirepeer::putText(b, 2, user, 16);
        wirepeer::put16(b, 18, static_cast<std::uint32_t>(level));
        wirepeer::put16(b, 20, static_cast<std::uint32_t>(parts.size()));
    }
    return b;
}

// A read of count elements of format (the full format number) from a property of module eqm.
inline RequestPart read(const std::string& property, const std::string& device, int count, int format,
                        int mode = 1, const std::string& eqm = "TSTEQM")
{
    RequestPart p;
    p.sub.property = property;
    p.sub.device = device;
    p.sub.eqm = eqm;
    p.sub.sizeOut = count;
    p.sub.formatOut = format - 512;
    p.sub.formatIn = 255;
    p.sub.access = 1;
    p.sub.mode = mode;
    p.sub.interval = 1000;
    p.sub.numBlks = p.sub.blkNum = 1;
    p.sub.mtu = 1472;
    p.sub.id = 9;
    p.sub.startTime = 77;
    return p;
}

// Makes p block `number` (from 1) of an input of `bytes` bytes cut into blocks of mtu bytes.
inline void cutBlock(RequestPart& p, const void* input, std::size_t bytes, int mtu, int number)
{
    const auto size = static_cast<std::size_t>(mtu);
    p.sub.mtu = mtu;
    p.sub.numBlks = static_cast<int>((bytes + size - 1) / size);
    p.sub.blkNum = number;
    const std::size_t from = size * static_cast<std::size_t>(number - 1);
    const std::size_t to = std::min(bytes, from + size);
    p.data.clear();
    if (from < to)
        p.data.assign(static_cast<const unsigned char*>(input) + from, static_cast<const unsigned char*>(input) + to);
}

// Block `number` (from 1) of a write of INT32 values cut into blocks of mtu bytes, sent as
// transfer blkId (a single call).
inline RequestPart writeBlock(const std::string& property, const std::string& device,
                              const std::vector<std::int32_t>& values, int mtu, int number, int blkId = 1)
{
    RequestPart p = read(property, device, 0, 512 + 255);
    p.sub.access = 2;
    p.sub.sizeIn = static_cast<std::int32_t>(values.size());
    p.sub.formatIn = 515 - 512;
    p.sub.blkId = blkId;
    cutBlock(p, values.data(), values.size() * 4, mtu, number);
    return p;
}

// One answer as the client reads it: the level it came at and each item's completion code
// (flag bits cleared), block numbers and payload.
struct Item {
    int subId = 0, code = 0, numBlks = 0, blkNum = 0;
    Bytes payload;
};
struct Answer {
    std::vector<Item> items;
    int code() const { return items.empty() ? -1 : items.front().code; }
};

// The items of a response of any level; nothing for bytes that are no response.
inline std::optional<Answer> parseAnswer(const Bytes& b)
{
    Answer a;
    if (b.size() >= wirepeer::responseHeaderBytes && wirepeer::get32(b.data()) == 7) {
        wirepeer::ResponsePacket r;
        if (!wirepeer::parseResponse(b.data(), b.size(), r))
            return std::nullopt;
        for (const auto& d : r.deliveries)
            a.items.push_back({d.subId, d.compCode & 0xfff, d.numBlks, d.blkNum, d.data});
        return a;
    }
    // Levels 5 and 6: a 16-bit length, then items that begin with their 16-bit size.
    if (b.size() < 2 || wirepeer::get16(b.data()) != b.size())
        return std::nullopt;
    std::size_t at = 2;
    while (at + 24 <= b.size()) {
        const std::size_t size = wirepeer::get16(b.data() + at);
        if (size < 24 || at + size > b.size())
            return std::nullopt;
        const unsigned char* p = b.data() + at;
        const std::size_t header = size >= 44 && b.size() - at >= 44 && wirepeer::get16(p + 16) == 6 ? 44 : 24;
        a.items.push_back({static_cast<int>(wirepeer::get16(p + 2)), static_cast<int>(wirepeer::get16(p + 4) & 0xfff),
                           static_cast<int>(wirepeer::get16(p + 6)), static_cast<int>(wirepeer::get16(p + 8)),
                           Bytes(p + header, p + size)});
        at += size;
    }
    return a;
}

// A UDP client on 127.0.0.1 (or on `host`, another loopback address) of its own.
class Client {
public:
    explicit Client(const char* host = "127.0.0.1")
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        inet_pton(AF_INET, host, &self.sin_addr);
        if (socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
            close(socket_);
            socket_ = -1;
        }
    }
    ~Client()
    {
        if (socket_ >= 0)
            close(socket_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool open() const { return socket_ >= 0; }

    // To the UDP port of a server at 127.0.0.1.
    bool send(const Bytes& datagram, int port) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram.size());
    }
    // The next datagram within ms, as it came.
    std::optional<Bytes> receive(int ms) const
    {
        pollfd p{socket_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return std::nullopt;
        Bytes b(70000);
        const ssize_t n = recv(socket_, b.data(), b.size(), 0);
        if (n < 0)
            return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return b;
    }
    // The next answer within ms.
    std::optional<Answer> answer(int ms = 2000) const
    {
        const auto b = receive(ms);
        return b ? parseAnswer(*b) : std::nullopt;
    }
    // A whole result that may come in several blocks: the first item's code, with the
    // payloads of its blocks joined; nothing when a block is missing within ms.
    std::optional<Item> result(int ms = 2000) const
    {
        Item whole;
        for (int number = 1;; ++number) {
            const auto a = answer(ms);
            if (!a || a->items.empty() || a->items.front().blkNum != number)
                return std::nullopt;
            const Item& item = a->items.front();
            whole.subId = item.subId;
            whole.code = item.code;
            whole.numBlks = item.numBlks;
            whole.payload.insert(whole.payload.end(), item.payload.begin(), item.payload.end());
            if (item.blkNum >= item.numBlks)
                return whole;
        }
    }
    // Sends and waits for the answer: its first code, or -1 without one within ms.
    int call(const Bytes& datagram, int port, int ms = 2000) const
    {
        if (!send(datagram, port))
            return -1;
        const auto a = answer(ms);
        return a ? a->code() : -1;
    }

private:
    int socket_ = -1;
};

// The UDP port of the engine test server at a port offset.
inline int serverPort(int offset) { return 9003 + offset; }

} // namespace datagram

#endif
