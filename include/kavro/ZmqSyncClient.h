#ifndef KAVRO_ZMQ_SYNC_CLIENT_H
#define KAVRO_ZMQ_SYNC_CLIENT_H

#include <chrono>
#include <string>

#include "kavro/ZmqEndpoint.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"

namespace kavro {

// Request/reply client of one ZeroMQ server (REQ socket): a call is send_request followed
// by receive_reply. Used only by the worker thread of its server client; takes no lock.
//
// Failures are kavro::ErrorCode: 5 for bad arguments, 117 when no reply comes within the
// time-out, 125 for connection and protocol errors, 126 and 127 from sending and receiving.
// A malformed reply frame may also throw a plain kavro::Error (from the frame readers). After any failure of a call the REQ socket still waits for
// a reply: disconnect (or reconnect) before the next request.
class ZmqSyncClient : public ZmqEndpoint {
public:
    static constexpr std::chrono::milliseconds default_timeout{400};

    // Unconnected, with the default reply time-out.
    ZmqSyncClient();

    // Connects to tcp://host:port. The same host and port as now leave the socket alone;
    // others drop the current connection first. ErrorCode 125 "ZeroMQ: Socket is closed",
    // 5 "Invalid port number N" outside 1..65535, 5 from check_hostname, 125
    // "ZeroMQ: Cannot connect to ENDPOINT: TEXT".
    void connect(const std::string& host, int port);

    // Replaces the socket by a fresh one, which also abandons a pending reply; nothing when
    // unconnected. ErrorCode 125 when no socket can be made (the old one then stays).
    void disconnect();

    // Disconnects and connects again to the same host and port.
    void reconnect();

    // How long receive_reply waits for a reply.
    std::chrono::milliseconds get_timeout() const noexcept { return timeout_; }
    void set_timeout(std::chrono::milliseconds timeout) noexcept { timeout_ = timeout; }

    // Host and "tcp://host:port" of the current connection; empty when unconnected.
    const std::string& get_host() const noexcept { return host_; }
    const std::string& get_endpoint() const noexcept { return endpoint_; }

    // Sends the header (this process's real uid and gid, address.show_adr(), server) and
    // data as one request. ErrorCode 5 for a type above 3; 126 when it cannot be queued.
    void send_request(ZmqTransactionType type, const EqAdr& address, const EqData& data,
                      const std::string& server);

    // The data of the reply. ErrorCode 117 "ZeroMQ: Timeout while receiving synchronous
    // reply", 125 for a reply that is not [header of type 5, data] or has another version.
    EqData receive_reply();

private:
    // The header frame of the last request, kept while type, ids, address and server stay:
    // a repeated call neither formats the address nor builds the header again.
    struct RequestHeader {
        bool valid = false;
        ZmqTransactionType type{};
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        EqAdr address;
        std::string server;
        Serializer<VectorStorage> frame;
    };

    const VectorStorage& header_frame(ZmqTransactionType type, const EqAdr& address, const std::string& server);
    void send_frame(const char* bytes, std::size_t size, bool more);
    void release_large_frame();
    // The socket's receive time-out follows timeout_; set only when it changed.
    void apply_receive_timeout();
    // The rest of a reply that has more frames than expected, counted and discarded.
    std::size_t discard_rest();

    std::string endpoint_;
    std::string host_;
    std::chrono::milliseconds timeout_ = default_timeout;
    int applied_timeout_ms_ = -1;
    RequestHeader header_;
    // The data frame, its storage reused from request to request.
    Serializer<VectorStorage> data_frame_;
    zmq::message_t reply_header_;
    zmq::message_t reply_data_;
};

} // namespace kavro

#endif
