// Arbitrary response packets through the reception, one after another into the same links. Besides memory errors (every caller
// buffer is a heap block of exactly its size) it checks that no more is consumed than arrived.

#include "process_data_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_datagrams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_front_end.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_linkdata.h"
#include "vask/client_recv.h"
#include "vask/syslib_mutex.h"

namespace {

struct LinkSpec {
    int format;
    std::uint32_t sizeOut;
    std::uint32_t outputBytes;  // of the caller's buffer
    const char* tag;
    int queueDepth;
};

constexpr LinkSpec links[] = {
    {515, 4, 16, "", 3},         // INT32, queued beyond the first
    {514, 120, 120, "", 0},      // BYTE, in blocks
    {571, 2000, 400, "2", 0},    // AIMAGE: two records of 200 bytes
    {569, 300, 24, "3", 0},      // STRING: three pointers
    {766, 64, 64, "", 0},        // DEFAULT
    {568, 200, 200, "STRING", 0} // HISTORY of texts
};
constexpr int linkCount = sizeof links / sizeof links[0];

FecTblEntry fec{};
std::vector<void*> outputs;

void setUp()
{
    setUpFuzzFrontEnd(fec, linkCount);
}

void makeLinks()
{
    for (void* p : outputs)
        std::free(p);
    outputs.clear();
    for (int i = 0; i < linkCount; ++i) {
        const int id = i + 1;
        assignConTblMemory(id);
        ConTblEntry* e = conTblEntry(id);
        const LinkSpec& s = links[i];
        e->linkId = id;
        e->formatOut = static_cast<std::int16_t>(s.format);
        e->sizeOut = s.sizeOut;
        e->outputBytes = s.outputBytes;
        std::memcpy(e->strTagOut, s.tag, std::strlen(s.tag));
        outputs.push_back(std::malloc(s.outputBytes));
        e->dataOut = outputs.back();
        armFuzzTimerLink(e, id);
        e->queueDepth = s.queueDepth;
        makeOutputBlocks(e, 8);
    }
}

} // namespace

namespace process_data {

int feed(const std::uint8_t* data, std::size_t size)
{
    setUp();
    makeLinks();
    int total = 0;
    for (const fuzz_datagrams::Datagram& d : fuzz_datagrams::split(data, size)) {
        const bool stream = d.tag & 1;
        std::vector<unsigned char> packet = d.bytes;  // exactly what was received
        const int received = static_cast<int>(packet.size());
        const int consumed =
            doProcessData(stream ? received : 0, packet.data(), nullptr, stream ? 64 : 8, nullptr, received);
        FUZZ_CHECK(consumed >= 0 && consumed <= received);
        total += consumed;
    }
    for (int id = 1; id <= linkCount; ++id)
        freeDeliveryQueue(conTblEntry(id));
    return total;
}

} // namespace process_data

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    process_data::feed(data, size);
    return 0;
}
