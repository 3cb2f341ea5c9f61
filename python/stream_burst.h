#ifndef PYKAVRO_STREAM_BURST_H
#define PYKAVRO_STREAM_BURST_H

// Tells a receiver whether its channel is in a burst: messages closer together on average than
// one receiver wake-up costs. In a burst the receiver looks for the next message a little
// while before it sleeps in its receive; a steady or sparse stream is received by sleeping, so
// that it costs no more processor time than its messages need.

#include <chrono>

namespace kvmsg {

class burst_rule {
public:
    using clock = std::chrono::steady_clock;

    // How long a receiver in a burst looks for the next message: long enough to bridge the
    // pauses in which the sender's side gathers messages.
    static constexpr std::chrono::microseconds watch{300};

    // Notes a message taken at now; true when the receiver should look for the next one.
    bool after_message(clock::time_point now);

private:
    clock::time_point last_{};
    double mean_gap_us_ = -1;  // none yet
};

} // namespace kvmsg

#endif
