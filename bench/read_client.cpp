// The C++ sides of the read benchmarks, driven over standard input so that a Python script
// can interleave them with pykavro's reads:
//
//   read_client raw|eqcall PORT PATH
//   read_client udp PORT REQUEST_HEX
//
// "raw" sends the prepared request frames of a read of kavrozmq://127.0.0.1:PORT/PATH on a
// plain REQ socket and takes the reply frames without decoding them: the floor under a
// read. "eqcall" reads the same address with EqCall::get, as pykavro.read does. "udp" sends
// the bytes of a vask request to the server at 127.0.0.1:PORT that answers the library's
// call, and takes its answer datagram without decoding it: the floor under a vask read. Each
// line "run N" makes N calls and answers "MEAN_US VOLUNTARY INVOLUNTARY CPU_US MEDIAN_US": the
// mean time of one call in microseconds, the context switches of this process per call, its
// processor time per call in microseconds and the median time of one call. "ok" on start once a first call succeeded;
// "failed" ends the program.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <zmq.h>

#include "kavro/EqCall.h"
#include "median.h"
#include "process_counts.h"
#include "udp_echo_peer.h"
#include "zmq_request_frames.h"

namespace {

class raw_reader {
public:
    raw_reader(const std::string& port, const std::string& path)
        : request_(zmq_bench::read_request(port, path)), context_(zmq_ctx_new()),
          socket_(zmq_socket(context_, ZMQ_REQ))
    {
        const int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_connect(socket_, ("tcp://127.0.0.1:" + port).c_str());
        zmq_msg_init(&part_);
    }
    ~raw_reader()
    {
        zmq_msg_close(&part_);
        zmq_close(socket_);
        zmq_ctx_destroy(context_);
    }

    bool read()
    {
        if (zmq_send(socket_, request_.header.data(), request_.header.size(), ZMQ_SNDMORE) < 0 ||
            zmq_send(socket_, request_.data.data(), request_.data.size(), 0) < 0)
            return false;
        int parts = 0;
        do {
            if (zmq_msg_recv(&part_, socket_, 0) < 0)
                return false;
            ++parts;
        } while (zmq_msg_more(&part_) != 0);
        return parts == 2;
    }

private:
    zmq_bench::request_frames request_;
    void* context_;
    void* socket_;
    zmq_msg_t part_;
};

class eqcall_reader {
public:
    eqcall_reader(const std::string& port, const std::string& path)
        : address_("kavrozmq://127.0.0.1:" + port + "/" + path)
    {
    }

    bool read()
    {
        EqAdr address(address_);
        EqData in;
        EqData out;
        return call_.get(&address, &in, &out) == 0;
    }

private:
    std::string address_;
    EqCall call_;
};

class udp_reader {
public:
    udp_reader(int port, const std::string& request_hex) : client_(port, bytes_of(request_hex)) {}

    bool read() { return client_.call(); }

private:
    static std::vector<unsigned char> bytes_of(const std::string& hex)
    {
        std::vector<unsigned char> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    benchudp::RequestClient client_;
};

template <class Reader>
int serve(Reader& reader)
{
    if (!reader.read()) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("ok\n");
    std::fflush(stdout);
    std::string word;
    long calls = 0;
    while (std::cin >> word >> calls) {
        if (word != "run" || calls <= 0)
            return 2;
        std::vector<double> each(static_cast<std::size_t>(calls));
        const benchcounts::Counts before = benchcounts::readCounts(getpid());
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        for (long i = 0; i < calls; ++i) {
            if (!reader.read()) {
                std::printf("failed\n");
                return 1;
            }
            const auto now = std::chrono::steady_clock::now();
            each[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::micro>(now - last).count();
            last = now;
        }
        const std::chrono::duration<double, std::micro> took = last - start;
        const benchcounts::Counts own =
            benchcounts::perCall(before, benchcounts::readCounts(getpid()), double(calls));
        std::printf("%.3f %.3f %.3f %.3f %.3f\n", took.count() / double(calls), own.voluntary, own.involuntary,
                    own.cpuNs / 1000.0, median(each));
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: read_client raw|eqcall PORT PATH | udp PORT REQUEST_HEX\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "raw") {
        raw_reader reader(argv[2], argv[3]);
        return serve(reader);
    }
    if (mode == "eqcall") {
        eqcall_reader reader(argv[2], argv[3]);
        return serve(reader);
    }
    if (mode == "udp") {
        udp_reader reader(std::stoi(argv[2]), argv[3]);
        return serve(reader);
    }
    return 2;
}
