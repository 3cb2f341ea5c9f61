/*
 * Maps hosts to multicast groups and joins or leaves those groups on sockets. The map is one list
 * of host patterns and group addresses, filled by SetMCastMask or from a mask file; the lookups
 * take the first entry whose leading bytes match the host and otherwise fall back to the default
 * address. Legacy rules compare two leading bytes, the others one. Attach and detach count the
 * users of a group on the socket, so that a group shared by several links is joined once and left
 * with its last user.
 */
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "clnip_internal.h"
#include "vask/client_globals.h"
#include "vask/clnip.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

// The list is one heap block in matching order. Whoever replaces it frees the old block, so
// pointers into it do not outlive a new mask.
McastMaskEntry* gtMCastAddrLst = nullptr;
int nMCastAddrLstEntries = 0;

namespace {

constexpr int mask_text_length = 1024;

bool isValidAddress(const char* text)
{
    return isInvalidIpV4Addr(text) == 0 || isInvalidIpV6Addr(text) == 0;
}

// Fills the entry from "ADDRESS|PATTERN" (or "ADDRESS" for this host); false when refused.
bool parseToken(const char* token, McastMaskEntry* entry)
{
    char address[40 + 1];
    char pattern[40 + 1];
    const char* bar = std::strchr(token, '|');
    if (bar != nullptr) {
        std::snprintf(address, sizeof address, "%.*s", static_cast<int>(std::min<std::ptrdiff_t>(bar - token, 40)), token);
        std::snprintf(pattern, sizeof pattern, "%.40s", bar + 1);
        if (!isValidAddress(pattern)) {
            feclogEx(2, "assign multicast address pattern %.40s is invalid", pattern);
            return false;
        }
    } else {
        std::snprintf(address, sizeof address, "%.40s", token);
        std::snprintf(pattern, sizeof pattern, "%.40s", getmyipaddrstr());
    }
    if (!isValidAddress(address)) {
        feclogEx(2, "assign multicast address %.40s is invalid", address);
        return false;
    }
    std::memcpy(entry->addressText, address, sizeof entry->addressText);
    std::memcpy(entry->patternText, pattern, sizeof entry->patternText);
    inetAddrFromText(address, gAfInet, entry->group);
    inetAddrFromText(pattern, gAfInet, entry->pattern);
    feclog("set server multicast address mask for pattern %.40s to %.40s", pattern, address);
    return true;
}

bool isAllZero(const unsigned char* group)
{
    for (int i = 0; i < gInAdrLen; ++i)
        if (group[i] != 0)
            return false;
    return true;
}

// Users of the group on this socket: the links holding it on the client multicast socket,
// the open globals holding it on the client globals socket (a closed global holds nothing:
// counted, it would keep the group joined for good).
int groupUsers(int socket, const unsigned char* group, bool)
{
    // On a socket that is neither of the two below the count stays 0, so each attach there asks
    // for the join and each detach for the leave.
    if (socket == 0)
        return 0;
    int users = 0;
    if (socket == mcastClnSck) {
        clnip::forEachLink([&](const ConTblEntry& link) {
            users += std::memcmp(link.mcastGroup, group, static_cast<std::size_t>(gInAdrLen)) == 0;
        });
    } else if (socket == glbClnSck) {
        users = globalsGroupUsers(group);
    }
    return users;
}

bool changeMembership(int socket, const unsigned char* group, bool join)
{
    if (gAfInet == AF_INET6) {
        ipv6_mreq request {};
        std::memcpy(&request.ipv6mr_multiaddr, group, 16);
        request.ipv6mr_interface = 0;
        return setsockopt(socket, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request, sizeof request) == 0;
    }
    ip_mreq request {};
    std::memcpy(&request.imr_multiaddr, group, 4);
    // With an own interface address configured the membership is bound to that interface;
    // INADDR_ANY leaves the choice to the system.
    if (gtEthrAddr[0] != '\0')
        std::memcpy(&request.imr_interface, tEthrAddr, 4);
    else
        request.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request) == 0;
}

} // namespace

// Replaces the whole list by the comma-separated entries of the text. Null, empty or overlong text
// leaves the old list in place; refused entries are skipped and the call still returns 0, even
// when none was accepted.
int SetMCastMask(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 20;
    if (std::strlen(text) > mask_text_length)
        return 26;
    // Commas plus one is an upper bound, as strtok_r skips empty tokens: "a,,b" reserves three
    // entries and yields two tokens.
    int entries = 1;
    for (const char* at = text; *at != '\0'; ++at)
        entries += *at == ',';
    std::free(gtMCastAddrLst);
    nMCastAddrLstEntries = 0;
    gtMCastAddrLst = static_cast<McastMaskEntry*>(std::calloc(static_cast<std::size_t>(entries), sizeof(McastMaskEntry)));
    if (gtMCastAddrLst == nullptr)
        return 60;
    char copy[mask_text_length + 1];
    std::snprintf(copy, sizeof copy, "%s", text);
    char* save = nullptr;
    int accepted = 0;
    // A refused token does not advance the index, so the next one takes its slot and the accepted
    // entries stay contiguous.
    for (char* token = strtok_r(copy, ",", &save); token != nullptr; token = strtok_r(nullptr, ",", &save))
        if (parseToken(token, &gtMCastAddrLst[accepted]))
            ++accepted;
    nMCastAddrLstEntries = accepted;
    return 0;
}

// Both setters fill the same list: the later call that gets past the text checks replaces the
// entries of the earlier one.
int SetGCastMask(const char* text)
{
    return SetMCastMask(text);
}

const char* GetMCastMask(const char* hostText)
{
    if (hostText == nullptr || nMCastAddrLstEntries == 0)
        return GetMCastAddr();
    unsigned char host[16];
    inetAddrFromText(hostText, gAfInet, host);
    const std::size_t compared = gMultiCastUseLegacyRules ? 2 : 1;
    for (int i = 0; i < nMCastAddrLstEntries; ++i)
        if (std::memcmp(gtMCastAddrLst[i].pattern, host, compared) == 0)
            return gtMCastAddrLst[i].addressText;
    return GetMCastAddr();
}

const char* GetGCastMask(const char* hostText)
{
    return GetMCastMask(hostText);
}

McastGroup fixMcastHaddr(const unsigned char* host, int legacy)
{
    McastGroup result {};
    if (host == nullptr)
        return result;
    unsigned char base[16];
    inetAddrFromText(legacy ? gtMCastAddrLegacy : gtMCastAddr, gAfInet, base);
    const std::size_t compared = legacy ? 2 : 1;
    for (int i = 0; i < nMCastAddrLstEntries; ++i) {
        if (std::memcmp(gtMCastAddrLst[i].pattern, host, compared) == 0) {
            std::memcpy(base, gtMCastAddrLst[i].group, sizeof base);
            break;
        }
    }
    std::memcpy(result.bytes, host, static_cast<std::size_t>(gInAdrLen));
    const std::size_t replaced = gInAdrLen == 16 ? 8 : compared;
    std::memcpy(result.bytes, base, replaced);
    return result;
}

int isMCastPort(int port)
{
    // Compared as 16 bits, so that a port that went through a signed short still matches: -25536
    // equals 40000.
    const auto port16 = static_cast<std::uint16_t>(port);
    return port16 == static_cast<std::uint16_t>(gtMCastPort) || port16 == static_cast<std::uint16_t>(gtGCastPort) ||
                   port16 == static_cast<std::uint16_t>(gtNetSrvPort)
               ? -1
               : 0;
}

int applyMcstAddr(int family, unsigned char* group, const unsigned char* host)
{
    if (family == AF_INET) {
        // The second byte is the host's own, except under legacy rules, where it remains part of
        // the group prefix.
        if (!gMultiCastUseLegacyRules)
            group[1] = host[1];
        group[2] = host[2];
        group[3] = host[3];
        return 0;
    }
    if (family == AF_INET6) {
        std::memcpy(group + 1, host + 1, 15);
        return 0;
    }
    return 69;
}

int applyBcstAddr(int family, const unsigned char* address, unsigned char* out)
{
    // memmove allows out to be the address itself. 16 bytes are copied for either family, so both
    // buffers need that size.
    std::memmove(out, address, 16);
    if (family == AF_INET) {
        out[3] = 255;
        return 0;
    }
    return family == AF_INET6 ? 0 : 69;
}

int attachPortToMulticastGroup(int socket, int, const unsigned char* group, const char* name)
{
    if (group == nullptr || isAllZero(group))
        return 138;
    // One user means that the socket has already joined. The caller must therefore record the
    // group as its own only after this call, or it counts itself and no join is made.
    if (groupUsers(socket, group, true) >= 1)
        return 0;
    const bool joined = changeMembership(socket, group, true);
    if (!joined)
        rprtSckErr("attachPortToMulticastGroup", "setsockopt", socket, 0, nullptr);
    feclog("joining %s multicast group : %s", name != nullptr ? name : "unknown", joined ? "success" : "failed");
    return joined ? 0 : 137;
}

int detachPortFromMulticastGroup(int socket, int, const unsigned char* group, const char* name)
{
    if (group == nullptr || isAllZero(group))
        return 138;
    // Here the caller is still counted and must clear its group only afterwards. With two links on
    // a group the first detach counts 2 and stays joined; once that link is cleared, the second
    // counts 1 and leaves.
    if (groupUsers(socket, group, false) >= 2)
        return 0;
    const bool left = changeMembership(socket, group, false);
    feclog("detaching from %s multicast group : %s", name != nullptr ? name : "unknown", left ? "success" : "failed");
    return left ? 0 : 137;
}

int dumpMCastAddrList()
{
    ttyoutput("multicast address mappings (%s conditions)\n", gMultiCastUseLegacyRules ? "legacy" : "modern");
    ttyoutput("default: %.40s -> %40s\n", getmyipaddrstr(), GetMCastAddr());
    // Printed in the order the lookups try them: of several patterns that fit a host, the first
    // one shown applies.
    for (int i = 0; i < nMCastAddrLstEntries; ++i)
        ttyoutput(" [%d]   : %.40s -> %40s\n", i, gtMCastAddrLst[i].patternText, gtMCastAddrLst[i].addressText);
    return 0;
}
