// The RPC transport against the test servers registered with the local rpcbind.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kavro/eq_auth.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_services.h"
#include "kavro/rpc_transport.h"
#include "loopback_port.h"
#include "rpc_test_support.h"

using kavro::ConnectionState;
using kavro::SyncClient;
using kavro_test::LoopbackPort;
using namespace std::chrono_literals;
using rpc_test::call;
using rpc_test::Input;
using rpc_test::make_client;
using rpc_test::text_of;

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

long elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The process's open sockets, each with what it names, but for connections to the portmapper:
// the RPC library may keep one of its own for later lookups, when it likes. (Other
// descriptors, a messaging library's event descriptors among them, come and go as their
// owners like; an RPC handle is a socket.) A socket is known by its name in /proc/self/fd,
// read by path, not by an fstat of the descriptor: the library's threads make descriptors of
// their own meanwhile, and an fstat of a number another thread is making races with it.
std::map<int, std::string> sockets_besides_portmapper()
{
    std::map<int, std::string> open;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return open;
    const int listing = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == listing)
            continue;
        char target[256] = "";
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        const std::string name = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
        if (name.rfind("socket:", 0) != 0)
            continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            const auto* unix_peer = reinterpret_cast<const sockaddr_un*>(&peer);
            const bool portmapper =
                (peer.ss_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == 111) ||
                (peer.ss_family == AF_INET6 && ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port) == 111) ||
                (peer.ss_family == AF_UNIX && std::strstr(unix_peer->sun_path, "rpcbind") != nullptr);
            if (portmapper)
                continue;
        }
        open[fd] = name;
    }
    closedir(dir);
    return open;
}

struct Connected {
    explicit Connected(int program) : client(make_client(program))
    {
        record = client->connection_record(0);
        EXPECT_EQ(client->rpc_connect(record, false), 1);
    }
    std::unique_ptr<SyncClient> client;
    kavro::svr_con* record = nullptr;
};

} // namespace

TEST(RpcProbe, AnswerRefusalAndSilence)
{
    LoopbackPort listening(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(kavro::rpc_touch(loopback(listening.port), kavro::rpc_probe_timeout_ms));
    EXPECT_LT(elapsed_ms(start), 500);

    // A closed port on this host refuses at once; the refusal counts as an answer.
    LoopbackPort closed(false);
    ASSERT_NE(closed.port, 0);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(kavro::rpc_touch(loopback(closed.port), kavro::rpc_probe_timeout_ms));
    EXPECT_LT(elapsed_ms(start), 500);

    // A listener whose queue is full drops the connection request: silence.
    LoopbackPort full(true, 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(full.port);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(kavro::rpc_touch(loopback(full.port), kavro::rpc_probe_timeout_ms));
    const long waited = elapsed_ms(start);
    EXPECT_GE(waited, 550);
    EXPECT_LT(waited, 2000);
    for (int fd : queued)
        close(fd);
}

TEST(RpcConnect, OpensVersionTwoWithACredential)
{
    auto client = make_client(rpc_test::program_v2);
    kavro::svr_con* record = client->connection_record(0);
    ASSERT_EQ(client->rpc_connect(record, false), 1);
    ASSERT_NE(record->rpc_client, nullptr);
    EXPECT_EQ(record->rpc_version2, 1);
    EXPECT_EQ(record->rpc_client->cl_auth->ah_cred.oa_flavor, AUTH_UNIX);

    EXPECT_EQ(client->rpc_destroy(record), 1);
    EXPECT_EQ(record->rpc_client, nullptr);
    EXPECT_EQ(client->rpc_destroy(record), 1);
}

TEST(RpcConnect, HandlesAreReleased)
{
    const std::map<int, std::string> before = sockets_besides_portmapper();
    for (int round = 0; round < 3; ++round) {
        auto client = make_client(rpc_test::program_v1);
        kavro::svr_con* record = client->connection_record(0);
        ASSERT_EQ(client->rpc_connect(record, false), 1);
        ASSERT_EQ(client->rpc_connect(record, false), 1);   // replaces the handle
        EqData out;
        int status = 0;
        ASSERT_EQ(call(*client, record, "INT", 1, nullptr, out, status), 1);   // reconnects
        EXPECT_EQ(record->rpc_version2, 0);
        // The worker releases the record's handle when the client goes.
    }
    // A loaded machine may let the last worker close its handle a moment after its client
    // went: the sockets are looked at for a while, and none may be left that was not open
    // before. A socket open before and gone since is no leak: the scan before may have met one
    // that another thread of the library had open for a moment.
    const auto leftOver = [&before] {
        std::map<int, std::string> left;
        for (const auto& [fd, target] : sockets_besides_portmapper()) {
            const auto was = before.find(fd);
            if (was == before.end() || was->second != target)
                left.emplace(fd, target);
        }
        return left;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!leftOver().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(leftOver(), (std::map<int, std::string>{}));
}

TEST(RpcConnect, FailsWithoutLeavingAHandle)
{
    // A program nobody registered, and an empty host name (refused without a lookup).
    auto unregistered = make_client(rpc_test::program_unregistered);
    kavro::svr_con* record = unregistered->connection_record(0);
    EXPECT_EQ(unregistered->rpc_connect(record, false), 0);
    EXPECT_EQ(record->rpc_client, nullptr);

    rpc_test::Answer answer(rpc_test::program_v2, "");
    SyncClient bad_host(nullptr, nullptr, answer.get());
    EXPECT_EQ(bad_host.rpc_connect(bad_host.connection_record(0), false), 0);
    EXPECT_EQ(bad_host.connection_record(0)->rpc_client, nullptr);

    // Without a handle a call fails before anything is sent.
    EqData out;
    int status = 0;
    EXPECT_EQ(call(*unregistered, record, "INT", 1, nullptr, out, status), 0);
    EXPECT_EQ(status, RPC_FAILED);
}

// Whether this host has the IPv6 loopback address (a kernel may be built without IPv6).
bool has_ipv6_loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// The loopback host in its forms, also where lo is the only interface (as in the private
// network of scripts/test): name lookups that leave out loopback-only families must not be
// used.
TEST(RpcConnect, LoopbackHostsInEveryForm)
{
    std::vector<const char*> hosts{"127.0.0.1", "localhost"};
    if (has_ipv6_loopback())
        hosts.push_back("::1");
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        rpc_test::Answer answer(rpc_test::program_v2, host);
        SyncClient client(nullptr, nullptr, answer.get());
        kavro::svr_con* record = client.connection_record(0);
        ASSERT_EQ(client.rpc_connect(record, false), 1);
        EqData out;
        int status = -1;
        ASSERT_EQ(call(client, record, "INT", 1, nullptr, out, status), 1) << "status " << status;
        EXPECT_EQ(out.get_value<int>(), 42);
    }
}

TEST(RpcCall, ReadsScalarsAndArrays)
{
    for (int program : {rpc_test::program_v2, rpc_test::program_v1}) {
        SCOPED_TRACE(program == rpc_test::program_v2 ? "version 2" : "version 1");
        Connected c(program);
        EqData out;
        int status = -1;

        ASSERT_EQ(call(*c.client, c.record, "INT", 1, nullptr, out, status), 1) << status;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out.type(), DATA_INT);
        EXPECT_EQ(out.get_value<int>(), 42);
        EXPECT_EQ(out.time(), 1700000000L);

        ASSERT_EQ(call(*c.client, c.record, "FLOAT", 1, nullptr, out, status), 1);
        EXPECT_EQ(out.get_value<float>(), 2.5f);
        ASSERT_EQ(call(*c.client, c.record, "DOUBLE", 1, nullptr, out, status), 1);
        EXPECT_EQ(out.get_value<double>(), -1.25);
        ASSERT_EQ(call(*c.client, c.record, "STRING", 1, nullptr, out, status), 1);
        EXPECT_EQ(text_of(out), "hello");

        ASSERT_EQ(call(*c.client, c.record, "A_FLOAT", 1, nullptr, out, status), 1);
        ASSERT_EQ(out.type(), DATA_A_FLOAT);
        ASSERT_EQ(out.length(), 4);
        EXPECT_EQ(std::vector<float>(out.get_float_array(), out.get_float_array() + 4),
                  (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
        ASSERT_EQ(call(*c.client, c.record, "A_INT", 1, nullptr, out, status), 1);
        ASSERT_EQ(out.length(), 5);
        EXPECT_EQ(std::vector<int>(out.get_int_array(), out.get_int_array() + 5),
                  (std::vector<int>{1, 2, 3, 4, 5}));
    }
}

TEST(RpcCall, VersionTwoCarriesMicroseconds)
{
    Connected v2(rpc_test::program_v2);
    EqData out;
    int status = 0;
    ASSERT_EQ(call(*v2.client, v2.record, "INT", 1, nullptr, out, status), 1);
    long seconds = 0;
    int microseconds = 0;
    out.time(&seconds, &microseconds);
    EXPECT_EQ(microseconds, 250000);
}

TEST(RpcCall, VersionOneServerIsReconnectedWithVersionOne)
{
    auto client = make_client(rpc_test::program_v1);
    kavro::svr_con* record = client->connection_record(0);
    ASSERT_EQ(client->rpc_connect(record, false), 1) << "rpcbind names the version 1 port";
    EXPECT_EQ(record->rpc_version2, 1);
    CLIENT* first_handle = record->rpc_client;

    EqData out;
    int status = -1;
    ASSERT_EQ(call(*client, record, "INT", 1, nullptr, out, status), 1) << status;
    EXPECT_EQ(out.get_value<int>(), 42);
    EXPECT_EQ(record->rpc_version2, 0);
    EXPECT_NE(record->rpc_client, first_handle);

    // The record stays with version 1 until it is connected again.
    ASSERT_EQ(call(*client, record, "STRING", 1, nullptr, out, status), 1);
    EXPECT_EQ(text_of(out), "hello");
    EXPECT_EQ(record->rpc_version2, 0);
}

TEST(RpcCall, ImageRepliesGetTheByteOrderFlag)
{
    EXPECT_EQ(kavro::get_endian(), 0);
    for (int program : {rpc_test::program_v2, rpc_test::program_v1}) {
        Connected c(program);
        EqData out;
        int status = 0;
        ASSERT_EQ(call(*c.client, c.record, "IMAGE", 1, nullptr, out, status), 1) << status;
        ASSERT_EQ(out.type(), DATA_IMAGE);
        IMH header{};
        unsigned char* pixels = nullptr;
        int count = 0;
        ASSERT_EQ(out.get_image(&pixels, &count, &header), 1);
        EXPECT_EQ(header.image_flags, 3);   // the server sent 2
        EXPECT_EQ(count, 8);
        EXPECT_EQ(pixels[7], 8);

        // A reply with an error, and a write, are left as received.
        ASSERT_EQ(call(*c.client, c.record, "IMAGE.ERROR", 1, nullptr, out, status), 1);
        EXPECT_EQ(out.error(), 1003);
        ASSERT_EQ(out.type(), DATA_IMAGE);
        out.get_image_header(&header);
        EXPECT_EQ(header.image_flags, 2);
        ASSERT_EQ(call(*c.client, c.record, "IMAGE", 2, nullptr, out, status), 1);
        EXPECT_NE(out.type(), DATA_IMAGE);
    }
}

TEST(RpcCall, ServerErrorsArriveAsAnswers)
{
    Connected c(rpc_test::program_v2);
    EqData out;
    int status = 0;
    ASSERT_EQ(call(*c.client, c.record, "ERROR", 1, nullptr, out, status), 1);
    EXPECT_EQ(out.error(), 1003);
    EXPECT_EQ(text_of(out), "value out of range");
    ASSERT_EQ(call(*c.client, c.record, "NO.SUCH", 1, nullptr, out, status), 1);
    EXPECT_EQ(out.error(), illegal_property);
}

TEST(RpcCall, WritesAndNames)
{
    Connected c(rpc_test::program_v2);
    Input input;
    input.value.set(7);
    EqData out;
    int status = 0;
    ASSERT_EQ(call(*c.client, c.record, "INT", 2, &input, out, status), 1) << status;
    EXPECT_EQ(out.type(), DATA_INT);
    EXPECT_EQ(out.get_value<int>(), 7);

    Input text;
    text.value.set("a text of some length for the server to answer back");
    ASSERT_EQ(call(*c.client, c.record, "STRING", 2, &text, out, status), 1);
    EXPECT_EQ(text_of(out), "a text of some length for the server to answer back");

    ASSERT_EQ(call(*c.client, c.record, "*", 3, nullptr, out, status), 1);
    EXPECT_NE(text_of(out).find("CRED"), std::string::npos);
}

TEST(RpcCall, FailedCallsReportTheirStatus)
{
    // status of the call, whether it is hard, the record's state after the report
    struct Case {
        const char* property;
        int sleep_ms;
        int status;
        bool hard;
    } cases[] = {
        {"BADREPLY", 0, RPC_CANTDECODERES, false},
        {"DENY", 0, RPC_AUTHERROR, false},
        {"SLEEP", 2500, RPC_TIMEDOUT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        Connected conn(rpc_test::program_v2);
        conn.client->set_call_timeout({1, 0});
        Input input;
        input.value.set(c.sleep_ms);
        EqDataBlock* block = &input.block;
        EqAdr address;
        address.set("TEST", "LOC", "DEV", c.property);
        param_block request{address.name_string(), block};
        res_block reply{};
        int status = 0;
        ASSERT_EQ(conn.client->rpc_call(conn.record, &request, &reply, &status, 1), 0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(SyncClient::rpc_hard_error(status), c.hard);

        EqData out;
        out.set(5);
        const long request_time = 1700000123;
        EXPECT_EQ(conn.client->rpc_report_failure(conn.record, &out, &reply, status, request_time),
                  c.hard ? 0 : 1);
        EXPECT_EQ(out.error(), rpc_error);
        EXPECT_EQ(out.xerror(), status);
        EXPECT_EQ(text_of(out), std::string(clnt_sperrno(static_cast<clnt_stat>(status))).substr(0, 63));
        EXPECT_EQ(out.time(), request_time);
        EXPECT_EQ(conn.record->state, c.hard ? ConnectionState::FAILED : ConnectionState::CONNECTED);
        if (!c.hard) {
            EXPECT_EQ(conn.record->state_time, request_time);
        }
        EXPECT_EQ(conn.record->resolve_request, 0);   // not an alias
    }
    // The sleeping server finishes before the next test talks to it.
    std::this_thread::sleep_for(1600ms);
}

TEST(RpcCall, HardErrorTable)
{
    const std::vector<int> hard = {1,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 23, 24, 25, 26, 27, 28};
    for (int status = -2; status <= 40; ++status) {
        const bool expected = std::find(hard.begin(), hard.end(), status) != hard.end();
        EXPECT_EQ(SyncClient::rpc_hard_error(status), expected) << status;
    }
}

TEST(RpcReconnect, OnlyWhenNotConnectedOrAsked)
{
    Connected c(rpc_test::program_v2);
    c.client->set_state(c.record, ConnectionState::CONNECTED, 100);
    CLIENT* handle = c.record->rpc_client;
    EXPECT_EQ(c.client->rpc_reconnect(c.record), 1);
    EXPECT_EQ(c.record->rpc_client, handle);

    c.record->reconnect_request = 1;
    c.record->retry_count = 3;
    EXPECT_EQ(c.client->rpc_reconnect(c.record), 1);
    EXPECT_NE(c.record->rpc_client, nullptr);
    EXPECT_EQ(c.record->reconnect_request, 0);
    EXPECT_EQ(c.record->retry_count, 0);
    EXPECT_EQ(c.record->state, ConnectionState::DISCONNECTED);
    EXPECT_EQ(c.record->rpc_version2, 1);
    EqData out;
    int status = 0;
    EXPECT_EQ(call(*c.client, c.record, "INT", 1, nullptr, out, status), 1);
}

TEST(RpcCredential, ServerSeesThisProcess)
{
    const rpc_test::SeenCredential seen = rpc_test::credential_seen_by_server();
    EXPECT_EQ(seen.uid, geteuid());
    EXPECT_EQ(seen.gid, getegid());
    EXPECT_EQ(seen.machine_name,
              kavro::credential_machine_name("CLIENT", kavro::get_hostname(),
                                             program_invocation_short_name,
                                             static_cast<long>(getpid())));
    for (unsigned group : seen.groups)
        EXPECT_NE(group, getegid());
    EXPECT_LE(seen.groups.size(), 16u);
}

TEST(RpcCredentialDeathTest, MissingCredentialFailsTheConnection)
{
    // The client state's update threads run already: a child forked from them may inherit a
    // lock held at that moment (the sanitizer's allocator) and wait for ever. Started afresh,
    // it holds none.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // An id without an account: no credential can be made.
            if (setresgid(54321, 54321, 54321) != 0 || setresuid(54321, 54321, 54321) != 0)
                std::exit(2);
            auto client = make_client(rpc_test::program_v2);
            kavro::svr_con* record = client->connection_record(0);
            const int connected = client->rpc_connect(record, false);
            std::exit(connected == 0 && record->rpc_client == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "authkavro_groups failed");
}
