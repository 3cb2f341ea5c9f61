// The headers of a server's answers at each protocol level.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wire_peer.h"
#include "vask/errlist.h"
#include "engine/srveng_answers.h"
#include "vask/syslib_mutex.h"
#include "vask/srvdbase.h"
#include "vask/ttycmd.h"

namespace {

// Checks the bytes and the log text that the answer functions produce, without a server running.
// One filled-in SubResponse goes through prepOutgoingSubResponseHdr at several levels and is
// compared with tables of offsets, so a value changed here must change in those tables too. The
// other tests cover the outer response header, the codes for a refused answer and the debug log,
// which is read back from a temporary file through the globals dbgfp and vaskDebug.
SubResponse item()
{
    SubResponse s{};
    s.msgSize = 248;
    s.subId = 9;
    s.compCode = 36;
    s.numBlks = 3;
    s.blkNum = 2;
    s.mtu = 1384;
    s.dataFormat = 4;
    s.counter = 600;
    s.vaskProtocol = 7;
    s.xferReason = 0x80;
    s.starttime = 77;
    s.statusSize = 192;
    s.statusCode = 91;
    s.tvSec = 1700000000;
    s.tvUsec = 250000;
    s.userStamp = 5;
    s.sysStamp = 16;
    s.dataSize = 10;
    s.sizeElements = 8;
    return s;
}

TEST(AnswerHeaders, EachLevelPlacesItsFields)
{
    // A field is its byte offset, its width (4, 2 or 1) and the number expected there.
    struct Field {
        int at, bytes;
        std::uint32_t value;
    };
    // Level 7 gives the message size and the mtu four bytes, level 6 two, so from the data format
    // on level 6 lies four bytes lower (12 instead of 16), and it ends after the system stamp.
    // Level 5 carries 250000 microseconds as 250 milliseconds at offset 12 and just the low byte
    // of the counter: 600 & 0xff is 88.
    struct Case {
        int level;
        std::vector<Field> fields;
    } cases[] = {
        {7, {{0, 4, 248}, {4, 2, 9}, {6, 2, 36}, {8, 2, 3}, {10, 2, 2}, {12, 4, 1384}, {16, 2, 4}, {18, 2, 600},
             {20, 2, 7}, {22, 2, 0x80}, {24, 4, 77}, {28, 2, 192}, {30, 2, 91}, {32, 4, 1700000000},
             {36, 4, 250000}, {40, 4, 5}, {44, 4, 16}, {48, 4, 10}, {52, 4, 8}}},
        {6, {{0, 2, 248}, {2, 2, 9}, {4, 2, 36}, {6, 2, 3}, {8, 2, 2}, {10, 2, 1384}, {12, 2, 4}, {14, 2, 600},
             {16, 2, 7}, {18, 2, 0x80}, {20, 4, 77}, {24, 2, 192}, {26, 2, 91}, {28, 4, 1700000000},
             {32, 4, 250000}, {36, 4, 5}, {40, 4, 16}}},
        {5, {{0, 2, 248}, {2, 2, 9}, {4, 2, 36}, {6, 2, 3}, {8, 2, 2}, {10, 2, 1384}, {12, 2, 250}, {14, 1, 4},
             {15, 1, 600 & 0xff}, {16, 4, 1700000000}, {20, 4, 77}}},
    };
    for (const Case& c : cases) {
        unsigned char out[64] = {};
        ASSERT_EQ(prepOutgoingSubResponseHdr(c.level, item(), out), 0) << c.level;
        for (const Field& f : c.fields) {
            const std::uint32_t got = f.bytes == 4 ? wirepeer::get32(out + f.at)
                                      : f.bytes == 2 ? wirepeer::get16(out + f.at)
                                                     : out[f.at];
            EXPECT_EQ(got, f.value) << "level " << c.level << " offset " << f.at;
        }
    }
    // Levels 8 and 4 are refused with 94 before a byte is written.
    unsigned char untouched[64] = {};
    EXPECT_EQ(prepOutgoingSubResponseHdr(8, item(), untouched), 94);
    EXPECT_EQ(prepOutgoingSubResponseHdr(4, item(), untouched), 94);
    for (unsigned char b : untouched)
        EXPECT_EQ(b, 0);
}

TEST(AnswerHeaders, TheResponseHeaderCarriesTheWholeLength)
{
    unsigned char out[32] = {};
    // The return value is the header's own length, which level 7 repeats at offset 8. The 280 is
    // 32 header bytes plus the 248 of a message; level 6 has nothing but a two-byte total.
    EXPECT_EQ(prepOutgoingResponseHdr(7, 280, 1, out), 32);
    EXPECT_EQ(wirepeer::get32(out), 7u);
    EXPECT_EQ(wirepeer::get32(out + 4), 280u);
    EXPECT_EQ(wirepeer::get32(out + 8), 32u);
    EXPECT_EQ(wirepeer::get16(out + 12), 1u);
    EXPECT_EQ(prepOutgoingResponseHdr(6, 238, 1, out), 2);
    EXPECT_EQ(wirepeer::get16(out), 238u);
}

TEST(AnswerHeaders, AnAnswerNeedsItsCallerRequestAndMessage)
{
    ClnTblEntry client{};
    SubReqHdr request{};
    const char message[192] = "x";
    EXPECT_EQ(sendMessageToCaller(7, nullptr, &request, 36, message, 192), 66);
    EXPECT_EQ(sendMessageToCaller(7, &client, nullptr, 36, message, 192), 66);
    EXPECT_EQ(sendMessageToCaller(7, &client, &request, 36, nullptr, 192), 66);
    // With all three pointers present it is the level, 4, that is refused.
    const std::uint16_t id = 4;
    EXPECT_EQ(sendMessageToCaller(4, &client, &request, 119, &id, sizeof id), 94);
}

TEST(AnswerHeaders, TheDebugLogNamesTheNumbersAnAnswerCarries)
{
    ASSERT_EQ(InitSystemMutexSet(), 0);
    dbgfp = std::tmpfile();
    ASSERT_NE(dbgfp, nullptr);
    vaskDebug = 1;
    ClnTblEntry client{};
    // No connection stands behind this client; the results of the sends are ignored, since the log
    // line is what counts.
    client.socket = -1;
    SubReqHdr request{};
    struct Case {
        int code;
        // The two words open the message. Code 146 ignores them and logs MinPollingRate.
        std::int32_t words[2];
        std::string line;
    } cases[] = {
        {140, {3, 10}, "MSG: index 3 of 10 -> "},
        {180, {4, 12}, "MSG: index 4 of 12 -> "},
        {146, {0, 0}, "MSG: poll interval set to " + std::to_string(MinPollingRate) + " -> "},
        {179, {8, 515}, "MSG: output data length and type set to 8 and 515 -> "},
    };
    for (const Case& c : cases) {
        unsigned char message[72] = {};
        std::memcpy(message, c.words, sizeof c.words);
        sendMessageToCaller(7, &client, &request, c.code, message, sizeof message);
    }
    vaskDebug = 0;
    std::string text;
    // The stream was written last, so it must be repositioned before it is read.
    std::rewind(dbgfp);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, dbgfp) != nullptr)
        text += buffer;
    std::fclose(dbgfp);
    // Cleared with the close, so that no later log call writes to a closed stream.
    dbgfp = nullptr;
    for (const Case& c : cases)
        EXPECT_NE(text.find(c.line + cc2str(c.code)), std::string::npos) << c.code << "\n" << text;
}

} // namespace
