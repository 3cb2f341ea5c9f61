/*
 * Converts level-7 link packets between structs and bytes, one byte at a time, so neither host
 * byte order nor struct padding matters. Requests go from parts through encodeRequest to a packet,
 * and parseRequest takes them apart again. Answers start as a Delivery, may be cut by splitBlocks,
 * are grouped by packResponses and serialized by response, and parseResponse reads them back. The
 * put and read helpers check no bounds: a writer's buffer must already be large enough, and a
 * reader's caller must have checked the length, as the two parse functions do. The functions share
 * no state.
 */
#ifndef TESTS_VASK_WIRE_PEER_H
#define TESTS_VASK_WIRE_PEER_H

// The peer's side of the client's link headers, written apart from the library: a test name
// server or test front end reads the requests with it and writes its responses.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wirepeer {

// Stores the low 16 bits, least significant byte first, and drops the rest: 0x1234 becomes 34 12.
// It indexes without growing the vector, so the caller sizes b to reach at + 1 first.
inline void put16(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
// The low half goes first. put16 discards the upper bits itself, so v needs no mask.
inline void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}
// The result is zero-extended: a -1 written with put16 reads back as 65535.
inline std::uint32_t get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// get16 returns an unsigned 32-bit value, so shifting the high half cannot overflow a signed int.
inline std::uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }
// Stops at the first NUL or at width, since a text that fills its field has no terminator.
inline std::string text(const unsigned char* p, std::size_t width)
{
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}
// Cuts s at width and writes neither terminator nor padding. Shorter texts end properly only
// because the buffer bytes were zeroed when the vector was sized; reusing a written buffer would
// leave old characters behind.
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
// Needs 48 readable bytes at p. The values initialize Request by position, so reordering its
// members means reordering this list too.
inline Request readRequest(const unsigned char* p)
{
    return {get32(p), get32(p + 4), get32(p + 8), static_cast<std::int32_t>(get32(p + 12)),
            static_cast<int>(get16(p + 16)), static_cast<int>(get16(p + 18)),
            static_cast<int>(get16(p + 20)), static_cast<int>(get16(p + 22)),
            text(p + 24, 16), text(p + 40, 8)};
}

// A level-7 sub-request header.
struct SubRequest {
    // msgSize covers the sub-request header, the device-name tail and the padded input; extSize
    // covers the tail alone.
    std::int32_t msgSize, extSize, mtu, blkId;
    int numBlks, blkNum, id, mode;
    std::int32_t interval, startTime;
    std::string property, device, eqm;
    std::int32_t sizeIn, sizeOut;
    // Each of these four takes a single byte on the wire, so only values 0 to 255 survive a round
    // trip.
    int handle, access, formatIn, formatOut;
    std::string tagIn, tagOut;
};
// Needs 212 readable bytes at p, the last field being 16 bytes at offset 196. The offsets mirror
// putSubRequest and must change together with it.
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
    // The defaults describe a complete, unsplit delivery; block numbers start at 1.
    int subId = 0, compCode = 0, numBlks = 1, blkNum = 1;
    std::int32_t mtu = 1384;
    int dataFormat = 0, counter = 0, level = 7, xferReason = 0;
    std::int32_t starttime = 0;
    int statusSize = 0, statusCode = 0;
    std::int32_t tvSec = 0, tvUsec = 0, userStamp = 0, sysStamp = 0, sizeElements = 0;
    std::int32_t dataSize = -1;  // the elements of the data; -1: sizeElements
    std::vector<unsigned char> data;  // the payload: data, then any status text
};
// The delivery that answers a sub-request: its id, start time and output format.
inline Delivery answering(const SubRequest& s)
{
    // Everything else keeps its default, so the caller still adds the payload and its sizes.
    Delivery d;
    d.subId = s.id;
    d.starttime = s.startTime;
    d.dataFormat = s.formatOut;
    return d;
}

inline void appendDelivery(std::vector<unsigned char>& b, const Delivery& d)
{
    // Taken before the resize, because every field offset counts from the old end of the buffer.
    const std::size_t at = b.size();
    b.resize(at + 56 + d.data.size());
    // The length field counts the 56 header bytes as well as the payload, which lets a reader step
    // from one delivery to the next.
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
    // With sizeElements 10, a dataSize of -1 writes 10 in both fields, while a dataSize of 4
    // writes 4 here and 10 in the next. An explicit 0 is sent as 0, which is why the default is
    // negative.
    put32(b, at + 48, static_cast<std::uint32_t>(d.dataSize >= 0 ? d.dataSize : d.sizeElements));
    put32(b, at + 52, static_cast<std::uint32_t>(d.sizeElements));
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (!d.data.empty())
        std::memcpy(b.data() + at + 56, d.data.data(), d.data.size());
}
inline std::vector<unsigned char> response(const std::string& fecName, const std::vector<Delivery>& deliveries)
{
    // Reserves the zeroed header first; its total size is known only once the deliveries are
    // appended. One delivery with 8 payload bytes gives 32 + 56 + 8 = 96.
    std::vector<unsigned char> b(32);
    for (const Delivery& d : deliveries)
        appendDelivery(b, d);
    // The level takes 32 bits here, but only 16 in a request header.
    put32(b, 0, 7);
    put32(b, 4, static_cast<std::uint32_t>(b.size()));
    put32(b, 8, 32);
    put16(b, 12, static_cast<std::uint32_t>(deliveries.size()));
    putText(b, 16, fecName, 16);
    return b;
}

// appendDelivery and response above spell out 56 and 32 as literals, so a change to a header size
// has to be made there too.
constexpr std::size_t requestHeaderBytes = 48;
constexpr std::size_t subRequestBytes = 212;
constexpr std::size_t responseHeaderBytes = 32;
constexpr std::size_t deliveryHeaderBytes = 56;
constexpr std::size_t statusBytes = 192;
constexpr std::size_t packetLimit = 1472;

// Writes at the very start of b, which must already hold the 48 header bytes.
inline void putRequest(std::vector<unsigned char>& b, const Request& r)
{
    put32(b, 0, r.totalSize);
    put32(b, 4, r.headerSize);
    put32(b, 8, r.pid);
    put32(b, 12, static_cast<std::uint32_t>(r.version));
    put16(b, 16, static_cast<std::uint32_t>(r.segments));
    put16(b, 18, static_cast<std::uint32_t>(r.level));
    put16(b, 20, static_cast<std::uint32_t>(r.endianness));
    put16(b, 22, static_cast<std::uint32_t>(r.encoding));
    putText(b, 24, r.userName, 16);
    putText(b, 40, r.userType, 8);
}

inline void putSubRequest(std::vector<unsigned char>& b, std::size_t at, const SubRequest& s)
{
    put32(b, at, static_cast<std::uint32_t>(s.msgSize));
    put32(b, at + 4, static_cast<std::uint32_t>(s.extSize));
    put32(b, at + 8, static_cast<std::uint32_t>(s.mtu));
    put32(b, at + 12, static_cast<std::uint32_t>(s.blkId));
    put16(b, at + 16, static_cast<std::uint32_t>(s.numBlks));
    put16(b, at + 18, static_cast<std::uint32_t>(s.blkNum));
    put16(b, at + 20, static_cast<std::uint32_t>(s.id));
    put16(b, at + 22, static_cast<std::uint32_t>(s.mode));
    put32(b, at + 24, static_cast<std::uint32_t>(s.interval));
    put32(b, at + 28, static_cast<std::uint32_t>(s.startTime));
    putText(b, at + 32, s.property, 64);
    putText(b, at + 96, s.device, 64);
    putText(b, at + 160, s.eqm, 8);
    put32(b, at + 168, static_cast<std::uint32_t>(s.sizeIn));
    put32(b, at + 172, static_cast<std::uint32_t>(s.sizeOut));
    b[at + 176] = static_cast<unsigned char>(s.handle);
    b[at + 177] = static_cast<unsigned char>(s.access);
    b[at + 178] = static_cast<unsigned char>(s.formatIn);
    b[at + 179] = static_cast<unsigned char>(s.formatOut);
    putText(b, at + 180, s.tagIn, 16);
    putText(b, at + 196, s.tagOut, 16);
}

// One sub-request of a request packet with what follows its header.
struct RequestPart {
    SubRequest sub{};
    std::vector<unsigned char> tail;  // the device-name tail, `extSize` bytes
    std::vector<unsigned char> data;  // this block's input, pad byte included
};
struct RequestPacket {
    Request header{};
    std::vector<RequestPart> parts;
};

// A level-7 request as a client writes it; sizes, counts and pad bytes are filled in here.
inline std::vector<unsigned char> encodeRequest(Request header, const std::vector<RequestPart>& parts)
{
    std::vector<unsigned char> b(requestHeaderBytes);
    // Each part is copied, so the padding and the computed sizes do not reach the caller's parts.
    for (RequestPart part : parts) {
        if (part.data.size() % 2 != 0)
            part.data.push_back(0);
        // With a 4-byte tail and 3 input bytes, the input is padded to 4, extSize is 4 and msgSize
        // is 212 + 4 + 4 = 220. sizeIn stays as the caller set it.
        part.sub.extSize = static_cast<std::int32_t>(part.tail.size());
        part.sub.msgSize = static_cast<std::int32_t>(subRequestBytes + part.tail.size() + part.data.size());
        const std::size_t at = b.size();
        b.resize(at + static_cast<std::size_t>(part.sub.msgSize));
        putSubRequest(b, at, part.sub);
        std::copy(part.tail.begin(), part.tail.end(), b.begin() + static_cast<long>(at + subRequestBytes));
        std::copy(part.data.begin(), part.data.end(), b.begin() + static_cast<long>(at + subRequestBytes + part.tail.size()));
    }
    // These fields override whatever the caller put in the header, and must follow the loop
    // because the total includes every part.
    header.totalSize = static_cast<std::uint32_t>(b.size());
    header.headerSize = requestHeaderBytes;
    header.segments = static_cast<int>(parts.size());
    header.level = 7;
    putRequest(b, header);
    return b;
}

// Reads a whole level-7 request of `length` bytes; false when a size disagrees with the bytes.
inline bool parseRequest(const unsigned char* p, std::size_t length, RequestPacket& out)
{
    if (length < requestHeaderBytes)
        return false;
    // out is filled before the checks, so after a false return it may hold a header and some of
    // the parts.
    out.header = readRequest(p);
    out.parts.clear();
    // Keeping headerSize within length also ensures that the unsigned length - at below cannot
    // wrap.
    if (out.header.level != 7 || out.header.totalSize != length || out.header.headerSize < requestHeaderBytes ||
        out.header.headerSize > length)
        return false;
    // Starts at the stated header size, so a header longer than 48 bytes is skipped over.
    std::size_t at = out.header.headerSize;
    for (int i = 0; i < out.header.segments; ++i) {
        if (length - at < subRequestBytes)
            return false;
        RequestPart part;
        part.sub = readSubRequest(p + at);
        // Widened to signed 64 bits so that a negative size is caught as negative and adding 212
        // to a large extSize cannot overflow.
        const std::int64_t size = part.sub.msgSize, ext = part.sub.extSize;
        if (ext < 0 || size < static_cast<std::int64_t>(subRequestBytes) + ext ||
            size > static_cast<std::int64_t>(length - at))
            return false;
        const unsigned char* tail = p + at + subRequestBytes;
        part.tail.assign(tail, tail + ext);
        part.data.assign(tail + ext, p + at + size);
        out.parts.push_back(std::move(part));
        at += static_cast<std::size_t>(size);
    }
    // Bytes left over after the last segment make the packet invalid.
    return at == length;
}

// The delivery header at `p` followed by its payload of `payload` bytes.
inline Delivery readDelivery(const unsigned char* p, std::size_t payload)
{
    // The length field at p is not stored; the caller has already turned it into payload. dataSize
    // is taken as sent, so the -1 default does not remain unless the wire carries it.
    Delivery d;
    d.subId = static_cast<int>(get16(p + 4));
    d.compCode = static_cast<int>(get16(p + 6));
    d.numBlks = static_cast<int>(get16(p + 8));
    d.blkNum = static_cast<int>(get16(p + 10));
    d.mtu = static_cast<std::int32_t>(get32(p + 12));
    d.dataFormat = static_cast<int>(get16(p + 16));
    d.counter = static_cast<int>(get16(p + 18));
    d.level = static_cast<int>(get16(p + 20));
    d.xferReason = static_cast<int>(get16(p + 22));
    d.starttime = static_cast<std::int32_t>(get32(p + 24));
    d.statusSize = static_cast<int>(get16(p + 28));
    d.statusCode = static_cast<int>(get16(p + 30));
    d.tvSec = static_cast<std::int32_t>(get32(p + 32));
    d.tvUsec = static_cast<std::int32_t>(get32(p + 36));
    d.userStamp = static_cast<std::int32_t>(get32(p + 40));
    d.sysStamp = static_cast<std::int32_t>(get32(p + 44));
    d.dataSize = static_cast<std::int32_t>(get32(p + 48));
    d.sizeElements = static_cast<std::int32_t>(get32(p + 52));
    d.data.assign(p + deliveryHeaderBytes, p + deliveryHeaderBytes + payload);
    return d;
}

struct ResponsePacket {
    int level = 0, segments = 0;
    std::uint32_t totalSize = 0, headerSize = 0;
    std::string fecName;
    std::vector<Delivery> deliveries;
};

// Reads a whole level-7 response of `length` bytes; false when a size disagrees with the bytes.
inline bool parseResponse(const unsigned char* p, std::size_t length, ResponsePacket& out)
{
    if (length < responseHeaderBytes)
        return false;
    out.level = static_cast<int>(get32(p));
    out.totalSize = get32(p + 4);
    out.headerSize = get32(p + 8);
    out.segments = static_cast<int>(get16(p + 12));
    out.fecName = text(p + 16, 16);
    out.deliveries.clear();
    // As in parseRequest, the upper bound on headerSize keeps length - at from wrapping.
    if (out.level != 7 || out.totalSize != length || out.headerSize < responseHeaderBytes || out.headerSize > length)
        return false;
    std::size_t at = out.headerSize;
    for (int i = 0; i < out.segments; ++i) {
        if (length - at < deliveryHeaderBytes)
            return false;
        const std::uint32_t size = get32(p + at);
        // The lower bound guards the unsigned subtraction that gives the payload length, and also
        // guarantees that at advances.
        if (size < deliveryHeaderBytes || size > length - at)
            return false;
        out.deliveries.push_back(readDelivery(p + at, size - deliveryHeaderBytes));
        at += size;
    }
    return at == length;
}

// One delivery cut into blocks of `blockSize` payload bytes, each with its own block number.
inline std::vector<Delivery> splitBlocks(const Delivery& base, const std::vector<unsigned char>& payload, std::size_t blockSize)
{
    // Rounds up: 2500 bytes in blocks of 1024 give 3523 / 1024 = 3, the last holding 452 bytes. An
    // empty payload still yields one block, so there is something to send. blockSize must not be
    // zero when there is a payload.
    const std::size_t count = payload.empty() ? 1 : (payload.size() + blockSize - 1) / blockSize;
    std::vector<Delivery> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        // Each block repeats the base's sizes, status and stamps; only the block fields, mtu and
        // the payload differ, and any data in base is replaced.
        Delivery d = base;
        d.numBlks = static_cast<int>(count);
        d.blkNum = static_cast<int>(i + 1);
        d.mtu = static_cast<std::int32_t>(blockSize);
        const std::size_t from = i * blockSize, to = std::min(payload.size(), from + blockSize);
        d.data.assign(payload.begin() + static_cast<long>(from), payload.begin() + static_cast<long>(to));
        blocks.push_back(std::move(d));
    }
    return blocks;
}

// Deliveries packed in order into responses of at most `limit` bytes each (a delivery larger
// than the limit travels alone).
inline std::vector<std::vector<unsigned char>> packResponses(const std::string& fecName,
                                                            const std::vector<Delivery>& deliveries, std::size_t limit)
{
    std::vector<std::vector<unsigned char>> packets;
    std::vector<Delivery> pending;
    std::size_t size = responseHeaderBytes;
    for (const Delivery& d : deliveries) {
        const std::size_t bytes = deliveryHeaderBytes + d.data.size();
        // With a limit of 1472 and payloads of 700 bytes, the first brings size to 32 + 756 = 788;
        // a second would make 1544, so it opens a new packet. The check on pending lets an
        // oversized delivery through and avoids emitting a response without deliveries.
        if (!pending.empty() && size + bytes > limit) {
            packets.push_back(response(fecName, pending));
            pending.clear();
            size = responseHeaderBytes;
        }
        pending.push_back(d);
        size += bytes;
    }
    // Sends out the last group, which the loop never closes itself. An empty delivery list
    // produces no packets at all.
    if (!pending.empty())
        packets.push_back(response(fecName, pending));
    return packets;
}

} // namespace wirepeer

#endif
