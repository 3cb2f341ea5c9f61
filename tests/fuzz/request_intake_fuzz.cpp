// The request intake target with each own thread's work done in the pass that starts it
// (request_intake_harness.h).

#include <cstddef>
#include <cstdint>

#include "request_intake_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    request_intake::take(data, size, request_intake::OwnThreads::inPlace);
    return 0;
}
