#include "stream_turns.h"

namespace kvmsg {

bool server_turns::take(const std::string& key, const std::atomic<int>& stop)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stop.load() != 0 || busy_.count(key) == 0; });
    if (stop.load() != 0)
        return false;
    busy_.insert(key);
    return true;
}

void server_turns::give_back(const std::string& key)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_.erase(key);
    }
    changed_.notify_all();
}

void server_turns::wake_all()
{
    // Taking the mutex orders the stop flag before the wake-up: a receiver that saw the
    // flag clear is waiting by now.
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

server_turn::server_turn(server_turns& turns, std::string key, const std::atomic<int>& stop)
    : turns_(turns), key_(std::move(key)), taken_(turns.take(key_, stop))
{
}

server_turn::~server_turn()
{
    if (taken_)
        turns_.give_back(key_);
}

} // namespace kvmsg
