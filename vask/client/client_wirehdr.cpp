/*
 * Translates between the client's connection table entries and the little-endian headers exchanged
 * with servers, at protocol levels 5, 6 and 7. Outgoing, a caller asks for the header sizes,
 * writes the packet header, then one sub-request header per block, and copies the data. Incoming,
 * the packet header is parsed first, and the level it yields selects the layout for each delivery
 * header behind it. Every multi-byte field is stored at an explicit offset instead of through a
 * struct, so host padding and byte order play no part. The process id and process word are cached
 * across calls, and building a sub-request header also changes the entry's mode.
 */
#include "vask/client_wirehdr.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "runtime/wire_bytes.h"
#include "runtime/codes.h"

using vask::getLe16;
using vask::getLe32;
using vask::putLe16;
using vask::putLe32;

// Zero means that no encoding is set. Any other value goes out in the level 7 header's encoding
// field and so pushes the process word behind the header.
int gCharEncoding = 0;

namespace {

using namespace vask::codes;
// Mode bits outside this mask stay local: a mode of 0x8981 goes out as 0x0901. The retry mark lies
// inside the mask, so it does travel.
constexpr std::uint16_t travellingModeBits = 0x0F7F;
constexpr std::uint16_t retryMark = 0x0800;
// Stands where the segment count would be in the request headers of levels 5 and 6.
constexpr std::uint16_t oldPacketMark = 0x6363;

// A NUL-padded field of width bytes from a field of the entry (not terminated when full).
void putText(unsigned char* at, std::size_t width, const char* field, std::size_t fieldWidth)
{
    // Only the characters are copied; the padding is whatever the buffer held, so callers must
    // have zeroed the header first. The length is capped by both widths, so a full source field
    // without a terminator is not read past its end.
    std::memcpy(at, field, strnlen(field, std::min(width, fieldWidth)));
}

// The process id asked once per process: every request header carries it, and the system
// call would cost more than the rest of the header. A forked child asks again.
std::atomic<pid_t> cachedPid{0};

std::uint32_t processId()
{
    // The handler is registered before the cache is first filled, so no fork can hand a child its
    // parent's id without the reset. The static initializer runs once even when several threads
    // arrive together.
    static const int registered = pthread_atfork(nullptr, nullptr, [] { cachedPid.store(0); });
    (void)registered;
    // Relaxed order is enough: threads that race here all store the same id, and no other data
    // depends on it.
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return static_cast<std::uint32_t>(pid);
}

// A word of the process beside its id, drawn once per process (a forked child draws its own):
// a program restarted as the first process of a container of its own has the id of the one
// before it, and the server tells them apart by this word. It travels in the request header's
// encoding field, which servers read no meaning from, unless the application set an encoding:
// then behind the header's 48 bytes, with its complement (a peer's header of another size
// is not read as one), the header's size counting them, as servers skip a header by its size.
std::atomic<std::uint16_t> cachedWord{0};

std::uint16_t processWord()
{
    static const int registered = pthread_atfork(nullptr, nullptr, [] { cachedWord.store(0); });
    (void)registered;
    std::uint16_t word = cachedWord.load(std::memory_order_relaxed);
    // Zero marks the word as not drawn yet, so a draw that happens to give 0 is stored without
    // effect and the loop draws again.
    while (word == 0) {
        // GRND_NONBLOCK keeps a request from stalling while the system's random pool is not ready;
        // the clock mixed with the process id serves instead.
        if (getrandom(&word, sizeof word, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof word))
            word = static_cast<std::uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid());
        std::uint16_t none = 0;
        // When two threads draw at once, the first to store wins. The exchange then fails for the
        // other and leaves the winner's word in none, so both return the same value.
        if (!cachedWord.compare_exchange_strong(none, word, std::memory_order_relaxed))
            word = none;
    }
    return word;
}

// Keeps the low eight bits, for negative formats too: 517 becomes 5 and -1 becomes 255.
std::uint8_t formatByte(int format) { return static_cast<std::uint8_t>(format % 256); }

// The fields every level carries, at the level's offsets.
struct SubReqLayout {
    // Offsets count from the start of the sub-request header. The out tag has no offset of its own
    // because it follows the in tag directly, at tagIn + tagWidth.
    int size, property, propertyWidth, device, deviceWidth, eqm, sizeIn, sizeOut, handle, tagIn,
        tagWidth;
};
constexpr SubReqLayout level7 = {subReqHdrSize, 32, 64, 96, 64, 160, 168, 172, 176, 180, 16};
constexpr SubReqLayout level6 = {subInfoPktSize, 24, 64, 88, 64, 152, 160, 164, 168, 172, 16};
constexpr SubReqLayout level5 = {subInfoPkt5Size, 20, 32, 52, 16, 68, 76, 80, 84, 88, 8};

// Expects a zeroed header, as short names are not padded here. Names longer than the level's field
// are cut: level 5 keeps 32 property characters where the other levels keep 64.
void putCommonFields(const SubReqLayout& l, const ConTblEntry* e, const char* eqmName, unsigned char* out)
{
    putText(out + l.property, l.propertyWidth, e->prpName, sizeof e->prpName);
    putText(out + l.device, l.deviceWidth, e->devName, sizeof e->devName);
    if (eqmName != nullptr)
        putText(out + l.eqm, 8, eqmName, 8);
    putLe32(out + l.sizeIn, e->sizeIn);
    putLe32(out + l.sizeOut, e->sizeOut);
    // Four single bytes share this slot: a zero, the access, then the input and output formats.
    out[l.handle] = 0;
    out[l.handle + 1] = static_cast<std::uint8_t>(e->access);
    out[l.handle + 2] = formatByte(e->formatIn);
    out[l.handle + 3] = formatByte(e->formatOut);
    putText(out + l.tagIn, l.tagWidth, e->strTagIn, sizeof e->strTagIn);
    putText(out + l.tagIn + l.tagWidth, l.tagWidth, e->strTagOut, sizeof e->strTagOut);
}

// Level 5 has room for 16 device characters: a longer name beside a short property spills
// into the property field behind its terminator, marked by '&' in the last device byte.
void putLevel5DeviceSpill(const ConTblEntry* e, unsigned char* out)
{
    const std::size_t device = strnlen(e->devName, sizeof e->devName);
    const std::size_t property = strnlen(e->prpName, sizeof e->prpName);
    // A property of more than 16 characters needs the space itself, so the device name then stays
    // cut at 16.
    if (device <= 16 || property > 16)
        return;
    unsigned char* prp = out + level5.property;
    prp[16] = 0;
    // The property field is 32 bytes wide and the spill begins at byte 17, which leaves 15. One
    // more would run into the device field, so at most 30 device characters travel.
    const std::size_t spilled = std::min<std::size_t>(device - 15, 15);
    std::memcpy(prp + 17, e->devName + 15, spilled);
    out[level5.device + 15] = '&';
}

} // namespace

// Levels 5 and 6 share one packet header and differ only in their sub-request headers. 0 means the
// level has no request header here.
int requestHeaderSize(int level)
{
    if (level == 7)
        return reqHdrSize;
    return level == 5 || level == 6 ? pktHdrSize : 0;
}

int subRequestHeaderSize(int level)
{
    switch (level) {
    case 7: return subReqHdrSize;
    case 6: return subInfoPktSize;
    case 5: return subInfoPkt5Size;
    default: return 0;
    }
}

// Bytes in front of each delivery's payload, or 0 for an unknown level, which
// prepIncomingSubResponseHdr turns into cc_illegal_protocol.
int deliveryHeaderSize(int level)
{
    switch (level) {
    case 7: return subRspHdrSize;
    case 6: return prdrHdrSize;
    case 5: return prdrHdr5Size;
    default: return 0;
    }
}

// The buffer must hold requestHeaderSize(level) bytes. A null user name or type leaves its field
// zero.
int prepOutgoingRequestHdr(int level, int totalSize, int count, const char* userName,
                           const char* userType, unsigned char* out)
{
    if (level > 6) {
        std::memset(out, 0, reqHdrSize);
        putLe32(out + 0, static_cast<std::uint32_t>(totalSize));
        putLe32(out + 4, reqHdrSize);
        putLe32(out + 8, processId());
        putLe32(out + 12, vaskVersionWord);
        putLe16(out + 16, static_cast<std::uint32_t>(count));
        putLe16(out + 18, static_cast<std::uint32_t>(level));
        putLe16(out + 20, 0);
        // The field has one of two meanings: the application's encoding if set, otherwise the
        // process word.
        putLe16(out + 22, gCharEncoding != 0 ? static_cast<std::uint32_t>(gCharEncoding) : processWord());
        if (userName != nullptr)
            putText(out + 24, 16, userName, 16);
        if (userType != nullptr)
            putText(out + 40, 8, userType, 8);
        return 0;
    }
    std::memset(out, 0, pktHdrSize);
    putLe16(out + 0, static_cast<std::uint32_t>(totalSize));
    // Unlike the level 7 branch, this copies all 16 bytes whatever they hold, so userName must
    // point to at least 16 readable bytes.
    if (userName != nullptr)
        std::memcpy(out + 2, userName, 16);
    putLe16(out + 18, static_cast<std::uint32_t>(level));
    putLe16(out + 20, level >= 5 ? oldPacketMark : static_cast<std::uint32_t>(count));
    return 0;
}

// Callers size their buffer with this and pass the result on as headerSize. The extra bytes are
// added only when an encoding occupies the field where the word would otherwise go.
int requestHeaderSizeWithWord(int level)
{
    return level > 6 && gCharEncoding != 0 ? reqHdrSize + processWordBytes : requestHeaderSize(level);
}

int prepOutgoingRequestHdrWithWord(int level, int headerSize, int totalSize, int count, const char* userName,
                                   const char* userType, unsigned char* out)
{
    prepOutgoingRequestHdr(level, totalSize, count, userName, userType, out);
    // The decision rests on headerSize and not on a second look at gCharEncoding, so what is
    // written matches the room the caller reserved even if the encoding changed in between.
    if (level > 6 && headerSize >= reqHdrSize + processWordBytes) {
        const std::uint16_t word = processWord();
        // Replaces the plain header size that prepOutgoingRequestHdr has just written, so this has
        // to come after that call. The total size stays as the caller gave it.
        putLe32(out + 4, static_cast<std::uint32_t>(headerSize));
        putLe16(out + reqHdrSize, word);
        // A word of 0x1234 is followed by 0xEDCB.
        putLe16(out + reqHdrSize + 2, static_cast<std::uint16_t>(~word));
    }
    return 0;
}

// Fills the header for the block the entry currently describes through blkNum, numBlks and
// blockOffset. An unknown level returns before the buffer or the entry is touched.
int prepOutgoingSubRequestHdr(int level, ConTblEntry* e, const char* eqmName, int dataBytes,
                              int linkId, unsigned char* out)
{
    const int size = subRequestHeaderSize(level);
    if (size == 0)
        return cc_illegal_protocol;
    std::memset(out, 0, static_cast<std::size_t>(size));
    const std::uint32_t mode = e->mode & travellingModeBits;
    // The tail travels after the first block's header only, so only that block counts it.
    const std::uint32_t extSize =
        (e->devNameTail != nullptr && e->blockOffset == 0) ? static_cast<std::uint16_t>(e->devNameTailLen) : 0;
    const std::uint32_t block = static_cast<std::uint32_t>(dataBytes);
    if (level == 7) {
        // The message size counts this header, the block's data and the name tail; the tail's
        // share is repeated in the next field.
        putLe32(out + 0, subReqHdrSize + block + extSize);
        putLe32(out + 4, extSize);
        putLe32(out + 8, e->mtu);
        putLe32(out + 12, static_cast<std::uint32_t>(e->blkId));
        putLe16(out + 16, static_cast<std::uint32_t>(e->numBlks));
        putLe16(out + 18, static_cast<std::uint32_t>(e->blkNum));
        putLe16(out + 20, static_cast<std::uint32_t>(linkId));
        putLe16(out + 22, mode);
        putLe32(out + 24, static_cast<std::uint32_t>(e->pollRate));
        putLe32(out + 28, e->starttime);
        putCommonFields(level7, e, eqmName, out);
    } else if (level == 6) {
        putLe16(out + 0, subInfoPktSize + block + extSize);
        putLe16(out + 2, extSize);
        putLe16(out + 4, e->mtu);
        putLe16(out + 6, static_cast<std::uint32_t>(e->numBlks));
        putLe16(out + 8, static_cast<std::uint32_t>(e->blkNum));
        putLe16(out + 10, static_cast<std::uint32_t>(linkId));
        putLe16(out + 12, mode);
        putLe16(out + 14, static_cast<std::uint32_t>(e->blkId));
        putLe32(out + 16, static_cast<std::uint32_t>(e->pollRate));
        putLe32(out + 20, e->starttime);
        putCommonFields(level6, e, eqmName, out);
    } else {
        // Level 5 has no field for a name tail, so its size leaves the tail out; long device names
        // rely on the spill below.
        putLe16(out + 0, subInfoPkt5Size + block);
        putLe16(out + 2, e->mtu);
        // Block count and block number get one byte each at this level, so values above 255 do not
        // fit.
        out[4] = static_cast<std::uint8_t>(e->numBlks);
        out[5] = static_cast<std::uint8_t>(e->blkNum);
        putLe16(out + 6, static_cast<std::uint32_t>(linkId));
        putLe16(out + 8, mode);
        putLe16(out + 10, static_cast<std::uint32_t>(e->blkId));
        putLe32(out + 12, static_cast<std::uint32_t>(e->pollRate));
        putLe32(out + 16, e->starttime);
        putCommonFields(level5, e, eqmName, out);
        putLevel5DeviceSpill(e, out);
    }
    // The mark goes out once: mode was copied above with the bit still in it, and clearing it here
    // keeps it out of the next header built from this entry.
    e->mode = static_cast<std::uint16_t>(e->mode & ~retryMark);
    return 0;
}

void prepOutgoingData(void* dst, const void* src, std::size_t length, int)
{
    // Data already in place is left alone, and a length of 0 allows null pointers. Buffers that
    // overlap in any other way are not allowed, as memcpy is used.
    if (length > 0 && dst != src)
        std::memcpy(dst, src, length);
}

namespace {

// The front end of the link an old packet's first delivery names, when known.
void putOldPacketFecName(RspHdrStruct* header, int linkId)
{
    // The link id comes from the packet, so it is checked against the table's capacity before it
    // serves as an index. Each early return leaves fecName as the caller had it.
    if (linkId < 0 || linkId >= gConTblCapacity)
        return;
    const ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr || FecTbl == nullptr || e->fecIdx < 0 || e->fecIdx >= numFecTblEntries)
        return;
    std::memcpy(header->fecName, FecTbl[e->fecIdx].fecName, sizeof header->fecName);
}

// Positions count from the start of the packet, not of the delivery, so they include the packet
// header in front.
struct SummaryOffsets {
    std::size_t linkId, compCode, dataFormat, statusSize, starttime, sysStamp, userStamp;
};
// These are the delivery offsets of prepIncomingSubResponseHdr moved by the packet header: the
// level 7 link id at 4 becomes 36, and the older one at 2 becomes 4.
constexpr SummaryOffsets level7Summary = {36, 38, 48, 60, 56, 76, 72};
constexpr SummaryOffsets oldSummary = {4, 6, 14, 26, 22, 42, 38};

// Fields beyond the received bytes stay 0: a level-5 delivery is shorter than the level-6
// positions the summary is read at.
void readSummary(RspHdrSummary* s, int level, const SummaryOffsets& o, const unsigned char* p, std::size_t length)
{
    auto get16 = [&](std::size_t at) { return at + 2 <= length ? static_cast<std::int16_t>(getLe16(p + at)) : std::int16_t{0}; };
    auto get32 = [&](std::size_t at) { return at + 4 <= length ? getLe32(p + at) : 0u; };
    s->level = static_cast<std::int16_t>(level);
    s->linkId = get16(o.linkId);
    s->compCode = get16(o.compCode);
    s->dataFormat = get16(o.dataFormat);
    s->statusSize = get16(o.statusSize);
    s->starttime = get32(o.starttime);
    s->sysStamp = get32(o.sysStamp);
    s->userStamp = get32(o.userStamp);
}

} // namespace

// Returns the packet's level, or cc_data_lost when it is too short, in which case header and
// summary are untouched. A null summary is allowed and lowers the length a level 7 packet must
// have.
int prepIncomingResponseHdr(RspHdrStruct* header, RspHdrSummary* summary,
                            const unsigned char* packet, std::size_t length,
                            std::size_t streamLength)
{
    if (length < 4)
        return cc_data_lost;
    const std::uint32_t first = getLe32(packet);
    // Newer packets open with a 32-bit protocol level, older ones with a 16-bit total size
    // followed by the first delivery's size. Those sizes count headers and so exceed 7, which
    // tells the two forms apart.
    if (first <= 7) {
        if (length < static_cast<std::size_t>(rspHdrSize + (summary != nullptr ? subRspHdrSize : 0)))
            return cc_data_lost;
        header->vaskProtocol = static_cast<std::int32_t>(first);
        header->totalSizeBytes = getLe32(packet + 4);
        header->headerSizeBytes = getLe32(packet + 8);
        header->numberSegments = static_cast<std::int16_t>(getLe16(packet + 12));
        header->endianness = packet[14];
        header->encoding = packet[15];
        std::memcpy(header->fecName, packet + 16, sizeof header->fecName);
        if (summary != nullptr)
            readSummary(summary, static_cast<int>(first), level7Summary, packet, length);
        // A level word below 5 is handed back as it is: no caller may read such a packet as
        // one of its own levels.
        return static_cast<int>(first);
    }
    if (length < oldRspPrefixSize + static_cast<std::size_t>(prdrHdr5Size))
        return cc_data_lost;
    // Offset 18 is the two-byte prefix plus 16, where a level 6 delivery holds its protocol.
    // Anything else there is taken as level 5, whose header has no such field.
    const int level = getLe16(packet + 18) == 6 ? 6 : 5;
    if (level == 6 && length < oldRspPrefixSize + static_cast<std::size_t>(prdrHdrSize))
        return cc_data_lost;
    header->vaskProtocol = level;
    // A streamLength of 0 means the packet's own 16-bit size is used.
    header->totalSizeBytes = streamLength == 0 ? getLe16(packet) : std::max<std::uint32_t>(static_cast<std::uint32_t>(streamLength), first);
    header->headerSizeBytes = oldRspPrefixSize;
    header->numberSegments = 0;
    header->endianness = 0;
    header->encoding = 0;
    putOldPacketFecName(header, static_cast<std::int16_t>(getLe16(packet + 4)));
    if (summary != nullptr)
        readSummary(summary, level, oldSummary, packet, length);
    return level;
}

// Decodes one delivery header into the form common to all levels. Both checks come before the
// first write, so out is unchanged on an error.
int prepIncomingSubResponseHdr(int level, SubRspHdr* out, const unsigned char* p, std::size_t available)
{
    const int size = deliveryHeaderSize(level);
    if (size == 0)
        return cc_illegal_protocol;
    if (available < static_cast<std::size_t>(size))
        return cc_data_lost;
    auto s16 = [&](std::size_t at) { return static_cast<std::int16_t>(getLe16(p + at)); };
    auto s32 = [&](std::size_t at) { return static_cast<std::int32_t>(getLe32(p + at)); };
    if (level == 7) {
        out->msgSize = s32(0);
        out->subId = s16(4);
        out->compCode = s16(6);
        out->numBlks = s16(8);
        out->blkNum = s16(10);
        out->mtu = s32(12);
        out->dataFormat = s16(16);
        out->counter = s16(18);
        out->vaskProtocol = s16(20);
        out->xferReason = s16(22);
        out->starttime = s32(24);
        out->statusSize = s16(28);
        out->statusCode = s16(30);
        out->tv_sec = s32(32);
        out->tv_usec = s32(36);
        out->userStamp = s32(40);
        out->sysStamp = s32(44);
        out->dataSize = s32(48);
        out->sizeElements = s32(52);
    } else if (level == 6) {
        // Read unsigned, as is mtu below: a size of 40000 would turn negative through s16.
        out->msgSize = getLe16(p + 0);
        out->subId = s16(2);
        out->compCode = s16(4);
        out->numBlks = s16(6);
        out->blkNum = s16(8);
        out->mtu = getLe16(p + 10);
        out->dataFormat = s16(12);
        out->counter = s16(14);
        out->vaskProtocol = s16(16);
        out->xferReason = s16(18);
        out->starttime = s32(20);
        out->statusSize = s16(24);
        out->statusCode = s16(26);
        out->tv_sec = s32(28);
        out->tv_usec = s32(32);
        out->userStamp = s32(36);
        out->sysStamp = s32(40);
        // Level 6 headers do not carry these two, so they are zeroed and not left over from an
        // earlier delivery.
        out->dataSize = 0;
        out->sizeElements = 0;
    } else {
        // The level 5 header has no transfer reason, stamps, data size or element size; those
        // members keep what the caller had in them.
        out->msgSize = getLe16(p + 0);
        out->subId = s16(2);
        out->compCode = s16(4);
        out->statusCode = out->compCode;
        // There are no status fields at this level either, so they are derived: the completion
        // code doubles as status code, and a nonzero one implies 32 status bytes.
        out->statusSize = out->compCode != 0 ? 32 : 0;
        out->numBlks = s16(6);
        out->blkNum = s16(8);
        out->mtu = getLe16(p + 10);
        // The time's fraction arrives in milliseconds: 250 becomes 250000 microseconds.
        out->tv_usec = static_cast<std::int32_t>(getLe16(p + 12)) * 1000;
        out->dataFormat = p[14];
        out->counter = p[15];
        out->tv_sec = s32(16);
        out->starttime = s32(20);
        out->vaskProtocol = 5;
    }
    return 0;
}
