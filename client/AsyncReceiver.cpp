// The request queue and the subscription list of a subscription receiver.

#include "kavro/AsyncReceiver.h"

#include <exception>
#include <utility>

#include "kavro/Error.h"
#include "kavro/ZmqAsyncClient.h"
#include "tovel/cat.h"

namespace kavro {

// Keeps a list of topic subscriptions that is changed through queued requests, and passes arriving
// data to the callbacks. push_request queues a record with a promise, try_pop_request takes out
// the oldest, and handle_request applies it and settles the promise that the caller waits on.
// mutex_ guards only the queue: the methods that use subscriptions_ and client_ take no lock, so
// they must not run at the same time on different threads. The thread runs from construction until
// the destructor has joined it.
AsyncReceiver::AsyncReceiver(const EqAdr& address, eq_ens& ens, ZmqConnectionInfo connection)
    : AsyncReceiver(address, ens, std::move(connection), Seam{})
{
}

AsyncReceiver::AsyncReceiver(const EqAdr& address, eq_ens& ens, ZmqConnectionInfo connection, Seam seam)
    : ens_(ens), address_(address), connection_(std::move(connection)), seam_(std::move(seam))
{
    // Started in the body, once the initialiser list is done, because the new thread uses this
    // object immediately.
    thread_ = std::thread([this] { receiver_thread(); });
}

AsyncReceiver::~AsyncReceiver()
{
    // Set before the join, which waits for receiver_thread to return; the members must outlive
    // that thread. A request still queued when they are destroyed leaves its future with a
    // broken_promise error.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::string AsyncReceiver::topic_of(const EqAdr& address)
{
    std::string topic = tovel::cat(address.facility(), "/", address.device(), "/", address.location(), "/",
                                    address.property());
    // ZeroMQ matches subscriptions by prefix. The closing NUL keeps a subscription to F/D/L/P from
    // also receiving F/D/L/P2.
    topic.push_back('\0');
    return topic;
}

std::future<void> AsyncReceiver::push_request(const EqAdr& address, Callback callback)
{
    Request request{SubscriptionRecord{topic_of(address), std::move(callback)}, std::promise<void>()};
    // The future is taken before the request moves into the queue, since the promise left behind
    // no longer has a state.
    std::future<void> result = request.promise.get_future();
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
    return result;
}

std::optional<AsyncReceiver::Request> AsyncReceiver::try_pop_request()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty())
        return std::nullopt;
    std::optional<Request> oldest(std::move(requests_.front()));
    requests_.erase(requests_.begin());
    return oldest;
}

void AsyncReceiver::handle_request(Request& request)
{
    try {
        // An empty callback marks a removal. An exception from either branch is stored for the
        // holder of the future and does not end the calling thread.
        if (request.record.callback)
            add_subscription(request.record);
        else
            remove_subscription(request.record.topic);
        request.promise.set_value();
    } catch (...) {
        request.promise.set_exception(std::current_exception());
    }
}

std::vector<AsyncReceiver::SubscriptionRecord>::iterator
AsyncReceiver::find_subscription_iterator(const std::string& topic)
{
    auto record = subscriptions_.begin();
    while (record != subscriptions_.end() && record->topic != topic)
        ++record;
    return record;
}

AsyncReceiver::SubscriptionRecord* AsyncReceiver::find_subscription(const std::string& topic)
{
    // The returned pointer is into the vector, so it holds only until a subscription is added or
    // removed.
    const auto record = find_subscription_iterator(topic);
    return record != subscriptions_.end() ? &*record : nullptr;
}

// The alias text stands in place of the facility, the text before the first '/'.
std::string AsyncReceiver::replace_location_in_topic_if_alias(const std::string& topic) const
{
    if (!connection_.is_alias)
        return topic;
    const std::size_t slash = topic.find('/');
    if (slash == std::string::npos)
        throw std::out_of_range(tovel::cat("Topic without '/': '", topic, "'"));
    // With the alias ALIAS, FAC/DEV/LOC/PROP becomes ALIAS/DEV/LOC/PROP; the slash and the closing
    // NUL come along with the substring.
    return connection_.alias + topic.substr(slash);
}

void AsyncReceiver::add_subscription(const SubscriptionRecord& record)
{
    // A topic already in the list keeps its first callback; the new one is dropped and the request
    // still succeeds.
    if (find_subscription(record.topic) != nullptr)
        return;
    if (!client_)
        throw ErrorCode(zmq_error, "ZeroMQ socket is not initialized");
    client_->subscribe(replace_location_in_topic_if_alias(record.topic));
    // Stored only after subscribe has returned, so a refused topic leaves the list as it was.
    subscriptions_.push_back(record);
}

void AsyncReceiver::remove_subscription(const std::string& topic)
{
    const auto record = find_subscription_iterator(topic);
    if (record == subscriptions_.end())
        return;
    // Without a client there is nothing to withdraw, but the record is still erased, so
    // resubscribe will not bring the topic back.
    if (client_)
        client_->unsubscribe(replace_location_in_topic_if_alias(topic));
    subscriptions_.erase(record);
}

// Each topic on its own, so one refused topic does not cost the others theirs.
void AsyncReceiver::resubscribe()
{
    if (!client_)
        return;
    // A topic that fails here stays in the list and is tried again at the next call.
    for (const SubscriptionRecord& record : subscriptions_) {
        try {
            client_->subscribe(replace_location_in_topic_if_alias(record.topic));
        } catch (const std::exception&) {
        }
    }
}

void AsyncReceiver::run_all_callbacks(EqData& data)
{
    for (const SubscriptionRecord& record : subscriptions_) {
        if (record.callback)
            run_callback(record.callback, data);
    }
}

// Data arrives under the topic that was subscribed, which on an alias connection carries
// the alias text, not the caller's facility.
void AsyncReceiver::run_callback_for_topic(const std::string& received_topic, EqData& data)
{
    for (const SubscriptionRecord& record : subscriptions_) {
        if (replace_location_in_topic_if_alias(record.topic) != received_topic)
            continue;
        if (record.callback)
            run_callback(record.callback, data);
        return;
    }
}

// A subscriber's failure is its own; it must not end the delivery to everyone else.
void AsyncReceiver::run_callback(const Callback& callback, EqData& data) noexcept
{
    try {
        callback(data);
    } catch (...) {
    }
}

} // namespace kavro
