#include "stream_event_buffer.h"

#include <algorithm>

namespace {

// Values kept for reuse (each with at most 64 KiB of storage), up to what a burst left in the
// buffer or a bound on their storage: a burst that comes again then takes no fresh memory,
// which it would have to fault in page by page.
constexpr std::size_t spare_limit = 16384;
constexpr std::size_t spare_bytes_limit = std::size_t{32} << 20;
constexpr std::size_t spare_entry_limit = 2048;

// Above this the index is left to grow as events arrive instead of being sized up front.
constexpr std::size_t index_reserve_limit = 1 << 16;

} // namespace

void stream_event_buffer::reset(int capacity, int channels)
{
    std::deque<std::unique_ptr<data_entry>> released;
    std::lock_guard<adaptive_mutex> lock(bmutex_);
    released.swap(buf_);
    index_.clear();
    capacity_ = static_cast<std::size_t>(std::max(capacity, 1));
    channels_ = static_cast<std::size_t>(std::clamp(channels, 1, stream_max_channels));
    index_.reserve(std::min(capacity_, index_reserve_limit));
    maybe_ready_.store(false);
}

void stream_event_buffer::note_readiness_locked()
{
    const bool ready = buf_.size() > 1 || (!buf_.empty() && buf_.front()->slots.size() >= channels_);
    maybe_ready_.store(ready, std::memory_order_release);
}

void stream_event_buffer::drop_oldest_locked(std::unique_ptr<data_entry>& dropped)
{
    dropped = std::move(buf_.front());
    buf_.pop_front();
    index_.erase(dropped->info.event);
}

bool stream_event_buffer::put(const channel_text& channel, const kvmsg_info& info, std::unique_ptr<stream_value> value,
                              bool keep)
{
    if (!value)
        return false;
    stream_slot slot;
    gettimeofday(&slot.filed, nullptr);
    slot.channel = channel;
    slot.value = std::move(value);
    // The record of a new event is made without the lock, which is taken again then; the
    // values that leave the buffer are released after it is given back.
    std::unique_ptr<data_entry> fresh;
    std::unique_ptr<data_entry> dropped;
    for (;;) {
        std::unique_lock<adaptive_mutex> lock(bmutex_);
        const auto found = index_.find(info.event);
        if (found != index_.end()) {
            std::vector<stream_slot>& slots = found->second->slots;
            if (slots.size() >= stream_max_channels)
                return false;
            slots.push_back(std::move(slot));
            note_readiness_locked();
            return true;
        }
        if (!fresh) {
            const std::size_t channels = channels_;
            lock.unlock();
            fresh = spare_entry();
            fresh->slots.reserve(channels);
            continue;
        }
        if (buf_.size() >= capacity_) {
            if (keep)
                return false;
            drop_oldest_locked(dropped);
        }
        fresh->info = info;
        fresh->slots.push_back(std::move(slot));
        index_.emplace(info.event, fresh.get());
        buf_.push_back(std::move(fresh));
        note_readiness_locked();
        return true;
    }
}

std::unique_ptr<data_entry> stream_event_buffer::take_ready(int channels)
{
    return take_oldest(channels, true);
}

std::unique_ptr<data_entry> stream_event_buffer::take_complete(int channels)
{
    return take_oldest(channels, false);
}

std::unique_ptr<data_entry> stream_event_buffer::take_oldest(int channels, bool followed_will_do)
{
    std::unique_ptr<data_entry> oldest;
    if (!maybe_ready_.load(std::memory_order_acquire) && static_cast<std::size_t>(channels) == channels_.load())
        return nullptr;
    std::lock_guard<adaptive_mutex> lock(bmutex_);
    if (buf_.empty())
        return nullptr;
    const bool complete = buf_.front()->slots.size() == static_cast<std::size_t>(channels);
    if (!complete && (!followed_will_do || buf_.size() == 1))
        return nullptr;
    drop_oldest_locked(oldest);
    note_readiness_locked();
    return oldest;
}

std::size_t stream_event_buffer::size() const
{
    std::lock_guard<adaptive_mutex> lock(bmutex_);
    return buf_.size();
}

void stream_event_buffer::clear()
{
    std::deque<std::unique_ptr<data_entry>> released;
    std::vector<std::unique_ptr<stream_value>> spare_values;
    std::vector<std::unique_ptr<data_entry>> spare_entries;
    {
        // The values kept for reuse go too: a disconnect leaves nothing of the stream behind.
        std::lock_guard<adaptive_mutex> lock(spare_mutex_);
        spare_values.swap(spares_);
        spare_bytes_ = 0;
        spare_entries.swap(spare_entries_);
    }
    std::lock_guard<adaptive_mutex> lock(bmutex_);
    released.swap(buf_);
    index_.clear();
    maybe_ready_.store(false);
}

std::unique_ptr<data_entry> stream_event_buffer::spare_entry()
{
    {
        std::lock_guard<adaptive_mutex> lock(spare_mutex_);
        if (!spare_entries_.empty()) {
            std::unique_ptr<data_entry> entry = std::move(spare_entries_.back());
            spare_entries_.pop_back();
            return entry;
        }
    }
    return std::make_unique<data_entry>();
}

std::unique_ptr<stream_value> stream_event_buffer::spare_value()
{
    {
        std::lock_guard<adaptive_mutex> lock(spare_mutex_);
        if (!spares_.empty()) {
            std::unique_ptr<stream_value> value = std::move(spares_.back());
            spares_.pop_back();
            spare_bytes_ -= value->storage_bytes();
            return value;
        }
    }
    return std::make_unique<stream_value>();
}

void stream_event_buffer::recycle(std::unique_ptr<data_entry> event)
{
    if (!event)
        return;
    for (stream_slot& slot : event->slots) {
        if (slot.value && !slot.value->recycle())
            slot.value.reset();
    }
    std::lock_guard<adaptive_mutex> lock(spare_mutex_);
    for (stream_slot& slot : event->slots) {
        if (spares_.size() >= spare_limit)
            break;
        if (slot.value && spare_bytes_ + slot.value->storage_bytes() <= spare_bytes_limit) {
            spare_bytes_ += slot.value->storage_bytes();
            spares_.push_back(std::move(slot.value));
        }
    }
    if (spare_entries_.size() < spare_entry_limit) {
        // The slots' channel texts and left-over values go with the clearing.
        event->slots.clear();
        spare_entries_.push_back(std::move(event));
    }
}
