/*
 * Sends one request to a server and waits for its reply. tExecLink turns the server's name into a
 * peer; tExecLinkTo checks the arguments, has buildRequest lay the request out in the static work
 * area, and passes the reply that lands there to tExecLinkReadReply. The work area and the
 * transaction number belong to the whole process, so they are touched only while hTxMutex is held.
 * A peer that refuses the protocol level is tried again one level lower, and the level last used
 * travels back in the peer for tExecLink to enter.
 */
#include "vask/texeclink.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/srveng_texeclink_reply.h"
#include "transport/dblib_lock.h"
#include "runtime/fixed_text.h"
#include "vask/client_contbl.h"
#include "vask/client_wirehdr.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"

// Room for the widest status text, 192 characters, and its terminator. A successful reply does not
// clear it, so an earlier failure's text stays until the next one.
char tExecLinkReturnedCompletion[192 + 1] = "";
// Counted in elements of the output format, not in bytes. A call refused before the exchange
// leaves the previous call's number here.
int tExecLinkReturnedDataSize = 0;

namespace {

namespace fmt = vask::fmt;
constexpr int work_area_size = 1466;
// 1466 less 88, the 32 and 56 header bytes that srveng_transport counts at level 7.
constexpr int max_output_bytes = 1378;
constexpr int single_mode = 1;
constexpr int last_listed_code = 200;

unsigned char workArea[work_area_size];
int transactionId = 0;

struct CallShape {
    int outBytes;
    int inBytes;
};

// Writes the request for the level into the work area; its total size.
int buildRequest(int level, const UdpCallPeer& peer, const CallShape& shape, const char* eqm, const char* device,
                 const char* property, const DTYPE* dout, const DTYPE* din, int access)
{
    ConTblEntry link{};
    vask::copyToField(link.prpName, sizeof link.prpName, property);
    vask::copyToField(link.devName, sizeof link.devName, device);
    link.mode = single_mode;
    link.starttime = static_cast<std::uint32_t>(vask::wallNow().tv_sec);
    // Only the low byte of the access travels: 0x0102 goes out as 2.
    link.access = static_cast<std::uint16_t>(access & 0xFF);
    link.sizeOut = dout != nullptr ? dout->elemCount : 0;
    link.formatOut = static_cast<std::int16_t>(dout != nullptr ? dout->format : fmt::null);
    link.sizeIn = din != nullptr ? din->elemCount : 0;
    link.formatIn = static_cast<std::int16_t>(din != nullptr ? din->format : fmt::null);
    if (dout != nullptr)
        std::memcpy(link.strTagOut, dout->tag, sizeof link.strTagOut);
    if (din != nullptr)
        std::memcpy(link.strTagIn, din->tag, sizeof link.strTagIn);
    const int headers = requestHeaderSize(level) + subRequestHeaderSize(level);
    link.mtu = static_cast<std::uint32_t>((peer.transport == fecTransportIpx ? 1466 : 1472) - headers);
    link.numBlks = 1;
    link.blkNum = 1;
    // A positive inBytes implies that din and its data are set and fit behind the headers;
    // tExecLinkTo checked this before taking the lock.
    if (shape.inBytes > 0)
        std::memcpy(workArea + headers, din->data, static_cast<std::size_t>(shape.inBytes));
    // An equipment name has at most 8 characters by now, so nothing is cut here.
    char module[8 + 1];
    std::snprintf(module, sizeof module, "%s", eqm);
    prepOutgoingSubRequestHdr(level, &link, module, shape.inBytes, transactionId, workArea + requestHeaderSize(level));
    const int total = headers + shape.inBytes;
    prepOutgoingRequestHdr(level, total, 1, gUserName, GetUserType(), workArea);
    return total;
}

} // namespace

int tExecLink(const char* fecName, const char* eqm, const char* device, const char* property, DTYPE* dout,
              DTYPE* din, int access, int timeout)
{
    if (vaskDebug)
        dbglog("trivial ExecLink: %.16s:%.6s/%.64s[%.64s]", fecName, eqm, device, property);
    if (FecTbl == nullptr)
        return 152;
    const int fecIndex = getFecIndex(fecName);
    // A negative index is the error code with its sign turned.
    if (fecIndex < 0)
        return -fecIndex;
    UdpCallPeer peer;
    if (const int cc = copyUdpCallPeer(fecIndex, &peer); cc != 0)
        return cc;
    // Kept because tExecLinkTo overwrites the peer's level; enterUdpCallLevel gets both the old
    // and the new one.
    const int levelCopied = peer.protocolLevel;
    const int cc = tExecLinkTo(&peer, eqm, device, property, dout, din, access, timeout);
    enterUdpCallLevel(peer, levelCopied);
    return cc;
}

int tExecLinkTo(UdpCallPeer* peer, const char* eqm, const char* device, const char* property, DTYPE* dout,
                DTYPE* din, int access, int timeout)
{
    if (peer == nullptr || peer->fecIndex < 0)
        return 87;
    CallShape shape{0, 0};
    int level = peer->protocolLevel;
    if (level == 0)
        level = gVaskProtocol;
    const int outSize = dout != nullptr ? GetFormatSize(dout->format) : 0;
    const int inSize = din != nullptr ? GetFormatSize(din->format) : 0;
    if (din != nullptr && din->elemCount > 0 && din->data == nullptr)
        return 20;
    if (eqm == nullptr || device == nullptr || property == nullptr)
        return 20;
    if (std::strlen(eqm) > 8 || std::strlen(property) > 64)
        return 26;
    // Sized in full: a size cut to 16 bits would let 65536 bytes pass as none.
    const long long outBytes = static_cast<long long>(dout != nullptr ? dout->elemCount : 0) * outSize;
    const long long inBytes = static_cast<long long>(din != nullptr ? din->elemCount : 0) * inSize;
    // Tested before the casts to int below, which could otherwise turn a huge product into a small
    // or negative size.
    if (outBytes < 0 || inBytes < 0 || outBytes > INT32_MAX || inBytes > INT32_MAX)
        return 37;
    shape.outBytes = static_cast<int>(outBytes);
    shape.inBytes = static_cast<int>(inBytes);
    // The headers of the level the call goes out at: the older ones leave more room for input.
    if (shape.outBytes > max_output_bytes ||
        requestHeaderSize(level) + subRequestHeaderSize(level) + shape.inBytes > work_area_size)
        return 22;
    if (shape.outBytes > 0 && dout->data == nullptr)
        return 20;
    if (level < 5 || level > 7)
        return 94;
    if (timeout < 1)
        timeout = 1;
    // Held from building the request until the transaction number has moved on, since another
    // caller would overwrite the work area and reuse the number.
    vask::ScopedSystemMutex lock(hTxMutex);
    if (!lock.held())
        return 85;
    // Code 45 is sent at most twice in all; stepping down a level does not use up an attempt.
    int attempts = 2;
    int received = 0;
    int cc = 0;
    for (;;) {
        // Built afresh on each turn: the exchange receives into the same work area, and the header
        // sizes depend on the level.
        const int total = buildRequest(level, *peer, shape, eqm, device, property, dout, din, access);
        peer->protocolLevel = level;
        cc = tUDPCallTo(*peer, workArea, total, sizeof workArea, timeout);
        // Once a reply is in, its code ends the loop whatever it is; only codes of the exchange
        // itself lead to another turn.
        if (cc == 0) {
            cc = tExecLinkReadReply(level, workArea, sizeof workArea, transactionId, shape.outBytes, dout, &received);
            break;
        }
        if (cc == 94 && level > 5) {
            --level;
            continue;
        }
        // No level is left below 5, so the refusal counts as a 45 and gets that code's one repeat.
        if (cc == 94)
            cc = 45;
        if (cc == 45 && --attempts > 0)
            continue;
        break;
    }
    // Advanced once per call, running from 0 to 9999 and round again. Repeats within a call share
    // the number, so a late answer to the first send still matches.
    transactionId = (transactionId + 1) % 10000;
    if (cc != 0 && (vaskDebug || errorDebug))
        dbglog("trivial ExecLink error: <%d> %s", cc, cc >= 1 && cc <= last_listed_code ? cc2str(cc) : "unknown");
    // For example, 40 bytes received in a 4-byte format give 10; a failed call gives 0.
    tExecLinkReturnedDataSize = outSize > 0 ? received / outSize : 0;
    return cc;
}
