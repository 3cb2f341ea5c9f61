#include "stream_event_buffer.h"

#include <algorithm>

void stream_event_buffer::reset(int capacity)
{
    std::deque<std::unique_ptr<data_entry>> released;
    std::lock_guard<std::mutex> lock(bmutex_);
    released.swap(buf_);
    capacity_ = static_cast<std::size_t>(std::max(capacity, 1));
}

bool stream_event_buffer::put(const std::string& channel, const kvmsg_info& info, std::unique_ptr<stream_value> value,
                              bool keep)
{
    if (!value)
        return false;
    stream_slot slot;
    gettimeofday(&slot.filed, nullptr);
    slot.channel = channel;
    slot.value = std::move(value);
    // Values that leave the buffer are released after the lock is given back.
    std::unique_ptr<data_entry> dropped;
    std::lock_guard<std::mutex> lock(bmutex_);
    // Event numbers are unique in the buffer and values mostly belong to the newest events,
    // so the search starts there.
    const auto found = std::find_if(buf_.rbegin(), buf_.rend(), [&](const std::unique_ptr<data_entry>& entry) {
        return !entry->slots.empty() && entry->info.event == info.event;
    });
    if (found != buf_.rend()) {
        if ((*found)->slots.size() >= stream_max_channels)
            return false;
        (*found)->slots.push_back(std::move(slot));
        return true;
    }
    if (buf_.size() >= capacity_) {
        if (keep)
            return false;
        dropped = std::move(buf_.front());
        buf_.pop_front();
    }
    auto entry = std::make_unique<data_entry>();
    entry->info = info;
    entry->slots.reserve(4);
    entry->slots.push_back(std::move(slot));
    buf_.push_back(std::move(entry));
    return true;
}

std::unique_ptr<data_entry> stream_event_buffer::take_ready(int channels)
{
    std::lock_guard<std::mutex> lock(bmutex_);
    if (buf_.empty())
        return nullptr;
    const bool complete = buf_.front()->slots.size() == static_cast<std::size_t>(channels);
    if (!complete && buf_.size() == 1)
        return nullptr;
    auto oldest = std::move(buf_.front());
    buf_.pop_front();
    return oldest;
}

std::size_t stream_event_buffer::size() const
{
    std::lock_guard<std::mutex> lock(bmutex_);
    return buf_.size();
}

void stream_event_buffer::clear()
{
    std::deque<std::unique_ptr<data_entry>> released;
    std::lock_guard<std::mutex> lock(bmutex_);
    released.swap(buf_);
}
