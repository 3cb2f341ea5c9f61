#ifndef PYKAVRO_STREAM_RECEIVER_H
#define PYKAVRO_STREAM_RECEIVER_H

#include <atomic>
#include <string>
#include <thread>

namespace kvmsg {

// One channel: what the caller gave and what its receiver found out.
struct chan {
    std::string property;
    std::string text;
    std::string host;
    int same_host = 0;
    int port = 0;
    int version = 0;
    int hwm = 0;
};

// The control block of one receiver thread.
struct chan_ctrl {
    int cycles = 0;
    std::thread thread;
    void* socket = nullptr;
    int hwm = 0;
    int port = -1;
    chan channel;
    std::atomic<bool> go{false};
    std::atomic<bool> started{false};
};

// Starts one receiver per control block of the stream state and returns once all have
// started (or the stop flag is set).
void kvmsg_rcv();

// Sets the stop flag, joins every receiver and closes what they opened.
void stop_receivers();

struct stream_state;
// Joins every receiver of the state; the stop flag must be set.
void join_receivers(stream_state& st);

} // namespace kvmsg

#endif
