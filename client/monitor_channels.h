#ifndef KAVRO_CLIENT_MONITOR_CHANNELS_H
#define KAVRO_CLIENT_MONITOR_CHANNELS_H

// Ending a monitor's updates and its channels' server connections; shared by clearing a
// monitor, its lifetime running out and the disconnect option.

#include <mutex>

#include "kavro/Monitor.h"

namespace kavro {

// Takes the monitor out of every update group and drops its value and input. The caller
// holds the monitor's lock.
void stop_updates(Monitor& monitor);

enum class ChannelData { keep, drop };

// Disconnects each channel from its server, first dropping the channel's value and vask
// buffer when asked. lock, held on entry and on return, is released around each call into
// a server.
void disconnect_channels(Monitor& monitor, std::unique_lock<Monitor>& lock, ChannelData data);

} // namespace kavro

#endif
