/*
 * Asks a time server over TCP for its 4-byte count of seconds and turns it into Unix time; a null
 * host gives the local clock instead. getUnixTime resolves the host into serverAddress, and query
 * then connects there and reads the answer. A result of 0 means failure. Calls share serverAddress
 * and callCounter without a lock, so they must come one at a time.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vask/errlist.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"

namespace {

constexpr std::uint32_t seconds_1900_to_1970 = 2208988800U;
int timeServicePort = 37;
// Limits the logging: the first call makes it 1, a first success 2, and each logged failure adds
// one. From 3 on nothing more is logged, so at most two failures are told.
int callCounter = 0;
sockaddr_in serverAddress {};

void resolve(const char* host)
{
    char service[8];
    std::snprintf(service, sizeof service, "%d", timeServicePort);
    addrinfo hints {};
    // With IPv4 asked for, ai_addr is a sockaddr_in, which the copy below relies on.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, service, &hints, &result) == 0 && result != nullptr) {
        std::memcpy(&serverAddress, result->ai_addr, sizeof serverAddress);
        freeaddrinfo(result);
    }
}

// Connects and reads the 4 bytes: 0, 110, 109 or 98.
int query(std::uint32_t* value)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        rprtSckErr("getUnixTime", "socket", 0, 1, nullptr);
        return 110;
    }
    if (fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK) != 0) {
        rprtSckErr("getUnixTime", "soioctl", socket, 1, nullptr);
        close(socket);
        return 110;
    }
    const time_t start = vask::wallNow().tv_sec;
    int cc = 0;
    // The socket does not block, so connect is repeated until it succeeds or reports EISCONN.
    // Whole seconds are compared: begun at 100.0 or at 100.9, it gives up from 102 on, after one
    // to two seconds.
    while (connect(socket, reinterpret_cast<const sockaddr*>(&serverAddress), sizeof serverAddress) != 0 && errno != EISCONN) {
        if (vask::wallNow().tv_sec > start + 1) {
            rprtSckErr("getUnixTime", "connect", socket, 1, nullptr);
            cc = 109;
            break;
        }
        millisleep(10);
    }
    unsigned char bytes[4];
    std::size_t got = 0;
    // TCP may deliver the 4 bytes in pieces. The wait shares its start with the connect, so both
    // together have the one limit.
    while (cc == 0 && got < sizeof bytes) {
        const ssize_t n = recv(socket, bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0 || vask::wallNow().tv_sec > start + 1)
            break;
        else
            millisleep(10);
    }
    if (cc == 0 && got < sizeof bytes) {
        rprtSckErr("getUnixTime", "soread", socket, 2, nullptr);
        cc = 98;
    }
    close(socket);
    std::uint32_t network;
    std::memcpy(&network, bytes, sizeof network);
    *value = ntohl(network);
    return cc;
}

} // namespace

void setTimeServicePort(int port)
{
    timeServicePort = port;
}

std::uint32_t getUnixTime(const char* host)
{
    if (callCounter == 0) {
        feclog("using TIME Server %s", host != nullptr ? host : "local host");
        callCounter = 1;
    }
    if (host == nullptr)
        return static_cast<std::uint32_t>(vask::wallNow().tv_sec);
    resolve(host);
    std::uint32_t value = 0;
    const int cc = query(&value);
    if (cc == 0) {
        if (callCounter == 1) {
            feclog("got time from %s", host);
            callCounter = 2;
        }
        // From a count since 1900 to one since 1970: 2208988801 gives 1. Unsigned arithmetic keeps
        // this right after the server's count wraps in 2036: 0 gives 2085978496.
        return value - seconds_1900_to_1970;
    }
    if (callCounter <= 2) {
        feclog("get time from %s : %.32s", host, cc2str(cc));
        ++callCounter;
    }
    return 0;
}
