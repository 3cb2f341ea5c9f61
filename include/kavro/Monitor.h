#ifndef KAVRO_MONITOR_H
#define KAVRO_MONITOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/Timestamp.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"

namespace kavro {

class SyncClient;

// Tells monitors of one address apart that were requested with different inputs. Byte 0 is
// the length of the meaningful part (0: no selector), byte 1 the kind flags; the rest is
// laid out by kind:
//   cycle mask:  bytes 2-5 the input's cycle mask (host byte order);
//   typed value: the data-type id (byte 2, or byte 6 after a cycle mask), then the value:
//                IIII and TTII as four 32-bit words, INT as one;
//   replica:     byte 2 the input's data-type id, bytes 3-10 the address of the caller's
//                EqAdr object; length 11.
constexpr std::size_t selector_size = 24;
using Selector = std::array<uint8_t, selector_size>;

enum SelectorKind : uint8_t {
    selector_cycle_mask = 1,
    selector_typed_value = 2,
    selector_replica = 4,
};

// Size of the vask bridge's property-query record kept by a channel.
constexpr std::size_t channel_query_size = 432;

// One server client of a monitor. Guarded by the monitor's lock.
struct Channel {
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::string name;                 // directory channel name of a property node, else empty
    SyncClient* client = nullptr;     // not owned
    std::unique_ptr<EqData> data;     // the channel's own value; null until a monitor request
    std::unique_ptr<unsigned char[]> buffer;   // vask bridge's receive buffer
    int32_t monitor_index = -1;       // index in the resolver's monitor list (vask callback id)
    int32_t connection_index = -1;    // connection record of `client` serving this channel
    int32_t link_status = -1;         // kept by the vask bridge
    // Vask bridge's property-query record (channel_query_size bytes, allocated on first
    // need) and its form: -1 none, 0 "PRPQSr4", 1 "XPQS".
    std::unique_ptr<unsigned char[]> query;
    int32_t query_form = -1;
};

// The resolver's record for one resolved address and selector. Every field, and every field
// of its channels, is guarded by `mutex`; holders release it around calls into a server
// client.
class Monitor {
public:
    using Callback = void (*)(EqData*, void*);

    // Update flags.
    static constexpr uint32_t update_norm = 1;
    static constexpr uint32_t update_fast = 2;
    static constexpr uint32_t update_slow = 4;
    static constexpr uint32_t update_once = 8;
    static constexpr uint32_t update_first = 0x10000;   // no value yet

    Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

    // Runs the callback, if any, with data and user_data and records the time of the run,
    // read from clock afterwards: the resolver's runs read the resolver's clock, against which
    // it measures the monitor's lifetime. Called with the monitor locked, so a callback must
    // not call back into the resolver for the same monitor.
    void run_callback(EqData* data, const std::function<Timestamp()>& clock = Timestamp::now);

    std::vector<std::unique_ptr<Channel>> channels;
    Timestamp last_use;          // last request through the monitor or last callback run
    bool pinned = false;         // refreshed regardless of last use
    uint32_t flags = 0;
    int32_t update_mark = 0;     // while set the next refresh also refreshes vask channels
    float interval = 0;          // seconds between refreshes
    uint32_t link_mode = 0;      // bits 17 and 18 of the first request that set it
    Callback callback = nullptr;
    void* user_data = nullptr;
    std::unique_ptr<EqData> data;    // current (merged) value; null until the first request
    std::unique_ptr<EqData> input;   // input of the latest monitor request
    EqAdr address;                   // the address that created the monitor
    Selector selector{};
    int32_t timeouts = 0;        // consecutive vask link time-outs swallowed by the bridge
    std::mutex mutex;
};

} // namespace kavro

#endif
