#ifndef PYKAVRO_STREAM_TURNS_H
#define PYKAVRO_STREAM_TURNS_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace kvmsg {

// Receivers that ask one server for their stream ports take turns: the client core lets one
// call at a time through to a server anyway, and a receiver queued here, unlike one queued
// in the client core, leaves at once when the stream API stops. So a stop waits for at most
// the one call in progress per server, not one call time-out per channel.
class server_turns {
public:
    // Waits until no other receiver asks the server of key; false, without the turn, once
    // stop is set.
    bool take(const std::string& key, const std::atomic<int>& stop);
    void give_back(const std::string& key);
    // Wakes every waiting receiver to look at the stop flag again (call after setting it).
    void wake_all();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> busy_;
};

// The turn of one receiver, given back when it goes out of scope.
class server_turn {
public:
    server_turn(server_turns& turns, std::string key, const std::atomic<int>& stop);
    ~server_turn();
    server_turn(const server_turn&) = delete;
    server_turn& operator=(const server_turn&) = delete;

    bool taken() const { return taken_; }

private:
    server_turns& turns_;
    std::string key_;
    bool taken_;
};

} // namespace kvmsg

#endif
