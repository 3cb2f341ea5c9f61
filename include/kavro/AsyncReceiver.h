#ifndef KAVRO_ASYNC_RECEIVER_H
#define KAVRO_ASYNC_RECEIVER_H

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavro/Timestamp.h"
#include "kavro/ZmqConnectionInfo.h"
#include "kavro/ens_info.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "tovel/expected.h"

class eq_ens;

namespace kavro {

class ZmqAsyncClient;

// Delivers what one ZeroMQ publisher sends to this process's subscribers. Callers queue
// subscribe and unsubscribe requests and get a future; the thread "clnt_recv" applies them,
// runs the callbacks with every published EqData, and reports error 117 to every subscriber
// after more than 60 s without data (again every 60 s). At the fourth report in a row an
// address resolved through the name service is looked up again, and the receiver follows
// the publisher to a new host or port.
//
// On an alias connection every topic is subscribed, and matched, with the alias text in
// place of the facility, and the delivered data carries error 1008.
//
// Neither a malformed message, a failing poll, a failing connection nor a throwing callback
// ends the thread; only the destructor does, within one pass (about 200 ms plus the
// callbacks of one message).
class AsyncReceiver {
public:
    using Callback = std::function<void(EqData&)>;

    struct SubscriptionRecord {
        std::string topic;
        Callback callback;  // empty in an unsubscribe request
    };

    struct Request {
        SubscriptionRecord record;
        std::promise<void> promise;
    };

    // Test seam: the clock of the silence reports and the name-service lookup of a
    // re-resolution (as eq_ens::ens_resolve).
    struct Seam {
        std::function<Timestamp()> now;
        std::function<int(EqAdr* address, ENSinfo* answer)> lookup;
    };

    // More than this without data makes a report.
    static constexpr int64_t silence_limit_ns = 60'000'000'000;
    // The report that looks the address up again.
    static constexpr int reports_before_lookup = 4;

    // Starts the thread, which connects to the publisher at connection.port + 1.
    AsyncReceiver(const EqAdr& address, eq_ens& ens, ZmqConnectionInfo connection);
    AsyncReceiver(const EqAdr& address, eq_ens& ens, ZmqConnectionInfo connection, Seam seam);
    // Stops and joins the thread. Requests still queued are dropped: their futures report
    // a broken promise.
    ~AsyncReceiver();

    AsyncReceiver(const AsyncReceiver&) = delete;
    AsyncReceiver& operator=(const AsyncReceiver&) = delete;

    // Queues a subscription (with a callback) or its removal (with an empty one). The future
    // is ready once the thread has handled the request, or carries the handling's exception.
    // A second subscription of an address keeps the first callback.
    std::future<void> push_request(const EqAdr& address, Callback callback);

    // "FACILITY/DEVICE/LOCATION/PROPERTY" followed by one zero byte.
    static std::string topic_of(const EqAdr& address);

private:
    // Everything below runs on the receiver thread only.
    std::optional<Request> try_pop_request();
    void handle_request(Request& request);
    void add_subscription(const SubscriptionRecord& record);
    void remove_subscription(const std::string& topic);
    SubscriptionRecord* find_subscription(const std::string& topic);
    std::vector<SubscriptionRecord>::iterator find_subscription_iterator(const std::string& topic);
    std::string replace_location_in_topic_if_alias(const std::string& topic) const;
    tovel::expected<ZmqConnectionInfo, eq_errors> resolve_address(EqAdr& address);
    void resubscribe();
    void run_all_callbacks(EqData& data);
    void run_callback_for_topic(const std::string& received_topic, EqData& data);
    void run_callback(const Callback& callback, EqData& data) noexcept;

    void receiver_thread();
    void start_client();
    void connect_client();
    void make_pass();
    void receive_one_message();
    void report_silence(Timestamp checked);
    void follow_publisher();
    void wait_instead_of_poll();
    Timestamp now();

    std::thread thread_;
    eq_ens& ens_;
    std::unique_ptr<ZmqAsyncClient> client_;
    EqAdr address_;
    std::atomic<bool> stop_{false};
    ZmqConnectionInfo connection_;
    std::vector<SubscriptionRecord> subscriptions_;
    std::mutex mutex_;
    std::vector<Request> requests_;

    Seam seam_;
    Timestamp last_data_;
    int silence_count_ = 0;
};

} // namespace kavro

#endif
