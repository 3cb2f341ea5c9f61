// Prefix addresses: a domain per protocol with an entry per host, answered without the
// directory.

#include <cstring>
#include <memory>

#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_services.h"
#include "ens_text.h"
#include "resolver_nodes.h"

namespace kavro {

// Serves prefixed addresses by rule: service picks an entry by a key taken from the host, looks
// there for a monitor with the same address parts, and adds whichever of the two is missing. For a
// new entry, get_ens writes the answer from which add_server supplies the client. An entry keeps
// one client and plain pointers to its monitors, and this destructor gives both back to the
// resolver, monitors first. A null slot in entries_ is free for the next new entry.
Resolver::eq_dom::~eq_dom()
{
    for (auto& entry : entries_) {
        if (!entry)
            continue;
        for (Monitor* monitor : entry->monitors)
            resolver_.rem_monitor(monitor);
        resolver_.rem_server(entry->client);
    }
}

bool Resolver::eq_dom::domain(const EqAdr& address) const
{
    return same_name(name_, address.protocol().c_str());
}

bool Resolver::eq_dom::get_ens(const EqAdr& address, int protocol, ENSinfo* answer)
{
    std::string host = address.host();
    std::string server;
    std::string channel;
    int64_t port = 0;
    switch (protocol) {
    case 1:
        return false;
    case 2:
        // Facility and device form the server name, so protocol 2 needs at least one of them;
        // facility F with device D gives F/D.
        if (address.facility()[0] == '\0' && address.device()[0] == '\0')
            return false;
        server = std::string(address.facility()) + "/" + address.device();
        break;
    case 3:
        channel = address.property();
        // An empty host becomes default, the same replacement that service makes in its key, so
        // such addresses share one entry and the server EPICS/default.
        server = "EPICS/" + (host.empty() ? std::string("default") : host);
        break;
    case 5: {
        const auto parsed = parse_hostname_and_port(host);
        // Host and port are both required. The answer gets them separately, while service keys the
        // entry by the full host text, so two ports on one host get two entries.
        if (parsed.first.empty() || !parsed.second)
            return false;
        host = parsed.first;
        port = *parsed.second;
        break;
    }
    default:
        break;
    }
    answer->ens_status = 0;
    answer->server_mask = 0;
    answer->protocol = protocol;
    answer->lib_prog = 0;
    answer->zmq_port = port;
    answer->epics_mode = 0;
    answer->dir_status = 0;
    answer->cycle_mask = 0;
    ens_text::store_context_value(answer->server, server);
    ens_text::store_context_value(answer->host, host);
    ens_text::store_context_value(answer->facility, address.facility());
    ens_text::store_context_value(answer->device, address.device());
    ens_text::store_context_value(answer->location, address.location());
    ens_text::store_context_value(answer->property, address.property());
    if (!channel.empty())
        ens_text::store_context_value(answer->channel, channel);
    return true;
}

Monitor* Resolver::eq_dom::add_entry_monitor(eq_ent& entry, const EqAdr& address)
{
    Monitor* monitor = resolver_.new_monitor(address, nullptr, {entry.client}, "");
    entry.monitors.push_back(monitor);
    return monitor;
}

int Resolver::eq_dom::service(EqAdr& address, Monitor** monitor, Clients& clients,
                              int protocol, Service wanted)
{
    std::string key = address.host();
    if (protocol == 2)
        key.clear();
    else if (protocol == 3 && key.empty())
        key = "default";

    eq_ent* entry = nullptr;
    // The size marks that no slot is free. With slots A, null, B, null and a new key C the search
    // ends with 3, and C goes there; without a null slot the entry is appended.
    std::size_t free_slot = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i]) {
            free_slot = i;
            continue;
        }
        if (entries_[i]->key == key) {
            entry = entries_[i].get();
            break;
        }
    }

    if (entry != nullptr) {
        for (Monitor* candidate : entry->monitors) {
            const EqAdr& known = candidate->address;   // fixed at creation
            bool match = false;
            // Protocol 5 leaves out the host because the key has settled it. Protocol 2 clears its
            // key, so its addresses share one entry and facility and device must be compared too.
            switch (protocol) {
            case 2:
                match = std::strcmp(known.facility(), address.facility()) == 0 &&
                        std::strcmp(known.device(), address.device()) == 0 &&
                        std::strcmp(known.location(), address.location()) == 0 &&
                        std::strcmp(known.property(), address.property()) == 0;
                break;
            case 1:
            case 5:
                match = std::strcmp(known.location(), address.location()) == 0 &&
                        std::strcmp(known.property(), address.property()) == 0;
                break;
            case 3:
                match = std::strcmp(known.property(), address.property()) == 0;
                break;
            default:
                break;
            }
            if (match) {
                *monitor = candidate;
                clients[0] = entry->client;
                return 1;
            }
        }
        if (wanted == Service::existing_monitor)
            return 0;
    } else {
        EnsAnswer answer;
        if (!get_ens(address, protocol, answer.get()))
            return 0;
        auto created = std::make_unique<eq_ent>(key, resolver_.add_server(answer.get(), 1));
        // Taken before the move: the entry keeps its place in memory when ownership passes to
        // entries_, but created is null afterwards.
        entry = created.get();
        if (free_slot < entries_.size())
            entries_[free_slot] = std::move(created);
        else
            entries_.push_back(std::move(created));
    }
    *monitor = add_entry_monitor(*entry, address);
    clients[0] = entry->client;
    return 1;
}

} // namespace kavro
