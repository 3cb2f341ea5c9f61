// The hand-over between callers and the worker of a server client, with procedures and a
// clock of the tests' own: no server and no real waiting.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro/Error.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_services.h"
#include "sync_client_test_support.h"

using kavro::CallTimeout;
using kavro::Monitor;
using kavro::SyncClient;
using sync_client_test::TestClock;
using Command = kavro::SyncClient::Command;
using namespace std::chrono_literals;

namespace {

// Holds procedures until the test opens it.
class Gate {
public:
    // The gate stays open for good once this has run, as nothing sets the flag back. A procedure
    // that comes later goes straight through, so one gate can hold the first request of a test and
    // let the following ones pass.
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }
    // Runs on the client's worker. It first records the arrival and then sleeps until the gate
    // opens. The announcement has to come first, because a test's clock may be waiting for it
    // before it lets the caller give up.
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        condition_.notify_all();
        condition_.wait(lock, [this] { return open_; });
    }
    // Whether a procedure has come to the gate within the timeout.
    bool entered_within(std::chrono::milliseconds timeout)
    {
        // A procedure that arrived before this call counts as well, since the flag is kept and the
        // predicate is checked before sleeping.
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, timeout, [this] { return entered_; });
    }

private:
    std::mutex mutex_;
    // Both sides sleep on this one condition, the held procedure for open_ and the test for
    // entered_. Each change therefore wakes all waiters, and the predicates sort out whom it
    // concerns.
    std::condition_variable condition_;
    bool open_ = false;
    bool entered_ = false;
};

class Answer {
public:
    explicit Answer(int protocol = 1)
    {
        // The initialisation has to come before the two string copies, which fill fields of the
        // same record, and the destructor hands the record to free_ens_info whatever the test did
        // with it.
        init_ens_info(&info_);
        kavro::allocate_and_copy_string("TESTSRV", info_.server.text, info_.server.length);
        kavro::allocate_and_copy_string("localhost", info_.host.text, info_.host.length);
        info_.protocol = protocol;
        info_.lib_prog = 0x4b560001;
    }
    ~Answer() { free_ens_info(&info_); }
    ENSinfo& get() { return info_; }

private:
    ENSinfo info_;
};

struct Harness {
    using Procedure = std::function<int(SyncClient&, Command, EqAdr&, EqData*, EqData&, Monitor*, int)>;

    // Builds a client whose requests run the given procedure instead of a protocol. The clock is
    // stored in the harness as well as in the seam, so a test can steer it and read its waits
    // while the client uses it. The answer is a local that frees its texts when the constructor
    // ends, although the client lives on.
    explicit Harness(Procedure procedure) : clock(std::make_shared<TestClock>())
    {
        SyncClient::Seam seam;
        seam.procedure = std::move(procedure);
        seam.clock = clock;
        Answer answer;
        client = std::make_unique<SyncClient>(nullptr, nullptr, answer.get(), std::move(seam));
    }

    std::shared_ptr<TestClock> clock;
    // Destroyed before the clock, being declared after it. Destroying the client waits for a
    // running procedure, so whatever a procedure captures by reference must be declared before the
    // harness in a test.
    std::unique_ptr<SyncClient> client;
};

std::string text(const EqData& value)
{
    const char* t = value.get_char_array();
    return t != nullptr ? t : "";
}

} // namespace

// In these cases the wait is never below 6 s, even for a call timeout of zero, and 7 s and 10 s
// give one second more. The pair at 6 s brackets the point where the floor ends: 1000 us extra
// still gives 6, while 2000 us gives 8.
TEST(ReplyWait, FollowsTheCallTimeout)
{
    struct Case {
        CallTimeout timeout;
        long seconds;
    } cases[] = {
        {{4, 0}, 6}, {{6, 0}, 6}, {{6, 1000}, 6}, {{6, 2000}, 8},
        {{7, 0}, 8}, {{10, 0}, 11}, {{5, 999999}, 6}, {{0, 0}, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kavro::reply_wait(c.timeout).count(), c.seconds)
            << c.timeout.seconds << " s " << c.timeout.microseconds << " us";
    EXPECT_EQ(kavro::reply_wait(kavro::TIMEOUT).count(), 6);
}

TEST(SyncClientHandOver, AnswerReachesTheCallerWithTheRequestedType)
{
    std::string seen_property;
    int seen_reply_type = -1;
    int seen_input = 0;
    Harness h([&](SyncClient&, Command command, EqAdr& address, EqData* input, EqData& reply,
                  Monitor*, int) {
        // Checks inside a procedure use EXPECT, because the ASSERT macros return without a value
        // and do not compile in a lambda that returns int.
        EXPECT_EQ(command, Command::get);
        // The captured locals need no lock: the worker writes them before it hands over its
        // answer, and the test reads them only after the successful get has returned.
        seen_property = address.property();
        seen_reply_type = reply.type();
        seen_input = input != nullptr ? input->get_value<int>() : -1;
        reply.set(3.5f);
        return 1;
    });

    EqAdr address("TEST/DEV/LOC/PROP");
    EqData in;
    in.set(17);
    EqData out;
    // The type is set before the call because the procedure is to find it on its own reply object.
    // That is how a caller tells a server which type it wants.
    out.set_type(DATA_FLOAT);
    EXPECT_EQ(h.client->get(&address, &in, &out, nullptr, 0), 1);
    EXPECT_EQ(out.type(), DATA_FLOAT);
    EXPECT_EQ(out.get_value<float>(), 3.5f);
    EXPECT_EQ(seen_property, "PROP");
    EXPECT_EQ(seen_reply_type, DATA_FLOAT);
    EXPECT_EQ(seen_input, 17);
    // The answer came before any wait ran out.
    for (auto wait : h.clock->waits())
        EXPECT_EQ(wait, 6000ms);
}

// A result of 0 fails the call at once, while -1 earns exactly one repeat, whose result then
// decides. With {-1, 1} the first run stores 0 and returns -1, the second stores 1 and returns 1,
// so get returns 1 and the output holds 1.
TEST(SyncClientHandOver, ProcedureResultsBecomeCallResults)
{
    // procedure results -> get's result and how often the procedure ran
    struct Case {
        std::vector<int> results;
        int expected;
        int runs;
    } cases[] = {
        {{1}, 1, 1},
        {{0}, -1, 1},
        {{-1, 1}, 1, 2},    // alias disabled: looked up again and repeated once
        {{-1, -1}, -1, 2},
        {{-1, 0}, -1, 2},
    };
    for (const Case& c : cases) {
        size_t run = 0;
        Harness h([&](SyncClient&, Command, EqAdr&, EqData*, EqData& reply, Monitor*, int) {
            // The reply is set before the counter moves on, so the run number starts at 0 and the
            // last reply equals the number of runs less one.
            reply.set(static_cast<int>(run));
            // The checked access makes a run beyond the planned results throw instead of reading
            // past the end of the vector.
            return c.results.at(run++);
        });
        EqAdr address("TEST/DEV/LOC/PROP");
        EqData out;
        EXPECT_EQ(h.client->get(&address, nullptr, &out, nullptr, 0), c.expected);
        EXPECT_EQ(static_cast<int>(run), c.runs);
        // The output holds the last reply.
        EXPECT_EQ(out.get_value<int>(), c.runs - 1);
    }
}

TEST(SyncClientHandOver, CallerGivesUpAfterTheReplyWaitWithError117)
{
    struct Case {
        CallTimeout timeout;
        std::chrono::milliseconds wait;
    } cases[] = {{{4, 0}, 6000ms}, {{10, 0}, 11000ms}, {{6, 2000}, 8000ms}, {{6, 1000}, 6000ms}};
    for (const Case& c : cases) {
        Gate gate;
        Harness h([&](SyncClient&, Command, EqAdr&, EqData*, EqData& reply, Monitor*, int) {
            gate.pass();
            reply.set(1);
            return 1;
        });
        h.client->set_call_timeout(c.timeout);
        // Time may pass without asking whether the worker has taken the request. The caller gets
        // the same error in either case, whether it withdraws an untaken request or leaves a
        // running one behind.
        h.clock->let_time_pass(true);

        EqAdr address("TEST/DEV/LOC/SLOW");
        EqData out;
        EXPECT_EQ(h.client->get(&address, nullptr, &out, nullptr, 0), -1);
        EXPECT_EQ(out.error(), connection_timeout);
        EXPECT_EQ(text(out), "connection timeout");
        ASSERT_FALSE(h.clock->waits().empty());
        // The last recorded wait is the one that ran out. With a call timeout of 10 s it must be
        // 11000 ms long by the test's clock, although only a short real pause went by.
        EXPECT_EQ(h.clock->waits().back(), c.wait);
        // Must come before the end of the round. The harness is destroyed before the gate, and its
        // client waits for the procedure, which would otherwise be held forever.
        gate.open();
    }
}

TEST(SyncClientHandOver, SecondCallerGivesUpAfterTwoSecondsWhileTheWorkerIsBusy)
{
    Gate gate;
    int runs = 0;
    Harness h([&](SyncClient&, Command, EqAdr&, EqData*, EqData&, Monitor*, int) {
        ++runs;
        gate.pass();
        return 1;
    });
    // The first wait is allowed to run out only after the procedure has reached the gate.
    // Otherwise the first caller could withdraw its request, and the second would find an idle
    // worker rather than a busy one.
    h.clock->let_time_pass_once_busy([&] { return gate.entered_within(10s); });
    EqAdr address("TEST/DEV/LOC/SLOW");
    EqData first;
    EXPECT_EQ(h.client->get(&address, nullptr, &first, nullptr, 0), -1);

    EqData second;
    // This request gives up in the stage before the worker takes it, so it waits for 2000 ms and
    // not for the 6000 ms that the first caller spent waiting for its reply.
    EXPECT_EQ(h.client->names(&address, &second), -1);
    EXPECT_EQ(second.error(), connection_timeout);
    const auto waits = h.clock->waits();
    ASSERT_GE(waits.size(), 2u);
    EXPECT_EQ(waits.front(), 6000ms);
    EXPECT_EQ(waits.back(), 2000ms);

    gate.open();
    // From here a wait ends only by a signal, within a long real limit. If time still passed, the
    // third caller could run out of it after 20 ms while the worker is finishing the first
    // request.
    h.clock->let_time_pass(false);
    // Once the worker is done, the next caller is served at once.
    EqData third;
    EXPECT_EQ(h.client->get(&address, nullptr, &third, nullptr, 0), 1);
    // The two runs are the first and the third request. The names call in between never reached
    // the procedure, because its caller left before the worker was free.
    EXPECT_EQ(runs, 2);
}

TEST(SyncClientHandOver, WorkerOutlivesTheCallersInputAndMonitor)
{
    Gate gate;
    std::promise<std::string> finished;
    Harness h([&](SyncClient&, Command command, EqAdr& address, EqData* input, EqData& reply,
                  Monitor* monitor, int channel) {
        // Only the refresh goes through the gate and the promise. The later get must take this
        // short way, since a promise can be given its value only once.
        if (command != Command::refresh) {
            reply.set(1);
            return 1;
        }
        gate.pass();
        // Long after the caller has gone: everything used here belongs to the worker.
        std::string seen = address.property();
        if (input != nullptr)
            seen += "/input";
        if (monitor != nullptr) {
            std::lock_guard<Monitor> lock(*monitor);
            seen += "/" + std::to_string(monitor->input ? monitor->input->get_value<int>() : -1);
            monitor->channels.at(static_cast<size_t>(channel))->data->set(99);
            monitor->channels.at(static_cast<size_t>(channel))->connection_index = 0;
        }
        finished.set_value(seen);
        return 1;
    });
    h.clock->let_time_pass_once_busy([&] { return gate.entered_within(10s); });

    auto monitor = std::make_unique<Monitor>();
    monitor->flags = Monitor::update_norm;
    monitor->input = std::make_unique<EqData>();
    monitor->input->set(5);
    monitor->channels.push_back(std::make_unique<kavro::Channel>());
    monitor->channels[0]->data = std::make_unique<EqData>();
    auto address = std::make_unique<EqAdr>("TEST/DEV/LOC/PROP");
    EXPECT_EQ(h.client->refresh(address.get(), monitor.get(), 0), -1);

    monitor.reset();
    // Both objects are destroyed while the procedure is still held at the gate, so everything it
    // reads after the gate opens is read after the caller's objects have gone.
    address.reset();
    gate.open();
    auto result = finished.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    // There is no "/input" in the text because a refresh passes no separate input to the
    // procedure. The 5 comes from the input inside the worker's own monitor.
    EXPECT_EQ(result.get(), "PROP/5");

    // The late answer is dropped; the worker serves the next request normally.
    h.clock->let_time_pass(false);
    EqAdr next("TEST/DEV/LOC/NEXT");
    EqData out;
    EXPECT_EQ(h.client->get(&next, nullptr, &out, nullptr, 0), 1);
    EXPECT_EQ(out.get_value<int>(), 1);
}

TEST(SyncClientHandOver, AbandonedWorkDoesNotReachTheCallersMonitor)
{
    Gate gate;
    std::promise<void> finished;
    Harness h([&](SyncClient&, Command, EqAdr&, EqData*, EqData&, Monitor* monitor, int) {
        // The gate comes before any access to the monitor, so both changes are made after the
        // refresh has already returned -1 to its caller.
        gate.pass();
        std::lock_guard<Monitor> lock(*monitor);
        monitor->channels[0]->data->set(99);
        monitor->channels[0]->connection_index = 3;
        finished.set_value();
        return 1;
    });
    h.clock->let_time_pass_once_busy([&] { return gate.entered_within(10s); });

    Monitor monitor;
    monitor.flags = Monitor::update_norm;
    monitor.channels.push_back(std::make_unique<kavro::Channel>());
    monitor.channels[0]->data = std::make_unique<EqData>();
    monitor.channels[0]->data->set(7);
    EqAdr address("TEST/DEV/LOC/PROP");
    EXPECT_EQ(h.client->refresh(&address, &monitor, 0), -1);
    gate.open();
    ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);

    // Let the worker end before looking: its late result must have gone nowhere.
    h.client.reset();
    // The worker wrote 99 and 3 into its own copy. The caller still finds the 7 it stored and an
    // index of -1.
    EXPECT_EQ(monitor.channels[0]->data->get_value<int>(), 7);
    EXPECT_EQ(monitor.channels[0]->connection_index, -1);
}

TEST(SyncClientHandOver, RefreshCarriesBackOnlyWhatTheRequestChanged)
{
    Harness h([&](SyncClient&, Command, EqAdr&, EqData*, EqData&, Monitor* monitor, int channel) {
        std::lock_guard<Monitor> lock(*monitor);
        // The worker sees which channels have a value, but not the values.
        EXPECT_TRUE(monitor->channels[0]->data);
        // Channel 0 appears here as an empty value and not as -5. Copying the worker's whole
        // monitor back would thus wipe out the caller's -5, which is why only the requested
        // channel may be carried over.
        EXPECT_EQ(monitor->channels[0]->data->type(), DATA_NULL);
        EXPECT_FALSE(monitor->channels[2]->data);
        EXPECT_EQ(monitor->channels[1]->connection_index, 4);
        auto& mine = *monitor->channels.at(static_cast<size_t>(channel));
        mine.data->set(1234);
        mine.connection_index = 0;
        // The trailing parentheses zero the whole array, so the bytes after the first are defined
        // when the query is handed back.
        mine.query.reset(new unsigned char[kavro::channel_query_size]());
        mine.query[0] = 'P';
        mine.query_form = 0;
        // This belongs to the monitor and not to a channel, and it has to be carried back too: the
        // caller starts with 3 and must end with 0.
        monitor->timeouts = 0;
        return 1;
    });

    Monitor monitor;
    monitor.flags = Monitor::update_norm;
    monitor.timeouts = 3;
    for (int i = 0; i < 3; ++i)
        monitor.channels.push_back(std::make_unique<kavro::Channel>());
    monitor.channels[0]->data = std::make_unique<EqData>();
    monitor.channels[0]->data->set(-5);   // delivered meanwhile by someone else: kept
    monitor.channels[1]->data = std::make_unique<EqData>();
    monitor.channels[1]->data->set(1);
    monitor.channels[1]->connection_index = 4;

    EqAdr address("TEST/DEV/LOC/PROP");
    EXPECT_EQ(h.client->refresh(&address, &monitor, 1), 1);
    EXPECT_EQ(monitor.channels[1]->data->get_value<int>(), 1234);
    EXPECT_EQ(monitor.channels[1]->connection_index, 0);
    ASSERT_TRUE(monitor.channels[1]->query);
    EXPECT_EQ(monitor.channels[1]->query[0], 'P');
    EXPECT_EQ(monitor.channels[1]->query_form, 0);
    EXPECT_EQ(monitor.timeouts, 0);
    EXPECT_EQ(monitor.channels[0]->data->get_value<int>(), -5);
    EXPECT_FALSE(monitor.channels[2]->data);
}

TEST(SyncClientHandOver, CommandsReachTheWorkerWithTheirArguments)
{
    struct Seen {
        Command command;
        bool input;
        bool monitor;
        int channel;
    };
    std::vector<Seen> seen;
    Harness h([&](SyncClient&, Command command, EqAdr&, EqData* input, EqData& reply,
                  Monitor* monitor, int channel) {
        seen.push_back({command, input != nullptr, monitor != nullptr, channel});
        reply.set("done");
        return 1;
    });
    Monitor monitor;
    monitor.channels.push_back(std::make_unique<kavro::Channel>());
    monitor.channels.push_back(std::make_unique<kavro::Channel>());
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData in;
    in.set(1);
    EqData out;
    // The output starts with an old error, so reading "done" after the set shows that the reply
    // replaced it.
    out.error(illegal_value, "stale");

    EXPECT_EQ(h.client->set(&address, &in, &out, &monitor, -1), 1);
    EXPECT_EQ(text(out), "done");
    EXPECT_EQ(h.client->names(&address, &out), 1);
    EXPECT_EQ(h.client->refresh(&address, &monitor, 1), 1);
    EXPECT_EQ(h.client->disconnect(&address, &monitor, 1), 1);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].command, Command::set);
    EXPECT_TRUE(seen[0].input && seen[0].monitor);
    // The channel is passed on unchanged, even when negative. The names call takes no channel from
    // its caller, and there the procedure sees 0.
    EXPECT_EQ(seen[0].channel, -1);
    EXPECT_EQ(seen[1].command, Command::names);
    EXPECT_FALSE(seen[1].input || seen[1].monitor);
    EXPECT_EQ(seen[1].channel, 0);
    EXPECT_EQ(seen[2].command, Command::refresh);
    EXPECT_FALSE(seen[2].input);
    EXPECT_EQ(seen[2].channel, 1);
    EXPECT_EQ(seen[3].command, Command::disconnect);
}

TEST(SyncClientHandOver, WorkerIsNamedAndBlocksTheClientSignals)
{
    std::string name;
    bool sigpipe_blocked = false;
    Harness h([&](SyncClient&, Command, EqAdr&, EqData*, EqData&, Monitor*, int) {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        sigset_t mask;
        // With a null set the call changes nothing and only reads the mask. A signal mask belongs
        // to one thread, so it has to be read here, on the worker. The flag is true only if both
        // signals are blocked.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        sigpipe_blocked = sigismember(&mask, SIGPIPE) == 1 && sigismember(&mask, SIGALRM) == 1;
        return 1;
    });
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    EXPECT_EQ(h.client->get(&address, nullptr, &out, nullptr, 0), 1);
    EXPECT_EQ(name, "clnt_dev");
    EXPECT_TRUE(sigpipe_blocked);
}

TEST(SyncClientHandOver, FailingProcedureLeavesTheWorkerRunning)
{
    int runs = 0;
    Harness h([&](SyncClient&, Command, EqAdr&, EqData*, EqData& reply, Monitor*, int) {
        // Only the first run throws. The exception must end as a failed call that carries its
        // message, and the same worker must then answer the second request.
        if (runs++ == 0)
            throw kavro::Error("broken reply");
        reply.set(2);
        return 1;
    });
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    EXPECT_EQ(h.client->get(&address, nullptr, &out, nullptr, 0), -1);
    EXPECT_EQ(out.error(), ::system_error);
    EXPECT_EQ(text(out), "broken reply");
    EXPECT_EQ(h.client->get(&address, nullptr, &out, nullptr, 0), 1);
    EXPECT_EQ(out.get_value<int>(), 2);
}

TEST(SyncClientHandOver, DurationOfSuccessfulCallsIsKept)
{
    int result = 1;
    Harness h([&](SyncClient&, Command, EqAdr&, EqData*, EqData&, Monitor*, int) {
        std::this_thread::sleep_for(30ms);
        return result;
    });
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    EXPECT_EQ(h.client->get(&address, nullptr, &out, nullptr, 0), 1);
    const float first = h.client->get_last_call_duration();
    // The duration is measured in real time: the test's clock stands still here, while the
    // procedure really sleeps for 30 ms. The upper bound is wide enough for a loaded machine.
    EXPECT_GE(first, 0.03f);
    EXPECT_LT(first, 5.0f);
    result = 0;   // a failed call keeps the previous duration
    EXPECT_EQ(h.client->get(&address, nullptr, &out, nullptr, 0), -1);
    // An exact comparison of floats is right here, because the stored value must come back
    // untouched and not be measured again.
    EXPECT_EQ(h.client->get_last_call_duration(), first);
}

TEST(SyncClientLifecycle, DestructionWaitsForTheRequestInProgress)
{
    Gate gate;
    // Atomic because the caller has given up by the time the worker writes it, so no answer is
    // handed over that would order the write before the read.
    std::atomic<bool> done{false};
    auto h = std::make_unique<Harness>([&](SyncClient&, Command, EqAdr&, EqData*, EqData&,
                                           Monitor*, int) {
        gate.pass();
        std::this_thread::sleep_for(50ms);
        done = true;
        return 1;
    });
    h->clock->let_time_pass_once_busy([&] { return gate.entered_within(10s); });
    EqAdr address("TEST/DEV/LOC/PROP");
    EqData out;
    EXPECT_EQ(h->client->get(&address, nullptr, &out, nullptr, 0), -1);
    // Another thread has to open the gate, since this one blocks in the destruction of the client.
    // The procedure sleeps again after the gate, so a destructor that returned as soon as the gate
    // opened would find the flag still false.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.open();
    });
    h->client.reset();
    EXPECT_TRUE(done);
    opener.join();
}

TEST(SyncClientLifecycle, IdleClientEndsAtOnce)
{
    Harness h([](SyncClient&, Command, EqAdr&, EqData*, EqData&, Monitor*, int) { return 1; });
    const auto start = std::chrono::steady_clock::now();
    h.client.reset();
    // The limit is in real time. No request was ever made, so the worker has to be woken from its
    // idle state just to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}
