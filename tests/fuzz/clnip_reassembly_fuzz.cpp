// Chunked arbitrary bytes through both reassembly functions. Besides memory errors it checks
// that every packet handed on is framed by its own header's length and lies wholly in memory.

#include "clnip_reassembly_fuzz.h"
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vask/clnip.h"
#include "vask/iplib_bucket.h"
#include "vask/syslib_mutex.h"
#include "vask/transport_hooks.h"

namespace {

constexpr int sck = 1000;  // buckets are keyed by number; no socket is opened
constexpr int chunk_sizes[] = {1, 3, 7, 31, 32, 33, 100, 1000, 16384};
constexpr int most_stream_message = 1 << 20;

int handedOn = 0;

std::uint32_t le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

int checkPacket(int length, unsigned char* data, SckAddr*, int, const char*, int received)
{
    FUZZ_CHECK(received >= 32);
    // Every byte handed on must be readable: the copy trips the sanitizer otherwise.
    std::vector<unsigned char> copy(data, data + received);
    FUZZ_CHECK(le32(copy.data() + 4) == static_cast<std::uint32_t>(received));
    FUZZ_CHECK(length == 0 || length == received);
    ++handedOn;
    return received;
}

void setUp()
{
    static const bool done = [] {
        InitSystemMutexSet();
        gRunTransportInSeparateThread = 0;
        gMaxTcpMsgSize = most_stream_message;
        vask::transportHooks.processData = checkPacket;
        return true;
    }();
    (void)done;
}

} // namespace

namespace clnip_reassembly {

int feed(const std::uint8_t* data, std::size_t size)
{
    setUp();
    handedOn = 0;
    if (size < 2)
        return 0;
    const bool stream = data[0] & 1;
    unsigned chunkChoice = data[1];
    data += 2;
    size -= 2;
    TcpBucket* bucket = stream ? getBucket(sck, 64, 16384, transportSTREAM, 7, 1)
                               : getBucket(sck, 16384 + 512, 16384, transportTCP, 7, 2);
    FUZZ_CHECK(bucket != nullptr);
    for (std::size_t at = 0; at < size;) {
        std::size_t n = static_cast<std::size_t>(chunk_sizes[chunkChoice++ % (sizeof chunk_sizes / sizeof chunk_sizes[0])]);
        n = std::min(n, size - at);
        if (stream) {
            std::memcpy(bucket->col, data + at, n);
            processTCPDataStream(bucket, static_cast<int>(n));
        } else {
            std::vector<unsigned char> chunk(data + at, data + at + n);  // exactly what was received
            const int used = processTCPDataPacket(sck, chunk.data(), static_cast<int>(n), transportTCP, nullptr);
            FUZZ_CHECK(used >= 0 && static_cast<std::size_t>(used) <= n);
        }
        at += n;
    }
    freeBucket(sck, 0);
    return handedOn;
}

} // namespace clnip_reassembly

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    clnip_reassembly::feed(data, size);
    return 0;
}
