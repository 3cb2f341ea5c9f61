/*
 * Turns typed values into the bytes of a globals datagram and sends them over loopback UDP. The
 * item builders fill an Item, packet() lays out a zeroed header, lets appendItem() add the items
 * behind it and then writes the header fields, and a Sender passes the finished bytes to the
 * kernel. The functions share no state, so a packet can be built once and sent repeatedly or
 * handed over without a socket. Multicast needs useLoopbackMulticast() on the Sender before the
 * first sendTo() to a group.
 */
#ifndef TESTS_VASK_GLOBALS_SENDER_H
#define TESTS_VASK_GLOBALS_SENDER_H

// A test sender of network globals, written apart from the library: packets of protocol level
// 7 (48-byte request header) or 4 (22-byte legacy header), each item an 88-byte item header
// and its elements, sent from 127.0.0.1 to a loopback port or to a multicast group on lo.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace globalstest {

// count and data go into the packet independently and nothing compares them, so code that fills an
// Item by hand must keep data.size() equal to count times the element size.
struct Item {
    std::string keyword;  // up to 64 characters
    int format = 515;     // INT32
    std::vector<unsigned char> data;  // count x element size
    int count = 0;
    int status = 0;
    int interval = 1000;  // ms (level 7)
    std::int32_t dataStamp = 0;
    std::int32_t sysStamp = 0;
    std::uint32_t seconds = 0;
    std::int32_t usec = 0;  // level 4 sends it as milliseconds and microseconds within them
};

// Writes the low byte first whatever the host's byte order and drops bits above 16: 515 (0x0203)
// becomes 03 02. The two bytes at the offset must already exist, as nothing grows the vector here.
inline void put16(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v)
{
    out[at] = static_cast<unsigned char>(v);
    out[at + 1] = static_cast<unsigned char>(v >> 8);
}

inline void put32(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v)
{
    put16(out, at, v);
    // The low half needs no mask because put16 discards the upper bits.
    put16(out, at + 2, v >> 16);
}

inline Item int32Item(const std::string& keyword, std::vector<std::int32_t> values, std::uint32_t seconds,
                      std::int32_t usec = 0)
{
    Item item;
    item.keyword = keyword;
    item.format = 515;
    item.count = static_cast<int>(values.size());
    item.data.resize(values.size() * 4);
    // Values are copied in host byte order, unlike the header fields, which put16 and put32 order
    // themselves.
    std::memcpy(item.data.data(), values.data(), item.data.size());
    item.seconds = seconds;
    item.usec = usec;
    return item;
}

inline Item doubleItem(const std::string& keyword, double value, std::uint32_t seconds, std::int32_t usec = 0)
{
    Item item;
    item.keyword = keyword;
    item.format = 512;
    item.count = 1;
    item.data.resize(8);
    std::memcpy(item.data.data(), &value, 8);
    item.seconds = seconds;
    item.usec = usec;
    return item;
}

inline Item name64Item(const std::string& keyword, const std::string& text, std::uint32_t seconds)
{
    Item item;
    item.keyword = keyword;
    item.format = 548;
    item.count = 1;
    item.data.assign(64, 0);
    // Text of 64 bytes or more fills the element and leaves no terminating zero; shorter text
    // keeps the zeros from the assign.
    std::memcpy(item.data.data(), text.data(), text.size() < 64 ? text.size() : 64);
    item.seconds = seconds;
    return item;
}

inline void appendItem(std::vector<unsigned char>& out, const Item& item, int level)
{
    // Offsets count from the old end, taken before the resize, so items can follow one another at
    // any position. The resize may move the buffer, hence out.data() is read only afterwards.
    const std::size_t at = out.size();
    out.resize(at + 88, 0);
    std::memcpy(out.data() + at, item.keyword.data(), item.keyword.size() < 64 ? item.keyword.size() : 64);
    put16(out, at + 64, static_cast<std::uint32_t>(item.count));
    put16(out, at + 66, static_cast<std::uint32_t>(item.format));
    put16(out, at + 68, static_cast<std::uint32_t>(item.status));
    put32(out, at + 72, static_cast<std::uint32_t>(item.dataStamp));
    put32(out, at + 76, static_cast<std::uint32_t>(item.sysStamp));
    put32(out, at + 80, item.seconds);
    if (level == 4) {
        // For example, usec 250300 is sent as 300 here and 250 at offset 84.
        put16(out, at + 70, static_cast<std::uint32_t>(item.usec % 1000));
        put32(out, at + 84, static_cast<std::uint32_t>(item.usec / 1000));
    } else {
        // This level uses the same two bytes for the interval, so only values up to 65535 ms
        // arrive unchanged.
        put16(out, at + 70, static_cast<std::uint32_t>(item.interval));
        put32(out, at + 84, static_cast<std::uint32_t>(item.usec));
    }
    out.insert(out.end(), item.data.begin(), item.data.end());
}

// Level 7: the 48-byte request header. Level 4 (or 3): the 22-byte legacy header.
inline std::vector<unsigned char> packet(const std::vector<Item>& items, int level = 7)
{
    const std::size_t header = level > 6 ? 48 : 22;
    std::vector<unsigned char> out(header, 0);
    for (const Item& item : items)
        appendItem(out, item, level);
    if (level > 6) {
        // The total length is known only once the items are in: one INT32 item with a single value
        // gives 48 + 88 + 4 = 140.
        put32(out, 0, static_cast<std::uint32_t>(out.size()));
        put32(out, 4, 48);
        put32(out, 8, static_cast<std::uint32_t>(getpid()));
        put16(out, 16, static_cast<std::uint32_t>(items.size()));
        put16(out, 18, 7);
        // Only the nine letters are copied; the zeroed header supplies the terminator.
        std::memcpy(out.data() + 24, "GLBSENDER", 9);
        std::memcpy(out.data() + 40, "TEST", 4);
    } else {
        // The legacy length field has 16 bits; the same single-value item gives 22 + 88 + 4 = 114.
        put16(out, 0, static_cast<std::uint32_t>(out.size()));
        std::memcpy(out.data() + 2, "GLBSENDER", 9);
        put16(out, 18, static_cast<std::uint32_t>(level));
        put16(out, 20, static_cast<std::uint32_t>(items.size()));
    }
    return out;
}

inline sockaddr_in ipv4(const char* address, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

// A UDP socket of 127.0.0.1 that sends packets.
class Sender {
public:
    Sender()
    {
        sck_ = socket(AF_INET, SOCK_DGRAM, 0);
        // Binding fixes the source address receivers see; port 0 lets the kernel pick the port.
        const sockaddr_in self = ipv4("127.0.0.1", 0);
        if (sck_ >= 0 && bind(sck_, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
            close(sck_);
            // A failed bind ends in the same state as a failed socket call, so ready() covers both
            // and the destructor does not close twice.
            sck_ = -1;
        }
    }
    ~Sender()
    {
        if (sck_ >= 0)
            close(sck_);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    bool ready() const { return sck_ >= 0; }

    bool sendTo(const char* address, int port, const std::vector<unsigned char>& bytes) const
    {
        const sockaddr_in to = ipv4(address, port);
        // True means the kernel accepted the whole datagram, not that anyone received it.
        return sendto(sck_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Multicast leaves through 127.0.0.1 with TTL 1; the text of the refusal when the kernel
    // refuses, empty when set.
    std::string useLoopbackMulticast() const
    {
        in_addr loopback{};
        inet_pton(AF_INET, "127.0.0.1", &loopback);
        if (setsockopt(sck_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0)
            return std::string("IP_MULTICAST_IF 127.0.0.1: ") + std::strerror(errno);
        const unsigned char ttl = 1;
        if (setsockopt(sck_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
            return std::string("IP_MULTICAST_TTL 1: ") + std::strerror(errno);
        // Loopback of multicast lets group members on this same host receive what is sent.
        const unsigned char loop = 1;
        if (setsockopt(sck_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
            return std::string("IP_MULTICAST_LOOP: ") + std::strerror(errno);
        return "";
    }

private:
    int sck_ = -1;
};

// A UDP port of 127.0.0.1 that is free now.
inline int freeUdpPort()
{
    const int sck = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self = ipv4("127.0.0.1", 0);
    socklen_t length = sizeof self;
    int port = -1;
    // getsockname reads back the port the kernel chose for port 0; if a step fails, the result
    // stays -1.
    if (sck >= 0 && bind(sck, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0 &&
        getsockname(sck, reinterpret_cast<sockaddr*>(&self), &length) == 0)
        port = ntohs(self.sin_port);
    // Closing releases the port before the caller uses it, so nothing reserves it in between.
    if (sck >= 0)
        close(sck);
    return port;
}

} // namespace globalstest

#endif
