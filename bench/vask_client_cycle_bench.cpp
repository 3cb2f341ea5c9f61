// The client cycle against the test front end in a process of its own, with "tcycler"
// running: ExecLinkEx (INT32 x1) against a raw UDP client that sends the same request bytes
// to the same front end on 127.0.0.1, in interleaved rounds (batches of calls, the side that
// starts alternating): the median and spread of the rounds' times and of their ratios (target
// at most 2), and per call the voluntary and involuntary context switches and the processor
// time of this process and of the front end's (system calls are counted by hand, strace -c -f
// on both); then 1000 TIMER links of 100 ms for 10 s: the client's CPU time over wall time
// (target at most 0.25 of one core) and the update rate reached, beside the same share for a
// bare thread that only takes in as many datagrams (what the machine's system calls cost).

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

#include "process_counts.h"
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
constexpr std::size_t replyBytes = 32 + 56 + 4;
constexpr int rounds = 27, callsPerBatch = 400, warmUpCalls = 300;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    const auto at = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at];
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

bool execLink()
{
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    if (const int cc = ExecLinkEx("/CTX/SRV/DEV", "PROP", &out, nullptr, readAccess, 1000); cc != 0) {
        std::printf("ExecLinkEx: %d\n", cc);
        return false;
    }
    return value == 42;
}

// One batch of a side, per call.
struct Batch {
    double us = 0;
    benchcounts::Counts own, server;
};

template <class Call>
Batch batch(Call call)
{
    client().fec.clearRecords();  // the front end's record keeping stays small
    const benchcounts::Counts ownBefore = benchcounts::readCounts(getpid());
    const benchcounts::Counts serverBefore = benchcounts::readCounts(client().fec.pid());
    const auto start = Clock::now();
    for (int i = 0; i < callsPerBatch; ++i)
        if (!call())
            return {};
    Batch b;
    b.us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / callsPerBatch;
    b.own = benchcounts::perCall(ownBefore, benchcounts::readCounts(getpid()), callsPerBatch);
    b.server = benchcounts::perCall(serverBefore, benchcounts::readCounts(client().fec.pid()), callsPerBatch);
    return b;
}

// "median M (min A .. max B)"; times and ratios are marked when they are no result: negative,
// or spread over 3 x their median (counts and their differences may rightly be 0 or negative).
void printFigures(const char* label, const std::vector<double>& v, const char* unit = "", bool judged = true)
{
    const double mid = median(v), low = *std::min_element(v.begin(), v.end()),
                 high = *std::max_element(v.begin(), v.end());
    const bool usable = !judged || (low >= 0 && high - low <= 3 * mid);
    std::printf("%-44s median %.2f%s (min %.2f .. max %.2f, n=%zu)%s\n", label, mid, unit, low, high, v.size(),
                usable ? "" : " UNUSABLE (negative or spread over 3 x median)");
}

template <class Get>
std::vector<double> column(const std::vector<Batch>& batches, Get get)
{
    std::vector<double> v;
    for (const Batch& b : batches)
        v.push_back(get(b));
    return v;
}

void printSide(const char* name, const std::vector<Batch>& b)
{
    const std::string n = name;
    printFigures((n + " time per call").c_str(), column(b, [](const Batch& x) { return x.us; }), " us");
    printFigures((n + " caller voluntary switches").c_str(), column(b, [](const Batch& x) { return x.own.voluntary; }), "", false);
    printFigures((n + " caller involuntary switches").c_str(),
                 column(b, [](const Batch& x) { return x.own.involuntary; }), "", false);
    printFigures((n + " caller processor time").c_str(), column(b, [](const Batch& x) { return x.own.cpuNs / 1000; }),
                 " us");
    printFigures((n + " server voluntary switches").c_str(),
                 column(b, [](const Batch& x) { return x.server.voluntary; }), "", false);
    printFigures((n + " server involuntary switches").c_str(),
                 column(b, [](const Batch& x) { return x.server.involuntary; }), "", false);
    printFigures((n + " server processor time").c_str(),
                 column(b, [](const Batch& x) { return x.server.cpuNs / 1000; }), " us");
}

// ExecLinkEx against the raw UDP client in interleaved rounds; false when a call failed.
bool compareExecLink()
{
    client();
    for (int i = 0; i < warmUpCalls; ++i)
        if (!execLink())
            return false;
    client().fec.clearRecords();
    execLink();
    const std::vector<testfec::Record> sent = client().fec.records();
    if (sent.empty())
        return false;
    benchudp::RequestClient raw(testfec::udpPortBase + client().fec.offset(), sent.back().raw);
    for (int i = 0; i < warmUpCalls; ++i)
        if (!raw.call())
            return false;
    std::vector<Batch> exec, echo;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            if ((r + k) % 2 == 0)
                exec.push_back(batch(execLink));
            else
                echo.push_back(batch([&raw] { return raw.call(); }));
        }
        if (exec.back().us == 0 || echo.back().us == 0)
            return false;
    }
    printSide("ExecLinkEx", exec);
    printSide("raw UDP", echo);
    std::vector<double> ratios, extraOwn, extraServer;
    for (int r = 0; r < rounds; ++r) {
        ratios.push_back(exec[r].us / echo[r].us);
        extraOwn.push_back(exec[r].own.voluntary - echo[r].own.voluntary);
        extraServer.push_back(exec[r].server.voluntary - echo[r].server.voluntary);
    }
    printFigures("ExecLinkEx / raw UDP (target at most 2)", ratios);
    printFigures("voluntary switches above raw, caller (at most 2)", extraOwn, "", false);
    printFigures("voluntary switches above raw, server (at most 2)", extraServer, "", false);
    return true;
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

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!compareExecLink())
        std::printf("ExecLinkEx against the front end failed\n");
    const double bare = bareReceiverLoad(5);  // before the links load the machine
    timerLoad();
    std::printf("the same for a bare thread that polls and reads 10000 datagrams/s: %.3f\n", bare);
    benchmark::Shutdown();
    return 0;
}
