#ifndef KAVRO_EQ_CALL_H
#define KAVRO_EQ_CALL_H

#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/eq_option.h"

class eq_ens;

namespace kavro {
class Resolver;
}

// The way into the client core. Every instance only holds the two pointers of the
// process-wide client state (built while the library loads, and anew on the first entry in
// a forked child) and forwards to its resolver; callers create as many as they like.
// Results are the resolver's integers, errors stand in the output EqData.
class EqCall {
public:
    using MonitorCallback = void (*)(EqData*, void*);

    EqCall();

    // get, set and names start from a cleared output and afterwards let the name-service
    // client close a directory connection that has been idle long enough.
    int get(EqAdr* address, EqData* input, EqData* output);
    int set(EqAdr* address, EqData* input, EqData* output);
    int names(EqAdr* address, EqData* output);

    // Options by number; the output is cleared first.
    int get_option(EqAdr* address, EqData* input, EqData* output, EqOption option);
    int set_option(EqAdr* address, EqData* input, EqData* output, EqOption option);

    // Keeps an address monitored; the output is not cleared here.
    int get_monitor(EqAdr* address, EqData* input, EqData* output, int flags, float interval,
                    MonitorCallback callback, void* user_data);
    int clear_monitor(EqAdr* address, EqData* output, int flags);

    int update(int update_flags);
    int disconnect(bool only_when_idle);

    // Published data of a ZeroMQ server; the future throws kavro::ErrorCode on failure.
    std::future<void> subscribe(EqAdr& address, std::function<void(EqData&)> callback);
    std::future<void> unsubscribe(EqAdr& address);

    // Tables on standard output.
    int servers();
    int monitors_count() const;
    int monitors();

    static std::string get_process_facility();
    static void set_process_facility(const std::string& facility);

private:
    eq_ens* ens_;
    kavro::Resolver* resolver_;
};

// The client state's resolver (for the vask bridge) and the process name (for the RPC
// credential), both valid from load time to exit; a forked child gets its own.
kavro::Resolver* client_get();
const char* client_procname_get();

// The command's first word as started, read from /proc/<pid>/cmdline; empty when unreadable.
const char* getexecname();

#endif
