#include "kavro/ZmqEndpoint.h"

#include <cerrno>

#include "kavro/Error.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_services.h"
#include "kavro/zmq_context.h"
#include "tovel/cat.h"
#include "tovel/escape.h"

namespace kavro {

namespace {

[[noreturn]] void throw_receive_error(int error_number)
{
    throw ErrorCode(zmq_receive_error, tovel::cat("Cannot receive ZeroMQ message (errno ", error_number, ")"));
}

// Empties the frames on every way out of send, so a failed frame takes the rest with it.
class ClearOnExit {
public:
    explicit ClearOnExit(ZmqMultiPartMessage& frames) noexcept : frames_(frames) {}
    ~ClearOnExit() { frames_.clear(); }

    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

private:
    ZmqMultiPartMessage& frames_;
};

} // namespace

ZmqEndpoint::ZmqEndpoint(zmq::socket_type type) : context_(get_zmq_context()), socket_(*context_, type) {}

// socket_ is declared after context_, so the socket closes before the share is released.
ZmqEndpoint::~ZmqEndpoint() = default;

zmq::message_t ZmqEndpoint::receive_frame()
{
    zmq::message_t frame;
    try {
        // An empty result is a time-out (EAGAIN); cppzmq throws for every other failure.
        if (!socket_.recv(frame, zmq::recv_flags::none))
            throw_receive_error(zmq_errno());
    } catch (const zmq::error_t& error) {
        throw_receive_error(error.num());
    }
    return frame;
}

ZmqMultiPartMessage ZmqEndpoint::receive_multi_part_message()
{
    ZmqMultiPartMessage frames;
    do {
        frames.push_back(receive_frame());
    } while (socket_.get(zmq::sockopt::rcvmore) != 0);
    return frames;
}

void ZmqEndpoint::send(ZmqMultiPartMessage& frames)
{
    ClearOnExit clear(frames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool last = i + 1 == frames.size();
        const zmq::send_flags flags = last ? zmq::send_flags::dontwait
                                           : zmq::send_flags::dontwait | zmq::send_flags::sndmore;
        zmq::send_result_t sent;
        try {
            sent = socket_.send(frames[i], flags);
        } catch (const zmq::error_t& error) {
            throw ErrorCode(zmq_send_error, error.what());
        }
        // An empty result means the frame could not be queued at once (EAGAIN).
        if (!sent)
            throw ErrorCode(zmq_send_error, tovel::cat("Cannot send ZeroMQ message (errno ", EAGAIN, ")"));
    }
}

void ZmqEndpoint::check_hostname(tovel::string_view host)
{
    if (host.empty())
        throw ErrorCode(illegal_parameter, "Host name may not be empty");
    for (const char c : host) {
        if (static_cast<unsigned char>(c) <= 0x20)
            throw ErrorCode(illegal_parameter,
                            tovel::cat("Host name may not contain whitespace or control characters: \"",
                                       tovel::escape(host), "\""));
    }
    const auto [name, port] = parse_hostname_and_port(host);
    if (port)
        throw ErrorCode(illegal_parameter, tovel::cat("Host name may not contain a port suffix: \"", host, "\""));
    if (name.empty())
        throw ErrorCode(illegal_parameter, tovel::cat("Illegal host name: \"", host, "\""));
}

} // namespace kavro
