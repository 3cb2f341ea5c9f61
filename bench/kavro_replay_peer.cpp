// A ZeroMQ REP peer for the read benchmarks that answers every request with one reply
// serialized at start: no decoding, no per-request copies (the frames are sent from the
// prepared bytes without copying). Binds tcp://127.0.0.1:P, prints P, and ends when its
// standard input closes.
//
//   kavro_replay_peer INT|IMAGE|A_FLOAT
//
// INT answers 42; IMAGE (2048 x 2048, 2 bytes per pixel, 8 MiB) and A_FLOAT (262144
// elements) are the values of the test peer's device TEST/BENCH/LOC.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zmq.h>

#include "kavro_rep_peer_arrays.h"
#include "zmq_rep_server.h"

namespace {

bool reply_value(const std::string& property, EqData& value)
{
    if (property == "INT") {
        value.set(42);
        return true;
    }
    setenv("KAVRO_REP_PEER_BENCH", "1", 1);
    for (auto& entry : array_properties()) {
        if (entry.first == "TEST/BENCH/LOC/" + property) {
            value = entry.second;
            return true;
        }
    }
    return false;
}

std::vector<char> bytes_of(const zmq::message_t& frame)
{
    return std::vector<char>(frame.data<char>(), frame.data<char>() + frame.size());
}

// Sends prepared bytes without copying them; they outlive the socket.
bool send_prepared(void* socket, std::vector<char>& bytes, int flags)
{
    zmq_msg_t message;
    zmq_msg_init_data(&message, bytes.data(), bytes.size(), nullptr, nullptr);
    if (zmq_msg_send(&message, socket, flags) < 0) {
        zmq_msg_close(&message);
        return false;
    }
    return true;
}

// Takes every part of one request and drops it.
bool drain_request(void* socket)
{
    int more = 1;
    while (more != 0) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, 0) < 0) {
            zmq_msg_close(&part);
            return false;
        }
        more = zmq_msg_more(&part);
        zmq_msg_close(&part);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    EqData value;
    if (argc != 2 || !reply_value(argv[1], value)) {
        std::fprintf(stderr, "usage: kavro_replay_peer INT|IMAGE|A_FLOAT\n");
        return 2;
    }
    using kavro_test::ZmqRepServer;
    std::vector<char> header = bytes_of(
        ZmqRepServer::frame_of(ZmqRepServer::reply_header(kavro::zmq_message_version, kavro::ZmqTransactionType::reply)));
    std::vector<char> data = bytes_of(ZmqRepServer::frame_of(value));

    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REP);
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(socket, "tcp://127.0.0.1:*") != 0)
        return 1;
    char endpoint[256] = {};
    std::size_t size = sizeof endpoint;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
    std::printf("%s\n", std::strrchr(endpoint, ':') + 1);
    std::fflush(stdout);

    zmq_pollitem_t items[] = {{socket, 0, ZMQ_POLLIN, 0}, {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0}};
    for (;;) {
        if (zmq_poll(items, 2, -1) < 0)
            break;
        if ((items[1].revents & ZMQ_POLLIN) != 0) {
            char discard[256];
            if (read(STDIN_FILENO, discard, sizeof discard) <= 0)
                break;
        }
        if ((items[0].revents & ZMQ_POLLIN) == 0)
            continue;
        if (!drain_request(socket) || !send_prepared(socket, header, ZMQ_SNDMORE) ||
            !send_prepared(socket, data, 0))
            break;
    }
    zmq_close(socket);
    zmq_ctx_destroy(context);
    return 0;
}
