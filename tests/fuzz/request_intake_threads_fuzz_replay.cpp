// Replay settings of the request intake fuzz target with own threads beside the passes.

#include "fuzz_replay.h"
#include "request_intake_harness.h"

namespace {

// Taken whole, and answered: the server's answers reached the callers.
bool takenWholeAndAnswered(const fuzz_replay::Bytes& input)
{
    const long long before = request_intake::answersArrived();
    const bool whole = request_intake::take(input.data(), input.size(), request_intake::OwnThreads::beside);
    return whole && request_intake::answersArrived() > before;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Each input starts and joins threads, in the ThreadSanitizer pass too: one change per byte,
    // where the intake target, which varies the same datagrams without threads, makes eleven.
    // At a datagram's tag it flushes while the runs are held; elsewhere it sets a sign bit.
    target.replacements = {0x80};
    target.valid_seed_name = "answered datagram sequence";
    target.is_valid_seed = takenWholeAndAnswered;
    return target;
}
