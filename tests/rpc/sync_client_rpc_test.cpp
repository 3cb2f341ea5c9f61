// A server client's worker calling the test servers: the hand-over with real time and a
// real server behind it. The procedure here is the tests' own (connect when needed, then
// one call), standing in for the protocol procedures.

#include <gtest/gtest.h>

#include <rpc/rpc.h>

#include <chrono>
#include <string>

#include "kavro/eq_errors.h"
#include "kavro/eq_rpc_xdr.h"
#include "rpc_test_support.h"

using kavro::Monitor;
using kavro::SyncClient;
using Command = kavro::SyncClient::Command;
using namespace std::chrono_literals;

namespace {

// Reads the address's property with procedure 1, or writes the input with procedure 2.
int read_or_write(SyncClient& client, Command command, EqAdr& address, EqData* input,
                  EqData& reply)
{
    kavro::svr_con* record = client.connection_record(0);
    if (record->rpc_client == nullptr && client.rpc_connect(record, false) == 0) {
        reply.error(unavailable_server, get_error_string(unavailable_server));
        return 0;
    }
    rpc_test::Input in;
    if (input != nullptr)
        in.value.copy_from(input);
    EqData out;
    int status = 0;
    const int procedure = command == Command::set ? 2 : 1;
    if (rpc_test::call(client, record, address.property(), procedure, &in, out, status) == 0) {
        reply.xerror(rpc_error, status, "call failed");
        return 0;
    }
    reply.copy_from(&out);
    return 1;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(SyncClientRpc, WorkerReadsAndWritesThroughTheServer)
{
    for (int program : {rpc_test::program_v2, rpc_test::program_v1}) {
        SyncClient::Seam seam;
        seam.procedure = [](SyncClient& client, Command command, EqAdr& address, EqData* input,
                            EqData& reply, Monitor*, int) {
            return read_or_write(client, command, address, input, reply);
        };
        auto client = rpc_test::make_client(program, seam);

        EqAdr address("TEST/DEV/LOC/A_FLOAT");
        EqData out;
        ASSERT_EQ(client->get(&address, nullptr, &out, nullptr, 0), 1) << rpc_test::text_of(out);
        ASSERT_EQ(out.type(), DATA_A_FLOAT);
        EXPECT_EQ(out.length(), 4);
        EXPECT_EQ(out.get_float_array()[3], 3.5f);

        EqAdr image("TEST/DEV/LOC/IMAGE");
        ASSERT_EQ(client->get(&image, nullptr, &out, nullptr, 0), 1);
        IMH header{};
        ASSERT_EQ(out.get_image_header(&header), 1);
        EXPECT_EQ(header.image_flags & 1, 1);

        EqData in;
        in.set(-17);
        ASSERT_EQ(client->set(&address, &in, &out, nullptr, 0), 1);
        EXPECT_EQ(out.get_value<int>(), -17);
        EXPECT_GT(client->get_last_call_duration(), 0.0f);
        EXPECT_EQ(client->connection_record(0)->rpc_version2, program == rpc_test::program_v2 ? 1 : 0);
    }
}

// The one check in real time: a worker stuck on a sleeping server.
TEST(SyncClientRpc, CallerGivesUpOnASleepingServerAfterSixSeconds)
{
    SyncClient::Seam seam;
    seam.procedure = [](SyncClient& client, Command, EqAdr& address, EqData* input, EqData& reply,
                        Monitor*, int) {
        kavro::svr_con* record = client.connection_record(0);
        if (record->rpc_client == nullptr && client.rpc_connect(record, false) == 0)
            return 0;
        if (std::string(address.property()) != "SLEEP")
            return read_or_write(client, Command::get, address, input, reply);
        // Waits for the server longer than any caller waits for the worker.
        rpc_test::Input in;
        in.value.copy_from(input);
        param_block request{address.name_string(), &in.block};
        res_block result{};
        timeval patience{15, 0};
        const clnt_stat status =
            clnt_call(record->rpc_client, 1, reinterpret_cast<xdrproc_t>(xdr_param_block),
                      reinterpret_cast<caddr_t>(&request), reinterpret_cast<xdrproc_t>(xdr_res_block),
                      reinterpret_cast<caddr_t>(&result), patience);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_res_block), reinterpret_cast<char*>(&result));
        reply.set(static_cast<int>(status));
        return 1;
    };
    auto client = rpc_test::make_client(rpc_test::program_v2, seam);
    EqAdr warm_up("TEST/DEV/LOC/INT");
    EqData out;
    ASSERT_EQ(client->get(&warm_up, nullptr, &out, nullptr, 0), 1);

    EqAdr sleeping("TEST/DEV/LOC/SLEEP");
    EqData seven_seconds;
    seven_seconds.set(7000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->get(&sleeping, &seven_seconds, &out, nullptr, 0), -1);
    const double waited = seconds_since(start);
    EXPECT_EQ(out.error(), connection_timeout);
    EXPECT_EQ(rpc_test::text_of(out), "connection timeout");
    EXPECT_GE(waited, 5.9);
    EXPECT_LT(waited, 6.9);

    // The next caller waits until the worker is free again, about a second later, and is
    // answered; the abandoned answer is not delivered.
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(client->get(&warm_up, nullptr, &out, nullptr, 0), 1) << rpc_test::text_of(out);
    EXPECT_EQ(out.get_value<int>(), 42);
    EXPECT_LT(seconds_since(start), 2.5);
}
