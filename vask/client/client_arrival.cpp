/*
 * Reads the wall and steady clocks through a replaceable pair and uses them to judge whether a
 * datagram's stamp precedes a request's departure. departureNow records the wall time and its
 * offset from the steady clock; stampedBefore later checks both.
 */
#include "client_arrival.h"

#include <atomic>
#include <ctime>

namespace {

std::int64_t read(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t platformWall() { return read(CLOCK_REALTIME); }
std::int64_t platformSteady() { return read(CLOCK_MONOTONIC); }

const vask::arrival::Clocks platform = {platformWall, platformSteady};
std::atomic<const vask::arrival::Clocks*> current{&platform};

} // namespace

namespace vask::arrival {

void setClocks(const Clocks* clocks)
{
    current.store(clocks != nullptr ? clocks : &platform, std::memory_order_release);
}

std::int64_t wallNs()
{
    return current.load(std::memory_order_acquire)->wall();
}

std::int64_t steadyNs()
{
    return current.load(std::memory_order_acquire)->steady();
}

} // namespace vask::arrival

namespace vask::arrival {

Departure departureNow()
{
    const std::int64_t steady = steadyNs();
    const std::int64_t wall = wallNs();
    return {wall, wall - steady};
}

bool stampedBefore(std::int64_t stamp, const Departure& departed)
{
    // With a departure at 5000000 ns and the margin of 1000000, only stamps below 4000000 go on to
    // the offset check.
    if (stamp >= departed.wall - marginNs)
        return false;
    const std::int64_t wall = wallNs();
    const std::int64_t steady = steadyNs();
    return wall - steady >= departed.offset - marginNs;
}

} // namespace vask::arrival
