/*
 * Decodes the header of an incoming request packet into ReqHdrStruct, from either the current
 * layout or the shorter legacy one. The protocol level decides which layout applies and is also
 * the return value; -1 means the header cannot be used.
 */
#include <cstring>

#include "vask/srveng_hooks.h"
#include "wire_bytes.h"

namespace {

constexpr int newest_legacy_level = 6;

void copyText(char* to, const unsigned char* from, std::size_t width)
{
    // Copies the full field width, so a text that fills its field has no terminating zero.
    std::memcpy(to, from, width);
}

} // namespace

int prepIncomingRequestHdr(ReqHdrStruct* out, const unsigned char* packet, int received)
{
    using vask::getLe16;
    using vask::getLe32;
    if (out == nullptr || packet == nullptr || received < legacyRequestHeaderBytes)
        return -1;
    // Both layouts keep the level at offset 18, so it can be read before the layout is known.
    const int level = static_cast<std::int16_t>(getLe16(packet + 18));
    std::memset(out, 0, sizeof *out);
    if (level > newest_legacy_level) {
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
        copyText(out->userName, packet + 24, sizeof out->userName);
        copyText(out->userType, packet + 40, sizeof out->userType);
        // A header size below the fixed part is refused, although out has been filled by then; a
        // larger one is accepted.
        return out->headerSizeBytes < static_cast<std::uint32_t>(requestHeaderBytes) ? -1 : level;
    }
    // The legacy packet header: total size, user name, payload type, part count.
    out->totalSizeBytes = getLe16(packet);
    copyText(out->userName, packet + 2, sizeof out->userName);
    out->vaskProtocol = static_cast<std::int16_t>(level);
    out->numberSegments = static_cast<std::int16_t>(getLe16(packet + 20));
    out->headerSizeBytes = legacyRequestHeaderBytes;
    // The memset above supplies the zeros after these six letters and in the fields the legacy
    // header lacks.
    std::memcpy(out->userType, "LEGACY", 6);
    return level;
}
