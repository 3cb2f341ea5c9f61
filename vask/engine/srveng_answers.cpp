/*
 * Builds the answer that carries a status code and text, instead of data, back to a caller.
 * sendMessageToCaller fills a SubResponse from the request, chooses the status text and stamps by
 * code, and lays out response header, sub-header and status in one packet before sending it. The
 * protocol level decides the layout throughout, so the header sizes used for placing the parts
 * must agree with what the two header writers produce.
 */
#include "srveng_answers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "runtime/syslib_neighbours.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_redirection.h"
#include "vask/srveng_send.h"
#include "srveng_transport.h"
#include "vask/syslib_system.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// With the 32-byte response header of level 7 and a full status of 192 bytes, 72 bytes are left
// for the sub-header.
constexpr int answerBytes = 296;
constexpr int fullStatus = 192, shortStatus = 32;

// The argument's type decides how many bytes are written, so a cast at the call is part of the
// wire layout. Copying bytewise allows unaligned offsets and keeps the host's byte order.
template <typename T>
void put(unsigned char* out, int at, T value)
{
    std::memcpy(out + at, &value, sizeof value);
}

// The 16-bit fields that the sub-headers of levels 5 and 6 begin with alike.
void putShortPrefix(const SubResponse& s, unsigned char* out)
{
    put(out, 0, static_cast<std::uint16_t>(s.msgSize));
    put(out, 2, s.subId);
    put(out, 4, s.compCode);
    put(out, 6, s.numBlks);
    put(out, 8, s.blkNum);
    put(out, 10, static_cast<std::uint16_t>(s.mtu));
}

// The answer's line in the debug log; the codes that carry numbers name them as the
// answer's stamps carry them.
void debugLine(int code, const SubReqHdr* r, const unsigned char* message, const SubResponse& s)
{
    if (!vaskDebug)
        return;
    switch (code) {
    case 36:
    case 60:
    case 86:
    case 105:
    case 121:
    case 130:
        dbglog("MSG: (%.6s)/%.64s[%.64s] -> %.32s", r->eqm, r->deviceName, r->property, cc2str(code));
        break;
    case 119: {
        std::uint16_t id = 0;
        std::memcpy(&id, message, sizeof id);
        dbglog("MSG: (id = %d) -> %.32s", id, cc2str(code));
        break;
    }
    // The stamps are filled by sendMessageToCaller before it logs, so these lines show what the
    // answer carries.
    case 140:
    case 180:
        dbglog("MSG: index %d of %d -> %.32s", s.userStamp, s.sysStamp, cc2str(code));
        break;
    case 146:
        dbglog("MSG: poll interval set to %d -> %.32s", s.sysStamp, cc2str(code));
        break;
    case 179:
        dbglog("MSG: output data length and type set to %d and %d -> %.32s", s.sysStamp, s.userStamp, cc2str(code));
        break;
    default:
        dbglog("MSG: -> %.32s", cc2str(code));
    }
}

// Reads the 32-bit word at an index, or gives 0 if the message is too short: index 1 needs at
// least 8 bytes.
std::int32_t word(const void* message, int length, int index)
{
    std::int32_t w = 0;
    if (message != nullptr && length >= 4 * (index + 1))
        std::memcpy(&w, static_cast<const unsigned char*>(message) + 4 * index, sizeof w);
    return w;
}

} // namespace

bool redirectionUsable(const void* text, int length)
{
    // Starts zeroed, so fields beyond a short text are checked as empty.
    RedirectionInfo target{};
    const auto n = static_cast<std::size_t>(length) < offsetof(RedirectionInfo, anyDevice)
                       ? static_cast<std::size_t>(length < 0 ? 0 : length)
                       : offsetof(RedirectionInfo, anyDevice);
    if (text != nullptr)
        std::memcpy(&target, text, n);
    return assertRedirectionValid(nullptr, &target) != 0;
}

int putRedirectionStatus(int level, const void* text, int length, unsigned char* out)
{
    const auto* bytes = static_cast<const unsigned char*>(text);
    // Copies what the text holds of a field and zeroes the rest: with length 40, the 16 bytes from
    // offset 32 become 8 copied and 8 zero.
    const auto part = [&](int from, int n, unsigned char* to) {
        const int have = std::max(0, std::min(n, length - from));
        std::memset(to, 0, static_cast<std::size_t>(n));
        if (have > 0)
            std::memcpy(to, bytes + from, static_cast<std::size_t>(have));
    };
    if (level <= 5) {
        // The server's name and the property, 16 characters each: all a short block holds.
        part(32, 16, out);
        part(128, 16, out + 16);
        return shortStatus;
    }
    part(0, fullStatus, out);
    return fullStatus;
}

// Returns the number of bytes written. Up to level 6 the header is just a 16-bit total, so the
// level and segment count are not sent there.
int prepOutgoingResponseHdr(int level, int totalBytes, int numberSegments, unsigned char* out)
{
    if (level > 6) {
        std::memset(out, 0, 32);
        put<std::int32_t>(out, 0, level);
        put<std::uint32_t>(out, 4, static_cast<std::uint32_t>(totalBytes));
        put<std::uint32_t>(out, 8, 32);
        put<std::int16_t>(out, 12, static_cast<std::int16_t>(numberSegments));
        // A name of 16 characters fills its field without a terminator; a shorter one is padded by
        // the zeros set above.
        std::memcpy(out + 16, gFecName, strnlen(gFecName, 16));
        return 32;
    }
    put<std::uint16_t>(out, 0, static_cast<std::uint16_t>(totalBytes));
    return 2;
}

// Writes the sub-header at fixed offsets for the level. Level 7 has a wide size and MTU and adds
// the data sizes, level 6 narrows the first two and omits the last, and level 5 also drops the
// user and system stamps and the status fields. Other levels return 94 with the output untouched.
int prepOutgoingSubResponseHdr(int level, const SubResponse& s, unsigned char* out)
{
    switch (level) {
    case 7:
        put(out, 0, s.msgSize);
        put(out, 4, s.subId);
        put(out, 6, s.compCode);
        put(out, 8, s.numBlks);
        put(out, 10, s.blkNum);
        put(out, 12, s.mtu);
        put(out, 16, s.dataFormat);
        put(out, 18, s.counter);
        put(out, 20, s.vaskProtocol);
        put(out, 22, s.xferReason);
        put(out, 24, s.starttime);
        put(out, 28, s.statusSize);
        put(out, 30, s.statusCode);
        put(out, 32, s.tvSec);
        put(out, 36, s.tvUsec);
        put(out, 40, s.userStamp);
        put(out, 44, s.sysStamp);
        put(out, 48, s.dataSize);
        put(out, 52, s.sizeElements);
        return 0;
    case 6:
        putShortPrefix(s, out);
        put(out, 12, s.dataFormat);
        put(out, 14, s.counter);
        put(out, 16, s.vaskProtocol);
        put(out, 18, s.xferReason);
        put(out, 20, s.starttime);
        put(out, 24, s.statusSize);
        put(out, 26, s.statusCode);
        put(out, 28, s.tvSec);
        put(out, 32, s.tvUsec);
        put(out, 36, s.userStamp);
        put(out, 40, s.sysStamp);
        return 0;
    case 5:
        putShortPrefix(s, out);
        // Level 5 has milliseconds in 16 bits: 250000 microseconds become 250.
        put(out, 12, static_cast<std::uint16_t>(s.tvUsec / 1000));
        put(out, 14, static_cast<std::uint8_t>(s.dataFormat));
        put(out, 15, static_cast<std::uint8_t>(s.counter));
        put(out, 16, s.tvSec);
        put(out, 20, s.starttime);
        return 0;
    default:
        return 94;
    }
}

int sendMessageToCaller(int level, ClnTblEntry* client, const SubReqHdr* request, int code, const void* message,
                        int length)
{
    if (client == nullptr || request == nullptr || message == nullptr)
        return 66;
    // No layout exists above level 7, so this refusal is sent in the highest one there is.
    if (code == 94 && level > 7)
        level = 7;
    // Leaves before the message is read or logged. Other codes at such a level get 94 later, from
    // the sub-header writer.
    if (code == 119 && level < 5)
        return 94;
    // The client's level is the intake's to keep (a request's, once it read as one): a refusal
    // answered in the level its packet spoke changes no layout of the client's deliveries.
    const int status = level == 5 ? shortStatus : fullStatus;
    const double stamp = vask::cycleTime() + gDataTimeStampOffset;
    SubResponse s{};
    s.subId = request->id;
    s.compCode = static_cast<std::int16_t>(code);
    s.numBlks = s.blkNum = 1;
    s.dataFormat = request->formatOut;
    s.vaskProtocol = static_cast<std::int16_t>(level);
    s.starttime = static_cast<std::uint32_t>(request->startTime);
    s.statusSize = static_cast<std::uint16_t>(status);
    s.statusCode = cc_result_not_posted;
    // Whole seconds and the remaining microseconds: 100.25 becomes 100 and 250000.
    s.tvSec = static_cast<std::int32_t>(std::floor(stamp));
    s.tvUsec = static_cast<std::int32_t>((stamp - std::floor(stamp)) * 1e6);
    s.sysStamp = gSystemDataStamp;
    s.dataSize = request->sizeOut;

    unsigned char text[fullStatus] = {};
    const auto* bytes = static_cast<const unsigned char*>(message);
    // Cuts the text to the level's status size. Shorter text stays zero-padded, but text that
    // fills the field has no terminator.
    const auto copy = [&](const void* from, int n) {
        std::memcpy(text, from, static_cast<std::size_t>(n < status ? (n < 0 ? 0 : n) : status));
    };
    switch (code) {
    case 105:
        // A stored access error text takes precedence; the message passed in is not used for this
        // code.
        if (aclStsErr[0] != '\0')
            copy(aclStsErr, static_cast<int>(strnlen(aclStsErr, sizeof aclStsErr)));
        else
            copy(cc2str(code), static_cast<int>(std::strlen(cc2str(code))));
        break;
    case 140:
    case 180:
        // The message starts with two 32-bit words, followed by a name. The 8-byte marker takes
        // the words' place in the text, and the words travel as stamps.
        std::memcpy(text, "mcaDev=>", 8);
        if (length > 8)
            std::memcpy(text + 8, bytes + 8, static_cast<std::size_t>(length - 8 < 64 ? length - 8 : 64));
        s.userStamp = word(message, length, 0);
        s.sysStamp = word(message, length, 1);
        break;
    case 146:
        s.sysStamp = MinPollingRate;
        break;
    case 179:
        // The order is the reverse of the case above: the first word goes to the system stamp and
        // the second to the user stamp.
        s.sysStamp = word(message, length, 0);
        s.userStamp = word(message, length, 1);
        break;
    case 121:
    case 130:
        // An unusable target turns the answer into a plain refusal with code 111. The completion
        // code was already stored, so it must be set again along with the text.
        if (!redirectionUsable(message, length)) {
            code = 111;
            s.compCode = static_cast<std::int16_t>(code);
            copy(cc2str(code), static_cast<int>(std::strlen(cc2str(code))));
        } else {
            putRedirectionStatus(level, message, length, text);
        }
        break;
    default:
        copy(message, length);
    }
    debugLine(code, request, bytes, s);

    // Zeroed first, so bytes that the header writers skip go out as zeros.
    unsigned char packet[answerBytes] = {};
    const int headerBytes = responseHeaderSize(level);
    const int itemBytes = subResponseHeaderSize(level) + status;
    // Counts sub-header and status but not the response header, and must be set before the
    // sub-header is written.
    s.msgSize = static_cast<std::uint32_t>(itemBytes);
    if (const int cc = prepOutgoingSubResponseHdr(level, s, packet + headerBytes))
        return cc;
    std::memcpy(packet + headerBytes + subResponseHeaderSize(level), text, static_cast<std::size_t>(status));
    const int total = headerBytes + itemBytes;
    // The total includes both headers, and the single item makes one segment.
    prepOutgoingResponseHdr(level, total, 1, packet);
    return sendToPeer(client, packet, total, sendReply, 0);
}
