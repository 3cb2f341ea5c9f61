// The raw side of stream_getdata_bench.py: CHANNELS plain libzmq SUB sockets on one endpoint,
// each taking every message, in one thread. Prints "ready" once connected, then "done" when
// every socket received COUNT messages (or "timeout" after 60 s).
//
//   stream_raw_receiver ENDPOINT CHANNELS COUNT

#include <zmq.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const int channels = std::atoi(argv[2]);
    const long count = std::atol(argv[3]);
    void* context = zmq_ctx_new();
    std::vector<void*> sockets;
    std::vector<zmq_pollitem_t> items;
    for (int i = 0; i < channels; ++i) {
        void* socket = zmq_socket(context, ZMQ_SUB);
        const int unlimited = 0;
        zmq_setsockopt(socket, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
        zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
        zmq_connect(socket, argv[1]);
        sockets.push_back(socket);
        items.push_back({socket, 0, ZMQ_POLLIN, 0});
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<long> received(channels, 0);
    std::vector<unsigned char> joined;
    long left = count * channels;
    while (left > 0) {
        if (zmq_poll(items.data(), channels, 60000) <= 0) {
            std::printf("timeout\n");
            return 1;
        }
        for (int i = 0; i < channels; ++i) {
            if ((items[i].revents & ZMQ_POLLIN) == 0)
                continue;
            zmq_msg_t message;
            zmq_msg_init(&message);
            while (zmq_msg_recv(&message, sockets[i], ZMQ_DONTWAIT) >= 0) {
                // The same one copy the stream receivers make.
                const auto* data = static_cast<const unsigned char*>(zmq_msg_data(&message));
                joined.assign(data, data + zmq_msg_size(&message));
                ++received[i];
                --left;
            }
            zmq_msg_close(&message);
        }
    }
    std::printf("done\n");
    std::fflush(stdout);
    for (void* socket : sockets)
        zmq_close(socket);
    zmq_ctx_destroy(context);
    return 0;
}
