// The process-wide client state as a program linked with the library sees it: built while
// the program loads, the process name and facility, the update threads, and calls through
// EqCall reaching a ZeroMQ server.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <future>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavro/EqCall.h"
#include "kavro/Error.h"
#include "kavro/eq_errors.h"
#include "kavro/process_identity.h"
#include "own_program_name.h"
#include "resolver_test_support.h"
#include "zmq/zmq_pub_server.h"
#include "zmq/zmq_rep_server.h"

namespace {

using kavro_test::ZmqRepServer;
using resolver_test::thread_names;
using resolver_test::threads_named;
using resolver_test::value_of;
using resolver_test::wait_until;
using testing::HasSubstr;

// The address "FAC/DEV/LOC/PROP" of the server, which answers it with value.
EqAdr served(ZmqRepServer& server, const EqData& value)
{
    EqAdr address("kavrozmq://127.0.0.1:" + std::to_string(server.port()) + "/FAC/DEV/LOC/PROP");
    server.serve(address.show_adr(), value);
    return address;
}

TEST(ClientState, ExistsBeforeMainWithUpdateThreadsAndProcessName)
{
    // Nothing in this test has created an EqCall yet: the threads come from load time. They
    // name themselves once running, so give them a moment.
    std::set<std::string> names = thread_names();
    for (int i = 0; i < 200 && (names.count("clnt_upd") == 0 || names.count("clnt_updsl") == 0 ||
                                names.count("tcycler") == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        names = thread_names();
    }
    EXPECT_EQ(names.count("clnt_upd"), 1u);
    EXPECT_EQ(names.count("clnt_updsl"), 1u);
    EXPECT_EQ(threads_named("tcycler"), 1);   // the vask cycle

    // ctest starts this program by its full path; the name is the part after the last '/'.
    EXPECT_EQ(client_procname_get(), own_program_name());
    EXPECT_THAT(std::string(getexecname()), HasSubstr("/" + own_program_name()));
    EXPECT_NE(client_get(), nullptr);
}

TEST(ClientState, ProcessFacilityStartsAsClientAndKeepsTheLastSetText)
{
    EXPECT_EQ(EqCall::get_process_facility(), "CLIENT");
    EXPECT_EQ(kavro::get_process_facility(), "CLIENT");
    EqCall::set_process_facility("TESTFAC");
    EXPECT_EQ(EqCall::get_process_facility(), "TESTFAC");
    EXPECT_EQ(kavro::get_process_facility(), "TESTFAC");
    EqCall::set_process_facility("CLIENT");
}

TEST(ClientState, CallsStartFromAClearedOutputAndReachTheServer)
{
    ZmqRepServer server;
    EqData value;
    value.set(4711);
    EqAdr address = served(server, value);

    EqCall call;
    EqData input;
    EqData output;
    output.set("left over from an earlier call");
    ASSERT_EQ(call.get(&address, &input, &output), 0);
    EXPECT_EQ(output.type(), DATA_INT);
    EXPECT_EQ(output.get_int(0), 4711);

    // A refused address leaves only the error, never the earlier value.
    EqAdr refused("kavro://somewhere/FAC/DEV/LOC/PROP");
    EXPECT_NE(call.get(&refused, &input, &output), 0);
    EXPECT_EQ(output.error(), 119);
    EXPECT_NE(output.type(), DATA_INT);
}

TEST(ClientState, TablesPrintTheirHeadersAndTheMonitorCount)
{
    EqCall call;
    testing::internal::CaptureStdout();
    call.servers();
    call.monitors();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, HasSubstr("Server,   Host,   Protocol,   ProgNo,   State,   Ref_count,   CallTime\n" +
                                   std::string(70, '-') + "\n"));
    EXPECT_THAT(printed, HasSubstr("List of all used monitors --> last_data (monitor type, update rate, protocol)\n" +
                                   std::string(78, '-') + "\n"));
    EXPECT_THAT(printed, testing::MatchesRegex(".*\nNumber of monitors = [0-9]+\n--------------------\n"));
}

// The exit code of a child given at most seconds to end; -1 when it had to be killed or
// did not exit normally.
int exit_code_of(pid_t child, int seconds)
{
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < seconds * 100 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ClientState, ForkedChildExitsWithoutWaitingForTheParentsThreads)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        std::exit(7);   // runs the exit-time teardown in the child
    EXPECT_EQ(exit_code_of(child, 30), 7) << "the child hung at exit";  // a leak check at exit may take seconds under load
}

TEST(ClientState, ForkedChildReadsThroughAStateOfItsOwnAndExitsCleanly)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a forked child of a threaded process that starts threads";
#endif
    ZmqRepServer server;
    EqData value;
    value.set(12);
    EqAdr address = served(server, value);
    EqCall call;
    EqData input, output;
    ASSERT_EQ(call.get(&address, &input, &output), 0);
    kavro::Resolver* parents = client_get();

    // The child reports through a pipe: its exit code may be a leak checker's.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // The address still caches the parent's monitor; the child's state must not use it.
        EqCall in_child;
        EqData child_output;
        const bool read = in_child.get(&address, &input, &child_output) == 0 && child_output.get_int(0) == 12;
        const bool own = client_get() != parents;
        const char result = read && own ? 'y' : (read ? 'p' : 'n');
        static_cast<void>(write(report[1], &result, 1));
        std::exit(0);   // the exit-time teardown of the child's state runs too
    }
    close(report[1]);
    const int code = exit_code_of(child, 15);
    char result = '-';
    static_cast<void>(read(report[0], &result, 1));
    close(report[0]);
    EXPECT_EQ(result, 'y') << "p: the child kept the parent's state, n: its read failed";
#if defined(__SANITIZE_ADDRESS__)
    // Memory that only the parent's threads referred to looks leaked in the child.
    EXPECT_NE(code, -1) << "the child hung or was killed";
#else
    EXPECT_EQ(code, 0) << "-1: the child hung or was killed";
#endif
    EXPECT_EQ(client_get(), parents);
    output.init();
    ASSERT_EQ(call.get(&address, &input, &output), 0);
    EXPECT_EQ(output.get_int(0), 12);
}

TEST(ClientState, OptionsMonitorsAndSubscriptionsGoThroughTheCallObject)
{
    kavro_test::ZmqServerPair peers;
    EqData value;
    value.set(11);
    EqAdr address = served(*peers.rep, value);
    EqCall call;

    EqData input, output;
    output.set(1.5f);
    EXPECT_EQ(call.get_option(&address, &input, &output, 21), 0);   // monitor lifetime
    EXPECT_EQ(output.type(), DATA_INT);
    EXPECT_EQ(output.get_int(0), 180);

    // A first monitor request has no value yet.
    EXPECT_EQ(call.get_monitor(&address, &input, &output, 1, 1.0f, nullptr, nullptr), -1);
    EXPECT_EQ(output.error(), 118);
    EXPECT_EQ(call.clear_monitor(&address, &output, 0), 0);

    try {
        call.subscribe(address, {}).get();
        ADD_FAILURE() << "a subscription without a callback was accepted";
    } catch (const kavro::ErrorCode& error) {
        EXPECT_EQ(static_cast<int>(error.get_error_code()), 1002);
    }
    std::promise<int> first_value;
    std::atomic<bool> delivered{false};
    peers.pub->stream("FAC/DEV/LOC/PROP", value);
    std::future<void> subscribed = call.subscribe(address, [&](EqData& data) {
        if (!delivered.exchange(true))
            first_value.set_value(data.get_int(0));
    });
    ASSERT_EQ(subscribed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    subscribed.get();
    std::future<int> got = first_value.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(got.get(), 11);
    call.unsubscribe(address).get();
}

// The vask options as the bridge of the loaded library answers them.
TEST(ClientState, VaskOptionsReachTheVaskLibrary)
{
    EqAdr address("kavrozmq://127.0.0.1:1/FAC/DEV/LOC/PROP");
    EqCall call;
    EqData none, output;
    EXPECT_EQ(call.get_option(&address, &none, &output, 26), 0);
    EXPECT_EQ(output.get_string(), "5.02.0005");
    EXPECT_EQ(call.get_option(&address, &none, &output, 30), 0);
    EXPECT_EQ(output.get_int(0), 10000);
    EqData small = value_of(500);
    EXPECT_EQ(call.set_option(&address, &small, &output, 30), 0);
    EXPECT_EQ(call.get_option(&address, &none, &output, 30), 0);
    EXPECT_EQ(output.get_int(0), 10000);

    // The debug pipe is named after the process.
    const std::string pipe = "/tmp/" + std::to_string(getpid()) + ".ipc";
    EqData on = value_of(1), off = value_of(0);
    EXPECT_EQ(call.set_option(&address, &on, &output, 25), 0);
    EXPECT_EQ(access(pipe.c_str(), F_OK), 0);
    EXPECT_EQ(call.get_option(&address, &none, &output, 25), 0);
    EXPECT_EQ(output.get_int(0), 1);
    EXPECT_EQ(call.set_option(&address, &off, &output, 25), 0);
    EXPECT_NE(access(pipe.c_str(), F_OK), 0);
    EXPECT_EQ(call.get_option(&address, &none, &output, 25), 0);
    EXPECT_EQ(output.get_int(0), 0);

    // Stopping the vask cycle ends its thread and nothing else.
    ASSERT_TRUE(wait_until([] { return threads_named("tcycler") == 1; }));
    EXPECT_EQ(call.set_option(&address, &off, &output, 28), 0);
    EXPECT_EQ(threads_named("tcycler"), 1);
    EXPECT_EQ(call.set_option(&address, &on, &output, 28), 0);
    EXPECT_TRUE(wait_until([] { return threads_named("tcycler") == 0; }));
    EXPECT_EQ(threads_named("clnt_upd"), 1);
}

// Subscribes and monitors, then ends the process with both still active.
[[noreturn]] void exit_with_subscription_and_monitor_active()
{
    kavro_test::ZmqServerPair peers;
    EqData value;
    value.set(3);
    EqAdr address = served(*peers.rep, value);
    EqCall call;
    EqData input;
    EqData output;
    call.get_monitor(&address, &input, &output, 2, 0.1f, nullptr, nullptr);
    std::future<void> subscribed = call.subscribe(address, [](EqData&) {});
    subscribed.wait_for(std::chrono::seconds(5));
    std::exit(0);
}

// A program that ends with a subscription and a monitor still active exits normally: the
// client state stops its threads at exit. (The check runs in a fresh process of this program.)
TEST(ClientStateDeathTest, ExitsCleanlyWithSubscriptionsAndMonitorsActive)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_subscription_and_monitor_active(), testing::ExitedWithCode(0), "");
}

} // namespace
