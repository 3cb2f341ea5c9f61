// The receiver thread "clnt_recv": requests, messages, silence reports and re-resolution.

#include <chrono>
#include <exception>
#include <limits>
#include <thread>

#include "kavro/AsyncReceiver.h"
#include "kavro/ZmqAsyncClient.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_services.h"

namespace kavro {

namespace {

constexpr int64_t alias_entry = int64_t(1) << 31;
constexpr int64_t server_offline = 1;
constexpr auto idle_slice = std::chrono::milliseconds(10);
constexpr int idle_slices_per_pass = 20;  // one pass of about 200 ms, like a silent poll

// The publisher listens one above the server's port. Ports outside 1..65534 give 0, which
// connect refuses.
int publisher_port(int32_t server_port)
{
    return server_port >= 1 && server_port < 65535 ? server_port + 1 : 0;
}

std::string text_of(const EnsText& text)
{
    return text.text != nullptr ? std::string(text.text) : std::string();
}

class EnsInfoRelease {
public:
    explicit EnsInfoRelease(ENSinfo& info) noexcept : info_(info) {}
    ~EnsInfoRelease() { free_ens_info(&info_); }
    EnsInfoRelease(const EnsInfoRelease&) = delete;
    EnsInfoRelease& operator=(const EnsInfoRelease&) = delete;

private:
    ENSinfo& info_;
};

} // namespace

Timestamp AsyncReceiver::now()
{
    return seam_.now ? seam_.now() : Timestamp::now();
}

void AsyncReceiver::receiver_thread()
{
    set_thread_name("clnt_recv");
    block_unhandled_signals();
    start_client();
    try {
        last_data_ = now();
    } catch (...) {
        last_data_ = Timestamp::now();
    }
    silence_count_ = 0;

    while (!stop_) {
        try {
            make_pass();
        } catch (...) {
            // Whatever went wrong (a failing poll, a clock, memory), the next pass tries
            // again; the pause keeps a lasting fault from spinning.
            wait_instead_of_poll();
        }
    }
    client_.reset();
}

void AsyncReceiver::start_client()
{
    try {
        client_ = std::make_unique<ZmqAsyncClient>();
    } catch (...) {
        client_.reset();
        return;
    }
    connect_client();
    resubscribe();
}

void AsyncReceiver::connect_client()
{
    try {
        client_->connect(connection_.host, publisher_port(connection_.port));
    } catch (const std::exception&) {
        // Unconnected: the subscribers hear of it through the silence reports, and a later
        // re-resolution may connect.
    }
}

void AsyncReceiver::make_pass()
{
    if (std::optional<Request> request = try_pop_request())
        handle_request(*request);

    if (!client_)
        start_client();
    if (!client_)
        wait_instead_of_poll();
    else if (client_->wait_for_data())
        receive_one_message();

    // Looked at after every pass, not only after a silent one: heartbeats or alias data that
    // arrive faster than the poll's 200 ms must not hold the reports off.
    const Timestamp checked = now();
    if (checked - last_data_ > silence_limit_ns)
        report_silence(checked);
}

void AsyncReceiver::receive_one_message()
{
    EqData data;
    std::string topic;
    int result = ZmqAsyncClient::published_data;
    try {
        result = client_->receive_data(data, topic);
    } catch (...) {
        return;  // malformed or unreadable: dropped
    }
    if (result != ZmqAsyncClient::published_data)
        return;

    if (connection_.is_alias) {
        data.error(alias_disabled);
    } else {
        last_data_ = now();
        silence_count_ = 0;
    }
    run_callback_for_topic(topic, data);
}

// The next report follows 60 s after this one, however long the callbacks and a lookup take.
void AsyncReceiver::report_silence(Timestamp checked)
{
    last_data_ = checked;
    EqData report;
    report.error(connection_timeout, get_error_string(connection_timeout));
    run_all_callbacks(report);

    if (++silence_count_ >= reports_before_lookup) {
        silence_count_ = 0;
        // An address given with its host names its publisher itself.
        if (address_.host().empty())
            follow_publisher();
    }
}

void AsyncReceiver::follow_publisher()
{
    const auto found = resolve_address(address_);
    if (!found)
        return;
    const ZmqConnectionInfo& next = *found;
    if (next.host == connection_.host && next.port == connection_.port)
        return;

    // Whenever the form of the topics changes (alias or not, or another alias text), the
    // old topics are dropped; otherwise the subscribed topics would no longer match the
    // records and the data would be lost.
    const bool topics_change =
        next.is_alias != connection_.is_alias || (next.is_alias && next.alias != connection_.alias);
    if (topics_change && client_)
        client_->clear_subscriptions();
    connection_ = next;
    if (!client_)
        return;  // the next pass creates, connects and subscribes a client
    try {
        client_->disconnect();
    } catch (const std::exception&) {
    }
    connect_client();
    if (topics_change)
        resubscribe();
}

tovel::expected<ZmqConnectionInfo, eq_errors> AsyncReceiver::resolve_address(EqAdr& address)
{
    ENSinfo info;
    init_ens_info(&info);
    EnsInfoRelease release(info);

    const int found = seam_.lookup ? seam_.lookup(&address, &info) : ens_.ens_resolve(&address, &info);
    if (found == 0 || info.ens_status != 0)
        return tovel::make_unexpected(info.ens_status == 1 ? no_ens_entry : ens_error);

    ZmqConnectionInfo connection;
    connection.host = text_of(info.host);
    // Like the server client: a directory record's program number ("lib-prog") is the
    // request port of a ZeroMQ server; the publisher listens one above it.
    const int64_t port = info.zmq_port != 0 ? info.zmq_port : info.lib_prog;
    connection.port = port >= 0 && port <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(port) : 0;
    connection.is_alias = (info.dir_status & alias_entry) != 0;
    if (connection.is_alias && text_of(info.location) != "null")
        connection.alias = text_of(info.channel);
    if ((info.dir_status & server_offline) != 0)
        return tovel::make_unexpected(no_connection);
    return connection;
}

void AsyncReceiver::wait_instead_of_poll()
{
    for (int i = 0; i < idle_slices_per_pass && !stop_; ++i)
        std::this_thread::sleep_for(idle_slice);
}

} // namespace kavro
