// The protocol procedures over ZeroMQ against a real REP server on 127.0.0.1: reads,
// writes and names, failures of the exchange, and alias clients (rewritten locations,
// answers without a request, and a disabled alias looked up again).

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavro/SyncClient.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_errors.h"
#include "sync_client_test_support.h"
#include "zmq/zmq_rep_server.h"

using kavro::ConnectionState;
using kavro::SyncClient;
using kavro::ZmqTransactionType;
using kavro_test::ZmqRepServer;
using sync_client_test::Answer;
using sync_client_test::Seams;
using namespace std::chrono_literals;

namespace {

// Builds what the server answers or what a test writes. The timestamp and event id are fixed, so
// two values differ only in number and error. An error of 0 leaves the value without one.
EqData value_of(int v, int error = 0)
{
    EqData value;
    value.set(v);
    value.set_timestamp(kavro::Timestamp::from_nanoseconds(1700000000000000000));
    value.set_event_id(kavro::EventId(7));
    if (error != 0)
        value.error(error);
    return value;
}

struct ZmqServerClient {
    explicit ZmqServerClient(std::chrono::milliseconds silence_hold = 1000ms)
        : server(silence_hold)
    {
        // The program number of the answer carries the server's port, so the server must already
        // be listening when the answer is made.
        answer = std::make_unique<Answer>(5, "127.0.0.1", server.port(), "ZMQ.TEST.SERVER");
    }

    // Makes the client once the answer is as the test wants it.
    SyncClient& start(bool with_name_service = false)
    {
        // Even with a name service the lookups of a test go through the seam to seams.directory,
        // which holds the prepared answer and counts the requests made to it.
        client = std::make_unique<SyncClient>(nullptr, with_name_service ? &ens : nullptr,
                                              answer->info, seams.seam());
        return *client;
    }

    std::vector<std::string> addresses_sent()
    {
        std::vector<std::string> sent;
        for (const auto& request : server.requests())
            sent.push_back(request.header ? request.header->address : "?");
        return sent;
    }

    // The order of the members matters. The answer needs the server's port, and the seam's
    // functions point into seams. Destruction runs backwards, so the client and its worker end
    // before anything they use.
    ZmqRepServer server;
    Seams seams;
    eq_ens ens;
    std::unique_ptr<Answer> answer;
    std::unique_ptr<SyncClient> client;
};

} // namespace

TEST(SyncClientZmq, ReadsWritesAndListsThroughTheServer)
{
    ZmqServerClient peer;
    peer.server.serve("TEST/DEV/LOC/PROP", value_of(42));
    SyncClient& client = peer.start();

    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    ASSERT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1) << sync_client_test::text_of(out);
    EXPECT_EQ(out.get_int(0), 42);
    EXPECT_EQ(client.connection_record(0)->state, ConnectionState::CONNECTED);

    EqData in = value_of(5);
    ASSERT_EQ(client.set(&address, &in, &out, nullptr, -1), 1);
    // The server answers a write with the value it serves, so the output is 42 again. The 5 that
    // was written shows up only in the data of the second request.
    EXPECT_EQ(out.get_int(0), 42);
    ASSERT_EQ(client.names(&address, &out), 1);

    const auto requests = peer.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const ZmqTransactionType types[] = {ZmqTransactionType::get, ZmqTransactionType::set,
                                        ZmqTransactionType::names};
    for (size_t i = 0; i < 3; ++i) {
        // The header has to be checked before it is used, and a failed parse prints the server's
        // own explanation of the problem.
        ASSERT_TRUE(requests[i].header) << requests[i].problem;
        EXPECT_EQ(requests[i].header->type, types[i]);
        EXPECT_EQ(requests[i].header->server, "ZMQ.TEST.SERVER");
    }
    ASSERT_TRUE(requests[1].data);
    EXPECT_EQ(requests[1].data->get_int(0), 5);
}

TEST(SyncClientZmq, ServerErrorsAreAnswersAndNotRepeatedWithoutAlias)
{
    ZmqServerClient peer;
    peer.server.serve("TEST/DEV/LOC/PROP", value_of(0, alias_disabled));
    SyncClient& client = peer.start(true);
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    // An error sent by the server still makes the call succeed with 1, and the error is found in
    // the output. This client is no alias, so even alias_disabled causes neither a lookup nor a
    // second request.
    EXPECT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1);
    EXPECT_EQ(out.error(), alias_disabled);
    EXPECT_EQ(peer.server.requests().size(), 1u);
    EXPECT_EQ(peer.seams.directory.count(), 0);
}

// Both on the worker, which connects first, and on a caller that reads a connected server
// itself.
TEST(SyncClientZmq, TimedOutReadDisconnectsAndTheNextReadReconnects)
{
    for (const bool connected_first : {false, true}) {
        SCOPED_TRACE(connected_first ? "connected first" : "not yet connected");
        // The hold of 600 ms is twice the call timeout of 300 ms set below, so the client's
        // receive runs out while the server is still silent.
        ZmqServerClient peer(600ms);
        peer.server.serve("TEST/DEV/LOC/PROP", value_of(42));
        SyncClient& client = peer.start();
        EqAdr address("TEST/DEV/LOC/PROP");
        EqData out;
        if (connected_first) {
            ASSERT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1) << sync_client_test::text_of(out);
        }
        client.set_call_timeout({0, 300000});
        peer.server.misbehave_next(ZmqRepServer::Misbehaviour::silence);
        // The seam's wall clock is moved by hand so that the time stamped on the failed output can
        // be recognised: it must be 3000 and not the initial 1000.
        peer.seams.now = 3000;

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.get(&address, nullptr, &out, nullptr, 0), -1);
        // The receive's own time-out, well before the caller would give up on the worker.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(out.error(), connection_timeout);
        // The capital letter tells the two time-outs apart. A caller that gives up on the worker
        // gets "connection timeout", whereas this text has to come from the receive itself.
        EXPECT_NE(sync_client_test::text_of(out).find("Timeout"), std::string::npos)
            << "the ZeroMQ client's own text: " << sync_client_test::text_of(out);
        EXPECT_EQ(out.time(), 3000);
        EXPECT_EQ(client.connection_record(0)->state, ConnectionState::DISCONNECTED);

        // Raised before the retry, because the server may still be in its 600 ms hold when the
        // next request arrives, and 300 ms might not outlast the rest of it.
        client.set_call_timeout({2, 0});
        ASSERT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1) << sync_client_test::text_of(out);
        EXPECT_EQ(out.get_int(0), 42);
        EXPECT_EQ(client.connection_record(0)->state, ConnectionState::CONNECTED);
    }
}

namespace {

// Atomic because the handler changes it in the middle of whatever the thread is doing. The handler
// does nothing else, as little more is allowed inside a signal handler.
std::atomic<int> signals_caught{0};

void count_signal(int) { signals_caught.fetch_add(1); }

} // namespace

// A caller that reads a connected server itself waits in the ZeroMQ receive, which a signal
// would break off (poll is never restarted): the signal is taken once the read is done, as
// when the caller sleeps for the worker's answer.
TEST(SyncClientZmq, SignalDuringAReadIsTakenAfterIt)
{
    ZmqServerClient peer;
    peer.server.serve("TEST/DEV/LOC/PROP", value_of(42));
    SyncClient& client = peer.start();
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    ASSERT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1) << sync_client_test::text_of(out);

    struct sigaction action {};
    action.sa_handler = count_signal;   // without SA_RESTART, as Python installs its handlers
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // The old handler is kept and put back right after the signaller has been joined. This comes
    // before the assertions, so a failing one cannot leave the test's handler installed for later
    // tests.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    signals_caught = 0;
    peer.server.set_slow_delay(400ms);
    peer.server.misbehave_next(ZmqRepServer::Misbehaviour::slow);
    // Taken here and not in the lambda, where it would name the signalling thread. pthread_kill
    // then aims at exactly the thread that is reading.
    const pthread_t caller = pthread_self();
    std::thread signaller([&] {
        // The first get was request 1, so request 2 is the slow read. The signal goes out 100 ms
        // after its arrival, well inside the 400 ms delay. If the request never came, no signal
        // would be sent and the count below would fail.
        if (peer.server.wait_for_requests(2, 3s)) {
            std::this_thread::sleep_for(100ms);
            pthread_kill(caller, SIGUSR1);
        }
    });
    const int result = client.get(&address, nullptr, &out, nullptr, 0);
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_EQ(result, 1) << sync_client_test::text_of(out);
    EXPECT_EQ(out.get_int(0), 42);
    // Exactly one: the signal was held back during the read but not lost, and the read still
    // returned its answer.
    EXPECT_EQ(signals_caught.load(), 1);
    EXPECT_EQ(client.connection_record(0)->state, ConnectionState::CONNECTED);
}

// A caller that reads a connected server itself shares the socket with the worker: it waits
// until the worker is done with a request whose caller gave up.
TEST(SyncClientZmq, ReadWaitsForTheWorkerStillBusyWithAnAbandonedWrite)
{
    ZmqServerClient peer;
    // The client needs a clock under the test's control, so it is put into the seams before
    // start() builds the client from them.
    auto clock = std::make_shared<sync_client_test::TestClock>();
    peer.seams.clock = clock;
    peer.server.serve("TEST/DEV/LOC/PROP", value_of(42));
    SyncClient& client = peer.start();
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    ASSERT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1) << sync_client_test::text_of(out);

    // The delay has to outlast the short real pause after which the test's clock lets the caller
    // give up. With 400 ms against 20 ms the write is still unanswered when the set returns -1.
    peer.server.set_slow_delay(400ms);
    peer.server.misbehave_next(ZmqRepServer::Misbehaviour::slow);
    EqData in = value_of(7);
    // The caller gives up only once the worker has sent the write.
    clock->let_time_pass_once_busy([&] { return peer.server.wait_for_requests(2, 10s); });
    EXPECT_EQ(client.set(&address, &in, &out, nullptr, 0), -1);
    EXPECT_EQ(out.error(), connection_timeout);
    ASSERT_EQ(peer.server.replies_sent(), 1u) << "the write is still unanswered";
    // The write's late answer carries 42, the read's own 43: a read that overtook the worker
    // would take the write's.
    peer.server.serve("TEST/DEV/LOC/PROP", value_of(43));

    // The read now has to wait for the worker as long as it takes. With time still passing it
    // could give up before the delayed reply to the write has arrived.
    clock->let_time_pass(false);
    ASSERT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1) << sync_client_test::text_of(out);
    EXPECT_EQ(out.get_int(0), 43);
    EXPECT_EQ(peer.server.requests().size(), 3u);
    // All three requests were answered, the abandoned write included. Its reply was taken off the
    // socket by the worker, so the read could not mistake it for its own.
    EXPECT_EQ(peer.server.replies_sent(), 3u);
    EXPECT_EQ(client.connection_record(0)->state, ConnectionState::CONNECTED);
}

TEST(SyncClientZmq, MalformedRepliesAreReportedAndTheWorkerGoesOn)
{
    for (auto misbehaviour : {ZmqRepServer::Misbehaviour::wrong_version,
                              ZmqRepServer::Misbehaviour::three_frames,
                              ZmqRepServer::Misbehaviour::wrong_type}) {
        ZmqServerClient peer;
        peer.server.serve("TEST/DEV/LOC/PROP", value_of(42));
        SyncClient& client = peer.start();
        peer.server.misbehave_next(misbehaviour);
        EqAdr address("TEST/DEV/LOC/PROP");
        EqData out;
        EXPECT_EQ(client.get(&address, nullptr, &out, nullptr, 0), -1);
        EXPECT_EQ(out.error(), zmq_error) << sync_client_test::text_of(out);
        // After a reply it cannot use, the client drops the connection. The next read connects
        // again and gets 42, since the misbehaviour applies to one reply only.
        EXPECT_EQ(client.connection_record(0)->state, ConnectionState::DISCONNECTED);
        ASSERT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1) << sync_client_test::text_of(out);
        EXPECT_EQ(out.get_int(0), 42);
    }
}

TEST(SyncClientZmq, UnreachablePortGivesUnavailableServer)
{
    // A port of 0 makes the call fail before any exchange, so this test needs no server. The
    // reason must be named in the error text.
    Answer answer(5, "127.0.0.1", 0);   // no port at all
    Seams seams;
    SyncClient client(nullptr, nullptr, answer.info, seams.seam());
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    EXPECT_EQ(client.get(&address, nullptr, &out, nullptr, 0), -1);
    EXPECT_EQ(out.error(), unavailable_server);
    EXPECT_NE(sync_client_test::text_of(out).find("port"), std::string::npos)
        << sync_client_test::text_of(out);
    EXPECT_EQ(client.connection_record(0)->state, ConnectionState::DISCONNECTED);
}

TEST(SyncClientZmq, AliasForALocationSendsItsTarget)
{
    ZmqServerClient peer;
    // The alias entry pairs the location callers use with the channel behind it. A request for
    // TEST/DEV/ALOC/PROP therefore has to arrive as TEST/DEV/@TARGET.CH/PROP, the only address the
    // server has a value for.
    peer.answer->make_alias("ALOC", "TARGET.CH");
    peer.server.serve("TEST/DEV/@TARGET.CH/PROP", value_of(11));
    SyncClient& client = peer.start();

    EqAdr address("TEST/DEV/ALOC/PROP");
    EqData out;
    ASSERT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1) << sync_client_test::text_of(out);
    EXPECT_EQ(out.get_int(0), 11);
    EXPECT_STREQ(address.location(), "ALOC") << "the caller's address stays as it was";

    // A wildcard location is answered empty, without a request.
    EqAdr wildcard("TEST/DEV/AL*/PROP");
    EqData empty;
    ASSERT_EQ(client.get(&wildcard, nullptr, &empty, nullptr, 0), 1);
    EXPECT_EQ(empty.error(), 0);
    EXPECT_EQ(empty.type(), DATA_NULL);
    // The list is compared as a whole: its single entry is the first read, which shows that the
    // wildcard read sent nothing.
    EXPECT_EQ(peer.addresses_sent(), std::vector<std::string>{"TEST/DEV/@TARGET.CH/PROP"});
}

TEST(SyncClientZmq, NamesOfAnAlias)
{
    ZmqServerClient peer;
    peer.answer->make_alias("ALOC", "TARGET.CH");
    SyncClient& client = peer.start();

    // Locations that match the alias location with a property other than "*" list the
    // alias location itself; one that does not match lists nothing; neither asks.
    for (const char* text : {"TEST/DEV/ALOC/X", "TEST/DEV/*/X", "TEST/DEV/AL*/X"}) {
        EqAdr address(text);
        EqData out;
        ASSERT_EQ(client.names(&address, &out), 1) << text;
        ASSERT_EQ(out.type(), DATA_A_USTR) << text;
        EXPECT_EQ(out.length(), 1);
        char* name = nullptr;
        // The outputs start at values the entry does not contain, so the zeros checked below must
        // have been written by get_ustr.
        int i1 = -1;
        float f1 = -1, f2 = -1;
        long time = -1;
        ASSERT_EQ(out.get_ustr(&i1, &f1, &f2, &time, &name, 0), 1);
        EXPECT_STREQ(name, "ALOC");
        EXPECT_EQ(i1, 0);
        EXPECT_EQ(time, 0);
    }
    EqAdr other("TEST/DEV/OTHER/X");
    EqData out;
    ASSERT_EQ(client.names(&other, &out), 1);
    EXPECT_EQ(out.length(), 0);
    EXPECT_TRUE(peer.server.requests().empty());

    // The property "*" lists the target's properties from the server.
    EqAdr properties("TEST/DEV/ALOC/*");
    // The result is not checked, because no value is served for this address. What counts is that
    // the request went out with the target in place of the alias location.
    client.names(&properties, &out);
    EXPECT_EQ(peer.addresses_sent(), std::vector<std::string>{"TEST/DEV/@TARGET.CH/*"});
}

TEST(SyncClientZmq, NamesOfAnAliasWithoutLocation)
{
    ZmqServerClient peer;
    peer.answer->make_alias("null", "");
    SyncClient& client = peer.start();
    EqData out;
    // Without a location of its own the alias takes the caller's: LOC is sent as @LOC, while the
    // wildcard goes out unchanged. Both calls ask the server, unlike those for an alias with a
    // location.
    for (const char* text : {"TEST/DEV/LOC/*", "TEST/DEV/*/*"}) {
        EqAdr address(text);
        client.names(&address, &out);
    }
    EXPECT_EQ(peer.addresses_sent(),
              (std::vector<std::string>{"TEST/DEV/@LOC/*", "TEST/DEV/*/*"}));
}

TEST(SyncClientZmq, DisabledAliasIsLookedUpAgainAndRepeatedOnce)
{
    ZmqServerClient peer;
    peer.answer->make_alias("ALOC", "OLD.CH");
    peer.server.serve("TEST/DEV/@OLD.CH/PROP", value_of(0, alias_disabled));
    peer.server.serve("TEST/DEV/@NEW.CH/PROP", value_of(21));
    // The directory now names another target.
    peer.seams.directory.answer =
        std::make_unique<Answer>(5, "127.0.0.1", peer.server.port(), "ZMQ.TEST.SERVER");
    // The directory's entry must be an alias for the same location, as the new target is read from
    // its channel. The client itself is started with the old entry.
    peer.seams.directory.answer->make_alias("ALOC", "NEW.CH");
    SyncClient& client = peer.start(true);

    EqAdr address("TEST/DEV/ALOC/PROP");
    EqData out;
    ASSERT_EQ(client.get(&address, nullptr, &out, nullptr, 0), 1) << sync_client_test::text_of(out);
    EXPECT_EQ(out.get_int(0), 21);
    // The path of the call is a request to OLD.CH, the disabled answer, one lookup, and then a
    // request to NEW.CH that brings 21. The caller sees only the last answer.
    EXPECT_EQ(peer.seams.directory.count(), 1);
    EXPECT_EQ(peer.addresses_sent(),
              (std::vector<std::string>{"TEST/DEV/@OLD.CH/PROP", "TEST/DEV/@NEW.CH/PROP"}));

    // Still disabled after the lookup: one repeat only, the second answer is returned.
    peer.server.serve("TEST/DEV/@NEW.CH/PROP", value_of(0, alias_disabled));
    // Unlike the client without an alias above, the final result is -1 when the repeat is refused
    // too. This call adds one lookup and two requests to NEW.CH, which makes two lookups and four
    // requests in total.
    EXPECT_EQ(client.get(&address, nullptr, &out, nullptr, 0), -1);
    EXPECT_EQ(out.error(), alias_disabled);
    EXPECT_EQ(peer.seams.directory.count(), 2);
    EXPECT_EQ(peer.server.requests().size(), 4u);
}

TEST(SyncClientZmq, RefreshFillsTheChannelOfAMonitoredMonitorOnly)
{
    ZmqServerClient peer;
    peer.server.serve("TEST/DEV/LOC/PROP", value_of(42));
    SyncClient& client = peer.start();
    peer.seams.now = 4000;

    kavro::Monitor monitor;
    monitor.address = EqAdr("TEST/DEV/LOC/PROP");
    monitor.input = std::make_unique<EqData>(value_of(9));
    monitor.channels.push_back(std::make_unique<kavro::Channel>());
    monitor.channels[0]->data = std::make_unique<EqData>();
    EqAdr address("TEST/DEV/LOC/PROP");

    // Success here means only that there was nothing to do: without an update flag the refresh
    // returns 1 and sends no request.
    EXPECT_EQ(client.refresh(&address, &monitor, 0), 1);
    EXPECT_TRUE(peer.server.requests().empty()) << "a monitor that is not kept current";

    monitor.flags = kavro::Monitor::update_norm;
    ASSERT_EQ(client.refresh(&address, &monitor, 0), 1);
    EXPECT_EQ(monitor.channels[0]->data->get_int(0), 42);
    // This is a copy of the list, so the requests made further down do not change what is checked
    // here.
    auto requests = peer.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].data);
    EXPECT_EQ(requests[0].data->get_int(0), 9) << "the monitor's input is sent";
    EXPECT_EQ(requests[0].header->type, ZmqTransactionType::get);

    peer.server.misbehave_next(ZmqRepServer::Misbehaviour::wrong_version);
    EXPECT_EQ(client.refresh(&address, &monitor, 0), -1);
    // A failed refresh has no output argument, so the error is stored in the channel's data,
    // stamped with the time of the seam's clock.
    EXPECT_EQ(monitor.channels[0]->data->error(), zmq_error);
    EXPECT_EQ(monitor.channels[0]->data->time(), 4000);
    EXPECT_EQ(client.connection_record(0)->state, ConnectionState::DISCONNECTED);

    // A monitored channel keeps its connection on disconnect; an unmonitored one drops it.
    ASSERT_EQ(client.refresh(&address, &monitor, 0), 1);
    EXPECT_EQ(client.disconnect(&address, &monitor, 0), 1);
    EXPECT_EQ(client.connection_record(0)->state, ConnectionState::CONNECTED);
    monitor.flags = 0;
    EXPECT_EQ(client.disconnect(&address, &monitor, 0), 1);
    EXPECT_EQ(client.connection_record(0)->state, ConnectionState::DISCONNECTED);
}

// A reply whose data frame does not decode fails in the frame reader, not with an
// ErrorCode: it is reported as 125 all the same, and the worker serves the next request.
TEST(SyncClientZmq, UndecodableReplyDataIsReportedAsZmqError)
{
    zmq::context_t context;
    zmq::socket_t rep(context, zmq::socket_type::rep);
    // Without this, closing the socket could leave the context waiting for replies that were never
    // delivered, and the test would hang at its end.
    rep.set(zmq::sockopt::linger, 0);
    rep.bind("tcp://127.0.0.1:*");
    const std::string endpoint = rep.get(zmq::sockopt::last_endpoint);
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    // A ZeroMQ socket must not be used by two threads at once. This thread takes it over when it
    // starts, and the test leaves it alone until the join.
    std::thread server([&rep] {
        for (int answered = 0; answered < 2;) {
            zmq_pollitem_t item{static_cast<void*>(rep), 0, ZMQ_POLLIN, 0};
            // Ends the thread when no request comes for 3 s, so a client that fails early cannot
            // block the join below.
            if (zmq_poll(&item, 1, 3000) <= 0)
                return;
            std::vector<zmq::message_t> frames;
            if (!zmq::recv_multipart(rep, std::back_inserter(frames)))
                return;
            std::vector<zmq::message_t> reply;
            // The header frame is a proper one with the expected version and type, so the reply
            // passes those checks and fails only on its data frame.
            reply.push_back(ZmqRepServer::frame_of(
                ZmqRepServer::reply_header(kavro::zmq_message_version, ZmqTransactionType::reply)));
            // The length is given because the text contains zero bytes, at which a plain string
            // would end: 4 bytes and the 15 characters after them make 19.
            reply.emplace_back(std::string("\x07\x00\x00\x00garbage-garbage", 19));
            zmq::send_multipart(rep, reply);
            ++answered;
        }
    });

    Answer answer(5, "127.0.0.1", port);
    SyncClient client(nullptr, nullptr, answer.info);
    EqAdr address("TEST/DEV/LOC/PROP");
    for (int i = 0; i < 2; ++i) {
        EqData out;
        EXPECT_EQ(client.get(&address, nullptr, &out, nullptr, 0), -1);
        EXPECT_EQ(out.error(), zmq_error) << sync_client_test::text_of(out);
        EXPECT_FALSE(sync_client_test::text_of(out).empty());
        // Each failure has to close the connection, so the second round connects anew. That it
        // gets an error of its own shows the worker survived the first.
        EXPECT_EQ(client.connection_record(0)->state, ConnectionState::DISCONNECTED);
    }
    server.join();
}
