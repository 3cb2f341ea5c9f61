/*
 * Feeds hand-built deliveries to prepIncomingData and checks what arrives in a link's output. The
 * tests take a ConTblEntry from the fixture's link(), set its tag where the format needs a count
 * or a frame type, convert the bytes, then compare receivedSize, the converted data and, in
 * several tests, a guard byte behind the expected end. Several deliveries are cut short or carry
 * false offsets and lengths, so the limits of both input and output are exercised. The last test
 * leaves conversion aside and covers exchanging a link's output buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_recv_fixture.h"
#include "vask/client_deliver.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Conversion = Reception;

constexpr int stringFormat = 569, aimage = 571, aspectrum = 570;

// Overwrites four bytes in host byte order. The vector is not grown, so at + 4 must lie within its
// size.
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// An AIMAGE or ASPECTRUM delivery: records of (header, body offset, body length), then the
// bodies; firstOffset overrides the first record's offset.
Bytes recordDelivery(int headerSize, const std::vector<std::string>& bodies, std::uint32_t firstOffset = 0)
{
    const std::size_t record = static_cast<std::size_t>(headerSize) + 8;
    // Space for the record table comes first, so that bodies appended later start behind it. With
    // a 188-byte header and two bodies the table takes 2 * 196 = 392 bytes, which is also the
    // first body's offset.
    Bytes b(record * bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // A letter per record, A for the first, lets a test tell which header ended up where.
        std::memset(b.data() + i * record, static_cast<int>('A' + i), static_cast<std::size_t>(headerSize));
        // The offset is the current size, so it must be written before the body is appended below.
        put32(b, i * record + static_cast<std::size_t>(headerSize), static_cast<std::uint32_t>(b.size()));
        put32(b, i * record + static_cast<std::size_t>(headerSize) + 4, static_cast<std::uint32_t>(bodies[i].size()));
        b.insert(b.end(), bodies[i].begin(), bodies[i].end());
    }
    if (firstOffset != 0)
        put32(b, static_cast<std::size_t>(headerSize), firstOffset);
    return b;
}

// Writes the count as decimal text into the link's tag, where the conversion finds how many
// strings or records the output takes.
void tagCount(ConTblEntry* e, int count)
{
    std::memset(e->strTagOut, 0, sizeof e->strTagOut);
    std::snprintf(e->strTagOut, sizeof e->strTagOut, "%d", count);
}

// The result is in the format's own unit: bytes for an image, floats for a spectrum. The cast only
// satisfies the helper's signature; nothing is written.
std::uint32_t bodyLength(const unsigned char* record, int format)
{
    return *GetFormatBodyBufferSizeAddr(const_cast<unsigned char*>(record), format);
}

// The length is in bytes and must come from the caller, since a body has no terminator.
std::string body(const unsigned char* record, int format, std::size_t length)
{
    return std::string(static_cast<const char*>(GetFormatBodyPtr(record, format)), length);
}

TEST_F(Conversion, FixedDataIsCopiedAndPadded)
{
    ConTblEntry* e = link(1, int32, 10);
    const Bytes six = [] {
        Bytes b(24);
        for (int i = 0; i < 6; ++i)
            b[static_cast<std::size_t>(i) * 4] = static_cast<unsigned char>(i + 1);
        return b;
    }();
    // Of 40 bytes of room 24 are filled: receivedSize counts elements, 24 / 4 = 6, bytes 24 to 39
    // become zero, and byte 40 is the guard behind the buffer.
    prepIncomingData(e->dataOut, six.data(), 40, 24, int32, 0, e);
    EXPECT_EQ(e->receivedSize, 6u);
    const auto* out = static_cast<const unsigned char*>(e->dataOut);
    EXPECT_EQ(std::memcmp(out, six.data(), 24), 0);
    EXPECT_EQ(Bytes(out + 24, out + 40), Bytes(16, 0));
    EXPECT_EQ(out[40], 0xAA);

    // More than the capacity: the count is of what the buffer took.
    Bytes eighty(80, 0x11);
    prepIncomingData(e->dataOut, eighty.data(), 40, 80, int32, 0, e);
    EXPECT_EQ(e->receivedSize, 10u);
    EXPECT_EQ(out[40], 0xAA);

    // Nothing received: the buffer stays as it was.
    std::memset(e->dataOut, 0x55, 40);
    prepIncomingData(e->dataOut, six.data(), 40, 0, int32, 0, e);
    EXPECT_EQ(e->receivedSize, 0u);
    EXPECT_EQ(Bytes(out, out + 40), Bytes(40, 0x55));
}

TEST_F(Conversion, StringsPointIntoTheLinksCopy)
{
    ConTblEntry* e = link(1, stringFormat, 4 * 128);
    tagCount(e, 4);
    // The explicit length keeps the embedded zero bytes: 4 + 4 + 6 = 14.
    const std::string wire("one\0two\0three\0", 14);
    std::vector<char*> pointers(4, nullptr);
    prepIncomingData(pointers.data(), wire.data(), 4 * 128, static_cast<std::uint32_t>(wire.size()), stringFormat, 0, e);
    EXPECT_EQ(e->receivedSize, 3u);
    EXPECT_STREQ(pointers[0], "one");
    EXPECT_STREQ(pointers[2], "three");
    EXPECT_EQ(pointers[3], nullptr);
    EXPECT_GE(pointers[0], static_cast<char*>(e->adjustableBuffer));

    // A text without its zero byte is not taken, and the pointers never pass the capacity.
    const std::string open("abc\0def", 7);
    std::vector<char*> two(3, nullptr);
    // The tag still says 4, but the room given here is two pointers. The 7 bytes hold one finished
    // text, so the second pointer stays null.
    prepIncomingData(two.data(), open.data(), 2 * sizeof(char*), 7, stringFormat, 0, e);
    EXPECT_EQ(e->receivedSize, 1u);
    EXPECT_EQ(two[1], nullptr);
}

TEST_F(Conversion, ImageAndSpectrumRecordsStopWhereTheDeliveryOrTheOutputEnds)
{
    struct Case {
        const char* name;
        int format;
        // The count put into the link's tag; built below is the number of records expected in the
        // output.
        int tagged;
        std::vector<std::string> bodies;
        std::uint32_t firstOffset;  // 0: as built
        std::uint32_t built;
    } cases[] = {
        {"first offset gives 2 of 5", aimage, 5, {"pixels", "more pixels"}, 0, 2},
        {"spectrum bodies in floats", aspectrum, 3, {"01234567", "abcd"}, 0, 2},
        {"first offset claims 1000", aimage, 2, {"x", "y", "z"}, 1000 * 196, 0},
        {"output of 2 of 3 sent", aimage, 2, {"x", "y", "z"}, 0, 2},
    };
    for (const Case& c : cases) {
        const int header = GetFormatHeaderSize(c.format);
        const int record = GetFormatTypeSize(c.format);
        ConTblEntry* e = link(1, c.format, 1);
        tagCount(e, c.tagged);
        const Bytes wire = recordDelivery(header, c.bodies, c.firstOffset);
        // Eight spare bytes of 0xEE follow the records, to reveal a write past the tagged count.
        Bytes records(static_cast<std::size_t>(c.tagged * record) + 8, 0xEE);
        const std::uint32_t capacity = static_cast<std::uint32_t>(c.tagged * record);
        // The stated room of 1000000 is far more than the vector has, so the tag has to limit the
        // output: 3 records sent with a tag of 2 give 2. In the first case the first offset, 392 /
        // 196, limits it to 2 although the tag says 5.
        prepIncomingData(records.data(), wire.data(), 1000000, static_cast<std::uint32_t>(wire.size()), c.format, 0, e);
        EXPECT_EQ(e->receivedSize, c.built) << c.name;
        EXPECT_EQ(records[capacity], 0xEE) << c.name;
        for (std::uint32_t i = 0; i < c.built; ++i) {
            const unsigned char* r = records.data() + i * static_cast<std::uint32_t>(record);
            EXPECT_EQ(r[0], 'A' + i) << c.name;
            const std::size_t length = c.bodies[i].size();
            // A spectrum body of 8 bytes reads back as length 2, one of 4 bytes as 1.
            EXPECT_EQ(bodyLength(r, c.format), c.format == aspectrum ? length / 4 : length) << c.name;
            EXPECT_EQ(body(r, c.format, length), c.bodies[i]) << c.name;
        }
    }

    // A body beyond the delivery ends the records there.
    ConTblEntry* e = link(1, aimage, 1);
    tagCount(e, 2);
    Bytes wire = recordDelivery(188, {"ok", "no"});
    // 196 + 188 is the offset field of the second record. The delivery is only 392 + 4 = 396 bytes
    // long, so 100000 lies outside it and just the first record counts.
    put32(wire, 196 + 188, 100000);
    Bytes records(400, 0);
    prepIncomingData(records.data(), wire.data(), 400, static_cast<std::uint32_t>(wire.size()), aimage, 0, e);
    EXPECT_EQ(e->receivedSize, 1u);
}

// A record whose body lies elsewhere ("GSPECTRUM", "IMAGE") delivered into an output that
// cannot hold the record (a DEFAULT query's 16 bytes): the head is copied, no body pointer is
// read from beyond the output.
TEST_F(Conversion, HeadOfABodyRecordIntoAShortOutput)
{
    constexpr int gspectrum = 579, image = 567;
    for (const int format : {gspectrum, image}) {
        ConTblEntry* e = link(1, format, 1);
        // The 16 extra bytes make the delivery longer than the output whatever the header size.
        Bytes wire(static_cast<std::size_t>(GetFormatHeaderSize(format)) + 16);
        for (std::size_t i = 0; i < wire.size(); ++i)
            wire[i] = static_cast<unsigned char>(i);
        auto* out = new unsigned char[16];  // exactly 16 bytes, so that a read past them is seen
        prepIncomingData(out, wire.data(), 16, static_cast<std::uint32_t>(wire.size()), format, 0, e);
        EXPECT_EQ(Bytes(out, out + 16), Bytes(wire.begin(), wire.begin() + 16)) << format;
        delete[] out;
    }
}

TEST_F(Conversion, HistoryFramesAndTextsStayWithinTheDelivery)
{
    constexpr int history = 568;
    ConTblEntry* e = link(1, history, 1);
    std::memcpy(e->strTagOut, "STRING", 6);
    // A frame is 16 bytes of head and then the text: 16 + 5 and the zero byte added below make 22.
    std::string texts("0123456789abcdefhello", 21);
    texts.push_back('\0');
    texts += std::string("0123456789abcdefunterminated");
    Bytes out(200, 0xEE);
    prepIncomingData(out.data(), texts.data(), 200, static_cast<std::uint32_t>(texts.size()), history, 0, e);
    EXPECT_EQ(e->receivedSize, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 16), "hello");
    // The second text has no zero byte, so nothing of its frame may be written from byte 22 on.
    EXPECT_EQ(out[22], 0xEE);

    // Image frames: 204 bytes and the body length found at 200; one claiming more stops.
    std::memset(e->strTagOut, 0, sizeof e->strTagOut);
    // Without clearing the tag first, the longer STRING would leave its last letter behind IMAGE.
    std::memcpy(e->strTagOut, "IMAGE", 5);
    Bytes frames(204 + 4 + 204, 0);
    put32(frames, 200, 4);
    // The second frame starts at 204 + 4 = 208; its length field claims 5000 bytes where none
    // follow.
    put32(frames, 208 + 200, 5000);
    Bytes frameOut(600, 0xEE);
    prepIncomingData(frameOut.data(), frames.data(), 600, static_cast<std::uint32_t>(frames.size()), history, 0, e);
    EXPECT_EQ(e->receivedSize, 1u);
    EXPECT_EQ(frameOut[208], 0xEE);
}

TEST_F(Conversion, ReassigningTheOutputBuffer)
{
    ConTblEntry* mine = link(1, int32, 4);
    std::vector<std::int32_t> larger(8), smaller(2);
    // The link needs 4 * 4 = 16 bytes, so 8 are refused. The refusals are tried before the
    // successful call, which replaces the buffer.
    EXPECT_EQ(ReassignLinkData(1, smaller.data(), 8), 25);
    EXPECT_EQ(ReassignLinkData(1, nullptr, 100), 10);
    EXPECT_EQ(ReassignLinkData(1, larger.data(), 32), 0);
    EXPECT_EQ(mine->dataOut, larger.data());

    ConTblEntry* library = link(2, int32, 4);
    // A nonzero bytesAllocated marks the buffer as allocated by the library; such a link refuses
    // the exchange with 135 and keeps its buffer.
    library->bytesAllocated = static_cast<std::int32_t>(library->outputBytes);
    void* kept = library->dataOut;
    EXPECT_EQ(ReassignLinkData(2, larger.data(), 32), 135);
    EXPECT_EQ(library->dataOut, kept);
    library->bytesAllocated = 0;  // the buffer is the test's

    // Only links 1 and 2 were set up here, so ids 0 and 5 are answered with 63.
    EXPECT_EQ(ReassignLinkData(0, larger.data(), 32), 63);
    EXPECT_EQ(ReassignLinkData(5, larger.data(), 32), 63);
    EXPECT_EQ(LockLinkData(), 0);
    EXPECT_EQ(UnlockLinkData(), 0);
    std::int32_t copy = 0, value = 42;
    EXPECT_EQ(LinkDataMemcpy(&copy, &value, 4), 0);
    EXPECT_EQ(copy, 42);
}

} // namespace
