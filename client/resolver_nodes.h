#ifndef KAVRO_CLIENT_RESOLVER_NODES_H
#define KAVRO_CLIENT_RESOLVER_NODES_H

// The resolver's name tree: a domain per protocol prefix with one entry per host, and a
// facility, device, location and property node per directory name asked for. Every node
// function runs with the resolver's lookup lock held.

#include <memory>
#include <string>
#include <vector>

#include "kavro/Monitor.h"
#include "kavro/Resolver.h"
#include "kavro/ens_info.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"

namespace kavro {

bool has_protocol_prefix(const EqAdr& address);
bool is_fac_multi(const EqAdr& address);
bool is_dev_multi(const EqAdr& address);
bool is_loc_multi(const EqAdr& address);
bool is_prop_multi(const EqAdr& address);
bool is_local(const EqAdr& address);
bool is_empty(const EqAdr& address);
// The prefix protocol, letter case counting: "kavro" 1, "vask" 2, "epics" 3, "kavrozmq" 5,
// else 0.
int valid_domain(const EqAdr& address);
// ASCII letters compared without case.
bool same_name(const std::string& a, const char* b);

// A name-service answer, zeroed on construction and released on destruction.
class EnsAnswer {
public:
    EnsAnswer();
    ~EnsAnswer();
    EnsAnswer(const EnsAnswer&) = delete;
    EnsAnswer& operator=(const EnsAnswer&) = delete;
    ENSinfo* get() { return &info_; }

private:
    ENSinfo info_;
};

std::string text_of(const EnsText& text);

using Clients = std::vector<SyncClient*>;

class Resolver::eq_ent {
public:
    eq_ent(std::string key, SyncClient* client) : key(std::move(key)), client(client) {}
    std::string key;
    SyncClient* client;
    std::vector<Monitor*> monitors;
};

class Resolver::eq_dom {
public:
    eq_dom(Resolver& resolver, std::string name) : resolver_(resolver), name_(std::move(name)) {}
    ~eq_dom();
    int service(EqAdr& address, Monitor** monitor, Clients& clients, int protocol,
                Service service);
    bool domain(const EqAdr& address) const;
    const std::string& get_name() const { return name_; }

private:
    // The answer a prefix address stands for; false when the protocol cannot go without
    // the directory.
    static bool get_ens(const EqAdr& address, int protocol, ENSinfo* answer);
    Monitor* add_entry_monitor(eq_ent& entry, const EqAdr& address);

    Resolver& resolver_;
    std::string name_;
    std::vector<std::unique_ptr<eq_ent>> entries_;   // a null slot is free
};

class Resolver::eq_prop {
public:
    eq_prop(Resolver& resolver, const EqAdr& address, ENSinfo* answer);
    ~eq_prop();
    int service(EqAdr& address, Monitor** monitor, Clients& clients, Service service,
                const uint8_t* selector);
    bool property(const EqAdr& address) const;
    const std::string& get_name() const { return name_; }
    SyncClient* handle() const { return client_; }

private:
    Resolver& resolver_;
    std::string name_;
    std::string channel_;
    SyncClient* client_ = nullptr;
    std::vector<Monitor*> monitors_;
};

class Resolver::eq_loc {
public:
    eq_loc(Resolver& resolver, const EqAdr& address, ENSinfo* answer);
    ~eq_loc();
    int service(EqAdr& address, Monitor** monitor, Clients& clients, Service service,
                const uint8_t* selector, ENSinfo* answer);
    bool location(const EqAdr& address) const;
    const std::string& get_name() const { return name_; }
    SyncClient* handle() const { return client_; }

private:
    Resolver& resolver_;
    std::string name_;
    SyncClient* client_ = nullptr;
    std::vector<std::unique_ptr<eq_prop>> properties_;
};

class Resolver::eq_dev {
public:
    eq_dev(Resolver& resolver, const EqAdr& address, ENSinfo* answer);
    ~eq_dev();
    int service(EqAdr& address, EqData& input, Monitor** monitor, Clients& clients,
                Service service, const uint8_t* selector, ENSinfo* answer);
    bool device(const EqAdr& address) const;
    const std::string& get_name() const { return name_; }
    SyncClient* handle() const { return client_; }

    // Wildcard locations.
    int attach_all(EqAdr& address);
    int find_all(const EqAdr& address, Clients& found);
    static void add_svr(SyncClient* client, Clients& list);

private:
    eq_loc* find_location(const EqAdr& address);
    int wildcard_service(EqAdr& address, EqData& input, Monitor** monitor, Clients& clients,
                         Service service, const uint8_t* selector);
    Monitor* find_wildcard_monitor(const EqAdr& address, const uint8_t* selector);

    Resolver& resolver_;
    std::string name_;
    SyncClient* client_ = nullptr;
    std::vector<std::unique_ptr<eq_loc>> locations_;
    Clients wildcard_servers_;        // no references of their own
    std::vector<Monitor*> monitors_;
    int location_servers_ = 0;        // 0 none, 1 locations have servers, 2 all attached
};

class Resolver::eq_fac {
public:
    eq_fac(Resolver& resolver, const EqAdr& address, ENSinfo* answer);
    ~eq_fac();
    int service(EqAdr& address, EqData& input, Monitor** monitor, Clients& clients,
                Service service, const uint8_t* selector, ENSinfo* answer);
    bool facility(const EqAdr& address) const;
    const std::string& get_name() const { return name_; }
    SyncClient* handle() const { return client_; }

    // For a wildcard location that the directory does not know: the address with the first
    // location the directory lists, and the directory's answer for it. False when there is
    // no such answer.
    static bool learn_first_location(Resolver& resolver, const EqAdr& address, EqAdr& copy,
                                     ENSinfo* answer);

private:
    Resolver& resolver_;
    std::string name_;
    SyncClient* client_ = nullptr;
    std::vector<std::unique_ptr<eq_dev>> devices_;
};

// Whether a monitor's selector fits the given one: with a selector, equal over its length
// (byte 0); without, the monitor has none.
bool selector_fits(const Monitor& monitor, const uint8_t* selector);

} // namespace kavro

#endif
