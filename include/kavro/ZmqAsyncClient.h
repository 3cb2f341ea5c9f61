#ifndef KAVRO_ZMQ_ASYNC_CLIENT_H
#define KAVRO_ZMQ_ASYNC_CLIENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "kavro/ZmqEndpoint.h"
#include "kavro/eq_data.h"
#include "tovel/string_view.h"

namespace kavro {

// Subscriber of one ZeroMQ publisher (SUB socket): keeps the subscribed topics across
// reconnections and turns each incoming message into a heartbeat or a topic with its data.
// Used only by the thread of its subscription receiver; takes no lock.
//
// Failures are kavro::ErrorCode: 5 for a bad port, host or reserved topic, 116 when
// connecting or disconnecting fails, 125 for a malformed message, 127 when receiving fails,
// 1002 when (un)subscribing fails. A malformed header or data frame may also throw a plain
// kavro::Error, and a failing poll zmq::error_t.
class ZmqAsyncClient : public ZmqEndpoint {
public:
    // receive_data results.
    static constexpr int published_data = 0;
    static constexpr int first_heartbeat = 1;    // the first number seen, or that number again
    static constexpr int changed_heartbeat = 2;  // a number other than the first

    // Unconnected, without topics.
    ZmqAsyncClient();

    // Connects to tcp://host:port and subscribes the heartbeat and every remembered topic.
    // The same endpoint as now changes nothing. connected, when given, reads 1 only after a
    // new connection was made.
    void connect(const std::string& host, int port, int* connected = nullptr);

    // Drops the current connection; the remembered topics stay. Nothing when unconnected.
    void disconnect();

    // The same topic twice is one subscription.
    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);

    // Forgets the topics without touching the socket.
    void clear_subscriptions() noexcept { subscriptions_.clear(); }

    // Whether a message can be read, after waiting at most 200 ms.
    bool wait_for_data();

    // Reads one message: published_data with topic and data filled, or a heartbeat result
    // with data reset. Whatever is left of the message is discarded, also when it throws, so
    // the next call starts at the next message.
    int receive_data(EqData& data, std::string& topic);

    static bool is_heartbeat(tovel::string_view topic) noexcept;

    // 0 until the first heartbeat after a connect or disconnect.
    int64_t get_heartbeat_number() const noexcept { return heartbeat_number_; }
    const std::string& get_host() const noexcept { return host_; }
    // "tcp://host:port" of the current connection; empty when unconnected.
    const std::string& get_endpoint() const noexcept { return endpoint_; }
    const std::vector<std::string>& get_subscriptions() const noexcept { return subscriptions_; }

private:
    int read_message(EqData& data, std::string& topic);
    int take_heartbeat(EqData& data, const std::string& topic);
    bool more_frames_follow();
    void discard_rest_of_message() noexcept;
    void start_fresh_socket();

    int64_t heartbeat_number_ = 0;
    std::string host_;
    std::string endpoint_;
    std::vector<std::string> subscriptions_;
};

} // namespace kavro

#endif
