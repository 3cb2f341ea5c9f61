#include "request_monitor.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kavro {

namespace {

bool written(const EqData& value) { return value != EqData(); }

} // namespace

RequestMonitor::RequestMonitor(Monitor& monitor)
{
    std::lock_guard<Monitor> lock(monitor);
    copy_.last_use = monitor.last_use;
    copy_.pinned = monitor.pinned;
    copy_.flags = monitor.flags;
    copy_.update_mark = monitor.update_mark;
    copy_.interval = monitor.interval;
    copy_.link_mode = monitor.link_mode;
    if (monitor.input)
        copy_.input = std::make_unique<EqData>(*monitor.input);
    copy_.address = monitor.address;
    copy_.selector = monitor.selector;
    copy_.timeouts = timeouts_ = monitor.timeouts;

    copy_.channels.reserve(monitor.channels.size());
    snapshot_.reserve(monitor.channels.size());
    for (const auto& source : monitor.channels) {
        auto channel = std::make_unique<Channel>();
        if (source) {
            channel->name = source->name;
            channel->client = source->client;
            channel->monitor_index = source->monitor_index;
            channel->connection_index = source->connection_index;
            channel->link_status = source->link_status;
            channel->query_form = source->query_form;
            if (source->data)
                channel->data = std::make_unique<EqData>();
            if (source->query) {
                channel->query.reset(new unsigned char[channel_query_size]);
                std::memcpy(channel->query.get(), source->query.get(), channel_query_size);
            }
        }
        snapshot_.push_back({channel->connection_index, channel->query_form});
        copy_.channels.push_back(std::move(channel));
    }
}

void RequestMonitor::apply_to(Monitor& monitor)
{
    std::lock_guard<Monitor> lock(monitor);
    const size_t n = std::min(monitor.channels.size(), copy_.channels.size());
    for (size_t i = 0; i < n; ++i) {
        Channel* target = monitor.channels[i].get();
        Channel& done = *copy_.channels[i];
        const ChannelSnapshot& before = snapshot_[i];
        if (target == nullptr)
            continue;
        if (done.connection_index != before.connection_index)
            target->connection_index = done.connection_index;
        if (done.query &&
            (done.query_form != before.query_form || !target->query ||
             std::memcmp(done.query.get(), target->query.get(), channel_query_size) != 0)) {
            if (!target->query)
                target->query.reset(new unsigned char[channel_query_size]);
            std::memcpy(target->query.get(), done.query.get(), channel_query_size);
            target->query_form = done.query_form;
        }
        if (done.data && written(*done.data))
            target->data = std::move(done.data);
    }
    if (copy_.timeouts != timeouts_)
        monitor.timeouts = copy_.timeouts;
}

} // namespace kavro
