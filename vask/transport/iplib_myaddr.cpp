/*
 * Determines the address this host uses as its own and keeps it in ownAddress for the life of the
 * process. The first call to getmyipaddr computes it: loopback when the system runs stand-alone,
 * otherwise a configured address, then a host name lookup, then a scanned IPv6 address, and last
 * the source address the kernel picks for a route. The text form is derived once from that result.
 * The interface scan has its own once guard and fills scan, from which GetThisFecAddresses copies
 * into a caller's entry. Both results stay fixed after the first call, so later network changes
 * are not seen.
 */
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vask/csvlib_text.h"
#include "vask/dbtools.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

char gtEthrAddr[40 + 1] = "";

namespace {

SckAddr ownAddress;
char gMyipAddrBuffer[40 + 1] = "";

// Results of the interface scan.
struct InterfaceScan {
    // Stays 69 when no interface apart from those skipped has an IPv4 or IPv6 address. It becomes
    // 66 if the interfaces cannot be read and 0 after a complete scan.
    int result = 69;
    char ipv4[16 + 1] = "";
    unsigned char ipv4Bytes[4] = {};
    char ipv6[40 + 1] = "";
    unsigned char mac[6] = {};
};
InterfaceScan scan;

// The text starts at offset 40 and can take 41 bytes with its terminator, so the entry must have
// at least 81 bytes. The IPv6 text is preferred when both families were found.
void fillFecEntry(unsigned char* entry)
{
    std::memcpy(entry + 16, scan.ipv4Bytes, 4);  // the entry's binary address
    std::memcpy(entry + 32, scan.mac, 6);
    std::snprintf(reinterpret_cast<char*>(entry + 40), 40 + 1, "%.40s", scan.ipv6[0] != '\0' ? scan.ipv6 : scan.ipv4);
}

void scanInterfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        scan.result = 66;
        return;
    }
    bool found = false;
    for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        // An interface can be listed without an address, so the null test must come before
        // sa_family is read. The two-character comparison skips each name that begins with "lo",
        // for example "lo0".
        if (at->ifa_addr == nullptr || !(at->ifa_flags & IFF_UP) || std::strncmp(at->ifa_name, "lo", 2) == 0)
            continue;
        if (at->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
            found = true;
            // The first usable address of a family wins: once the text is filled, later interfaces
            // no longer replace it.
            if (scan.ipv4[0] == '\0' && in->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
                inet_ntop(AF_INET, &in->sin_addr, scan.ipv4, sizeof scan.ipv4);
                std::memcpy(scan.ipv4Bytes, &in->sin_addr, 4);
            }
        } else if (at->ifa_addr->sa_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
            found = true;
            if (scan.ipv6[0] == '\0' && std::memcmp(&in->sin6_addr, &in6addr_loopback, 16) != 0)
                inet_ntop(AF_INET6, &in->sin6_addr, scan.ipv6, sizeof scan.ipv6);
        }
    }
    // The list can be released here because scan holds copies, not pointers into it.
    freeifaddrs(list);
    if (!found)
        return;
    getThisFecMacAddress(scan.mac);
    char mac[2 * 6 + 1];
    BytesToHex(scan.mac, mac, 6);
    char addresses[64 + 1];
    if (scan.ipv4[0] != '\0' && scan.ipv6[0] != '\0')
        std::snprintf(addresses, sizeof addresses, "%s and %s", scan.ipv4, scan.ipv6);
    else
        std::snprintf(addresses, sizeof addresses, "%s", scan.ipv4[0] != '\0' ? scan.ipv4 : scan.ipv6);
    feclog("interface %16s bound to %.64s", mac, addresses);
    scan.result = 0;
}

// The local address of a datagram socket connected towards the probe address.
void probeRoute()
{
    // Connecting a datagram socket sends no packet. It only makes the kernel choose a route and
    // with it a local address, which getsockname reads back, so nobody has to answer at the remote
    // end.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return;
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(7);
    socklen_t length = sizeof(sockaddr_in);
    if (inet_pton(AF_INET, gRouteProbeAddr, &remote.sin_addr) == 1 &&
        connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
        getsockname(socket, reinterpret_cast<sockaddr*>(&ownAddress), &length);
    close(socket);
}

void resolveHostName()
{
    char host[30 + 1] = "";
    // One byte less than the buffer is offered, so the last zero remains as terminator even if the
    // name is cut.
    gethostname(host, sizeof host - 1);
    addrinfo hints {};
    hints.ai_family = gAfInet;
    addrinfo* result = nullptr;
    // If the lookup fails, ownAddress keeps the zeroed address set by computeOwnAddress, which is
    // what makes that method go on to its next source.
    if (getaddrinfo(host, nullptr, &hints, &result) == 0 && result != nullptr) {
        std::memcpy(&ownAddress, result->ai_addr, result->ai_addrlen);
        freeaddrinfo(result);
    }
}

void computeOwnAddress()
{
    std::memset(&ownAddress, 0, sizeof ownAddress);
    ownAddress.ss_family = static_cast<sa_family_t>(gAfInet);
    if (gSystemRunningStandAlone) {
        setInAddrLoopback(&ownAddress);
        return;
    }
    if (getSrvIPAddr() == 0) {
        // The configured text decides the family. SetAfInet runs before ss_family is set again and
        // before the text is converted, since both use gAfInet.
        const int family = getInetFamilyFromAddressString(gtEthrAddr) == AF_INET6 ? AF_INET6 : AF_INET;
        if (family != gAfInet)
            SetAfInet(family);
        ownAddress.ss_family = static_cast<sa_family_t>(gAfInet);
        unsigned char bytes[16];
        inetAddrFromText(gtEthrAddr, gAfInet, bytes);
        sckadr_in(&ownAddress, bytes, 0, gAfInet);
        return;
    }
    resolveHostName();
    if (!isInAddrAny(&ownAddress))
        return;
    if (gAfInet == AF_INET6) {
        unsigned char entry[96] = {};
        // The call matters for filling scan; the entry itself is not read afterwards.
        if (GetThisFecAddresses(entry) == 0 && scan.ipv6[0] != '\0') {
            unsigned char bytes[16];
            inetAddrFromText(scan.ipv6, AF_INET6, bytes);
            sckadr_in(&ownAddress, bytes, 0, AF_INET6);
            return;
        }
    }
    if (isInAddrAny(&ownAddress) || isInAddrLoopback(&ownAddress))
        probeRoute();
}

std::once_flag ownAddressMade;

} // namespace

// Returns 0 when gtEthrAddr holds a configured address, otherwise 12. Once one of the settings has
// been found, later calls return the stored result; until then each call looks again. A multicast
// or MTU setting alone also counts as found, with the result still 12.
int getSrvIPAddr()
{
    static bool configured = false;
    static int result = 12;
    if (configured)
        return result;
    if (const char* value = std::getenv("FEC_GCAST_ADDR"); value != nullptr) {
        SetGCastAddr(value);
        feclog("set fec globals multicast address from environment : %s", value);
        configured = true;
    }
    if (const char* value = std::getenv("FEC_PACKETMTU"); value != nullptr) {
        // Text that is not a number gives 0 from atoi and is ignored like each value up to 512.
        if (std::atoi(value) > 512) {
            feclog("set packet mtu from environment : %s", value);
            SetPacketMTU(std::atoi(value));
        }
        configured = true;
    }
    gtEthrAddr[0] = '\0';
    // Cleared before the read so that an address left from earlier cannot pass for one from the
    // file. The file takes precedence over FEC_ADDRESS.
    csvSrvIPAddress[0] = '\0';
    if (csvReadFile(fecDbPath, "myaddr.csv", &csvSrvIPDb, nullptr) == 0 && csvSrvIPAddress[0] != '\0') {
        std::snprintf(gtEthrAddr, sizeof gtEthrAddr, "%.32s", csvSrvIPAddress);
        feclog("set fec address from file : %s", gtEthrAddr);
        result = 0;
        configured = true;
    } else if (const char* value = std::getenv("FEC_ADDRESS"); value != nullptr) {
        // An IPv6 text does not fit 16 characters: keep the whole address.
        std::snprintf(gtEthrAddr, sizeof gtEthrAddr, "%.40s", value);
        feclog("set fec address from environment : %s", gtEthrAddr);
        result = 0;
        configured = true;
    }
    return result;
}

const unsigned char* getmyipaddr()
{
    // Callers that arrive during the first computation wait for it to end, so none sees a
    // half-built address.
    std::call_once(ownAddressMade, computeOwnAddress);
    return getInAddr(&ownAddress);
}

const char* getmyipaddrstr()
{
    static std::once_flag textMade;
    std::call_once(textMade, [] {
        // The address must exist before it is formatted; this call makes sure of it whichever
        // getter is used first.
        getmyipaddr();
        inetStrAdr(&ownAddress, gMyipAddrBuffer, 0);
    });
    return gMyipAddrBuffer;
}

const char* GetMyIpAddress()
{
    // One buffer serves each call, so a caller that changes the text does not alter
    // gMyipAddrBuffer, and the next call writes it afresh.
    static char copy[40 + 1];
    std::snprintf(copy, sizeof copy, "%s", getmyipaddrstr());
    return copy;
}

// A null entry is accepted and just yields the scan's code. If the scan failed, the entry is left
// untouched.
int GetThisFecAddresses(void* entry)
{
    static std::once_flag scanned;
    std::call_once(scanned, scanInterfaces);
    if (entry != nullptr && scan.result == 0)
        fillFecEntry(static_cast<unsigned char*>(entry));
    return scan.result;
}

// Returns 0, 66 if no socket can be opened, or 131 if the query for eth0 fails, for instance
// because there is no such interface. On failure out is not written. The socket serves only as a
// handle for the ioctl.
int getThisFecMacAddress(unsigned char* out)
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return 66;
    ifreq request {};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "eth0");
    const int rc = ioctl(socket, SIOCGIFHWADDR, &request);
    close(socket);
    if (rc != 0)
        return 131;
    std::memcpy(out, request.ifr_hwaddr.sa_data, 6);
    return 0;
}
