// Connection records of a server client: retry windows of a failed server, the offline
// hold after a lookup, re-resolution, records per vask address and selector, and the
// ZeroMQ port of a directory record. Time and lookups go through the client's seams; the
// failing RPC server is a program nobody registers on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kavro/SyncClient.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_errors.h"
#include "sync_client_test_support.h"

using kavro::ConnectionState;
using kavro::SyncClient;
using sync_client_test::Answer;
using sync_client_test::Seams;

namespace {

constexpr int unregistered_program = 0x5ffffff1;

struct FailingServer {
    FailingServer()
    {
        seams.directory.answer = std::make_unique<Answer>(1, "127.0.0.1", unregistered_program);
        Answer answer(1, "127.0.0.1", unregistered_program);
        client = std::make_unique<SyncClient>(nullptr, &ens, answer.info, seams.seam());
    }

    int read(EqData& out)
    {
        EqAdr address("TEST/DEV/LOC/INT");
        return client->get(&address, nullptr, &out, nullptr, 0);
    }

    kavro::svr_con& record() { return *client->connection_record(0); }

    eq_ens ens;
    Seams seams;
    std::unique_ptr<SyncClient> client;
};

} // namespace

TEST(SyncClientConnections, FailedServerIsRetriedOnItsSchedule)
{
    FailingServer server;
    EqData out;
    server.seams.now = 1000;
    ASSERT_EQ(server.read(out), -1);
    EXPECT_EQ(out.error(), unavailable_server);
    EXPECT_EQ(sync_client_test::text_of(out), "unavailable server");
    EXPECT_EQ(server.record().state, ConnectionState::FAILED);
    EXPECT_EQ(server.record().state_time, 1000);

    // Each row: the time of a read, whether the read tries the server (which then fails
    // again and restarts the window at that time), the retry count after it and the
    // lookups made so far. Windows: (retry count + 2) x 5 s; past retry count 3 the retry
    // looks the server up first and starts the count again.
    struct Step {
        int64_t time;
        bool tries;
        int retry_count;
        int lookups;
    };
    const Step steps[] = {
        {1009, false, 0, 0}, {1010, true, 1, 0},  {1024, false, 1, 0}, {1025, true, 2, 0},
        {1044, false, 2, 0}, {1045, true, 3, 0},  {1069, false, 3, 0}, {1070, true, 4, 0},
        {1099, false, 4, 0}, {1100, true, 0, 1},  {1109, false, 0, 1}, {1110, true, 1, 1},
    };
    int64_t failed_at = 1000;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.time);
        server.seams.now = step.time;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(server.read(out), -1);
        EXPECT_EQ(out.error(), unavailable_server);
        EXPECT_EQ(out.time(), step.time);
        if (step.tries)
            failed_at = step.time;
        else
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        EXPECT_EQ(server.record().state, ConnectionState::FAILED);
        EXPECT_EQ(server.record().state_time, failed_at);
        EXPECT_EQ(server.record().retry_count, step.retry_count);
        EXPECT_EQ(server.seams.directory.count(), step.lookups);
    }
    EXPECT_EQ(server.seams.directory.last_address, "TEST/DEV/LOC/");
}

TEST(SyncClientConnections, OfflineDirectoryStatusHoldsUntilItsWindowEnds)
{
    FailingServer server;
    server.seams.directory.answer->info.dir_status = 1;   // the server is marked offline
    server.record().resolve_request = 1;
    EqData out;

    server.seams.now = 2000;
    ASSERT_EQ(server.read(out), -1);
    EXPECT_EQ(out.error(), no_connection);
    EXPECT_EQ(out.time(), 2000);
    EXPECT_EQ(server.record().state, ConnectionState::OFFLINE);
    EXPECT_EQ(server.record().resolve_request, 0);
    EXPECT_EQ(server.seams.directory.count(), 1);

    for (int64_t t : {2001, 2100, 2180}) {
        server.seams.now = t;
        ASSERT_EQ(server.read(out), -1);
        EXPECT_EQ(out.error(), no_connection) << t;
        EXPECT_EQ(server.seams.directory.count(), 1) << t;
    }

    // After the hold the server is looked up again; now online, it is tried (and fails).
    server.seams.directory.answer->info.dir_status = 0;
    server.seams.now = 2181;
    ASSERT_EQ(server.read(out), -1);
    EXPECT_EQ(out.error(), unavailable_server);
    EXPECT_EQ(server.seams.directory.count(), 2);
    EXPECT_EQ(server.record().state, ConnectionState::FAILED);
}

TEST(SyncClientConnections, FailedLookupsReportTheirCodeAndKeepTheState)
{
    struct Case {
        bool lookup_fails;
        int ens_status;
        int code;
    };
    for (const Case& c : {Case{false, 1, no_ens_entry}, Case{false, 2, ens_error},
                          Case{true, 0, ens_error}}) {
        FailingServer server;
        server.seams.directory.fails = c.lookup_fails;
        server.seams.directory.answer->info.ens_status = c.ens_status;
        server.record().resolve_request = 1;
        EqData out;
        ASSERT_EQ(server.read(out), -1);
        EXPECT_EQ(out.error(), c.code);
        EXPECT_EQ(sync_client_test::text_of(out), get_error_string(c.code));
        EXPECT_EQ(server.record().state, ConnectionState::DISCONNECTED);
        EXPECT_EQ(server.record().resolve_request, 1) << "the next request looks up again";
    }
}

TEST(SyncClientConnections, LookupOfAMultiLocationAddressUsesTheServerName)
{
    FailingServer server;
    server.record().resolve_request = 1;
    EqAdr address("TEST/DEV/LOC*/INT");
    EqData out;
    server.client->get(&address, nullptr, &out, nullptr, 0);
    EXPECT_EQ(server.seams.directory.count(), 1);
    EXPECT_EQ(server.seams.directory.last_address, EqAdr("TESTSRV").show_adr());
}

TEST(SyncClientConnections, WithoutNameServiceClientNoLookupIsMade)
{
    Seams seams;
    seams.directory.answer = std::make_unique<Answer>(1, "127.0.0.1", unregistered_program);
    Answer answer(1, "127.0.0.1", unregistered_program);
    SyncClient client(nullptr, nullptr, answer.info, seams.seam());
    client.connection_record(0)->resolve_request = 1;
    EqAdr address("TEST/DEV/LOC/INT");
    EqData out;
    EXPECT_EQ(client.get(&address, nullptr, &out, nullptr, 0), -1);
    EXPECT_EQ(out.error(), unavailable_server);
    EXPECT_EQ(seams.directory.count(), 0);
}

TEST(SyncClientConnections, VaskRecordsPerAddressAndSelector)
{
    Seams seams;
    Answer answer(2, "vaskhost", 0);
    SyncClient client(nullptr, nullptr, answer.info, seams.seam());
    EXPECT_EQ(client.connection_record(0), nullptr) << "vask records are made per address";

    kavro::Monitor first;
    first.selector[0] = 3;
    first.selector[2] = 7;
    kavro::Monitor second;
    second.selector[0] = 3;
    second.selector[2] = 8;
    kavro::Monitor unselected;

    EqAdr a("TEST/DEV/LOC/PROP");
    EqAdr same_other_case("test/dev/loc/prop");
    EqAdr other("TEST/DEV/LOC/OTHER");
    // find_entry runs under the connection mutex in the client; nothing else runs here.
    const int r1 = client.find_entry(&a, &first);
    EXPECT_EQ(client.find_entry(&same_other_case, &first), r1);
    const int r2 = client.find_entry(&a, &second);
    EXPECT_NE(r2, r1);
    EXPECT_EQ(client.find_entry(&a, &second), r2);
    EXPECT_NE(client.find_entry(&other, &first), r1);
    const int r3 = client.find_entry(&a, nullptr);
    EXPECT_NE(r3, r1);
    EXPECT_NE(client.find_entry(&a, nullptr), r3) << "without a monitor nothing matches";
    // An empty selector compares nothing: the first record of the address serves it.
    EXPECT_EQ(client.find_entry(&a, &unselected), r1);

    kavro::svr_con* record = client.connection_record(r1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->vask_format, -1);
    EXPECT_EQ(record->selector, first.selector);
    EXPECT_EQ(record->state, ConnectionState::DISCONNECTED);
    EXPECT_EQ(record->retry_interval, 5);
    EXPECT_EQ(client.connection_record(r3)->selector, kavro::Selector{});
}

TEST(SyncClientConnections, VaskRecordWithoutFormatConnectsWithoutLookup)
{
    Seams seams;
    seams.directory.answer = std::make_unique<Answer>(2, "vaskhost", 0);
    Answer answer(2, "vaskhost", 0);
    eq_ens ens;
    SyncClient client(nullptr, &ens, answer.info, seams.seam());
    kavro::Monitor monitor;
    monitor.channels.push_back(std::make_unique<kavro::Channel>());
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    // The first read makes the record; its connect (the bridge's) fails.
    EXPECT_EQ(client.get(&address, nullptr, &out, &monitor, 0), -1);
    EXPECT_EQ(out.error(), vask_error);
    ASSERT_GE(monitor.channels[0]->connection_index, 0);
    kavro::svr_con* record = client.connection_record(monitor.channels[0]->connection_index);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, ConnectionState::FAILED);
    // Past the retry window with a lookup due, the unknown format still skips the lookup.
    record->retry_count = 4;
    seams.now = 5000;
    EXPECT_EQ(client.get(&address, nullptr, &out, &monitor, 0), -1);
    EXPECT_EQ(out.error(), vask_error);
    EXPECT_EQ(seams.directory.count(), 0);
}

TEST(SyncClientConnections, DirectoryZeroMqRecordTakesItsPortFromTheProgramNumber)
{
    Answer directory_record(5, "127.0.0.1", 7654);
    SyncClient from_directory(nullptr, nullptr, directory_record.info);
    EXPECT_EQ(from_directory.get_zmq_connection_info().port, 7654);

    Answer prefixed(5, "127.0.0.1", 7654);
    prefixed.info.zmq_port = 9000;
    SyncClient from_prefix(nullptr, nullptr, prefixed.info);
    EXPECT_EQ(from_prefix.get_zmq_connection_info().port, 9000);
}

TEST(SyncClientConnections, EpicsAndUnknownProtocolsRefuse)
{
    struct Case {
        int protocol;
        int code;
    };
    for (const Case& c : {Case{3, no_epics}, Case{4, illegal_service}}) {
        Answer answer(c.protocol, "host", 0);
        SyncClient client(nullptr, nullptr, answer.info);
        EqAdr address("TEST/DEV/LOC/PROP");
        EqData out;
        EXPECT_EQ(client.get(&address, nullptr, &out, nullptr, 0), -1);
        EXPECT_EQ(out.error(), c.code) << c.protocol;
    }

    // Names of a server named by the EPICS prefix: no directory and no EPICS to ask.
    Answer epics(3, "host", 0);
    SyncClient client(nullptr, nullptr, epics.info);
    EqAdr address("TEST/DEV/LOC/*");
    EqData out;
    EXPECT_EQ(client.names(&address, &out), -1);
    EXPECT_EQ(out.error(), no_epics);
}
