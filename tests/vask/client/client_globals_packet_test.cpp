// The globals reader fed with datagrams directly, into subscribers of a table of the test's
// own: items of another format than the subscriber's, the library's conversion buffer, and
// the time stamps of level-4 item headers. Every subscriber buffer is a heap block of exactly
// its size and every datagram one of exactly its length, so that a stray access trips
// AddressSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "globals_sender.h"
#include "vask/client_globals.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"

namespace {

using globalstest::Item;
using globalstest::packet;
using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t seconds = 1700000000;
constexpr int illegalFormatWithData = 2 | 0x1000;
constexpr unsigned char untouched = 0x5A;

std::vector<int>& statuses()
{
    static std::vector<int> seen;
    return seen;
}
void record(int, int status) { statuses().push_back(status); }

Item itemOf(const char* keyword, int format, int count, const Bytes& data)
{
    Item item;
    item.keyword = keyword;
    item.format = format;
    item.count = count;
    item.data = data;
    item.seconds = seconds;
    return item;
}

template <class T>
Bytes bytesOf(const std::vector<T>& values)
{
    Bytes out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

class GlobalsPacket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(InitSystemMutexSet(), 0);
        statuses().clear();
    }
    void TearDown() override { flushGlobalsTable(); }

    // A subscriber of "/CTX/<keyword>" with a buffer of count elements of the format, filled
    // with a marker.
    GlbTblEntry* subscribe(const char* keyword, int format, int count)
    {
        if (glbTbl == nullptr)
            glbTbl = static_cast<GlbTblEntry**>(std::calloc(8, sizeof(GlbTblEntry*)));
        auto* e = static_cast<GlbTblEntry*>(std::calloc(1, sizeof(GlbTblEntry)));
        std::memcpy(e->context, "CTX", 3);
        std::memcpy(e->server, "GLOBALS", 7);
        std::memcpy(e->keyword, keyword, std::strlen(keyword));
        e->format = static_cast<std::int16_t>(format);
        e->size = static_cast<std::int16_t>(count);
        const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(GetFormatSize(format));
        e->data = std::malloc(bytes);
        std::memset(e->data, untouched, bytes);
        e->ownsBuffer = -1;
        e->heartbeat = -1;
        e->cbFcn = record;
        e->users = 1;
        e->notifyReady = -1;
        e->primary = -1;
        glbTbl[nglobals++] = e;
        return e;
    }

    static void deliver(const Bytes& datagram)
    {
        sockaddr_in in = globalstest::ipv4("127.0.0.1", 9999);
        SckAddr from{};
        std::memcpy(&from, &in, sizeof in);
        Bytes exact = datagram;
        exact.shrink_to_fit();
        getGlobalUpdate(&from, exact.data(), static_cast<int>(exact.size()));
    }

    static bool unchanged(const GlbTblEntry* e, std::size_t bytes)
    {
        const auto* data = static_cast<const unsigned char*>(e->data);
        for (std::size_t i = 0; i < bytes; ++i)
            if (data[i] != untouched)
                return false;
        return true;
    }
};

// Formats whose element as sent is not the element the converters read: a header before the
// body (the converters would take a body pointer or a header from the sender's bytes) or a
// text pointer. Every byte of the items is 0x41, so a pointer taken from them lies at
// 0x4141414141414141; the short items end before where such a pointer would be.
TEST_F(GlobalsPacket, ItemsOfFormatsWithAHeaderOrPointersAreNotConverted)
{
    const int formats[] = {540, 567, 569, 570, 571, 572, 575, 579};
    const int subscriberFormats[] = {513, 516, 517};
    for (const int format : formats) {
        for (const int subscriberFormat : subscriberFormats) {
            for (const std::size_t itemBytes : {std::size_t{280}, std::size_t{16}}) {
                SCOPED_TRACE(testing::Message() << "format " << format << " to " << subscriberFormat << ", "
                                                << itemBytes << " bytes");
                const int count = static_cast<int>(itemBytes / static_cast<std::size_t>(GetFormatSize(format)));
                const GlbTblEntry* e = subscribe("VALUE", subscriberFormat, 32);
                deliver(packet({itemOf("/CTX/VALUE", format, count, Bytes(itemBytes, 0x41))}));
                EXPECT_TRUE(unchanged(e, 32u * static_cast<unsigned>(GetFormatSize(subscriberFormat))));
                ASSERT_EQ(statuses().size(), 1u);
                EXPECT_EQ(statuses()[0], illegalFormatWithData);
                EXPECT_EQ(e->lastSize, count);
                flushGlobalsTable();
                statuses().clear();
            }
        }
    }
}

// The same format as the subscriber's is taken as it was sent, header and body.
TEST_F(GlobalsPacket, AHeaderFormatSubscriberTakesItsOwnFormatAsSent)
{
    const GlbTblEntry* e = subscribe("SPEC", 579, 80);
    Bytes sent(320);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<unsigned char>(i * 7);
    deliver(packet({itemOf("/CTX/SPEC", 579, 80, sent)}));
    ASSERT_EQ(statuses(), std::vector<int>{0});
    EXPECT_EQ(std::memcmp(e->data, sent.data(), sent.size()), 0);
}

// The conversion buffer follows the bytes of the items, whatever their format: two elements of
// a wider format after two of a narrower one need a larger buffer.
TEST_F(GlobalsPacket, TheConversionBufferHoldsEachItemsBytes)
{
    GlbTblEntry* e = subscribe("I16", 513, 8);
    const auto values = [e](int n) {
        return std::vector<std::int16_t>(static_cast<std::int16_t*>(e->data), static_cast<std::int16_t*>(e->data) + n);
    };
    deliver(packet({itemOf("/CTX/I16", 517, 2, bytesOf(std::vector<float>{3, 4}))}));
    EXPECT_EQ(values(2), (std::vector<std::int16_t>{3, 4}));
    EXPECT_GE(e->convCapacity, 8);

    deliver(packet({itemOf("/CTX/I16", 512, 2, bytesOf(std::vector<double>{5, 6}))}));
    EXPECT_EQ(values(2), (std::vector<std::int16_t>{5, 6}));
    EXPECT_GE(e->convCapacity, 16);

    deliver(packet({itemOf("/CTX/I16", 512, 8, bytesOf(std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}))}));
    EXPECT_EQ(values(8), (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_GE(e->convCapacity, 64);
    EXPECT_EQ(statuses(), (std::vector<int>{0, 0, 0}));
}

// A text of fewer characters than a name, without a zero byte, becomes the name's text: the
// converter reads a whole name, of which the item holds only the first characters.
TEST_F(GlobalsPacket, AShortTextBecomesAName)
{
    const GlbTblEntry* e = subscribe("N16", 521, 2);
    deliver(packet({itemOf("/CTX/N16", 516, 5, Bytes{'n', 'a', 'm', 'e', 's'})}));
    ASSERT_EQ(statuses(), std::vector<int>{0});
    EXPECT_STREQ(static_cast<const char*>(e->data), "names");
}

// A DEFAULT subscriber that adopted an empty value holds no element: a text after it is not
// made into a name in its buffer of 12 bytes.
TEST_F(GlobalsPacket, ASubscriberWithoutElementsTakesNoConversion)
{
    const GlbTblEntry* e = subscribe("DEF", 766, 12);
    deliver(packet({itemOf("/CTX/DEF", 521, 0, {}), itemOf("/CTX/DEF", 516, 20, Bytes(20, 'x'))}));
    EXPECT_EQ(e->format, 521);
    EXPECT_EQ(e->size, 0);
    EXPECT_EQ(statuses(), (std::vector<int>{0, 23 | 0x1000}));
    EXPECT_TRUE(unchanged(e, 12));
}

// A level-4 header carries the microseconds as milliseconds and microseconds within them; the
// sum is the 32-bit field of the current header, whatever the sender put in.
TEST_F(GlobalsPacket, Level4TimeStampsOfAnyMillisecondsFitTheMicrosecondField)
{
    struct Case {
        std::int16_t usecInMsec;
        std::int32_t msec;
        std::int32_t usec;
    };
    const Case cases[] = {
        {7, 250, 250007},
        {999, 999, 999999},
        {999, 0x7fffffff, -1},  // 2147483647999 keeps its low 32 bits
        {0, INT32_MIN, 0},       // -2147483648000 likewise
        {-1, -1, -1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.msec << " ms " << c.usecInMsec << " us");
        const GlbTblEntry* e = subscribe("TS", 515, 1);
        Bytes datagram = packet({itemOf("/CTX/TS", 515, 1, bytesOf(std::vector<std::int32_t>{9}))}, 4);
        constexpr std::size_t item = 22;
        globalstest::put16(datagram, item + 70, static_cast<std::uint16_t>(c.usecInMsec));
        globalstest::put32(datagram, item + 84, static_cast<std::uint32_t>(c.msec));
        deliver(datagram);
        EXPECT_EQ(e->timeStamp, seconds);
        EXPECT_EQ(e->timeStampUSec, c.usec);
        EXPECT_EQ(*static_cast<std::int32_t*>(e->data), 9);
        flushGlobalsTable();
    }
}

} // namespace
