#ifndef PYKAVRO_ZMQ_BASE_H
#define PYKAVRO_ZMQ_BASE_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/eq_data.h"
#include "stream_event_buffer.h"
#include "stream_receiver.h"
#include "stream_turns.h"

// The ZeroMQ functions of the stream API, looked up by name in the system's libzmq at run
// time so that the stream API does not depend on the library the client core links.
namespace kvmsg {

enum function_slot {
    ctx_new, ctx_destroy, socket, getsockopt, setsockopt, close, bind, connect, poll,
    msg_send, msg_recv, msg_init, msg_init_size, msg_close, msg_size, msg_data, function_count
};

extern const char* const kvmsg_fnm[function_count];

// libzmq's message and poll item, as its ABI lays them out.
struct alignas(8) zmq_msg { unsigned char bytes[64]; };
struct zmq_pollitem {
    void* socket;
    int fd;
    short events;
    short revents;
};
constexpr int zmq_sub = 2;
constexpr int zmq_subscribe = 6;
constexpr int zmq_unsubscribe = 7;
constexpr int zmq_rcvmore = 13;
constexpr int zmq_rcvhwm = 24;
constexpr int zmq_rcvtimeo = 27;
constexpr int zmq_linger = 17;
constexpr int zmq_dontwait = 1;
constexpr short zmq_pollin = 1;

struct library {
    void* kvmsg_hdl = nullptr;
    void* kvmsg_func[function_count] = {};

    void* (*ctx_new_fn)() = nullptr;
    int (*ctx_destroy_fn)(void*) = nullptr;
    void* (*socket_fn)(void*, int) = nullptr;
    int (*getsockopt_fn)(void*, int, void*, std::size_t*) = nullptr;
    int (*setsockopt_fn)(void*, int, const void*, std::size_t) = nullptr;
    int (*close_fn)(void*) = nullptr;
    int (*connect_fn)(void*, const char*) = nullptr;
    int (*poll_fn)(zmq_pollitem*, int, long) = nullptr;
    int (*msg_recv_fn)(zmq_msg*, void*, int) = nullptr;
    int (*msg_init_fn)(zmq_msg*) = nullptr;
    int (*msg_close_fn)(zmq_msg*) = nullptr;
    std::size_t (*msg_size_fn)(const zmq_msg*) = nullptr;
    void* (*msg_data_fn)(zmq_msg*) = nullptr;
};

// Opens "libzmq.so.5" once per process and resolves the 16 functions. Null with the
// loader's text in error when the library or a function is missing.
const library* load_library(std::string& error);

// The receivers' error slot: the first publisher that could not be found.
class error_slot {
public:
    void set(const EqData& error, const std::string& source);
    // True, with a copy of the error, when a receiver reported one.
    bool get(EqData& error) const;
    // Whether a receiver reported one, without the lock: getdata asks on every call.
    bool holds() const { return holds_.load(std::memory_order_acquire); }
    void reset();

private:
    std::atomic<bool> holds_{false};
    mutable std::mutex mutex_;
    EqData data_err_;
    std::string err_source_;
};


// The process-wide state of the stream API.
struct stream_state {
    // Receivers still running when the process ends are stopped, not abandoned.
    ~stream_state();

    // Sets the stop flag and wakes every receiver that waits for its turn at a server, so
    // that all of them stop at once.
    void request_stop();

    int nchans = 0;
    std::vector<std::string> lchans;
    std::vector<std::unique_ptr<chan_ctrl>> ctb;
    int cycles = 100;
    int bufs = 8;
    int debug = 0;
    bool keep = false;
    std::atomic<int> stop{0};
    std::mutex read_mmx;
    std::string hostname;
    unsigned int hostaddr = 0;
    const library* zmq = nullptr;
    void* context = nullptr;
    stream_event_buffer buffer;
    error_slot errors;
    server_turns turns;
};

stream_state& state();

// Prints "kvmsg: MESSAGE" on standard output.
void kvmsg_err(const char* message);

} // namespace kvmsg

#endif
