// Options by number: the resolver's own settings (update cycle, monitor lifetime, refresh
// yield, vask settings) and the route of every other number to the server client of the
// address, with or without its monitor.

#include <algorithm>
#include <mutex>
#include <string>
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

constexpr int64_t ns_per_second = 1000000000;
// A fast period given in nanoseconds alone is at least this long.
constexpr int64_t shortest_fast_period = 10000;
// Both limits are in milliseconds, like the values that clamped_vask_timeout compares with them.
constexpr int shortest_vask_timeout = 400;
constexpr int longest_vask_timeout = 2000;
constexpr int vask_version_size = 80;

enum : int {
    option_address_name = 14,
    option_monitor_flags = 16,
    option_update_cycle = 20,
    option_monitor_lifetime = 21,
    option_refresh_yield = 23,
    option_vask_debug = 25,
    option_vask_version = 26,
    option_disconnect = 27,
    option_vask_cycle_stop = 28,
    option_vask_timeouts = 29,
    option_vask_connections = 30,
};

// Read through the one server client that serves the address, without a monitor.
bool takes_server_route(int option)
{
    // Numbers missing from this list take the monitor's way in get_option. Writes are not looked
    // up here at all: set_option hands each number it does not handle itself to monitor_option.
    switch (option) {
    case 1: case 2: case 3: case 8: case 9: case 10: case 11: case 13: case 22: case 24:
        return true;
    default:
        return false;
    }
}

// Brings a timeout into the range 400 to 2000: 100 becomes 400, 750 stays, 5000 becomes 2000. Zero
// and negative values give 400.
int clamped_vask_timeout(int ms)
{
    return std::min(std::max(ms, shortest_vask_timeout), longest_vask_timeout);
}

bool read_iiii(const EqData& input, int& i1, int& i2, int& i3, int& i4)
{
    // The type is tested first, so get_iiii runs only on DATA_IIII input. Callers may pass one
    // variable for two results they do not use.
    return input.type() == DATA_IIII && input.get_iiii(&i1, &i2, &i3, &i4) != 0;
}

} // namespace

// Returns 0 on success and -1 on failure. Where a setting needs two locks, lookup_mutex_ is taken
// first and update_mutex_ or vask_settings_mutex_ second. refresh also takes update_mutex_ while
// it holds lookup_mutex_, so the opposite order here could deadlock with an update thread.
int Resolver::get_option(EqAdr& address, EqData& input, EqData& output, EqOption option)
{
    switch (option) {
    case option_update_cycle: {
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        std::lock_guard<std::mutex> update(update_mutex_);
        // The period is kept as one count of nanoseconds and handed out in two parts: 1500000000
        // gives 1 and 500000000. set_option joins the same two parts again.
        output.set(static_cast<int>(fast_period_ / ns_per_second),
                   static_cast<int>(fast_period_ % ns_per_second), normal_divider_, slow_divider_);
        return 0;
    }
    case option_monitor_lifetime: {
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        output.set(static_cast<int>(get_monitor_lifetime()));
        return 0;
    }
    case option_refresh_yield:
    case option_vask_debug: {
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        std::lock_guard<std::mutex> update(update_mutex_);
        output.set(option == option_refresh_yield ? refresh_yield_ : vask_debug_);
        return 0;
    }
    case option_vask_version: {
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        char version[vask_version_size] = {};
        vask_vers(version, sizeof version);
        // The last byte is forced to zero so that the buffer ends as a string even if the text
        // filled it.
        version[sizeof version - 1] = '\0';
        output.set(static_cast<const char*>(version));
        return 0;
    }
    // Reading this number succeeds without touching the output; only set_option acts on it.
    case option_disconnect:
        return 0;
    case option_vask_timeouts: {
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        std::lock_guard<std::mutex> vask(vask_settings_mutex_);
        output.set(vask_read_timeout_, vask_write_timeout_, 0, 0);
        return 0;
    }
    case option_vask_connections: {
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        std::lock_guard<std::mutex> vask(vask_settings_mutex_);
        output.set(vask_maxcons());
        return 0;
    }
    default:
        break;
    }

    if (takes_server_route(option)) {
        Monitor* monitor = nullptr;
        std::vector<SyncClient*> clients;
        // The names group asks for a server client without a monitor. With any negative result the
        // code goes on to monitor_option below, which resolves the address a second time with the
        // get group.
        const int found = resolve_with_card(address, input, output, CommandGroup::names, &monitor, clients);
        // An EPICS prefix address (-2) has no server client of its own in the tree; its
        // monitor's client answers, as for an address the walk does not resolve.
        if (found >= 0) {
            // Made only after a successful resolve, so a failed one gives no card back. The guard
            // covers the error return as well as the client call.
            const HeldCard card([this] { ret_card(); });
            // service() starts the list with a single null entry, so a size of one does not yet
            // prove that there is a client.
            if (found != 1 || clients.size() != 1 || clients[0] == nullptr) {
                set_error_text(output, no_ens_entry);
                return -1;
            }
            // The client reports success as a positive number; zero and negative results both
            // become -1 here.
            return clients[0]->get_option(&address, &input, &output, option, nullptr, 0) <= 0 ? -1 : 0;
        }
    }
    return monitor_option(address, input, output, option, false);
}

// Input of the wrong type is refused before a lock is taken, so a rejected call changes no
// setting.
int Resolver::set_option(EqAdr& address, EqData& input, EqData& output, EqOption option)
{
    switch (option) {
    case option_update_cycle: {
        int seconds = 0, nanoseconds = 0, normal_divider = 0, slow_divider = 0;
        if (!read_iiii(input, seconds, nanoseconds, normal_divider, slow_divider)) {
            set_error_text(output, illegal_type);
            return -1;
        }
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        // A period of zero means stop, and the two dividers are then ignored.
        if (seconds == 0 && nanoseconds == 0) {
            stop_update();
            return 0;
        }
        // The cast comes before the product because 3 seconds are already 3000000000 ns, more than
        // a 32-bit int holds. With 0 and 5000 the period is raised to 10000; with 1 and 5000 it
        // stays 1000005000.
        int64_t period = static_cast<int64_t>(seconds) * ns_per_second + nanoseconds;
        if (seconds == 0 && nanoseconds >= 1 && nanoseconds < shortest_fast_period)
            period = shortest_fast_period;
        // start_update and stop_update lock update_mutex_ themselves. The mutex is not recursive,
        // so it must not be held at these calls.
        start_update(period, normal_divider, slow_divider);
        return 0;
    }
    case option_monitor_lifetime: {
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        set_monitor_lifetime(option_integer(input));
        return 0;
    }
    case option_refresh_yield: {
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        std::lock_guard<std::mutex> update(update_mutex_);
        refresh_yield_ = option_integer(input);
        return 0;
    }
    case option_vask_debug: {
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        // What is stored is the state that vask_debug returns, not the number asked for. A
        // negative result leaves the stored value alone, yet the call still returns 0.
        const int state = vask_debug(option_integer(input));
        if (state >= 0) {
            std::lock_guard<std::mutex> update(update_mutex_);
            vask_debug_ = state;
        }
        return 0;
    }
    case option_disconnect:
        return disconnect_monitor(address, output);
    case option_vask_cycle_stop:
        // Only the value 1 acts; any other is accepted and does nothing.
        if (option_integer(input) == 1) {
            std::lock_guard<std::mutex> lookup(lookup_mutex_);
            vask_cycle_stop();
        }
        return 0;
    case option_vask_timeouts: {
        int read_ms = 0, write_ms = 0, unused = 0;
        // The third and fourth integers must be present for the type to match, but both land in
        // one variable and are dropped.
        if (!read_iiii(input, read_ms, write_ms, unused, unused)) {
            set_error_text(output, illegal_type);
            return -1;
        }
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        std::lock_guard<std::mutex> vask(vask_settings_mutex_);
        vask_read_timeout_ = clamped_vask_timeout(read_ms);
        vask_write_timeout_ = clamped_vask_timeout(write_ms);
        // The caller gets back the values in force after clamping: 100 and 5000 come back as 400
        // and 2000.
        output.set(vask_read_timeout_, vask_write_timeout_, 0, 0);
        return 0;
    }
    case option_vask_connections: {
        if (input.type() != DATA_INT) {
            set_error_text(output, illegal_type);
            return -1;
        }
        std::lock_guard<std::mutex> lookup(lookup_mutex_);
        std::lock_guard<std::mutex> vask(vask_settings_mutex_);
        vask_maxcons(input.get_int(0));
        return 0;
    }
    default:
        return monitor_option(address, input, output, option, true);
    }
}

// Serves reads and writes that need a monitor. The monitor's own flags are handled under its lock;
// the other numbers need exactly one channel and go to that channel's client after the lock is
// released.
int Resolver::monitor_option(EqAdr& address, EqData& input, EqData& output, int option, bool write)
{
    Monitor* monitor = nullptr;
    std::vector<SyncClient*> clients;
    const int found = resolve_with_card(address, input, output, CommandGroup::get, &monitor, clients);
    if (found == -3)
        return -1;   // 104 is in the output
    if (found < 0) {
        set_error_text(output, no_ens_entry);
        return -1;
    }
    // The card is declared before the lock, so on return the lock is released first and the card
    // given back last, when the monitor is no longer touched.
    const HeldCard card([this] { ret_card(); });
    std::unique_lock<Monitor> lock(*monitor);
    // Tested before the channel count, so the flags of a monitor with several channels or none can
    // be read and written too.
    if (option == option_monitor_flags) {
        if (write)
            monitor->flags = static_cast<uint32_t>(option_integer(input));
        else
            output.set(static_cast<int>(monitor->flags));
        return 0;
    }
    if (monitor->channels.size() != 1) {
        lock.unlock();
        set_error_text(output, illegal_monitor);
        return -1;
    }
    const Channel& channel = *monitor->channels[0];
    SyncClient* client = channel.client;
    if (option == option_address_name && !write) {
        const bool epics = client->get_protocol() == Protocol::epics;
        // The name is copied while the lock is held, because the channel may change once it is
        // released. For protocols other than epics the address itself supplies the text.
        const std::string channel_name = channel.name;
        lock.unlock();
        output.set(epics ? channel_name : address.show_adr());
        return 0;
    }
    lock.unlock();
    // Asks the refresh for a short rest before this call goes to the server. No monitor lock is
    // held here or during the client call.
    ask_for_yield();
    const int done = write ? client->set_option(&address, &input, &output, option, monitor, 0)
                           : client->get_option(&address, &input, &output, option, monitor, 0);
    return done <= 0 ? -1 : 0;
}

// Leaves a mark that the next monitor refreshed to its end reads and clears, followed by a sleep
// of 1 ms. Several requests before that point share one sleep; with refresh_yield_ at 0 no mark is
// set.
void Resolver::ask_for_yield()
{
    std::lock_guard<std::mutex> update(update_mutex_);
    if (refresh_yield_ != 0)
        yield_request_ = 1;
}

int Resolver::disconnect_monitor(EqAdr& address, EqData& output)
{
    EqData fresh;
    Monitor* monitor = nullptr;
    // Looks only for a monitor that exists already, so a disconnect does not create one. Any
    // result other than 1 is reported as illegal_service.
    if (find_monitor_with_card(address, fresh, &monitor, Service::existing_monitor, nullptr, false) != 1) {
        set_error_text(output, illegal_service);
        return -1;
    }
    const HeldCard card([this] { ret_card(); });
    std::unique_lock<Monitor> lock(*monitor);
    // A pinned monitor is refused here, whereas unsubscribe passes clear_even_pinned to
    // clear_monitor.
    if (monitor->pinned) {
        lock.unlock();
        set_error_text(output, service_in_use);
        return -1;
    }
    disconnect_channels(*monitor, lock, ChannelData::keep);
    return 0;
}

} // namespace kavro
