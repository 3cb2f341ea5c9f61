/*
 * Checks the records that hold the state of monitors, channels and connections: their starting
 * values and the little behaviour they have. A monitor runs an optional callback and stamps its
 * last use, can be locked against other threads, and owns its channels, which in turn own their
 * values and buffers. The last test fixes the texts of connection states and protocols, including
 * numbers that match no enumerator.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kavro/Monitor.h"
#include "kavro/Protocol.h"
#include "kavro/svr_con.h"

using kavro::Channel;
using kavro::Monitor;

namespace {

struct CallbackLog {
    int calls = 0;
    EqData* data = nullptr;
};

// The log's address travels through the monitor's user_data as a void pointer and is cast back
// here, so user_data must point to a CallbackLog while this callback is set.
void record_call(EqData* data, void* user)
{
    auto* log = static_cast<CallbackLog*>(user);
    ++log->calls;
    log->data = data;
}

} // namespace

TEST(MonitorRecord, StartsEmpty)
{
    Monitor monitor;
    EXPECT_TRUE(monitor.channels.empty());
    EXPECT_FALSE(monitor.data);
    EXPECT_FALSE(monitor.input);
    EXPECT_EQ(monitor.flags, 0u);
    EXPECT_EQ(monitor.update_mark, 0);
    EXPECT_EQ(monitor.interval, 0.0f);
    EXPECT_EQ(monitor.link_mode, 0u);
    EXPECT_FALSE(monitor.pinned);
    EXPECT_EQ(monitor.callback, nullptr);
    EXPECT_EQ(monitor.last_use, kavro::Timestamp());
    EXPECT_EQ(monitor.timeouts, 0);
    EXPECT_EQ(monitor.selector, kavro::Selector{});
    // Fixes the size in bytes, so that a new member or other padding is noticed.
    EXPECT_EQ(sizeof monitor.selector, 24u);

    Channel channel;
    EXPECT_EQ(channel.client, nullptr);
    EXPECT_FALSE(channel.data);
    EXPECT_FALSE(channel.buffer);
    EXPECT_FALSE(channel.query);
    EXPECT_EQ(channel.monitor_index, -1);
    EXPECT_EQ(channel.connection_index, -1);
    EXPECT_EQ(channel.link_status, -1);
    EXPECT_EQ(channel.query_form, -1);
}

TEST(MonitorRecord, CallbackRunsOnlyWhenSet)
{
    Monitor monitor;
    EqData value;
    // Without a callback the call does not even stamp last_use, which stays at its default value.
    monitor.run_callback(&value);
    EXPECT_EQ(monitor.last_use, kavro::Timestamp());

    CallbackLog log;
    monitor.callback = record_call;
    monitor.user_data = &log;
    // The exact time of the call cannot be known, so last_use is checked to lie between a clock
    // reading before it and one after it.
    const kavro::Timestamp before = kavro::Timestamp::now();
    monitor.run_callback(&value);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.data, &value);
    EXPECT_GE(monitor.last_use, before);
    EXPECT_LE(monitor.last_use, kavro::Timestamp::now());
}

TEST(MonitorRecord, LockExcludesOtherThreads)
{
    Monitor monitor;
    monitor.lock();
    // Starts as true, so the check passes only if try_lock really failed. It is tried from another
    // thread because the holder's own attempt proves nothing: a recursive mutex would grant it,
    // and for a std::mutex it is undefined.
    bool taken = true;
    std::thread other([&] { taken = monitor.mutex.try_lock(); });
    other.join();
    EXPECT_FALSE(taken);
    monitor.unlock();
    EXPECT_TRUE(monitor.mutex.try_lock());
    monitor.mutex.unlock();
}

TEST(MonitorRecord, OwnsItsChannelsAndValues)
{
    // Checked by the leak detector of the sanitizer build.
    auto monitor = std::make_unique<Monitor>();
    monitor->data = std::make_unique<EqData>();
    monitor->input = std::make_unique<EqData>();
    for (int i = 0; i < 3; ++i) {
        auto channel = std::make_unique<Channel>();
        channel->data = std::make_unique<EqData>();
        channel->data->set("a value that needs its own space, longer than the inline part");
        channel->buffer.reset(new unsigned char[64]);
        channel->query.reset(new unsigned char[kavro::channel_query_size]);
        // Hands the channel over; from here on the monitor alone releases it.
        monitor->channels.push_back(std::move(channel));
    }
    // Destroys the monitor with everything still attached, so its channels, values and raw buffers
    // have to be released through it.
    monitor.reset();
    SUCCEED();
}

TEST(ConnectionRecord, StartsDisconnectedWithFiveSecondRetries)
{
    kavro::svr_con record;
    EXPECT_EQ(record.state, kavro::ConnectionState::DISCONNECTED);
    EXPECT_EQ(record.retry_count, 0);
    EXPECT_EQ(record.retry_interval, 5);
    EXPECT_EQ(record.reconnect_request, 0);
    EXPECT_EQ(record.resolve_request, 0);
    EXPECT_FALSE(record.address);
    EXPECT_EQ(record.rpc_client, nullptr);
    EXPECT_EQ(record.zmq_client, nullptr);
    EXPECT_FALSE(record.link_buffer);
    EXPECT_EQ(record.selector, kavro::Selector{});
}

TEST(ConnectionRecord, StateAndProtocolTexts)
{
    using kavro::ConnectionState;
    EXPECT_EQ(kavro::to_string(ConnectionState::CONNECTED), "CONNECTED");
    EXPECT_EQ(kavro::to_string(ConnectionState::DISCONNECTED), "DISCONNECTED");
    EXPECT_EQ(kavro::to_string(ConnectionState::FAILED), "FAILED");
    EXPECT_EQ(kavro::to_string(ConnectionState::OFFLINE), "OFFLINE");
    // Numbers outside the enum still give a text instead of an error: a state shows UNKNOWN with
    // the number in brackets, and a protocol shows the bare number, as with 9 below.
    EXPECT_EQ(kavro::to_string(static_cast<ConnectionState>(7)), "UNKNOWN (7)");
    EXPECT_EQ(kavro::to_string(static_cast<ConnectionState>(-1)), "UNKNOWN (-1)");

    using kavro::Protocol;
    EXPECT_EQ(kavro::to_string(Protocol::invalid), "invalid protocol");
    EXPECT_EQ(kavro::to_string(Protocol::kavro), "KAVRO");
    EXPECT_EQ(kavro::to_string(Protocol::vask), "VASK");
    EXPECT_EQ(kavro::to_string(Protocol::epics), "EPICS");
    EXPECT_EQ(kavro::to_string(Protocol::tango), "TANGO");
    EXPECT_EQ(kavro::to_string(Protocol::kavrozmq), "KAVROZMQ");
    EXPECT_EQ(kavro::to_string(static_cast<Protocol>(9)), "9");
}
