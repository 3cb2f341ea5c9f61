// The update threads "clnt_upd" (fast group, and the clock of the others) and "clnt_updsl"
// (normal and slow groups), and the refresh pass that both run over the monitor list.

#include <cerrno>
#include <ctime>

#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_services.h"
#include "monitor_channels.h"
#include "resolver_nodes.h"

namespace kavro {

namespace {

// The number of the fast group's pass; await_fast_update_work uses 1 for the normal and 4 for the
// slow group.
constexpr int fast_pass = 2;
constexpr int64_t ns_per_second = 1000000000;

// Sleeps the whole time also when a signal cuts the sleep short.
void sleep_ns(int64_t ns)
{
    // 1500000000 ns becomes 1 s and 500000000 ns. After an interruption nanosleep leaves the
    // remainder in the same variable, and the loop sleeps that.
    timespec left{static_cast<time_t>(ns / ns_per_second), static_cast<long>(ns % ns_per_second)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Missing data counts as no error, so callers that need a value test for null as well.
bool has_error(const EqData* data) { return data != nullptr && data->error() != 0; }

} // namespace

// Also used to change settings while running. A new period then takes effect after the wait in
// progress, as the waiting thread is woken only from the stopped state. Returns whether updates
// ran before.
int Resolver::start_update(int64_t period_ns, int normal_divider, int slow_divider)
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    const int was_running = fast_running_;
    fast_period_ = period_ns;
    fast_running_ = 1;
    normal_divider_ = normal_countdown_ = normal_divider;
    slow_divider_ = slow_countdown_ = slow_divider;
    if (was_running == 0)
        fast_condition_.notify_all();
    return was_running;
}

void Resolver::stop_update()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    if (fast_running_ != 0)
        fast_running_ = 0;
    // With updates stopped, no fast pass may come along to confirm a requested pause. It is
    // confirmed here so that set_pause does not wait on.
    if (pause_state_ == 2) {
        pause_state_ = 1;
        fast_condition_.notify_all();
    }
}

void Resolver::start_slow(int flags)
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    slow_flags_ = flags;
    slow_work_ = 1;
    // A busy slow thread needs no wake-up: it looks at slow_work_ again before it waits.
    if (slow_busy_ == 0)
        slow_condition_.notify_all();
}

void Resolver::stop_slow()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    slow_flags_ = 0;
    // Any nonzero value wakes the slow thread. The pass it then makes has flags 0, which
    // refresh_monitor matches to no monitor.
    slow_work_ = -1;
    if (slow_busy_ == 0)
        slow_condition_.notify_all();
}

// pause_state_ is 0 for none, 2 for requested and 1 for reached. Waits until a pass confirms the
// request in is_break, or until the exit. That pass needs lookup_mutex_ to get there, so a caller
// holding it here would block the very pass it waits for.
void Resolver::set_pause()
{
    std::unique_lock<std::mutex> lock(update_mutex_);
    if (fast_running_ == 0) {
        pause_state_ = 1;
        return;
    }
    if (pause_state_ == 1)
        return;
    pause_state_ = 2;
    fast_condition_.wait(lock, [this] { return pause_state_ == 1 || exit_; });
}

void Resolver::remove_pause()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    pause_state_ = 0;
}

// Asked before each monitor: -1 for the exit, 1 for a pause, 0 to go on. A pending pause is
// confirmed here, which wakes set_pause.
int Resolver::is_break()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    if (exit_)
        return -1;
    if (pause_state_ != 0) {
        pause_state_ = 1;
        fast_condition_.notify_all();
        return 1;
    }
    return 0;
}

void Resolver::set_exit()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    // Set under the mutex, so a thread between its test of the flag and its wait cannot miss the
    // wake-up.
    exit_ = true;
    fast_condition_.notify_all();
    slow_condition_.notify_all();
}

int Resolver::await_fast_update_work()
{
    int due = 0;
    {
        std::unique_lock<std::mutex> lock(update_mutex_);
        while (fast_running_ == 0 || exit_) {
            if (exit_)
                return -1;
            fast_condition_.wait(lock);
        }
        // The counter is tested before it is lowered: with a divider of 2 it goes 2, 1, 0 and the
        // group is due on the third pass, then on every third. A divider of 0 makes it due on each
        // pass.
        if (normal_countdown_ == 0) {
            normal_countdown_ = normal_divider_;
            due |= 1;
        } else {
            --normal_countdown_;
        }
        if (slow_countdown_ == 0) {
            slow_countdown_ = slow_divider_;
            due |= 4;
        } else {
            --slow_countdown_;
        }
    }
    // start_slow locks update_mutex_ itself, so the block above had to release it. Both groups due
    // together go out as one request with the value 5.
    if (due != 0)
        start_slow(due);
    return fast_pass;
}

int Resolver::await_slow_update_work()
{
    std::unique_lock<std::mutex> lock(update_mutex_);
    // The pass counts as finished only here, under the same lock that then reads slow_work_. A
    // request made during the pass is therefore picked up at once.
    slow_busy_ = 0;
    for (;;) {
        if (slow_work_ != 0) {
            if (exit_)
                return -1;
            const int flags = slow_flags_;
            slow_work_ = 0;
            slow_busy_ = 1;
            return flags;
        }
        if (exit_)
            return -1;
        slow_condition_.wait(lock);
    }
}

void Resolver::handle_fast_updates()
{
    set_thread_name("clnt_upd");
    block_unhandled_signals();
    for (;;) {
        const int work = await_fast_update_work();
        if (work == -1)
            return;
        // Only -1 ends the thread; a paused pass returns 1 and the loop carries on.
        if (refresh(work, get_monitor_lifetime()) == -1)
            return;
        const int64_t period = get_fast_refresh_period();
        // The wait begins after the pass, so a cycle lasts the period plus the time of the pass. A
        // period below 1 means no wait.
        if (period >= 1) {
            // Cut short only by the exit: a long period must not hold up the shut-down.
            std::unique_lock<std::mutex> lock(update_mutex_);
            if (fast_condition_.wait_for(lock, std::chrono::nanoseconds(period), [this] { return exit_; }))
                return;
        }
    }
}

void Resolver::handle_slow_updates()
{
    set_thread_name("clnt_updsl");
    block_unhandled_signals();
    for (;;) {
        const int work = await_slow_update_work();
        if (work == -1)
            return;
        if (refresh(work, get_monitor_lifetime()) == -1)
            return;
    }
}

int Resolver::update(int flags)
{
    int64_t lifetime = 0;
    {
        std::lock_guard<std::mutex> lock(update_mutex_);
        // A caller's own pass is made only while the fast updates are stopped; otherwise nothing
        // happens and the result is still 0. The lock is released before refresh, because is_break
        // takes it again.
        if (fast_running_ != 0)
            return 0;
        lifetime = monitor_lifetime_;
    }
    refresh(flags, lifetime);
    return 0;
}

int Resolver::refresh(int flags, int64_t lifetime)
{
    std::unique_lock<std::mutex> lookup(lookup_mutex_);
    // Read once, so all monitors of the pass are measured against the same time.
    const Timestamp now = clock_();
    Monitor* monitor = nullptr;
    for (std::size_t i = 0; monitor_slot(i, monitor); ++i) {
        const int stop = is_break();
        if (stop != 0)
            return stop;
        if (monitor == nullptr)
            continue;
        // Released for the time of one monitor, so that lookups by other threads get their turn
        // during a long pass.
        lookup.unlock();
        if (req_card(1) != 0)
            return 0;
        // The card keeps the monitor alive; a full disconnect waits for it.
        const bool go_on = refresh_monitor(monitor, flags, lifetime, now);
        ret_card();
        if (!go_on)
            return 0;
        lookup.lock();
    }
    // Reached only when the pass went through the whole list, not after a break.
    if (ens_ != nullptr)
        ens_->disconnect(true);
    return 0;
}

bool Resolver::refresh_monitor(Monitor* monitor, int flags, int64_t lifetime, Timestamp now)
{
    std::unique_lock<Monitor> lock(*monitor);
    const uint32_t mflags = monitor->flags;
    const uint32_t pass = static_cast<uint32_t>(flags);
    const uint32_t groups = Monitor::update_norm | Monitor::update_fast | Monitor::update_slow;
    if (!monitor->data || mflags == 0)
        return true;
    // A monitor in the fast group is left to the fast pass even if it is also in another group.
    // One with other flags but none of the three groups is taken by a pass that carries
    // update_fast, so single updates are served too.
    if ((mflags & pass) != 0) {
        if (pass != static_cast<uint32_t>(fast_pass) && (mflags & Monitor::update_fast) != 0)
            return true;
    } else if ((mflags & groups) != 0 || (pass & Monitor::update_fast) == 0) {
        return true;
    }

    // The lifetime is in seconds: 10 gives 10000000000 ns. A monitor unused for exactly that long
    // already counts as expired. Pinned ones are exempt, however old.
    if (!monitor->pinned && now - monitor->last_use >= lifetime * ns_per_second) {
        stop_updates(*monitor);
        disconnect_channels(*monitor, lock, ChannelData::drop);
        return true;
    }

    bool refreshed = false;
    // The size is read anew each round, since the lock is released inside the loop and the
    // channels may change meanwhile.
    for (std::size_t c = 0; c < monitor->channels.size(); ++c) {
        SyncClient* client = monitor->channels[c]->client;
        const Protocol protocol = client->get_protocol();
        // A vask channel is asked only when the monitor is marked.
        if (protocol == Protocol::vask && monitor->update_mark == 0)
            continue;
        // Cleared before the lock is released, so a mark set during the client's refresh is kept
        // for the next pass.
        monitor->update_mark = 0;
        EqAdr address(monitor->address);
        lock.unlock();
        client->refresh(&address, monitor, static_cast<int>(c));
        lock.lock();
        refreshed = true;
    }

    const std::size_t channels = monitor->channels.size();
    // Marks the monitor again after a failure, so that a vask channel too is tried on the next
    // pass.
    if (refreshed && monitor->pinned && channels == 1 && has_error(monitor->channels[0]->data.get()))
        monitor->update_mark = 1;
    // Adds the channel values into the monitor's own data, which is cleared only when the first
    // usable value turns up. Of three channels with one in error, the other two make the result.
    // Each value is reset after it is added, so it does not count again in the next pass.
    if (refreshed && channels > 1) {
        bool contributed = false;
        for (auto& channel : monitor->channels) {
            EqData* value = channel->data.get();
            if (value == nullptr || value->error() != 0 || value->array_length() == 0)
                continue;
            if (!contributed)
                monitor->data->init();
            contributed = true;
            monitor->data->add_from(value);
            value->init();
        }
        if (!contributed)
            monitor->data->error(faulty_chans, get_error_string(faulty_chans));
    }
    // A one-channel monitor's value is its channel's: its own stays the first placeholder.
    EqData* value = channels == 1 ? monitor->channels[0]->data.get() : monitor->data.get();
    monitor->flags &= ~Monitor::update_first;
    // Stays set while the value is in error, so a one-time update is tried again until it
    // succeeds; update_first goes either way.
    if (value != nullptr && !has_error(value))
        monitor->flags &= ~Monitor::update_once;

    // The first channel's protocol decides whether the callback is run from here. It runs with the
    // monitor's lock held.
    if (channels > 0 && monitor->callback != nullptr && value != nullptr) {
        const Protocol protocol = monitor->channels[0]->client->get_protocol();
        if (protocol == Protocol::kavro || protocol == Protocol::kavrozmq)
            monitor->run_callback(value, clock_);
    }
    lock.unlock();

    bool yield = false;
    {
        std::lock_guard<std::mutex> guard(update_mutex_);
        // Read and cleared in one step, so a request leads to one sleep only. The sleep itself
        // comes after both the monitor's lock and update_mutex_ are released.
        yield = yield_request_ != 0;
        yield_request_ = 0;
    }
    if (yield)
        sleep_ns(1000000);
    return true;
}

} // namespace kavro
