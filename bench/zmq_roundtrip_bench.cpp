// The floor under a ZeroMQ read: one raw REQ/REP round trip of the frames that a read of an
// "INT" sends (header and empty EqData, serialized once), with no decoding of the reply.
// bench/read_int_bench.py starts the test peer, sets KAVRO_BENCH_PEER_PORT, runs this program
// and compares it with pykavro.read of the same property.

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

void BM_raw_zmq_round_trip_of_an_int_read(benchmark::State& state)
{
    const char* port = std::getenv("KAVRO_BENCH_PEER_PORT");
    if (port == nullptr) {
        state.SkipWithError("KAVRO_BENCH_PEER_PORT must give the port of a running kavro_rep_peer");
        return;
    }
    const std::string endpoint = std::string("tcp://127.0.0.1:") + port;

    kavro::ZmqMessageHeader header;
    header.type = kavro::ZmqTransactionType::get;
    header.uid = getuid();
    header.gid = getgid();
    header.address = "kavrozmq://127.0.0.1:" + std::string(port) + "/TEST/PEER/LOC/INT";
    const std::vector<char> header_frame = serialized(kavro::make_zmq_header_structure(header));
    const std::vector<char> data_frame = serialized(EqData());

    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(endpoint);
    std::vector<zmq::message_t> reply;
    for (auto _ : state) {
        socket.send(zmq::buffer(header_frame), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(data_frame), zmq::send_flags::none);
        reply.clear();
        if (!zmq::recv_multipart(socket, std::back_inserter(reply)) || reply.size() != 2) {
            state.SkipWithError("the peer did not answer with two frames");
            return;
        }
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_raw_zmq_round_trip_of_an_int_read)->Unit(benchmark::kMicrosecond);

} // namespace
