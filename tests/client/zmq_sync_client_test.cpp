// The ZeroMQ endpoint and the request/reply client against a real REP server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "eq_structure_samples.h"
#include "error_text.h"
#include "kavro/Error.h"
#include "kavro/ZmqEndpoint.h"
#include "kavro/ZmqSyncClient.h"
#include "kavro/eq_adr.h"
#include "tovel/escape.h"
#include "zmq/zmq_rep_server.h"

namespace {

using kavro::ErrorCode;
using kavro::ZmqEndpoint;
using kavro::ZmqMultiPartMessage;
using kavro::ZmqSyncClient;
using kavro::ZmqTransactionType;
using kavro_test::ZmqRepServer;
using namespace std::chrono_literals;

// The server name that call() puts into each request. Tests that need another name use
// send_request directly.
const std::string server_name = "ZMQ.TEST.SERVER";


// The served values carry header data as well as a payload, and the tests compare the reply with
// the same object they gave to the server.
EqData served_value(int type)
{
    EqData value = eq_structure_test::sample_data(type);
    eq_structure_test::set_sample_header(value);
    return value;
}

// Runs one complete exchange. A REQ socket demands strict alternation, so after an exception from
// receive_reply the client may still be waiting for that reply and needs a reconnect before the
// next call.
EqData call(ZmqSyncClient& client, ZmqTransactionType type, const EqAdr& address, const EqData& input)
{
    client.send_request(type, address, input, server_name);
    return client.receive_reply();
}

// --- Endpoint ---------------------------------------------------------------------------

// An endpoint over a PAIR socket, with the socket reachable for setting up the test.
class PairEndpoint : public ZmqEndpoint {
public:
    // Linger 0 discards unsent messages on closing, so frames left over by a failed test cannot
    // hold up the end of the shared context.
    PairEndpoint() : ZmqEndpoint(zmq::socket_type::pair) { socket_.set(zmq::sockopt::linger, 0); }
    zmq::socket_t& raw_socket() { return socket_; }
};

// Two connected endpoints on the shared context; the receiver gives up after 100 ms.
struct EndpointPair {
    // The name has to differ between tests, since inproc names are unique within a context and the
    // context is shared. The time-out is set before any receive can start.
    explicit EndpointPair(const std::string& name)
    {
        receiver.raw_socket().set(zmq::sockopt::rcvtimeo, 100);
        receiver.raw_socket().bind("inproc://" + name);
        sender.raw_socket().connect("inproc://" + name);
    }
    PairEndpoint sender;
    PairEndpoint receiver;
};

// Passes the size explicitly, so an empty text still becomes a frame of length 0. The frames hold
// copies and do not depend on the texts.
ZmqMultiPartMessage frames_of(const std::vector<std::string>& texts)
{
    ZmqMultiPartMessage frames;
    for (const std::string& text : texts)
        frames.emplace_back(text.data(), text.size());
    return frames;
}

TEST(ZmqEndpoint, HostNameChecks)
{
    struct Case {
        std::string host;
        std::string error;  // empty: accepted
    };
    // The two port rows differ in their message: 5555 is a possible port and is reported as a
    // suffix, while 99999 exceeds 65535 and makes the whole name illegal. The row with an embedded
    // null needs the explicit length 3, or the string would end after "a".
    const Case cases[] = {
        {"", "Host name may not be empty"},
        {"my host", "Host name may not contain whitespace or control characters: \"my host\""},
        {"my\thost\n", "Host name may not contain whitespace or control characters: \"my\\thost\\n\""},
        {std::string("a\0b", 3), "Host name may not contain whitespace or control characters: \"a\\x00b\""},
        {"server:5555", "Host name may not contain a port suffix: \"server:5555\""},
        {"server:99999", "Illegal host name: \"server:99999\""},
        {"server.example.org", ""},
        {"127.0.0.1", ""},
        {"localhost", ""},
    };
    for (const Case& c : cases) {
        // Escaped because some of the names contain control characters that would garble the
        // trace.
        SCOPED_TRACE(tovel::escape(c.host));
        if (c.error.empty())
            EXPECT_NO_THROW(ZmqEndpoint::check_hostname(c.host));
        else
            expect_error([&] { ZmqEndpoint::check_hostname(c.host); }, 5, c.error);
    }
}

TEST(ZmqEndpoint, MessagesArriveWholeAndInOrder)
{
    EndpointPair pair("zmq-endpoint-order");
    const std::vector<std::vector<std::string>> messages = {
        {"one"},
        {"header", "data", "extra"},
        {"1", "2", "3", "4", "5", "6"},  // beyond the inline room
        {"", "after an empty frame"},
    };
    for (const auto& texts : messages) {
        ZmqMultiPartMessage frames = frames_of(texts);
        pair.sender.send(frames);
        // A successful send consumes the list, so a caller cannot send the same frames twice by
        // accident.
        EXPECT_TRUE(frames.empty());

        const ZmqMultiPartMessage received = pair.receiver.receive_multi_part_message();
        // An assertion rather than an expectation, because the loop below indexes the received
        // frames by the expected count.
        ASSERT_EQ(received.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(received[i].to_string(), texts[i]);
    }
}

TEST(ZmqEndpoint, EmptySendSendsNothingAndReceiveTimesOut)
{
    EndpointPair pair("zmq-endpoint-empty");
    ZmqMultiPartMessage nothing;
    // An empty list must not turn into an empty message. The time-outs below prove it: had
    // anything been queued, the receive would have returned it.
    pair.sender.send(nothing);
    EXPECT_TRUE(nothing.empty());
    // After the 100 ms set by EndpointPair the socket reports errno 11, which is EAGAIN on Linux.
    // Both ways of receiving must translate it alike.
    expect_error([&] { pair.receiver.receive_frame(); }, 127, "Cannot receive ZeroMQ message (errno 11)");
    expect_error([&] { pair.receiver.receive_multi_part_message(); }, 127,
                 "Cannot receive ZeroMQ message (errno 11)");
}

TEST(ZmqEndpoint, SendThatCannotBeQueuedFailsAtOnceAndDropsTheFrames)
{
    PairEndpoint unconnected;  // a PAIR socket without a peer queues nothing
    ZmqMultiPartMessage frames = frames_of({"header", "data"});
    // By default a PAIR socket without a peer blocks in send. The generous limit of one second
    // separates failing at once from waiting, without depending on the machine's speed.
    const auto start = std::chrono::steady_clock::now();
    expect_error([&] { unconnected.send(frames); }, 126, "Cannot send ZeroMQ message (errno 11)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The frames are gone after a failure too; a caller that wants to try again has to build them
    // anew.
    EXPECT_TRUE(frames.empty());
}

// --- Request/reply client ---------------------------------------------------------------

TEST(ZmqSyncClient, StartsUnconnectedAndDisconnectThenDoesNothing)
{
    ZmqSyncClient client;
    EXPECT_EQ(client.get_timeout(), 400ms);
    // Disconnecting without a connection must not throw, and must leave endpoint, host and port at
    // their empty values.
    client.disconnect();
    EXPECT_EQ(client.get_endpoint(), "");
    EXPECT_EQ(client.get_host(), "");
    EXPECT_EQ(client.get_port(), 0);
}

TEST(ZmqSyncClient, ConnectRefusesBadPortsAndHostNames)
{
    ZmqSyncClient client;
    // Covers both sides of the valid range 1 to 65535, including the first value beyond each end.
    for (const int port : {0, -1, 65536, 70000})
        expect_error([&] { client.connect("127.0.0.1", port); }, 5,
                     "Invalid port number " + std::to_string(port));
    expect_error([&] { client.connect("", 5555); }, 5, "Host name may not be empty");
    expect_error([&] { client.connect("local host", 5555); }, 5,
                 "Host name may not contain whitespace or control characters: \"local host\"");
    expect_error([&] { client.connect("127.0.0.1:5555", 5555); }, 5,
                 "Host name may not contain a port suffix: \"127.0.0.1:5555\"");
    // The refused calls must leave no trace of a connection.
    EXPECT_EQ(client.get_endpoint(), "");

    // Nothing needs to listen on this port: ZeroMQ connects TCP in the background, so connect
    // succeeds and the largest valid port can be tested.
    client.connect("127.0.0.1", 65535);
    EXPECT_EQ(client.get_endpoint(), "tcp://127.0.0.1:65535");
    EXPECT_EQ(client.get_host(), "127.0.0.1");
    EXPECT_EQ(client.get_port(), 65535);
    client.disconnect();
    EXPECT_EQ(client.get_endpoint(), "");
    EXPECT_EQ(client.get_port(), 0);
}

TEST(ZmqSyncClient, RequestCarriesWhoAsksWhatAndTheReplyIsTheServedValue)
{
    ZmqRepServer server;
    const EqAdr address("kavrozmq://127.0.0.1/FAC/DEV/LOC/PROP");
    // One character away from address: a header kept from the last request must not serve.
    const EqAdr near("kavrozmq://127.0.0.1/FAC/DEV/LOC/PROQ");
    const EqAdr plain("FAC/DEV/LOC/OTHER");
    const EqData value = served_value(DATA_A_USTR);
    const EqData other = served_value(DATA_INT);
    // Values are registered under the text of show_adr(), the same form the request header is
    // expected to carry below.
    server.serve(address.show_adr(), value);
    server.serve(near.show_adr(), other);
    server.serve(plain.show_adr(), other);

    ZmqSyncClient client;
    client.set_timeout(3000ms);
    client.connect("127.0.0.1", server.port());

    const std::string other_server = "ZMQ.TEST.OTHER";
    struct Case {
        ZmqTransactionType type;
        const EqAdr* address;
        const std::string* server;
        EqData input;
        const EqData* reply;
    };
    // The first request is repeated unchanged, then type, server and address change in turn, and
    // finally type and address together. Any header part kept over from the request before would
    // show up in the server's record. The inputs alternate between filled and empty for the same
    // reason.
    const Case cases[] = {
        {ZmqTransactionType::get, &address, &server_name, EqData(), &value},
        {ZmqTransactionType::get, &address, &server_name, EqData(), &value},
        {ZmqTransactionType::set, &address, &server_name, served_value(DATA_FLOAT), &value},
        {ZmqTransactionType::set, &address, &other_server, served_value(DATA_DOUBLE), &value},
        {ZmqTransactionType::set, &near, &other_server, EqData(), &other},
        {ZmqTransactionType::names, &plain, &other_server, EqData(), &other},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        client.send_request(c.type, *c.address, c.input, *c.server);
        EXPECT_EQ(client.receive_reply(), *c.reply);

        // The index used below needs at least i + 1 recorded requests, so a time-out ends the test
        // here.
        ASSERT_TRUE(server.wait_for_requests(i + 1, 2000ms));
        // A copy of the record, so the checks work on a fixed state.
        const ZmqRepServer::Request request = server.requests()[i];
        EXPECT_EQ(request.problem, "");
        EXPECT_EQ(request.frame_count, 2u);
        // The version is compared separately from the decoded header, which has no such member in
        // these tests.
        EXPECT_EQ(request.version, std::optional<std::uint16_t>(3));
        ASSERT_TRUE(request.header.has_value());
        EXPECT_EQ(request.header->type, c.type);
        // The user and group are those of the test process; the caller passes neither to
        // send_request.
        EXPECT_EQ(request.header->uid, getuid());
        EXPECT_EQ(request.header->gid, getgid());
        EXPECT_EQ(request.header->address, c.address->show_adr());
        EXPECT_EQ(request.header->server, *c.server);
        ASSERT_TRUE(request.data.has_value());
        EXPECT_EQ(*request.data, c.input);
    }
    // Checks against a literal as well, since in the loop both sides come from show_adr() and a
    // change in it would go unnoticed.
    EXPECT_EQ(server.requests()[0].header->address, "kavrozmq://127.0.0.1/FAC/DEV/LOC/PROP");
}

// A large reply keeps its frame as its storage: the value must stay whole after the next
// reply and after the client is gone.
TEST(ZmqSyncClient, ALargeReplyOutlivesTheNextReplyAndTheClient)
{
    ZmqRepServer server;
    const EqAdr address("FAC/DEV/LOC/WAVE");
    EqData value;
    // Element i holds 0.5 * i, so the last of the 50000 is 24999.5. All elements differ, which
    // makes misplaced or overwritten storage visible.
    for (int i = 49999; i >= 0; --i)
        value.set(0.5 * i, i);
    eq_structure_test::set_sample_header(value);
    server.serve(address.show_adr(), value);

    EqData first;
    {
        ZmqSyncClient client;
        client.set_timeout(3000ms);
        client.connect("127.0.0.1", server.port());
        EqData reply = call(client, ZmqTransactionType::get, address, EqData());
        // Moves the content out of the inner block, so first must keep whatever storage it needs
        // after reply and client are destroyed.
        first.move_from(&reply);
        EqData second = call(client, ZmqTransactionType::get, address, EqData());
        ASSERT_EQ(second, value);
        // Overwrites both ends of the second reply. If it shared storage with the first one, the
        // final comparison would fail.
        second.set(-1.0, 0);
        second.set(-1.0, 49999);
    }
    EXPECT_EQ(first, value);
}

// For each fault the client must report the matching code and text, and after a reconnect the next
// call must get a correct reply, so no state of the failed exchange may remain.
TEST(ZmqSyncClient, MisbehavingServerGivesItsErrorAndTheNextCallAfterReconnectSucceeds)
{
    using M = ZmqRepServer::Misbehaviour;
    struct Case {
        M misbehaviour;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {M::three_frames, 125, "ZeroMQ: Synchronous reply has 3 frames, expected 2"},
        {M::wrong_type, 125, "ZeroMQ: Synchronous reply has transaction type 4, expected 5"},
        {M::wrong_version, 125, "Deserialization: Unsupported ZMQ message version 2"},
        {M::silence, 117, "ZeroMQ: Timeout while receiving synchronous reply"},
    };
    ZmqRepServer server(500ms);
    const EqAdr address("FAC/DEV/LOC/PROP");
    const EqData value = served_value(DATA_DOUBLE);
    server.serve(address.show_adr(), value);

    ZmqSyncClient client;
    client.connect("127.0.0.1", server.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A short limit for the faulty call keeps the silent case quick. The limit is raised again
        // before the good call, so that a slow machine does not cause a false failure.
        client.set_timeout(300ms);
        server.misbehave_next(c.misbehaviour);
        client.send_request(ZmqTransactionType::get, address, EqData(), server_name);
        expect_error([&] { client.receive_reply(); }, c.code, c.text);

        client.reconnect();
        // Reconnecting replaces the connection but keeps the same endpoint.
        EXPECT_EQ(client.get_endpoint(), "tcp://127.0.0.1:" + std::to_string(server.port()));
        client.set_timeout(3000ms);
        EXPECT_EQ(call(client, ZmqTransactionType::get, address, EqData()), value);
    }
    // Each row makes two requests, the faulty one and the good one, so four rows give eight.
    EXPECT_EQ(server.requests().size(), 2 * std::size(cases));
}

TEST(ZmqSyncClient, AfterATimeOutTheSocketRefusesRequestsUntilReconnected)
{
    ZmqRepServer server(300ms);
    const EqAdr address("FAC/DEV/LOC/PROP");
    ZmqSyncClient client;
    // Well below the 300 ms given to the server, so the client gives up first.
    client.set_timeout(100ms);
    client.connect("127.0.0.1", server.port());
    server.misbehave_next(ZmqRepServer::Misbehaviour::silence);
    client.send_request(ZmqTransactionType::get, address, EqData(), server_name);
    expect_error([&] { client.receive_reply(); }, 117, "ZeroMQ: Timeout while receiving synchronous reply");

    try {
        // The REQ socket still expects the lost reply and may not send. The refusal arrives as
        // send error 126 with ZeroMQ's text for EFSM, distinct from the receive time-out 117.
        client.send_request(ZmqTransactionType::get, address, EqData(), server_name);
        ADD_FAILURE() << "a REQ socket that waits for a reply took another request";
    } catch (const ErrorCode& error) {
        EXPECT_EQ(error.get_error_code(), 126);
        EXPECT_EQ(std::string(error.what()), zmq::error_t(EFSM).what());
    }

    client.reconnect();
    client.set_timeout(3000ms);
    // No value was served for this address, so the server's answer for unknown addresses proves
    // that the request got through on the new socket.
    EXPECT_EQ(call(client, ZmqTransactionType::get, address, EqData()), ZmqRepServer::unknown_address_reply());
}

TEST(ZmqSyncClient, ReplyWaitIsTheClientTimeOutNotTheFrameTimeOut)
{
    ZmqRepServer server(2000ms);
    server.set_slow_delay(700ms);  // longer than the 400 ms a frame may take
    const EqAdr address("FAC/DEV/LOC/PROP");
    const EqData value = served_value(DATA_SPECTRUM);
    server.serve(address.show_adr(), value);
    ZmqSyncClient client;
    client.connect("127.0.0.1", server.port());

    server.misbehave_next(ZmqRepServer::Misbehaviour::slow);
    // The reply comes after 700 ms, past the frame limit but within these 3000 ms, so it must be
    // accepted.
    client.set_timeout(3000ms);
    EXPECT_EQ(call(client, ZmqTransactionType::get, address, EqData()), value);

    server.misbehave_next(ZmqRepServer::Misbehaviour::slow);
    // Now the limit is shorter than the delay, and the same behaviour of the server has to end in
    // a time-out.
    client.set_timeout(200ms);
    const auto start = std::chrono::steady_clock::now();
    expect_error([&] { call(client, ZmqTransactionType::get, address, EqData()); }, 117,
                 "ZeroMQ: Timeout while receiving synchronous reply");
    // The bound lies below the 700 ms delay: the client must have stopped on its own limit and not
    // because the late reply arrived.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 650ms);
}

TEST(ZmqSyncClient, NegativeTimeOutDoesNotWaitForever)
{
    ZmqRepServer server(300ms);
    ZmqSyncClient client;
    client.connect("127.0.0.1", server.port());
    // ZeroMQ takes a time-out of -1 as waiting without end, so a negative value must not reach the
    // socket in that meaning. With a silent server such a wait would hang this test.
    client.set_timeout(-5ms);
    server.misbehave_next(ZmqRepServer::Misbehaviour::silence);
    expect_error([&] { call(client, ZmqTransactionType::get, EqAdr("F/D/L/P"), EqData()); }, 117,
                 "ZeroMQ: Timeout while receiving synchronous reply");
}

TEST(ZmqSyncClient, ConnectToTheSameEndpointKeepsThePendingRequest)
{
    ZmqRepServer server;
    const EqAdr address("FAC/DEV/LOC/PROP");
    const EqData value = served_value(DATA_INT);
    server.serve(address.show_adr(), value);
    ZmqSyncClient client;
    client.set_timeout(3000ms);
    client.connect("127.0.0.1", server.port());

    client.send_request(ZmqTransactionType::get, address, EqData(), server_name);
    // Connecting to the endpoint already in use has to leave the socket alone. A new socket would
    // know nothing of the request, and the receive below would fail.
    client.connect("127.0.0.1", server.port());
    EXPECT_EQ(client.receive_reply(), value);
}

TEST(ZmqSyncClient, ConnectElsewhereDropsTheOldConnectionFirst)
{
    ZmqRepServer first;
    ZmqRepServer second;
    const EqAdr address("FAC/DEV/LOC/PROP");
    const EqData value = served_value(DATA_FLOAT);
    second.serve(address.show_adr(), value);
    ZmqSyncClient client;
    client.set_timeout(3000ms);
    client.connect("127.0.0.1", first.port());
    client.send_request(ZmqTransactionType::get, address, EqData(), server_name);
    // Makes sure the request has reached the first server before the client leaves it; otherwise
    // the count of 1 at the end would depend on timing.
    ASSERT_TRUE(first.wait_for_requests(1, 2000ms));

    // A kept socket would still wait for the first server's reply and refuse to send.
    client.connect("127.0.0.1", second.port());
    EXPECT_EQ(call(client, ZmqTransactionType::get, address, EqData()), value);
    // Must return to the second server, the latest endpoint, and not to the one used first.
    client.reconnect();
    EXPECT_EQ(client.get_port(), second.port());
    EXPECT_EQ(call(client, ZmqTransactionType::get, address, EqData()), value);
    // One call before and one after the reconnect. The first server still has its single request,
    // so nothing was repeated there.
    EXPECT_EQ(second.requests().size(), 2u);
    EXPECT_EQ(first.requests().size(), 1u);
}

TEST(ZmqSyncClient, SendRequestTakesOnlyRequestTypes)
{
    ZmqRepServer server;
    const EqAdr address("FAC/DEV/LOC/PROP");
    ZmqSyncClient client;
    client.set_timeout(3000ms);
    client.connect("127.0.0.1", server.port());
    // 4 and 5 are the first values past the accepted range, and 65535 is the largest a 16-bit type
    // can hold.
    for (const unsigned type : {4u, 5u, 6u, 65535u})
        expect_error(
            [&] {
                client.send_request(static_cast<ZmqTransactionType>(type), address, EqData(), server_name);
            },
            5, "send_request: Invalid transaction type " + std::to_string(type));

    // 0 is not a request this system makes, but it travels.
    EXPECT_EQ(call(client, static_cast<ZmqTransactionType>(0), address, EqData()),
              ZmqRepServer::unknown_address_reply());
    // The four refused types must not have reached the server, so the request of type 0 is the
    // sole one recorded.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(static_cast<unsigned>(server.requests()[0].header->type), 0u);
}

} // namespace
