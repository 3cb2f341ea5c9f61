/*
 * Checks the headers of received ZeroMQ messages, decodes published data and extracts the number
 * from a heartbeat topic. The frame functions read through a Deserializer over the frame's own
 * bytes, and unacceptable input ends in an exception.
 */
#include "zmq_messages.h"

#include <charconv>

#include <zmq.hpp>

#include "kavro/Error.h"
#include "kavro/ZmqAsyncClient.h"
#include "kavro/eq_errors.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"
#include "tovel/cat.h"

namespace kavro {

namespace {

// The span points into the frame, so the frame must stay alive and unchanged while it is read.
tovel::span<const char> bytes_of(const zmq::message_t& frame)
{
    return tovel::span<const char>(frame.data<char>(), frame.size());
}

ZmqMessageHeader read_header(const zmq::message_t& frame)
{
    Deserializer reader(bytes_of(frame));
    return reader.read(Type<ZmqMessageHeader>{});
}

// Digits with an optional leading minus, within the signed 64-bit range.
bool parse_heartbeat_number(tovel::string_view text, int64_t& number)
{
    // The empty test comes first because front() needs a character.
    if (text.empty() || text.front() == '+')
        return false;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number, 10);
    // Requiring stop to reach end refuses trailing characters: "12a" yields 12 but stops at the a.
    // A number out of range sets error.
    return error == std::errc() && stop == end;
}

} // namespace

void read_reply_header(const zmq::message_t& header_frame)
{
    const ZmqMessageHeader header = read_header(header_frame);
    if (header.type != ZmqTransactionType::reply)
        throw ErrorCode(zmq_error, tovel::cat("ZeroMQ: Synchronous reply has transaction type ",
                                              unsigned(header.type), ", expected ",
                                              unsigned(ZmqTransactionType::reply)));
}

void read_published_header(const zmq::message_t& header_frame)
{
    const ZmqMessageHeader header = read_header(header_frame);
    if (header.type != ZmqTransactionType::publish)
        throw ErrorCode(zmq_error, tovel::cat("ZMQ async client: Unexpected transaction type ",
                                              unsigned(header.type), ", expected ",
                                              unsigned(ZmqTransactionType::publish), " (publish)"));
}

EqData read_published_data(const zmq::message_t& data_frame)
{
    Deserializer reader(bytes_of(data_frame));
    return reader.read(Type<EqData>{});
}

std::int64_t read_heartbeat_number(tovel::string_view topic)
{
    const tovel::string_view prefix = ZmqAsyncClient::heartbeat_prefix;
    int64_t number = 0;
    // The length test keeps substr in range. Only the prefix's length is used, not its text, so
    // the topic must already be known to start with it.
    if (topic.size() < prefix.size() || !parse_heartbeat_number(topic.substr(prefix.size()), number))
        throw ErrorCode(zmq_error, tovel::cat("Invalid heartbeat frame: '", topic, "'"));
    return number;
}

} // namespace kavro
