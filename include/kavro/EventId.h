#ifndef KAVRO_EVENTID_H
#define KAVRO_EVENTID_H

#include <cstdint>
#include <ostream>

namespace kavro {

// The event (macropulse) number of a data record. A type of its own so that it cannot be
// mixed up with other 64-bit integers; printed as a signed value.
class EventId {
public:
    constexpr EventId() noexcept = default;
    constexpr explicit EventId(int64_t value) noexcept : value_(value) {}

    constexpr int64_t value() const noexcept { return value_; }

    friend constexpr bool operator==(EventId a, EventId b) noexcept { return a.value_ == b.value_; }
    friend constexpr bool operator!=(EventId a, EventId b) noexcept { return a.value_ != b.value_; }
    friend constexpr bool operator<(EventId a, EventId b) noexcept { return a.value_ < b.value_; }

private:
    int64_t value_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, EventId id)
{
    return os << id.value();
}

} // namespace kavro

#endif
