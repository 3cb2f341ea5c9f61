// The link headers of one exchange: a level-7 request of two links with 3 and 4 data bytes
// built (480 bytes), and the summary of a two-delivery response read, beside a memcpy of the
// same bytes in the same run. Prints the ratio of the two times.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ratio_reporter.h"
#include "vask/client_contbl.h"
#include "vask/client_wirehdr.h"

namespace {

// Measures building one request and summarising one response, both in memory with no socket
// involved. Exchange prepares the links, their data and a hand-filled response once; each timed
// pass then writes the request again into the same buffer and reads the same response. The memcpy
// loop copies as many bytes as the two messages hold together, so both sides handle equal amounts.
constexpr std::size_t requestBytes = 480;

struct Exchange {
    ConTblEntry links[2] = {};
    std::vector<unsigned char> request = std::vector<unsigned char>(1472);
    std::vector<unsigned char> response;
    const unsigned char data[2][4] = {{1, 2, 3, 0}, {4, 5, 6, 7}};
    char user[16] = "bench";

    Exchange()
    {
        for (int i = 0; i < 2; ++i) {
            ConTblEntry& e = links[i];
            // Only the characters are copied, without a terminator; the links were zeroed by their
            // initialiser, so bytes after the name stay 0.
            std::memcpy(e.devName, "DEVICE.NAME", 11);
            std::memcpy(e.prpName, "PROPERTY", 8);
            e.mode = 0x0203;
            e.pollRate = 1000;
            e.sizeIn = static_cast<std::uint32_t>(3 + i);
            e.formatIn = 514;
            e.formatOut = 515;
            e.mtu = 1212;
            e.numBlks = e.blkNum = 1;
        }
        // Two level-7 deliveries of 4 bytes behind the response header.
        response.assign(rspHdrSize + 2 * (subRspHdrSize + 4), 0);
        response[0] = 7;
        // Numbers are laid down low byte first with the higher bytes left at 0. The total gets a
        // single byte here, so the response has to stay below 256 bytes.
        response[4] = static_cast<unsigned char>(response.size());
        response[8] = rspHdrSize;
        response[12] = 2;
        for (std::size_t d = 0; d < 2; ++d) {
            unsigned char* at = response.data() + rspHdrSize + d * (subRspHdrSize + 4);
            at[0] = subRspHdrSize + 4;
            at[4] = static_cast<unsigned char>(d + 1);
            // Low byte first, these two bytes make 0x0203, the value the links carry in mode.
            at[16] = 0x03;
            at[17] = 0x02;
            at[20] = 7;
            at[48] = 4;
        }
    }

    std::size_t buildRequest()
    {
        // Room for the request header is skipped and filled last, because that call needs the
        // final length: at has reached 480 once both links are written.
        std::size_t at = reqHdrSize;
        for (int i = 0; i < 2; ++i) {
            // Both links occupy 4 bytes, although the first has a sizeIn of 3; its data row has a
            // zero as fourth byte, so the copy stays inside the array.
            const int block = 4;
            prepOutgoingSubRequestHdr(7, &links[i], "BNCEQM", block, i + 1, request.data() + at);
            at += subReqHdrSize;
            prepOutgoingData(request.data() + at, data[i], static_cast<std::size_t>(block), 514);
            at += block;
        }
        prepOutgoingRequestHdr(7, static_cast<int>(at), 2, user, GetUserType(), request.data());
        return at;
    }
};

void BM_LinkHeaders(benchmark::State& state)
{
    Exchange x;
    RspHdrStruct header{};
    RspHdrSummary summary{};
    for (auto _ : state) {
        // The memcpy loop and the byte counts rely on requestBytes, so a request of another size
        // would make the comparison uneven.
        if (x.buildRequest() != requestBytes)
            state.SkipWithError("request size");
        prepIncomingResponseHdr(&header, &summary, x.response.data(), x.response.size(), 0);
        benchmark::DoNotOptimize(x.request.data());
        benchmark::DoNotOptimize(summary);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(requestBytes + x.response.size()));
}

void BM_MemcpySameBytes(benchmark::State& state)
{
    Exchange x;
    const std::size_t bytes = requestBytes + x.response.size();
    // Filling both vectors here touches their memory before timing starts.
    std::vector<unsigned char> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}


} // namespace

BENCHMARK(BM_LinkHeaders);
BENCHMARK(BM_MemcpySameBytes);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("BM_LinkHeaders", "BM_MemcpySameBytes",
                           "link headers / memcpy of the same bytes");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
