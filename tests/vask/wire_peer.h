#ifndef TESTS_VASK_WIRE_PEER_H
#define TESTS_VASK_WIRE_PEER_H

// The peer's side of the client's link headers, written apart from the library: a test name
// server or test front end reads the requests with it and writes its responses.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wirepeer {

inline void put16(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}
inline std::uint32_t get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }
inline std::string text(const unsigned char* p, std::size_t width)
{
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}
inline void putText(std::vector<unsigned char>& b, std::size_t at, const std::string& s, std::size_t width)
{
    std::memcpy(b.data() + at, s.data(), std::min(s.size(), width));
}

// A level-7 request header.
struct Request {
    std::uint32_t totalSize, headerSize, pid;
    std::int32_t version;
    int segments, level, endianness, encoding;
    std::string userName, userType;
};
inline Request readRequest(const unsigned char* p)
{
    return {get32(p), get32(p + 4), get32(p + 8), static_cast<std::int32_t>(get32(p + 12)),
            static_cast<int>(get16(p + 16)), static_cast<int>(get16(p + 18)),
            static_cast<int>(get16(p + 20)), static_cast<int>(get16(p + 22)),
            text(p + 24, 16), text(p + 40, 8)};
}

// A level-7 sub-request header.
struct SubRequest {
    std::int32_t msgSize, extSize, mtu, blkId;
    int numBlks, blkNum, id, mode;
    std::int32_t interval, startTime;
    std::string property, device, eqm;
    std::int32_t sizeIn, sizeOut;
    int handle, access, formatIn, formatOut;
    std::string tagIn, tagOut;
};
inline SubRequest readSubRequest(const unsigned char* p)
{
    SubRequest s;
    s.msgSize = static_cast<std::int32_t>(get32(p));
    s.extSize = static_cast<std::int32_t>(get32(p + 4));
    s.mtu = static_cast<std::int32_t>(get32(p + 8));
    s.blkId = static_cast<std::int32_t>(get32(p + 12));
    s.numBlks = static_cast<int>(get16(p + 16));
    s.blkNum = static_cast<int>(get16(p + 18));
    s.id = static_cast<int>(get16(p + 20));
    s.mode = static_cast<int>(get16(p + 22));
    s.interval = static_cast<std::int32_t>(get32(p + 24));
    s.startTime = static_cast<std::int32_t>(get32(p + 28));
    s.property = text(p + 32, 64);
    s.device = text(p + 96, 64);
    s.eqm = text(p + 160, 8);
    s.sizeIn = static_cast<std::int32_t>(get32(p + 168));
    s.sizeOut = static_cast<std::int32_t>(get32(p + 172));
    s.handle = p[176];
    s.access = p[177];
    s.formatIn = p[178];
    s.formatOut = p[179];
    s.tagIn = text(p + 180, 16);
    s.tagOut = text(p + 196, 16);
    return s;
}

// One level-7 delivery; the response header goes in front of all of them.
struct Delivery {
    int subId = 0, compCode = 0, numBlks = 1, blkNum = 1;
    std::int32_t mtu = 1384;
    int dataFormat = 0, counter = 0, level = 7, xferReason = 0;
    std::int32_t starttime = 0;
    int statusSize = 0, statusCode = 0;
    std::int32_t tvSec = 0, tvUsec = 0, userStamp = 0, sysStamp = 0, sizeElements = 0;
    std::vector<unsigned char> data;
};
inline void appendDelivery(std::vector<unsigned char>& b, const Delivery& d)
{
    const std::size_t at = b.size();
    b.resize(at + 56 + d.data.size());
    put32(b, at + 0, static_cast<std::uint32_t>(56 + d.data.size()));
    put16(b, at + 4, static_cast<std::uint32_t>(d.subId));
    put16(b, at + 6, static_cast<std::uint32_t>(d.compCode));
    put16(b, at + 8, static_cast<std::uint32_t>(d.numBlks));
    put16(b, at + 10, static_cast<std::uint32_t>(d.blkNum));
    put32(b, at + 12, static_cast<std::uint32_t>(d.mtu));
    put16(b, at + 16, static_cast<std::uint32_t>(d.dataFormat));
    put16(b, at + 18, static_cast<std::uint32_t>(d.counter));
    put16(b, at + 20, static_cast<std::uint32_t>(d.level));
    put16(b, at + 22, static_cast<std::uint32_t>(d.xferReason));
    put32(b, at + 24, static_cast<std::uint32_t>(d.starttime));
    put16(b, at + 28, static_cast<std::uint32_t>(d.statusSize));
    put16(b, at + 30, static_cast<std::uint32_t>(d.statusCode));
    put32(b, at + 32, static_cast<std::uint32_t>(d.tvSec));
    put32(b, at + 36, static_cast<std::uint32_t>(d.tvUsec));
    put32(b, at + 40, static_cast<std::uint32_t>(d.userStamp));
    put32(b, at + 44, static_cast<std::uint32_t>(d.sysStamp));
    put32(b, at + 48, static_cast<std::uint32_t>(d.data.size()));
    put32(b, at + 52, static_cast<std::uint32_t>(d.sizeElements));
    if (!d.data.empty())
        std::memcpy(b.data() + at + 56, d.data.data(), d.data.size());
}
inline std::vector<unsigned char> response(const std::string& fecName, const std::vector<Delivery>& deliveries)
{
    std::vector<unsigned char> b(32);
    for (const Delivery& d : deliveries)
        appendDelivery(b, d);
    put32(b, 0, 7);
    put32(b, 4, static_cast<std::uint32_t>(b.size()));
    put32(b, 8, 32);
    put16(b, 12, static_cast<std::uint32_t>(deliveries.size()));
    putText(b, 16, fecName, 16);
    return b;
}

} // namespace wirepeer

#endif
