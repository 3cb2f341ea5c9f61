/*
 * Copies a monitor for the length of one request and afterwards writes the request's changes back.
 * refill, which the constructor also uses, fills the copy and records in snapshot_ and timeouts_
 * what apply_to later compares against. The monitor's channels, the copy's channels and snapshot_
 * are matched by index. Each refill is meant for one request and one apply_to, which moves new
 * values out of the copy.
 */
#include "request_monitor.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kavro {

namespace {

// A value still equal to a default EqData counts as not written by the request.
bool written(const EqData& value) { return value != EqData(); }

} // namespace

RequestMonitor::RequestMonitor(Monitor& monitor)
{
    refill(monitor);
}

void RequestMonitor::refill(Monitor& monitor)
{
    std::lock_guard<Monitor> lock(monitor);
    copy_.last_use = monitor.last_use;
    copy_.pinned = monitor.pinned;
    copy_.flags = monitor.flags;
    copy_.update_mark = monitor.update_mark;
    copy_.interval = monitor.interval;
    copy_.link_mode = monitor.link_mode;
    if (monitor.input) {
        if (!copy_.input)
            copy_.input = std::make_unique<EqData>();
        copy_.input->copy_from(monitor.input.get());
    } else {
        copy_.input.reset();
    }
    copy_.address = monitor.address;
    copy_.selector = monitor.selector;
    // Kept twice: the request may change the one in the copy, and timeouts_ shows whether it did.
    copy_.timeouts = timeouts_ = monitor.timeouts;
    // What a fresh copy does not take stays empty in a reused one too.
    copy_.callback = nullptr;
    copy_.user_data = nullptr;
    copy_.data.reset();

    // The channels of an earlier copy are reused where they are.
    copy_.channels.resize(monitor.channels.size());
    // Rebuilt with the channels, so that both lists keep the same length and order.
    snapshot_.clear();
    snapshot_.reserve(monitor.channels.size());
    for (std::size_t i = 0; i < monitor.channels.size(); ++i) {
        const Channel* source = monitor.channels[i].get();
        std::unique_ptr<Channel>& channel = copy_.channels[i];
        // Each slot gets a record even where the monitor's channel is null, so apply_to can
        // dereference it without a test.
        if (!channel)
            channel = std::make_unique<Channel>();
        copy_channel(source, *channel);
        snapshot_.push_back({channel->connection_index, channel->query_form});
    }
}

void RequestMonitor::copy_channel(const Channel* source, Channel& channel)
{
    // A reused record may still hold another channel's fields, so they are all reset here.
    if (source == nullptr) {
        channel.name.clear();
        channel.client = nullptr;
        channel.data.reset();
        channel.monitor_index = -1;
        channel.connection_index = -1;
        channel.link_status = -1;
        channel.query.reset();
        channel.query_form = -1;
        channel.buffer.reset();
        return;
    }
    channel.buffer.reset();
    channel.name = source->name;
    channel.client = source->client;
    channel.monitor_index = source->monitor_index;
    channel.connection_index = source->connection_index;
    channel.link_status = source->link_status;
    channel.query_form = source->query_form;
    // Only the presence of a value is taken over, not its content; an object left from an earlier
    // copy is emptied instead of allocated again.
    if (!source->data)
        channel.data.reset();
    else if (channel.data)
        channel.data->init();
    else
        channel.data = std::make_unique<EqData>();
    if (source->query) {
        if (!channel.query)
            channel.query.reset(new unsigned char[channel_query_size]);
        // Query buffers share one fixed size, so they are copied and compared whole.
        std::memcpy(channel.query.get(), source->query.get(), channel_query_size);
    } else {
        channel.query.reset();
    }
}

void RequestMonitor::apply_to(Monitor& monitor)
{
    std::lock_guard<Monitor> lock(monitor);
    // The monitor may have gained or lost channels since the copy was made; only positions that
    // both have are carried over.
    const size_t n = std::min(monitor.channels.size(), copy_.channels.size());
    for (size_t i = 0; i < n; ++i) {
        Channel* target = monitor.channels[i].get();
        Channel& done = *copy_.channels[i];
        const ChannelSnapshot& before = snapshot_[i];
        if (target == nullptr)
            continue;
        if (done.connection_index != before.connection_index)
            target->connection_index = done.connection_index;
        // The bytes are compared with the target's, since the snapshot records only the form. If
        // the copy has no query, the target keeps its own query and form.
        if (done.query &&
            (done.query_form != before.query_form || !target->query ||
             std::memcmp(done.query.get(), target->query.get(), channel_query_size) != 0)) {
            if (!target->query)
                target->query.reset(new unsigned char[channel_query_size]);
            std::memcpy(target->query.get(), done.query.get(), channel_query_size);
            target->query_form = done.query_form;
        }
        // Moved, not copied, so the copy has no value for this channel until the next refill.
        if (done.data && written(*done.data))
            target->data = std::move(done.data);
    }
    // An unchanged value is not written, so one set in the monitor meanwhile is kept.
    if (copy_.timeouts != timeouts_)
        monitor.timeouts = copy_.timeouts;
}

} // namespace kavro
