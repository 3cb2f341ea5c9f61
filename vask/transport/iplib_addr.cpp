/*
 * Converts IPv4 and IPv6 addresses between text, network-order bytes and socket address
 * structures. Text is sorted into a family by its punctuation alone; real parsing is left to
 * inet_pton, after the text has been brought into the form of the wanted family. The socket
 * helpers work on raw offsets, with the port at 2 and the address at 4 for IPv4 or 8 for IPv6, so
 * the family must be set before they are called. Some tests answer yes with -1 and others with 1,
 * so callers should compare with 0.
 */
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <netinet/in.h>

#include "runtime/fixed_text.h"
#include "vask/iplib.h"

namespace {

constexpr int ipv4_family = AF_INET;
constexpr int ipv6_family = AF_INET6;

} // namespace

int getInetFamilyFromAddressString(const char* text)
{
    if (text == nullptr)
        return gAfInet;
    if (std::strchr(text, ':') != nullptr)
        return ipv6_family;
    return std::strchr(text, '.') != nullptr ? ipv4_family : 0;
}

// Keeps the same order of tests as getInetFamilyFromAddressString, so the two agree: 8 goes with
// IPv4, 512 with IPv6.
int getProtocolFromAddressString(const char* text)
{
    if (text == nullptr)
        return gAfInet == ipv6_family ? 512 : 8;
    if (std::strchr(text, ':') != nullptr)
        return 512;
    return std::strchr(text, '.') != nullptr ? 8 : 0;
}

char* toIpv6Addr(const char* text, char* out)
{
    if (text == nullptr || out == nullptr)
        return out;
    const int family = getInetFamilyFromAddressString(text);
    if (family == ipv4_family)
        std::snprintf(out, 40 + 1, "::ffff:%.16s", text);
    else if (family == ipv6_family && out != text)
        std::snprintf(out, 40 + 1, "%.40s", text);
    return out;
}

// Strips the "::ffff:" prefix, or copies IPv4 text as it is. The local copy lets text and out be
// the same buffer, as inetAddrFromText uses it. Other IPv6 text leaves out unchanged.
char* toIpv4Addr(const char* text, char* out)
{
    if (text == nullptr || out == nullptr)
        return out;
    const int family = getInetFamilyFromAddressString(text);
    char copy[16 + 1];
    if (family == ipv4_family)
        vask::copyBounded(copy, sizeof copy, text, 16);
    else if (family == ipv6_family && strncasecmp(text, "::ffff:", 7) == 0)
        vask::copyBounded(copy, sizeof copy, text + 7, 16);
    else
        return out;
    std::memcpy(out, copy, std::strlen(copy) + 1);
    return out;
}

int isIpv4on6(const char* text)
{
    if (text == nullptr || strncasecmp(text, "::ffff:", 7) != 0)
        return 0;
    const char* at = text + 7;
    for (int dots = 0; dots < 3; ++dots) {
        at = std::strchr(at, '.');
        if (at == nullptr)
            return 0;
        ++at;
    }
    return *at != '\0' ? -1 : 0;
}

// out must hold 16 bytes for either family, since all of them are cleared first. Failure shows
// only as zeros, which cannot be told from the text of an all-zero address.
void inetAddrFromText(const char* text, int family, unsigned char* out)
{
    std::memset(out, 0, 16);
    if (text == nullptr)
        return;
    char address[40 + 1];
    vask::copyBounded(address, sizeof address, text, 40);
    address[std::strcspn(address, "|")] = '\0';
    if (family == ipv6_family) {
        char mapped[40 + 1];
        vask::copyBounded(mapped, sizeof mapped, address);
        if (getInetFamilyFromAddressString(address) == ipv4_family)
            toIpv6Addr(address, mapped);
        if (inet_pton(AF_INET6, mapped, out) != 1)
            std::memset(out, 0, 16);
    } else {
        // IPv6 text without the mapped prefix passes through unchanged; inet_pton then refuses it
        // and the result is zeros.
        toIpv4Addr(address, address);
        if (inet_pton(AF_INET, address, out) != 1)
            std::memset(out, 0, 16);
    }
}

int sckadr_in(SckAddr* sa, const unsigned char* address, int port, int family)
{
    if (family == ipv4_family)
        return ip4adr(sa, address, port);
    if (family == ipv6_family)
        return ip6adr(sa, address, port);
    return 69;
}

// A null or all-zero address returns 55, but family and port are filled in by then, so the
// structure can still serve as the wildcard address.
int ip4adr(SckAddr* sa, const unsigned char* address, int port)
{
    if (sa == nullptr)
        return 20;
    auto* in = reinterpret_cast<sockaddr_in*>(sa);
    std::memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    if (address != nullptr)
        std::memcpy(&in->sin_addr, address, 4);
    static const unsigned char zero[4] = {};
    return std::memcmp(&in->sin_addr, zero, 4) == 0 ? 55 : 0;
}

// address, when given, must supply 16 bytes. Flow information and scope stay zero.
int ip6adr(SckAddr* sa, const unsigned char* address, int port)
{
    if (sa == nullptr)
        return 20;
    auto* in = reinterpret_cast<sockaddr_in6*>(sa);
    std::memset(in, 0, sizeof *in);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (address != nullptr)
        std::memcpy(&in->sin6_addr, address, 16);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin6_addr);
    return bytes[0] == 0 && bytes[15] == 0 ? 55 : 0;
}

// The IPv4 address follows family and port; in IPv6 four bytes of flow information come between. A
// family other than AF_INET is treated as IPv6.
unsigned char* getInAddr(SckAddr* sa)
{
    auto* bytes = reinterpret_cast<unsigned char*>(sa);
    return sa->ss_family == AF_INET ? bytes + 4 : bytes + 8;
}

// These are the sizes of whole socket address structures (sockaddr_un, sockaddr_in6, sockaddr_in),
// not of the address bytes.
int getInAddrLen(int family)
{
    if (family == AF_UNIX)
        return 110;
    return family == ipv6_family ? 28 : 16;
}

// 0 means the same port and address. The sign gives no sorting order, because differing ports
// return -1 whichever is larger.
int sckadrcmp(const SckAddr* a, const SckAddr* b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    if (std::memcmp(x + 2, y + 2, 2) != 0)
        return -1;
    if (a->ss_family == AF_INET)
        return std::memcmp(x + 4, y + 4, 4);
    if (a->ss_family == AF_INET6)
        return std::memcmp(x + 8, y + 8, 16);
    return -1;
}

// text needs 47 bytes with the port and 41 without. IPv6 addresses get no brackets, so the port is
// what follows the last colon, as in "::1:80".
int inetStrAdr(const SckAddr* sa, char* text, int withPort)
{
    if (sa == nullptr || text == nullptr)
        return 20;
    char address[INET6_ADDRSTRLEN] = "";
    const void* bytes = sa->ss_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    // A family that is neither IPv4 nor IPv6 is refused here, leaving an empty text.
    if (inet_ntop(sa->ss_family, bytes, address, sizeof address) == nullptr) {
        text[0] = '\0';
        return 8;
    }
    if (withPort)
        std::snprintf(text, 40 + 1 + 6, "%.40s:%d", address, inetPort(sa));
    else
        std::snprintf(text, 40 + 1, "%.40s", address);
    return 0;
}

int GetInetAddress(const SckAddr* sa, char* text)
{
    if (sa == nullptr || text == nullptr)
        return 20;
    return inetStrAdr(sa, text, -1);
}

// The port lies at the same offset in both families, so no family test is needed. The result is in
// host byte order.
int inetPort(const SckAddr* sa)
{
    if (sa == nullptr)
        return 0;
    std::uint16_t port;
    std::memcpy(&port, reinterpret_cast<const unsigned char*>(sa) + 2, sizeof port);
    return ntohs(port);
}

// Changes only the address; port and family stay.
void setInAddrAny(SckAddr* sa)
{
    if (sa == nullptr)
        return;
    std::memset(getInAddr(sa), 0, sa->ss_family == AF_INET ? 4 : 16);
}

void setInAddrLoopback(SckAddr* sa)
{
    if (sa == nullptr)
        return;
    if (sa->ss_family == AF_INET) {
        const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
        std::memcpy(getInAddr(sa), &loopback, 4);
    } else {
        std::memcpy(getInAddr(sa), &in6addr_loopback, 16);
    }
}

namespace {

// bytes must hold 4 bytes for AF_INET and 16 otherwise.
int addressEquals(const SckAddr* sa, const void* bytes)
{
    if (sa == nullptr)
        return 0;
    const auto* raw = reinterpret_cast<const unsigned char*>(sa);
    return sa->ss_family == AF_INET ? std::memcmp(raw + 4, bytes, 4) == 0
                                    : std::memcmp(raw + 8, bytes, 16) == 0;
}

} // namespace

int isInAddrAny(const SckAddr* sa)
{
    static const unsigned char zero[16] = {};
    return addressEquals(sa, zero);
}

int isInAddrLoopback(const SckAddr* sa)
{
    if (sa != nullptr && sa->ss_family == AF_INET) {
        const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
        return addressEquals(sa, &loopback);
    }
    return addressEquals(sa, &in6addr_loopback);
}

int isLoopback(const unsigned char* address, int family)
{
    if (address == nullptr)
        return 0;
    if (family == ipv6_family)
        return std::memcmp(address, &in6addr_loopback, 16) == 0 ? -1 : 0;
    static const unsigned char loopback[4] = {127, 0, 0, 1};
    return std::memcmp(address, loopback, 4) == 0 ? -1 : 0;
}
