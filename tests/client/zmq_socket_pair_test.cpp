// A request's two frames as one multipart message over a real ZeroMQ socket pair.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "eq_structure_samples.h"
#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"

namespace {

using kavro::Deserializer;
using kavro::Type;
using kavro::ZmqMessageHeader;
using kavro::ZmqTransactionType;

// The frames a client sends: the data frame is counted first so that one buffer, reserved
// once, serves both.
std::vector<zmq::message_t> request_frames(const ZmqMessageHeader& header, const EqData& data)
{
    // Writing to DummyStorage first yields the size of the data frame, and it refuses unsupported
    // types before any frame exists.
    kavro::Serializer<kavro::DummyStorage> counter;
    kavro::write(counter, data);
    kavro::Serializer<kavro::VectorStorage> writer;
    writer.storage().reserve(counter.storage().size());

    std::vector<zmq::message_t> frames;
    writer.write(kavro::make_zmq_header_structure(header));
    // This message_t constructor copies the bytes, so the buffer can be cleared and filled again
    // while the first frame keeps its content.
    frames.emplace_back(writer.storage().data(), writer.storage().size());
    // Without this the second frame would begin with the header bytes.
    writer.storage().clear();
    kavro::write(writer, data);
    EXPECT_EQ(writer.storage().size(), counter.storage().size());
    frames.emplace_back(writer.storage().data(), writer.storage().size());
    return frames;
}

TEST(ZmqSocketPair, RequestFramesDecodeOnTheOtherSide)
{
    // Declared before the sockets so that it is destroyed after them; closing a context waits for
    // its sockets. An inproc endpoint also works just between sockets of the same context.
    zmq::context_t context;
    zmq::socket_t sender(context, zmq::socket_type::pair);
    zmq::socket_t receiver(context, zmq::socket_type::pair);
    const std::string endpoint = "inproc://kavro-zmq-frames-test";
    receiver.bind(endpoint);
    sender.connect(endpoint);
    // The time-outs turn a lost message into a failed assertion instead of a test that hangs.
    receiver.set(zmq::sockopt::rcvtimeo, 2000);
    sender.set(zmq::sockopt::sndtimeo, 2000);
    sender.set(zmq::sockopt::linger, 0);
    receiver.set(zmq::sockopt::linger, 0);

    ZmqMessageHeader header;
    header.type = ZmqTransactionType::set;
    header.uid = 1234;
    header.gid = 5678;
    header.address = "kavrozmq://srv:5555/FAC/DEV/LOC/PROP";
    header.server = "SERVER.NAME";
    EqData data = eq_structure_test::sample_data(DATA_A_USTR);
    eq_structure_test::set_sample_header(data);

    std::vector<zmq::message_t> frames = request_frames(header, data);
    ASSERT_TRUE(zmq::send_multipart(sender, frames));

    std::vector<zmq::message_t> received;
    // Takes all parts of one message and gives an empty optional on time-out, which is checked
    // before the parts are used.
    const auto parts = zmq::recv_multipart(receiver, std::back_inserter(received));
    ASSERT_TRUE(parts.has_value()) << "nothing received within the time-out";
    ASSERT_EQ(received.size(), 2u);

    // The reader looks directly into the received message, so the vector must stay unchanged while
    // it reads.
    Deserializer reader(tovel::span<const char>(received[0].data<char>(), received[0].size()));
    const ZmqMessageHeader got = kavro::read(reader, Type<ZmqMessageHeader>{});
    EXPECT_EQ(got.type, ZmqTransactionType::set);
    EXPECT_EQ(got.uid, 1234u);
    EXPECT_EQ(got.gid, 5678u);
    EXPECT_EQ(got.address, header.address);
    EXPECT_EQ(got.server, header.server);

    // The second part is read with the same reader after a reset.
    reader.reset(tovel::span<const char>(received[1].data<char>(), received[1].size()));
    const EqData value = kavro::read(reader, Type<EqData>{});
    EXPECT_TRUE(value == data);
}

} // namespace
