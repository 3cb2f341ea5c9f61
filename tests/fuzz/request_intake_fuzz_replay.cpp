// Replay settings of the request intake fuzz target.

#include "fuzz_replay.h"
#include "request_intake_harness.h"

namespace {

// Taken whole, and answered: the server's answers reached the callers.
bool takenWholeAndAnswered(const fuzz_replay::Bytes& input)
{
    const long long before = request_intake::answersArrived();
    const bool whole = request_intake::take(input.data(), input.size(), request_intake::OwnThreads::inPlace);
    return whole && request_intake::answersArrived() > before;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Levels, block numbers and counts, format codes, the long-name mark '&' and sign bits.
    target.replacements = {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x26, 0x7f, 0x80, 0xff};
    target.valid_seed_name = "answered datagram sequence";
    target.is_valid_seed = takenWholeAndAnswered;
    return target;
}
