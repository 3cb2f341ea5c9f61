// The subscription receiver against real PUB servers, with its clock and its name-service
// lookup replaced by the test.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavro/AsyncReceiver.h"
#include "kavro/Error.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_errors.h"
#include "sync_client_test_support.h"
#include "zmq/zmq_pub_server.h"

namespace {

using kavro::AsyncReceiver;
using kavro::ZmqConnectionInfo;
using kavro_test::ZmqPubServer;
using kavro_test::ZmqServerPair;
using sync_client_test::Answer;
using sync_client_test::Directory;
using sync_client_test::text_of;
using namespace std::chrono_literals;

// The test clock counts in nanoseconds.
constexpr int64_t second = 1'000'000'000;
// What must come comes within this, however loaded the machine (a sanitizer pass beside two
// others on two processors); every wait ends as soon as it came.
constexpr auto patience = 20000ms;

EqData int_value(int value)
{
    EqData data;
    data.set(value);
    return data;
}

// What a subscriber got, in order, with a way to wait for more.
class Inbox {
public:
    // Runs on the receiver thread. The lock is released before the notification, so a woken waiter
    // does not run straight into a held mutex.
    void take(const EqData& data)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(data);
        }
        changed_.notify_all();
    }

    // The callback keeps a bare pointer to this inbox, so an inbox has to be declared before its
    // receiver in a test and is then destroyed after it.
    AsyncReceiver::Callback callback()
    {
        return [this](EqData& data) { take(data); };
    }

    // Waits until a value satisfies want; whether one did.
    bool wait_for(const std::function<bool(const EqData&)>& want, std::chrono::milliseconds timeout = patience)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate looks through everything received so far, so a value that came before the
        // wait began counts as well.
        return changed_.wait_for(lock, timeout, [&] {
            for (const EqData& data : received_) {
                if (want(data))
                    return true;
            }
            return false;
        });
    }

    // Silence reports arrive through the same callback as data, so they are ruled out before the
    // value is compared.
    bool wait_for_value(int value, std::chrono::milliseconds timeout = patience)
    {
        return wait_for([value](const EqData& d) { return d.error() != connection_timeout && d.get_int(0) == value; },
                        timeout);
    }

    bool wait_for_reports(std::size_t count, std::chrono::milliseconds timeout = patience)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate runs with the mutex held, so it must use the variant that does not lock
        // again.
        return changed_.wait_for(lock, timeout, [&] { return reports_locked() >= count; });
    }

    std::size_t reports()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_locked();
    }

    // Returns a copy, so a test can walk through it while the receiver thread goes on adding.
    std::vector<EqData> received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_.size();
    }

private:
    // The caller must hold mutex_. A report is told from data by its error code alone.
    std::size_t reports_locked() const
    {
        std::size_t count = 0;
        for (const EqData& data : received_)
            count += data.error() == connection_timeout ? 1 : 0;
        return count;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EqData> received_;
};

// Describes the connection a name lookup would have produced, with the alias text in place of the
// lookup's own.
ZmqConnectionInfo connection_to(const ZmqServerPair& servers, bool is_alias = false, const std::string& alias = "")
{
    ZmqConnectionInfo info;
    info.host = "127.0.0.1";
    info.port = servers.port();
    info.is_alias = is_alias;
    info.alias = alias;
    return info;
}

// The wait is bounded so that a lost request fails the test instead of hanging it. get() then
// rethrows whatever error the receiver stored for the request.
void ready(std::future<void>& future)
{
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    future.get();
}

// Supplies the servers, the clock and the directory that a receiver under test works with.
// Receivers are locals of the test bodies, so they have stopped before these members, which their
// seams refer to, are destroyed.
class AsyncReceiverTest : public ::testing::Test {
protected:
    // A receiver for address whose clock and lookup belong to the test.
    std::unique_ptr<AsyncReceiver> make_receiver(const std::string& address, const ZmqConnectionInfo& connection)
    {
        AsyncReceiver::Seam seam;
        seam.now = [this] {
            // The exchange makes each arming fail exactly one reading, and a cleared flag tells
            // the test that the failure has happened.
            if (clock_fails.exchange(false))
                throw std::runtime_error("clock failure");
            return kavro::Timestamp::from_nanoseconds(clock.load());
        };
        seam.lookup = [this](EqAdr* adr, ENSinfo* answer) { return directory.lookup(adr, answer); };
        return std::make_unique<AsyncReceiver>(EqAdr(address), ens, connection, seam);
    }

    // Returns only when the receiver has carried out the request, so what a test does next meets a
    // subscription already in the receiver's list.
    void subscribe(AsyncReceiver& receiver, const std::string& address, Inbox& inbox)
    {
        std::future<void> done = receiver.push_request(EqAdr(address), inbox.callback());
        ready(done);
    }

    // Moves the clock past the silence limit and waits for the report it brings.
    void advance_past_silence(Inbox& inbox)
    {
        // The count is taken before the clock moves; taken afterwards, it might already include
        // the new report and the wait would ask for one too many.
        const std::size_t before = inbox.reports();
        // One nanosecond more than 60 s, because the limit itself does not yet count as silence.
        clock += 60 * second + 1;
        ASSERT_TRUE(inbox.wait_for_reports(before + 1)) << "no silence report";
    }

    // Stops the streams and lets what is on its way arrive (the subscriber hears nothing
    // for a while), so that from here on the clock alone decides about reports.
    void quiet(ZmqPubServer& publisher, Inbox& inbox)
    {
        publisher.silence();
        // Waiting for rounds of the publisher makes sure that it has acted on the silence request
        // before the inbox is watched.
        ASSERT_TRUE(publisher.wait_rounds(2, patience));
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::size_t seen = inbox.size();
        while (std::chrono::steady_clock::now() < deadline) {
            // An inbox that has not grown for 300 ms is taken as drained. Data arriving after the
            // clock was moved would count as a sign of life and upset the reports.
            std::this_thread::sleep_for(300ms);
            const std::size_t now_seen = inbox.size();
            if (now_seen == seen)
                break;
            seen = now_seen;
        }
    }

    // The report's callbacks run before the lookup, so the count may lag behind them.
    bool wait_for_lookups(int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (directory.count() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        // Compared for equality, so one lookup too many fails as well. With a count of 0 the loop
        // does not wait at all.
        return directory.count() == count;
    }

    // The answer of the lookup seam: a ZeroMQ server at servers.
    void directory_answers(const ZmqServerPair& servers)
    {
        // The lookup runs on the receiver thread, so the answer is replaced under the directory's
        // mutex.
        std::lock_guard<std::mutex> lock(directory.mutex);
        directory.answer = std::make_unique<Answer>(5, "127.0.0.1", servers.port());
    }

    ZmqServerPair servers;
    eq_ens ens;
    // Stands still unless a test moves it, so real time spent waiting cannot cause a silence
    // report. It is atomic because the receiver thread reads it.
    std::atomic<int64_t> clock{1'700'000'000 * second};
    std::atomic<bool> clock_fails{false};
    Directory directory;
};

// --- Topics and delivery ----------------------------------------------------------------

TEST(AsyncReceiverTopic, IsTheFourNamesJoinedBySlashesAndOneZeroByte)
{
    const std::string topic = AsyncReceiver::topic_of(EqAdr("F/D/L/P"));
    EXPECT_EQ(topic, std::string("F/D/L/P") + '\0');
    // Seven characters of names and the zero byte. ZeroMQ matches subscriptions by prefix, and the
    // zero byte keeps F/D/L/P from matching F/D/L/PX.
    EXPECT_EQ(topic.size(), 8u);
    // Protocol, host and port are not part of the topic.
    EXPECT_EQ(AsyncReceiver::topic_of(EqAdr("kavrozmq://somehost:5555/FAC/DEV/LOC/PROP")),
              std::string("FAC/DEV/LOC/PROP") + '\0');
}

TEST_F(AsyncReceiverTest, SubscribersGetTheirPublishedValuesAndNothingElse)
{
    // With heartbeats on, the loops below also show that none of them is handed to a subscriber.
    servers.pub->set_heartbeats(true);
    Inbox p, q;
    auto receiver = make_receiver("kavrozmq://127.0.0.1/F/D/L/P", connection_to(servers));
    subscribe(*receiver, "F/D/L/P", p);
    subscribe(*receiver, "F/D/L/Q", q);

    EqData value = int_value(42);
    // The event id is set to see that it travels with the value.
    value.set_event_id(kavro::EventId(1234));
    servers.pub->stream("F/D/L/P", value);
    servers.pub->stream("F/D/L/Q", int_value(43));
    servers.pub->stream("F/D/L/PX", int_value(666));  // begins with P's name, but not with its topic
    ASSERT_TRUE(p.wait_for_value(42));
    ASSERT_TRUE(q.wait_for_value(43));
    // Ten more rounds give a wrongly delivered value the time to turn up before the inboxes are
    // checked.
    ASSERT_TRUE(servers.pub->wait_rounds(10, patience));

    for (const EqData& data : p.received()) {
        EXPECT_EQ(data.error(), 0);
        EXPECT_EQ(data.get_int(0), 42);
        EXPECT_EQ(data.get_event_id().value(), 1234);
    }
    for (const EqData& data : q.received())
        EXPECT_EQ(data.get_int(0), 43);
}

// Callbacks run on the receiver thread, so they see its name and signal mask.
TEST_F(AsyncReceiverTest, CallbacksRunOnTheNamedThreadWithTheClientSignalsBlocked)
{
    std::mutex mutex;
    std::string name;
    std::vector<int> unblocked;
    Inbox inbox;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers));
    // The callback only records what it sees; the expectations are checked on the test's own
    // thread.
    std::future<void> done = receiver->push_request(EqAdr("F/D/L/Q"), [&](EqData& data) {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        sigset_t mask;
        // With a null new set the call changes nothing and just reads the current mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        {
            std::lock_guard<std::mutex> lock(mutex);
            name = buffer;
            // The stream repeats its value, so the callback runs many times and each run starts
            // its list afresh.
            unblocked.clear();
            for (int signal_number : {SIGALRM, SIGINT, SIGPIPE, SIGTERM, SIGURG, SIGUSR1, SIGUSR2}) {
                if (sigismember(&mask, signal_number) != 1)
                    unblocked.push_back(signal_number);
            }
        }
        inbox.take(data);
    });
    ready(done);
    servers.pub->stream("F/D/L/Q", int_value(3));
    ASSERT_TRUE(inbox.wait_for_value(3));
    // The stream is still running, so a callback may be writing these variables while they are
    // read.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(name, "clnt_recv");
    EXPECT_TRUE(unblocked.empty());
}

TEST_F(AsyncReceiverTest, TheFirstCallbackOfATopicStaysAndUnsubscribingStopsIt)
{
    Inbox first, second_subscriber, third;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers));
    subscribe(*receiver, "F/D/L/P", first);
    // The second request succeeds, yet its callback is not used: the inbox is still empty at the
    // end.
    subscribe(*receiver, "F/D/L/P", second_subscriber);
    servers.pub->stream("F/D/L/P", int_value(1));
    ASSERT_TRUE(first.wait_for_value(1));

    // A null callback asks for removal.
    std::future<void> removed = receiver->push_request(EqAdr("F/D/L/P"), nullptr);
    ready(removed);
    // Counted after the removal is confirmed, so any later growth is a delivery that should not
    // have happened.
    const std::size_t delivered = first.size();
    // The publisher keeps sending throughout, so an unchanged count means the subscription is gone
    // and not that there was nothing to receive.
    ASSERT_TRUE(servers.pub->wait_rounds(10, patience));
    EXPECT_EQ(first.size(), delivered);
    EXPECT_EQ(second_subscriber.size(), 0u);

    // Removing what is not there changes nothing and is no error.
    std::future<void> again = receiver->push_request(EqAdr("F/D/L/P"), nullptr);
    ready(again);
    std::future<void> never = receiver->push_request(EqAdr("X/Y/Z/W"), nullptr);
    ready(never);

    // And the topic can be subscribed anew.
    subscribe(*receiver, "F/D/L/P", third);
    // The stream still carries 1, so the new subscriber needs no new value to be published.
    ASSERT_TRUE(third.wait_for_value(1));
}

TEST_F(AsyncReceiverTest, AFailedSubscriptionReachesTheRequesterThroughItsFuture)
{
    Inbox inbox;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers));
    EqAdr reserved("F/D/L/P");
    // This facility gives the address a topic of the form kept for heartbeats, which a subscriber
    // may not take.
    reserved.set_facility("* F");
    std::future<void> refused = receiver->push_request(reserved, inbox.callback());
    // Waits by hand instead of through ready(), which would rethrow the error outside the try
    // block.
    ASSERT_EQ(refused.wait_for(patience), std::future_status::ready);
    try {
        refused.get();
        ADD_FAILURE() << "subscribing a heartbeat topic succeeded";
    } catch (const kavro::ErrorCode& error) {
        // The error code crosses threads inside the future, so the requester catches the same
        // exception type it would get from a direct call.
        EXPECT_EQ(error.get_error_code(), illegal_parameter);
    }
    // The list stayed unchanged: removing the address is a no-op, not an error.
    std::future<void> removed = receiver->push_request(reserved, nullptr);
    ready(removed);
}

// Data sent under the alias text reaches the subscriber of the caller's address, marked
// 1008; it is no proof of life, so the silence reports go on.
TEST_F(AsyncReceiverTest, OnAnAliasConnectionDataArrivesUnderTheAliasTopicMarkedDisabled)
{
    Inbox inbox;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers, true, "ALIAS"));
    subscribe(*receiver, "F/D/L/P", inbox);
    // On an alias connection the value under the alias name must arrive, while 666 under the
    // caller's own name must not, though both are streamed.
    servers.pub->stream("ALIAS/D/L/P", int_value(42));
    servers.pub->stream("F/D/L/P", int_value(666));
    ASSERT_TRUE(inbox.wait_for_value(42));

    // The stream is not stopped first: a report has to come although values keep arriving.
    advance_past_silence(inbox);
    for (const EqData& data : inbox.received()) {
        // Reports carry no value, so only the data is checked for the mark and the 42.
        if (data.error() == connection_timeout)
            continue;
        EXPECT_EQ(data.error(), alias_disabled);
        EXPECT_EQ(data.get_int(0), 42);
    }
}

// --- Failures that must not end the thread ----------------------------------------------

// A malformed message whose leftover frames look like a good message must not deliver them.
TEST_F(AsyncReceiverTest, MalformedMessagesAreDroppedWholeAndLaterMessagesArrive)
{
    Inbox inbox;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers));
    subscribe(*receiver, "F/D/L/P", inbox);
    servers.pub->stream("F/D/L/P", int_value(1));
    // A PUB server drops what nobody has subscribed to yet. Receiving 1 proves that the
    // subscription is in place before the messages below are sent once each.
    ASSERT_TRUE(inbox.wait_for_value(1));
    servers.pub->silence();

    const std::string t = ZmqPubServer::topic_frame("F/D/L/P");
    const std::string publish = ZmqPubServer::header_frame(kavro::ZmqTransactionType::publish);
    const std::string reply = ZmqPubServer::header_frame(kavro::ZmqTransactionType::reply);
    const std::string smuggled = ZmqPubServer::data_frame(int_value(666));
    // The messages break at different frames: a missing header, a header of the wrong type, an
    // unreadable header, unreadable data and a foreign topic. All but the first go on with the
    // frames of a complete message carrying 666, which a receiver that gave up midway would read
    // as the next message.
    for (const ZmqPubServer::Frames& frames : std::vector<ZmqPubServer::Frames>{
             {t},
             {t, reply, t, publish, smuggled},
             {t, "junk", t, publish, smuggled},
             {t, publish, "junk", t, publish, smuggled},
             {"* x", t, publish, smuggled},
         })
        servers.pub->send_once(frames);
    // Sent last, so once 2 arrives the malformed messages before it have been dealt with.
    servers.pub->send_once(ZmqPubServer::data_message("F/D/L/P", int_value(2)));

    ASSERT_TRUE(inbox.wait_for_value(2));
    for (const EqData& data : inbox.received())
        EXPECT_NE(data.get_int(0), 666);
}

TEST_F(AsyncReceiverTest, ThrowingCallbacksDoNotEndTheThread)
{
    std::atomic<int> calls{0};
    Inbox other;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers));
    std::future<void> done = receiver->push_request(EqAdr("F/D/L/P"), [&calls](EqData&) {
        // Odd calls throw a standard exception and even calls throw an int, so handling only
        // std::exception would not be enough.
        if (++calls % 2 == 1)
            throw std::runtime_error("subscriber failure");
        throw 17;  // not even a std::exception
    });
    ready(done);
    subscribe(*receiver, "F/D/L/Q", other);
    servers.pub->stream("F/D/L/P", int_value(1));
    servers.pub->stream("F/D/L/Q", int_value(2));

    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (calls < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Four calls mean that each kind of throw has happened twice and the thread has gone on after
    // it.
    EXPECT_GE(calls.load(), 4);
    ASSERT_TRUE(other.wait_for_value(2));
    // The other inbox must be drained first, so that the report awaited next depends on the clock
    // alone.
    quiet(*servers.pub, other);

    // The thread still takes requests, and a throwing callback does not stop a silence
    // report from reaching the others.
    advance_past_silence(other);
    std::future<void> removed = receiver->push_request(EqAdr("F/D/L/P"), nullptr);
    ready(removed);
}

TEST_F(AsyncReceiverTest, AFailingPassIsTriedAgain)
{
    Inbox inbox;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers));
    subscribe(*receiver, "F/D/L/P", inbox);
    servers.pub->stream("F/D/L/P", int_value(1));
    ASSERT_TRUE(inbox.wait_for_value(1));

    // The next clock reading on the receiver thread throws, in the middle of one of its passes.
    clock_fails = true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The flag clears itself when the failure strikes, so this waits until the failing pass has
    // really happened.
    while (clock_fails && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(clock_fails.load());

    // A new value shows that messages still get through, and the report after it shows that the
    // silence check works again too.
    servers.pub->stream("F/D/L/P", int_value(2));
    EXPECT_TRUE(inbox.wait_for_value(2));
    quiet(*servers.pub, inbox);
    advance_past_silence(inbox);
}

// --- Silence ----------------------------------------------------------------------------

// Heartbeats do not count as data; a report carries 117 and its text, comes once per
// 60 s, and the fourth in a row looks the address up again.
TEST_F(AsyncReceiverTest, SilenceIsReportedEverySixtySecondsAndTheFourthReportLooksUpAgain)
{
    // The directory gives the server already in use, so the lookup after the fourth report finds
    // nothing to change.
    directory_answers(servers);
    servers.pub->set_heartbeats(true);
    Inbox inbox;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers));
    subscribe(*receiver, "F/D/L/P", inbox);
    // Lets some heartbeats go out before the clock moves, so they have had their chance to count
    // as data.
    ASSERT_TRUE(servers.pub->wait_rounds(5, patience));

    clock += 60 * second;  // exactly the limit is not more than it
    // A report sent too early would have time to arrive during these rounds.
    ASSERT_TRUE(servers.pub->wait_rounds(15, patience));
    EXPECT_EQ(inbox.reports(), 0u);

    clock += 1;
    ASSERT_TRUE(inbox.wait_for_reports(1));
    const EqData report = inbox.received().back();
    EXPECT_EQ(report.error(), connection_timeout);
    EXPECT_EQ(text_of(report), "connection timeout");
    // The clock has not moved since the report, so more rounds must not bring a second one.
    ASSERT_TRUE(servers.pub->wait_rounds(15, patience));
    EXPECT_EQ(inbox.reports(), 1u) << "the report restarts the 60 s";

    advance_past_silence(inbox);
    advance_past_silence(inbox);
    // These were the second and third reports, and neither may cause a lookup.
    EXPECT_EQ(directory.count(), 0);
    advance_past_silence(inbox);
    EXPECT_TRUE(wait_for_lookups(1));
    EXPECT_EQ(directory.last_address, "F/D/L/P");

    // The same host and port: the connection stays, and so does the subscription.
    servers.pub->stream("F/D/L/P", int_value(5));
    EXPECT_TRUE(inbox.wait_for_value(5));
}

TEST_F(AsyncReceiverTest, AfterFourReportsTheReceiverFollowsThePublisherToItsNewPort)
{
    ZmqServerPair moved;
    directory_answers(moved);
    Inbox inbox;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers));
    subscribe(*receiver, "F/D/L/P", inbox);
    // The new publisher streams from the start, so receiving 7 depends only on the receiver having
    // moved to it.
    moved.pub->stream("F/D/L/P", int_value(7));

    // Data in between starts the count again.
    for (int i = 0; i < 3; ++i)
        advance_past_silence(inbox);
    // Data breaks the row of reports. Without that, the first of the next three would be the
    // fourth and would start a lookup.
    servers.pub->stream("F/D/L/P", int_value(1));
    ASSERT_TRUE(inbox.wait_for_value(1));
    quiet(*servers.pub, inbox);
    for (int i = 0; i < 3; ++i)
        advance_past_silence(inbox);
    // Six reports have come by now, but no more than three in a row.
    EXPECT_EQ(directory.count(), 0);
    // This wait is meant to run out, hence the short limit in place of the usual patience.
    EXPECT_FALSE(inbox.wait_for_value(7, 300ms));

    // The fourth report in a row, which triggers the lookup that leads to the moved server.
    advance_past_silence(inbox);
    EXPECT_TRUE(wait_for_lookups(1));
    EXPECT_TRUE(inbox.wait_for_value(7));
}

// Topics change form with the alias: the new publisher is subscribed under the new form.
TEST_F(AsyncReceiverTest, AnAliasChangeAtReResolutionMovesTheTopicsToTheNewForm)
{
    // One change of topic form: how the receiver starts out, what the lookup answers, and the
    // topic and error mark expected afterwards.
    struct Case {
        bool was_alias;
        const char* new_alias;  // null: the new answer is no alias
        const char* new_topic;
        int error;
    };
    // The cases are a plain address becoming an alias, an alias becoming plain, and one alias
    // giving way to another.
    for (const Case& c : {Case{false, "NEWALIAS", "NEWALIAS/D/L/P", alias_disabled},
                          Case{true, nullptr, "F/D/L/P", 0},
                          Case{true, "OTHER", "OTHER/D/L/P", alias_disabled}}) {
        SCOPED_TRACE(c.new_topic);
        ZmqServerPair moved;
        directory_answers(moved);
        {
            std::lock_guard<std::mutex> lock(directory.mutex);
            // The directory belongs to the fixture and is shared by the cases, so its count starts
            // again for each.
            directory.lookups = 0;
            if (c.new_alias != nullptr)
                directory.answer->make_alias("LOC", c.new_alias);
        }
        Inbox inbox;
        auto receiver = make_receiver("F/D/L/P", connection_to(servers, c.was_alias, "ALIAS"));
        subscribe(*receiver, "F/D/L/P", inbox);
        // All four forms are streamed at once and only the expected one carries 8, so a topic left
        // subscribed in its old form would show up as 666.
        for (const char* topic : {"F/D/L/P", "ALIAS/D/L/P", "NEWALIAS/D/L/P", "OTHER/D/L/P"})
            moved.pub->stream(topic, int_value(std::string(topic) == c.new_topic ? 8 : 666));
        // Four reports in a row bring the lookup, since the old server sends no data in between.
        for (int i = 0; i < 4; ++i)
            advance_past_silence(inbox);
        EXPECT_TRUE(wait_for_lookups(1));
        ASSERT_TRUE(inbox.wait_for_value(8));
        // Reports are among the received entries too, and they carry their own error code rather
        // than the one expected here.
        for (const EqData& data : inbox.received()) {
            if (data.error() != connection_timeout) {
                EXPECT_EQ(data.error(), c.error);
                EXPECT_EQ(data.get_int(0), 8);
            }
        }
    }
}

TEST_F(AsyncReceiverTest, AnAddressWithItsOwnHostOrAFailedLookupKeepsTheConnection)
{
    // An address that names its host is not looked up at all. One that does not is looked up after
    // every fourth report, so eight reports give two lookups even though both fail.
    struct Case {
        const char* address;
        bool lookup_fails;
        int lookups;
    };
    for (const Case& c : {Case{"kavrozmq://127.0.0.1/F/D/L/P", false, 0}, Case{"F/D/L/P", true, 2}}) {
        SCOPED_TRACE(c.address);
        ZmqServerPair moved;
        directory_answers(moved);
        {
            std::lock_guard<std::mutex> lock(directory.mutex);
            directory.fails = c.lookup_fails;
            directory.lookups = 0;
        }
        Inbox inbox;
        auto receiver = make_receiver(c.address, connection_to(servers));
        subscribe(*receiver, "F/D/L/P", inbox);
        // The moved server offers 666, which would give away a receiver that had switched.
        moved.pub->stream("F/D/L/P", int_value(666));
        for (int i = 0; i < 8; ++i)
            advance_past_silence(inbox);
        EXPECT_TRUE(wait_for_lookups(c.lookups));
        servers.pub->stream("F/D/L/P", int_value(1));
        EXPECT_TRUE(inbox.wait_for_value(1));
        // The old server's value has already arrived, so this short wait only has to rule out a
        // second source.
        EXPECT_FALSE(inbox.wait_for_value(666, 200ms));
        // Checked again at the end, because with an expected count of 0 the earlier wait returns
        // at once and could miss a late lookup.
        EXPECT_EQ(directory.count(), c.lookups);
        // The server outlives this round. A stream left running would reach the next round's
        // receiver and break its row of reports.
        quiet(*servers.pub, inbox);
    }
}

// --- Shut-down --------------------------------------------------------------------------

TEST_F(AsyncReceiverTest, ShutDownWithActiveSubscriptionsIsPromptAndBreaksQueuedRequests)
{
    Inbox p, q;
    auto receiver = make_receiver("F/D/L/P", connection_to(servers));
    subscribe(*receiver, "F/D/L/P", p);
    subscribe(*receiver, "F/D/L/Q", q);
    servers.pub->stream("F/D/L/P", int_value(1));
    servers.pub->stream("F/D/L/Q", int_value(2));
    ASSERT_TRUE(p.wait_for_value(1));

    std::vector<std::future<void>> queued;
    // Fifty requests are pushed without waiting, so that some are still queued when the receiver
    // is destroyed.
    for (int i = 0; i < 50; ++i)
        queued.push_back(receiver->push_request(EqAdr("F/D/L/R" + std::to_string(i)), p.callback()));

    const auto start = std::chrono::steady_clock::now();
    // Destroying the receiver has to end its thread, and the time for that is measured with both
    // streams active.
    receiver.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);

    int broken = 0;
    for (std::future<void>& future : queued) {
        // A zero wait: after the destructor each future must already be settled, or a requester
        // could wait for ever.
        ASSERT_EQ(future.wait_for(0ms), std::future_status::ready);
        try {
            // A request carried out before the stop returns normally, and one still queued throws
            // broken_promise. Any other exception type would escape and fail the test.
            future.get();
        } catch (const std::future_error& error) {
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
            ++broken;
        }
    }
    // If all fifty had been carried out in time, the test would have shown nothing about queued
    // requests.
    EXPECT_GT(broken, 0);
}

TEST_F(AsyncReceiverTest, AReceiverThatCannotConnectStillReportsAndStopsPromptly)
{
    ZmqConnectionInfo nowhere;
    nowhere.host = "";  // refused by connect: the receiver stays unconnected
    nowhere.port = servers.port();
    Inbox inbox;
    auto receiver = make_receiver("kavrozmq://127.0.0.1/F/D/L/P", nowhere);
    // The request is accepted without a connection, since subscribe() would fail the test if the
    // future held an error.
    subscribe(*receiver, "F/D/L/P", inbox);
    // The report depends on the clock and not on a connection, so subscribers hear of the silence
    // even here.
    advance_past_silence(inbox);
    const auto start = std::chrono::steady_clock::now();
    receiver.reset();
    // Having no connection must not make the receiver slower to stop than a connected one: the
    // same limit applies.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

} // namespace
