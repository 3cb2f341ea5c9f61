#ifndef KAVRO_CLIENT_REQUEST_MONITOR_H
#define KAVRO_CLIENT_REQUEST_MONITOR_H

#include <cstdint>
#include <vector>

#include "kavro/Monitor.h"

namespace kavro {

// The worker's stand-in for a caller's monitor during one request. A caller may give up
// waiting and let the monitor go while the worker still runs the request, so the worker
// never sees the caller's monitor: it works on this copy, and the caller carries the
// changes back when the answer arrives in time.
//
// The copy holds what the procedures read (flags, interval, input, address, selector, the
// channels' records) but not the channels' values: a channel that has a value gets an
// empty one, which the procedures only ever overwrite. Only what the request changed is
// carried back, so values that the vask bridge delivered meanwhile are kept.
class RequestMonitor {
public:
    // Takes the monitor's lock while copying.
    explicit RequestMonitor(Monitor& monitor);
    RequestMonitor(const RequestMonitor&) = delete;
    RequestMonitor& operator=(const RequestMonitor&) = delete;

    // Copies the monitor again into this object, reusing the storage of the earlier copy.
    void refill(Monitor& monitor);

    Monitor& copy() { return copy_; }

    // Takes the monitor's lock while carrying the changes over.
    void apply_to(Monitor& monitor);

private:
    struct ChannelSnapshot {
        int32_t connection_index;
        int32_t query_form;
    };

    static void copy_channel(const Channel* source, Channel& channel);

    Monitor copy_;
    std::vector<ChannelSnapshot> snapshot_;
    int32_t timeouts_ = 0;
};

} // namespace kavro

#endif
