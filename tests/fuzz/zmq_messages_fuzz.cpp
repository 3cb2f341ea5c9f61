// Received ZeroMQ frames through the clients' readers. Refusals must be kavro::Error; anything
// else escapes and is reported. An accepted value is used as a caller uses it (copied, read,
// written back as a frame) after the frame it came in has gone, so that a value still
// pointing into a frame it does not own is seen.

#include "zmq_messages_fuzz.h"

#include <zmq.hpp>

#include <cstring>
#include <vector>

#include "kavro/Error.h"
#include "kavro/ZmqAsyncClient.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"
#include "zmq_messages.h"

namespace {

// Takes the frames off the input in turn: a length-prefixed one, or the rest as the last.
class Frames {
public:
    Frames(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool next(zmq::message_t& frame, bool last)
    {
        if (last) {
            frame.rebuild(data_, size_);
            size_ = 0;
            return true;
        }
        if (size_ < 2)
            return false;
        const std::size_t length = data_[0] | std::size_t{data_[1]} << 8;
        if (size_ - 2 < length)
            return false;
        frame.rebuild(data_ + 2, length);
        data_ += 2 + length;
        size_ -= 2 + length;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

void use(const EqData& value)
{
    EqData copy;
    copy.copy_from(&value);
    (void)copy.get_string_view();
    (void)copy.get_value<double>();
    (void)copy.array_length();
    (void)value.data_equal(copy);
    try {
        kavro::Serializer<kavro::VectorStorage> writer;
        writer.write(value);
    } catch (const kavro::Error&) {
    }
}

zmq_messages::Outcome readReply(Frames& input, bool large)
{
    zmq::message_t header;
    zmq::message_t frame;
    if (!input.next(header, false) || !input.next(frame, true))
        return zmq_messages::Outcome::refused;
    if (large && frame.size() < 64 * 1024) {
        zmq::message_t padded(64 * 1024);
        std::memset(padded.data(), 0, padded.size());
        std::memcpy(padded.data(), frame.data(), frame.size());
        frame.move(padded);
    }
    EqData value;
    try {
        kavro::read_reply_header(header);
        value = kavro::read_taking(frame);
    } catch (const kavro::Error&) {
        return zmq_messages::Outcome::refused;
    }
    header.rebuild();
    frame.rebuild();
    use(value);
    return zmq_messages::Outcome::data;
}

// The topic frame first; a heartbeat ends the message, anything else needs two more frames.
zmq_messages::Outcome readPublished(Frames& input)
{
    zmq::message_t topic;
    if (!input.next(topic, false))
        return zmq_messages::Outcome::refused;
    const tovel::string_view name(topic.data<char>(), topic.size());
    try {
        if (kavro::ZmqAsyncClient::is_heartbeat(name)) {
            (void)kavro::read_heartbeat_number(name);
            return zmq_messages::Outcome::heartbeat;
        }
        zmq::message_t header;
        zmq::message_t frame;
        if (!input.next(header, false))
            return zmq_messages::Outcome::refused;
        kavro::read_published_header(header);
        if (!input.next(frame, true))
            return zmq_messages::Outcome::refused;
        const EqData value = kavro::read_published_data(frame);
        header.rebuild();
        frame.rebuild();
        use(value);
    } catch (const kavro::Error&) {
        return zmq_messages::Outcome::refused;
    }
    return zmq_messages::Outcome::data;
}

} // namespace

namespace zmq_messages {

Outcome feed(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return Outcome::refused;
    Frames input(data + 1, size - 1);
    if (data[0] & 1)
        return readPublished(input);
    return readReply(input, (data[0] & 2) != 0);
}

} // namespace zmq_messages

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    zmq_messages::feed(data, size);
    return 0;
}
