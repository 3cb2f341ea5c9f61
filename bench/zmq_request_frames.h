#ifndef KAVRO_BENCH_ZMQ_REQUEST_FRAMES_H
#define KAVRO_BENCH_ZMQ_REQUEST_FRAMES_H

// The two frames a ZeroMQ read of "kavrozmq://127.0.0.1:PORT/<path>" sends (header and an
// empty EqData), serialized once for raw round trips.

#include <unistd.h>

#include <string>
#include <vector>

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

struct request_frames {
    std::vector<char> header;
    std::vector<char> data;
};

inline request_frames read_request(const std::string& port, const std::string& path)
{
    kavro::ZmqMessageHeader header;
    header.type = kavro::ZmqTransactionType::get;
    header.uid = getuid();
    header.gid = getgid();
    header.address = "kavrozmq://127.0.0.1:" + port + "/" + path;
    return {serialized(kavro::make_zmq_header_structure(header)), serialized(EqData())};
}

} // namespace zmq_bench

#endif
