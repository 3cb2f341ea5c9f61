// The facility, device, location and property nodes of directory addresses.

#include <memory>

#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "resolver_nodes.h"

namespace kavro {

namespace {

// The name a node keeps: the directory's spelling when the node has its own server.
std::string node_name(bool own_server, const EnsText& answered, const char* asked)
{
    // A null or empty directory text falls back to the name asked for, so the node can still be
    // matched later.
    if (own_server && answered.text != nullptr && answered.text[0] != '\0')
        return answered.text;
    return asked;
}

// Step 1 of a node's walk: the first node with its own server decides the walk's server.
// True when the walk ends here for a server-only search.
bool take_server(SyncClient* own, Clients& clients, Resolver::Service wanted)
{
    // clients must have an element 0, null at the start of a walk. If a facility has a server, the
    // clients of the device, location and property below it are passed over. If own is null too,
    // the search goes on below, even for a server-only request.
    if (clients[0] == nullptr) {
        clients[0] = own;
        return clients[0] != nullptr && wanted == Resolver::Service::server_only;
    }
    return wanted == Resolver::Service::server_only;
}

} // namespace

Resolver::eq_fac::eq_fac(Resolver& resolver, const EqAdr& address, ENSinfo* answer)
    : resolver_(resolver)
{
    // The server_mask bits say which levels have their own server: 1 facility, 2 device, 4
    // location, 8 property. A mask of 6 gives a client to the device and to the location, and the
    // device's is met first.
    const bool own = answer != nullptr && (answer->server_mask & 1) != 0;
    name_ = node_name(own, answer != nullptr ? answer->facility : EnsText{}, address.facility());
    if (own)
        client_ = resolver_.add_server(answer, 0);
}

Resolver::eq_fac::~eq_fac()
{
    resolver_.rem_server(client_);
    devices_.clear();
}

bool Resolver::eq_fac::facility(const EqAdr& address) const
{
    return same_name(name_, address.facility());
}

int Resolver::eq_fac::service(EqAdr& address, EqData& input, Monitor** monitor,
                              Clients& clients, Service wanted, const uint8_t* selector,
                              ENSinfo* answer)
{
    if (take_server(client_, clients, wanted))
        return 1;
    for (auto& device : devices_) {
        // A known device gets no answer along; it asks for one itself if a node below it is
        // missing.
        if (device->device(address))
            return device->service(address, input, monitor, clients, wanted, selector, nullptr);
    }
    EnsAnswer asked;
    answer = resolver_.given_or_asked(address, answer, asked.get());
    if (answer == nullptr)
        return 0;
    if (answer->ens_status == 0) {
        devices_.push_back(std::make_unique<eq_dev>(resolver_, address, answer));
        // The same answer goes down the walk, so the new device, location and property nodes can
        // all be built from one directory reply.
        return devices_.back()->service(address, input, monitor, clients, wanted, selector,
                                        answer);
    }
    // Status 1 is followed up only for an address with a wildcard location; other addresses fail
    // here and leave no device node behind.
    if (answer->ens_status != 1 || !is_loc_multi(address))
        return 0;

    EqAdr copy;
    EnsAnswer first;
    if (!learn_first_location(resolver_, address, copy, first.get()))
        return 0;
    devices_.push_back(std::make_unique<eq_dev>(resolver_, copy, first.get()));
    eq_dev& learned = *devices_.back();
    // The new device is served twice. The first call uses the real location just learned, so that
    // the device has a location node; the second serves the wildcard address that was asked for.
    // If the first fails, the second is not tried.
    if (learned.service(copy, input, monitor, clients, wanted, selector, first.get()) == 0)
        return 0;
    return learned.service(address, input, monitor, clients, wanted, selector, first.get());
}

Resolver::eq_dev::eq_dev(Resolver& resolver, const EqAdr& address, ENSinfo* answer)
    : resolver_(resolver)
{
    const bool own = answer != nullptr && (answer->server_mask & 2) != 0;
    name_ = node_name(own, answer != nullptr ? answer->device : EnsText{}, address.device());
    if (own)
        client_ = resolver_.add_server(answer, 0);
    // Taken from the answer that creates the device and then applied to all its locations: it
    // sends a server-only search on to the location node.
    location_servers_ = (answer != nullptr && (answer->server_mask & 4) != 0) ? 1 : 0;
}

Resolver::eq_dev::~eq_dev()
{
    resolver_.rem_server(client_);
    locations_.clear();
    for (Monitor* monitor : monitors_)
        resolver_.rem_monitor(monitor);
    // The wildcard list holds no references: releasing them would take references of the
    // location nodes.
    wildcard_servers_.clear();
}

bool Resolver::eq_dev::device(const EqAdr& address) const
{
    return same_name(name_, address.device());
}

Resolver::eq_loc* Resolver::eq_dev::find_location(const EqAdr& address)
{
    for (auto& location : locations_) {
        if (location->location(address))
            return location.get();
    }
    return nullptr;
}

int Resolver::eq_dev::service(EqAdr& address, EqData& input, Monitor** monitor,
                              Clients& clients, Service wanted, const uint8_t* selector,
                              ENSinfo* answer)
{
    // Tested before take_server, so that a server-only search for a wildcard also goes to
    // wildcard_service instead of ending with the device's client.
    if (is_loc_multi(address))
        return wildcard_service(address, input, monitor, clients, wanted, selector);

    if (take_server(client_, clients, wanted))
        return 1;
    eq_loc* location = find_location(address);
    EnsAnswer asked;
    if (location == nullptr) {
        answer = resolver_.given_or_asked(address, answer, asked.get());
        if (answer == nullptr)
            return 0;
        // No node is stored for a refused location, so the next call for it comes through here
        // again.
        if (answer->ens_status != 0)
            return 0;
        locations_.push_back(std::make_unique<eq_loc>(resolver_, address, answer));
        location = locations_.back().get();
    }
    // A server-only search gets this far only when neither facility nor device has a server, since
    // take_server would have ended it. The location's client is then the result, and 0 is returned
    // if it has none.
    if (location_servers_ != 0 && wanted == Service::server_only) {
        clients[0] = location->handle();
        return clients[0] != nullptr ? 1 : 0;
    }
    return location->service(address, monitor, clients, wanted, selector, answer);
}

Resolver::eq_loc::eq_loc(Resolver& resolver, const EqAdr& address, ENSinfo* answer)
    : resolver_(resolver)
{
    const bool own = answer != nullptr && (answer->server_mask & 4) != 0;
    name_ = node_name(own, answer != nullptr ? answer->location : EnsText{}, address.location());
    if (own)
        client_ = resolver_.add_server(answer, 0);
}

Resolver::eq_loc::~eq_loc()
{
    resolver_.rem_server(client_);
    properties_.clear();
}

bool Resolver::eq_loc::location(const EqAdr& address) const
{
    return same_name(name_, address.location());
}

int Resolver::eq_loc::service(EqAdr& address, Monitor** monitor, Clients& clients,
                              Service wanted, const uint8_t* selector, ENSinfo* answer)
{
    if (take_server(client_, clients, wanted))
        return 1;
    // A known property needs no answer: its channel and client were fixed when the node was
    // created.
    for (auto& property : properties_) {
        if (property->property(address))
            return property->service(address, monitor, clients, wanted, selector);
    }
    EnsAnswer asked;
    answer = resolver_.given_or_asked(address, answer, asked.get());
    if (answer == nullptr)
        return 0;
    if (answer->ens_status != 0)
        return 0;
    properties_.push_back(std::make_unique<eq_prop>(resolver_, address, answer));
    return properties_.back()->service(address, monitor, clients, wanted, selector);
}

Resolver::eq_prop::eq_prop(Resolver& resolver, const EqAdr& address, ENSinfo* answer)
    : resolver_(resolver)
{
    const bool own = answer != nullptr && (answer->server_mask & 8) != 0;
    name_ = node_name(own, answer != nullptr ? answer->property : EnsText{}, address.property());
    if (own)
        client_ = resolver_.add_server(answer, 0);
    if (answer != nullptr) {
        const std::string channel = text_of(answer->channel);
        // The text null means that there is no channel name; channel_ then stays empty and new
        // monitors are created with an empty name.
        if (channel != "null")
            channel_ = channel;
    }
}

Resolver::eq_prop::~eq_prop()
{
    resolver_.rem_server(client_);
    for (Monitor* monitor : monitors_)
        resolver_.rem_monitor(monitor);
}

bool Resolver::eq_prop::property(const EqAdr& address) const
{
    return same_name(name_, address.property());
}

int Resolver::eq_prop::service(EqAdr& address, Monitor** monitor, Clients& clients,
                               Service wanted, const uint8_t* selector)
{
    // This is the last level, so take_server is not used: a server-only search that still has no
    // client must fail here instead of going further down.
    if (clients[0] == nullptr) {
        clients[0] = client_;
        if (wanted == Service::server_only)
            return clients[0] != nullptr ? 1 : 0;
    } else if (wanted == Service::server_only) {
        return 1;
    }
    SyncClient* client = clients[0];
    // No server at any of the four levels means that no monitor can be created or returned.
    if (client == nullptr)
        return 0;

    const Protocol protocol = client->get_protocol();
    // Only these two protocols use selectors. For the others the selector is dropped, so requests
    // for one property with inputs 1 and 2 can share a monitor.
    const bool selects = protocol == Protocol::kavro || protocol == Protocol::kavrozmq;
    const uint8_t* own_selector = selects ? selector : nullptr;
    // Selectors never change after creation, which happens under the lookup lock.
    for (Monitor* candidate : monitors_) {
        if (selector_fits(*candidate, own_selector)) {
            *monitor = candidate;
            return 1;
        }
    }
    // clear_monitor searches this way, and must not create a monitor at this node just to end it.
    if (wanted == Service::existing_monitor)
        return 0;
    // The monitor is built with the selector that later calls are compared with, so it must get
    // own_selector, not the selector passed in.
    Monitor* created = resolver_.new_monitor(address, own_selector, {client}, channel_.c_str());
    monitors_.push_back(created);
    *monitor = created;
    return 1;
}

} // namespace kavro
