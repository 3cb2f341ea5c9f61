// The resolver's life: construction and shut-down, the full disconnect and the call gate
// that lets it wait for calls in progress, and the settings read by other threads.

#include <algorithm>

#include "kavro/AsyncReceiver.h"
#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_services.h"
#include "kavro/eq_vask.h"
#include "kavro/zmq_context.h"
#include "resolver_nodes.h"

namespace kavro {

Resolver::Resolver(eq_ens* ens, Clock clock) : ens_(ens), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = Timestamp::now;
    zmq_context_ = get_zmq_context();
    stamp_.store(Timestamp::now().nanoseconds_since_epoch(), std::memory_order_release);
    fast_thread_ = std::thread(&Resolver::handle_fast_updates, this);
    slow_thread_ = std::thread(&Resolver::handle_slow_updates, this);
    // The vask cycle thread inherits the mask: the client's signals stay with the caller.
    run_with_blocked_signals([] { vask_cycle_start(); });
}

Resolver::~Resolver()
{
    set_exit();
    if (fast_thread_.joinable())
        fast_thread_.join();
    if (slow_thread_.joinable())
        slow_thread_.join();
    stop_receivers();
    {
        std::lock_guard<std::mutex> lock(lookup_mutex_);
        clear_lists();
    }
    vask_cycle_stop();
}

void Resolver::clear_lists()
{
    // Server clients go first: their workers may still run a request that was abandoned
    // after a time-out, and nothing they touch may be gone before they have stopped.
    std::vector<std::unique_ptr<SyncClient>> clients;
    clients.swap(server_clients_);
    clients.clear();

    domains_.clear();
    facilities_.clear();
    std::vector<Monitor*> left;
    {
        std::lock_guard<std::mutex> lock(monitor_slots_mutex_);
        left.swap(monitors_);
    }
    for (Monitor* monitor : left) {
        if (monitor == nullptr)
            continue;
        // See rem_monitor: a vask link callback may still hold the monitor.
        monitor->lock();
        monitor->unlock();
        delete monitor;
    }
    receivers_.clear();
}

int Resolver::disconnect(bool if_idle)
{
    if (if_idle) {
        std::lock_guard<std::mutex> lock(lookup_mutex_);
        if (ens_ != nullptr)
            ens_->disconnect(true);
        return 1;
    }
    // A subscription callback may call get, which needs the lookup lock and an open gate:
    // receivers are joined while neither is held. One that a subscription started meanwhile
    // is taken out with the rest and joined once both are free again.
    stop_receivers();
    std::vector<std::unique_ptr<AsyncReceiver>> late;   // outlives the lock below
    std::lock_guard<std::mutex> lock(lookup_mutex_);
    if (block_emission() != 0)
        return 0;
    late = take_receivers();
    clear_lists();
    if (ens_ != nullptr)
        ens_->disconnect(false);
    // A new stamp before the gate opens: a call that waited at the gate must find every
    // monitor it resolved before stale.
    const int64_t renewed = std::max(Timestamp::now().nanoseconds_since_epoch(), current_stamp() + 1);
    stamp_.store(renewed, std::memory_order_release);
    free_emission();
    return 0;
}

int Resolver::req_card(int no_wait)
{
    std::unique_lock<std::mutex> lock(update_mutex_);
    while (gate_closed_ != 0) {
        if (no_wait != 0)
            return 1;
        card_waiter_ = 1;
        card_condition_.wait(lock);
    }
    ++cards_out_;
    return 0;
}

void Resolver::ret_card()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    --cards_out_;
    if (cards_out_ == 0 && gate_closed_ != 0)
        drain_condition_.notify_all();
}

int Resolver::block_emission()
{
    std::unique_lock<std::mutex> lock(update_mutex_);
    if (gate_closed_ != 0)
        return 1;
    gate_closed_ = 1;
    drain_condition_.wait(lock, [this] { return cards_out_ == 0; });
    return 0;
}

void Resolver::free_emission()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    gate_closed_ = 0;
    if (card_waiter_ != 0) {
        card_waiter_ = 0;
        card_condition_.notify_all();
    }
}

int Resolver::get_timeout(int kind)
{
    if (kind < 0)
        return 2000;
    std::lock_guard<std::mutex> lock(vask_settings_mutex_);
    return kind == 0 ? vask_read_timeout_ : vask_write_timeout_;
}

int64_t Resolver::get_fast_refresh_period()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    return fast_period_;
}

int64_t Resolver::get_monitor_lifetime()
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    return monitor_lifetime_;
}

void Resolver::set_monitor_lifetime(int64_t seconds)
{
    std::lock_guard<std::mutex> lock(update_mutex_);
    monitor_lifetime_ = seconds;
}

} // namespace kavro
