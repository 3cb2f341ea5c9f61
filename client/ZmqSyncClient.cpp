#include "kavro/ZmqSyncClient.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "kavro/Error.h"
#include "kavro/eq_errors.h"
#include "kavro/serialization.h"
#include "tovel/cat.h"

namespace kavro {

namespace {

// Each frame after the first waits at most this long, whatever the reply time-out is.
constexpr int frame_receive_timeout_ms = 400;

tovel::span<const char> bytes_of(const zmq::message_t& frame)
{
    return tovel::span<const char>(frame.data<char>(), frame.size());
}

zmq::message_t frame_of(const VectorStorage& storage)
{
    return zmq::message_t(storage.data(), storage.size());
}

} // namespace

ZmqSyncClient::ZmqSyncClient() : ZmqEndpoint(zmq::socket_type::req) {}

void ZmqSyncClient::connect(const std::string& host, int port)
{
    if (!socket_)
        throw ErrorCode(zmq_error, "ZeroMQ: Socket is closed");
    if (port < 1 || port > 65535)
        throw ErrorCode(illegal_parameter, tovel::cat("Invalid port number ", port));
    check_hostname(host);

    std::string endpoint = tovel::cat("tcp://", host, ":", port);
    if (endpoint == endpoint_) {
        host_ = host;
        port_ = port;
        return;
    }
    disconnect();

    try {
        // Options first, so that a failing connect leaves no half-configured connection.
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, frame_receive_timeout_ms);
        socket_.connect(endpoint);
    } catch (const zmq::error_t& error) {
        throw ErrorCode(zmq_error, tovel::cat("ZeroMQ: Cannot connect to ", endpoint, ": ", error.what()));
    }
    host_ = host;
    port_ = port;
    endpoint_ = std::move(endpoint);
}

void ZmqSyncClient::disconnect()
{
    if (endpoint_.empty())
        return;
    zmq::socket_t fresh;
    try {
        fresh = zmq::socket_t(*context_, zmq::socket_type::req);
    } catch (const zmq::error_t& error) {
        throw ErrorCode(zmq_error, tovel::cat("Cannot create ZeroMQ socket: ", error.what()));
    }
    socket_.close();
    socket_ = std::move(fresh);
    endpoint_.clear();
    host_.clear();
    port_ = 0;
}

void ZmqSyncClient::reconnect()
{
    const std::string host = host_;
    const int port = port_;
    disconnect();
    connect(host, port);
}

void ZmqSyncClient::send_request(ZmqTransactionType type, const EqAdr& address, const EqData& data,
                                 const std::string& server)
{
    const auto type_number = static_cast<std::uint16_t>(type);
    if (type_number > static_cast<std::uint16_t>(ZmqTransactionType::names))
        throw ErrorCode(illegal_parameter,
                        tovel::cat("send_request: Invalid transaction type ", unsigned(type_number)));

    ZmqMessageHeader header;
    header.type = type;
    header.uid = getuid();
    header.gid = getgid();
    header.address = address.show_adr();
    header.server = server;

    // The data frame is the large one: size the buffer for it once and reuse it for both.
    Serializer<DummyStorage> counter;
    counter.write(data);
    Serializer<VectorStorage> writer;
    writer.storage().reserve(counter.storage().size());

    ZmqMultiPartMessage frames;
    writer.write(make_zmq_header_structure(header));
    frames.push_back(frame_of(writer.storage()));
    writer.storage().clear();
    writer.write(data);
    frames.push_back(frame_of(writer.storage()));
    send(frames);
}

EqData ZmqSyncClient::receive_reply()
{
    zmq_pollitem_t item{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
    // A negative time-out would make the poll wait for ever.
    const long wait_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(timeout_.count(), 0));
    if (zmq_poll(&item, 1, wait_ms) < 0)
        throw zmq::error_t();
    if ((item.revents & ZMQ_POLLIN) == 0)
        throw ErrorCode(connection_timeout, "ZeroMQ: Timeout while receiving synchronous reply");

    const ZmqMultiPartMessage frames = receive_multi_part_message();
    if (frames.size() != 2)
        throw ErrorCode(zmq_error,
                        tovel::cat("ZeroMQ: Synchronous reply has ", frames.size(), " frames, expected 2"));

    Deserializer reader(bytes_of(frames[0]));
    const ZmqMessageHeader header = reader.read(Type<ZmqMessageHeader>{});
    if (header.type != ZmqTransactionType::reply)
        throw ErrorCode(zmq_error, tovel::cat("ZeroMQ: Synchronous reply has transaction type ",
                                              unsigned(header.type), ", expected ",
                                              unsigned(ZmqTransactionType::reply)));

    reader.reset(bytes_of(frames[1]));
    return reader.read(Type<EqData>{});
}

} // namespace kavro
