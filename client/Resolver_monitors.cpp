// Monitors that callers ask for: the update group, interval and callback of an address's
// monitor, the value it holds now, and its end.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kavro/Monitor.h"
#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_types.h"
#include "kavro/eq_vask.h"
#include "monitor_channels.h"
#include "resolver_card.h"
#include "resolver_nodes.h"

namespace kavro {

namespace {

// Starts, reads and ends monitors for callers. get_monitor and clear_monitor both turn the request
// into a selector unless the address has a current cached monitor, let find_monitor_with_card find
// the monitor and take a card, and then work under the monitor's own lock. The card keeps a full
// disconnect from deleting the monitor meanwhile. A cached monitor counts only while its stamp
// equals the resolver's, because a disconnect renews the stamp after deleting the monitors.
constexpr uint32_t pinned_bit = 0x80000000u;
constexpr uint32_t select_by_input = 0x10;   // the selector comes from the input's value
constexpr uint32_t plain_address = 0x20;     // no selector at all
constexpr uint32_t data_change_link = 1u << 17;
constexpr uint32_t link_bits = (1u << 17) | (1u << 18);
constexpr float default_interval = 1.0f;
constexpr float shortest_interval = 0.1f;

// A marker that is compared but never stored or called: get_monitor leaves the registered callback
// as it is when it receives this value.
const Monitor::Callback keep_callback =
    reinterpret_cast<Monitor::Callback>(static_cast<intptr_t>(-1));

bool refused_address(const EqAdr& address) { return is_local(address) || is_empty(address); }

bool cache_is_current(const EqAdr& address, int64_t stamp)
{
    return address.cached_monitor() != nullptr && static_cast<int64_t>(address.cached_stamp()) == stamp;
}

// One update group: fast wins over norm and slow, norm over slow. The data-change bit goes
// to the link mode only.
uint32_t effective_flags(uint32_t request)
{
    uint32_t flags = request & ~data_change_link;
    if ((flags & Monitor::update_fast) != 0)
        flags &= ~(Monitor::update_norm | Monitor::update_slow);
    else if ((flags & Monitor::update_norm) != 0)
        flags &= ~Monitor::update_slow;
    return flags;
}

std::unique_ptr<EqData> no_data_value()
{
    auto value = std::make_unique<EqData>();
    set_error_text(*value, no_data);
    return value;
}

} // namespace

// Returns 1 with a card held, which the caller must give back; with any other result no card is
// held.
int Resolver::find_monitor_with_card(EqAdr& address, EqData& input, Monitor** monitor,
                                     Service wanted, const uint8_t* selector, bool use_cache)
{
    for (;;) {
        int64_t stamp = current_stamp();
        if (use_cache && cache_is_current(address, stamp)) {
            *monitor = address.cached_monitor();
        } else {
            std::vector<SyncClient*> clients;
            std::lock_guard<std::mutex> lookup(lookup_mutex_);
            const int found = get_service(address, input, monitor, clients, wanted, selector);
            // Read again under the lookup lock, which a full disconnect holds while it renews the
            // stamp. The value from before the lock could be older than the monitor just found and
            // would force a needless second round.
            stamp = current_stamp();
            if (found != 1 || *monitor == nullptr)
                return found;
        }
        req_card(0);
        // A full disconnect renews the stamp before it opens the gate again: an equal stamp
        // means that the monitor has not been released.
        if (stamp == current_stamp())
            return 1;
        // Without this the retry would take a second card and the first would never come back, so
        // the next full disconnect would wait forever.
        ret_card();
        address.set_cached_monitor(nullptr, 0);
    }
}

namespace {

// The selector of a monitor request: -1 when it cannot be built, 0 for none, 1 built.
int build_selector(Resolver& resolver, EqData& input, EqAdr& address, uint32_t flags, Selector& selector)
{
    // The address's cycle has been copied into the input by the callers, so get_ext finds it
    // there. A cycle without select_by_input gives a selector of the mask alone, whatever type the
    // input has.
    if ((flags & select_by_input) != 0 || address.cycle() != 0)
        return resolver.get_ext(&input, static_cast<int>(flags), selector.data()) == 0 ? 1 : -1;
    if ((flags & plain_address) != 0 || input.type() == DATA_NULL)
        return 0;
    resolver.get_ext_adr(&input, &address, selector.data());
    return 1;
}

} // namespace

int Resolver::get_monitor(EqAdr& address, EqData& input, EqData& output, int flags, float interval,
                          void (*callback)(EqData*, void*), void* user_data)
{
    input.cycle_mask(address.cycle());
    if (refused_address(address)) {
        set_error_text(output, illegal_service);
        return -1;
    }
    // An interval of 0 becomes 1.0, while 0.05 and negative values become 0.1.
    if (interval == 0)
        interval = default_interval;
    else if (interval < shortest_interval)
        interval = shortest_interval;
    // The top bit is the sign bit of flags: 0x80000002 is negative, so the request is pinned, and
    // 2 remains as the request.
    const bool pinned_request = flags < 0;
    const uint32_t request = static_cast<uint32_t>(flags) & ~pinned_bit;
    if (request == 0 && callback != nullptr) {
        set_error_text(output, no_data);
        return -1;
    }
    const uint32_t effective = effective_flags(request);

    Selector selector{};
    const bool cached = cache_is_current(address, current_stamp());
    const int built = cached ? 0 : build_selector(*this, input, address, effective, selector);
    if (built < 0) {
        set_error_text(output, illegal_monitor);
        return -1;
    }
    Monitor* monitor = nullptr;
    const int found = find_monitor_with_card(address, input, &monitor, Service::monitor,
                                             built > 0 ? selector.data() : nullptr, true);
    if (found < 0) {
        set_error_text(output, no_ens_entry);
        return -1;
    }
    if (found != 1) {
        set_error_text(output, illegal_monitor);
        return -1;
    }

    // Declared before the lock so that it is destroyed after it. If the card went back first, a
    // waiting disconnect could delete the monitor while its lock is still held.
    const HeldCard card([this] { ret_card(); });
    std::unique_lock<Monitor> lock(*monitor);
    monitor->last_use = clock_();
    // Update groups add up over calls, since nothing is removed here. select_by_input is left out
    // because it only says how to build the selector.
    monitor->flags |= effective & ~select_by_input;
    // Once a monitor is pinned, later requests still add flags and replace the input, but they
    // cannot change its callback, link mode or interval.
    if (!monitor->pinned) {
        // A pinned request may only start a monitor, never take over one that runs.
        if (pinned_request && monitor->data) {
            lock.unlock();
            set_error_text(output, service_in_use);
            return -1;
        }
        if (monitor->link_mode == 0)
            monitor->link_mode = request & link_bits;
        // A null callback removes the registered one. A new callback is taken only if none is
        // registered, so the first stays, with its user_data, until a call passes null.
        if (callback == nullptr) {
            monitor->callback = nullptr;
            monitor->user_data = nullptr;
        } else if (callback != keep_callback && monitor->callback == nullptr) {
            monitor->callback = callback;
            monitor->user_data = user_data;
        }
        if (interval != monitor->interval) {
            monitor->interval = interval;
            monitor->update_mark = 1;
        }
    }
    // Missing data means that the monitor is not running yet. Only this start decides whether it
    // is pinned, and the no_data value stands in until an update arrives.
    if (!monitor->data) {
        monitor->pinned = pinned_request;
        monitor->data = no_data_value();
        monitor->flags |= Monitor::update_first;
        monitor->update_mark = 1;
        monitor->interval = interval;
    }
    if (monitor->input)
        *monitor->input = input;
    else
        monitor->input = std::make_unique<EqData>(input);
    for (auto& channel : monitor->channels) {
        if (channel && !channel->data) {
            channel->data = no_data_value();
            channel->buffer.reset();
        }
    }

    // A single channel holds the value itself, copied as it is when vask_conv returns 0; otherwise
    // the monitor's own data is the result.
    if (monitor->channels.size() != 1)
        output = *monitor->data;
    else if (vask_conv(monitor, &output) == 0)
        output = *monitor->channels[0]->data;
    if (output.error() != 0 && output.error() != no_data)
        monitor->update_mark = 1;
    lock.unlock();
    // The no_data error counts as well: a monitor with several channels returns -1 on the call
    // that starts it, yet it stays registered.
    return output.error() != 0 ? -1 : 0;
}

int Resolver::clear_monitor(EqAdr& address, EqData* output, int flags)
{
    const auto refuse = [output](int code) {
        if (output != nullptr)
            set_error_text(*output, code);
        return -1;
    };
    if (refused_address(address))
        return refuse(illegal_monitor);
    const bool cached = cache_is_current(address, current_stamp());
    // An address with neither a stamp nor a monitor has nothing to clear, which is a success.
    if (!cached && address.cached_stamp() == 0 && address.cached_monitor() == nullptr)
        return 0;

    EqData scratch;
    // Output serves both ways: its value on entry selects the monitor, and it receives the error
    // text if the request is refused.
    EqData& input = output != nullptr ? *output : scratch;
    input.cycle_mask(address.cycle());
    Selector selector{};
    const int built = cached ? 0
                             : build_selector(*this, input, address,
                                              static_cast<uint32_t>(flags) & ~pinned_bit, selector);
    if (built < 0)
        return refuse(illegal_monitor);
    Monitor* monitor = nullptr;
    if (find_monitor_with_card(address, input, &monitor, Service::existing_monitor,
                               built > 0 ? selector.data() : nullptr, true) != 1)
        return refuse(illegal_monitor);
    // The old stamp is kept on purpose: with a stamp of 0 the next clear would take this address
    // for one never used and return 0 without a search.
    address.set_cached_monitor(nullptr, address.cached_stamp());

    const HeldCard card([this] { ret_card(); });
    std::unique_lock<Monitor> lock(*monitor);
    // A pinned monitor ends only for a caller that also sets the top bit, which makes flags
    // negative.
    if (monitor->pinned && flags >= 0) {
        lock.unlock();
        return refuse(service_in_use);
    }
    monitor->callback = nullptr;
    monitor->user_data = nullptr;
    if (monitor->flags == 0 && !monitor->data)
        return 0;
    monitor->pinned = false;
    stop_updates(*monitor);
    disconnect_channels(*monitor, lock, ChannelData::drop);
    return 0;
}

} // namespace kavro
