#ifndef KAVRO_BENCH_ZMQ_RAW_ROUND_TRIP_H
#define KAVRO_BENCH_ZMQ_RAW_ROUND_TRIP_H

// Raw REQ/REP round trips of the frames a ZeroMQ read sends (header and empty EqData,
// serialized once) to the kavro_rep_peer at 127.0.0.1:$KAVRO_BENCH_PEER_PORT, with no
// decoding of the reply: the floor under a read.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "kavro/eq_data.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"

namespace zmq_bench {

template <class Value>
std::vector<char> serialized(const Value& value)
{
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.write(value);
    return std::vector<char>(writer.storage().data(), writer.storage().data() + writer.storage().size());
}

// Reads "kavrozmq://127.0.0.1:PORT/<path>" once per iteration. False when the benchmark was
// skipped with an error; otherwise last_reply_bytes is the size of the last reply's data frame.
inline bool raw_round_trips(benchmark::State& state, const std::string& path, std::size_t& last_reply_bytes)
{
    const char* port = std::getenv("KAVRO_BENCH_PEER_PORT");
    if (port == nullptr) {
        state.SkipWithError("KAVRO_BENCH_PEER_PORT must give the port of a running kavro_rep_peer");
        return false;
    }
    kavro::ZmqMessageHeader header;
    header.type = kavro::ZmqTransactionType::get;
    header.uid = getuid();
    header.gid = getgid();
    header.address = "kavrozmq://127.0.0.1:" + std::string(port) + "/" + path;
    const std::vector<char> header_frame = serialized(kavro::make_zmq_header_structure(header));
    const std::vector<char> data_frame = serialized(EqData());

    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(std::string("tcp://127.0.0.1:") + port);
    std::vector<zmq::message_t> reply;
    last_reply_bytes = 0;
    for (auto _ : state) {
        socket.send(zmq::buffer(header_frame), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(data_frame), zmq::send_flags::none);
        reply.clear();
        if (!zmq::recv_multipart(socket, std::back_inserter(reply)) || reply.size() != 2) {
            state.SkipWithError("the peer did not answer with two frames");
            return false;
        }
        last_reply_bytes = reply[1].size();
        benchmark::DoNotOptimize(reply.data());
    }
    return true;
}

} // namespace zmq_bench

#endif
