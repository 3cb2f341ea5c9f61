// Monitors that callers ask for through the resolver: first requests without a value,
// update groups, intervals, callbacks, pinned monitors, their end and their lifetime.

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kavro/Monitor.h"
#include "kavro/Resolver.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "resolver_test_support.h"

namespace {

using kavro::Monitor;
using kavro::Resolver;
using resolver_test::Calls;
using resolver_test::iiii;
using resolver_test::ManualClock;
using resolver_test::Peer;
using resolver_test::value_of;
using resolver_test::wait_until;

using Callback = void (*)(EqData*, void*);
// A marker value with all bits set, not a function that can be called. A request that passes it
// leaves the stored callback alone, while a null callback removes it.
const Callback keep = reinterpret_cast<Callback>(static_cast<intptr_t>(-1));
// The top bit alone. It is combined with the group bits, as in pinned | 1, and is also what
// clear_monitor needs to end a pinned monitor.
constexpr int pinned = INT_MIN;

// The resolver takes its time from the clock member, so the clock is declared before it. Members
// are destroyed in reverse order: the resolver goes first, while the clock and the peer still
// exist.
class ResolverMonitors : public ::testing::Test {
protected:
    ResolverMonitors() : resolver(nullptr, clock.function()) {}

    EqAdr address(const std::string& property) { return EqAdr(peer.prefix() + "F/D/L/" + property); }

    // Clears the output first, so an error or value seen after the call comes from this call. The
    // default null callback is not neutral: on a monitor that is not pinned it removes a callback
    // set earlier.
    int get_monitor(EqAdr& at, EqData& out, int flags, float interval = 1.0f, Callback callback = nullptr,
                    void* user = nullptr)
    {
        EqData in;
        out.init();
        return resolver.get_monitor(at, in, out, flags, interval, callback, user);
    }

    Peer peer;
    ManualClock clock;
    Resolver resolver;
};

TEST_F(ResolverMonitors, FirstRequestHasNoDataUntilARefreshBringsTheValue)
{
    peer.server.serve(peer.key("F/D/L/P"), value_of(42));
    EqAdr at = address("P");
    EqData out;
    EXPECT_EQ(get_monitor(at, out, 1), -1);
    EXPECT_EQ(out.error(), no_data);
    EXPECT_EQ(out.get_string(), "no data");
    Monitor* monitor = at.cached_monitor();
    ASSERT_NE(monitor, nullptr);
    {
        std::lock_guard<Monitor> lock(*monitor);
        // Request flag 1 is stored as update_norm. The extra update_first bit marks a monitor that
        // still waits for its first value, and the refresh below takes it away.
        EXPECT_EQ(monitor->flags, Monitor::update_norm | Monitor::update_first);
        EXPECT_EQ(monitor->update_mark, 1);
    }

    // A refresh in the caller's thread.
    EXPECT_EQ(resolver.update(1), 0);
    EXPECT_EQ(get_monitor(at, out, 1), 0) << out.get_string();
    EXPECT_EQ(out.get_int(0), 42);
    {
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_EQ(monitor->flags, Monitor::update_norm);
    }

    // The update thread brings a new value once the cycle runs (option 20).
    peer.server.serve(peer.key("F/D/L/P"), value_of(43));
    EqAdr option_address = address("P");
    // Zero seconds and 1000000 nanoseconds give a cycle of one millisecond. The new value arrives
    // in another thread, so the test polls for 43 instead of checking once.
    EqData cycle = iiii(0, 1000000, 0, 0), unused;
    ASSERT_EQ(resolver.set_option(option_address, cycle, unused, 20), 0);
    EXPECT_TRUE(wait_until([&] { return get_monitor(at, out, 1) == 0 && out.get_int(0) == 43; }));
    resolver.stop_update();
}

TEST_F(ResolverMonitors, OneUpdateGroupIsStoredAndTheDataChangeBitGoesToTheLinkMode)
{
    // Bits 1, 2 and 4 ask for the normal, fast and slow group, and one of them is kept: fast wins
    // over normal, normal over slow. So 7 and 6 become fast and 5 becomes normal. Bit 8 is stored
    // beside the group. Bit 17 goes to the link mode alone, bit 18 to both the link mode and the
    // flags.
    const struct {
        int request;
        uint32_t flags;
        uint32_t link_mode;
    } cases[] = {
        {7, Monitor::update_fast, 0},
        {5, Monitor::update_norm, 0},
        {6, Monitor::update_fast, 0},
        {4, Monitor::update_slow, 0},
        {3 | 8, Monitor::update_fast | Monitor::update_once, 0},
        {1 | (1 << 17), Monitor::update_norm, 1u << 17},
        {4 | (1 << 18), Monitor::update_slow | (1u << 18), 1u << 18},
        {1 | 0x20, Monitor::update_norm | 0x20, 0},
    };
    // The counter gives each case a property of its own, since a second request on the same
    // property would add its group to the first. Counted from 0, P5 is the case with bit 17, which
    // is used again below.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EqAdr at = address("P" + std::to_string(n++));
        EqData out;
        EXPECT_EQ(get_monitor(at, out, c.request), -1);
        EXPECT_EQ(out.error(), no_data);
        Monitor* monitor = at.cached_monitor();
        ASSERT_NE(monitor, nullptr);
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_EQ(monitor->flags & ~Monitor::update_first, c.flags);
        EXPECT_EQ(monitor->link_mode, c.link_mode);
    }

    // A second request adds its group; the link mode keeps the first request's bits.
    EqAdr at = address("P5");
    EqData out;
    // The monitor already has the normal group and link mode bit 17. This request adds the fast
    // group and bit 18 to the flags, but bit 18 does not reach the link mode.
    get_monitor(at, out, 2 | (1 << 18));
    Monitor* monitor = at.cached_monitor();
    std::lock_guard<Monitor> lock(*monitor);
    EXPECT_EQ(monitor->flags & ~Monitor::update_first, Monitor::update_norm | Monitor::update_fast | (1u << 18));
    EXPECT_EQ(monitor->link_mode, 1u << 17);
}

TEST_F(ResolverMonitors, AOnceMonitorIsRetiredByItsFirstGoodValue)
{
    peer.server.serve(peer.key("F/D/L/P"), value_of(8));
    EqAdr at = address("P");
    EqData out;
    EXPECT_EQ(get_monitor(at, out, 8), -1);
    Monitor* monitor = at.cached_monitor();
    ASSERT_NE(monitor, nullptr);

    // Without a group flag only the fast pass takes it.
    const std::size_t before = peer.server.requests().size();
    resolver.update(1);
    // The pass for group 1 sends no request, so the monitor is still waiting when the fast pass
    // comes.
    EXPECT_EQ(peer.server.requests().size(), before);
    resolver.update(2);
    const std::size_t refreshed = peer.server.requests().size();
    EXPECT_EQ(refreshed, before + 1);
    {
        std::lock_guard<Monitor> lock(*monitor);
        // The good value clears the flags, yet the value itself stays readable in the channel.
        EXPECT_EQ(monitor->flags, 0u);
        ASSERT_EQ(monitor->channels.size(), 1u);
        ASSERT_NE(monitor->channels[0]->data, nullptr);
        EXPECT_EQ(monitor->channels[0]->data->get_int(0), 8);
    }
    resolver.update(2);
    // Pass 7 covers all three groups at once. An unchanged request count shows that the retired
    // monitor belongs to none of them.
    resolver.update(7);
    EXPECT_EQ(peer.server.requests().size(), refreshed);
}

TEST_F(ResolverMonitors, IntervalsBelowATenthOfASecondAreRaised)
{
    // An interval of exactly 0 is taken as one second. Other values below 0.1, negative ones
    // included, are raised to 0.1, so 0.05 and -3 both end there.
    const struct {
        float given, stored;
    } cases[] = {{0.0f, 1.0f}, {0.05f, 0.1f}, {-3.0f, 0.1f}, {0.1f, 0.1f}, {2.5f, 2.5f}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EqAdr at = address("I" + std::to_string(n++));
        EqData out;
        get_monitor(at, out, 1, c.given);
        Monitor* monitor = at.cached_monitor();
        ASSERT_NE(monitor, nullptr);
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_FLOAT_EQ(monitor->interval, c.stored);
    }

    // Another interval replaces the stored one and asks for an immediate refresh.
    peer.server.serve(peer.key("F/D/L/I0"), value_of(1));
    EqAdr at = address("I0");
    EqData out;
    // The loop created I0 with interval 0, which was stored as 1.0. Asking for 1.0 is therefore no
    // change, and after the refresh the update mark stays 0. Only the request for 3.0 further down
    // sets it again.
    get_monitor(at, out, 1, 1.0f);
    resolver.update(1);
    Monitor* monitor = at.cached_monitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(get_monitor(at, out, 1, 1.0f), 0) << out.get_string();
    {
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_EQ(monitor->update_mark, 0);
    }
    EXPECT_EQ(get_monitor(at, out, 1, 3.0f), 0) << out.get_string();
    std::lock_guard<Monitor> lock(*monitor);
    EXPECT_FLOAT_EQ(monitor->interval, 3.0f);
    EXPECT_EQ(monitor->update_mark, 1);
}

TEST_F(ResolverMonitors, RefusedRequestsLeaveNoTrace)
{
    Calls calls;
    EqAdr at = address("P");
    EqData out;
    // Flags 0 with a callback cannot be kept current.
    EXPECT_EQ(get_monitor(at, out, 0, 1.0f, &Calls::record, &calls), -1);
    EXPECT_EQ(out.error(), no_data);
    EXPECT_EQ(at.cached_monitor(), nullptr);
    // The refusal comes before a monitor is created: neither the address object nor the resolver's
    // table holds one.
    EXPECT_EQ(resolver.find_monitor(0), nullptr);
    // Without a callback the request is taken: the monitor holds "no data" but is not
    // refreshed.
    EXPECT_EQ(get_monitor(at, out, 0), -1);
    EXPECT_EQ(out.error(), no_data);
    Monitor* monitor = at.cached_monitor();
    ASSERT_NE(monitor, nullptr);
    {
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_NE(monitor->data, nullptr);
        // With no group bit and no once bit, there is no pass that would fetch a value for this
        // monitor.
        EXPECT_EQ(monitor->flags, Monitor::update_first);
    }

    const std::string port = std::to_string(peer.server.port());
    // The refused forms are an @ in the first part, an empty last part, an empty middle part, and
    // the @ again behind a server prefix. Requesting and clearing fail with different codes,
    // illegal_service and illegal_monitor, and clearing also accepts a null output.
    for (const std::string& text : {std::string("F@/D/L/P"), std::string("F/D/L/"), std::string("F//L/P"),
                                    "kavrozmq://127.0.0.1:" + port + "/F@/D/L/P"}) {
        SCOPED_TRACE(text);
        EqAdr refused(text);
        EXPECT_EQ(get_monitor(refused, out, 1), -1);
        EXPECT_EQ(out.error(), illegal_service);
        EXPECT_EQ(resolver.clear_monitor(refused, &out, 0), -1);
        EXPECT_EQ(out.error(), illegal_monitor);
        EXPECT_EQ(resolver.clear_monitor(refused, nullptr, 0), -1);
    }
    // Not resolvable.
    EqAdr no_port("kavrozmq://127.0.0.1/F/D/L/P");
    // The address names a host but no port. It is well formed, so the error is no_ens_entry and
    // not illegal_service.
    EXPECT_EQ(get_monitor(no_port, out, 1), -1);
    EXPECT_EQ(out.error(), no_ens_entry);
}

TEST_F(ResolverMonitors, TheFirstCallersCallbackStaysUntilRemoved)
{
    peer.server.serve(peer.key("F/D/L/P"), value_of(8));
    Calls first, second;
    EqAdr at = address("P");
    EqData out;
    get_monitor(at, out, 1, 1.0f, &Calls::record, &first);
    EqAdr other_caller = address("P");
    get_monitor(other_caller, out, 1, 1.0f, &Calls::record, &second);
    // Both address objects have the same text and so share one monitor. It already has a callback,
    // so neither the second function nor the marker replaces it.
    get_monitor(other_caller, out, 1, 1.0f, keep, nullptr);
    resolver.update(1);
    EXPECT_EQ(first.count.load(), 1);
    EXPECT_EQ(first.last.load(), 8);
    EXPECT_EQ(second.count.load(), 0);

    // Null removes it; then the next caller's callback is taken.
    get_monitor(other_caller, out, 1, 1.0f, nullptr, nullptr);
    // The null came from the second address object, so removal is not tied to the caller that
    // installed the callback. The refresh still runs but no longer reaches the first counter.
    resolver.update(1);
    EXPECT_EQ(first.count.load(), 1);
    get_monitor(other_caller, out, 1, 1.0f, &Calls::record, &second);
    resolver.update(1);
    EXPECT_EQ(second.count.load(), 1);
    EXPECT_EQ(first.count.load(), 1);
}

TEST_F(ResolverMonitors, PinnedMonitorsAreStartedOnlyByTheirFirstRequestAndEndedOnlyWithTheTopBit)
{
    peer.server.serve(peer.key("F/D/L/RUNNING"), value_of(1));
    peer.server.serve(peer.key("F/D/L/PIN"), value_of(2));
    EqData out;

    // A pinned request may not take over a monitor that has a value.
    EqAdr running = address("RUNNING");
    get_monitor(running, out, 1);
    // No refresh has run yet, so a monitor that has merely been requested already refuses to
    // become pinned.
    EXPECT_EQ(get_monitor(running, out, pinned | 1), -1);
    EXPECT_EQ(out.error(), service_in_use);
    EXPECT_EQ(out.get_string(), "service in use");
    EXPECT_FALSE(running.cached_monitor()->pinned);

    EqAdr pin = address("PIN");
    EXPECT_EQ(get_monitor(pin, out, pinned | 1, 1.0f, &Calls::record, nullptr), -1);
    Monitor* monitor = pin.cached_monitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_TRUE(monitor->pinned);
    // Requests on a pinned monitor change neither its callback nor its interval.
    EXPECT_EQ(get_monitor(pin, out, pinned | 1, 5.0f, nullptr, nullptr), -1);
    {
        std::lock_guard<Monitor> lock(*monitor);
        // On an ordinary monitor the null callback would have removed the stored one and 5.0 would
        // have replaced the interval. Here both keep the values of the first request.
        EXPECT_NE(monitor->callback, nullptr);
        EXPECT_FLOAT_EQ(monitor->interval, 1.0f);
        monitor->callback = nullptr;
    }

    EXPECT_EQ(resolver.clear_monitor(pin, &out, 0), -1);
    EXPECT_EQ(out.error(), service_in_use);
    out.init();
    // The same call without the top bit failed above and changed nothing. With it, the pin, the
    // flags and the data of both the monitor and its channel are dropped, but the object stays and
    // can still be inspected.
    EXPECT_EQ(resolver.clear_monitor(pin, &out, pinned), 0);
    std::lock_guard<Monitor> lock(*monitor);
    EXPECT_FALSE(monitor->pinned);
    EXPECT_EQ(monitor->flags, 0u);
    EXPECT_EQ(monitor->data, nullptr);
    EXPECT_EQ(monitor->channels[0]->data, nullptr);
}

TEST_F(ResolverMonitors, ClearMonitorEndsTheMonitorOfTheAddress)
{
    peer.server.serve(peer.key("F/D/L/P"), value_of(5));
    Calls calls;
    EqAdr at = address("P");
    EqData out;
    get_monitor(at, out, 1, 1.0f, &Calls::record, &calls);
    resolver.update(1);
    ASSERT_EQ(calls.count.load(), 1);
    Monitor* monitor = at.cached_monitor();

    // An address object that never had a monitor returns at once, without a lookup: the
    // monitor of the same text keeps running, and a directory address is not looked up.
    EqAdr fresh = address("P");
    EXPECT_EQ(resolver.clear_monitor(fresh, &out, 0), 0);
    EqAdr directory("F/D/L/P");
    EXPECT_EQ(resolver.clear_monitor(directory, nullptr, 0), 0);
    {
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_EQ(monitor->flags, Monitor::update_norm);
        EXPECT_NE(monitor->callback, nullptr);
    }

    EXPECT_EQ(resolver.clear_monitor(at, nullptr, 0), 0);
    // The address object forgets the monitor, but the monitor is only emptied, not deleted. That
    // is why the pointer taken earlier can still be locked and read below.
    EXPECT_EQ(at.cached_monitor(), nullptr);
    {
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_EQ(monitor->flags, 0u);
        EXPECT_EQ(monitor->callback, nullptr);
        EXPECT_EQ(monitor->data, nullptr);
        EXPECT_EQ(monitor->input, nullptr);
        EXPECT_EQ(monitor->interval, 0.0f);
    }
    resolver.update(1);
    EXPECT_EQ(calls.count.load(), 1);
    // Ended already: found again, nothing left to do.
    EXPECT_EQ(resolver.clear_monitor(at, &out, 0), 0);
    // An ended monitor keeps its place in the table, so index 0 still gives the same object.
    EXPECT_EQ(resolver.find_monitor(0), monitor);

    // A later request starts it again as a first request.
    EXPECT_EQ(get_monitor(at, out, 1), -1);
    EXPECT_EQ(out.error(), no_data);
    resolver.update(1);
    EXPECT_EQ(get_monitor(at, out, 1), 0);
    EXPECT_EQ(out.get_int(0), 5);
}

TEST_F(ResolverMonitors, AnUnusedMonitorStopsAfterTheLifetimeOfOption21)
{
    peer.server.serve(peer.key("F/D/L/P"), value_of(6));
    EqAdr at = address("P");
    EqData lifetime = value_of(10), out;
    ASSERT_EQ(resolver.set_option(at, lifetime, out, 21), 0);
    get_monitor(at, out, 1);
    resolver.update(1);
    // This is the last request, and the lifetime of 10 seconds counts from here. Refreshes do not
    // extend it: the one at 9 seconds keeps the data, the one at 11 seconds ends the monitor. The
    // manual clock makes this testable without waiting.
    ASSERT_EQ(get_monitor(at, out, 1), 0);

    clock.advance_seconds(9);
    resolver.update(1);
    Monitor* monitor = at.cached_monitor();
    {
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_NE(monitor->data, nullptr);
    }
    clock.advance_seconds(2);
    resolver.update(1);
    {
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_EQ(monitor->data, nullptr);
        EXPECT_EQ(monitor->flags, 0u);
    }
    // The request after the end counts as a first one again, so it reports no data and not the old
    // value 6.
    EXPECT_EQ(get_monitor(at, out, 1), -1);
    EXPECT_EQ(out.error(), no_data);
}

} // namespace
