// Options that a server client reads and writes for the resolver, and the integer reading
// of option inputs.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "kavro/SyncClient.h"
#include "kavro/eq_errors.h"
#include "sync_client_test_support.h"

using kavro::ConnectionState;
using kavro::SyncClient;
using sync_client_test::Answer;
using sync_client_test::Seams;

namespace {

// Drives get_option and set_option by option number and checks the return value, the error in the
// output and the effect on the connection record. OptionClient holds a client for the chosen
// protocol, the seams it runs on and a monitor with one channel, and its get and set wrap the two
// calls. A return of 1 means the option was handled and 0 that it was refused, with the reason in
// the output's error. Settings stay in the client between calls, so the steps within a test build
// on each other. The last test checks option_integer by itself, the conversion from option input
// to integer.
struct OptionClient {
    explicit OptionClient(int protocol = 1)
    {
        // This answer is gone when the constructor returns, while tests read the host and server
        // name later, so the client has to keep its own copy of them.
        Answer answer(protocol, "optionhost", 0x4b5f0001, "OPT.SERVER");
        answer.info.server_mask = 6;
        answer.info.epics_mode = 0x1234;
        client = std::make_unique<SyncClient>(nullptr, nullptr, answer.info, seams.seam());
        // Option calls note the record they used in the channel's connection_index, so the monitor
        // needs a channel before the first call.
        monitor.channels.push_back(std::make_unique<kavro::Channel>());
    }

    int get(EqOption option, EqData& out)
    {
        EqData in;
        return client->get_option(&address, &in, &out, option, &monitor, 0);
    }

    int set(EqOption option, const EqData& value, EqData& out)
    {
        // set_option takes a non-const input pointer; the copy keeps the caller's value, such as a
        // row of a const table, out of its reach.
        EqData in(value);
        return client->set_option(&address, &in, &out, option, &monitor, 0);
    }

    // Valid only for protocols whose record is made at construction. For vask,
    // connection_record(0) is null until an address gets a record, so the tests call this with the
    // default RPC client only.
    kavro::svr_con& record() { return *client->connection_record(0); }

    // Declared before the client so that it is destroyed after it: the client goes on using the
    // seams it was given.
    Seams seams;
    std::unique_ptr<SyncClient> client;
    kavro::Monitor monitor;
    EqAdr address{"TEST/DEV/LOC/PROP"};
};

EqData int_value(int v)
{
    EqData value;
    value.set(v);
    return value;
}

// Option 31 reads the first number as seconds and the second as microseconds; the other two stay
// 0.
EqData iiii_value(int a, int b)
{
    EqData value;
    value.set(a, b, 0, 0);
    return value;
}

} // namespace

// The expected values are the answer's fields or the defaults of a fresh record: 11 returns the
// server mask 6, 13 the mode 0x1234, 24 the RPC program and 15 the retry interval of 5. Reading
// options makes no connection, so 12 still reports DISCONNECTED.
TEST(SyncClientOptions, ReadsByNumber)
{
    OptionClient c;
    EqData out;
    ASSERT_EQ(c.get(1, out), 1);
    EXPECT_EQ(sync_client_test::text_of(out), "optionhost");
    ASSERT_EQ(c.get(2, out), 1);
    EXPECT_EQ(sync_client_test::text_of(out), kavro::to_string(kavro::Protocol::kavro));
    ASSERT_EQ(c.get(10, out), 1);
    EXPECT_EQ(sync_client_test::text_of(out), "OPT.SERVER");

    struct IntCase {
        EqOption option;
        int value;
    };
    for (const IntCase& ic : {IntCase{3, 1}, IntCase{5, 0}, IntCase{9, 15}, IntCase{11, 6},
                              IntCase{12, int(ConnectionState::DISCONNECTED)}, IntCase{13, 0x1234},
                              IntCase{15, 5}, IntCase{24, 0x4b5f0001}}) {
        ASSERT_EQ(c.get(ic.option, out), 1) << ic.option;
        EXPECT_EQ(out.type(), DATA_INT) << ic.option;
        EXPECT_EQ(out.get_int(0), ic.value) << ic.option;
        EXPECT_EQ(out.error(), 0) << ic.option;
    }
    EXPECT_EQ(c.monitor.channels[0]->connection_index, 0) << "the channel remembers its record";

    ASSERT_EQ(c.get(8, out), 1);
    EXPECT_EQ(out.type(), DATA_NULL);
    ASSERT_EQ(c.get(22, out), 1);
    EXPECT_EQ(out.type(), DATA_FLOAT);
    ASSERT_EQ(c.get(31, out), 1);
    // Filled with -1 so that the expected 0 microseconds has to come from the reply and not from
    // the array's initial contents.
    int i[4] = {-1, -1, -1, -1};
    ASSERT_EQ(out.type(), DATA_IIII);
    out.get_iiii(&i[0], &i[1], &i[2], &i[3]);
    EXPECT_EQ(i[0], 4);
    EXPECT_EQ(i[1], 0);

    // An unknown number read is answered with error 5, yet succeeds.
    EXPECT_EQ(c.get(99, out), 1);
    EXPECT_EQ(out.error(), illegal_parameter);
}

// A missing program number is not an error: ZeroMQ answers option 24 with success and 0. Protocol
// 4 has no connection record, so the options that work on one are refused with illegal_service,
// for reading and writing alike.
TEST(SyncClientOptions, ProgramNumberOnlyForRpcAndChannelOptionsNeedARecord)
{
    OptionClient zmq(5);
    EqData out;
    ASSERT_EQ(zmq.get(24, out), 1);
    EXPECT_EQ(out.get_int(0), 0);

    OptionClient tango(4);
    for (EqOption option : {5, 12, 15}) {
        EXPECT_EQ(tango.get(option, out), 0) << option;
        EXPECT_EQ(out.error(), illegal_service) << option;
    }
    EXPECT_EQ(tango.set(4, int_value(1), out), 0);
    EXPECT_EQ(out.error(), illegal_service);
}

TEST(SyncClientOptions, CallTimeoutAndItsRefusals)
{
    OptionClient c;
    EqData out;
    struct Case {
        EqData input;
        int result;
        int error;
    };
    // 3 seconds is refused and 4, the default, is accepted; a plain integer fails on its type even
    // though 10 would be long enough. The order matters, because the checks after the loop read
    // the timeout left by the last row.
    const Case cases[] = {
        {iiii_value(3, 0), 0, illegal_value},
        {int_value(10), 0, illegal_type},
        {iiii_value(4, 0), 1, 0},
        {iiii_value(10, 250000), 1, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(c.set(31, k.input, out), k.result);
        EXPECT_EQ(out.error(), k.error);
    }
    EXPECT_EQ(c.client->get_call_timeout().seconds, 10);
    EXPECT_EQ(c.client->get_call_timeout().microseconds, 250000);
    EXPECT_EQ(kavro::reply_wait(c.client->get_call_timeout()).count(), 12);
}

// Writing and reading option 5 have opposite senses: a write of 0 means offline, and the next read
// then returns 1. The test clears reconnect_request by hand between steps, so that a 1 afterwards
// can only come from the write under test.
TEST(SyncClientOptions, OfflineMarkAndReconnectRequests)
{
    OptionClient c;
    EqData out;

    // 0 takes the record offline and asks for a rebuild; reading 5 then gives 1.
    ASSERT_EQ(c.set(5, int_value(0), out), 1);
    EXPECT_EQ(c.record().state, ConnectionState::OFFLINE);
    EXPECT_EQ(c.record().reconnect_request, 1);
    c.get(5, out);
    EXPECT_EQ(out.get_int(0), 1);

    // Non-zero brings it back.
    c.record().reconnect_request = 0;
    ASSERT_EQ(c.set(5, int_value(1), out), 1);
    EXPECT_EQ(c.record().state, ConnectionState::DISCONNECTED);
    EXPECT_EQ(c.record().reconnect_request, 1);

    // A connected record stays as it is.
    c.record().reconnect_request = 0;
    c.record().state = ConnectionState::CONNECTED;
    ASSERT_EQ(c.set(5, int_value(7), out), 1);
    EXPECT_EQ(c.record().state, ConnectionState::CONNECTED);
    EXPECT_EQ(c.record().reconnect_request, 0);

    // A text has no integer reading: offline.
    EqData text;
    text.set("on");
    ASSERT_EQ(c.set(5, text, out), 1);
    EXPECT_EQ(c.record().state, ConnectionState::OFFLINE);

    c.record().reconnect_request = 0;
    // Option 4 needs no value: an empty input is enough to request the reconnect.
    ASSERT_EQ(c.set(4, EqData(), out), 1);
    EXPECT_EQ(c.record().reconnect_request, 1);

    ASSERT_EQ(c.set(15, int_value(12), out), 1);
    c.get(15, out);
    EXPECT_EQ(out.get_int(0), 12);

    // The next request serves the reconnect request first, so the offline mark of option 5
    // lasts only until then: the request is tried (and fails: nobody serves the program).
    ASSERT_EQ(c.set(5, int_value(0), out), 1);
    EqData reply;
    // The unavailable_server error together with the FAILED state shows that the server was really
    // tried, although the record was marked OFFLINE just before.
    EXPECT_EQ(c.client->get(&c.address, nullptr, &reply, &c.monitor, 0), -1);
    EXPECT_EQ(reply.error(), unavailable_server);
    EXPECT_EQ(c.record().state, ConnectionState::FAILED);
}

// Unlike a read of an unknown number, which returns 1 and only sets the error, a refused write
// returns 0. Options that can be read, such as 1 or 12, get the same illegal_parameter as the
// unknown 0 and 99.
TEST(SyncClientOptions, WritesOfReadOnlyAndUnknownNumbersFail)
{
    OptionClient c;
    EqData out;
    for (EqOption option : {1, 8, 9, 10, 11, 12, 13, 14, 0, 2, 22, 99}) {
        EXPECT_EQ(c.set(option, int_value(1), out), 0) << option;
        EXPECT_EQ(out.error(), illegal_parameter) << option;
    }
}

// The write succeeds in both cases, but update_mark is set only when the monitor has the
// update_norm flag. The case without the flag has to run first, since the mark stays 1 afterwards.
TEST(SyncClientOptions, VaskReconnectMarksAMonitoredMonitorForUpdate)
{
    OptionClient c(2);
    EqData out;
    c.monitor.flags = 0;
    ASSERT_EQ(c.set(4, EqData(), out), 1);
    EXPECT_EQ(c.monitor.update_mark, 0);
    c.monitor.flags = kavro::Monitor::update_norm;
    ASSERT_EQ(c.set(4, EqData(), out), 1);
    EXPECT_EQ(c.monitor.update_mark, 1);
}

TEST(OptionInteger, ReadsEveryNumericTypeAsOneInteger)
{
    struct Case {
        const char* what;
        EqData value;
        int32_t expected;
    };
    // Lets a table row build its value in place: the setter fills a fresh EqData, which is
    // returned by value.
    auto make = [](auto setter) {
        EqData d;
        setter(d);
        return d;
    };
    // 64-bit inputs keep their low 32 bits: 0x100000005 gives 5 and all ones give -1, so these
    // rows need a 64-bit long. USHORT 65535 is not sign-extended. Floating values are cut toward
    // zero, -2.9 to -2, and 1e300 is clamped to 2147483647 because a plain cast out of range is
    // undefined. Arrays give element 0; strings, even "12", IIII and empty data give 0.
    const Case cases[] = {
        {"INT", make([](EqData& d) { d.set(-17); }), -17},
        {"BOOL", make([](EqData& d) { d.set(true); }), 1},
        {"LONG low word", make([](EqData& d) { d.set(long(0x100000005)); }), 5},
        {"ULONG low word", make([](EqData& d) { d.set(0xffffffffffffffffUL); }), -1},
        {"SHORT", make([](EqData& d) { d.set(short(-3)); }), -3},
        {"USHORT", make([](EqData& d) { d.set((unsigned short)(65535)); }), 65535},
        {"FLOAT truncates", make([](EqData& d) { d.set(-2.9f); }), -2},
        {"DOUBLE truncates", make([](EqData& d) { d.set(7.99); }), 7},
        {"DOUBLE beyond range", make([](EqData& d) { d.set(1e300); }),
         std::numeric_limits<int32_t>::max()},
        {"A_INT first", make([](EqData& d) { d.set(9, 0); d.set(4, 1); }), 9},
        {"A_FLOAT first", make([](EqData& d) { d.set(3.5f, 0); d.set(1.0f, 1); }), 3},
        {"STRING", make([](EqData& d) { d.set("12"); }), 0},
        {"IIII", make([](EqData& d) { d.set(8, 1, 2, 3); }), 0},
        {"NULL", EqData(), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kavro::option_integer(c.value), c.expected) << c.what;
}
