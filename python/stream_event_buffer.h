#ifndef PYKAVRO_STREAM_EVENT_BUFFER_H
#define PYKAVRO_STREAM_EVENT_BUFFER_H

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adaptive_mutex.h"
#include "kavro/eq_data.h"
#include "stream_message.h"

constexpr int stream_max_channels = 64;

// The text of the channel that delivered a value. Shared, so that filing a value copies
// no text: the receivers file values at the rate of the stream, each on its own thread.
using channel_text = std::shared_ptr<const std::string>;

// One value of one channel within an event.
struct stream_slot {
    timeval filed{};
    channel_text channel;
    std::unique_ptr<stream_value> value;
};

// The values of all channels that delivered one event number, in arrival order.
struct data_entry {
    kvmsg_info info;
    std::vector<stream_slot> slots;
};

// The events the receivers filed, oldest first, at most `capacity` of them.
class stream_event_buffer {
public:
    // Empties the buffer and sets its capacity (at least 1: a buffer of no events would
    // have no oldest event to give up) and the number of channels an event is expected to
    // gather.
    void reset(int capacity, int channels = 1);

    // Files value under info's event number. False when it was refused (a 65th value of one
    // event, or a new event into a full buffer with keep); the value is then released.
    bool put(const channel_text& channel, const kvmsg_info& info, std::unique_ptr<stream_value> value, bool keep);

    // The oldest event once all channels delivered it or another event follows it; null
    // otherwise.
    std::unique_ptr<data_entry> take_ready(int channels);
    // The oldest event when all channels delivered it; null otherwise.
    std::unique_ptr<data_entry> take_complete(int channels);

    std::size_t size() const;
    // Releases the buffered events and the values kept for reuse.
    void clear();

    // A value for the next message: one that an event handed out before left behind, or a
    // new one. Receivers that reuse values and their storage spare the allocator the
    // churn of memory taken on their threads and given back on getdata's.
    std::unique_ptr<stream_value> spare_value();
    // Releases an event that was handed out, keeping its values for reuse.
    void recycle(std::unique_ptr<data_entry> event);

private:
    void drop_oldest_locked(std::unique_ptr<data_entry>& dropped);
    std::unique_ptr<data_entry> take_oldest(int channels, bool followed_will_do);
    // An event record for a new event, reused when one is spare.
    std::unique_ptr<data_entry> spare_entry();
    // Refreshes the hint below; the caller holds the lock.
    void note_readiness_locked();

    mutable adaptive_mutex bmutex_;
    std::deque<std::unique_ptr<data_entry>> buf_;
    // Event number to its entry in buf_: channels that drift far apart must not make every
    // filing walk the backlog under the lock the receivers share.
    std::unordered_map<std::uint64_t, data_entry*> index_;
    std::size_t capacity_ = 8;
    std::atomic<std::size_t> channels_{1};
    // Whether take_ready may find an event: a caller polling an empty or still growing buffer
    // then leaves without taking the lock that the receivers need for every value.
    std::atomic<bool> maybe_ready_{false};

    adaptive_mutex spare_mutex_;
    std::vector<std::unique_ptr<stream_value>> spares_;
    std::size_t spare_bytes_ = 0;  // the storage the spares keep
    std::vector<std::unique_ptr<data_entry>> spare_entries_;
};

#endif
