// The client cycle against the test front end in a process of its own, with "tcycler"
// running: the median ExecLinkEx time (INT32 x1) over the median round trip of the same
// request bytes through a raw UDP echo on 127.0.0.1 (target at most 2); then 1000 TIMER links
// of 100 ms for 10 s: the client's CPU time over wall time (target at most 0.25 of one core)
// and the update rate reached, beside the same share for a bare thread that only takes in as
// many datagrams (what the machine's system calls cost).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_fec.h"
#include "test_fec_home.h"
#include "test_fec_process.h"
#include "udp_echo_peer.h"
#include "vask/client_attach.h"
#include "vask/client_sync.h"
#include "vask/tcycler.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int int32 = 515;
constexpr int timerMode = 3;
constexpr std::size_t requestBytes = 48 + 212;  // one sub-request without input
constexpr std::size_t replyBytes = 32 + 56 + 4;

std::vector<double> execSamples, echoSamples;

// The sample below which the fraction of all samples lies.
double quantile(std::vector<double> v, double fraction)
{
    if (v.empty())
        return 0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
}

double median(const std::vector<double>& v)
{
    return quantile(v, 0.5);
}

struct Client {
    testfec::TestFecProcess fec{VASK_TEST_FEC_PROGRAM};
    std::filesystem::path root;

    Client()
    {
        char pattern[] = "/tmp/vask_cycle_bench_XXXXXX";
        root = mkdtemp(pattern);
        testfec::Value v;
        v.property = "PROP";
        v.format = int32 - 512;
        v.elements = 1;
        v.data = {42, 0, 0, 0};
        fec.set(v);
        testfec::useFecHome(root, "TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}});
        SystemStartCycleTimer();
    }
    ~Client()
    {
        SystemKillCycleTimer();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

Client& client()
{
    static Client c;
    return c;
}

void BM_ExecLinkInt32(benchmark::State& state)
{
    client();
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    for (auto _ : state) {
        const auto start = Clock::now();
        if (const int cc = ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000); cc != 0) {
            std::printf("ExecLinkEx: %d after %zu calls\n", cc, execSamples.size());
            state.SkipWithError("ExecLinkEx");
        }
        execSamples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(value);
    }
}

void BM_RawUdpSameBytes(benchmark::State& state)
{
    benchudp::EchoPeer peer(replyBytes);
    const int s = benchudp::loopbackSocket();
    const sockaddr_in to = peer.address();
    std::vector<unsigned char> request(requestBytes, 3), reply(2048);
    for (auto _ : state) {
        const auto start = Clock::now();
        sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 500) != 1 || recv(s, reply.data(), reply.size(), 0) != static_cast<ssize_t>(replyBytes))
            state.SkipWithError("echo");
        echoSamples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(reply.data());
    }
    close(s);
}

std::atomic<long> updates{0};

void countUpdate(int, int status)
{
    if ((status & 0xFFF) == 0)
        ++updates;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The floor of the TIMER load on this machine: one thread that only polls and reads 10,000
// datagrams/s of the reply's size, its CPU time over wall time for the given seconds.
double bareReceiverLoad(int seconds)
{
    const int receiver = benchudp::loopbackSocket(), sender = benchudp::loopbackSocket();
    const sockaddr_in to = benchudp::boundAddress(receiver);
    std::atomic<bool> stop{false};
    std::thread paced([&] {
        const std::vector<unsigned char> datagram(replyBytes, 5);
        auto next = Clock::now();
        while (!stop) {
            next += std::chrono::microseconds(100);
            std::this_thread::sleep_until(next);
            sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    });
    std::vector<unsigned char> in(2048);
    const double firstCpu = threadCpuSeconds();
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        pollfd p{receiver, POLLIN, 0};
        if (poll(&p, 1, 10) == 1)
            recv(receiver, in.data(), in.size(), 0);
    }
    const double share = (threadCpuSeconds() - firstCpu) / std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    paced.join();
    close(receiver);
    close(sender);
    return share;
}

// 1000 TIMER links of 100 ms for 10 s.
void timerLoad()
{
    constexpr int links = 1000, seconds = 10;
    client();
    static std::int32_t values[links];
    static DTYPE outs[links];
    for (int i = 0; i < links; ++i) {
        outs[i] = DTYPE{1, int32, 0, 0, 0, 0, "", &values[i]};
        const std::string device = "DEV" + std::to_string(i);
        if (AttachLink(("/CTX/SRV/" + device).c_str(), "PROP", &outs[i], nullptr, readAccess | asyncAccess, 100,
                       countUpdate, timerMode) < 0)
            std::printf("attach %d failed\n", i);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the contracts start
    const long firstUpdates = updates;
    const double firstCpu = cpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - firstCpu;
    std::printf("1000 TIMER links of 100 ms: %.0f updates/s (10000 asked)\n",
                static_cast<double>(updates - firstUpdates) / wall);
    std::printf("client CPU time / wall time (target at most 0.25): %.3f\n", cpu / wall);
}

} // namespace

BENCHMARK(BM_ExecLinkInt32)->UseRealTime();
BENCHMARK(BM_RawUdpSameBytes)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const double exec = median(execSamples), echo = median(echoSamples);
    std::printf("median ExecLinkEx %.1f us, median raw UDP echo %.1f us\n", exec, echo);
    std::printf("ExecLinkEx 90th / 99th percentile %.1f / %.1f us, raw UDP echo %.1f / %.1f us\n",
                quantile(execSamples, 0.9), quantile(execSamples, 0.99), quantile(echoSamples, 0.9),
                quantile(echoSamples, 0.99));
    if (echo > 0)
        std::printf("ExecLinkEx / raw UDP of the same bytes, medians (target at most 2): %.2f\n", exec / echo);
    const double bare = bareReceiverLoad(5);  // before the links load the machine
    timerLoad();
    std::printf("the same for a bare thread that polls and reads 10000 datagrams/s: %.3f\n", bare);
    benchmark::Shutdown();
    return 0;
}
