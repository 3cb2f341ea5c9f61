#ifndef KAVRO_ZMQ_ENDPOINT_H
#define KAVRO_ZMQ_ENDPOINT_H

#include <cstdint>
#include <memory>

#include <zmq.hpp>

#include "tovel/small_vector.h"
#include "tovel/string_view.h"

namespace kavro {

// The frames of one ZeroMQ message, in arrival order; four fit without allocation.
using ZmqMultiPartMessage = tovel::SmallVector<zmq::message_t, 4>;

// One ZeroMQ socket on the process's shared context: the base of the request/reply client
// and of the subscriber. Used by one thread at a time; takes no lock.
//
// Failures are thrown as kavro::ErrorCode: 5 for a bad host name, 126 when sending fails,
// 127 when receiving fails (time-out included). Failures of the binding itself (socket
// creation, reading socket options) arrive as zmq::error_t.
class ZmqEndpoint {
public:
    // Topics beginning with this are the publisher's heartbeats; nobody may subscribe to one.
    static constexpr tovel::string_view heartbeat_prefix{"* "};

    explicit ZmqEndpoint(zmq::socket_type type);
    virtual ~ZmqEndpoint();

    ZmqEndpoint(const ZmqEndpoint&) = delete;
    ZmqEndpoint& operator=(const ZmqEndpoint&) = delete;

    // Port of the current connection, 0 when not connected.
    int32_t get_port() const noexcept { return port_; }

    // One frame, waiting at most the socket's receive time-out. ErrorCode 127
    // "Cannot receive ZeroMQ message (errno N)" on failure.
    zmq::message_t receive_frame();

    // Every frame of the next message. A failure discards the frames gathered so far.
    ZmqMultiPartMessage receive_multi_part_message();

    // Sends the frames as one message without blocking and leaves frames empty, also when
    // it throws: ErrorCode 126 "Cannot send ZeroMQ message (errno 11)" when ZeroMQ cannot
    // queue a frame at once, ErrorCode 126 with ZeroMQ's text for any other failure.
    void send(ZmqMultiPartMessage& frames);

    // Returns for an acceptable host name; throws ErrorCode 5 for an empty name, one with
    // whitespace or control characters, one with a port suffix, or an illegal one.
    static void check_hostname(tovel::string_view host);

protected:
    std::shared_ptr<zmq::context_t> context_;
    zmq::socket_t socket_;
    int32_t port_ = 0;
};

} // namespace kavro

#endif
