/*
 * Pins down, byte for byte, the headers that a client puts before its requests and reads from the
 * responses, for the current protocol level 7 and the older ones. The request cases fill link
 * entries in place, let the production code write into a buffer, and compare the result with a
 * zeroed image in which the expected fields are set. The response cases go the other way: bytes
 * built by hand or by the test peer are parsed and the resulting structures checked. Multi-byte
 * fields are little-endian. The case for old response packets also needs the process-wide
 * connection and address tables, which it creates and frees itself.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_wirehdr.h"
#include "vask/syslib_mutex.h"
#include "wire_peer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A zeroed header of a size with byte runs at their offsets.
Bytes golden(std::size_t size, std::initializer_list<std::pair<std::size_t, Bytes>> runs)
{
    // Bytes that no run names must be zero in the real header too, so a comparison with this image
    // also catches stray writes. A run must end within size, as the copy below does not check it.
    Bytes b(size, 0);
    for (const auto& run : runs)
        std::memcpy(b.data() + run.first, run.second.data(), run.second.size());
    return b;
}

// The terminating NUL is left out, so a text can fill its field to the last byte; in a shorter one
// the zeros of golden() stand for the padding.
Bytes textBytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

// The entry holds an atomic: it is filled in place, never copied.
void fillLink(ConTblEntry& e, const char* device, const char* property)
{
    // A name too long for the fixed field gets an allocated tail, devNameTail, which each test
    // frees itself because its entries live on the stack.
    EXPECT_EQ(setLinkDeviceName(&e, device), 0);
    // No NUL is copied: the entry must be zero-initialised before it comes here.
    std::memcpy(e.prpName, property, strnlen(property, 64));
    // The values are chosen to be recognisable on the wire: 1212 is 0x04BC and travels as BC 04, a
    // poll rate of 1000 as E8 03.
    e.mtu = 1212;
    e.blkId = 9;
    e.numBlks = 1;
    e.blkNum = 1;
    e.pollRate = 1000;
    e.starttime = 0x65000000;
    e.access = 0x0102;
    // Formats travel as one byte, less 512: 514 becomes 0x02 and 767 becomes 0xFF.
    e.formatIn = 514;
    e.formatOut = 767;
}

// Builds a complete packet the way a sender does: header, data, header, data, then the packet
// header. The offsets follow from the sizes: 48 + 212 + 4 puts the second link at 264, and 264 +
// 212 + 4 gives 480 bytes.
TEST(RequestHeaders, Level7PacketOfTwoLinks)
{
    ConTblEntry first{};
    fillLink(first, "DEV", "PROP");
    // All the high bits are set so that the test can tell those that travel from those that do
    // not: 0xF8FF goes out as 0x087F, while the entry itself loses only 0x0800.
    first.mode = 0xF8FF;
    first.sizeIn = 3;
    first.sizeOut = 1;
    std::memcpy(first.strTagOut, "TAGOUT", 6);
    ConTblEntry second{};
    fillLink(second, "DEV2", "PRP2");
    second.mode = 0x0002;
    second.sizeIn = 4;

    const unsigned char data1[3] = {0xA1, 0xA2, 0xA3};
    const unsigned char data2[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    // Filled with 0xEE, not zero, so that a header byte the code forgets to write shows up in the
    // comparison.
    Bytes packet(1472, 0xEE);
    // Room for the packet header is skipped first; it can be written only once the total size and
    // the number of links are known.
    std::size_t at = reqHdrSize;
    // The 4 is the data size already rounded up from 3 bytes, and the 3 is the link id. The
    // message size is then 212 + 4 = 216, or 0xD8.
    ASSERT_EQ(prepOutgoingSubRequestHdr(7, &first, "ABCEQM", 4, 3, packet.data() + at), 0);
    at += subReqHdrSize;
    prepOutgoingData(packet.data() + at, data1, 3, 514);
    // The fourth byte is padding that belongs to the rounded size; the test clears it, or the 0xEE
    // of the buffer would stay there.
    packet[at + 3] = 0;
    at += 4;
    ASSERT_EQ(prepOutgoingSubRequestHdr(7, &second, "ABCEQM", 4, 4, packet.data() + at), 0);
    at += subReqHdrSize;
    prepOutgoingData(packet.data() + at, data2, 4, 514);
    at += 4;
    char user[16] = "tester";
    ASSERT_EQ(prepOutgoingRequestHdr(7, static_cast<int>(at), 2, user, GetUserType(), packet.data()), 0);
    packet.resize(at);
    ASSERT_EQ(packet.size(), 480u);

    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    // The process's word, where the encoding would stand: the same in every header of the
    // process, never 0; an encoding the application set goes instead.
    const unsigned char word[2] = {packet[22], packet[23]};
    EXPECT_NE(word[0] | word[1], 0);
    // A second header, with no links behind it, shows that the word does not depend on the
    // packet's contents.
    Bytes again(reqHdrSize, 0);
    ASSERT_EQ(prepOutgoingRequestHdr(7, 48, 0, user, GetUserType(), again.data()), 0);
    EXPECT_EQ(again[22], word[0]);
    EXPECT_EQ(again[23], word[1]);
    gCharEncoding = 0x0102;
    ASSERT_EQ(prepOutgoingRequestHdr(7, 48, 0, user, GetUserType(), again.data()), 0);
    // The setting is global to the process, so it is put back before any later header is built.
    gCharEncoding = 0;
    EXPECT_EQ(again[22], 0x02);
    EXPECT_EQ(again[23], 0x01);
    // The total 480 is 0x01E0, followed by the header's own 48 bytes. The process id is taken
    // apart by shifts, so the expectation is independent of the host's byte order.
    const Bytes request = golden(48, {
        {0, {0xE0, 0x01, 0x00, 0x00}},
        {4, {0x30, 0x00, 0x00, 0x00}},
        {8, {static_cast<unsigned char>(pid), static_cast<unsigned char>(pid >> 8),
             static_cast<unsigned char>(pid >> 16), static_cast<unsigned char>(pid >> 24)}},
        {12, {0x05, 0x02, 0x05, 0x00}},
        {16, {0x02, 0x00}},
        {18, {0x07, 0x00}},
        {22, {word[0], word[1]}},
        {24, textBytes("tester")},
        {40, textBytes("R5CLIENT")},
    });
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 48), request);

    // Bytes 4 to 7 stay zero because the device name has no tail. The id 3 at offset 20 is the
    // argument, not a field of the entry.
    const Bytes sub1 = golden(212, {
        {0, {0xD8, 0x00, 0x00, 0x00}},
        {8, {0xBC, 0x04, 0x00, 0x00}},
        {12, {0x09, 0x00, 0x00, 0x00}},
        {16, {0x01, 0x00}},
        {18, {0x01, 0x00}},
        {20, {0x03, 0x00}},
        {22, {0x7F, 0x08}},
        {24, {0xE8, 0x03, 0x00, 0x00}},
        {28, {0x00, 0x00, 0x00, 0x65}},
        {32, textBytes("PROP")},
        {96, textBytes("DEV")},
        {160, textBytes("ABCEQM")},
        {168, {0x03, 0x00, 0x00, 0x00}},
        {172, {0x01, 0x00, 0x00, 0x00}},
        {176, {0x00, 0x02, 0x02, 0xFF}},
        {196, textBytes("TAGOUT")},
    });
    EXPECT_EQ(Bytes(packet.begin() + 48, packet.begin() + 48 + 212), sub1);
    EXPECT_EQ(Bytes(packet.begin() + 260, packet.begin() + 264), (Bytes{0xA1, 0xA2, 0xA3, 0x00}));
    EXPECT_EQ(Bytes(packet.begin() + 264, packet.begin() + 266), (Bytes{0xD8, 0x00}));  // second msgSize 216
    EXPECT_EQ(Bytes(packet.begin() + 284, packet.begin() + 288), (Bytes{0x04, 0x00, 0x02, 0x00}));  // id 4, mode 2
    EXPECT_EQ(Bytes(packet.begin() + 476, packet.end()), (Bytes{0xB1, 0xB2, 0xB3, 0xB4}));
    // The entry keeps the bits that never travel; only the retry mark goes.
    EXPECT_EQ(first.mode, 0xF0FF);

    // The test peer reads what the client wrote.
    const wirepeer::Request r = wirepeer::readRequest(packet.data());
    // Reading the packet back with separate code checks that the sizes lead to the second link at
    // 264, not just that single bytes match.
    EXPECT_EQ(r.totalSize, 480u);
    EXPECT_EQ(r.segments, 2);
    EXPECT_EQ(r.userType, "R5CLIENT");
    const wirepeer::SubRequest s = wirepeer::readSubRequest(packet.data() + 264);
    EXPECT_EQ(s.id, 4);
    EXPECT_EQ(s.device, "DEV2");
    EXPECT_EQ(s.sizeIn, 4);
    std::free(first.devNameTail);
    std::free(second.devNameTail);
}

TEST(RequestHeaders, DeviceNameTailCountedInTheFirstBlockOnly)
{
    // The device field has 64 bytes, so 66 characters leave a tail of 4 bytes, which is sent as an
    // extension of the header at levels 6 and 7.
    ConTblEntry e{};
    fillLink(e, std::string(66, 'L').c_str(), "PROP");
    ASSERT_EQ(e.devNameTailLen, 4);
    Bytes out(212);
    // Each row gives the message size and, from level 6 on, the extension size: 4 bytes each at
    // level 7, 2 bytes each at level 6. At level 7 the first block has 212 + 4 + 4 = 220, or 0xDC;
    // a block at offset 1212 drops the tail and has 216, or 0xD8.
    const struct { int level; std::uint32_t offset; Bytes msgAndExt; } cases[] = {
        {7, 0, {0xDC, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}},    // 212 + 4 + 4
        {7, 1212, {0xD8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, // 212 + 4
        {6, 0, {0xD4, 0x00, 0x04, 0x00}},                           // 204 + 4 + 4
        {6, 1212, {0xD0, 0x00, 0x00, 0x00}},                        // 204 + 4
        {5, 0, {0x6C, 0x00}},                                       // 104 + 4, no extension
    };
    for (const auto& c : cases) {
        // One entry serves all the cases, so the offset must be set anew each time: it alone
        // decides whether the block counts as the first.
        e.blockOffset = c.offset;
        ASSERT_EQ(prepOutgoingSubRequestHdr(c.level, &e, "EQM", 4, 1, out.data()), 0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.msgAndExt.size())), c.msgAndExt)
            << "level " << c.level << " offset " << c.offset;
    }
    std::free(e.devNameTail);
}

TEST(RequestHeaders, Level6And5Layouts)
{
    // The 20-character device name fits the level 6 field whole but not the 16-byte field of level
    // 5, so the same entry exercises both layouts.
    ConTblEntry e{};
    fillLink(e, "ABCDEFGHIJKLMNOPQRST", "PROPERTY10");
    e.mode = 0x0803;
    e.sizeIn = 1;
    e.sizeOut = 2;
    std::memcpy(e.strTagIn, "INTAG123XYZ", 11);
    Bytes out(212, 0xEE);
    ASSERT_EQ(prepOutgoingSubRequestHdr(6, &e, "ABCEQM", 0, 5, out.data()), 0);
    // Writing the header changes the entry: 0x0803 is sent, then 0x0800 is cleared. The level 5
    // call below therefore sends 0x0003.
    EXPECT_EQ(e.mode, 0x0003);
    const Bytes level6 = golden(204, {
        {0, {0xCC, 0x00}},
        {4, {0xBC, 0x04}},
        {6, {0x01, 0x00}},
        {8, {0x01, 0x00}},
        {10, {0x05, 0x00}},
        {12, {0x03, 0x08}},  // the retry mark travels once
        {14, {0x09, 0x00}},
        {16, {0xE8, 0x03, 0x00, 0x00}},
        {20, {0x00, 0x00, 0x00, 0x65}},
        {24, textBytes("PROPERTY10")},
        {88, textBytes("ABCDEFGHIJKLMNOPQRST")},
        {152, textBytes("ABCEQM")},
        {160, {0x01, 0x00, 0x00, 0x00}},
        {164, {0x02, 0x00, 0x00, 0x00}},
        {168, {0x00, 0x02, 0x02, 0xFF}},
        {172, textBytes("INTAG123XYZ")},
    });
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 204), level6);
    // The buffer is longer than a level 6 header, and the byte after it must still hold the fill
    // value.
    EXPECT_EQ(out[204], 0xEE);

    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_EQ(prepOutgoingSubRequestHdr(5, &e, "ABCEQM", 0, 5, out.data()), 0);
    // Level 5 splits the long device name: 15 characters and the mark '&' fill the device field,
    // and the other five go behind the NUL that ends the property. The block count and number
    // shrink to a byte each, and the tag is cut to its first 8 characters.
    const Bytes level5 = golden(104, {
        {0, {0x68, 0x00}},
        {2, {0xBC, 0x04}},
        {4, {0x01, 0x01}},
        {6, {0x05, 0x00}},
        {8, {0x03, 0x00}},
        {10, {0x09, 0x00}},
        {12, {0xE8, 0x03, 0x00, 0x00}},
        {16, {0x00, 0x00, 0x00, 0x65}},
        {20, textBytes("PROPERTY10")},
        {37, textBytes("PQRST")},             // property byte 16 NUL, device 15-19 from 17
        {52, textBytes("ABCDEFGHIJKLMNO&")},  // '&' at header offset 67
        {68, textBytes("ABCEQM")},
        {76, {0x01, 0x00, 0x00, 0x00}},
        {80, {0x02, 0x00, 0x00, 0x00}},
        {84, {0x00, 0x02, 0x02, 0xFF}},
        {88, textBytes("INTAG123")},
    });
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 104), level5);
    EXPECT_EQ(out[104], 0xEE);

    out.assign(212, 0xEE);
    // The retry mark is set again so that the check below can show a refused level leaves the
    // entry alone as well as the buffer.
    e.mode = 0x0803;
    EXPECT_EQ(prepOutgoingSubRequestHdr(8, &e, "ABCEQM", 0, 5, out.data()), 94);
    EXPECT_EQ(out, Bytes(212, 0xEE));
    EXPECT_EQ(e.mode, 0x0803);
}

TEST(RequestHeaders, OldPacketHeader)
{
    // The name fills all 16 bytes and has no NUL, so the code may read no further than the field's
    // width.
    char user[16];
    std::memcpy(user, "SIXTEEN.CHARS.XY", 16);
    Bytes out(22, 0xEE);
    ASSERT_EQ(prepOutgoingRequestHdr(6, 300, 3, user, "R5CLIENT", out.data()), 0);
    // The size 300 is 0x012C. At level 6 the last two bytes do not carry the number of links; the
    // level 4 call below puts the 3 there.
    Bytes expected = golden(22, {{0, {0x2C, 0x01}}, {2, textBytes("SIXTEEN.CHARS.XY")}, {18, {0x06, 0x00}}, {20, {0x63, 0x63}}});
    EXPECT_EQ(out, expected);
    ASSERT_EQ(prepOutgoingRequestHdr(4, 300, 3, user, "R5CLIENT", out.data()), 0);
    EXPECT_EQ(Bytes(out.begin() + 18, out.end()), (Bytes{0x04, 0x00, 0x03, 0x00}));
}

// The header names the process that sends it, also in a child forked after a first request.
TEST(RequestHeaders, ProcessIdAfterFork)
{
    Bytes out(48);
    // The parent writes a header first, so a process id remembered from this call would be wrong
    // in the child.
    prepOutgoingRequestHdr(7, 48, 0, "u", "t", out.data());
    ASSERT_EQ(wirepeer::get32(out.data() + 8), static_cast<std::uint32_t>(getpid()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prepOutgoingRequestHdr(7, 48, 0, "u", "t", out.data());
        // The child reports through its exit status, as a failed expectation in it would never
        // reach the parent. _exit skips the exit handlers and buffered output copied from the
        // parent.
        _exit(wirepeer::get32(out.data() + 8) == static_cast<std::uint32_t>(getpid()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ResponseHeaders, Level7SummaryFromTheFirstDelivery)
{
    // Two deliveries differ only in id and completion code, so the summary shows which of them it
    // was taken from.
    wirepeer::Delivery d;
    d.subId = 12;
    d.compCode = 0;
    d.dataFormat = 515;
    d.statusSize = 0;
    d.starttime = 0x65000001;
    d.userStamp = 4242;
    d.sysStamp = 77;
    d.data = {1, 2, 3, 4};
    d.sizeElements = 1;  // one INT32: the element count travels at 48 and 52
    wirepeer::Delivery other = d;
    other.subId = 13;
    other.compCode = 45;
    const Bytes packet = wirepeer::response("MYFEC", {d, other});

    RspHdrStruct header{};
    RspHdrSummary summary{};
    // The return value is the protocol level on success; the failure code 46 is told from it only
    // by its value.
    ASSERT_EQ(prepIncomingResponseHdr(&header, &summary, packet.data(), packet.size(), 0), 7);
    EXPECT_EQ(header.totalSizeBytes, packet.size());
    EXPECT_EQ(header.headerSizeBytes, 32u);
    EXPECT_EQ(header.numberSegments, 2);
    EXPECT_EQ(std::string(header.fecName), "MYFEC");
    EXPECT_EQ(summary.level, 7);
    EXPECT_EQ(summary.linkId, 12);
    EXPECT_EQ(summary.compCode, 0);
    EXPECT_EQ(summary.dataFormat, 515);
    EXPECT_EQ(summary.starttime, 0x65000001u);
    EXPECT_EQ(summary.userStamp, 4242u);
    EXPECT_EQ(summary.sysStamp, 77u);

    SubRspHdr sub{};
    // The second delivery starts after the 32-byte packet header and the first delivery's 56
    // header and 4 data bytes: 32 + 60 = 92.
    ASSERT_EQ(prepIncomingSubResponseHdr(7, &sub, packet.data() + 32 + 60, packet.size() - 92), 0);
    EXPECT_EQ(sub.subId, 13);
    EXPECT_EQ(sub.compCode, 45);
    // This counts elements, not bytes: one INT32, though 4 data bytes were sent.
    EXPECT_EQ(sub.dataSize, 1);
    EXPECT_EQ(sub.sizeElements, 1);

    // Shorter than the headers read: a size mismatch, nothing read past the length.
    EXPECT_EQ(prepIncomingResponseHdr(&header, &summary, packet.data(), 60, 0), 46);
    // Without a summary to fill, the 32 bytes of the packet header are enough; the delivery behind
    // it is not looked at.
    EXPECT_EQ(prepIncomingResponseHdr(&header, nullptr, packet.data(), 32, 0), 7);
    EXPECT_EQ(prepIncomingResponseHdr(&header, nullptr, packet.data(), 3, 0), 46);
    // A level 7 delivery header has 56 bytes, so 55 is one short.
    EXPECT_EQ(prepIncomingSubResponseHdr(7, &sub, packet.data() + 32, 55), 46);
}

TEST(ResponseHeaders, OldPacketsByTheirLevelWord)
{
    // An old packet does not name its front end. The name is found from the link id instead, so
    // the tables are needed: link 5 points to front-end entry 2, which holds OLDFEC. The tables
    // must exist before their entries are filled.
    ASSERT_EQ(InitSystemMutexSet(), 0);
    ASSERT_EQ(createConnectionTable(), 0);
    ASSERT_EQ(assignAddressTables(10), 0);
    numFecTblEntries = 3;
    std::memcpy(FecTbl[2].fecName, "OLDFEC", 6);
    ASSERT_EQ(assignConTblMemory(5), 0);
    conTblEntry(5)->fecIdx = 2;

    // 2-byte size, then a level-6 delivery header.
    Bytes packet = golden(60, {
        {0, {0x3C, 0x00}},
        {4, {0x05, 0x00}},                // subId
        {6, {0x07, 0x00}},                // compCode
        {14, {0x03, 0x02}},               // formatOut 515
        {18, {0x06, 0x00}},               // level
        {22, {0x44, 0x33, 0x22, 0x11}},   // startTimeTag
        {26, {0x20, 0x00}},               // statusSize
        {38, {0x0A, 0x00, 0x00, 0x00}},   // userStamp
        {42, {0x0B, 0x00, 0x00, 0x00}},   // sysStamp
    });
    RspHdrStruct header{};
    RspHdrSummary summary{};
    ASSERT_EQ(prepIncomingResponseHdr(&header, &summary, packet.data(), packet.size(), 0), 6);
    EXPECT_EQ(header.vaskProtocol, 6);
    EXPECT_EQ(header.totalSizeBytes, 60u);
    EXPECT_EQ(header.headerSizeBytes, 2u);
    EXPECT_EQ(std::string(header.fecName, 6), "OLDFEC");
    EXPECT_EQ(summary.linkId, 5);
    EXPECT_EQ(summary.compCode, 7);
    EXPECT_EQ(summary.dataFormat, 515);
    EXPECT_EQ(summary.statusSize, 32);
    EXPECT_EQ(summary.starttime, 0x11223344u);
    EXPECT_EQ(summary.userStamp, 10u);
    EXPECT_EQ(summary.sysStamp, 11u);
    // A connection's framed length wins when larger.
    ASSERT_EQ(prepIncomingResponseHdr(&header, nullptr, packet.data(), packet.size(), 5000), 6);
    EXPECT_EQ(header.totalSizeBytes, 5000u);

    // Any other level word is level 5; an unknown link leaves the front-end name alone.
    packet[18] = 5;
    // Nothing was assigned for link 40, so there is no front end to look up.
    packet[4] = 40;
    RspHdrStruct kept{};
    std::memcpy(kept.fecName, "KEPT", 4);
    ASSERT_EQ(prepIncomingResponseHdr(&kept, nullptr, packet.data(), packet.size(), 0), 5);
    EXPECT_EQ(std::string(kept.fecName), "KEPT");
    packet[18] = 0;
    // At level 5 the least length is 2 + 24 = 26 bytes; at level 6 it is 2 + 44 = 46, which is why
    // 45 fails below.
    EXPECT_EQ(prepIncomingResponseHdr(&kept, nullptr, packet.data(), 26, 0), 5);
    EXPECT_EQ(prepIncomingResponseHdr(&kept, nullptr, packet.data(), 25, 0), 46);
    packet[18] = 6;
    EXPECT_EQ(prepIncomingResponseHdr(&kept, nullptr, packet.data(), 45, 0), 46);
    // The tables are shared by the whole process, so they are released for the tests that follow.
    freeConnectionTable();
    freeAddressTables();
}

TEST(ResponseHeaders, OlderDeliveryHeadersWidened)
{
    // The older fields are narrower and must widen correctly: 0x8010 must not turn negative, 500
    // milliseconds become 500000 microseconds, and bytes 14 and 15 hold two separate values.
    const Bytes level5 = golden(24, {
        {0, {0x10, 0x80}},               // msgSize 0x8010, unsigned
        {2, {0x04, 0x00}},
        {4, {0x2D, 0x00}},               // compCode 45
        {6, {0x02, 0x00}},
        {8, {0x01, 0x00}},
        {10, {0xBC, 0x04}},
        {12, {0xF4, 0x01}},              // 500 ms
        {14, {0xFF, 0xC8}},              // formatOut 255, counter 200
        {16, {0x10, 0x00, 0x00, 0x65}},
        {20, {0x01, 0x02, 0x03, 0x04}},
    });
    SubRspHdr out{};
    // Level 5 has no place for these three, so they are set beforehand to show that the call
    // leaves them as they were.
    out.xferReason = 9;
    out.userStamp = 8;
    out.dataSize = 7;
    ASSERT_EQ(prepIncomingSubResponseHdr(5, &out, level5.data(), level5.size()), 0);
    EXPECT_EQ(out.msgSize, 0x8010);
    EXPECT_EQ(out.subId, 4);
    EXPECT_EQ(out.compCode, 45);
    EXPECT_EQ(out.statusCode, 45);
    // The level 5 header carries no status size; it follows from the completion code, 32 for an
    // error such as 45 and 0 for success, as the next case shows.
    EXPECT_EQ(out.statusSize, 32);
    EXPECT_EQ(out.numBlks, 2);
    EXPECT_EQ(out.mtu, 1212);
    EXPECT_EQ(out.tv_usec, 500000);
    EXPECT_EQ(out.dataFormat, 255);
    EXPECT_EQ(out.counter, 200);
    EXPECT_EQ(out.tv_sec, 0x65000010);
    EXPECT_EQ(out.starttime, 0x04030201);
    EXPECT_EQ(out.vaskProtocol, 5);
    EXPECT_EQ(out.xferReason, 9);
    EXPECT_EQ(out.userStamp, 8);
    EXPECT_EQ(out.dataSize, 7);

    Bytes success = level5;
    success[4] = 0;
    ASSERT_EQ(prepIncomingSubResponseHdr(5, &out, success.data(), success.size()), 0);
    EXPECT_EQ(out.statusSize, 0);

    const Bytes level6 = golden(44, {
        {0, {0xFE, 0xFF}}, {2, {0x06, 0x00}}, {10, {0x00, 0x90}}, {12, {0x03, 0x02}},
        {16, {0x06, 0x00}}, {18, {0x05, 0x00}}, {20, {0x0D, 0x0C, 0x0B, 0x0A}}, {36, {0x21, 0x00, 0x00, 0x00}},
    });
    // Unlike level 5, level 6 resets both counts to 0, which only shows if they hold something
    // else first.
    out.dataSize = out.sizeElements = 99;
    ASSERT_EQ(prepIncomingSubResponseHdr(6, &out, level6.data(), level6.size()), 0);
    EXPECT_EQ(out.msgSize, 0xFFFE);
    EXPECT_EQ(out.subId, 6);
    EXPECT_EQ(out.mtu, 0x9000);
    EXPECT_EQ(out.dataFormat, 515);
    EXPECT_EQ(out.xferReason, 5);
    EXPECT_EQ(out.starttime, 0x0A0B0C0D);
    EXPECT_EQ(out.userStamp, 0x21);
    EXPECT_EQ(out.dataSize, 0);
    EXPECT_EQ(out.sizeElements, 0);

    // Both refusals, an unknown level and a header one byte short of 44, must come before anything
    // is written to the structure.
    SubRspHdr untouched{};
    untouched.subId = 77;
    EXPECT_EQ(prepIncomingSubResponseHdr(8, &untouched, level6.data(), level6.size()), 94);
    EXPECT_EQ(untouched.subId, 77);
    EXPECT_EQ(prepIncomingSubResponseHdr(6, &untouched, level6.data(), 43), 46);
    EXPECT_EQ(untouched.subId, 77);
}

} // namespace
