#include "kavro/ZmqSyncClient.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kavro/Error.h"
#include "kavro/eq_errors.h"
#include "kavro/serialization.h"
#include "tovel/cat.h"
#include "zmq_messages.h"

namespace kavro {

namespace {

[[noreturn]] void throw_receive_error(int error_number)
{
    throw ErrorCode(zmq_receive_error, tovel::cat("Cannot receive ZeroMQ message (errno ", error_number, ")"));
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
    applied_timeout_ms_ = -1;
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

namespace {

// Address texts are equal when every part is: then show_adr gives the same text.
bool same_address(const EqAdr& a, const EqAdr& b)
{
    return a.protocol() == b.protocol() && a.host() == b.host() && std::strcmp(a.facility(), b.facility()) == 0 &&
           std::strcmp(a.device(), b.device()) == 0 && std::strcmp(a.location(), b.location()) == 0 &&
           std::strcmp(a.property(), b.property()) == 0;
}

// A data frame larger than this gives its storage back after the request instead of keeping
// it for the next one.
constexpr std::size_t kept_frame_bytes = 64 * 1024;

} // namespace

const VectorStorage& ZmqSyncClient::header_frame(ZmqTransactionType type, const EqAdr& address,
                                                 const std::string& server)
{
    const std::uint32_t uid = getuid();
    const std::uint32_t gid = getgid();
    RequestHeader& h = header_;
    if (h.valid && h.type == type && h.uid == uid && h.gid == gid && h.server == server &&
        same_address(h.address, address))
        return h.frame.storage();
    h.valid = false;
    ZmqMessageHeader header;
    header.type = type;
    header.uid = uid;
    header.gid = gid;
    header.address = address.show_adr();
    header.server = server;
    h.frame.storage().clear();
    h.frame.write(make_zmq_header_structure(header));
    h.type = type;
    h.uid = uid;
    h.gid = gid;
    h.address = address;
    h.server = server;
    h.valid = true;
    return h.frame.storage();
}

void ZmqSyncClient::send_request(ZmqTransactionType type, const EqAdr& address, const EqData& data,
                                 const std::string& server)
{
    const auto type_number = static_cast<std::uint16_t>(type);
    if (type_number > static_cast<std::uint16_t>(ZmqTransactionType::names))
        throw ErrorCode(illegal_parameter,
                        tovel::cat("send_request: Invalid transaction type ", unsigned(type_number)));

    const VectorStorage& header = header_frame(type, address, server);
    VectorStorage& body = data_frame_.storage();
    body.clear();
    {
        // Sized once for the data, so that a large frame is not grown step by step.
        Serializer<DummyStorage> counter;
        counter.write(data);
        body.reserve(counter.storage().size());
    }
    data_frame_.write(data);
    try {
        send_frame(header.data(), header.size(), true);
        send_frame(body.data(), body.size(), false);
    } catch (...) {
        release_large_frame();
        throw;
    }
    release_large_frame();
}

void ZmqSyncClient::send_frame(const char* bytes, std::size_t size, bool more)
{
    const zmq::send_flags flags = more ? zmq::send_flags::dontwait | zmq::send_flags::sndmore
                                       : zmq::send_flags::dontwait;
    zmq::send_result_t sent;
    try {
        sent = socket_.send(zmq::const_buffer(bytes, size), flags);
    } catch (const zmq::error_t& error) {
        throw ErrorCode(zmq_send_error, error.what());
    }
    // An empty result means the frame could not be queued at once (EAGAIN).
    if (!sent)
        throw ErrorCode(zmq_send_error, tovel::cat("Cannot send ZeroMQ message (errno ", EAGAIN, ")"));
}

void ZmqSyncClient::release_large_frame()
{
    if (data_frame_.storage().bytes().capacity() > kept_frame_bytes)
        data_frame_ = Serializer<VectorStorage>();
}

void ZmqSyncClient::apply_receive_timeout()
{
    // A negative time-out would make the receive wait for ever.
    const auto wanted = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout_.count(), 0, INT32_MAX));
    if (wanted == applied_timeout_ms_)
        return;
    socket_.set(zmq::sockopt::rcvtimeo, wanted);
    applied_timeout_ms_ = wanted;
}

std::size_t ZmqSyncClient::discard_rest()
{
    std::size_t frames = 0;
    zmq::message_t extra;
    while (socket_.get(zmq::sockopt::rcvmore) != 0) {
        if (!socket_.recv(extra, zmq::recv_flags::dontwait))
            break;
        ++frames;
    }
    return frames;
}

EqData ZmqSyncClient::receive_reply()
{
    apply_receive_timeout();
    try {
        if (!socket_.recv(reply_header_, zmq::recv_flags::none)) {
            if (zmq_errno() == EAGAIN)
                throw ErrorCode(connection_timeout, "ZeroMQ: Timeout while receiving synchronous reply");
            throw_receive_error(zmq_errno());
        }
        // The frames of a message arrive together: once the first is here, the rest is too.
        std::size_t frames = 1;
        if (socket_.get(zmq::sockopt::rcvmore) != 0) {
            if (!socket_.recv(reply_data_, zmq::recv_flags::dontwait))
                throw_receive_error(zmq_errno());
            ++frames;
        }
        frames += discard_rest();
        if (frames != 2)
            throw ErrorCode(zmq_error,
                            tovel::cat("ZeroMQ: Synchronous reply has ", frames, " frames, expected 2"));
    } catch (const zmq::error_t& error) {
        throw_receive_error(error.num());
    }

    read_reply_header(reply_header_);

    // A large image or array keeps the frame as its storage instead of a copy of it; no
    // reply's bytes stay here until the next one.
    return read_taking(reply_data_);
}

} // namespace kavro
