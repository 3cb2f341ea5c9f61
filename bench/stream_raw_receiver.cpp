// The raw side of stream_getdata_bench.py: CHANNELS plain libzmq SUB sockets on one endpoint,
// each taking every message. Prints "ready" once connected, then "done" each time every
// socket received COUNT more messages, BURSTS times (or "timeout" after 60 s without one).
//
//   stream_raw_receiver ENDPOINT CHANNELS COUNT [BURSTS [threads]]
//
// By default one thread polls all sockets; with "threads" each socket has a thread of its
// own that waits in a blocking receive, the layout of the stream API's receivers.
#include <zmq.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int idle_limit_ms = 60000;

// The same one copy the stream receivers make.
void take(zmq_msg_t& message, std::vector<unsigned char>& joined)
{
    const auto* data = static_cast<const unsigned char*>(zmq_msg_data(&message));
    joined.assign(data, data + zmq_msg_size(&message));
}

bool poll_all(std::vector<void*>& sockets, long count)
{
    std::vector<zmq_pollitem_t> items;
    for (void* socket : sockets)
        items.push_back({socket, 0, ZMQ_POLLIN, 0});
    std::vector<unsigned char> joined;
    long left = count * static_cast<long>(sockets.size());
    zmq_msg_t message;
    zmq_msg_init(&message);
    while (left > 0) {
        if (zmq_poll(items.data(), static_cast<int>(items.size()), idle_limit_ms) <= 0)
            break;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if ((items[i].revents & ZMQ_POLLIN) == 0)
                continue;
            while (zmq_msg_recv(&message, sockets[i], ZMQ_DONTWAIT) >= 0) {
                take(message, joined);
                --left;
            }
        }
    }
    zmq_msg_close(&message);
    return left <= 0;
}

bool thread_per_socket(std::vector<void*>& sockets, long count)
{
    std::atomic<bool> complete{true};
    std::vector<std::thread> threads;
    for (void* socket : sockets) {
        threads.emplace_back([socket, count, &complete] {
            std::vector<unsigned char> joined;
            zmq_msg_t message;
            zmq_msg_init(&message);
            long left = count;
            while (left > 0) {
                if (zmq_msg_recv(&message, socket, 0) < 0) {
                    complete = false;
                    break;
                }
                take(message, joined);
                --left;
            }
            zmq_msg_close(&message);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return complete;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6)
        return 2;
    const int channels = std::atoi(argv[2]);
    const long count = std::atol(argv[3]);
    const int bursts = argc > 4 ? std::atoi(argv[4]) : 1;
    const bool threads = argc > 5 && std::strcmp(argv[5], "threads") == 0;
    void* context = zmq_ctx_new();
    std::vector<void*> sockets;
    for (int i = 0; i < channels; ++i) {
        void* socket = zmq_socket(context, ZMQ_SUB);
        const int unlimited = 0;
        zmq_setsockopt(socket, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
        zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &idle_limit_ms, sizeof idle_limit_ms);
        zmq_connect(socket, argv[1]);
        sockets.push_back(socket);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int status = 0;
    for (int burst = 0; burst < bursts; ++burst) {
        if (!(threads ? thread_per_socket(sockets, count) : poll_all(sockets, count))) {
            std::printf("timeout\n");
            status = 1;
            break;
        }
        std::printf("done\n");
        std::fflush(stdout);
    }
    for (void* socket : sockets)
        zmq_close(socket);
    zmq_ctx_destroy(context);
    return status;
}
