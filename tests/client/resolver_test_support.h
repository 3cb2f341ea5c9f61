#ifndef KAVRO_TESTS_RESOLVER_TEST_SUPPORT_H
#define KAVRO_TESTS_RESOLVER_TEST_SUPPORT_H

// Shared pieces of the resolver's option, monitor and subscription tests: an in-process
// ZeroMQ server addressed with a protocol prefix, a clock the test moves, waits, the names of
// this process's threads and a counting monitor callback.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "kavro/Resolver.h"
#include "kavro/Timestamp.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "zmq/zmq_rep_server.h"

namespace resolver_test {

inline EqData value_of(int v)
{
    EqData value;
    value.set(v);
    return value;
}

inline EqData iiii(int a, int b, int c, int d)
{
    EqData value;
    value.set(a, b, c, d);
    return value;
}

// A clock that tests move by hand.
struct ManualClock {
    std::atomic<int64_t> ns{kavro::Timestamp::now().nanoseconds_since_epoch()};
    kavro::Resolver::Clock function()
    {
        return [this] { return kavro::Timestamp::from_nanoseconds(ns.load()); };
    }
    void advance_seconds(int64_t seconds) { ns += seconds * 1000000000; }
};

// A ZeroMQ server reached as "kavrozmq://127.0.0.1:PORT/...".
struct Peer {
    kavro_test::ZmqRepServer server;
    std::string prefix() const { return "kavrozmq://127.0.0.1:" + std::to_string(server.port()) + "/"; }
    // The address text the server sees for names "F/D/L/P".
    std::string key(const std::string& names) const { return EqAdr(prefix() + names).show_adr(); }
};

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Calls visit with the name of every thread of this process; false when they cannot be listed.
inline bool for_each_thread_name(const std::function<void(const std::string&)>& visit)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        visit(name);
    }
    closedir(tasks);
    return true;
}

// The names of this process's threads; empty when they cannot be listed.
inline std::set<std::string> thread_names()
{
    std::set<std::string> names;
    for_each_thread_name([&](const std::string& name) { names.insert(name); });
    return names;
}

// Threads of this process with the given name; -1 when they cannot be listed.
inline int threads_named(const std::string& wanted)
{
    int count = 0;
    if (!for_each_thread_name([&](const std::string& name) { count += name == wanted ? 1 : 0; }))
        return -1;
    return count;
}

// A monitor callback that counts its calls and keeps the first integer of the last value.
struct Calls {
    std::atomic<int> count{0};
    std::atomic<int> last{0};
    static void record(EqData* data, void* user)
    {
        auto* calls = static_cast<Calls*>(user);
        calls->last = data->get_int(0);
        ++calls->count;
    }
};

} // namespace resolver_test

#endif
