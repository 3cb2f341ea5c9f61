// Subscriptions through the resolver against an in-process ZeroMQ server (REP on a port the
// system picks, PUB one above), their refusals, and the shut-down with subscriptions and
// monitors still active.

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/Error.h"
#include "kavro/Monitor.h"
#include "kavro/Resolver.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_errors.h"
#include "resolver_test_support.h"
#include "zmq/zmq_pub_server.h"

namespace {

using kavro::ErrorCode;
using kavro::Resolver;
using kavro_test::ZmqServerPair;
using resolver_test::iiii;
using resolver_test::ManualClock;
using resolver_test::threads_named;
using resolver_test::value_of;
using resolver_test::wait_until;
using namespace std::chrono_literals;

// Each test drives a resolver against servers in its own process and checks what reaches an inbox.
// The fixture owns the servers, the directory object, a hand-moved clock, the inboxes and the
// resolver; an inbox callback stores incoming data under a lock while the test thread waits on it.
// Where a test claims that nothing arrives, it first lets the publisher finish several rounds,
// because an empty or unchanged inbox proves nothing before then. Thread counts by name show
// whether receivers are shared, never started or gone again.
constexpr auto patience = 5000ms;

// What a subscriber got, in order.
class Inbox {
public:
    // The returned function captures this, so the inbox must stay alive and in place for as long
    // as a receiver may call it.
    std::function<void(EqData&)> callback()
    {
        return [this](EqData& data) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(data);
            changed_.notify_all();
        };
    }

    // Each wake scans everything received so far, so data that arrived before the call counts too,
    // and an earlier match counts again. The predicate runs with mutex_ held and must not call
    // back into the inbox, which would lock the same mutex twice. Gives false once patience runs
    // out.
    bool wait_for(const std::function<bool(const EqData&)>& want)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, patience, [&] {
            for (const EqData& data : received_) {
                if (want(data))
                    return true;
            }
            return false;
        });
    }

    bool wait_for_value(int value)
    {
        // The error check keeps a report that carries an error from passing as the value when its
        // integer happens to match.
        return wait_for([value](const EqData& d) { return d.error() == 0 && d.get_int(0) == value; });
    }

    // Hands out a copy, so a test can loop over it while the receiver goes on appending.
    std::vector<EqData> received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<EqData> received_;
};

// The bounded wait comes first because get() alone would block for ever on a future that is never
// settled. get() then rethrows a stored exception into the test and uses the future up.
void ready(std::future<void>& future)
{
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    future.get();
}

// Runs call and gives the code and message of the ErrorCode it throws (0 when none).
std::pair<int, std::string> thrown_by(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ErrorCode& e) {
        return {e.get_error_code(), e.what()};
    }
    // A call that throws nothing matches no row of the refusal table, since each row expects a
    // message that is not empty.
    return {0, ""};
}

// Members are built in the order they are declared and destroyed in reverse. The resolver comes
// last because it takes the address of ens and a function reading clock, so both must exist before
// it and outlast it.
class ResolverSubscriptions : public ::testing::Test {
protected:
    ResolverSubscriptions() : resolver(std::make_unique<Resolver>(&ens, clock.function())) {}

    std::string text(const std::string& names) const
    {
        return "kavrozmq://127.0.0.1:" + std::to_string(servers.port()) + "/" + names;
    }

    void subscribe(const std::string& names, Inbox& inbox)
    {
        EqAdr address(text(names));
        std::future<void> done = resolver->subscribe(address, inbox.callback());
        ready(done);
    }

    ZmqServerPair servers;
    eq_ens ens;
    ManualClock clock;
    // Subscribers outlive the resolver, whose receivers call them until it has gone.
    Inbox inbox, second;
    // The process-wide client state runs a resolver of its own.
    static int client_threads()
    {
        return threads_named("clnt_recv") + threads_named("clnt_upd") + threads_named("clnt_updsl") +
               threads_named("clnt_dev");
    }
    // Counted before the resolver, declared next, starts its threads; the shut-down test expects
    // to return to exactly this number.
    const int threads_before = client_threads();
    std::unique_ptr<Resolver> resolver;
};

TEST_F(ResolverSubscriptions, PublishedValuesReachTheCallbackAndHeartbeatsDoNot)
{
    servers.pub->set_heartbeats(true, 5);
    subscribe("F/D/L/P", inbox);
    servers.pub->stream("F/D/L/P", value_of(7));
    // A second property is published so that a value delivered to the wrong subscription would
    // show up as an 8 in the loop below.
    servers.pub->stream("F/D/L/OTHER", value_of(8));
    ASSERT_TRUE(inbox.wait_for_value(7));
    // Gives heartbeats and the other property three rounds in which to arrive wrongly; without it
    // the loop could pass just because only the 7 had come so far.
    ASSERT_TRUE(servers.pub->wait_rounds(3, patience));
    for (const EqData& data : inbox.received()) {
        EXPECT_EQ(data.error(), 0);
        EXPECT_EQ(data.get_int(0), 7);
    }

    // Unsubscribed, nothing more arrives.
    EqAdr address(text("F/D/L/P"));
    std::future<void> gone = resolver->unsubscribe(address);
    ready(gone);
    ASSERT_TRUE(servers.pub->wait_rounds(3, patience));
    // The count is taken three rounds after unsubscribing, so a value already on its way is
    // included; only the next three rounds must add nothing.
    const std::size_t seen = inbox.received().size();
    ASSERT_TRUE(servers.pub->wait_rounds(3, patience));
    EXPECT_EQ(inbox.received().size(), seen);
}

TEST_F(ResolverSubscriptions, PropertiesOfOneServerShareOneReceiver)
{
    Inbox& first = inbox;
    subscribe("F/D/L/P", first);
    subscribe("G/E/M/Q", second);
    servers.pub->stream("F/D/L/P", value_of(1));
    servers.pub->stream("G/E/M/Q", value_of(2));
    ASSERT_TRUE(first.wait_for_value(1));
    ASSERT_TRUE(second.wait_for_value(2));
    EXPECT_EQ(threads_named("clnt_recv"), 1);
    for (const EqData& data : second.received())
        EXPECT_EQ(data.get_int(0), 2);
}

TEST_F(ResolverSubscriptions, SilenceOnTheResolversClockIsReportedAs117)
{
    subscribe("F/D/L/P", inbox);
    servers.pub->set_heartbeats(true);
    // Only the manual clock jumps, so the test sees a timeout of the resolver's clock without
    // waiting a real minute.
    clock.advance_seconds(61);
    ASSERT_TRUE(inbox.wait_for([](const EqData& d) { return d.error() == connection_timeout; }));
    // No value is streamed in this test, so the timeout report must be the first thing in the
    // inbox.
    const EqData report = inbox.received().front();
    EXPECT_EQ(report.get_string(), "connection timeout");
}

TEST_F(ResolverSubscriptions, RefusalsAreThrownWithTheirCodeAndText)
{
    const auto subscribing = [&](const std::string& address_text, bool with_callback = true) {
        return thrown_by([&] {
            EqAdr address(address_text);
            resolver->subscribe(address, with_callback ? inbox.callback() : std::function<void(EqData&)>());
        });
    };
    const auto unsubscribing = [&](const std::string& address_text) {
        return thrown_by([&] {
            EqAdr address(address_text);
            resolver->unsubscribe(address);
        });
    };
    const std::string invalid = text("F@/D/L/P");
    // Well formed but without a port, so it fails at resolving and gives another code than the
    // malformed name above.
    const std::string unresolvable = "kavrozmq://127.0.0.1/F/D/L/P";
    // The calls run while this table is being filled, so all of them are over before the first
    // comparison. Expected texts go through show_adr() because the messages quote the address in
    // that form, not as it was typed.
    const struct {
        std::pair<int, std::string> got;
        int code;
        std::string message;
    } cases[] = {
        {subscribing("vask:/CTX/D/L/P"), not_implemented, "Subscriptions not implemented for VASK"},
        {subscribing("epics://ioc.example/REC"), not_implemented, "Subscriptions not implemented for EPICS"},
        {subscribing(text("F/D/L/P"), false), no_subscription,
         "Cannot establish subscription without a callback function"},
        {subscribing(invalid), illegal_address, "Cannot subscribe to invalid address '" + EqAdr(invalid).show_adr() + "'"},
        {subscribing(text("F/D/*/P")), no_ens_entry,
         "Cannot resolve address '" + EqAdr(text("F/D/*/P")).show_adr() + "'"},
        {subscribing(unresolvable), no_ens_entry, "Cannot resolve address '" + EqAdr(unresolvable).show_adr() + "'"},
        {unsubscribing(text("F/D/L/P")), no_subscription,
         "Cannot unsubscribe from '" + EqAdr(text("F/D/L/P")).show_adr() + "': No subscription exists"},
        {unsubscribing(invalid), illegal_address,
         "Cannot unsubscribe from invalid address '" + EqAdr(invalid).show_adr() + "'"},
        {unsubscribing(unresolvable), no_ens_entry,
         "Cannot resolve address '" + EqAdr(unresolvable).show_adr() + "': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.got.first, c.code);
        EXPECT_EQ(c.got.second, c.message);
    }
    // A refused call must not leave a receiver thread behind.
    EXPECT_EQ(threads_named("clnt_recv"), 0);
}

TEST_F(ResolverSubscriptions, UnsubscribingAVaskAddressClearsItsMonitorEvenPinned)
{
    EqAdr address("vask:/CTX/D/L/P");
    EqData in, out;
    // The result is ignored because only the monitor this call creates matters. INT_MIN | 1 sets
    // the top bit and the lowest bit of the mode, and the monitor comes out pinned.
    resolver->get_monitor(address, in, out, INT_MIN | 1, 1.0f, nullptr, nullptr);
    kavro::Monitor* monitor = address.cached_monitor();
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(monitor->pinned);

    // A fresh address object has no cached monitor, so the resolver has to find the existing one
    // from the names.
    EqAdr same("vask:/CTX/D/L/P");
    std::future<void> done = resolver->unsubscribe(same);
    // A zero wait demands that the future is already settled when unsubscribe returns.
    ASSERT_EQ(done.wait_for(0ms), std::future_status::ready);
    done.get();
    // The monitor's fields are shared with the update threads and are read under its own lock.
    std::lock_guard<kavro::Monitor> lock(*monitor);
    EXPECT_FALSE(monitor->pinned);
    EXPECT_EQ(monitor->flags, 0u);
    EXPECT_EQ(monitor->data, nullptr);
}

TEST_F(ResolverSubscriptions, AFullDisconnectLetsARunningCallbackReadThroughTheResolver)
{
    servers.rep->serve(EqAdr(text("F/D/L/M")).show_adr(), value_of(9));
    std::atomic<bool> entered{false};
    std::atomic<int> result{-100};
    std::atomic<int> value{0};
    const auto callback = [&](EqData&) {
        // The publisher may deliver the value again; only the first run does the read, later ones
        // return at once.
        if (entered.exchange(true))
            return;
        // Long enough for the disconnect to be under way when the read starts.
        std::this_thread::sleep_for(300ms);
        EqAdr address(text("F/D/L/M"));
        EqData in, out;
        result = resolver->get(address, in, out);
        value = out.get_int(0);
    };
    EqAdr address(text("F/D/L/P"));
    std::future<void> subscribed = resolver->subscribe(address, callback);
    ready(subscribed);
    servers.pub->stream("F/D/L/P", value_of(1));
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));

    // The disconnect runs in a second thread so that this one can give up after patience if it
    // never returns.
    std::future<void> disconnected = std::async(std::launch::async, [this] { resolver->disconnect(false); });
    if (disconnected.wait_for(patience) != std::future_status::ready) {
        // The two threads wait for each other for ever: nothing could end the test cleanly.
        std::fprintf(stderr, "the full disconnect and the subscription callback wait for each other\n");
        // Leaves without running destructors: that of the std::async future would itself wait for
        // the stuck disconnect.
        std::_Exit(1);
    }
    // result starts at -100, so a 0 here shows that the read had run and succeeded by the time the
    // disconnect returned.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(value, 9);
    EXPECT_TRUE(wait_until([] { return threads_named("clnt_recv") == 0; }, 1000ms));
}

TEST_F(ResolverSubscriptions, ShutDownWithActiveSubscriptionsAndMonitorsIsPrompt)
{
    subscribe("F/D/L/P", inbox);
    servers.pub->stream("F/D/L/P", value_of(3));
    ASSERT_TRUE(inbox.wait_for_value(3));

    servers.rep->serve(EqAdr(text("F/D/L/M")).show_adr(), value_of(4));
    EqAdr monitored(text("F/D/L/M"));
    EqData in, out, cycle = iiii(30, 0, 0, 0);
    resolver->get_monitor(monitored, in, out, 2, 1.0f, nullptr, nullptr);
    ASSERT_EQ(resolver->set_option(monitored, cycle, out, 20), 0);
    // Waits until the monitor really holds the served 4, so the shut-down meets a working monitor.
    // Each attempt uses a new value, so nothing left from an earlier one can satisfy the check.
    ASSERT_TRUE(wait_until([&] {
        EqData value;
        return resolver->get_monitor(monitored, in, value, 2, 1.0f, nullptr, nullptr) == 0 && value.get_int(0) == 4;
    }));
    // A subscription still waiting in the queue goes with the receiver.
    EqAdr queued(text("F/D/L/Q"));
    std::future<void> pending = resolver->subscribe(queued, inbox.callback());

    const auto started = std::chrono::steady_clock::now();
    // Destroys the resolver in mid-test, while the servers, clock and inbox are still alive to
    // show any late delivery.
    resolver.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // A joined thread may still be listed for a moment while the kernel lets it go.
    EXPECT_TRUE(wait_until([this] { return client_threads() == threads_before; }, 1000ms));
    // The pending future must be settled by now, so a caller waiting on it is not left hanging.
    // Whether it holds success or an exception is left open, as get() is not called.
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::ready);

    // Nothing is delivered after the resolver has gone.
    const std::size_t seen = inbox.received().size();
    ASSERT_TRUE(servers.pub->wait_rounds(3, patience));
    EXPECT_EQ(inbox.received().size(), seen);
}

} // namespace
