// Wildcard locations: a '*' in the location of a read or names call reaches every location
// server of a device whose locations the pattern fits, or the device's own server.

#include <algorithm>
#include <cstring>
#include <string>

#include "kavro/SyncClient.h"
#include "kavro/eq_types.h"
#include "resolver_nodes.h"

namespace kavro {

namespace {

constexpr std::size_t max_listed_name = 80;
constexpr std::size_t max_location = 64;
// attach_all sets this bit in an answer's dir_status when the first float listed with the name,
// cut to an integer, is not zero.
constexpr uint32_t alias_entry = 0x80000000u;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Both pointers must have n readable characters, so callers compare or bound the lengths first.
// Only A to Z are folded; other bytes must match exactly.
bool same_ascii(const char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The text of a listed name, at most 80 characters.
std::string listed_name(const EqData& list, int i, float* first_float)
{
    int integer = 0;
    float f1 = 0, f2 = 0;
    long time = 0;
    char* text = nullptr;
    list.get_ustr(&integer, &f1, &f2, &time, &text, i);
    if (first_float != nullptr)
        *first_float = f1;
    if (text == nullptr)
        return std::string();
    // The text need not end within the limit: strnlen stops at 80 and the rest of a longer name is
    // dropped.
    return std::string(text, strnlen(text, max_listed_name));
}

// A location pattern split at its one '*'; false unless there is exactly one.
bool split_pattern(const char* pattern, std::string& head, std::string& tail)
{
    const char* star = std::strchr(pattern, '*');
    if (star == nullptr || std::strchr(star + 1, '*') != nullptr)
        return false;
    // "BPM*.X" gives head "BPM" and tail ".X"; a lone "*" gives two empty strings, which fit every
    // name.
    head.assign(pattern, static_cast<std::size_t>(star - pattern));
    tail.assign(star + 1);
    return true;
}

bool fits_pattern(const std::string& name, const std::string& head, const std::string& tail)
{
    // The size check must come first, as the tail is compared from name.size() - tail.size(),
    // which would wrap around for a shorter name. With head "BPM" and tail "X", "bpm12x" fits: its
    // tail is compared from offset 5.
    if (name.size() < head.size() || name.size() < tail.size())
        return false;
    return same_ascii(name.c_str(), head.c_str(), head.size()) &&
           same_ascii(name.c_str() + name.size() - tail.size(), tail.c_str(), tail.size());
}

} // namespace

// Takes the first name listed for the address as its location and resolves that. When the names
// call fails or lists nothing, copy stays untouched; when only the resolving fails, copy already
// holds the new location, so callers must go by the result.
bool Resolver::eq_fac::learn_first_location(Resolver& resolver, const EqAdr& address,
                                            EqAdr& copy, ENSinfo* answer)
{
    EqAdr asked(address);
    EqData list;
    if (resolver.ens_names(asked, &list) != 1 || list.type() != DATA_A_USTR ||
        list.length() < 1)
        return false;
    copy = address;
    copy.set_location(listed_name(list, 0, nullptr));
    return resolver.ens_resolve(copy, answer) != 0 && answer->ens_status == 0;
}

// Keeps the list free of duplicates, so locations that share a server add it once. A null client
// is not filtered out here.
void Resolver::eq_dev::add_svr(SyncClient* client, Clients& list)
{
    if (std::find(list.begin(), list.end(), client) == list.end())
        list.push_back(client);
}

// Lists the device's locations and creates an eq_loc for each new one that resolves. Returns -1
// only when the names call fails; a single location that does not resolve is passed over. The
// address serves as scratch space and has its own location back on return.
int Resolver::eq_dev::attach_all(EqAdr& address)
{
    const std::string kept(address.location(), strnlen(address.location(), max_location));
    address.set_location("*");
    EqData list;
    if (resolver_.ens_names(address, &list) != 1 || list.type() != DATA_A_USTR) {
        address.set_location(kept);
        return -1;
    }
    for (int i = 0; i < list.length(); ++i) {
        float status_flag = 0;
        const std::string name = listed_name(list, i, &status_flag);
        if (name.empty())
            continue;
        address.set_location(name);
        // A location already attached is skipped, so running this again after a failed attempt
        // creates no second eq_loc.
        if (find_location(address) != nullptr)
            continue;
        EnsAnswer answer;
        if (resolver_.ens_resolve(address, answer.get()) == 0) {
            address.set_location(kept);
            continue;
        }
        if (answer.get()->ens_status == 0) {
            if (static_cast<int>(status_flag) != 0)
                answer.get()->dir_status |= alias_entry;
            locations_.push_back(std::make_unique<eq_loc>(resolver_, address, answer.get()));
        }
    }
    // This goes over all locations, not just the new ones; add_svr drops the repeats.
    for (auto& location : locations_)
        add_svr(location->handle(), wildcard_servers_);
    address.set_location(kept);
    return 0;
}

// Counts distinct servers rather than locations, and the count includes whatever found held before
// the call. A location without exactly one '*' gives 0.
int Resolver::eq_dev::find_all(const EqAdr& address, Clients& found)
{
    std::string head, tail;
    if (!split_pattern(address.location(), head, tail))
        return 0;
    for (auto& location : locations_) {
        if (fits_pattern(location->get_name(), head, tail))
            add_svr(location->handle(), found);
    }
    return static_cast<int>(found.size());
}

Monitor* Resolver::eq_dev::find_wildcard_monitor(const EqAdr& address, const uint8_t* selector)
{
    // With a vask client, location and property alone decide the match; otherwise selector_fits
    // must accept the selector too.
    const bool vask = client_ != nullptr && client_->get_protocol() == Protocol::vask;
    // Addresses and selectors of monitors never change after creation, which happens under
    // the lookup lock.
    for (Monitor* candidate : monitors_) {
        const EqAdr& known = candidate->address;
        // Equal lengths are established first because same_ascii reads that many characters from
        // both strings.
        const bool same = std::strlen(known.location()) == std::strlen(address.location()) &&
                          std::strlen(known.property()) == std::strlen(address.property()) &&
                          same_ascii(known.location(), address.location(),
                                     std::strlen(address.location())) &&
                          same_ascii(known.property(), address.property(),
                                     std::strlen(address.property()));
        if (same && (vask || selector_fits(*candidate, selector)))
            return candidate;
    }
    return nullptr;
}

// Returns 0 when nothing can serve the call. For server_only the result is the number of servers
// to ask, left in clients; for other calls it is 1 with *monitor set. The caller must pass clients
// with at least one element, as the first is read unconditionally.
int Resolver::eq_dev::wildcard_service(EqAdr& address, EqData& input, Monitor** monitor,
                                       Clients& clients, Service wanted,
                                       const uint8_t* selector)
{
    // The locations are attached once, on the first wildcard call. The state moves from 1 to 2
    // only on success, so a failed names call is tried again next time.
    if (location_servers_ == 1) {
        if (attach_all(address) != 0)
            return 0;
        location_servers_ = 2;
    }
    if (clients[0] == nullptr)
        clients[0] = client_;

    if (wanted == Service::server_only) {
        if (location_servers_ != 0 && !locations_.empty()) {
            input.init();
            // The names gathered from the attached locations go into input, one array item per
            // location.
            for (std::size_t i = 0; i < locations_.size(); ++i)
                input.set(3, 0.0f, 0.0f, 0L, locations_[i]->get_name(), static_cast<int>(i));
        }
        if (client_ != nullptr)
            return 1;
        // Locations without a server of their own cannot answer a names call.
        Clients serving;
        for (SyncClient* client : wildcard_servers_) {
            if (client != nullptr)
                serving.push_back(client);
        }
        if (serving.empty())
            return 0;
        // Replacing the whole list also removes the null first entry that a device without client_
        // leaves there.
        clients = serving;
        return static_cast<int>(serving.size());
    }

    // Looking for a known monitor before collecting servers lets repeated calls share one monitor.
    if (Monitor* found = find_wildcard_monitor(address, selector)) {
        *monitor = found;
        return 1;
    }

    Clients serving;
    if (client_ != nullptr) {
        const Protocol protocol = client_->get_protocol();
        if (protocol != Protocol::kavro && protocol != Protocol::vask &&
            protocol != Protocol::kavrozmq)
            return 0;
        if (wanted == Service::existing_monitor)
            return 0;
        serving.push_back(client_);
    } else if (find_all(address, serving) == 0) {
        return 0;
    }
    // serving has at least one entry here, so front() is valid, but find_all may have put a null
    // handle there. A vask server's monitor is created without the selector.
    const bool vask = serving.front() != nullptr && serving.front()->get_protocol() == Protocol::vask;
    Monitor* created = resolver_.new_monitor(address, vask ? nullptr : selector, serving, "");
    // From here on find_wildcard_monitor can find the new monitor for later calls.
    monitors_.push_back(created);
    *monitor = created;
    return 1;
}

} // namespace kavro
