// Replay settings of the request header fuzz target.

#include "fuzz_replay.h"
#include "request_header_fuzz.h"

namespace {

bool readsASubRequest(const fuzz_replay::Bytes& input)
{
    return request_header::read(input.data(), input.size());
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Levels, sizes around a header's, the long-name mark '&', blanks and sign bits.
    target.replacements = {0x00, 0x01, 0x05, 0x06, 0x07, 0x08, 0x20, 0x26, 0x2f, 0x30, 0x7f, 0x80, 0xff};
    target.valid_seed_name = "request";
    target.is_valid_seed = readsASubRequest;
    return target;
}
