// A module's synchronous call (tUDPCallTo through udpSyncSck) to a raw UDP echo, a forked
// process of its own on 127.0.0.1 that sends every datagram back as it came, with and without
// a thread beside it that takes and lets go of the server's socket numbers back to back, as
// the client cycle's watch does (watchServerSockets, unwatchServerSockets): both hold the
// numbers through the same count, so what a use of them costs shows in the call beside the
// watch. The caller and the echo run on the first processor this process may use, the watch
// on the second. Interleaved rounds (the first side alternating), per round the mean call of
// each side; the median and spread of the rounds' ratios, beside / alone. No target.
// The server only starts where loopback is the sole interface: run it inside scripts/isolate.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_server_transport.h"
#include "median.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dblib_addr.h"
#include "vask/iplib_udpcall.h"
#include "vask/srveng_records.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

constexpr int rounds = 25;
constexpr int callsPerRound = 2000;
constexpr int replyBytes = 128;

bool runOn(int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// Sends every datagram back to its sender as it came; system calls only, as a child forked
// from a threaded process may. Ends with this object or with its parent.
class EchoBack {
public:
    EchoBack()
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address_;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address_), &length);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            unsigned char in[2048];
            while (getppid() == parent) {
                pollfd p{socket_, POLLIN, 0};
                if (poll(&p, 1, 1000) <= 0)
                    continue;
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = recvfrom(socket_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n > 0)
                    sendto(socket_, in, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
            _exit(0);
        }
    }
    ~EchoBack()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(socket_);
    }
    EchoBack(const EchoBack&) = delete;
    EchoBack& operator=(const EchoBack&) = delete;
    bool running() const { return pid_ > 0; }
    int port() const { return ntohs(address_.sin_port); }

private:
    int socket_ = -1;
    pid_t pid_ = -1;
    sockaddr_in address_{};
};

// Calls the echo, each call's request a level-7 reply of its own link id (the echo sends it
// back as the call's reply; a reply of the link id taken before would be a late duplicate).
class Caller {
public:
    explicit Caller(int echoPort)
    {
        peer_.fecIndex = 1;
        std::memcpy(peer_.address.fecName, "ECHOBK", 6);
        const in_addr loopback{htonl(INADDR_LOOPBACK)};
        std::memcpy(peer_.address.inAddr, &loopback, sizeof loopback);
        peer_.address.portOffset = echoPort - gtUDPPort;
    }

    // The mean call in µs over n calls; failed calls counted.
    double timeCalls(int n)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            failed_ += call() == 0 ? 0 : 1;
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    }

    int failed() const { return failed_; }

private:
    int call()
    {
        unsigned char buffer[replyBytes] = {};
        buffer[0] = 7;
        buffer[4] = replyBytes;
        linkId_ = linkId_ >= 30000 ? 1 : linkId_ + 1;
        buffer[36] = static_cast<unsigned char>(linkId_);
        buffer[37] = static_cast<unsigned char>(linkId_ >> 8);
        return tUDPCallTo(peer_, buffer, replyBytes, sizeof buffer, 1000);
    }

    UdpCallPeer peer_;
    int linkId_ = 0;
    int failed_ = 0;
};

// A thread on processor cpu that watches the server's sockets back to back while it lives.
class SpinningWatch {
public:
    explicit SpinningWatch(int cpu)
        : thread_([this, cpu] {
              runOn(cpu);
              while (!stop_.load(std::memory_order_relaxed)) {
                  pollfd set[8];
                  watchServerSockets(set, 0, 8);
                  unwatchServerSockets();
                  watches_.fetch_add(1, std::memory_order_relaxed);
              }
          })
    {
        while (watches_.load() == 0)
            std::this_thread::yield();
    }
    ~SpinningWatch()
    {
        stop_ = true;
        thread_.join();
    }
    SpinningWatch(const SpinningWatch&) = delete;
    SpinningWatch& operator=(const SpinningWatch&) = delete;
    long long watches() const { return watches_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> watches_{0};
    std::thread thread_;
};

} // namespace

int main()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    if (cpus.size() < 2 || !runOn(cpus[0])) {
        std::printf("needs two processors to pin the caller and the watch apart\n");
        return 1;
    }
    const int callerCpu = cpus[0], watchCpu = cpus[1];
    EchoBack echo;  // forked on the caller's processor, before any thread of this process
    if (!echo.running()) {
        std::printf("no echo process\n");
        return 1;
    }
    // The server's transport, for udpSyncSck and the numbers the watch takes.
    bench::ServerTransport server("/tmp/vask_socket_watch_bench_XXXXXX");
    if (!server.started) {
        std::printf("initIPServer failed\n");
        return 1;
    }
    Caller caller(echo.port());
    caller.timeCalls(callsPerRound / 4);  // warm: the socket, the peer's route, the caches
    std::vector<double> alone, beside, ratios;
    long long watches = 0;
    for (int round = 0; round < rounds; ++round) {
        double withoutWatch = 0, withWatch = 0;
        for (int side = 0; side < 2; ++side) {
            if ((side + round) % 2 == 0) {
                withoutWatch = caller.timeCalls(callsPerRound);
            } else {
                const SpinningWatch watch(watchCpu);
                withWatch = caller.timeCalls(callsPerRound);
                watches += watch.watches();
            }
        }
        alone.push_back(withoutWatch);
        beside.push_back(withWatch);
        ratios.push_back(withWatch / withoutWatch);
    }
    std::printf("tUDPCallTo to a raw UDP echo, caller and echo on processor %d, watch on %d: %d rounds of %d "
                "calls a side, %d calls failed\n",
                callerCpu, watchCpu, rounds, callsPerRound, caller.failed());
    std::printf("alone: median %.2f us per call; beside the spinning watch: median %.2f us per call (%.0f watches "
                "per call)\n",
                median(alone), median(beside), static_cast<double>(watches) / (rounds * callsPerRound));
    std::printf("call beside the watch / alone: median %.3f (rounds %.3f-%.3f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    return caller.failed() == 0 ? 0 : 1;
}
