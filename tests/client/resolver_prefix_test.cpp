// The resolver without the directory: ZeroMQ prefix addresses against an in-process REP
// server, classic results, the call gate under a full disconnect, the update threads and
// the monitor lifetime.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavro/Monitor.h"
#include "kavro/Resolver.h"
#include "kavro/eq_errors.h"
#include "loopback_port.h"
#include "resolver_test_support.h"
#include "zmq/zmq_rep_server.h"

namespace {

using kavro::Monitor;
using kavro::Resolver;
using kavro::Timestamp;
using kavro_test::ZmqRepServer;
using resolver_test::Calls;
using resolver_test::ManualClock;
using resolver_test::Peer;
using resolver_test::thread_names;
using resolver_test::wait_until;

EqData value_of(int v, int error = 0)
{
    EqData value;
    value.set(v);
    if (error != 0)
        value.error(error);
    return value;
}

TEST(ResolverPrefix, ZeroMqPrefixReachesServerWithoutDirectoryAndCachesTheMonitor)
{
    Peer peer;
    peer.server.serve(peer.key("F/D/L/P"), value_of(42));
    Resolver resolver(nullptr);

    EqAdr address(peer.prefix() + "F/D/L/P");
    EqData in, out;
    ASSERT_EQ(resolver.get(address, in, out), 0) << out.get_string();
    EXPECT_EQ(out.get_int(0), 42);
    Monitor* cached = address.cached_monitor();
    ASSERT_NE(cached, nullptr);

    out.init();
    ASSERT_EQ(resolver.get(address, in, out), 0);
    EXPECT_EQ(address.cached_monitor(), cached);

    // Another facility and device on the same host, location and property share it.
    EqAdr other(peer.prefix() + "G/E/L/P");
    out.init();
    resolver.get(other, in, out);
    EXPECT_EQ(other.cached_monitor(), cached);
    EXPECT_EQ(resolver.find_monitor(0), cached);
    EXPECT_EQ(resolver.find_monitor(-1), nullptr);
    EXPECT_EQ(resolver.find_monitor(1), nullptr);

    // Another property gets its own monitor.
    EqAdr second(peer.prefix() + "F/D/L/Q");
    out.init();
    resolver.get(second, in, out);
    EXPECT_NE(second.cached_monitor(), cached);
    EXPECT_EQ(resolver.find_monitor(1), second.cached_monitor());
}

TEST(ResolverPrefix, VaskAddressesOfOneContextShareAHostEntry)
{
    Resolver resolver(nullptr);
    EqAdr first("vask:/CTX/D1/L/P");
    EqAdr second("vask:/CTX/D2/L/P");
    EqData in, out;
    // The vask bridge answers every call with an error, but the tree is built.
    resolver.get(first, in, out);
    out.init();
    resolver.get(second, in, out);
    ASSERT_NE(first.cached_monitor(), nullptr);
    ASSERT_NE(second.cached_monitor(), nullptr);
    EXPECT_NE(first.cached_monitor(), second.cached_monitor());
    EXPECT_EQ(first.cached_monitor()->channels[0]->client,
              second.cached_monitor()->channels[0]->client);
    EXPECT_EQ(resolver.find_monitor(1), second.cached_monitor());
}

TEST(ResolverPrefix, AddressesThatDoNotResolveAnswer119WithoutAServer)
{
    Peer peer;
    Resolver resolver(nullptr);
    const std::string port = std::to_string(peer.server.port());
    for (const std::string& text : std::vector<std::string>{
             "kavro://127.0.0.1/F/D/L/P", "KAVROZMQ://127.0.0.1:" + port + "/F/D/L/P",
          "kavrozmq://127.0.0.1/F/D/L/P", "kavrozmq://:" + port + "/F/D/L/P",
          "nosuch://127.0.0.1:" + port + "/F/D/L/P", "kavrozmq://127.0.0.1:" + port + "/F@/D/L/P",
          "kavrozmq://127.0.0.1:" + port + "/F*/D/L/P",
          "kavrozmq://127.0.0.1:" + port + "/F/D*/L/P",
          "kavrozmq://127.0.0.1:" + port + "/F/D/L/P*"}) {
        SCOPED_TRACE(text);
        EqAdr address(text);
        EqData in, out;
        EXPECT_EQ(resolver.get(address, in, out), -1);
        EXPECT_EQ(out.error(), no_ens_entry);
        EXPECT_EQ(out.get_string(), "no ens entry");
    }
    // A write may not name several locations.
    EqAdr address("kavrozmq://127.0.0.1:" + port + "/F/D/L*/P");
    EqData in = value_of(1), out;
    EXPECT_EQ(resolver.set(address, in, out), -1);
    EXPECT_EQ(out.error(), no_ens_entry);
    EXPECT_TRUE(peer.server.requests().empty());
}

TEST(ResolverPrefix, ClassicResultFollowsTheErrorCode)
{
    Peer peer;
    const struct {
        const char* property;
        int error;
        int result;
    } cases[] = {
        {"OK", 0, 0},
        {"LOCATION", illegal_location, -2},
        {"PROPERTY", illegal_property, -2},
        {"ALIAS", alias_disabled, -2},
        {"RANGE", 1003, 1},
    };
    for (const auto& c : cases)
        peer.server.serve(peer.key(std::string("F/D/L/") + c.property), value_of(5, c.error));
    Resolver resolver(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        EqAdr address(peer.prefix() + "F/D/L/" + c.property);
        EqData in, out;
        EXPECT_EQ(resolver.get(address, in, out), c.result);
        EXPECT_EQ(out.error(), c.error);
        in = value_of(1);
        out.init();
        EXPECT_EQ(resolver.set(address, in, out), c.result);
        EXPECT_EQ(out.error(), c.error);
    }
    // A server client that fails: the call did not get through.
    const kavro_test::LoopbackPort closed(false);
    ASSERT_NE(closed.port, 0);
    EqAdr address("kavrozmq://127.0.0.1:" + std::to_string(closed.port) + "/F/D/L/OK");
    EqData in, out;
    EXPECT_EQ(resolver.get(address, in, out), -1);
    EXPECT_NE(out.error(), 0);
}

TEST(ResolverPrefix, NamesOfAnEpicsAddressAreUnsupported)
{
    Resolver resolver(nullptr);
    EqAdr address("epics://ioc.example/REC");
    EqData out;
    EXPECT_EQ(resolver.names(address, out), 1);
    EXPECT_EQ(out.error(), unsupported_domain);
    EXPECT_EQ(out.get_string(), "unsupported domain");
}

TEST(ResolverPrefix, NamesOfAZeroMqPrefixAddressComeFromTheServer)
{
    Peer peer;
    EqData list;
    list.set(3, 0.0f, 0.0f, 0L, "P1", 0);
    list.set(3, 0.0f, 0.0f, 0L, "P2", 1);
    peer.server.serve(peer.key("F/D/L/*"), list);
    Resolver resolver(nullptr);
    EqAdr address(peer.prefix() + "F/D/L/*");
    EqData out;
    ASSERT_EQ(resolver.names(address, out), 0) << out.get_string();
    ASSERT_EQ(out.length(), 2);
    EXPECT_STREQ(out.get_ustr(1)->text.data, "P2");
}

TEST(ResolverPrefix, FullDisconnectMakesCachedMonitorsStaleAndWaitsForASlowGet)
{
    Peer peer;
    peer.server.serve(peer.key("F/D/L/P"), value_of(7));
    Resolver resolver(nullptr);
    EqAdr address(peer.prefix() + "F/D/L/P");
    EqData in, out;
    ASSERT_EQ(resolver.get(address, in, out), 0);
    const uint64_t stamp = address.cached_stamp();

    peer.server.set_slow_delay(std::chrono::milliseconds(500));
    peer.server.misbehave_next(ZmqRepServer::Misbehaviour::slow);
    std::atomic<bool> get_done{false};
    int slow_result = -5;
    EqData slow_out;
    std::thread caller([&] {
        EqAdr own(peer.prefix() + "F/D/L/P");
        EqData own_in;
        slow_result = resolver.get(own, own_in, slow_out);
        get_done = true;
    });
    ASSERT_TRUE(peer.server.wait_for_requests(2, std::chrono::seconds(5)));
    // The server holds its reply for 500 ms after the request arrived, and the get returns
    // its call card only after the reply: a disconnect that waits for the card cannot be
    // back much sooner. (A flag set after get returns would race with the card's return.)
    const auto arrived = std::chrono::steady_clock::now();
    EXPECT_EQ(resolver.disconnect(false), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - arrived, std::chrono::milliseconds(250))
        << "the disconnect returned while the get was still running";
    caller.join();
    EXPECT_TRUE(get_done.load());
    EXPECT_EQ(slow_result, 0);
    EXPECT_EQ(slow_out.get_int(0), 7);

    // The old address's cached monitor is stale now: the tree is built again.
    EXPECT_EQ(resolver.find_monitor(0), nullptr);
    out.init();
    ASSERT_EQ(resolver.get(address, in, out), 0);
    EXPECT_NE(address.cached_stamp(), stamp);
    EXPECT_EQ(resolver.find_monitor(0), address.cached_monitor());
}

// Gets with cached and fresh addresses, monitor lookups by index and full disconnects run
// at the same time; no call may use a monitor that a disconnect released.
TEST(ResolverPrefix, CallsLookupsAndDisconnectsRunTogether)
{
    Peer peer;
    for (int i = 0; i < 4; ++i)
        peer.server.serve(peer.key("F/D/L/P" + std::to_string(i)), value_of(100 + i));
    Resolver resolver(nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            EqAdr cached(peer.prefix() + "F/D/L/P" + std::to_string(t));
            while (!stop) {
                EqAdr fresh(peer.prefix() + "F/D/L/P" + std::to_string(t));
                for (EqAdr* address : {&cached, &fresh}) {
                    EqData in, out;
                    if (resolver.get(*address, in, out) != 0 || out.get_int(0) != 100 + t)
                        ++failures;
                    ++calls;
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            for (int i = -1; i < 8; ++i)
                resolver.find_monitor(i);
        }
    });
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        resolver.disconnect(false);
    }
    stop = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(calls.load(), 20);
}

// Makes the monitor of address one that the update threads refresh in the given group.
Monitor* monitored(Resolver& resolver, EqAdr& address, uint32_t flags, Calls& calls,
                   Timestamp last_use)
{
    EqData in, out;
    EXPECT_EQ(resolver.get(address, in, out), 0) << out.get_string();
    Monitor* monitor = address.cached_monitor();
    std::lock_guard<Monitor> lock(*monitor);
    monitor->flags = flags;
    monitor->data = std::make_unique<EqData>();
    monitor->channels[0]->data = std::make_unique<EqData>();
    monitor->callback = &Calls::record;
    monitor->user_data = &calls;
    monitor->last_use = last_use;
    return monitor;
}

TEST(ResolverUpdates, ThreadsRefreshFastAndNormalGroupsAtTheirPeriod)
{
    Peer peer;
    peer.server.serve(peer.key("F/D/L/FAST"), value_of(1));
    peer.server.serve(peer.key("F/D/L/NORM"), value_of(2));
    ManualClock clock;
    Resolver resolver(nullptr, clock.function());
    // The threads name themselves once they run.
    EXPECT_TRUE(wait_until(
        [] {
            const auto names = thread_names();
            return names.count("clnt_upd") == 1 && names.count("clnt_updsl") == 1;
        },
        std::chrono::seconds(5)));

    EqAdr fast(peer.prefix() + "F/D/L/FAST");
    EqAdr norm(peer.prefix() + "F/D/L/NORM");
    const Timestamp now = Timestamp::from_nanoseconds(clock.ns.load());
    Calls fast_calls, norm_calls;
    monitored(resolver, fast, Monitor::update_fast, fast_calls, now);
    monitored(resolver, norm, Monitor::update_norm, norm_calls, now);

    // Without fast updates nothing is refreshed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fast_calls.count.load(), 0);

    // Period 20 ms; the normal group every fourth tick.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolver.start_update(20000000, 3, 100), 0);
    ASSERT_TRUE(wait_until([&] { return norm_calls.count >= 2; }, std::chrono::seconds(5)));
    const auto took = std::chrono::steady_clock::now() - started;
    resolver.stop_update();
    EXPECT_GE(took, std::chrono::milliseconds(4 * 20));
    EXPECT_EQ(fast_calls.last.load(), 1);
    EXPECT_EQ(norm_calls.last.load(), 2);
    EXPECT_GT(fast_calls.count.load(), norm_calls.count.load());

    // update() refreshes in the caller's thread only while fast updates are stopped.
    // A pass handed over before the stop may still be running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int before = norm_calls.count.load();
    EXPECT_EQ(resolver.update(1), 0);
    EXPECT_EQ(norm_calls.count.load(), before + 1);
}

// A monitor's last use is its last request or callback run, on the resolver's clock: one whose
// callback has not run for its lifetime loses its data, a pinned one is refreshed regardless.
TEST(ResolverUpdates, UnusedMonitorLosesItsDataAfterItsLifetime)
{
    Peer peer;
    peer.server.serve(peer.key("F/D/L/OLD"), value_of(3));
    peer.server.serve(peer.key("F/D/L/PIN"), value_of(4));
    ManualClock clock;
    Resolver resolver(nullptr, clock.function());
    EXPECT_EQ(resolver.get_monitor_lifetime(), 180);
    EqAdr old_address(peer.prefix() + "F/D/L/OLD");
    EqAdr pinned_address(peer.prefix() + "F/D/L/PIN");
    const Timestamp start = Timestamp::from_nanoseconds(clock.ns.load());
    Calls old_calls, pinned_calls;
    Monitor* old_monitor = monitored(resolver, old_address, Monitor::update_norm, old_calls, start);
    Monitor* pinned = monitored(resolver, pinned_address, Monitor::update_norm, pinned_calls, start);
    {
        std::lock_guard<Monitor> lock(*pinned);
        pinned->pinned = true;
    }

    // 179 s later both are still refreshed; the callback's run is their last use.
    clock.advance_seconds(179);
    resolver.update(1);
    EXPECT_EQ(old_calls.count.load(), 1);
    EXPECT_EQ(pinned_calls.count.load(), 1);
    {
        std::lock_guard<Monitor> lock(*old_monitor);
        EXPECT_EQ(old_monitor->last_use, Timestamp::from_nanoseconds(clock.ns.load()));
    }

    // 179 s after that run: refreshed again.
    clock.advance_seconds(179);
    resolver.update(1);
    EXPECT_EQ(old_calls.count.load(), 2);
    EXPECT_EQ(pinned_calls.count.load(), 2);

    // 180 s after its last run the unpinned one loses its data and is not refreshed.
    clock.advance_seconds(180);
    resolver.update(1);
    {
        std::lock_guard<Monitor> lock(*old_monitor);
        EXPECT_EQ(old_monitor->flags, 0u);
        EXPECT_EQ(old_monitor->data, nullptr);
        EXPECT_EQ(old_monitor->channels[0]->data, nullptr);
    }
    EXPECT_EQ(old_calls.count.load(), 2);
    EXPECT_EQ(pinned_calls.count.load(), 3);
    // The monitor itself stays in the list.
    EXPECT_EQ(resolver.find_monitor(0), old_monitor);
}

TEST(ResolverUpdates, OnceFlagIsClearedAfterAValueWithoutError)
{
    Peer peer;
    peer.server.serve(peer.key("F/D/L/ONCE"), value_of(9));
    Resolver resolver(nullptr);
    EqAdr address(peer.prefix() + "F/D/L/ONCE");
    Calls calls;
    Monitor* monitor = monitored(resolver, address, Monitor::update_once | Monitor::update_first,
                                 calls, Timestamp::now());
    // Slow work does not take it; a fast pass does.
    resolver.update(1);
    EXPECT_EQ(calls.count.load(), 0);
    resolver.update(2);
    EXPECT_EQ(calls.count.load(), 1);
    std::lock_guard<Monitor> lock(*monitor);
    EXPECT_EQ(monitor->flags, 0u);
}

TEST(ResolverTimeouts, VaskTimeoutsAndUpdateFlagTexts)
{
    Resolver resolver(nullptr);
    EXPECT_EQ(resolver.get_timeout(-5), 2000);
    EXPECT_EQ(resolver.get_timeout(0), 400);
    EXPECT_EQ(resolver.get_timeout(1), 400);
    char buffer[32];
    EXPECT_STREQ(Resolver::update_flags(1 | 4 | 0x10000, buffer, sizeof buffer), "norm slow first ");
    EXPECT_STREQ(Resolver::update_flags(1 | 2 | 4 | 8, buffer, 12), "norm fast s");
}

TEST(ResolverListings, MonitorLinesShowActiveMonitorsOnly)
{
    Peer peer;
    peer.server.serve(peer.key("F/D/L/P"), value_of(5));
    Resolver resolver(nullptr);
    EqAdr active(peer.prefix() + "F/D/L/P");
    EqAdr idle(peer.prefix() + "F/D/L/IDLE");
    EqData in, out;
    resolver.get(idle, in, out);
    Calls calls;
    Monitor* monitor = monitored(resolver, active, Monitor::update_norm, calls, Timestamp::now());
    {
        std::lock_guard<Monitor> lock(*monitor);
        monitor->selector = {6, kavro::selector_cycle_mask, 0x02, 0x01, 0x00, 0x00};
    }
    resolver.update(1);

    testing::internal::CaptureStdout();
    const int lines = resolver.monitors();
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines, 1);
    EXPECT_THAT(printed, ::testing::StartsWith("F/D/L/P cycle [2010000] --> "));
    EXPECT_THAT(printed, ::testing::EndsWith("  (S, norm , KAVROZMQ)\n"));
}

TEST(ResolverSelectors, SelectorRecordsFromTheInput)
{
    Resolver resolver(nullptr);
    unsigned char selector[kavro::selector_size] = {};
    EqData input;
    input.set(1, 2, 3, 4);
    input.cycle_mask(0x0102);
    // With a cycle mask the value counts only when the request asks for it.
    EXPECT_EQ(resolver.get_ext(&input, 0, selector), 0);
    EXPECT_EQ(selector[0], 6);
    EXPECT_EQ(selector[1], kavro::selector_cycle_mask);
    EXPECT_EQ(resolver.get_ext(&input, 0x10, selector), 0);
    EXPECT_EQ(selector[0], 23);
    EXPECT_EQ(selector[1], kavro::selector_cycle_mask | kavro::selector_typed_value);
    EXPECT_EQ(selector[6], DATA_IIII);
    input.init();
    input.set(7);
    EXPECT_EQ(resolver.get_ext(&input, 0, selector), 0);
    EXPECT_EQ(selector[0], 7);
    EXPECT_EQ(selector[2], DATA_INT);
    input.set(1.5f);
    EXPECT_EQ(resolver.get_ext(&input, 0, selector), -1);
}

} // namespace
