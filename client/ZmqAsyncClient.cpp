/*
 * Receives published values and heartbeats over a ZeroMQ subscriber socket. The topics in
 * subscriptions_ outlive a connection: connect opens a fresh socket and subscribes them again
 * together with the heartbeat prefix. A caller can use wait_for_data to see whether input is there
 * and then receive_data to read one message, whose result tells published data from a heartbeat. A
 * nonempty endpoint_ marks an existing connection, and heartbeat_number_ holds the first heartbeat
 * number seen on it, with 0 for none yet.
 */
#include "kavro/ZmqAsyncClient.h"

#include <algorithm>
#include <utility>

#include "kavro/Error.h"
#include "kavro/eq_errors.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"
#include "tovel/cat.h"
#include "zmq_messages.h"

namespace kavro {

namespace {

constexpr int frame_receive_timeout_ms = 400;
constexpr long input_wait_ms = 200;

} // namespace

ZmqAsyncClient::ZmqAsyncClient() : ZmqEndpoint(zmq::socket_type::sub) {}

bool ZmqAsyncClient::is_heartbeat(tovel::string_view topic) noexcept
{
    return topic.size() >= heartbeat_prefix.size() &&
           topic.substr(0, heartbeat_prefix.size()) == heartbeat_prefix;
}

// The socket, port and host name are checked before anything changes, so bad arguments leave an
// existing connection alone. On success *connected becomes 1 only if a new connection was made.
void ZmqAsyncClient::connect(const std::string& host, int port, int* connected)
{
    if (connected != nullptr)
        *connected = 0;
    if (!socket_)
        throw ErrorCode(zmq_error, "ZeroMQ socket is not initialized");
    if (port < 1 || port > 65535)
        throw ErrorCode(illegal_parameter, tovel::cat("Invalid port number: ", port));
    check_hostname(host);

    host_ = host;
    port_ = port;
    std::string endpoint = tovel::cat("tcp://", host, ":", port);
    // Already connected to this endpoint: the socket and heartbeat number stay, and *connected
    // remains 0.
    if (endpoint == endpoint_)
        return;
    // This also empties endpoint_, so if a later step throws, a retry with the same host and port
    // is not mistaken for an existing connection.
    if (!endpoint_.empty())
        disconnect();

    try {
        start_fresh_socket();
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, frame_receive_timeout_ms);
        socket_.connect(endpoint);
        // The heartbeat prefix is subscribed here because subscribe refuses topics that start with
        // it.
        socket_.set(zmq::sockopt::subscribe, zmq::const_buffer(heartbeat_prefix.data(), heartbeat_prefix.size()));
        for (const std::string& topic : subscriptions_)
            socket_.set(zmq::sockopt::subscribe, topic);
    } catch (const zmq::error_t& error) {
        throw ErrorCode(no_connection,
                        tovel::cat("ZMQ async client: Failed to connect to ", endpoint, ": ", error.what()));
    }
    heartbeat_number_ = 0;
    endpoint_ = std::move(endpoint);
    if (connected != nullptr)
        *connected = 1;
}

// ZeroMQ counts subscriptions: subscribing the remembered topics again on the old socket
// would take two unsubscribes to stop a topic, and topics forgotten by clear_subscriptions
// would go on arriving. A fresh socket carries exactly what connect subscribes.
void ZmqAsyncClient::start_fresh_socket()
{
    // Created before the old socket is closed, so a failure here leaves socket_ usable.
    zmq::socket_t fresh(*context_, zmq::socket_type::sub);
    socket_.close();
    socket_ = std::move(fresh);
}

// Keeps subscriptions_ for the next connect. If the socket refuses, endpoint_ stays set and the
// client still counts as connected.
void ZmqAsyncClient::disconnect()
{
    if (endpoint_.empty())
        return;
    try {
        socket_.disconnect(endpoint_);
    } catch (const zmq::error_t& error) {
        throw ErrorCode(no_connection, tovel::cat("ZeroMQ async client: Failed to disconnect from ", endpoint_,
                                                  ": ", error.what()));
    }
    heartbeat_number_ = 0;
    endpoint_.clear();
}

void ZmqAsyncClient::subscribe(const std::string& topic)
{
    if (is_heartbeat(topic))
        throw ErrorCode(illegal_parameter,
                        tovel::cat("ZMQ async client: Cannot subscribe to topic '", topic, "' because prefix '",
                                   heartbeat_prefix, "' is reserved for the heartbeat"));
    // A repeated topic is ignored, since a second subscription on the socket would outlast one
    // unsubscribe.
    if (std::find(subscriptions_.begin(), subscriptions_.end(), topic) != subscriptions_.end())
        return;
    try {
        socket_.set(zmq::sockopt::subscribe, topic);
    } catch (const zmq::error_t& error) {
        throw ErrorCode(no_subscription, tovel::cat("ZMQ async client: Failed to subscribe to topic '", topic,
                                                    "':", error.what()));
    }
    // Remembered only once the socket has accepted it, so a failed topic is not subscribed again
    // by connect.
    subscriptions_.push_back(topic);
}

void ZmqAsyncClient::unsubscribe(const std::string& topic)
{
    const auto found = std::find(subscriptions_.begin(), subscriptions_.end(), topic);
    if (found == subscriptions_.end())
        throw ErrorCode(no_subscription, tovel::cat("ZMQ async client: Cannot unsubscribe from topic '", topic,
                                                    "' because it is not subscribed"));
    try {
        socket_.set(zmq::sockopt::unsubscribe, topic);
    } catch (const zmq::error_t& error) {
        throw ErrorCode(no_subscription, tovel::cat("ZMQ async client: Cannot unsubscribe from topic '", topic,
                                                    "': ", error.what()));
    }
    subscriptions_.erase(found);
}

// Waits up to input_wait_ms and returns false if nothing arrived. A failing poll throws
// zmq::error_t rather than ErrorCode.
bool ZmqAsyncClient::wait_for_data()
{
    zmq_pollitem_t item{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, input_wait_ms) < 0)
        throw zmq::error_t();
    return (item.revents & ZMQ_POLLIN) != 0;
}

// Reads one message and drops its unread frames both on success and on failure, so that the next
// call starts at a topic frame. The discard is noexcept, which lets the original exception reach
// the caller.
int ZmqAsyncClient::receive_data(EqData& data, std::string& topic)
{
    int result = published_data;
    try {
        result = read_message(data, topic);
    } catch (...) {
        discard_rest_of_message();
        throw;
    }
    discard_rest_of_message();
    return result;
}

// Published data comes as topic, header and data frames, while a heartbeat is complete with its
// topic.
int ZmqAsyncClient::read_message(EqData& data, std::string& topic)
{
    topic.clear();
    const zmq::message_t topic_frame = receive_frame();
    topic.assign(topic_frame.data<char>(), topic_frame.size());
    if (is_heartbeat(topic))
        return take_heartbeat(data, topic);

    if (!more_frames_follow())
        throw ErrorCode(zmq_error, "ZMQ async client: Frame missing after topic frame");
    const zmq::message_t header_frame = receive_frame();
    read_published_header(header_frame);

    if (!more_frames_follow())
        throw ErrorCode(zmq_error, "ZMQ async client: Frame missing after header frame");
    const zmq::message_t data_frame = receive_frame();
    // Assigned only after decoding succeeds; a broken message leaves data as it was, although
    // topic is already set.
    data = read_published_data(data_frame);
    return published_data;
}

// Compares with the first number seen on this connection. If 7 comes first, it is kept and gives
// first_heartbeat, as does each further 7. A 9 gives changed_heartbeat and is not kept, so the
// change is reported again with every 9 until a disconnect or new connection resets the number.
int ZmqAsyncClient::take_heartbeat(EqData& data, const std::string& topic)
{
    data.init();
    const int64_t number = read_heartbeat_number(topic);
    if (heartbeat_number_ == 0) {
        heartbeat_number_ = number;
        return first_heartbeat;
    }
    return number == heartbeat_number_ ? first_heartbeat : changed_heartbeat;
}

bool ZmqAsyncClient::more_frames_follow()
{
    return socket_.get(zmq::sockopt::rcvmore) != 0;
}

// A message arrives whole, so its remaining frames are there at once; a failure to read
// one ends the message anyway.
void ZmqAsyncClient::discard_rest_of_message() noexcept
{
    try {
        while (more_frames_follow()) {
            zmq::message_t frame;
            if (!socket_.recv(frame, zmq::recv_flags::dontwait))
                return;
        }
    } catch (...) {
    }
}

} // namespace kavro
