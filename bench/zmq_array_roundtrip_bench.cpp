// The floor under a ZeroMQ read of a large value: one raw REQ/REP round trip of the frames
// that a read of the property sends (header and empty EqData, serialized once), receiving
// the reply's bytes without decoding them. bench/read_array_bench.py starts the test peer,
// sets KAVRO_BENCH_PEER_PORT, runs this program and compares it with pykavro.read of the
// same properties: an 8 MiB "IMAGE" and an "A_FLOAT" of 262144 elements.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "kavro/eq_data.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"

namespace {

std::vector<char> serialized(const kavro::Structure& structure)
{
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.write(structure);
    return std::vector<char>(writer.storage().data(), writer.storage().data() + writer.storage().size());
}

std::vector<char> serialized(const EqData& data)
{
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.write(data);
    return std::vector<char>(writer.storage().data(), writer.storage().data() + writer.storage().size());
}

void raw_round_trip(benchmark::State& state, const char* property)
{
    const char* port = std::getenv("KAVRO_BENCH_PEER_PORT");
    if (port == nullptr) {
        state.SkipWithError("KAVRO_BENCH_PEER_PORT must give the port of a running kavro_rep_peer");
        return;
    }
    kavro::ZmqMessageHeader header;
    header.type = kavro::ZmqTransactionType::get;
    header.uid = getuid();
    header.gid = getgid();
    header.address = "kavrozmq://127.0.0.1:" + std::string(port) + "/TEST/BENCH/LOC/" + property;
    const std::vector<char> header_frame = serialized(kavro::make_zmq_header_structure(header));
    const std::vector<char> data_frame = serialized(EqData());

    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(std::string("tcp://127.0.0.1:") + port);
    std::vector<zmq::message_t> reply;
    std::size_t bytes = 0;
    for (auto _ : state) {
        socket.send(zmq::buffer(header_frame), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(data_frame), zmq::send_flags::none);
        reply.clear();
        if (!zmq::recv_multipart(socket, std::back_inserter(reply)) || reply.size() != 2) {
            state.SkipWithError("the peer did not answer with two frames");
            return;
        }
        bytes = reply[1].size();
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["reply_bytes"] = double(bytes);
}

void BM_raw_zmq_round_trip_of_an_image_read(benchmark::State& state) { raw_round_trip(state, "IMAGE"); }
void BM_raw_zmq_round_trip_of_an_a_float_read(benchmark::State& state) { raw_round_trip(state, "A_FLOAT"); }

BENCHMARK(BM_raw_zmq_round_trip_of_an_image_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_zmq_round_trip_of_an_a_float_read)->Unit(benchmark::kMicrosecond);

} // namespace
