// The floor under a ZeroMQ read of a large value: one raw REQ/REP round trip of the frames
// that a read of the property sends (header and empty EqData, serialized once), receiving
// the reply's bytes without decoding them. bench/read_array_bench.py starts the test peer,
// sets KAVRO_BENCH_PEER_PORT, runs this program and compares it with pykavro.read of the
// same properties: an 8 MiB "IMAGE" and an "A_FLOAT" of 262144 elements.

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "zmq_raw_round_trip.h"

namespace {

void raw_round_trip(benchmark::State& state, const char* property)
{
    std::size_t bytes = 0;
    if (zmq_bench::raw_round_trips(state, std::string("TEST/BENCH/LOC/") + property, bytes))
        state.counters["reply_bytes"] = double(bytes);
}

void BM_raw_zmq_round_trip_of_an_image_read(benchmark::State& state) { raw_round_trip(state, "IMAGE"); }
void BM_raw_zmq_round_trip_of_an_a_float_read(benchmark::State& state) { raw_round_trip(state, "A_FLOAT"); }

BENCHMARK(BM_raw_zmq_round_trip_of_an_image_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_zmq_round_trip_of_an_a_float_read)->Unit(benchmark::kMicrosecond);

} // namespace
