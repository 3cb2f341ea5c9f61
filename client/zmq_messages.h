#ifndef KAVRO_CLIENT_ZMQ_MESSAGES_H
#define KAVRO_CLIENT_ZMQ_MESSAGES_H

// What the ZeroMQ clients make of the frames they received, apart from the sockets: the
// synchronous client's reply and the asynchronous client's heartbeats and published data.

#include <cstdint>

#include "kavro/eq_data.h"
#include "tovel/string_view.h"

namespace zmq {
class message_t;
} // namespace zmq

namespace kavro {

// Checks the header frame of a synchronous reply: kavro::ErrorCode 125 unless it names a
// reply, and the errors of the header reader.
void read_reply_header(const zmq::message_t& header_frame);

// Checks the header frame of a published message: kavro::ErrorCode 125 unless it names a
// publication, and the errors of the header reader.
void read_published_header(const zmq::message_t& header_frame);

// The data of a published message's EqData frame, with the errors of the frame reader.
EqData read_published_data(const zmq::message_t& data_frame);

// The number after the heartbeat prefix of a heartbeat topic: digits with an optional
// leading minus within the signed 64-bit range, else kavro::ErrorCode 125.
std::int64_t read_heartbeat_number(tovel::string_view topic);

} // namespace kavro

#endif
