// The floor under a ZeroMQ read: one raw REQ/REP round trip of the frames that a read of an
// "INT" sends (header and empty EqData, serialized once), with no decoding of the reply.
// bench/read_int_bench.py starts the test peer, sets KAVRO_BENCH_PEER_PORT, runs this program
// and compares it with pykavro.read of the same property.

#include <cstddef>

#include <benchmark/benchmark.h>

#include "zmq_raw_round_trip.h"

namespace {

void BM_raw_zmq_round_trip_of_an_int_read(benchmark::State& state)
{
    std::size_t reply_bytes = 0;
    zmq_bench::raw_round_trips(state, "TEST/PEER/LOC/INT", reply_bytes);
}
BENCHMARK(BM_raw_zmq_round_trip_of_an_int_read)->Unit(benchmark::kMicrosecond);

} // namespace
