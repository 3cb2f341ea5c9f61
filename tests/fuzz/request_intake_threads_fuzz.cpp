// The request intake target with own threads that really run beside the passes, the next
// datagrams and the flushes, held and let go as the input says (request_intake_harness.h).

#include <cstddef>
#include <cstdint>

#include "request_intake_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    request_intake::take(data, size, request_intake::OwnThreads::beside);
    return 0;
}
