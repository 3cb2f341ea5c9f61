// The bridge's monitors: the link a refresh attaches or adjusts against a scripted library,
// and the link callback on the library's side, threaded, through the process's resolver.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eq_vask_library.h"
#include "kavro/EqCall.h"
#include "kavro/Monitor.h"
#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "kavro/eq_vask.h"
#include "kavro/svr_con.h"
#include "resolver_test_support.h"
#include "sync_client_test_support.h"

namespace {

using resolver_test::wait_until;

// One attach or modify of a link.
struct LinkCall {
    // A modify fills device and property with empty strings and the output fields with 0, because
    // it names its link by link_id alone. An attach records -1 there, since its id is known only
    // from the result.
    std::string device, property;
    int link_id = -1;
    int out_format = 0;
    uint32_t out_count = 0;
    int access = 0;
    int interval = 0;
    LinkCallback callback = nullptr;
    int mode = 0;
    int callback_id = 0;
};

// The library's side, shared with the client's worker and refresh threads.
struct Library {
    std::mutex mutex;
    std::vector<LinkCall> attached, modified;
    std::vector<int> closed;
    // Returned as it is: the tests take 5 as the id of the new link and -50 as a library error.
    int attach_result = 5;
    int modify_result = 0;
    int32_t value = 0;
    int link_status = 0;
    std::vector<std::thread::id> exec_threads;   // who made each synchronous call

    // Runs f under the mutex and returns its result by value, so a copy of a vector can leave the
    // lock. The mutex is not recursive: f must not call locked() again or reach a stub that locks.
    template <class F>
    auto locked(F f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return f();
    }
};

// The stubs are plain functions without a user pointer, so they reach the running fixture's
// Library through this global. It is valid only while that fixture lives.
Library* library = nullptr;

int exec(const char*, const char*, DTYPE* output, DTYPE*, short, short)
{
    // A format query is answered as one INT32; any read gets the value.
    std::lock_guard<std::mutex> lock(library->mutex);
    // Format queries are logged too, so a test that counts reads has to compare sizes before and
    // after.
    library->exec_threads.push_back(std::this_thread::get_id());
    if (output != nullptr && output->format == 766) {
        // The answer to a format query goes into the descriptor itself; its data is not touched.
        output->format = 515;
        output->elemCount = 1;
    } else if (output != nullptr && output->data != nullptr) {
        // Copies four bytes whatever format and count were asked for, so the caller's buffer must
        // hold at least one int32_t.
        std::memcpy(output->data, &library->value, sizeof library->value);
    }
    return 0;
}

int attach(const char* device, const char* property, DTYPE* output, DTYPE*, int access, int interval,
           LinkCallback callback, int mode, int callback_id)
{
    std::lock_guard<std::mutex> lock(library->mutex);
    // The names are copied into strings, so the log stays readable after the caller's buffers are
    // gone. output is read without a null test: an attach has to come with its output description.
    library->attached.push_back({device, property, -1, output->format, output->elemCount, access, interval, callback,
                                 mode, callback_id});
    return library->attach_result;
}

int modify(int link_id, int access, int interval, LinkCallback callback, int mode, int callback_id)
{
    std::lock_guard<std::mutex> lock(library->mutex);
    library->modified.push_back({"", "", link_id, 0, 0, access, interval, callback, mode, callback_id});
    return library->modify_result;
}

int close_link(int link_id, const void*)
{
    std::lock_guard<std::mutex> lock(library->mutex);
    library->closed.push_back(link_id);
    return 0;
}

int32_t delivered_value = 0;   // the link's buffer as the callback finds it

int data_of(int, DTYPE* object, int* status)
{
    std::lock_guard<std::mutex> lock(library->mutex);
    *object = DTYPE{};
    object->format = 515;
    object->elemCount = 1;
    delivered_value = library->value;
    // The pointer is used after this call returns and the lock is gone, so it must lead to static
    // storage and not to a local. There is one buffer for all links, and each call overwrites it.
    object->data = &delivered_value;
    *status = library->link_status;
    return 0;
}

char* link_error(int code, char* buffer)
{
    // Prints the magnitude of the code: the attach result -50 reads "LCL: code 50" and the modify
    // result 99 reads "LCL: code 99". The buffer must have room for 64 bytes.
    std::snprintf(buffer, 64, "LCL: code %d", code < 0 ? -code : code);
    return buffer;
}

// Swaps the stubs into the bridge's library table before each test. The table is reached by
// reference and shared by the whole process, so a change made here is seen by every user of the
// bridge until TearDown.
class VaskMonitors : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = &state;
        VaskLibrary& calls = vask_library();
        calls.exec_link = exec;
        calls.attach_link = attach;
        calls.modify_link = modify;
        calls.close_link = close_link;
        calls.data_from_callback_id = data_of;
        calls.last_link_error = link_error;
    }
    // Without this reset the next user of the table would call stubs whose Library has been
    // destroyed with the fixture.
    void TearDown() override { vask_library() = vask_library_defaults(); }

    Library state;
};

// Builds by hand the monitor, record and address that vask_refresh works on. The fixture starts no
// client and no thread, which is why its tests read state without the lock.
class VaskRefresh : public VaskMonitors {
protected:
    void SetUp() override
    {
        VaskMonitors::SetUp();
        auto channel = std::make_unique<kavro::Channel>();
        // The attach must hand this index to the library as its callback id, so the tests look for
        // 9 there.
        channel->monitor_index = 9;
        channel->data = std::make_unique<EqData>();
        monitor.channels.push_back(std::move(channel));
        // With format and count already in the record, the refresh can attach at once, and the
        // attach must ask for just these.
        record.vask_format = 515;
        record.vask_count = 1;
        adr.set_facility("CTX");
        adr.set_device("SRV");
        adr.set_location("DEV");
        adr.set_property("COUNTER");
    }
    // interval is in seconds. The tests expect 2 for a newly attached link, 0 when the link
    // already exists, and 1 when none could be attached.
    int refresh(float interval) { return vask_refresh(&adr, &input, &reply, &monitor, &record, 0, interval); }

    kavro::Monitor monitor;
    kavro::svr_con record;
    EqAdr adr;
    EqData input, reply;
};

// One record goes through four refreshes: attach, same interval, new interval, refused interval.
// Their order matters, as each starts from the link_id and poll_ms that the one before left.
TEST_F(VaskRefresh, AttachesOnceAndChangesTheIntervalInPlace)
{
    monitor.timeouts = 4;
    EXPECT_EQ(refresh(0.5f), 2);
    ASSERT_EQ(state.attached.size(), 1u);
    // A reference into the vector, which another attach could move, so it is not used after the
    // next refresh.
    const LinkCall& call = state.attached[0];
    // Facility, device and location are joined in that order, so the location DEV comes last; the
    // property travels apart from them.
    EXPECT_EQ(call.device, "/CTX/SRV/DEV");
    EXPECT_EQ(call.property, "COUNTER");
    EXPECT_EQ(call.out_format, 515);
    EXPECT_EQ(call.out_count, 1u);
    EXPECT_EQ(call.access, 1);
    // Seconds become milliseconds: 0.5 * 1000 = 500.
    EXPECT_EQ(call.interval, 500);
    EXPECT_EQ(call.callback, vask_events);
    EXPECT_EQ(call.mode, 3);
    EXPECT_EQ(call.callback_id, 9);
    EXPECT_EQ(record.link_active, 1);
    EXPECT_EQ(record.link_id, 5);
    EXPECT_EQ(record.poll_ms, 500);
    EXPECT_TRUE(record.link_buffer);
    // It was 4 before the refresh; a successful attach starts the count of time-outs afresh.
    EXPECT_EQ(monitor.timeouts, 0);

    EXPECT_EQ(refresh(0.5f), 0);
    EXPECT_TRUE(state.modified.empty());
    EXPECT_EQ(state.attached.size(), 1u);

    // 1.0 s gives 1000 ms, which differs from the stored 500, so link 5 is modified under the same
    // callback id instead of being attached again.
    EXPECT_EQ(refresh(1.0f), 0);
    ASSERT_EQ(state.modified.size(), 1u);
    EXPECT_EQ(state.modified[0].link_id, 5);
    EXPECT_EQ(state.modified[0].access, 1);
    EXPECT_EQ(state.modified[0].interval, 1000);
    EXPECT_EQ(state.modified[0].callback_id, 9);
    EXPECT_EQ(record.poll_ms, 1000);

    // Refused: the old interval stays.
    state.modify_result = 99;
    // The result is 0 as for an accepted change, because the link still runs. Only the reply tells
    // of the refusal, by error 104 and the library's text.
    EXPECT_EQ(refresh(2.0f), 0);
    EXPECT_EQ(reply.error(), 104);
    EXPECT_EQ(reply.get_string(), "LCL: code 99");
    EXPECT_EQ(record.poll_ms, 1000);
}

TEST_F(VaskRefresh, FastMonitorsFollowChanges)
{
    monitor.flags = kavro::Monitor::update_fast;
    EXPECT_EQ(refresh(0.5f), 2);
    ASSERT_EQ(state.attached.size(), 1u);
    // The flag turns mode 3 of the plain monitor into mode 2.
    EXPECT_EQ(state.attached[0].mode, 2);
}

TEST_F(VaskRefresh, FailedAttachLeavesNoLink)
{
    state.attach_result = -50;
    EXPECT_EQ(refresh(0.5f), 1);
    EXPECT_EQ(reply.error(), 104);
    EXPECT_EQ(reply.get_string(), "LCL: code 50");
    // The three link fields have to agree after a failure: not active, id -1 and no buffer.
    EXPECT_EQ(record.link_active, 0);
    EXPECT_EQ(record.link_id, -1);
    EXPECT_FALSE(record.link_buffer);

    // A format without a buffer size, and an input that cannot be sent.
    record.vask_format = 767;
    EXPECT_EQ(refresh(0.5f), 1);
    EXPECT_EQ(reply.error(), illegal_type);
    // The format is made valid again first, so that the error below can come only from the input.
    record.vask_format = 515;
    input.set(1, 1.0f, 2.0f, 3L, "a", 0);
    input.set(2, 1.0f, 2.0f, 3L, "b", 1);
    EXPECT_EQ(refresh(0.5f), 1);
    EXPECT_EQ(reply.error(), illegal_type);
    EXPECT_FALSE(record.link_buffer);
    // The one logged attach is the refused one from the start of the test; the two later cases
    // were turned down before they reached the library.
    EXPECT_EQ(state.attached.size(), 1u);
}

TEST(VaskConv, FloatArrayAsSpectrumOfThePropertysRange)
{
    sync_client_test::Answer answer(2, "vaskhost", 0);
    kavro::SyncClient client(nullptr, nullptr, answer.info);
    kavro::Monitor monitor;
    auto channel = std::make_unique<kavro::Channel>();
    channel->client = &client;
    channel->data = std::make_unique<EqData>();
    for (int i = 0; i < 5; ++i)
        channel->data->set(float(i) + 0.5f, i);
    channel->data->time(1000);
    // "PRPQSr4": sizeOut 5, range 0 to 10 "mm".
    channel->query.reset(new unsigned char[kavro::channel_query_size]());
    const int32_t size = 5;
    const float low = 0, high = 10;
    std::memcpy(channel->query.get() + 376, &size, sizeof size);
    // Copied without a terminator; the comment still ends in zero because the trailing () of the
    // new expression cleared the whole buffer.
    std::memcpy(channel->query.get() + 396, "mm", 2);
    std::memcpy(channel->query.get() + 412, &low, sizeof low);
    std::memcpy(channel->query.get() + 416, &high, sizeof high);
    channel->query_form = 0;
    monitor.channels.push_back(std::move(channel));

    EqData target;
    target.set_type(DATA_SPECTRUM);
    ASSERT_EQ(vask_conv(&monitor, &target), 1);
    const SPECTRUM* spectrum = target.get_spectrum();
    ASSERT_NE(spectrum, nullptr);
    EXPECT_EQ(spectrum->start, 0.0f);
    // The step is the range divided by the size, (10 - 0) / 5 = 2, and not by the four gaps
    // between five points.
    EXPECT_EQ(spectrum->increment, 2.0f);
    EXPECT_EQ(std::string(spectrum->comment.data), "mm");
    // The time is that of the channel's data, set to 1000 above.
    EXPECT_EQ(spectrum->time, 1000);
    ASSERT_EQ(spectrum->data.count, 5u);
    EXPECT_EQ(spectrum->data.data[4], 4.5f);

    // Not a spectrum asked for, or no range known: not applicable.
    EqData plain;
    EXPECT_EQ(vask_conv(&monitor, &plain), 0);
    monitor.channels[0]->query_form = -1;
    EXPECT_EQ(vask_conv(&monitor, &target), 0);
}

// What the monitor's callback saw.
struct Seen {
    // Values are added on whichever thread delivers the update while the test thread reads, so
    // each access takes this lock.
    std::mutex mutex;
    std::vector<EqData> values;

    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size();
    }
    // Gives back a copy made under the lock. The vector must not be empty, so the tests assert the
    // count first.
    EqData last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values.back();
    }
};

void record_value(EqData* data, void* user)
{
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(seen->mutex);
    // Stores a copy, so nothing here depends on the caller's data after the return.
    seen->values.push_back(*data);
}

// Once the server is connected and the value's format known, a read is the caller's own call
// into the library: the server client's worker takes no part in it, and the value is the same.
TEST_F(VaskMonitors, AConnectedReadIsMadeOnTheCallersThread)
{
    EqAdr at("vask:/CTX/SRV/DEV/COUNTER");
    state.locked([this] { return state.value = 7; });
    EqData in, out;
    ASSERT_EQ(client_get()->get(at, in, out), 0) << out.get_string();
    EXPECT_EQ(out.get_int(0), 7);
    // The first read may need several library calls, a format query among them, so their number is
    // only noted. The second read must add exactly one.
    const std::size_t first_calls = state.locked([this] { return state.exec_threads.size(); });

    state.locked([this] { return state.value = 8; });
    EqData again;
    ASSERT_EQ(client_get()->get(at, in, again), 0) << again.get_string();
    EXPECT_EQ(again.get_int(0), 8);
    const std::vector<std::thread::id> threads = state.locked([this] { return state.exec_threads; });
    ASSERT_EQ(threads.size(), first_calls + 1);
    EXPECT_EQ(threads.back(), std::this_thread::get_id());
}

class VaskLinkCallback : public VaskMonitors {
protected:
    // A monitor of the process's resolver on a vask address, its link attached.
    void start(const char* property)
    {
        at = EqAdr(std::string("vask:/CTX/SRV/DEV/") + property);
        EqData in, out;
        client_get()->get_monitor(at, in, out, 1, 0.1f, record_value, &seen);
        // A refresh in this thread attaches the link.
        client_get()->update(1);
        ASSERT_TRUE(wait_until([this] { return state.locked([this] { return !state.attached.empty(); }); }));
        // This is the id by which vask_events finds the monitor; the tests play the library's part
        // by calling vask_events with it.
        id = state.locked([this] { return state.attached[0].callback_id; });
        ASSERT_GE(id, 0);
    }
    void TearDown() override
    {
        EqData out;
        // The monitor holds a pointer to seen, so it is cleared before the fixture goes, and
        // before the base class restores the library table, so that what the clearing asks of the
        // library still meets the stubs.
        client_get()->clear_monitor(at, &out, 0);
        VaskMonitors::TearDown();
    }

    EqAdr at;
    Seen seen;
    int id = -1;
};

TEST_F(VaskLinkCallback, DeliversDataAndSwallowsSixTimeOuts)
{
    start("COUNTER");
    state.locked([this] { return state.value = 42; });
    // The monitor may have delivered values already, so the test counts from here.
    const std::size_t before = seen.count();
    std::thread notifier([this] { vask_events(id, 0); });
    // The value must have been delivered by the time vask_events returns, so joining is enough and
    // no waiting is needed.
    notifier.join();
    ASSERT_EQ(seen.count(), before + 1);
    EXPECT_EQ(seen.last().get_int(0), 42);

    for (int i = 0; i < 6; ++i)
        vask_events(id, 45);
    EXPECT_EQ(seen.count(), before + 1);
    // Six time-outs in a row were held back; the seventh is delivered as vask_error, with the
    // library's code 45 in xerror.
    vask_events(id, 45);
    ASSERT_EQ(seen.count(), before + 2);
    EXPECT_EQ(seen.last().error(), vask_error);
    EXPECT_EQ(seen.last().xerror(), 45);
    // The count starts again.
    for (int i = 0; i < 6; ++i)
        vask_events(id, 45);
    EXPECT_EQ(seen.count(), before + 2);

    // Another library error is delivered at once.
    vask_events(id, 98);
    ASSERT_EQ(seen.count(), before + 3);
    EXPECT_EQ(seen.last().xerror(), 98);
}

TEST_F(VaskLinkCallback, StaticInformationIsDeliveredThenTheLinkCloses)
{
    start("VERSION");
    state.locked([this] {
        state.value = 7;
        return state.link_status = 0x4000 | 170;   // data, "information is static"
    });
    const std::size_t before = seen.count();
    vask_events(id, 0);
    ASSERT_EQ(seen.count(), before + 1);
    EXPECT_EQ(seen.last().get_int(0), 7);
    // 5 is the id that the attach stub returned; the comparison also proves that the link was
    // closed only once.
    EXPECT_EQ(state.locked([this] { return state.closed; }), std::vector<int>{5});
}

TEST_F(VaskLinkCallback, ClearedMonitorIsNotUsedByLateUpdates)
{
    start("FAST");
    std::atomic<bool> stop{false};
    std::thread updates([this, &stop] {
        while (!stop.load()) {
            vask_events(id, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // More than two values show that updates are flowing, so the clearing below really meets a
    // running callback.
    ASSERT_TRUE(wait_until([this] { return seen.count() > 2; }));
    EqData out;
    EXPECT_EQ(client_get()->clear_monitor(at, &out, 0), 0);
    // At one update every 10 ms, about five more arrive with the id of the cleared monitor.
    // Nothing is asserted about them; the pause gives a use of the removed monitor the chance to
    // show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    updates.join();
}

} // namespace
