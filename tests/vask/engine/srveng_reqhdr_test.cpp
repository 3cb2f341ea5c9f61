// The request and sub-request headers of levels 5 to 7 as a server reads them: written by the
// client's header writers or laid out byte by byte here, read back field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vask/client_contbl.h"
#include "vask/client_wirehdr.h"
#include "vask/srveng_reqhdr.h"
#include "vask/srvip_reqhdr.h"
#include "wire_peer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads a fixed-width field up to its terminator or, when it has none, to its full width, so an
// eight-letter name in eight bytes is not read past its end.
std::string field(const char* text, std::size_t width)
{
    return std::string(text, strnlen(text, width));
}

// Lays out a 48-byte header with the total size at byte 0, the header size at 4 and the level at
// 18; the rest stays zero. The stated header size is the caller's, so it may disagree with the 48
// bytes present.
Bytes requestHeader(int level, std::uint32_t headerSize)
{
    Bytes b(48);
    wirepeer::put32(b, 0, 48);
    wirepeer::put32(b, 4, headerSize);
    wirepeer::put16(b, 18, static_cast<std::uint32_t>(level));
    return b;
}

TEST(RequestHeader, StatedHeaderSizeMustLieWithinTheReceivedBytes)
{
    // A level 7 header must state at least 48 bytes and no more than were received. So 47 is too
    // small, 49 of 48 received is too large, and 60 of 60 is accepted as a longer header.
    struct Case {
        std::uint32_t headerSize;
        int received;
        int level;
    } cases[] = {
        {47, 48, -1}, {48, 48, 7}, {48, 47, -1}, {49, 48, -1}, {0xFFFFFFFF, 48, -1}, {60, 60, 7},
    };
    for (const Case& c : cases) {
        Bytes b = requestHeader(7, c.headerSize);
        // The buffer keeps 48 bytes even when 47 are reported as received, so the refusal comes
        // from the count passed in.
        b.resize(static_cast<std::size_t>(c.received > 48 ? c.received : 48));
        ReqHdrStruct out{};
        EXPECT_EQ(prepIncomingRequestHdr(&out, b.data(), c.received), c.level)
            << "header size " << c.headerSize << ", received " << c.received;
    }
}

TEST(RequestHeader, ClientHeadersOfEveryLevelReadBack)
{
    char user[16] = "OPERATOR";
    for (int level : {5, 6, 7}) {
        // The 0xEE filling keeps a field the writer leaves out from looking like an empty one.
        Bytes b(48, 0xEE);
        ASSERT_EQ(prepOutgoingRequestHdr(level, 40000, 3, user, "MODERN", b.data()), 0);
        ReqHdrStruct out{};
        // Only the level's own header size is reported as received, so the reader must manage
        // without a byte more.
        ASSERT_EQ(prepIncomingRequestHdr(&out, b.data(), requestHeaderSize(level)), level);
        EXPECT_EQ(out.totalSizeBytes, 40000u) << level;
        // The client marks its old headers in the part count; the server reads it as it stands.
        EXPECT_EQ(out.numberSegments, level == 7 ? 3 : static_cast<std::int16_t>(wirepeer::get16(b.data() + 20)))
            << level;
        EXPECT_EQ(out.vaskProtocol, level);
        EXPECT_EQ(field(out.userName, 16), "OPERATOR") << level;
        if (level == 7) {
            EXPECT_EQ(out.headerSizeBytes, 48u);
            EXPECT_EQ(field(out.userType, 8), "MODERN");
        } else {
            // The short header carries no header size, user type or process id; after reading,
            // these stand at 22, LEGACY and 0.
            EXPECT_EQ(out.headerSizeBytes, 22u) << level;
            EXPECT_EQ(field(out.userType, 8), "LEGACY") << level;
            EXPECT_EQ(out.pid, 0u);
        }
    }
}

// The word that tells a process from an earlier one of its process id: in the encoding field
// while the application set none, else behind the 48 bytes (the header's size counting it),
// where the encoding field carries the application's encoding. The same word either way; a
// peer's longer header without it leaves the encoding field as the word.
TEST(RequestHeader, TheProcessWordIsReadWhereverTheClientWroteIt)
{
    char user[16] = "OPERATOR";
    // Writes a header as a client with this encoding would. The encoding is a process-wide
    // setting, so it goes back to 0 before the bytes are returned.
    auto written = [&](int encoding) {
        gCharEncoding = encoding;
        // Asked for only after the encoding is set, because the size depends on it: 48 without an
        // encoding, 52 with one.
        const int size = requestHeaderSizeWithWord(7);
        Bytes b(static_cast<std::size_t>(size) + subReqHdrSize, 0xEE);
        prepOutgoingRequestHdrWithWord(7, size, static_cast<int>(b.size()), 1, user, "MODERN", b.data());
        gCharEncoding = 0;
        return b;
    };
    const Bytes plain = written(0);
    ReqHdrStruct header{};
    ASSERT_EQ(prepIncomingRequestHdr(&header, plain.data(), static_cast<int>(plain.size())), 7);
    EXPECT_EQ(header.headerSizeBytes, 48u);
    const std::uint16_t word = requestProcessWord(header, plain.data());
    // 0 is the answer for a header without a word, as the legacy case below shows, so a real word
    // must differ from it.
    EXPECT_NE(word, 0);
    EXPECT_EQ(word, header.encoding);

    // 0x0102 has two different bytes, so a swapped byte order would show; 0xFFFF has all its bits
    // set.
    for (const int encoding : {1, 0x0102, 0xFFFF}) {
        const Bytes b = written(encoding);
        ASSERT_EQ(prepIncomingRequestHdr(&header, b.data(), static_cast<int>(b.size())), 7) << encoding;
        EXPECT_EQ(header.headerSizeBytes, 52u) << encoding;
        EXPECT_EQ(header.encoding, encoding);
        EXPECT_EQ(header.totalSizeBytes, b.size());
        EXPECT_EQ(requestProcessWord(header, b.data()), word) << encoding;
    }

    // A peer's header of 52 bytes whose last four are not the client's word. The vector has to
    // grow from 48 before bytes 48 to 51 are set.
    Bytes other = requestHeader(7, 52);
    other.resize(52, 0);
    wirepeer::put16(other, 22, 7);
    wirepeer::put16(other, 48, 0x1234);
    wirepeer::put16(other, 50, 0x1234);
    ASSERT_EQ(prepIncomingRequestHdr(&header, other.data(), static_cast<int>(other.size())), 7);
    // The extra bytes are not taken for a word, so the 7 in the encoding field is the answer.
    EXPECT_EQ(requestProcessWord(header, other.data()), 7);

    // The header struct is reused and held an encoding of 7 after the last read; a level 6 header
    // must still give 0.
    Bytes legacy(22, 0);
    wirepeer::put16(legacy, 18, 6);
    ASSERT_EQ(prepIncomingRequestHdr(&header, legacy.data(), static_cast<int>(legacy.size())), 6);
    EXPECT_EQ(requestProcessWord(header, legacy.data()), 0);
}

TEST(RequestHeader, LegacyTotalSizeIsUnsigned)
{
    Bytes b(22);
    // The total is a 16-bit field at this level; read as signed, 40000 would come out as -25536.
    wirepeer::put16(b, 0, 40000);
    wirepeer::putText(b, 2, "ANYONE", 16);
    wirepeer::put16(b, 18, 6);
    wirepeer::put16(b, 20, 1);
    ReqHdrStruct out{};
    ASSERT_EQ(prepIncomingRequestHdr(&out, b.data(), 22), 6);
    EXPECT_EQ(out.totalSizeBytes, 40000u);
    EXPECT_EQ(out.headerSizeBytes, 22u);
    EXPECT_EQ(field(out.userType, 8), "LEGACY");
    // One byte short of the 22 is refused.
    EXPECT_EQ(prepIncomingRequestHdr(&out, b.data(), 21), -1);
}

// A link as the client describes it before writing its sub-request header.
ConTblEntry link(const char* property, const char* device)
{
    ConTblEntry e{};
    std::snprintf(e.prpName, sizeof e.prpName, "%s", property);
    std::snprintf(e.devName, sizeof e.devName, "%s", device);
    e.mode = 1;
    e.pollRate = 1000;
    e.starttime = 1700000000u;
    // Only the low byte arrives at the server: 0x0101 is read back as 1.
    e.access = 0x0101;
    e.sizeOut = 12;
    e.formatOut = 519;
    e.sizeIn = 2;
    e.formatIn = 515;
    std::snprintf(e.strTagOut, sizeof e.strTagOut, "PRPQSr4");
    std::snprintf(e.strTagIn, sizeof e.strTagIn, "IN");
    e.mtu = 1200;
    // A negative block id must keep its sign at each level, although the field is 16 bits wide at
    // level 6.
    e.blkId = -3;
    e.numBlks = 2;
    e.blkNum = 1;
    return e;
}

TEST(SubRequestHeader, ClientHeadersOfEveryLevelReadBack)
{
    for (int level : {5, 6, 7}) {
        ConTblEntry e = link("SIGNAL", "DEV.01");
        // 212 bytes hold the largest of the three headers; levels 5 and 6 use 104 and 204 of them.
        Bytes b(212, 0xEE);
        ASSERT_EQ(prepOutgoingSubRequestHdr(level, &e, "TSTEQM", 8, 77, b.data()), 0);
        SubReqHdr h{};
        int noReply = 0;
        // The length covers the header alone although the message size counts 8 bytes of data too,
        // so the reader asks only for the header to be present.
        ASSERT_EQ(prepIncomingSubRequestHdr(level, &h, b.data(), subRequestHeaderSize(level), &noReply), 0);
        EXPECT_EQ(noReply, 0);
        // The message size is the header plus the 8 data bytes: 112, 212 and 220 for levels 5, 6
        // and 7.
        EXPECT_EQ(h.msgSize, subRequestHeaderSize(level) + 8) << level;
        EXPECT_EQ(h.extSize, 0) << level;
        EXPECT_EQ(h.mtu, 1200) << level;
        EXPECT_EQ(h.blkId, -3) << level;
        EXPECT_EQ(h.numBlks, 2) << level;
        EXPECT_EQ(h.blkNum, 1) << level;
        EXPECT_EQ(h.id, 77) << level;
        EXPECT_EQ(h.mode, 1) << level;
        EXPECT_EQ(h.interval, 1000) << level;
        EXPECT_EQ(h.startTime, 1700000000) << level;
        EXPECT_EQ(field(h.property, 64), "SIGNAL") << level;
        EXPECT_EQ(field(h.deviceName, 64), "DEV.01") << level;
        EXPECT_EQ(field(h.eqm, 8), "TSTEQM") << level;
        EXPECT_EQ(h.sizeIn, 2) << level;
        EXPECT_EQ(h.sizeOut, 12) << level;
        EXPECT_EQ(h.access, 1) << level;
        // The 512 is taken off on the way, so 515 arrives as 3 and 519 as 7.
        EXPECT_EQ(h.formatIn, 515 - 512) << level;
        EXPECT_EQ(h.formatOut, 519 - 512) << level;
        EXPECT_EQ(field(h.tagIn, 16), "IN") << level;
        EXPECT_EQ(field(h.tagOut, 16), "PRPQSr4") << level;
    }
}

TEST(SubRequestHeader, PeerLaidLevel7PacketReadsBack)
{
    wirepeer::RequestPart part;
    part.sub.mtu = 1384;
    part.sub.blkId = -2;
    part.sub.numBlks = 3;
    part.sub.blkNum = 2;
    part.sub.id = 0x7FFF;
    part.sub.mode = 9;
    part.sub.interval = 20;
    part.sub.startTime = -5;
    part.sub.property = "P";
    part.sub.device = "D";
    // Eight letters fill the module field and leave no room for a terminator, as the 16 characters
    // of the output tag do below.
    part.sub.eqm = "EQM1234X";
    part.sub.sizeIn = 3;
    part.sub.sizeOut = 1000;
    // 250, like 0x82, 255 and 254 below, is above 127 and would turn negative if read as a signed
    // byte.
    part.sub.handle = 250;
    part.sub.access = 0x82;
    part.sub.formatIn = 255;
    part.sub.formatOut = 254;
    part.sub.tagIn = "TAGIN";
    part.sub.tagOut = "0123456789ABCDEF";
    part.tail.assign(4, 'x');
    part.data.assign(6, 1);
    wirepeer::Request request{};
    request.userName = "USER";
    request.userType = "PYTHON";
    const Bytes packet = wirepeer::encodeRequest(request, {part});
    ReqHdrStruct header{};
    ASSERT_EQ(prepIncomingRequestHdr(&header, packet.data(), static_cast<int>(packet.size())), 7);
    EXPECT_EQ(header.totalSizeBytes, packet.size());
    EXPECT_EQ(header.numberSegments, 1);
    EXPECT_EQ(field(header.userType, 8), "PYTHON");
    SubReqHdr h{};
    // The sub-request starts where the header says it ends, not at a fixed 48. The no-reply flag
    // is optional, so null is passed.
    ASSERT_EQ(prepIncomingSubRequestHdr(7, &h, packet.data() + header.headerSizeBytes,
                                        static_cast<int>(packet.size() - header.headerSizeBytes), nullptr),
              0);
    EXPECT_EQ(h.msgSize, 212 + 4 + 6);
    // The extension is what lies between the fixed 212 bytes and the data: the 4 tail bytes,
    // without the 6 of data.
    EXPECT_EQ(h.extSize, 4);
    EXPECT_EQ(h.mtu, 1384);
    EXPECT_EQ(h.blkId, -2);
    EXPECT_EQ(h.numBlks, 3);
    EXPECT_EQ(h.blkNum, 2);
    EXPECT_EQ(h.id, 0x7FFF);
    EXPECT_EQ(h.mode, 9);
    EXPECT_EQ(h.interval, 20);
    EXPECT_EQ(h.startTime, -5);
    EXPECT_EQ(field(h.eqm, 8), "EQM1234X");
    EXPECT_EQ(h.sizeIn, 3);
    EXPECT_EQ(h.sizeOut, 1000);
    EXPECT_EQ(h.handle, 250);
    EXPECT_EQ(h.access, 0x82);
    EXPECT_EQ(h.formatIn, 255);
    EXPECT_EQ(h.formatOut, 254);
    EXPECT_EQ(field(h.tagIn, 16), "TAGIN");
    EXPECT_EQ(field(h.tagOut, 16), "0123456789ABCDEF");
}

TEST(SubRequestHeader, LongDeviceNameOfLevel5ContinuesInThePropertyField)
{
    // As a client writes it.
    ConTblEntry e = link("PROPNAME", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234");
    // The name has 30 letters and the level 5 device field 16 bytes. The field takes 15 letters
    // and an ampersand as the mark of continuation; the other 15 travel in the property field.
    Bytes written(104);
    ASSERT_EQ(prepOutgoingSubRequestHdr(5, &e, "TSTEQM", 0, 1, written.data()), 0);
    // As laid out by hand: 15 letters and '&', the name, zeros, 15 letters at bytes 17 to 31.
    Bytes laid(104);
    wirepeer::putText(laid, 20, "PROPNAME", 32);
    // Bytes 17 to 31 of the property field are bytes 37 to 51 of the header, ending just before
    // the device field at 52.
    wirepeer::putText(laid, 20 + 17, "PQRSTUVWXYZ1234", 15);
    wirepeer::putText(laid, 52, "ABCDEFGHIJKLMNO&", 16);
    for (const Bytes* b : {&written, &laid}) {
        SubReqHdr h{};
        ASSERT_EQ(prepIncomingSubRequestHdr(5, &h, b->data(), 104, nullptr), 0);
        EXPECT_EQ(field(h.deviceName, 64), "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234");
        EXPECT_EQ(field(h.property, 64), "PROPNAME");
        // The borrowed letters must not stay behind in the property, so its bytes from 16 on are
        // zero.
        EXPECT_EQ(std::string(h.property + 16, 48), std::string(48, '\0'));
    }
}

TEST(SubRequestHeader, Level6SixteenBitFieldsWiden)
{
    Bytes b(204);
    // The same bits widen in two ways: message size and MTU are unsigned and give 65535, while the
    // block id is signed and gives -1. The stated size far exceeds the 204 bytes received, yet the
    // header is read.
    wirepeer::put16(b, 0, 0xFFFF);  // msgSize
    wirepeer::put16(b, 4, 0xFFFF);  // mtu
    wirepeer::put16(b, 14, 0xFFFF);  // blkId
    wirepeer::put32(b, 16, 250);    // polling rate
    SubReqHdr h{};
    ASSERT_EQ(prepIncomingSubRequestHdr(6, &h, b.data(), 204, nullptr), 0);
    EXPECT_EQ(h.blkId, -1);
    EXPECT_EQ(h.mtu, 65535);
    EXPECT_EQ(h.msgSize, 65535);
    EXPECT_EQ(h.interval, 250);
}

TEST(SubRequestHeader, NamesAreTrimmedAtBothEnds)
{
    for (int level : {5, 6, 7}) {
        Bytes b(212);
        // The names begin at different offsets in each level; level 5 gives the property 32 bytes,
        // levels 6 and 7 give it 64.
        const std::size_t property = level == 7 ? 32 : level == 6 ? 24 : 20;
        const std::size_t device = level == 7 ? 96 : level == 6 ? 88 : 52;
        wirepeer::putText(b, property, " \nSIGNAL\r\n", 16);
        wirepeer::putText(b, device, "\tDEV 1  ", 16);
        SubReqHdr h{};
        ASSERT_EQ(prepIncomingSubRequestHdr(level, &h, b.data(), 212, nullptr), 0);
        EXPECT_EQ(field(h.property, 64), "SIGNAL") << level;
        // The inner space survives; only the ends are trimmed.
        EXPECT_EQ(field(h.deviceName, 64), "DEV 1") << level;
    }
    // A full 64-character field without a terminator keeps its inner characters.
    Bytes b(212);
    // Space, 62 letters and space fill the field exactly, so the trimming must find the end by the
    // width rather than by a terminator.
    wirepeer::putText(b, 32, " " + std::string(62, 'P') + " ", 64);
    SubReqHdr h{};
    ASSERT_EQ(prepIncomingSubRequestHdr(7, &h, b.data(), 212, nullptr), 0);
    EXPECT_EQ(field(h.property, 64), std::string(62, 'P'));
}

TEST(SubRequestHeader, LevelsOutsideFiveToSevenAreRefused)
{
    Bytes b(212);
    struct Case {
        // Each of these levels is refused with 94, but the flag differs: 8, one above the highest
        // level read, leaves it 0, while the others set it to -1.
        int level, code, noReply;
    } cases[] = {{8, 94, 0}, {4, 94, -1}, {9, 94, -1}, {0, 94, -1}, {-7, 94, -1}};
    for (const Case& c : cases) {
        SubReqHdr h{};
        int noReply = 0;
        EXPECT_EQ(prepIncomingSubRequestHdr(c.level, &h, b.data(), 212, &noReply), c.code) << c.level;
        EXPECT_EQ(noReply, c.noReply) << c.level;
    }
}

TEST(SubRequestHeader, HeaderBeyondTheReceivedBytesCopiesNothing)
{
    const int sizes[] = {0, 104, 204, 212};
    for (int level : {5, 6, 7}) {
        // Indexed by level less 4, so level 5 finds 104.
        const int need = sizes[level - 4];
        Bytes b(212, 'A');
        // One byte short means 103, 203 or 211. The -1 must not pass as a huge unsigned length.
        for (int length : {-1, 0, need - 1}) {
            SubReqHdr h;
            // The struct is filled with one pattern so that a single byte written before the
            // refusal lowers the count below.
            std::memset(&h, 0x5C, sizeof h);
            EXPECT_EQ(prepIncomingSubRequestHdr(level, &h, b.data(), length, nullptr), 30) << level << " " << length;
            const auto* raw = reinterpret_cast<const unsigned char*>(&h);
            EXPECT_EQ(std::count(raw, raw + sizeof h, 0x5C), static_cast<long>(sizeof h)) << level;
        }
        SubReqHdr h{};
        // Exactly the needed length is enough.
        EXPECT_EQ(prepIncomingSubRequestHdr(level, &h, b.data(), need, nullptr), 0) << level;
    }
}

} // namespace
