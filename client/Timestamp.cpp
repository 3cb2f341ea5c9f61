/*
 * Reads the system clock as nanoseconds since the epoch, splits such a count into seconds and
 * microseconds, and prints it as a plain number.
 */
#include "kavro/Timestamp.h"

#include <chrono>
#include <ostream>

namespace kavro {

Timestamp Timestamp::now() noexcept
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return from_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

std::pair<int64_t, int32_t> Timestamp::get_seconds_and_microseconds_since_epoch() const noexcept
{
    // For 1234567890 ns, micros is 1234567, giving 1 second and 234567 microseconds.
    const int64_t micros = ns_ / 1000;
    const int64_t seconds = micros / 1000000;
    return {seconds, static_cast<int32_t>(micros - seconds * 1000000)};
}

std::ostream& operator<<(std::ostream& os, Timestamp t)
{
    return os << t.nanoseconds_since_epoch();
}

} // namespace kavro
