// Subscriptions to what ZeroMQ servers publish: one receiver per publisher, created on the
// first subscription to any of its server's addresses and kept until the resolver goes.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kavro/AsyncReceiver.h"
#include "kavro/Error.h"
#include "kavro/Monitor.h"
#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "resolver_card.h"
#include "resolver_nodes.h"

namespace kavro {

namespace {

// Only the top bit is set, which as a 32-bit int is -2147483648.
constexpr int clear_even_pinned = static_cast<int>(0x80000000u);

std::string quoted(const EqAdr& address) { return "'" + address.show_adr() + "'"; }

// The client of the monitor's first channel; null when there is none.
SyncClient* first_channel_client(Monitor& monitor)
{
    // The lock covers only the look at the list. The client pointer is used after it is released,
    // so both callers hold a card across the call and the use of the result.
    std::lock_guard<Monitor> lock(monitor);
    if (!monitor.channels.empty() && monitor.channels[0])
        return monitor.channels[0]->client;
    return nullptr;
}

std::future<void> ready_future()
{
    // The value is set before the future is handed out, so waiting on it returns at once. The
    // shared state outlives the local promise.
    std::promise<void> done;
    done.set_value();
    return done.get_future();
}

} // namespace

// Checks the address, resolves it, finds or creates the receiver of its server and queues the
// request there. Failures up to that point are thrown as ErrorCode and do not arrive through the
// returned future.
std::future<void> Resolver::subscribe(EqAdr& address, std::function<void(EqData&)> callback)
{
    if (is_local(address) || is_empty(address))
        throw ErrorCode(illegal_address, "Cannot subscribe to invalid address " + quoted(address));
    if (!callback)
        throw ErrorCode(no_subscription, "Cannot establish subscription without a callback function");

    EqData scratch;
    Monitor* monitor = nullptr;
    std::vector<SyncClient*> clients;
    // The set group refuses a wildcard in the location or property as well as in the facility or
    // device, so a subscription names one address. The scratch data serves as both input and
    // output.
    const int found = resolve_with_card(address, scratch, scratch, CommandGroup::set, &monitor, clients);
    if (found == -3)
        throw ErrorCode(illegal_monitor, get_error_string(illegal_monitor));
    if (found < 0)
        throw ErrorCode(no_ens_entry, "Cannot resolve address " + quoted(address));
    // From here on a throw also gives the card back, through the guard's destructor.
    const HeldCard card([this] { ret_card(); });

    SyncClient* client = first_channel_client(*monitor);
    if (client == nullptr)
        throw ErrorCode(illegal_monitor, get_error_string(illegal_monitor));
    const Protocol protocol = client->get_protocol();
    if (protocol != Protocol::kavrozmq)
        throw ErrorCode(not_implemented, "Subscriptions not implemented for " + to_string(protocol));

    AsyncReceiver* receiver = nullptr;
    {
        // One publisher, one receiver: finding, creating and registering go together.
        std::lock_guard<std::mutex> lock(receivers_mutex_);
        // The client keeps a plain pointer to its receiver, while receivers_ owns the object. A
        // second subscription to the same server finds the pointer set and creates nothing.
        receiver = client->get_async_receiver();
        if (receiver == nullptr) {
            ZmqConnectionInfo connection = client->get_zmq_connection_info();
            // The receiver's constructor takes the name-service client by reference, so a null
            // pointer has to be refused first.
            if (ens_ == nullptr)
                throw ErrorCode(no_subscription,
                                "Cannot subscribe to " + quoted(address) + ": no name-service client");
            AsyncReceiver::Seam seam;
            // The receiver gets the resolver's own clock, the same one that refresh reads.
            seam.now = clock_;
            receivers_.push_back(
                std::make_unique<AsyncReceiver>(address, *ens_, std::move(connection), std::move(seam)));
            receiver = receivers_.back().get();
            client->set_async_receiver(receiver);
        }
    }
    // Called after receivers_mutex_ is released, so other subscriptions are not held up by this
    // request.
    return receiver->push_request(address, std::move(callback));
}

std::future<void> Resolver::unsubscribe(EqAdr& address)
{
    if (is_local(address) || is_empty(address))
        throw ErrorCode(illegal_address, "Cannot unsubscribe from invalid address " + quoted(address));

    EqData scratch;
    Monitor* monitor = nullptr;
    std::vector<SyncClient*> clients;
    const int found = resolve_with_card(address, scratch, scratch, CommandGroup::set, &monitor, clients);
    if (found == -3)
        throw ErrorCode(illegal_monitor, get_error_string(illegal_monitor));
    if (found < 0)
        throw ErrorCode(no_ens_entry,
                        "Cannot resolve address " + quoted(address) + ": " + scratch.get_string());

    // Declared outside the block because the decision below needs it after the card is given back.
    // The client must not be used beyond that block.
    Protocol protocol = Protocol::invalid;
    {
        const HeldCard card([this] { ret_card(); });
        SyncClient* client = first_channel_client(*monitor);
        if (client == nullptr)
            throw ErrorCode(illegal_monitor, get_error_string(illegal_monitor));
        protocol = client->get_protocol();
        if (protocol == Protocol::kavrozmq) {
            AsyncReceiver* receiver = nullptr;
            {
                std::lock_guard<std::mutex> lock(receivers_mutex_);
                receiver = client->get_async_receiver();
            }
            if (receiver == nullptr)
                throw ErrorCode(no_subscription,
                                "Cannot unsubscribe from " + quoted(address) + ": No subscription exists");
            // An empty callback marks the request as an unsubscription. This is why subscribe
            // refuses an empty callback from its caller: the receiver could not tell the two
            // apart.
            return receiver->push_request(address, AsyncReceiver::Callback());
        }
    }
    // clear_monitor takes a card of its own; holding one across it could meet a full
    // disconnect that waits for ours.
    if (protocol == Protocol::vask || protocol == Protocol::epics) {
        // These two protocols have no receiver here: ending the subscription means clearing the
        // monitor, and a nonzero result is thrown as no_subscription.
        if (clear_monitor(address, &scratch, clear_even_pinned) != 0)
            throw ErrorCode(no_subscription, "Cannot unsubscribe from address " + quoted(address));
        // The work is already done at this point, so the caller gets a future that is ready.
        return ready_future();
    }
    // Reached by the remaining protocols, for example kavro.
    throw ErrorCode(not_implemented, "Subscriptions not implemented for " + to_string(protocol));
}

std::vector<std::unique_ptr<AsyncReceiver>> Resolver::take_receivers()
{
    // The whole list changes hands in one swap under the lock, and the caller becomes the owner of
    // the receivers. A second call gets an empty list.
    std::vector<std::unique_ptr<AsyncReceiver>> taken;
    std::lock_guard<std::mutex> lock(receivers_mutex_);
    taken.swap(receivers_);
    return taken;
}

void Resolver::stop_receivers()
{
    // Joined outside the lock: a callback may still be subscribing.
    take_receivers().clear();
}

} // namespace kavro
