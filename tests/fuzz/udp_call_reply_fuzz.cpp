// Reply datagrams of the synchronous call. Besides memory errors (the reply sits in a heap
// block of exactly the work area's size, the output in one of exactly the caller's room) it
// checks that the reader hands back no more output than the caller has room for.

#include "udp_call_reply_fuzz.h"
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/srveng_texeclink_reply.h"
#include "transport/iplib_udpcall_reply.h"
#include "vask/syslib_mutex.h"

namespace {

constexpr std::size_t workAreaSize = 1466;
constexpr int transactionId = 1;
constexpr int outputRooms[] = {0, 4, 64, 1378};
constexpr int noLinkYet = -1;

} // namespace

namespace udp_call_reply {

Outcome feed(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] { InitSystemMutexSet(); return true; }();
    (void)ready;
    Outcome outcome{-2, -2, 0};
    if (size < 1)
        return outcome;
    const int level = 5 + data[0] % 3;
    const int outBytes = outputRooms[data[0] / 3 % 4];
    const std::size_t got = size - 1;
    // What the datagram call receives into the work area; a longer datagram never gets here.
    if (got > workAreaSize)
        return outcome;
    std::vector<unsigned char> workArea(workAreaSize, 0xA5);  // the request's bytes behind
    std::memcpy(workArea.data(), data + 1, got);

    int linkId = 0;
    outcome.verdict = udpCallReplyVerdict(workArea.data(), static_cast<int>(got), noLinkYet, &linkId);
    if (outcome.verdict != 0)
        return outcome;

    std::vector<unsigned char> output(static_cast<std::size_t>(outBytes));
    output.shrink_to_fit();
    DTYPE dout{};
    dout.elemCount = static_cast<std::uint32_t>(outBytes / 4);
    dout.format = 515;
    dout.data = output.data();
    outcome.code = tExecLinkReadReply(level, workArea.data(), workArea.size(), transactionId, outBytes, &dout,
                                      &outcome.received);
    FUZZ_CHECK(outcome.received >= 0 && outcome.received <= outBytes);
    return outcome;
}

} // namespace udp_call_reply

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    udp_call_reply::feed(data, size);
    return 0;
}
