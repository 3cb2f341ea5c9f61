// The ZeroMQ subscriber against a real PUB server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error_text.h"
#include "kavro/Error.h"
#include "kavro/ZmqAsyncClient.h"
#include "kavro/eq_errors.h"
#include "zmq/zmq_pub_server.h"

namespace {

using kavro::ErrorCode;
using kavro::ZmqAsyncClient;
using kavro::ZmqTransactionType;
using kavro_test::ZmqPubServer;
using kavro_test::ZmqServerPair;
using namespace std::chrono_literals;

// ZeroMQ matches subscriptions by prefix, so the zero byte is part of the topic. It is appended to
// a std::string because a plain C string would end before it.
const std::string topic = std::string("F/D/L/P") + '\0';

EqData int_value(int value)
{
    EqData data;
    data.set(value);
    return data;
}


// Reads messages until one gives want (a receive_data result), at most for timeout.
bool receive_until(ZmqAsyncClient& client, int want, EqData& data, std::string& received,
                   std::chrono::milliseconds timeout = 5000ms)
{
    // The deadline is looked at between waits, so the call can overrun timeout by one wait. The
    // steady clock keeps it independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!client.wait_for_data())
            continue;
        // A message that fails to parse is skipped like one with another result, so a caller that
        // must see the error has to use receive_data directly.
        try {
            if (client.receive_data(data, received) == want)
                return true;
        } catch (const kavro::Error&) {
        }
    }
    return false;
}

// After this, single messages of the server reach the client: the first message of a
// heartbeat or stream has arrived, the server is silent and nothing is left unread.
void settle(ZmqPubServer& server, ZmqAsyncClient& client, int first_result)
{
    // A failed ASSERT here leaves this helper but not the test that called it; the test is marked
    // as failed and runs on.
    EqData data;
    std::string received;
    ASSERT_TRUE(receive_until(client, first_result, data, received));
    // The order matters: the loop below ends at the first wait that finds nothing, which shows an
    // empty queue only once the server has stopped sending.
    server.silence();
    ASSERT_TRUE(server.wait_rounds(2, 2000ms));
    while (client.wait_for_data())
        client.receive_data(data, received);
}

// Each test gets a fresh server pair and client, so no subscription, heartbeat number or unread
// message passes from one test to the next.
class ZmqAsyncClientTest : public ::testing::Test {
protected:
    void connect_and_subscribe()
    {
        // Subscribing comes first, while there is no connection, so connect itself has to apply
        // the kept topics. The flag starts at -1 to show that connect really wrote the 1.
        client.subscribe(topic);
        int connected = -1;
        client.connect("127.0.0.1", servers.pub->port(), &connected);
        ASSERT_EQ(connected, 1);
    }

    // Connected and subscribed to topic, with a publisher that is silent and reaches it.
    void settle_on_data()
    {
        connect_and_subscribe();
        servers.pub->stream("F/D/L/P", int_value(1));
        settle(*servers.pub, client, ZmqAsyncClient::published_data);
    }

    // Gives the next message, whatever it is, and lets its error through, unlike receive_until.
    // One wait gives up after about 200 ms, so two allow about 400 ms. It throws when nothing
    // comes because ASSERT macros cannot be used in a function that returns a value.
    int receive(EqData& data, std::string& received)
    {
        if (!client.wait_for_data() && !client.wait_for_data())
            throw std::runtime_error("nothing arrived");
        return client.receive_data(data, received);
    }

    // Declared before the client and therefore destroyed after it: the client goes while its
    // servers still exist.
    ZmqServerPair servers;
    ZmqAsyncClient client;
};

// --- Topics -----------------------------------------------------------------------------

TEST(ZmqAsyncClientTopics, SubscriptionsAreKeptOnceInOrderAndHeartbeatTopicsAreRefused)
{
    ZmqAsyncClient client;
    client.subscribe("A");
    client.subscribe("B");
    client.subscribe("A");
    client.subscribe("*");  // the asterisk alone is no heartbeat
    client.subscribe("C");
    // The second "A" neither adds an entry nor moves the first one.
    EXPECT_EQ(client.get_subscriptions(), (std::vector<std::string>{"A", "B", "*", "C"}));

    // The asterisk and the space together make the reserved prefix, so what follows does not
    // matter: nothing, a number and an ordinary topic are all refused.
    for (const std::string reserved : {"* ", "* 17", "* F/D/L/P"}) {
        expect_error([&] { client.subscribe(reserved); }, illegal_parameter,
                     "ZMQ async client: Cannot subscribe to topic '" + reserved +
                         "' because prefix '* ' is reserved for the heartbeat");
    }

    client.unsubscribe("B");
    EXPECT_EQ(client.get_subscriptions(), (std::vector<std::string>{"A", "*", "C"}));
    expect_error([&] { client.unsubscribe("B"); }, no_subscription,
                 "ZMQ async client: Cannot unsubscribe from topic 'B' because it is not subscribed");

    client.clear_subscriptions();
    EXPECT_TRUE(client.get_subscriptions().empty());
    EXPECT_TRUE(ZmqAsyncClient::is_heartbeat("* 1"));
    EXPECT_FALSE(ZmqAsyncClient::is_heartbeat("*1"));
    EXPECT_FALSE(ZmqAsyncClient::is_heartbeat("*"));
}

// --- Connecting -------------------------------------------------------------------------

TEST(ZmqAsyncClientConnect, BadPortsAndHostsAreRefusedBeforeAnythingChanges)
{
    struct Case {
        std::string host;
        int port;
        std::string text;
    };
    // The ports lie just outside 1 to 65535, plus a negative one. The host cases use a valid port,
    // so the host alone can be the cause of the error.
    const std::vector<Case> cases = {
        {"127.0.0.1", 0, "Invalid port number: 0"},
        {"127.0.0.1", -1, "Invalid port number: -1"},
        {"127.0.0.1", 65536, "Invalid port number: 65536"},
        {"", 5000, "Host name may not be empty"},
        {"local host", 5000, "Host name may not contain whitespace or control characters: \"local host\""},
        {"host:5000", 5000, "Host name may not contain a port suffix: \"host:5000\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZmqAsyncClient client;
        int connected = -1;
        expect_error([&] { client.connect(c.host, c.port, &connected); }, illegal_parameter, c.text);
        // The flag went in as -1, so connect must write 0 before it throws. The empty endpoint
        // shows that no connection was recorded.
        EXPECT_EQ(connected, 0);
        EXPECT_EQ(client.get_endpoint(), "");
    }
}

TEST_F(ZmqAsyncClientTest, TheSameEndpointIsKeptAndAReconnectionSubscribesTheTopicsAgain)
{
    connect_and_subscribe();
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(servers.pub->port());
    EXPECT_EQ(client.get_endpoint(), endpoint);
    EXPECT_EQ(client.get_port(), servers.pub->port());

    int connected = -1;
    client.connect("127.0.0.1", servers.pub->port(), &connected);
    // Connecting to the endpoint already in use succeeds but reports 0, since no new connection
    // was made.
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(client.get_endpoint(), endpoint);

    // Disconnecting clears the endpoint but keeps the host and the topics. That is why the connect
    // below can receive data with no further call to subscribe.
    client.disconnect();
    EXPECT_EQ(client.get_endpoint(), "");
    EXPECT_EQ(client.get_host(), "127.0.0.1");
    EXPECT_EQ(client.get_subscriptions(), std::vector<std::string>{topic});
    client.disconnect();  // nothing to do

    client.connect("127.0.0.1", servers.pub->port(), &connected);
    EXPECT_EQ(connected, 1);
    servers.pub->stream("F/D/L/P", int_value(5));
    EqData data;
    std::string received;
    ASSERT_TRUE(receive_until(client, ZmqAsyncClient::published_data, data, received));
    EXPECT_EQ(received, topic);
    EXPECT_EQ(data.get_int(0), 5);
}

// After an unsubscribe, a reconnection must not leave the topic subscribed underneath.
TEST_F(ZmqAsyncClientTest, AnUnsubscribedTopicStaysUnsubscribedAcrossReconnections)
{
    const std::string other = std::string("F/D/L/Q") + '\0';
    client.subscribe(other);
    settle_on_data();
    client.disconnect();
    client.connect("127.0.0.1", servers.pub->port());
    // ZeroMQ counts repeated subscriptions to a topic, and one unsubscribe takes away one of them.
    // If the reconnection had subscribed the topic twice on the same socket, its data would still
    // arrive after this call.
    client.unsubscribe(topic);

    servers.pub->stream("F/D/L/P", int_value(1));
    servers.pub->stream("F/D/L/Q", int_value(2));
    EqData data;
    std::string received;
    ASSERT_TRUE(receive_until(client, ZmqAsyncClient::published_data, data, received));
    EXPECT_EQ(received, other);
    ASSERT_TRUE(servers.pub->wait_rounds(10, 2000ms));
    // The server is still streaming here, so waiting for silence might never end; the loop is
    // bounded by 20 messages instead. Anything published among them must belong to the other
    // topic.
    for (int i = 0; i < 20 && client.wait_for_data(); ++i) {
        if (client.receive_data(data, received) == ZmqAsyncClient::published_data) {
            EXPECT_EQ(received, other);
        }
    }
}

TEST_F(ZmqAsyncClientTest, WaitingOnASilentConnectionGivesUpAfterAboutTwoHundredMilliseconds)
{
    connect_and_subscribe();
    const auto start = std::chrono::steady_clock::now();
    // Nothing has been streamed or sent, so the wait has to run into its timeout. The lower bound
    // below catches a call that returns at once, the upper one a call that blocks.
    EXPECT_FALSE(client.wait_for_data());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 1000ms);
}

// --- Heartbeats -------------------------------------------------------------------------

TEST_F(ZmqAsyncClientTest, TheFirstHeartbeatNumberIsKeptAndZeroCountsAsNone)
{
    connect_and_subscribe();
    servers.pub->set_heartbeats(true, 0);
    // This consumes a heartbeat numbered 0, which leaves the kept number at 0, so the first 17
    // below still counts as the first number.
    settle(*servers.pub, client, ZmqAsyncClient::first_heartbeat);
    EXPECT_EQ(client.get_heartbeat_number(), 0);

    for (const char* beat : {"* 17", "* 17", "* 18", "* 0", "* 17"})
        servers.pub->send_once({beat});
    // The first 17 is kept and gives 1, as does its repetition. 18 and 0 differ from it and give 2
    // without replacing it, so the last 17 gives 1 again.
    const std::vector<int> expected = {1, 1, 2, 2, 1};
    for (const int want : expected) {
        // Data starts with a value so that the check for DATA_NULL proves that the read emptied
        // it.
        EqData data = int_value(3);
        std::string received;
        EXPECT_EQ(receive(data, received), want) << received;
        EXPECT_EQ(data.type(), DATA_NULL) << "a heartbeat leaves data empty";
        EXPECT_EQ(client.get_heartbeat_number(), 17);
    }

    // A new connection starts counting again.
    client.disconnect();
    EXPECT_EQ(client.get_heartbeat_number(), 0);
}

TEST_F(ZmqAsyncClientTest, MalformedHeartbeatsAreRefusedAndTheExtremeNumberIsAccepted)
{
    connect_and_subscribe();
    servers.pub->set_heartbeats(true, 0);
    settle(*servers.pub, client, ZmqAsyncClient::first_heartbeat);

    // The last two numbers lie one beyond either end of the int64_t range. The others have no
    // digits, a plus sign, trailing characters or a second space.
    const std::vector<std::string> malformed = {
        "* ", "* -", "* +5", "* 12a", "*  12", "* 1 2", "* 9223372036854775808", "* -9223372036854775809",
    };
    for (const std::string& beat : malformed)
        servers.pub->send_once({beat});
    servers.pub->send_once({"* -9223372036854775808"});

    // Messages are read in the order they were sent, so each error must quote its own frame. A
    // message skipped or read twice would shift the texts and fail here.
    for (const std::string& beat : malformed) {
        EqData data;
        std::string received;
        expect_error([&] { receive(data, received); }, zmq_error, "Invalid heartbeat frame: '" + beat + "'");
    }
    EqData data;
    std::string received;
    // The malformed beats left the kept number at 0, so this one still counts as the first. Its
    // magnitude does not fit a positive int64_t, so parsing the digits first and negating
    // afterwards would fail.
    EXPECT_EQ(receive(data, received), ZmqAsyncClient::first_heartbeat);
    EXPECT_EQ(client.get_heartbeat_number(), INT64_MIN);
}

// --- Published data ---------------------------------------------------------------------

// Each malformed message fails on its own; its leftover frames never pass for a message of
// their own, so the good message after it is what the next read gives.
TEST_F(ZmqAsyncClientTest, AMalformedMessageFailsAloneAndIsReadToItsEnd)
{
    // The queue must be empty before the cases start, as each of them expects exactly its own two
    // messages, in order.
    settle_on_data();
    using Frames = ZmqPubServer::Frames;
    const std::string t = ZmqPubServer::topic_frame("F/D/L/P");
    const std::string publish = ZmqPubServer::header_frame(ZmqTransactionType::publish);
    const std::string reply = ZmqPubServer::header_frame(ZmqTransactionType::reply);
    // 666 marks leftovers: if the frames behind an error were read as a message of their own, the
    // next read would give 666 instead of 42.
    const std::string smuggled = ZmqPubServer::data_frame(int_value(666));

    struct Case {
        const char* name;
        Frames frames;
        std::string text;  // empty: any kavro::Error
    };
    // In the hiding cases the frames after the faulty one form a complete message. With "reply
    // type hiding a message", stopping at the reply header would leave topic, publish header and
    // 666 for the next read.
    const std::vector<Case> cases = {
        {"topic only", {t}, "ZMQ async client: Frame missing after topic frame"},
        {"no data frame", {t, publish}, "ZMQ async client: Frame missing after header frame"},
        {"reply type", {t, reply, smuggled}, "ZMQ async client: Unexpected transaction type 5, expected 4 (publish)"},
        {"reply type hiding a message", {t, reply, t, publish, smuggled},
         "ZMQ async client: Unexpected transaction type 5, expected 4 (publish)"},
        {"broken header hiding a message", {t, "junk", t, publish, smuggled}, ""},
        {"broken data", {t, publish, "junk", t, publish, smuggled}, ""},
        {"bad heartbeat hiding a message", {"* x", t, publish, smuggled}, "Invalid heartbeat frame: '* x'"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        servers.pub->send_once(c.frames);
        servers.pub->send_once(ZmqPubServer::data_message("F/D/L/P", int_value(42)));
        EqData data;
        std::string received;
        // For broken headers and broken data the type of the exception is checked, not its
        // wording.
        if (c.text.empty()) {
            EXPECT_THROW(receive(data, received), kavro::Error);
        } else {
            expect_error([&] { receive(data, received); }, zmq_error, c.text);
        }
        ASSERT_EQ(receive(data, received), ZmqAsyncClient::published_data);
        EXPECT_EQ(received, t);
        EXPECT_EQ(data.get_int(0), 42);
    }
}

TEST_F(ZmqAsyncClientTest, FramesBeyondTheDataFrameAreDiscarded)
{
    settle_on_data();
    const std::string t = ZmqPubServer::topic_frame("F/D/L/P");
    // The first three frames are a valid message with 7, and the three added behind them would be
    // another with 666. The reads must give 7 and then 8, so the surplus is dropped without an
    // error.
    ZmqPubServer::Frames frames = ZmqPubServer::data_message("F/D/L/P", int_value(7));
    frames.push_back(t);
    frames.push_back(ZmqPubServer::header_frame(ZmqTransactionType::publish));
    frames.push_back(ZmqPubServer::data_frame(int_value(666)));
    servers.pub->send_once(frames);
    servers.pub->send_once(ZmqPubServer::data_message("F/D/L/P", int_value(8)));

    for (const int want : {7, 8}) {
        EqData data;
        std::string received;
        ASSERT_EQ(receive(data, received), ZmqAsyncClient::published_data);
        EXPECT_EQ(data.get_int(0), want);
    }
}

TEST_F(ZmqAsyncClientTest, PublishedDataKeepsItsHeaderAndOnlySubscribedTopicsArrive)
{
    settle_on_data();
    EqData value = int_value(-12);
    // The time is a whole number of microseconds, so the comparison below does not depend on finer
    // digits surviving the transport.
    value.set_timestamp(kavro::Timestamp::from_nanoseconds(1700000000123456000));
    value.set_event_id(kavro::EventId(99));
    value.error(7);
    // The zero byte ends the topic, so a longer property name is another topic.
    servers.pub->send_once(ZmqPubServer::data_message("F/D/L/PX", int_value(1)));
    // Sent after the message for the longer name: had that one passed the filter, the single read
    // below would give its topic and the value 1.
    servers.pub->send_once(ZmqPubServer::data_message("F/D/L/P", value));

    EqData data;
    std::string received;
    ASSERT_EQ(receive(data, received), ZmqAsyncClient::published_data);
    EXPECT_EQ(received, topic);
    EXPECT_EQ(data.get_int(0), -12);
    EXPECT_EQ(data.get_timestamp(), value.get_timestamp());
    EXPECT_EQ(data.get_event_id().value(), 99);
    // The error code travels with the value: a nonzero code is handed over in data, and the read
    // still reports published_data instead of throwing.
    EXPECT_EQ(data.error(), 7);
}

} // namespace
