// What a one-time read costs the server with a full contract table against an empty one: the
// engine test server (vask_test_server) in a process of its own, a raw UDP client's prepared
// level-7 SINGLE read of RAMP (one INT32), first with no other contract, then beside 4,000
// TIMER subscriptions of 60 s (40 properties of 100 devices, from another socket of this
// process). Per side, rounds of reads one after another, each round's server processor time per
// read (the server's schedstat) and round trip; the medians and the ratio full / empty of the
// server's time per read. With this thread and the server on one processor when it can pin them.
// The server only starts where loopback is the sole interface: run it inside scripts/isolate.

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_server_home.h"
#include "median.h"
#include "process_counts.h"
#include "engine/test_server_program.h"
#include "udp_echo_peer.h"
#include "wire_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int singleMode = 1, timerMode = 3;
constexpr int properties = 40, devices = 100;  // 4,000 subscriptions
constexpr int timerIntervalMs = 60000;
constexpr int rounds = 9, readsPerRound = 1000, warmUpReads = 300;
constexpr int subscriptionBatch = 100;

// A one-time read or a subscription of this process (start time 1).
std::vector<unsigned char> request(const std::string& property, const std::string& device, int mode, int interval,
                                   int id)
{
    return benchserver::int32Read(property, device, mode, interval, id, static_cast<std::uint32_t>(getpid()), 1);
}

// Empties what the socket holds.
void drain(int s)
{
    std::vector<unsigned char> buffer(2048);
    while (recv(s, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
}

struct Round {
    double serverUsPerRead = 0, roundTripUs = 0;
};

// reads one-time reads one after another: false when one went unanswered.
bool readRound(int s, const sockaddr_in& to, pid_t server, int reads, Round* round)
{
    const std::vector<unsigned char> read = request("RAMP", "DEV1", singleMode, 1000, 3);
    std::vector<unsigned char> reply(2048);
    std::vector<double> trips;
    const benchcounts::Counts before = benchcounts::readCounts(server);
    for (int i = 0; i < reads; ++i) {
        const auto start = Clock::now();
        sendto(s, read.data(), read.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1 || recv(s, reply.data(), reply.size(), 0) <= 0)
            return false;
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const benchcounts::Counts spent = benchcounts::perCall(before, benchcounts::readCounts(server), reads);
    round->serverUsPerRead = spent.cpuNs / 1000.0;
    round->roundTripUs = ::median(trips);
    return true;
}

// The medians of a side's rounds, printed: false when a read went unanswered.
bool side(const char* name, int s, const sockaddr_in& to, pid_t server, Round* medians)
{
    Round warmUp;
    if (!readRound(s, to, server, warmUpReads, &warmUp))
        return false;
    std::vector<double> cpu, trips;
    for (int r = 0; r < rounds; ++r) {
        Round round;
        if (!readRound(s, to, server, readsPerRound, &round))
            return false;
        cpu.push_back(round.serverUsPerRead);
        trips.push_back(round.roundTripUs);
    }
    medians->serverUsPerRead = ::median(cpu);
    medians->roundTripUs = ::median(trips);
    std::printf("%-6s table: server processor %.1f us per read (rounds %.1f .. %.1f), round trip %.1f us\n", name,
                medians->serverUsPerRead, *std::min_element(cpu.begin(), cpu.end()),
                *std::max_element(cpu.begin(), cpu.end()), medians->roundTripUs);
    return true;
}

// The live contracts the server reports.
int contracts(vasktest::ServerProgram& program)
{
    return std::atoi(program.command("contracts").c_str());
}

// 4,000 TIMER subscriptions from socket s, in batches that the server takes in before the next.
bool subscribe(int s, const sockaddr_in& to, vasktest::ServerProgram& program)
{
    int id = 10;
    for (int p = 0; p < properties; ++p) {
        for (int d = 0; d < devices; ++d) {
            const auto bytes = request("P" + std::to_string(p), "DEV" + std::to_string(d), timerMode, timerIntervalMs, id++);
            sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if ((id - 10) % subscriptionBatch == 0) {
                const int expected = id - 10;
                const auto until = Clock::now() + std::chrono::seconds(10);
                while (contracts(program) < expected && Clock::now() < until) {
                    drain(s);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                drain(s);
            }
        }
    }
    return contracts(program) >= properties * devices;
}

bool pinBoth(pid_t server)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            last = cpu;
    if (last < 0)
        return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        return false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/task", error))
        sched_setaffinity(static_cast<pid_t>(std::atoi(task.path().filename().c_str())), sizeof one, &one);
    std::printf("this thread and the server on processor %d\n", last);
    return true;
}

} // namespace

int main()
{
    std::vector<std::string> arguments = {"--name", "TSTFEC", "--contracts", "8000", "--devices",
                                          std::to_string(devices), "--property", "RAMP:1:515:1"};
    for (int p = 0; p < properties; ++p)
        arguments.insert(arguments.end(), {"--property", "P" + std::to_string(p) + ":1:515:1"});
    benchserver::EngineServer server("vask_full_table_bench", arguments);
    if (server.offset() <= 0)
        return 1;
    const pid_t pid = server.program->pid();
    if (!pinBoth(pid))
        std::printf("not pinned: the processors are the scheduler's\n");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(9003 + server.program->offset()));
    const int reader = benchudp::loopbackSocket();
    const int subscriber = benchudp::loopbackSocket();
    Round empty, full;
    if (!side("empty", reader, to, pid, &empty)) {
        std::printf("a read went unanswered\n");
        return 1;
    }
    if (!subscribe(subscriber, to, *server.program)) {
        std::printf("the server holds %d contracts, not %d\n", contracts(*server.program), properties * devices);
        return 1;
    }
    std::printf("%d live contracts\n", contracts(*server.program));
    drain(subscriber);
    if (!side("full", reader, to, pid, &full)) {
        std::printf("a read went unanswered\n");
        return 1;
    }
    std::printf("server processor per read, full / empty: %.2f\n", full.serverUsPerRead / empty.serverUsPerRead);
    close(reader);
    close(subscriber);
    return 0;
}
