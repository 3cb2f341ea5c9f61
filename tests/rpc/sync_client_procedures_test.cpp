// The protocol procedures of a server client over RPC against the test servers: reads,
// writes and names with real connects, failed calls, and the immediate reconnect of a
// write through a negative channel inside a failed record's retry window.

#include <gtest/gtest.h>

#include <rpc/rpc.h>

#include <atomic>
#include <memory>

#include "kavro/eq_errors.h"
#include "rpc_test_support.h"

using kavro::ConnectionState;
using kavro::SyncClient;

namespace {

// A settable time source whose seam() gives a client its `now` function. The value is atomic, so a
// test can move the time while another thread reads it.
struct Clock {
    std::atomic<int64_t> now{5000};
    SyncClient::Seam seam()
    {
        SyncClient::Seam s;
        // The lambda keeps a pointer to this Clock, so the Clock must outlive the client; each
        // test declares it first, and it is therefore destroyed last.
        s.now = [this] { return now.load(); };
        return s;
    }
};

} // namespace

TEST(SyncClientProcedures, ReadWriteAndNamesOverRpc)
{
    // Both program versions must give the same results. Each round has its own clock and client,
    // so the first get starts without a connection.
    for (int program : {rpc_test::program_v2, rpc_test::program_v1}) {
        SCOPED_TRACE(program);
        Clock clock;
        auto client = rpc_test::make_client(program, clock.seam());
        EqAdr address("TEST/DEV/LOC/A_INT");
        EqData out;
        ASSERT_EQ(client->get(&address, nullptr, &out, nullptr, 0), 1) << rpc_test::text_of(out);
        ASSERT_EQ(out.type(), DATA_A_INT);
        EXPECT_EQ(out.get_int(4), 5);
        kavro::svr_con* record = client->connection_record(0);
        EXPECT_EQ(record->state, ConnectionState::CONNECTED);
        // The state is stamped from the seam's clock, which is why the exact value 5000 can be
        // expected.
        EXPECT_EQ(record->state_time, 5000);

        EqData in;
        in.set(-8);
        ASSERT_EQ(client->set(&address, &in, &out, nullptr, 0), 1);
        EXPECT_EQ(out.get_int(0), -8);

        ASSERT_EQ(client->names(&address, &out), 1) << rpc_test::text_of(out);
        EXPECT_NE(rpc_test::text_of(out).find("A_FLOAT"), std::string::npos);

        // The server's own error is an answer: done, and the record stays connected.
        EqAdr error("TEST/DEV/LOC/ERROR");
        EXPECT_EQ(client->get(&error, nullptr, &out, nullptr, 0), 1);
        EXPECT_EQ(out.error(), illegal_value);
        EXPECT_EQ(record->state, ConnectionState::CONNECTED);
    }
}

TEST(SyncClientProcedures, FailedCallCarriesTheRpcStatus)
{
    Clock clock;
    auto client = rpc_test::make_client(rpc_test::program_v2, clock.seam());
    EqAdr address("TEST/DEV/LOC/BADREPLY");
    EqData out;
    // A return of 1 means only that the procedure ran to its end. The failed call shows in the
    // reply: rpc_error as the error, the RPC library's own status as the extended error, and the
    // clock's 5000 as the time.
    EXPECT_EQ(client->get(&address, nullptr, &out, nullptr, 0), 1);
    EXPECT_EQ(out.error(), rpc_error);
    EXPECT_EQ(out.xerror(), RPC_CANTDECODERES);
    EXPECT_EQ(out.time(), 5000);
    EXPECT_EQ(client->connection_record(0)->state, ConnectionState::CONNECTED)
        << "a status that is not a hard error leaves the record connected";
}

TEST(SyncClientProcedures, WriteThroughNegativeChannelReconnectsAtOnce)
{
    Clock clock;
    auto client = rpc_test::make_client(rpc_test::program_v2, clock.seam());
    kavro::svr_con* record = client->connection_record(0);
    client->set_state(record, ConnectionState::FAILED, 0);   // failed at 5000
    ASSERT_EQ(record->state_time, 5000);

    // Only 3 past the failure, so the record still refuses to connect: both calls through channel
    // 0 return -1 without an answer.
    clock.now = 5003;
    EqAdr address("TEST/DEV/LOC/INT");
    EqData out;
    EXPECT_EQ(client->get(&address, nullptr, &out, nullptr, 0), -1);
    EXPECT_EQ(out.error(), unavailable_server);
    EXPECT_EQ(client->set(&address, nullptr, &out, nullptr, 0), -1) << "channel 0 waits too";

    EqData in;
    in.set(3);
    // The clock still stands at 5003, so this success can't come from the wait running out; it
    // comes from the negative channel. The reconnect also leaves the retry count at 0.
    ASSERT_EQ(client->set(&address, &in, &out, nullptr, -1), 1) << rpc_test::text_of(out);
    EXPECT_EQ(out.get_int(0), 3);
    EXPECT_EQ(record->state, ConnectionState::CONNECTED);
    EXPECT_EQ(record->retry_count, 0);
}

TEST(SyncClientProcedures, UnregisteredProgramFailsAndDisconnectDropsAChannel)
{
    Clock clock;
    auto client = rpc_test::make_client(rpc_test::program_unregistered, clock.seam());
    EqAdr address("TEST/DEV/LOC/INT");
    EqData out;
    EXPECT_EQ(client->names(&address, &out), -1);
    EXPECT_EQ(out.error(), unavailable_server);
    // A connect that finds no registered program leaves the record DISCONNECTED, not FAILED.
    EXPECT_EQ(client->connection_record(0)->state, ConnectionState::DISCONNECTED);

    auto served = rpc_test::make_client(rpc_test::program_v2, clock.seam());
    ASSERT_EQ(served->get(&address, nullptr, &out, nullptr, 0), 1);
    // While the monitor has a channel and its update_norm flag is set, disconnect returns 1 but
    // keeps the RPC client. Once the flags are 0, the same call drops it, so the return value
    // alone doesn't tell whether the connection is gone.
    kavro::Monitor monitor;
    monitor.channels.push_back(std::make_unique<kavro::Channel>());
    monitor.flags = kavro::Monitor::update_norm;
    EXPECT_EQ(served->disconnect(&address, &monitor, 0), 1);
    EXPECT_NE(served->connection_record(0)->rpc_client, nullptr) << "monitored: kept";
    monitor.flags = 0;
    EXPECT_EQ(served->disconnect(&address, &monitor, 0), 1);
    EXPECT_EQ(served->connection_record(0)->rpc_client, nullptr);
    EXPECT_EQ(served->connection_record(0)->state, ConnectionState::DISCONNECTED);
    ASSERT_EQ(served->get(&address, nullptr, &out, nullptr, 0), 1) << "and connects again";
    EXPECT_EQ(out.get_int(0), 42);
}
