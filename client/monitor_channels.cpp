/*
 * Stops a monitor's updates by clearing its settings, and disconnects its channels one after
 * another without holding the monitor's lock during the calls.
 */
#include "monitor_channels.h"

#include <cstddef>

#include "kavro/SyncClient.h"
#include "kavro/eq_adr.h"

namespace kavro {

void stop_updates(Monitor& monitor)
{
    monitor.flags = 0;
    monitor.update_mark = 0;
    monitor.interval = 0;
    monitor.link_mode = 0;
    monitor.data.reset();
    monitor.input.reset();
}

void disconnect_channels(Monitor& monitor, std::unique_lock<Monitor>& lock, ChannelData data)
{
    // The list may change while the lock is released, so each turn reads its size and the channel
    // afresh by index.
    for (std::size_t i = 0; i < monitor.channels.size(); ++i) {
        Channel* channel = monitor.channels[i].get();
        if (channel == nullptr)
            continue;
        if (data == ChannelData::drop) {
            channel->data.reset();
            channel->buffer.reset();
        }
        // Fetched under the lock, because the channel must not be touched after the unlock.
        SyncClient* client = channel->client;
        // A copy: the monitor's fields are not to be read without its lock.
        EqAdr address(monitor.address);
        lock.unlock();
        client->disconnect(&address, &monitor, static_cast<int>(i));
        lock.lock();
    }
}

} // namespace kavro
