// Options by number through the resolver: its own settings, the routes to the server client
// of an address (with and without its monitor), refusals and unknown numbers.

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kavro/Monitor.h"
#include "kavro/Resolver.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "resolver_test_support.h"

namespace {

using kavro::Monitor;
using kavro::Resolver;
using resolver_test::iiii;
using resolver_test::Peer;
using resolver_test::value_of;

// The four integers of an IIII value. The start value -1 differs from the zeros that many checks
// expect, so a word that was not filled in shows up.
struct Words {
    int a = -1, b = -1, c = -1, d = -1;
};

Words words_of(const EqData& data)
{
    Words w;
    EXPECT_EQ(data.type(), DATA_IIII);
    data.get_iiii(&w.a, &w.b, &w.c, &w.d);
    return w;
}

// get_option on an address that the resolver answers itself.
EqData read_option(Resolver& resolver, int option)
{
    // No peer is started for this address. The options read this way are answered from the
    // resolver's own settings, so nothing has to listen there.
    EqAdr address("kavrozmq://127.0.0.1:1/F/D/L/P");
    EqData in, out;
    EXPECT_EQ(resolver.get_option(address, in, out, option), 0) << option;
    return out;
}

// Returns the result code, so callers can check refusals as well. The output is copied only when a
// caller asks for it.
int write_option(Resolver& resolver, int option, EqData in, EqData* out_copy = nullptr)
{
    EqAdr address("kavrozmq://127.0.0.1:1/F/D/L/P");
    EqData out;
    const int result = resolver.set_option(address, in, out, option);
    if (out_copy != nullptr)
        *out_copy = out;
    return result;
}

TEST(ResolverOptions, UpdateCycleStartsAtTenMicrosecondsAtLeastAndStopKeepsTheSettings)
{
    Resolver resolver(nullptr);
    Words before = words_of(read_option(resolver, 20));
    EXPECT_EQ(before.a, 0);
    EXPECT_EQ(before.b, 0);

    // The period is seconds and nanoseconds put together, raised to at least 10000 nanoseconds. So
    // {0, 1} reads back as {0, 10000}, while {2, 5} gives 2000000005 and splits back into 2 and 5.
    const struct {
        int seconds, nanoseconds;
        int64_t period;
    } cases[] = {
        {0, 1, 10000}, {0, 9999, 10000}, {0, 10000, 10000}, {0, 250000000, 250000000}, {2, 5, 2000000005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.nanoseconds) + " ns");
        // From the second case on, the cycle of the case before is still running, so this also
        // checks that new settings are taken over without a stop in between.
        EXPECT_EQ(write_option(resolver, 20, iiii(c.seconds, c.nanoseconds, 3, 5)), 0);
        EXPECT_EQ(resolver.get_fast_refresh_period(), c.period);
        const Words got = words_of(read_option(resolver, 20));
        EXPECT_EQ(got.a, c.period / 1000000000);
        EXPECT_EQ(got.b, c.period % 1000000000);
        EXPECT_EQ(got.c, 3);
        EXPECT_EQ(got.d, 5);
        // Running: a second start reports that updates ran.
        EXPECT_EQ(resolver.start_update(c.period, 3, 5), 1);
    }

    // {0, 0, a, b} stops; the last period and dividers stay readable.
    EXPECT_EQ(write_option(resolver, 20, iiii(0, 0, 7, 9)), 0);
    // The return value tells whether updates were running before the call: 0 here shows that the
    // zero period stopped them. The call also starts them again, so a second stop has to follow.
    EXPECT_EQ(resolver.start_update(2000000005, 3, 5), 0) << "the cycle was not stopped";
    resolver.stop_update();
    // Read after the stop, the period and dividers are those of the last start: 2 seconds, 5
    // nanoseconds, 3 and 5. The 7 and 9 sent with the zero period were not taken over.
    const Words after = words_of(read_option(resolver, 20));
    EXPECT_EQ(after.a, 2);
    EXPECT_EQ(after.b, 5);
    EXPECT_EQ(after.c, 3);
    EXPECT_EQ(after.d, 5);
}

TEST(ResolverOptions, InputsOfTheWrongTypeAreRefused)
{
    Resolver resolver(nullptr);
    EqData integer = value_of(1000);
    EqData real;
    real.set(1000.0);
    // Options 20 and 29 want four integers and option 30 a single one. There is no conversion
    // here, unlike options 21 and 23, which accept other types.
    const struct {
        int option;
        EqData input;
    } cases[] = {{20, integer}, {20, EqData()}, {29, integer}, {29, real}, {30, real}, {30, iiii(1, 2, 3, 4)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        EqData out;
        EXPECT_EQ(write_option(resolver, c.option, c.input, &out), -1);
        EXPECT_EQ(out.error(), illegal_type);
        EXPECT_EQ(out.get_string(), "illegal type");
    }
    // Nothing changed.
    EXPECT_EQ(resolver.get_fast_refresh_period(), 0);
    EXPECT_EQ(resolver.get_timeout(0), 400);
}

TEST(ResolverOptions, VaskTimeoutsAreClampedTo400To2000)
{
    Resolver resolver(nullptr);
    Words initial = words_of(read_option(resolver, 29));
    EXPECT_EQ(initial.a, 400);
    EXPECT_EQ(initial.b, 400);
    EXPECT_EQ(initial.c, 0);

    // The two time-outs are limited separately, so {100, 5000} is raised on one side and cut on
    // the other, to {400, 2000}. The limits themselves are allowed, as the last case shows.
    const struct {
        int read, write, stored_read, stored_write;
    } cases[] = {{100, 5000, 400, 2000}, {1000, 1500, 1000, 1500}, {-7, 2001, 400, 2000}, {2000, 400, 2000, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.read) + "/" + std::to_string(c.write));
        EqData out;
        EXPECT_EQ(write_option(resolver, 29, iiii(c.read, c.write, 7, 7), &out), 0);
        // The output of the write holds the values as stored, not as given. The third and fourth
        // word are ignored and come back as 0, although 7 was sent.
        const Words echoed = words_of(out);
        EXPECT_EQ(echoed.a, c.stored_read);
        EXPECT_EQ(echoed.b, c.stored_write);
        EXPECT_EQ(echoed.c, 0);
        EXPECT_EQ(echoed.d, 0);
        EXPECT_EQ(resolver.get_timeout(0), c.stored_read);
        EXPECT_EQ(resolver.get_timeout(1), c.stored_write);
        const Words read_back = words_of(read_option(resolver, 29));
        EXPECT_EQ(read_back.a, c.stored_read);
        EXPECT_EQ(read_back.b, c.stored_write);
    }
}

TEST(ResolverOptions, LifetimeAndYieldTakeTheInputAsAnInteger)
{
    Resolver resolver(nullptr);
    EXPECT_EQ(read_option(resolver, 21).get_int(0), 180);
    EqData text;
    text.set("42");
    EqData real;
    real.set(12.9);
    EqData negative;
    negative.set(-3.7f);
    EqData small;
    small.set(static_cast<unsigned short>(65535));
    EqData array;
    array.set_type(DATA_A_SHORT);
    array.set(static_cast<short>(-2), 0);
    array.set(static_cast<short>(9), 1);
    // Fractions are cut towards zero, so 12.9 becomes 12 and -3.7 becomes -3. Text is not parsed:
    // "42" counts as 0, the same as empty input. An array gives its first element. Negative
    // results are stored without a limit.
    const struct {
        const char* what;
        EqData input;
        int value;
    } cases[] = {{"INT", value_of(60), 60},     {"STRING", text, 0},         {"DOUBLE", real, 12},
                 {"FLOAT", negative, -3},       {"USHORT", small, 65535},    {"A_SHORT", array, -2},
                 {"NULL", EqData(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(write_option(resolver, 21, c.input), 0);
        EXPECT_EQ(resolver.get_monitor_lifetime(), c.value);
        EXPECT_EQ(read_option(resolver, 21).get_int(0), c.value);
        // Option 23 goes through the same conversion as the lifetime in option 21, so one table
        // serves both.
        EXPECT_EQ(write_option(resolver, 23, c.input), 0);
        EXPECT_EQ(read_option(resolver, 23).get_int(0), c.value);
    }
}

TEST(ResolverOptions, VaskSettingsReachTheVaskLibrary)
{
    Resolver resolver(nullptr);
    EXPECT_EQ(read_option(resolver, 26).get_string(), "5.02.0005");

    // The connection table only grows, and only from 10000 on.
    const int before = read_option(resolver, 30).get_int(0);
    // A size that is too small is not an error: the write succeeds and the table keeps its size.
    // Callers have to read the option back to learn the real value.
    EXPECT_EQ(write_option(resolver, 30, value_of(500)), 0);
    EXPECT_EQ(read_option(resolver, 30).get_int(0), before);
    EXPECT_EQ(write_option(resolver, 30, value_of(20000)), 0);
    EXPECT_EQ(read_option(resolver, 30).get_int(0), 20000);

    // Opening the open debug pipe again fails in the bridge and keeps the state.
    EXPECT_EQ(read_option(resolver, 25).get_int(0), 0);
    EXPECT_EQ(write_option(resolver, 25, value_of(1)), 0);
    EXPECT_EQ(read_option(resolver, 25).get_int(0), 1);
    EXPECT_EQ(write_option(resolver, 25, value_of(1)), 0);
    EXPECT_EQ(read_option(resolver, 25).get_int(0), 1);
    EXPECT_EQ(write_option(resolver, 25, value_of(0)), 0);
    EXPECT_EQ(read_option(resolver, 25).get_int(0), 0);

    // The resolver started the vask cycle; only 1 stops it.
    ASSERT_TRUE(resolver_test::wait_until([] { return resolver_test::threads_named("tcycler") == 1; }));
    // Writing 0 succeeds without touching the cycle thread. After the 1 below, the thread needs a
    // moment to end, so its disappearance is polled.
    EXPECT_EQ(write_option(resolver, 28, value_of(0)), 0);
    EXPECT_EQ(resolver_test::threads_named("tcycler"), 1);
    EXPECT_EQ(write_option(resolver, 28, value_of(1)), 0);
    EXPECT_TRUE(resolver_test::wait_until([] { return resolver_test::threads_named("tcycler") == 0; }));

    // Reading 27 leaves the output as it was.
    EqAdr address("kavrozmq://127.0.0.1:1/F/D/L/P");
    // The 77 is a filler put in beforehand. It would be gone if reading option 27 wrote to the
    // output.
    EqData in, out = value_of(77);
    EXPECT_EQ(resolver.get_option(address, in, out, 27), 0);
    EXPECT_EQ(out.get_int(0), 77);
}

TEST(ResolverOptions, ServerRouteReadsTheServerClientWithoutAMonitor)
{
    Peer peer;
    Resolver resolver(nullptr);
    EqAdr address(peer.prefix() + "F/D/L/P");
    EqData in, out;
    ASSERT_EQ(resolver.get_option(address, in, out, 1), 0) << out.get_string();
    EXPECT_EQ(out.get_string(), "127.0.0.1");
    // Without clearing the output between reads, a result left by the previous option could be
    // taken for the answer of the next one.
    out.init();
    ASSERT_EQ(resolver.get_option(address, in, out, 2), 0);
    EXPECT_EQ(out.get_string(), "KAVROZMQ");
    out.init();
    ASSERT_EQ(resolver.get_option(address, in, out, 3), 0);
    EXPECT_EQ(out.get_int(0), 5);
    out.init();
    ASSERT_EQ(resolver.get_option(address, in, out, 8), 0);
    // Option 8 has nothing to report here: the read succeeds with an empty output and no error.
    EXPECT_EQ(out.type(), DATA_NULL);
    EXPECT_EQ(out.error(), 0);
    // The reads went without a monitor, and nothing was sent.
    EXPECT_EQ(address.cached_monitor(), nullptr);
    EXPECT_TRUE(peer.server.requests().empty());

    // An EPICS prefix address has no server client in the tree: its monitor's client answers.
    EqAdr epics("epics://ioc.example/REC");
    out.init();
    ASSERT_EQ(resolver.get_option(epics, in, out, 2), 0) << out.get_string();
    EXPECT_EQ(out.get_string(), "EPICS");
}

TEST(ResolverOptions, AddressesThatDoNotResolveGive119)
{
    Peer peer;
    Resolver resolver(nullptr);
    const std::string port = std::to_string(peer.server.port());
    // The forms are a wildcard in the first part, an @ in it, a host without a port, and an
    // address without a server prefix. The @ form gives illegal_service when a monitor is
    // requested, but here it counts as not resolvable.
    for (const std::string& text : {"kavrozmq://127.0.0.1:" + port + "/F*/D/L/P",
                                    "kavrozmq://127.0.0.1:" + port + "/F@/D/L/P",
                                    std::string("kavrozmq://127.0.0.1/F/D/L/P"), std::string("F/D/L/P")}) {
        // These numbers are answered in different places, such as the server client for 1 and the
        // monitor for 14 and 16. The address is resolved before any of them is reached, so the
        // error is the same for reads and writes.
        for (int option : {1, 5, 14, 16}) {
            SCOPED_TRACE(text + " option " + std::to_string(option));
            EqAdr address(text);
            EqData in, out;
            EXPECT_EQ(resolver.get_option(address, in, out, option), -1);
            EXPECT_EQ(out.error(), no_ens_entry);
            EXPECT_EQ(out.get_string(), "no ens entry");
            out.init();
            EXPECT_EQ(resolver.set_option(address, in, out, option), -1);
            EXPECT_EQ(out.error(), no_ens_entry);
        }
    }
}

TEST(ResolverOptions, UnknownNumbersAreAnsweredWithError5ButOnlyAReadSucceeds)
{
    Peer peer;
    Resolver resolver(nullptr);
    EqAdr address(peer.prefix() + "F/D/L/P");
    for (int option : {0, 6, 7, 17, 19, 32, 1000, -1}) {
        SCOPED_TRACE(option);
        EqData in = value_of(1), out;
        // A read of an unknown number returns 0 even though the output carries an error. Callers
        // must check out.error() and not rely on the result code alone.
        EXPECT_EQ(resolver.get_option(address, in, out, option), 0);
        EXPECT_EQ(out.error(), illegal_parameter);
        EXPECT_EQ(out.get_string(), "illegal parameter");
        out.init();
        EXPECT_EQ(resolver.set_option(address, in, out, option), -1);
        EXPECT_EQ(out.error(), illegal_parameter);
    }
    // Read-only numbers of the server route refuse a write.
    for (int option : {1, 8, 9, 10, 11, 13, 14}) {
        SCOPED_TRACE(option);
        EqData in = value_of(1), out;
        // Several of these numbers can be read, as 1, 8 and 14 are in other tests here. Writing
        // them gives the same error as a number that does not exist.
        EXPECT_EQ(resolver.set_option(address, in, out, option), -1);
        EXPECT_EQ(out.error(), illegal_parameter);
    }
    EXPECT_TRUE(peer.server.requests().empty());
}

TEST(ResolverOptions, MonitorRouteAnswersNameFlagsAndChannelOptions)
{
    Peer peer;
    Resolver resolver(nullptr);
    EqAdr address(peer.prefix() + "F/D/L/P");
    EqData in, out;

    // Unlike option 1, this number goes through the monitor route, so the read leaves a monitor in
    // the address object.
    ASSERT_EQ(resolver.get_option(address, in, out, 14), 0) << out.get_string();
    EXPECT_EQ(out.get_string(), address.show_adr());
    Monitor* monitor = address.cached_monitor();
    ASSERT_NE(monitor, nullptr);

    // Flags of the monitor itself, written as an integer of any type.
    EqData flags;
    // The fraction is dropped, so 5 is stored. It is stored as it is: a monitor request with 5
    // would keep the normal group alone, while this write leaves both the normal and the slow bit
    // set.
    flags.set(5.9);
    out.init();
    ASSERT_EQ(resolver.set_option(address, flags, out, 16), 0);
    out.init();
    ASSERT_EQ(resolver.get_option(address, in, out, 16), 0);
    EXPECT_EQ(out.get_int(0), 5);
    {
        std::lock_guard<Monitor> lock(*monitor);
        EXPECT_EQ(monitor->flags, 5u);
        // Takes the monitor out of its update groups again before the channel options are tried.
        monitor->flags = 0;
    }

    // The call time-out of the server client (31) and its channel's record (5).
    out.init();
    EqData timeout = iiii(5, 250, 0, 0);
    ASSERT_EQ(resolver.set_option(address, timeout, out, 31), 0) << out.get_string();
    out.init();
    ASSERT_EQ(resolver.get_option(address, in, out, 31), 0);
    EXPECT_EQ(words_of(out).a, 5);
    EXPECT_EQ(words_of(out).b, 250);
    // The pair {5, 250} was accepted above, but {3, 0} lies below the allowed range and is refused
    // with illegal_value.
    EqData too_short = iiii(3, 0, 0, 0);
    out.init();
    EXPECT_EQ(resolver.set_option(address, too_short, out, 31), -1);
    EXPECT_EQ(out.error(), illegal_value);

    out.init();
    ASSERT_EQ(resolver.get_option(address, in, out, 5), 0);
    EXPECT_EQ(out.get_int(0), 0);
    // Option 5 does not read back what was written: it gives 0 before this write, and 1 after a 0
    // has been written.
    EqData offline = value_of(0);
    out.init();
    ASSERT_EQ(resolver.set_option(address, offline, out, 5), 0) << out.get_string();
    out.init();
    ASSERT_EQ(resolver.get_option(address, in, out, 5), 0);
    EXPECT_EQ(out.get_int(0), 1);
}

TEST(ResolverOptions, NameOfAnEpicsAddressIsItsChannelName)
{
    Resolver resolver(nullptr);
    EqAdr address("epics://ioc.example/REC");
    EqData in, out;
    // The first read creates the monitor with its single channel. The test then gives that channel
    // a name, and the second read returns this name instead of the address text.
    ASSERT_EQ(resolver.get_option(address, in, out, 14), 0) << out.get_string();
    Monitor* monitor = address.cached_monitor();
    ASSERT_NE(monitor, nullptr);
    {
        std::lock_guard<Monitor> lock(*monitor);
        ASSERT_EQ(monitor->channels.size(), 1u);
        monitor->channels[0]->name = "ioc:record.VAL";
    }
    out.init();
    ASSERT_EQ(resolver.get_option(address, in, out, 14), 0);
    EXPECT_EQ(out.get_string(), "ioc:record.VAL");
}

TEST(ResolverOptions, DisconnectOfAnExistingMonitor)
{
    Peer peer;
    peer.server.serve(peer.key("F/D/L/P"), value_of(3));
    peer.server.serve(peer.key("F/D/L/PIN"), value_of(4));
    Resolver resolver(nullptr);

    // The host is known, the property has no monitor yet: nothing to disconnect, and none
    // is made.
    EqAdr other(peer.prefix() + "F/D/L/OTHER");
    EqData in, out;
    // Makes the host known to the resolver. The result is ignored, because the peer serves no
    // value for this property.
    resolver.get(other, in, out);
    EqAdr address(peer.prefix() + "F/D/L/P");
    out.init();
    EXPECT_EQ(resolver.set_option(address, in, out, 27), -1);
    EXPECT_EQ(out.error(), illegal_service);
    EXPECT_EQ(out.get_string(), "illegal service");
    // Index 0 can belong to the property read above. An empty index 1 shows that the failed
    // disconnect added no monitor.
    EXPECT_EQ(resolver.find_monitor(1), nullptr);

    out.init();
    ASSERT_EQ(resolver.get(address, in, out), 0);
    out.init();
    EqAdr fresh(peer.prefix() + "F/D/L/P");
    // This address object has no cached monitor, yet the disconnect finds the one made through the
    // other object by its text. clear_monitor behaves differently and returns at once for such an
    // object.
    EXPECT_EQ(resolver.set_option(fresh, in, out, 27), 0);
    // The next read connects again.
    out.init();
    ASSERT_EQ(resolver.get(address, in, out), 0) << out.get_string();
    EXPECT_EQ(out.get_int(0), 3);

    // A pinned monitor is in use.
    EqAdr pinned(peer.prefix() + "F/D/L/PIN");
    out.init();
    // The top bit makes this a pinned request. Its result is not checked, since a first request
    // reports no data in any case; what matters is that the pinned monitor now exists.
    resolver.get_monitor(pinned, in, out, INT_MIN | 1, 1.0f, nullptr, nullptr);
    out.init();
    EXPECT_EQ(resolver.set_option(pinned, in, out, 27), -1);
    EXPECT_EQ(out.error(), service_in_use);
}

TEST(ResolverOptions, ShutDownDoesNotWaitForALongUpdatePeriod)
{
    // Held by pointer so that the destructor can be run, and timed, in the middle of the test.
    auto resolver = std::make_unique<Resolver>(nullptr);
    EXPECT_EQ(write_option(*resolver, 20, iiii(3600, 0, 0, 0)), 0);
    // Let the fast thread make its pass and start waiting out the period.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto started = std::chrono::steady_clock::now();
    // The destructor has to wake the update thread. If it waited out the period, this would take
    // up to an hour; the limit of two seconds leaves room for a slow machine.
    resolver.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

} // namespace
