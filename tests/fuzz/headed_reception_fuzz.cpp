// Response packets for links with headed records through the reception, one after another
// into the same links, and their bytes through the response header readers. Besides memory errors (every caller record and body
// buffer is a heap block of exactly its size) it checks that no more is consumed than arrived
// and that a delivery never changes the size or the body pointer the caller put in its record.

#include "headed_reception_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_datagrams.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_front_end.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_linkdata.h"
#include "vask/client_recv.h"
#include "vask/client_wirehdr.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"

namespace {

struct LinkSpec {
    int format;
    std::uint32_t sizeOut;      // body elements
    std::uint32_t recordBytes;  // the caller's record
    std::uint32_t bodyElements; // room of the caller's body buffer; 0: the body is in place
};

constexpr LinkSpec links[] = {
    {567, 64, 200, 64},  // IMAGE
    {579, 16, 256, 16},  // GSPECTRUM
    {540, 8, 96 + 8 * 4, 0},  // SPECTRUM
    {567, 64, 200, 16},  // IMAGE with a short body buffer
};
constexpr int linkCount = sizeof links / sizeof links[0];

FecTblEntry fec{};

struct Buffers {
    void* record = nullptr;
    void* body = nullptr;
};
Buffers buffers[linkCount];

void setUp()
{
    setUpFuzzFrontEnd(fec, linkCount);
}

void makeLinks()
{
    for (int i = 0; i < linkCount; ++i) {
        const int id = i + 1;
        const LinkSpec& s = links[i];
        Buffers& b = buffers[i];
        std::free(b.record);
        std::free(b.body);
        b.record = std::calloc(1, s.recordBytes);
        b.body = nullptr;
        if (s.bodyElements != 0) {
            b.body = std::malloc(s.bodyElements * static_cast<std::uint32_t>(GetFormatSize(s.format)));
            const unsigned room = s.bodyElements;
            std::memcpy(GetFormatBodyBufferSizeAddr(b.record, s.format), &room, sizeof room);
            std::memcpy(GetFormatBodyPtrAddr(b.record, s.format), &b.body, sizeof b.body);
        }
        assignConTblMemory(id);
        ConTblEntry* e = conTblEntry(id);
        e->linkId = id;
        e->formatOut = static_cast<std::int16_t>(s.format);
        e->sizeOut = s.sizeOut;
        e->outputBytes = s.recordBytes;
        e->dataOut = b.record;
        armFuzzTimerLink(e, id);
        makeOutputBlocks(e, 8);
    }
}

// The readers on their own: the packet's header with its first delivery's summary, and the
// delivery header of each level at the front of the packet and behind a level-7 header.
void readHeaders(const unsigned char* packet, std::size_t size, bool stream)
{
    RspHdrStruct header{};
    RspHdrSummary summary{};
    prepIncomingResponseHdr(&header, &summary, packet, size, stream ? size : 0);
    RspHdrStruct bare{};
    prepIncomingResponseHdr(&bare, nullptr, packet, size, 0);
    for (int at : {0, rspHdrSize}) {
        if (static_cast<std::size_t>(at) > size)
            continue;
        for (int l = 4; l <= 8; ++l) {
            SubRspHdr sub{};
            prepIncomingSubResponseHdr(l, &sub, packet + at, size - static_cast<std::size_t>(at));
        }
    }
}

} // namespace

namespace headed_reception {

Outcome feed(const std::uint8_t* data, std::size_t size)
{
    setUp();
    makeLinks();
    Outcome outcome{0, 0};
    for (const fuzz_datagrams::Datagram& d : fuzz_datagrams::split(data, size)) {
        const bool stream = d.tag & 1;
        std::vector<unsigned char> packet = d.bytes;  // exactly what was received
        readHeaders(packet.data(), packet.size(), stream);
        const int received = static_cast<int>(packet.size());
        const int consumed =
            doProcessData(stream ? received : 0, packet.data(), nullptr, stream ? 64 : 8, nullptr, received);
        FUZZ_CHECK(consumed >= 0 && consumed <= received);
        outcome.consumed += consumed;
    }
    for (int i = 0; i < linkCount; ++i) {
        const LinkSpec& s = links[i];
        ConTblEntry* e = conTblEntry(i + 1);
        const auto* record = static_cast<const unsigned char*>(buffers[i].record);
        if (std::any_of(record, record + s.recordBytes, [](unsigned char c) { return c != 0; }))
            ++outcome.linksWithData;
        if (s.bodyElements != 0) {
            FUZZ_CHECK(GetFormatBodyPtr(buffers[i].record, s.format) == buffers[i].body);
            FUZZ_CHECK(GetFormatBodyBufferSize(buffers[i].record, s.format) == s.bodyElements);
        }
        freeDeliveryQueue(e);
    }
    return outcome;
}

} // namespace headed_reception

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    headed_reception::feed(data, size);
    return 0;
}
