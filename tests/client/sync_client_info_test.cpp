// What a server client tells about itself and its server.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kavro/Error.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_services.h"

using kavro::Protocol;
using kavro::SyncClient;

namespace {

// Checks what a client reports from the ENSinfo it was built with, without sending a request.
// Answer builds and frees such a record with fixed defaults; a test changes fields through text()
// or operator-> and then hands it to client_for, which constructs the SyncClient. From there the
// tests read connection records, names, reference count, ZeroMQ data and printed lines, or change
// a record through set_state and close_con. Changes to an Answer belong before client_for, because
// the client is constructed from the record as it stands at that call.
class Answer {
public:
    Answer(int protocol, const char* server, const char* host = "srvhost")
    {
        init_ens_info(&info_);
        text(info_.server, server);
        text(info_.host, host);
        info_.protocol = protocol;
        info_.lib_prog = 0x4b560042;
        info_.zmq_port = 5555;
        info_.server_mask = 6;
        info_.cycle_mask = 15;
        info_.epics_mode = 0x300;
    }
    ~Answer() { free_ens_info(&info_); }

    // Releases the old text before storing the new one, so a field can be set repeatedly. A null
    // value leaves the field with a null pointer and length 0, which the null server name in the
    // check_name cases relies on.
    void text(EnsText& field, const char* value)
    {
        delete[] field.text;
        field.text = nullptr;
        field.length = 0;
        if (value != nullptr)
            kavro::allocate_and_copy_string(value, field.text, field.length);
    }
    ENSinfo& get() { return info_; }
    ENSinfo* operator->() { return &info_; }

private:
    ENSinfo info_;
};

// Passes no seams, so the client runs on the real clock; FailedStateTakesTheCurrentTime depends on
// that.
std::unique_ptr<SyncClient> client_for(Answer& answer, eq_ens* ens = nullptr)
{
    return std::make_unique<SyncClient>(nullptr, ens, answer.get());
}

// The cast comes before the shift so that the result is the positive 64-bit value 0x80000000;
// shifting a 32-bit int by 31 would reach its sign bit.
constexpr int64_t alias_entry = int64_t(1) << 31;

} // namespace

// Protocols 1 and 5 get exactly one record at construction, at index 0, and it starts DISCONNECTED
// with no RPC client: building a SyncClient does not connect.
TEST(SyncClientInfo, RecordsFollowTheProtocol)
{
    Answer rpc(1, "RPCSRV");
    auto rpc_client = client_for(rpc);
    EXPECT_EQ(rpc_client->get_protocol(), Protocol::kavro);
    kavro::svr_con* record = rpc_client->connection_record(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->rpc_program, 0x4b560042);
    EXPECT_EQ(record->rpc_client, nullptr);
    EXPECT_EQ(record->state, kavro::ConnectionState::DISCONNECTED);
    EXPECT_EQ(record->retry_interval, 5);
    EXPECT_EQ(rpc_client->connection_record(1), nullptr);

    // The answer also carries lib_prog 0x4b560042, yet the record takes 5555: a zmq_port that is
    // set wins over the program number.
    Answer zmq(5, "ZMQSRV");
    auto zmq_client = client_for(zmq);
    ASSERT_NE(zmq_client->connection_record(0), nullptr);
    EXPECT_EQ(zmq_client->connection_record(0)->zmq_port, 5555);

    // Vask and EPICS records are made per address, not from the answer.
    for (int protocol : {2, 3}) {
        Answer other(protocol, "PERADDR");
        EXPECT_EQ(client_for(other)->connection_record(0), nullptr);
    }
    EXPECT_EQ(rpc_client->get_call_timeout().seconds, 4);
    EXPECT_EQ(rpc_client->get_call_timeout().microseconds, 0);
}

// A new client already counts its creator, so the first ref gives 2. Both calls return the count
// after the change. Reaching 0 must not delete the object, since the unique_ptr still destroys it
// when the test ends.
TEST(SyncClientInfo, ReferenceCount)
{
    Answer answer(1, "RPCSRV");
    auto client = client_for(answer);
    EXPECT_EQ(client->ref(), 2);
    EXPECT_EQ(client->ref(), 3);
    EXPECT_EQ(client->unref(), 2);
    EXPECT_EQ(client->unref(), 1);
    EXPECT_EQ(client->unref(), 0);
}

// A match needs the same name service pointer, an equal name apart from letter case, and an entry
// without the alias bit. MyServer1 and MyServe guard against accepting a mere prefix in either
// direction.
TEST(SyncClientInfo, CheckNameMatchesTheSameServerOnly)
{
    Answer own(1, "MyServer");
    eq_ens* ens = reinterpret_cast<eq_ens*>(0x1000);   // compared, never used
    auto client = client_for(own, ens);
    EXPECT_EQ(client->get_server_name(), "MyServer");

    struct Case {
        const char* server;
        eq_ens* ens;
        bool alias;
        bool match;
    } cases[] = {
        {"MyServer", ens, false, true},
        {"MYSERVER", ens, false, true},
        {"myserver", ens, false, true},
        {"MyServer1", ens, false, false},
        {"MyServe", ens, false, false},
        {"MyServer", nullptr, false, false},
        {"MyServer", ens, true, false},
        {"", ens, false, false},
        {nullptr, ens, false, false},
    };
    for (const Case& c : cases) {
        Answer other(1, c.server);
        if (c.alias)
            other->dir_status = alias_entry;
        EXPECT_EQ(client->check_name(&other.get(), c.ens), c.match)
            << (c.server ? c.server : "(null)");
    }
    // Only letters fold: other bytes must be equal.
    Answer with_digits(1, "SRV-1");
    auto digits = client_for(with_digits);
    Answer folded(1, "srv-1");
    EXPECT_TRUE(digits->check_name(&folded.get(), nullptr));
    // 0xc4 and 0xe4 differ by 0x20, just as 'A' and 'a' do, so folding that sets this bit on
    // arbitrary bytes would wrongly make these names equal.
    Answer umlaut(1, "\xc4SRV");
    auto client_umlaut = client_for(umlaut);
    Answer lower_umlaut(1, "\xe4srv");
    EXPECT_FALSE(client_umlaut->check_name(&lower_umlaut.get(), nullptr));
}

TEST(SyncClientInfo, FirstReceiverStays)
{
    Answer answer(5, "ZMQSRV");
    auto client = client_for(answer);
    EXPECT_EQ(client->get_async_receiver(), nullptr);
    // Made-up addresses that serve only as distinct values: the test works as long as the client
    // stores the pointer and never dereferences or deletes it, even in its destructor.
    auto* first = reinterpret_cast<kavro::AsyncReceiver*>(0x10);
    auto* second = reinterpret_cast<kavro::AsyncReceiver*>(0x20);
    client->set_async_receiver(first);
    client->set_async_receiver(second);
    EXPECT_EQ(client->get_async_receiver(), first);
}

// The alias flag comes from bit 31 of dir_status, and the alias target from the channel field. The
// target is filled only when the entry has a location, and the text "null" counts as having none.
TEST(SyncClientInfo, ZeroMQConnectionInfo)
{
    Answer zmq(5, "ZMQSRV", "zmqhost");
    zmq->dir_status = alias_entry;
    zmq.text(zmq->location, "LOC1");
    zmq.text(zmq->channel, "TARGET/CH");
    auto client = client_for(zmq);
    const kavro::ZmqConnectionInfo info = client->get_zmq_connection_info();
    EXPECT_EQ(info.host, "zmqhost");
    EXPECT_TRUE(info.is_alias);
    EXPECT_EQ(info.alias, "TARGET/CH");
    EXPECT_EQ(info.port, 5555);

    // An alias entry without a location of its own names no alias target.
    Answer whole(5, "ZMQSRV", "zmqhost");
    whole->dir_status = alias_entry;
    whole.text(whole->location, "null");
    whole.text(whole->channel, "IGNORED");
    const kavro::ZmqConnectionInfo whole_info = client_for(whole)->get_zmq_connection_info();
    EXPECT_TRUE(whole_info.is_alias);
    EXPECT_EQ(whole_info.alias, "");

    Answer rpc(1, "RPCSRV");
    try {
        client_for(rpc)->get_zmq_connection_info();
        // Without this line a call that does not throw would pass unnoticed, because the
        // expectations sit in the handler.
        ADD_FAILURE() << "no exception";
    } catch (const kavro::ErrorCode& e) {
        EXPECT_EQ(e.get_error_code(), illegal_protocol);
        EXPECT_STREQ(e.what(), "Not a ZeroMQ connection");
    }
    Answer vask(2, "VASKSRV");
    try {
        client_for(vask)->get_zmq_connection_info();
        ADD_FAILURE() << "no exception";
    } catch (const kavro::ErrorCode& e) {
        EXPECT_EQ(e.get_error_code(), no_connection);
        EXPECT_STREQ(e.what(), "No ZeroMQ connection");
    }
}

// The number column depends on the protocol: the RPC program in decimal (0x4b560042 prints as
// 1263927362) or the ZeroMQ port. The second client differs from the first in both its name
// service pointer and its alias bit, and its line starts with <log> [alias]. A vask client has no
// records yet and so prints nothing.
TEST(SyncClientInfo, PrintShowsOneLinePerRecord)
{
    Answer answer(1, "RPCSRV", "rpchost");
    auto client = client_for(answer);
    testing::internal::CaptureStdout();
    EXPECT_EQ(client->print(), 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "<phy> [svr] RPCSRV,  rpchost,  KAVRO,  " + std::to_string(0x4b560042) +
                           ",  DISCONNECTED,  1,  0.000000 sec.\n");

    Answer alias(5, "ZMQSRV", "zmqhost");
    alias->dir_status = alias_entry;
    auto logical = client_for(alias, reinterpret_cast<eq_ens*>(0x1000));
    testing::internal::CaptureStdout();
    logical->print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "<log> [alias] ZMQSRV,  zmqhost,  KAVROZMQ,  5555,  DISCONNECTED,  1,  0.000000 sec.\n");

    Answer vask(2, "VASKSRV");
    testing::internal::CaptureStdout();
    client_for(vask)->print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// An index without a record gives 1, a closed record 0. The record is set to CONNECTED first
// because it starts out DISCONNECTED, and the final check would otherwise hold even if close_con
// did nothing. No RPC client exists here, so closing has to cope with a null one.
TEST(SyncClientInfo, CloseConMarksTheRecordDisconnected)
{
    Answer answer(1, "RPCSRV");
    auto client = client_for(answer);
    EXPECT_EQ(client->close_con(-1), 1);
    EXPECT_EQ(client->close_con(5), 1);
    client->set_state(client->connection_record(0), kavro::ConnectionState::CONNECTED, 100);
    EXPECT_EQ(client->connection_record(0)->state_time, 100);
    EXPECT_EQ(client->close_con(0), 0);
    EXPECT_EQ(client->connection_record(0)->state, kavro::ConnectionState::DISCONNECTED);
}

// For FAILED the passed time, here 5, is ignored in favour of the clock, whereas CONNECTED in the
// previous test keeps its 100. Reading the clock beforehand keeps the comparison valid when a
// second passes in between.
TEST(SyncClientInfo, FailedStateTakesTheCurrentTime)
{
    Answer answer(1, "RPCSRV");
    auto client = client_for(answer);
    const int64_t before = time(nullptr);
    client->set_state(client->connection_record(0), kavro::ConnectionState::FAILED, 5);
    EXPECT_GE(client->connection_record(0)->state_time, before);
    EXPECT_EQ(client->connection_record(0)->state, kavro::ConnectionState::FAILED);
}
