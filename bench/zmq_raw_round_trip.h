#ifndef KAVRO_BENCH_ZMQ_RAW_ROUND_TRIP_H
#define KAVRO_BENCH_ZMQ_RAW_ROUND_TRIP_H

// Raw REQ/REP round trips of the frames a ZeroMQ read sends (header and empty EqData,
// serialized once) to the kavro_rep_peer at 127.0.0.1:$KAVRO_BENCH_PEER_PORT, with no
// decoding of the reply: the floor under a read.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "zmq_request_frames.h"

namespace zmq_bench {

// Reads "kavrozmq://127.0.0.1:PORT/<path>" once per iteration. False when the benchmark was
// skipped with an error; otherwise last_reply_bytes is the size of the last reply's data frame.
inline bool raw_round_trips(benchmark::State& state, const std::string& path, std::size_t& last_reply_bytes)
{
    const char* port = std::getenv("KAVRO_BENCH_PEER_PORT");
    if (port == nullptr) {
        state.SkipWithError("KAVRO_BENCH_PEER_PORT must give the port of a running kavro_rep_peer");
        return false;
    }
    const request_frames request = read_request(port, path);
    const std::vector<char>& header_frame = request.header;
    const std::vector<char>& data_frame = request.data;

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
