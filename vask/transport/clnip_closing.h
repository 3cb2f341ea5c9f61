#ifndef VASK_CLNIP_CLOSING_H
#define VASK_CLNIP_CLOSING_H

// The flag that the client stop sets and the client start clears. The receivers of network
// globals and multicasts sleep in a poll of their socket and of the flag's descriptor, which is
// readable while the flag is set: a stop ends their sleep at once, and no short poll is needed
// to look at the flag.

#include <atomic>
#include <mutex>

class ClosingFlag {
public:
    constexpr ClosingFlag() = default;
    ClosingFlag(const ClosingFlag&) = delete;
    ClosingFlag& operator=(const ClosingFlag&) = delete;

    ClosingFlag& operator=(int value);
    operator int() const { return value_.load(); }
    int load() const { return value_.load(); }

    // Readable while the flag is set; -1 when no descriptor could be made (a waiter then polls
    // with a time-out of its own).
    int descriptor();
    // For a waiter that found the descriptor readable while the flag is clear (a set and a
    // clear that crossed, or a set in a forked process, which shares the descriptor): empties
    // it, so that the waiter does not spin on it.
    void settle();

private:
    std::atomic<int> value_{0};
    std::atomic<int> fd_{-1};
    // A set and a clear at the same moment: the value and the descriptor change together, so
    // that a set value never stays with its descriptor drained. Held over a fork: the parent's
    // receivers settle the flag under it, and a forked child's stop and start change it.
    std::mutex change_;
    static const int heldOverForks;
};

#endif
