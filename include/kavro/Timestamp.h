#ifndef KAVRO_TIMESTAMP_H
#define KAVRO_TIMESTAMP_H

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <utility>

namespace kavro {

// A time point: signed nanoseconds since 1970-01-01 00:00:00 UTC.
class Timestamp {
public:
    constexpr Timestamp() noexcept = default;
    // Whole seconds since the epoch; no overflow check.
    constexpr explicit Timestamp(long seconds) noexcept : ns_(int64_t(seconds) * 1000000000) {}

    static constexpr Timestamp from_nanoseconds(int64_t ns) noexcept
    {
        Timestamp t;
        t.ns_ = ns;
        return t;
    }
    static Timestamp now() noexcept;

    constexpr int64_t nanoseconds_since_epoch() const noexcept { return ns_; }

    // Whole seconds, truncated toward zero.
    constexpr std::time_t to_time_t() const noexcept { return std::time_t(ns_ / 1000000000); }

    // Seconds and microseconds, both truncated toward zero (both <= 0 for negative times).
    std::pair<int64_t, int32_t> get_seconds_and_microseconds_since_epoch() const noexcept;

    friend constexpr bool operator==(Timestamp a, Timestamp b) noexcept { return a.ns_ == b.ns_; }
    friend constexpr bool operator!=(Timestamp a, Timestamp b) noexcept { return a.ns_ != b.ns_; }
    friend constexpr bool operator<(Timestamp a, Timestamp b) noexcept { return a.ns_ < b.ns_; }
    friend constexpr bool operator<=(Timestamp a, Timestamp b) noexcept { return a.ns_ <= b.ns_; }
    friend constexpr bool operator>(Timestamp a, Timestamp b) noexcept { return a.ns_ > b.ns_; }
    friend constexpr bool operator>=(Timestamp a, Timestamp b) noexcept { return a.ns_ >= b.ns_; }

    constexpr Timestamp& operator+=(int64_t ns) noexcept { ns_ += ns; return *this; }
    constexpr Timestamp& operator-=(int64_t ns) noexcept { ns_ -= ns; return *this; }
    friend constexpr Timestamp operator+(Timestamp t, int64_t ns) noexcept { return t += ns; }
    friend constexpr Timestamp operator-(Timestamp t, int64_t ns) noexcept { return t -= ns; }
    // Difference in nanoseconds.
    friend constexpr int64_t operator-(Timestamp a, Timestamp b) noexcept { return a.ns_ - b.ns_; }

private:
    int64_t ns_ = 0;
};

// Writes the nanosecond count as a signed decimal number, nothing else.
std::ostream& operator<<(std::ostream& os, Timestamp t);

} // namespace kavro

#endif
