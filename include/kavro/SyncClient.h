#ifndef KAVRO_SYNC_CLIENT_H
#define KAVRO_SYNC_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro/Monitor.h"
#include "kavro/Protocol.h"
#include "kavro/ZmqConnectionInfo.h"
#include "kavro/ens_info.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_option.h"
#include "kavro/eq_types.h"
#include "kavro/svr_con.h"
#include "vask/syslib_watch.h"

class eq_ens;

namespace kavro {

class AsyncReceiver;
class RequestMonitor;
class Resolver;
class ZmqSyncClient;
enum class ZmqTransactionType : std::uint16_t;

// Time-out of one RPC call.
struct CallTimeout {
    int64_t seconds;
    int64_t microseconds;
};

constexpr CallTimeout TIMEOUT{4, 0};

// How long a caller waits for the worker's answer: 6 s, or t + 1 s when t exceeds 6, where
// t is the call time-out's seconds plus 1 when its microseconds exceed 1000.
std::chrono::seconds reply_wait(const CallTimeout& timeout);

// Time source of the waits between a caller and the worker; tests replace it. A wait is for
// a signal word to change from the value the waiter saw.
class WaitClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~WaitClock() = default;
    virtual time_point now();
    // True once the word no longer holds seen, false when the deadline passed first.
    virtual bool wait_until(const std::atomic<uint32_t>& signal, uint32_t seen, time_point deadline);

    // The real wait under both: at most limit of real time (negative: without limit).
    static bool wait_for_change(const std::atomic<uint32_t>& signal, uint32_t seen,
                                std::chrono::nanoseconds limit);
    // Wakes the one thread waiting for the word to change.
    static void signal_change(const std::atomic<uint32_t>& signal);
};

// One server. Its worker thread "clnt_dev" runs the requests for that server; callers hand
// a request over through a single slot and wait for the answer with time-outs: at most 2 s
// for a busy worker, then the reply wait above. A caller that gives up leaves the request to
// the worker, which works on its own copies of the caller's address, input and monitor, so
// the caller may let them go at once. A read of a connected ZeroMQ or vask server, which
// gives up within the call time-out (ZeroMQ) or the bridge's time-outs (vask) and so before
// the reply wait, is run by the caller itself on the same copies while the worker is idle:
// no hand-over and no wake-up.
class SyncClient {
public:
    enum class Command : int32_t {
        none = 0,
        get = 1,
        set = 2,
        names = 3,
        refresh = 4,
        disconnect = 5,
        exit = 6,
    };

    // Test seam: a procedure that runs the commands 1 to 5 in place of the protocol
    // procedures (on the worker, with the worker's copies), the clock of the waits, the
    // wall clock of the connection records (seconds since 1970) and the name-service
    // lookup of a re-resolution (as eq_ens::ens_resolve).
    struct Seam {
        std::function<int(SyncClient& client, Command command, EqAdr& address, EqData* input,
                          EqData& reply, Monitor* monitor, int channel)>
            procedure;
        std::shared_ptr<WaitClock> clock;
        std::function<int64_t()> now;
        std::function<int(EqAdr* address, ENSinfo* answer)> lookup;
    };

    // Configures the client from the name-service answer and starts the worker. No
    // connection is opened here.
    SyncClient(Resolver* resolver, eq_ens* ens, ENSinfo& answer);
    SyncClient(Resolver* resolver, eq_ens* ens, ENSinfo& answer, Seam seam);
    // Waits for a request in progress, ends the worker and releases every connection.
    ~SyncClient();

    SyncClient(const SyncClient&) = delete;
    SyncClient& operator=(const SyncClient&) = delete;

    // 1 on success, -1 otherwise; out carries the data or the error (117 "connection
    // timeout" when the worker did not answer in time). A request that the server answered
    // with a disabled alias is repeated once. set and names clear out first; a negative
    // channel makes set write through the monitor's first channel, reconnecting at once.
    int get(EqAdr* address, EqData* in, EqData* out, Monitor* monitor, int channel);
    int set(EqAdr* address, EqData* in, EqData* out, Monitor* monitor, int channel);
    int names(EqAdr* address, EqData* out);
    int refresh(EqAdr* address, Monitor* monitor, int channel);
    int disconnect(EqAdr* address, Monitor* monitor, int channel);

    int ref();
    int unref();
    Protocol get_protocol();
    std::string get_server_name();
    // Whether this client serves the answer's server: the same name-service client (both
    // may be null), not an alias answer, and the same server name, letters A-Z compared
    // without case.
    bool check_name(ENSinfo* answer, eq_ens* ens);
    AsyncReceiver* get_async_receiver();
    // Keeps the first receiver set.
    void set_async_receiver(AsyncReceiver* receiver);
    // Throws ErrorCode 116 without a connection record, 105 for a server that is not a
    // ZeroMQ server.
    ZmqConnectionInfo get_zmq_connection_info();
    // One line per connection record on standard output; 1.
    int print();
    // Closes the vask monitor link of a record from the bridge's event handler and marks the
    // record disconnected: 0; 1 for index -1 or no such record.
    int close_con(int index);

    CallTimeout get_call_timeout();
    void set_call_timeout(CallTimeout timeout);
    float get_last_call_duration();

    // The connection record at index, or null. Records live until the worker ends.
    svr_con* connection_record(int index);

    // --- RPC transport; run by the worker only --------------------------------------------

    // Opens the record's RPC client (version 1 records when old): probes the portmapper and
    // the service for 600 ms each, then connects with a credential. 1, or 0 with no handle.
    int rpc_connect(svr_con* record, bool old);
    // Releases the record's RPC client and its credential; 1.
    int rpc_destroy(svr_con* record);
    // One call; a server that knows only version 1 is reconnected with version 1 and called
    // again. 1 on success; 0 with the RPC status in *status.
    int rpc_call(svr_con* record, param_block* request, res_block* reply, int* status,
                 int procedure);
    // Releases what the decoder allocated in the reply.
    int rpc_free(svr_con* record, res_block* reply);
    // Whether a failed call leaves the record failed rather than connected.
    static bool rpc_hard_error(int status);
    // Reconnects with version 2 unless the record is connected and no reconnect is asked.
    int rpc_reconnect(svr_con* record);
    // Stores a failed call in reply (error 102 with the RPC status and text, the request
    // time), releases the reply record and updates the record's state: 0 for a hard error
    // (record failed), else 1 (record connected; the error is the server's answer).
    int rpc_report_failure(svr_con* record, EqData* reply, res_block* reply_record, int status,
                           long request_time);

    // --- Connection records ---------------------------------------------------------------

    // Copies the name-service answer into the client and prepares the record of an RPC or
    // ZeroMQ server. 0, or -1 for other protocols (no record made).
    int config(ENSinfo& answer);
    // Releases every record; run by the worker when it ends.
    void clear_conn();
    // Stores state and time under the connection mutex; a failed state takes the current
    // time instead.
    void set_state(svr_con* record, ConnectionState state, int64_t time);
    // Index of the address's record (the single one for RPC and ZeroMQ); vask and EPICS
    // addresses without one get a new record. -1 for other protocols. Caller holds the
    // connection mutex.
    int find_entry(EqAdr* address, Monitor* monitor);
    // Makes the record usable before a request: serves reconnect and re-resolve requests,
    // keeps failed records to their retry window and offline ones to their hold, looks the
    // server up again when due and connects. 1 when the request may go; 0 with the error in
    // reply.
    int connect(EqAdr* address, EqData& reply, Monitor* monitor, int channel, svr_con* record,
                int64_t now, bool immediate);
    // Looks the server up again and reconfigures the client: 0, 116 (offline), 119, 103.
    int resolve_address(EqAdr* address, svr_con* record);

    // --- ZeroMQ connection of a record; run by the worker only ----------------------------

    void create_zmq_client(svr_con* record, const std::string& host, int port);
    // Connects to the client's host and the record's port; throws what ZmqSyncClient throws.
    void connect_zmq(svr_con* record);
    // connect_zmq unless the record is connected and no reconnect is asked.
    void reconnect_zmq(svr_con* record);
    void disconnect_zmq(svr_con* record);
    void delete_zmq_client(svr_con* record);
    // One request and its reply into output; throws what ZmqSyncClient throws.
    void zmq_call(svr_con* record, EqAdr* address, EqData* input, EqData* output,
                  ZmqTransactionType type);

    // --- Protocol procedures; run by the worker only --------------------------------------

    int proc_get(EqAdr* address, EqData* in, EqData* reply, Monitor* monitor, int channel);
    int proc_set(EqAdr* address, EqData* in, EqData* reply, Monitor* monitor, int channel);
    int proc_names(EqAdr* address, EqData* reply);
    int proc_refresh(EqAdr* address, EqData* reply, Monitor* monitor, int channel);
    int proc_disconnect(EqAdr* address, EqData* reply, Monitor* monitor, int channel);

    // Alias rewriting: "@" in front of a location names the alias target. replace_alias
    // gives 1 when a read, write or refresh is to be answered empty; check_alias 1 when a
    // names request is answered without asking the server.
    int replace_alias(EqAdr* address);
    int check_alias(EqAdr* address, EqData* reply);

    // Options of this server for the resolver, run by the calling thread: 1 success, 0
    // failure; the output's error word tells.
    int get_option(EqAdr* address, EqData* input, EqData* output, EqOption option,
                   Monitor* monitor, int channel);
    int set_option(EqAdr* address, EqData* input, EqData* output, EqOption option,
                   Monitor* monitor, int channel);

private:
    // One request as the worker takes it: its own copies of what the caller handed over.
    struct Request {
        Command command = Command::none;
        EqAdr address;
        std::unique_ptr<EqData> input;   // kept for reuse; given only with has_input
        bool has_input = false;
        std::unique_ptr<RequestMonitor> monitor;
        int channel = 0;
        int requested_type = 0;
    };

    void start_worker();
    int execute(Command command, EqAdr* address, EqData* in, EqData* out, Monitor* monitor,
                int channel);
    // get, set and names: repeat once on -2, store 117 on a time-out.
    int call_with_reply(Command command, EqAdr* address, EqData* in, EqData* out,
                        Monitor* monitor, int channel);
    void fill_slot(Command command, EqAdr* address, EqData* in, EqData* out,
                   std::unique_ptr<RequestMonitor> monitor, int channel);
    void execute_exit();
    Command sync(bool has_result, int result, Request& work);
    // Under the request mutex: gives it up while sleeping until the signal changes or the
    // deadline (by the seam's clock) passes; false on time-out. Without a deadline the worker
    // sleeps on the real clock.
    bool await_signal(std::unique_lock<std::mutex>& lock, const std::atomic<uint32_t>& signal,
                      bool& sleeping, const WaitClock::time_point* deadline);
    // Under the request mutex: changes the signal; true when its waiter sleeps and is to be
    // woken once the mutex is free.
    static bool raise_signal(std::atomic<uint32_t>& signal, bool sleeping);
    int run_procedure(Request& work);
    // Runs the request with a fresh reply, on the worker or on a caller that runs it itself;
    // no failure escapes.
    int run_request(Request& work);
    // Whether the caller runs this request itself (see the class).
    bool runs_in_caller(Command command);
    // Under the request mutex, with the worker idle and the request in the slot: the call's
    // answer (1, 0, -2 for a repeat), the reply moved to out and the monitor's copy to
    // answered; hand_over gives -1 when the worker did not answer within reply_time.
    int run_by_caller(std::unique_lock<std::mutex>& lock, EqData* out,
                      std::unique_ptr<RequestMonitor>& answered);
    int hand_over(std::unique_lock<std::mutex>& lock, Command command, EqData* out,
                  std::unique_ptr<RequestMonitor>& answered, std::chrono::seconds reply_time);
    void server_thread();
    bool uses_connection_records() const;

    int64_t now_seconds();
    // Vask time-outs in ms: -1 long, 0 read, 1 write.
    int vask_timeout(int kind);
    void drop_connection(svr_con* record);
    // The record of a monitor's channel, found (and remembered in the channel) when needed;
    // null when the address has none.
    svr_con* channel_record(EqAdr* address, Monitor* monitor, int channel);
    int transfer(bool write, EqAdr* address, EqData* in, EqData* reply, Monitor* monitor,
                 int channel);
    int rpc_transfer(int procedure, EqAdr* address, EqData* in, EqData* reply,
                     svr_con* record, int64_t now);
    // A ZeroMQ exchange whose failure of any kind is handed back as code and text after the
    // connection was dropped and the record marked disconnected: 1 done, 0 failed.
    int zmq_exchange(svr_con* record, EqAdr* address, EqData* input, EqData* output,
                     ZmqTransactionType type, int64_t now, int& code, std::string& text);
    // After a reply: 1008 from an alias asks for a new lookup (-1), else 1.
    int alias_outcome(svr_con* record, const EqData& reply);
    int names_rpc(EqAdr* address, EqData* reply, int64_t now);
    int names_zmq(EqAdr* address, EqData* reply, int64_t now);
    int refresh_channel(EqAdr* address, EqData* reply, Monitor* monitor, int channel,
                        svr_con* record, int64_t now);

    std::thread worker_;
    std::mutex call_mutex_;
    // The hand-over: the slot and its flags are guarded by the request mutex; a side that has
    // to wait sleeps on a signal word, not on a condition variable, so that waking it costs
    // one system call and it takes the mutex back uncontended.
    std::mutex request_mutex_;
    std::atomic<uint32_t> request_signal_{0};
    std::atomic<uint32_t> reply_signal_{0};
    bool worker_sleeping_ = false;
    bool caller_sleeping_ = false;
    // Whether the caller looks for the answer before sleeping (under the call mutex), and the
    // worker for the next request (the worker's own).
    vask::WatchAdvice reply_advice_;
    vask::WatchAdvice request_advice_;
    // When the last answer was posted and the last request handed over (under the request
    // mutex).
    std::chrono::steady_clock::time_point answered_at_{};
    std::chrono::steady_clock::time_point requested_at_{};
    bool idle_ = false;
    bool pending_ = false;
    Request slot_;
    std::unique_ptr<RequestMonitor> answered_monitor_;
    // The copy of the last answered request's monitor, for the next call to reuse; guarded
    // by the call mutex.
    std::unique_ptr<RequestMonitor> spare_monitor_;
    int32_t result_ = 0;
    std::unique_ptr<EqData> reply_;

    std::mutex connection_mutex_;
    int32_t reference_count_ = 1;
    Protocol protocol_ = Protocol::invalid;
    std::string server_name_;
    std::string host_;
    int64_t server_mask_ = 0;
    uint64_t cycle_mask_word_ = 0;
    uint64_t epics_word_ = 0;
    int32_t alias_kind_ = 0;
    std::string alias_location_;
    std::string alias_channel_;
    std::vector<std::unique_ptr<svr_con>> connections_;
    eq_ens* ens_ = nullptr;
    Resolver* resolver_ = nullptr;
    AsyncReceiver* receiver_ = nullptr;
    CallTimeout call_timeout_ = TIMEOUT;
    float last_call_duration_ = 0;

    Seam seam_;
};

} // namespace kavro

#endif
