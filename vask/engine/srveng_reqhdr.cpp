/*
 * Turns the raw subscription header of an incoming request into one SubReqHdr, whichever protocol
 * level the sender speaks. The only entry point checks level and length before a byte is read,
 * then copies level 7 whole or has a reader pick the fields out of the shorter level 6 or 5
 * layout. The property and device names are trimmed last, so later code sees the same form from
 * each level.
 */
#include <cctype>
#include <cstddef>
#include <cstring>

#include "vask/srveng_reqhdr.h"
#include "runtime/wire_bytes.h"
#include "runtime/codes.h"

namespace {

using namespace vask::codes;
// The least length accepted for each level; at level 5 the last field read, tagOut, ends at 96 + 8
// = 104.
constexpr std::size_t subInfoPkt6Bytes = 204, subInfoPkt5Bytes = 104;
// Level 6 carries everything from property to the end of SubReqHdr as one block, so moving or
// resizing those members changes what is read from the wire.
constexpr std::size_t contractTailBytes = sizeof(SubReqHdr) - offsetof(SubReqHdr, property);
constexpr std::size_t nameWidth = 64;

void copyText(char* to, const unsigned char* from, std::size_t width)
{
    std::memcpy(to, from, width);
}

// Trims white space from both ends of a fixed-width name in place.
void trimName(char* name)
{
    // A name may fill all 64 bytes without a terminator, hence the bounded length.
    std::size_t end = strnlen(name, nameWidth);
    while (end > 0 && std::isspace(static_cast<unsigned char>(name[end - 1])))
        name[--end] = '\0';
    std::size_t begin = 0;
    while (begin < end && std::isspace(static_cast<unsigned char>(name[begin])))
        ++begin;
    // For "  AB " end is 4 and begin is 2: two bytes move to the front and the two they left are
    // zeroed.
    if (begin > 0) {
        std::memmove(name, name + begin, end - begin);
        std::memset(name + end - begin, 0, begin);
    }
}

void readLevel6(SubReqHdr* hdr, const unsigned char* data)
{
    using vask::getLe16;
    using vask::getLe32;
    hdr->msgSize = getLe16(data);
    hdr->extSize = getLe16(data + 2);
    hdr->mtu = getLe16(data + 4);
    hdr->numBlks = getLe16(data + 6);
    hdr->blkNum = getLe16(data + 8);
    hdr->id = static_cast<std::int16_t>(getLe16(data + 10));
    hdr->mode = static_cast<std::int16_t>(getLe16(data + 12));
    hdr->blkId = static_cast<std::int16_t>(getLe16(data + 14));
    hdr->interval = static_cast<std::int32_t>(getLe32(data + 16));
    hdr->startTime = static_cast<std::int32_t>(getLe32(data + 20));
    std::memcpy(hdr->property, data + 24, contractTailBytes);
}

void readLevel5(SubReqHdr* hdr, const unsigned char* data)
{
    using vask::getLe16;
    using vask::getLe32;
    hdr->msgSize = getLe16(data);
    hdr->mtu = getLe16(data + 2);
    // Level 5 sends the block counters as single bytes and has no extSize, which keeps the zero
    // set by the caller.
    hdr->numBlks = data[4];
    hdr->blkNum = data[5];
    hdr->id = static_cast<std::int16_t>(getLe16(data + 6));
    hdr->mode = static_cast<std::int16_t>(getLe16(data + 8));
    hdr->blkId = static_cast<std::int16_t>(getLe16(data + 10));
    hdr->interval = static_cast<std::int32_t>(getLe32(data + 12));
    hdr->startTime = static_cast<std::int32_t>(getLe32(data + 16));
    copyText(hdr->property, data + 20, 32);
    copyText(hdr->deviceName, data + 52, 16);
    copyText(hdr->eqm, data + 68, 8);
    hdr->sizeIn = static_cast<std::int32_t>(getLe32(data + 76));
    hdr->sizeOut = static_cast<std::int32_t>(getLe32(data + 80));
    hdr->handle = data[84];
    hdr->access = data[85];
    hdr->formatIn = data[86];
    hdr->formatOut = data[87];
    copyText(hdr->tagIn, data + 88, 8);
    copyText(hdr->tagOut, data + 96, 8);
    // A device name longer than its 16-byte field goes on in the property field: '&' as its
    // 16th character, 15 more at property bytes 17 to 31.
    if (hdr->deviceName[15] == '&') {
        // The copy overwrites the '&' and must come before the property bytes are cleared. The
        // joined name has at most 15 + 15 = 30 characters, and the header zeroed beforehand ends
        // it.
        std::memcpy(hdr->deviceName + 15, hdr->property + 17, 15);
        std::memset(hdr->property + 16, 0, 16);
    }
}

} // namespace

// Returns 0 or a code. noReply is written only for a level outside 5 to 8; level 8 is refused with
// the same code but leaves it alone.
int prepIncomingSubRequestHdr(int level, SubReqHdr* hdr, const unsigned char* data, int length, int* noReply)
{
    if (level < 5 || level > 8) {
        if (noReply != nullptr)
            *noReply = -1;
        return cc_illegal_protocol;
    }
    if (level == 8)
        return cc_illegal_protocol;
    const std::size_t need = level == 7 ? sizeof *hdr : level == 6 ? subInfoPkt6Bytes : subInfoPkt5Bytes;
    // The sign is tested before the cast, as a negative length would turn into a huge unsigned one
    // and pass.
    if (hdr == nullptr || data == nullptr || length < 0 || static_cast<std::size_t>(length) < need)
        return cc_invalid_transport_size;
    if (level == 7) {
        std::memcpy(hdr, data, sizeof *hdr);
    } else {
        // Clears the fields a shorter layout lacks and ends the texts copied from fields narrower
        // than their members.
        std::memset(hdr, 0, sizeof *hdr);
        if (level == 6)
            readLevel6(hdr, data);
        else
            readLevel5(hdr, data);
    }
    trimName(hdr->property);
    trimName(hdr->deviceName);
    return 0;
}
