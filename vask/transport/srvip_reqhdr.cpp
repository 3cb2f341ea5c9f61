/*
 * Decodes the header of an incoming request packet into one struct, whichever of two layouts the
 * packet uses. The level at byte 18, where both layouts keep it, picks the branch.
 * requestProcessWord then relies on a header that prepIncomingRequestHdr accepted, and on the same
 * packet.
 */
#include "vask/srvip_reqhdr.h"

#include <cstring>

#include "runtime/wire_bytes.h"

namespace {

constexpr int newest_legacy_level = 6;

} // namespace

int prepIncomingRequestHdr(ReqHdrStruct* out, const unsigned char* packet, int received)
{
    using vask::getLe16;
    using vask::getLe32;
    if (out == nullptr || packet == nullptr || received < legacyRequestHeaderBytes)
        return -1;
    const int level = static_cast<std::int16_t>(getLe16(packet + 18));
    // A rejection above leaves out untouched; one below leaves it zeroed or filled, so only the
    // return value tells whether it holds a header.
    std::memset(out, 0, sizeof *out);
    if (level > newest_legacy_level) {
        // The first length check covered only the legacy size, too little for the reads below.
        if (received < requestHeaderBytes)
            return -1;
        out->totalSizeBytes = getLe32(packet);
        out->headerSizeBytes = getLe32(packet + 4);
        out->pid = getLe32(packet + 8);
        out->vaskVersion = static_cast<std::int32_t>(getLe32(packet + 12));
        out->numberSegments = static_cast<std::int16_t>(getLe16(packet + 16));
        out->vaskProtocol = static_cast<std::int16_t>(level);
        out->endianness = getLe16(packet + 20);
        out->encoding = getLe16(packet + 22);
        std::memcpy(out->userName, packet + 24, sizeof out->userName);
        std::memcpy(out->userType, packet + 40, sizeof out->userType);
        // The sub-requests begin behind the header as it states its size: inside the bytes.
        const bool inside = out->headerSizeBytes >= static_cast<std::uint32_t>(requestHeaderBytes) &&
                            out->headerSizeBytes <= static_cast<std::uint32_t>(received);
        return inside ? level : -1;
    }
    // The legacy packet header: total size, user name, payload type, part count.
    out->totalSizeBytes = getLe16(packet);
    std::memcpy(out->userName, packet + 2, sizeof out->userName);
    out->vaskProtocol = static_cast<std::int16_t>(level);
    out->numberSegments = static_cast<std::int16_t>(getLe16(packet + 20));
    out->headerSizeBytes = legacyRequestHeaderBytes;
    std::memcpy(out->userType, "LEGACY", 6);
    return level;
}

// The word counts only when its complement follows it, as 0x1234 then 0xEDCB; otherwise encoding
// is returned, which is 0 for a legacy header.
std::uint16_t requestProcessWord(const ReqHdrStruct& header, const unsigned char* packet)
{
    // Inside the bytes: prepIncomingRequestHdr found the header's size within them.
    if (header.vaskProtocol > newest_legacy_level && header.headerSizeBytes >= requestHeaderBytes + 4u) {
        const std::uint16_t word = vask::getLe16(packet + requestHeaderBytes);
        // The cast drops the high bits that ~ sets by promoting to int; with them the comparison
        // could never hold.
        if (vask::getLe16(packet + requestHeaderBytes + 2) == static_cast<std::uint16_t>(~word))
            return word;
    }
    return header.encoding;
}
