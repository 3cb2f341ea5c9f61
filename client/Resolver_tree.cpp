// The resolver's name tree: resolving an address to a monitor and its server clients, and
// the lists of server clients and monitors that the tree shares.

#include <cstring>
#include <memory>
#include <mutex>

#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_ens.h"
#include "resolver_nodes.h"

namespace kavro {

namespace {

bool contains(const char* text, char c) { return std::strchr(text, c) != nullptr; }

// Folds the letters a to z only and does not depend on the locale; other characters are compared
// as they are.
char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

bool has_protocol_prefix(const EqAdr& address) { return !address.protocol().empty(); }
bool is_fac_multi(const EqAdr& address) { return contains(address.facility(), '*'); }
bool is_dev_multi(const EqAdr& address) { return contains(address.device(), '*'); }
bool is_loc_multi(const EqAdr& address) { return contains(address.location(), '*'); }
bool is_prop_multi(const EqAdr& address) { return contains(address.property(), '*'); }
// An @ anywhere in the facility marks a local address; resolve_name and the subscriptions turn
// such addresses away.
bool is_local(const EqAdr& address) { return contains(address.facility(), '@'); }

// Without a protocol prefix, one missing part out of the four makes the address empty. With a
// prefix it does not count as empty, whatever parts are missing.
bool is_empty(const EqAdr& address)
{
    if (has_protocol_prefix(address))
        return false;
    return address.facility()[0] == '\0' || address.device()[0] == '\0' ||
           address.location()[0] == '\0' || address.property()[0] == '\0';
}

// Gives the number of the prefix, or 0 for an unknown or absent one. The comparison is
// case-sensitive, unlike same_name, and the number 4 is not given out.
int valid_domain(const EqAdr& address)
{
    const std::string& protocol = address.protocol();
    if (protocol == "kavro")
        return 1;
    if (protocol == "vask")
        return 2;
    if (protocol == "epics")
        return 3;
    if (protocol == "kavrozmq")
        return 5;
    return 0;
}

// Equal lengths are required first, so the loop stays inside both texts. "Abc" matches "aBC", but
// not "Abcd".
bool same_name(const std::string& a, const char* b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

// Ties the release of the name-service answer to the scope, so the many early returns in service()
// need no cleanup of their own.
EnsAnswer::EnsAnswer() { init_ens_info(&info_); }
EnsAnswer::~EnsAnswer() { free_ens_info(&info_); }

std::string text_of(const EnsText& text) { return text.text != nullptr ? text.text : ""; }

bool selector_fits(const Monitor& monitor, const uint8_t* selector)
{
    // Byte 0 is the count of bytes to compare, itself included: with 5 there, bytes 0 to 4 must
    // agree. A null or zero-length selector fits only a monitor that has none.
    if (selector != nullptr && selector[0] != 0)
        return std::memcmp(monitor.selector.data(), selector, selector[0]) == 0;
    return monitor.selector[0] == 0;
}

// --- Resolver -------------------------------------------------------------------------------

int Resolver::resolve_name(EqAdr& address, EqData& input, CommandGroup group,
                           Monitor** monitor, std::vector<SyncClient*>& clients)
{
    // Refused for every group before anything is looked up or any lock is taken.
    if (is_local(address) || is_fac_multi(address) || is_dev_multi(address))
        return -1;
    Service wanted = Service::monitor;
    switch (group) {
    case CommandGroup::get:
        // Reading allows a wildcard in the location, which the set group below refuses.
        if (is_empty(address) || is_prop_multi(address))
            return -1;
        break;
    case CommandGroup::set:
        if (is_empty(address) || is_loc_multi(address) || is_prop_multi(address))
            return -1;
        break;
    case CommandGroup::names:
        // An epics address is answered with -2 instead of -1, so that get_option can go on to the
        // monitor.
        if (valid_domain(address) == 3)
            return -2;
        wanted = Service::server_only;
        break;
    }

    // The shortcut needs no lookup lock. It holds only while the stamp saved with the address
    // equals the current one, so a changed stamp sends the address through the tree again. On this
    // way the clients list is left as the caller passed it; only the monitor is filled in.
    if (wanted == Service::monitor && address.cached_monitor() != nullptr &&
        static_cast<int64_t>(address.cached_stamp()) == current_stamp()) {
        *monitor = address.cached_monitor();
        return 1;
    }

    // service() searches and extends lists shared by all threads, so the lock is held for the
    // whole walk.
    std::lock_guard<std::mutex> lock(lookup_mutex_);
    return get_service(address, input, monitor, clients, wanted, nullptr);
}

int Resolver::get_service(EqAdr& address, EqData& input, Monitor** monitor,
                          std::vector<SyncClient*>& clients, Service wanted,
                          const uint8_t* selector)
{
    // The caller must hold lookup_mutex_. A 0 from service() becomes -1 and leaves the cache in
    // the address as it was.
    const int found = service(address, input, monitor, clients, wanted, selector);
    if (found == 0)
        return -1;
    // A server-only lookup stores null, since it yields no monitor that a later call could reuse.
    address.set_cached_monitor(wanted == Service::server_only ? nullptr : *monitor,
                               static_cast<uint64_t>(current_stamp()));
    return found;
}

int Resolver::service(EqAdr& address, EqData& input, Monitor** monitor,
                      std::vector<SyncClient*>& clients, Service wanted,
                      const uint8_t* selector)
{
    *monitor = nullptr;
    clients.assign(1, nullptr);

    if (has_protocol_prefix(address)) {
        const int protocol = valid_domain(address);
        if (protocol == 0)
            return 0;
        // A prefixed address is served by the domain nodes and returns from this branch, so
        // neither the facilities nor the name-service question below are reached.
        for (auto& domain : domains_) {
            if (domain->domain(address))
                return domain->service(address, monitor, clients, protocol, wanted);
        }
        domains_.push_back(std::make_unique<eq_dom>(*this, address.protocol()));
        return domains_.back()->service(address, monitor, clients, protocol, Service::monitor);
    }

    // A known facility gets no name-service answer passed along, while a new one below receives
    // the answer just obtained and need not ask again.
    for (auto& facility : facilities_) {
        if (facility->facility(address))
            return facility->service(address, input, monitor, clients, wanted, selector,
                                     nullptr);
    }

    // One object holds the answer for the whole first attempt; a 0 from ens_resolve means there
    // was none, or no name-service client.
    EnsAnswer answer;
    if (ens_resolve(address, answer.get()) == 0)
        return 0;
    if (answer.get()->ens_status == 0) {
        facilities_.push_back(std::make_unique<eq_fac>(*this, address, answer.get()));
        return facilities_.back()->service(address, input, monitor, clients, wanted, selector,
                                           answer.get());
    }
    // Status 1 is followed up only for a wildcard location. Then a concrete first location is
    // learned and the facility is built from that.
    if (answer.get()->ens_status != 1 || !is_loc_multi(address))
        return 0;

    EqAdr copy;
    EnsAnswer first;
    if (!eq_fac::learn_first_location(*this, address, copy, first.get()))
        return 0;
    facilities_.push_back(std::make_unique<eq_fac>(*this, copy, first.get()));
    eq_fac& learned = *facilities_.back();
    // The learned facility serves the concrete address first. Only if that works are the results
    // reset and the wildcard address asked, so nothing from the first pass stays in the caller's
    // output.
    if (learned.service(copy, input, monitor, clients, wanted, selector, first.get()) == 0)
        return 0;
    *monitor = nullptr;
    clients.assign(1, nullptr);
    return learned.service(address, input, monitor, clients, wanted, selector, first.get());
}

int Resolver::ens_resolve(EqAdr& address, ENSinfo* answer)
{
    return ens_ != nullptr ? ens_->ens_resolve(&address, answer) : 0;
}

// Uses the answer the caller already has and asks only without one. The result points either to
// that answer or to the caller's storage, so it must not outlive them; null means no answer.
ENSinfo* Resolver::given_or_asked(EqAdr& address, ENSinfo* given, ENSinfo* asked)
{
    if (given != nullptr)
        return given;
    return ens_resolve(address, asked) != 0 ? asked : nullptr;
}

int Resolver::ens_names(EqAdr& address, EqData* out)
{
    return ens_ != nullptr ? ens_->ens_names(&address, out) : 0;
}

// Shares one client per server. Each later user adds a reference, which rem_server takes back. The
// name-service client is passed on for domain 0 only.
SyncClient* Resolver::add_server(ENSinfo* answer, int domain)
{
    if (answer == nullptr)
        return nullptr;
    eq_ens* ens = domain == 0 ? ens_ : nullptr;
    for (auto& client : server_clients_) {
        if (client->check_name(answer, ens)) {
            client->ref();
            return client.get();
        }
    }
    server_clients_.push_back(std::make_unique<SyncClient>(this, ens, *answer));
    return server_clients_.back().get();
}

// Null stands for an index out of range as well as for an emptied slot. The monitor comes back
// unlocked.
Monitor* Resolver::find_monitor(int index)
{
    std::lock_guard<std::mutex> lock(monitor_slots_mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= monitors_.size())
        return nullptr;
    return monitors_[static_cast<std::size_t>(index)];
}

// The monitor is locked while the slot list is still locked. rem_monitor empties the slot under
// the same mutex and then waits for the monitor's lock, so the monitor cannot be deleted in
// between. The caller must unlock a non-null result, and no thread may wait for the slot list
// while it holds a monitor lock.
Monitor* Resolver::lock_monitor(int index)
{
    std::lock_guard<std::mutex> lock(monitor_slots_mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= monitors_.size())
        return nullptr;
    Monitor* monitor = monitors_[static_cast<std::size_t>(index)];
    if (monitor != nullptr)
        monitor->lock();
    return monitor;
}

// False means the end of the list, while true with a null monitor means a gap. refresh needs the
// difference to step over gaps.
bool Resolver::monitor_slot(std::size_t index, Monitor*& monitor)
{
    std::lock_guard<std::mutex> lock(monitor_slots_mutex_);
    if (index >= monitors_.size())
        return false;
    monitor = monitors_[index];
    return true;
}

void Resolver::rem_monitor(Monitor* monitor)
{
    if (monitor == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(monitor_slots_mutex_);
        // The slot is emptied, not erased: channels store their monitor's index, and erasing would
        // shift the monitors behind it.
        for (auto& slot : monitors_) {
            if (slot == monitor)
                slot = nullptr;
        }
    }
    // A vask link callback that found the monitor before its slot emptied holds its lock.
    monitor->lock();
    monitor->unlock();
    // new_monitor released the object into its slot, so deleting it falls to this method.
    delete monitor;
}

void Resolver::rem_server(SyncClient* client)
{
    for (auto it = server_clients_.begin(); it != server_clients_.end(); ++it) {
        if (it->get() != client)
            continue;
        // Only the last user's release removes the client. The erase invalidates the iterator, so
        // the method returns right after it.
        if (client->unref() <= 0)
            server_clients_.erase(it);   // stops the worker
        return;
    }
}

// Compares addresses only and does not look into the object, so a pointer to a client already
// removed may be passed. Returns 0 when listed, -1 when not.
int Resolver::check_ref(SyncClient* client)
{
    for (auto& listed : server_clients_) {
        if (listed.get() == client)
            return 0;
    }
    return -1;
}

Monitor* Resolver::new_monitor(const EqAdr& address, const uint8_t* selector,
                               const std::vector<SyncClient*>& clients, const char* channel_name)
{
    // Built completely before its slot is filled: find_monitor may hand it to another
    // thread at once, and the lookup lock must not be held with a monitor lock.
    auto monitor = std::make_unique<Monitor>();
    monitor->address = address;
    // Copies selector_size bytes whatever length byte 0 gives, so the caller's buffer must be at
    // least that large.
    if (selector != nullptr && selector[0] != 0)
        std::memcpy(monitor->selector.data(), selector, selector_size);
    std::lock_guard<std::mutex> lock(monitor_slots_mutex_);
    // Takes the first gap: with A, null, B the index is 1; with A, B it is 2 and the list grows.
    // The index is needed before the channels are built, because each one stores it, and the lock
    // held throughout keeps the slot free.
    std::size_t index = 0;
    while (index < monitors_.size() && monitors_[index] != nullptr)
        ++index;
    // Null clients are left out, so a monitor can have fewer channels than the list has entries,
    // or none.
    for (SyncClient* client : clients) {
        if (client == nullptr)
            continue;
        auto channel = std::make_unique<Channel>();
        channel->name = channel_name != nullptr ? channel_name : "";
        channel->client = client;
        channel->monitor_index = static_cast<int32_t>(index);
        monitor->channels.push_back(std::move(channel));
    }
    // The list grows before the pointer is released, so if growing throws, the unique_ptr still
    // frees the monitor.
    if (index == monitors_.size())
        monitors_.push_back(nullptr);
    monitors_[index] = monitor.release();
    return monitors_[index];
}

} // namespace kavro
