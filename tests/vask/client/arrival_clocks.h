#ifndef TESTS_VASK_CLIENT_ARRIVAL_CLOCKS_H
#define TESTS_VASK_CLIENT_ARRIVAL_CLOCKS_H

// The clocks the reception compares the kernel's receive stamps with, as a test moves them:
// the time of day stepped by stepNs for every reading made from fromNs on (the platform's
// time of day, ns), and a pause of pauseNs after each reading of either clock, so that a test
// stands a preemption between two readings whatever their order. The kernel's stamps stay the
// platform's: a step here is one made after the datagram was stamped.

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/client_arrival.h"

namespace arrivaltest {

struct SteppedClocks {
    static inline std::atomic<long long> stepNs{0};
    static inline std::atomic<long long> fromNs{0};
    static inline std::atomic<long long> pauseNs{0};

    static std::int64_t platform(clockid_t clock)
    {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    // Spins rather than sleeps: a sleep's own lateness would add to the pause.
    static void pause()
    {
        const long long ns = pauseNs.load();
        if (ns <= 0)
            return;
        const std::int64_t end = platform(CLOCK_MONOTONIC) + ns;
        while (platform(CLOCK_MONOTONIC) < end) {
        }
    }
    static std::int64_t wall()
    {
        const std::int64_t real = platform(CLOCK_REALTIME);
        const std::int64_t read = real >= fromNs.load() ? real + stepNs.load() : real;
        pause();
        return read;
    }
    static std::int64_t steady()
    {
        const std::int64_t read = platform(CLOCK_MONOTONIC);
        pause();
        return read;
    }
    // The time of day stepped by ns from now on.
    static void step(long long ns)
    {
        stepNs = ns;
        fromNs = platform(CLOCK_REALTIME);
    }
    // The step is armed for a moment a test names later (stepFromNow).
    static void armStep(long long ns)
    {
        fromNs = LLONG_MAX;
        stepNs = ns;
    }
    static void stepFromNow() { fromNs = platform(CLOCK_REALTIME); }
    static void reset()
    {
        stepNs = 0;
        fromNs = 0;
        pauseNs = 0;
    }
};

// Installed while it lives; the platform's clocks again after it.
class ClocksInstalled {
public:
    ClocksInstalled()
    {
        SteppedClocks::reset();
        static const vask::arrival::Clocks clocks = {SteppedClocks::wall, SteppedClocks::steady};
        vask::arrival::setClocks(&clocks);
    }
    ~ClocksInstalled()
    {
        vask::arrival::setClocks(nullptr);
        SteppedClocks::reset();
    }
    ClocksInstalled(const ClocksInstalled&) = delete;
    ClocksInstalled& operator=(const ClocksInstalled&) = delete;
};


// The kernel stamps arrivals only once its receive stamping is switched on, which it does a
// moment after the first socket asks for stamps (a datagram that arrives before then is not
// stamped at its arrival). A socket of the test's own asks for them while this
// lives, and it waits until a datagram to that socket is stamped before its reading.
class KernelStampsOn {
public:
    KernelStampsOn() : sck(socket(AF_INET, SOCK_DGRAM, 0))
    {
        const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (sck < 0 || setsockopt(sck, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0 ||
            bind(sck, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            getsockname(sck, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return;
        for (int i = 0; i < 200 && !on; ++i) {
            const char probe = 1;
            sendto(sck, &probe, 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            on = stampedBeforeReading();
        }
    }
    ~KernelStampsOn()
    {
        if (sck >= 0)
            close(sck);
    }
    KernelStampsOn(const KernelStampsOn&) = delete;
    KernelStampsOn& operator=(const KernelStampsOn&) = delete;
    bool on = false;

private:
    bool stampedBeforeReading()
    {
        char byte = 0;
        iovec bytes{&byte, 1};
        alignas(cmsghdr) unsigned char control[256];
        msghdr message{};
        message.msg_iov = &bytes;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const std::int64_t before = SteppedClocks::platform(CLOCK_REALTIME);
        if (recvmsg(sck, &message, MSG_DONTWAIT) != 1)
            return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
                timespec stamps[3];
                std::memcpy(stamps, CMSG_DATA(c), sizeof stamps);
                return static_cast<std::int64_t>(stamps[0].tv_sec) * 1000000000 + stamps[0].tv_nsec < before;
            }
        return false;
    }
    int sck;
};

} // namespace arrivaltest

#endif
