#ifndef KAVRO_RESOLVER_H
#define KAVRO_RESOLVER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kavro/Timestamp.h"
#include "kavro/eq_option.h"

class EqAdr;
class EqData;
class eq_ens;
struct ENSinfo;

namespace zmq {
class context_t;
}

namespace kavro {

class AsyncReceiver;
class Monitor;
class SyncClient;

// Turns addresses into monitors and server clients. It keeps a tree of everything resolved
// (a domain per protocol prefix with its hosts; facility, device, location and property
// nodes of directory addresses), caches the monitor in the address, hands calls to the
// server clients, and refreshes monitored values with its update threads "clnt_upd" and
// "clnt_updsl".
//
// Locks: the lookup lock guards the tree, the server-client list and the monitor list and is
// never held while a monitor is locked or a server client is called; the update lock guards
// the update machinery and the call gate; the vask settings lock the vask time-outs. A full
// disconnect closes the call gate, waits for every call card and then empties everything.
class Resolver {
public:
    // What a walk may create.
    enum class Service { server_only = 0, monitor = 1, existing_monitor = 2 };
    enum class CommandGroup { get = 0, set = 1, names = 2 };
    // Time source of monitor lifetimes; tests replace it.
    using Clock = std::function<Timestamp()>;

    explicit Resolver(eq_ens* ens, Clock clock = Timestamp::now);
    // Stops the update threads, then releases every server client, node and monitor.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Classic results: 0 success, 1 the output holds an error, -2 it holds 1000, 1001 or
    // 1008, -1 the call did not get through. Every error stands in the output too.
    int get(EqAdr& address, EqData& input, EqData& output);
    int set(EqAdr& address, EqData& input, EqData& output);
    int names(EqAdr& address, EqData& output);

    // With if_idle the name-service client may close an idle directory connection (1).
    // Otherwise everything is released once no call is in progress and every cached monitor
    // of an address becomes stale (0; also 0 when another full disconnect is running).
    int disconnect(bool if_idle);

    // Refreshes monitors of the update flags in the calling thread unless fast updates run.
    int update(int flags);

    // Fast updates every period ns; the normal and slow groups every (divider + 1) periods.
    // Returns whether fast updates ran before.
    int start_update(int64_t period_ns, int normal_divider, int slow_divider);
    void stop_update();
    // Makes refresh passes stop at their first monitor until remove_pause.
    void set_pause();
    void remove_pause();

    // Vask time-outs in ms: kind < 0 long (2000), 0 read, > 0 write.
    int get_timeout(int kind);
    int64_t get_fast_refresh_period();
    int64_t get_monitor_lifetime();
    void set_monitor_lifetime(int64_t seconds);

    // The monitor of a monitor index (the vask bridge's callback id); null when none.
    Monitor* find_monitor(int index);
    // The same monitor with its lock taken, found and locked under the slot lock, so that
    // it cannot be freed before the caller unlocks it; null when none.
    Monitor* lock_monitor(int index);

    // Selector records: from the input's cycle mask and typed value (0, or -1 for a type
    // that cannot select), or a replica selector naming the caller's address object.
    int get_ext(EqData* input, int request_flags, unsigned char* selector);
    int get_ext_adr(EqData* input, EqAdr* address, unsigned char* selector);

    // Listings on standard output: a line per server connection (1); a line per active
    // monitor (the number of lines).
    int servers();
    int monitors();
    // "norm ", "fast ", "slow ", "once ", "first " for the flags, within size - 1 characters.
    static char* update_flags(int flags, char* buffer, int size);

    // Options by number: 0 or -1, errors also in the output. Some are answered here (update
    // cycle, monitor lifetime, refresh yield, vask settings), the others by the server client
    // of the address, found with or without its monitor.
    int get_option(EqAdr& address, EqData& input, EqData& output, EqOption option);
    int set_option(EqAdr& address, EqData& input, EqData& output, EqOption option);

    // Keeps the address's monitor refreshed in an update group (flags 1 norm, 2 fast, 4 slow;
    // the sign bit pins it) and hands back its value now: 0, or -1 with the error in the
    // output (118 until the first refresh). The callback null removes the monitor's
    // callback, -1 keeps it; a second caller's callback does not replace the first.
    int get_monitor(EqAdr& address, EqData& input, EqData& output, int flags, float interval,
                    void (*callback)(EqData*, void*), void* user_data);
    // Ends the monitor of the address (a pinned one only with the sign bit in flags); the
    // output may be null.
    int clear_monitor(EqAdr& address, EqData* output, int flags);

    // Published data of a ZeroMQ server, through the one receiver of its publisher. Failures
    // are thrown as ErrorCode whose message begins with "Cannot".
    std::future<void> subscribe(EqAdr& address, std::function<void(EqData&)> callback);
    std::future<void> unsubscribe(EqAdr& address);

private:
    class eq_dom;
    class eq_ent;
    class eq_fac;
    class eq_dev;
    class eq_loc;
    class eq_prop;

    // --- Name tree (lookup lock held unless said otherwise) -------------------------------
    int resolve_name(EqAdr& address, EqData& input, CommandGroup group, Monitor** monitor,
                     std::vector<SyncClient*>& clients);
    int get_service(EqAdr& address, EqData& input, Monitor** monitor,
                    std::vector<SyncClient*>& clients, Service service,
                    const uint8_t* selector);
    int service(EqAdr& address, EqData& input, Monitor** monitor,
                std::vector<SyncClient*>& clients, Service service, const uint8_t* selector);
    int ens_resolve(EqAdr& address, ENSinfo* answer);
    // The given answer, or else the directory's for the address, written to asked; null when
    // the directory does not answer.
    ENSinfo* given_or_asked(EqAdr& address, ENSinfo* given, ENSinfo* asked);
    int ens_names(EqAdr& address, EqData* out);
    SyncClient* add_server(ENSinfo* answer, int domain);
    void rem_monitor(Monitor* monitor);
    void rem_server(SyncClient* client);
    int check_ref(SyncClient* client);
    // A new monitor with a copy of the address and one channel per client, registered in
    // the first free slot of the monitor list (whose index is its monitor index).
    Monitor* new_monitor(const EqAdr& address, const uint8_t* selector,
                         const std::vector<SyncClient*>& clients, const char* channel_name);
    // Releases every node, server client, monitor and subscription receiver; server clients
    // first, so that no worker can still be busy when the monitors go.
    void clear_lists();

    // --- Calls ----------------------------------------------------------------------------
    // resolve_name, then a call card; a monitor or server clients resolved before a full
    // disconnect that completed meanwhile are never used: the walk is repeated. On success
    // (result >= 0) the caller holds a card.
    int resolve_with_card(EqAdr& address, EqData& input, EqData& output, CommandGroup group,
                          Monitor** monitor, std::vector<SyncClient*>& clients);
    // The monitor of a get or set, with a card held; null, with the error in output and no
    // card, when the address does not resolve to one.
    Monitor* call_monitor(EqAdr& address, EqData& input, EqData& output, CommandGroup group);
    int64_t current_stamp() const { return stamp_.load(std::memory_order_acquire); }

    // --- Call gate (update lock) ----------------------------------------------------------
    int req_card(int no_wait);
    void ret_card();
    int block_emission();
    void free_emission();

    // --- Update threads -------------------------------------------------------------------
    void handle_fast_updates();
    void handle_slow_updates();
    int await_fast_update_work();
    int await_slow_update_work();
    void start_slow(int flags);
    void stop_slow();
    int is_break();
    void set_exit();
    int refresh(int flags, int64_t lifetime);
    // One monitor of a refresh pass; false when the pass ends (gate closed).
    bool refresh_monitor(Monitor* monitor, int flags, int64_t lifetime, Timestamp now);
    // Slot index of the monitor list, read under the slots lock: false past the last slot,
    // else monitor is the slot's (null for a free one).
    bool monitor_slot(std::size_t index, Monitor*& monitor);

    // --- Monitors, options and subscriptions ----------------------------------------------
    // The address's current cached monitor (when use_cache allows) or the get_service
    // lookup of the address and selector (null: none) under the lookup lock, then a call
    // card; repeated when a full disconnect came in between. Gives the get_service result;
    // only with 1 and a monitor does the caller hold a card.
    int find_monitor_with_card(EqAdr& address, EqData& input, Monitor** monitor,
                               Service service, const uint8_t* selector, bool use_cache);
    // The option through the server client of the address's monitor.
    int monitor_option(EqAdr& address, EqData& input, EqData& output, int option, bool write);
    int disconnect_monitor(EqAdr& address, EqData& output);
    void ask_for_yield();
    // Stops and joins every receiver thread, before any server client goes.
    void stop_receivers();
    // The receivers, out of the list and still running.
    std::vector<std::unique_ptr<AsyncReceiver>> take_receivers();

    eq_ens* ens_;   // not owned
    Clock clock_;

    std::mutex lookup_mutex_;
    // Guards the monitor slots only, for lookups by index from threads that hold no lock.
    std::mutex monitor_slots_mutex_;

    std::thread fast_thread_;
    std::thread slow_thread_;

    std::mutex update_mutex_;
    std::condition_variable card_condition_;
    std::condition_variable drain_condition_;
    int32_t gate_closed_ = 0;
    int32_t card_waiter_ = 0;
    int32_t cards_out_ = 0;
    int32_t refresh_yield_ = 0;
    int32_t yield_request_ = 0;
    std::condition_variable slow_condition_;
    int32_t slow_work_ = 0;
    int32_t slow_busy_ = 0;
    int32_t slow_flags_ = 0;
    std::condition_variable fast_condition_;
    int32_t fast_running_ = 0;
    int32_t pause_state_ = 0;
    int64_t fast_period_ = 0;
    int32_t normal_divider_ = 0;
    int32_t slow_divider_ = 0;
    int32_t normal_countdown_ = 0;
    int32_t slow_countdown_ = 0;
    int64_t monitor_lifetime_ = 180;
    std::atomic<int64_t> stamp_{0};
    bool exit_ = false;
    int32_t vask_debug_ = 0;

    std::mutex vask_settings_mutex_;
    int32_t vask_read_timeout_ = 400;
    int32_t vask_write_timeout_ = 400;

    std::shared_ptr<zmq::context_t> zmq_context_;

    std::vector<std::unique_ptr<eq_dom>> domains_;
    std::vector<std::unique_ptr<eq_fac>> facilities_;
    std::vector<std::unique_ptr<SyncClient>> server_clients_;
    std::vector<Monitor*> monitors_;   // owned; a freed slot holds null
    std::vector<std::unique_ptr<AsyncReceiver>> receivers_;
    // Serialises finding or creating a publisher's receiver and guards receivers_ against
    // other subscribers (a full disconnect clears it only once every call card is back).
    std::mutex receivers_mutex_;
};

} // namespace kavro

#endif
