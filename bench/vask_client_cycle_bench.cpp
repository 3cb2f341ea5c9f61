// The client cycle against the test front end in a process of its own, with "tcycler"
// running: ExecLinkEx (INT32 x1) against a raw UDP client that sends the same request bytes
// to the same front end on 127.0.0.1, and the same against the engine test server program (the
// raw request names the server's other export of the same module), in interleaved rounds (batches of calls, the side that
// starts alternating): the median and spread of the rounds' times (the mean call and the 99th
// percentile call) and of their ratios (target at most 2), and per call the voluntary and
// involuntary context switches and the processor
// time of this process and of the front end's, and this process's processor time over the
// calls' wall time (system calls are counted by hand, strace -c -f on both), and the ratio of
// this process's processor time per call to the raw client's (target at most 1.5, "met" or
// "MISSED"); then the engine test server read by 50 reader processes at once (copies of this
// program, each with a library of its own: ExecLinkEx against the raw request), in interleaved
// rounds, for each side the medians of the readers' mean and 99th percentile call and of their
// processor time per call, the server's processor time per read, and the ratios; then 1000
// TIMER links of 100 ms for 10 s: the client's CPU time over wall time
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "median.h"
#include "process_counts.h"
#include "reader_processes.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "test_fec_process.h"
#include "engine/test_server_program.h"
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
// The calling process's processor time per call against the raw client's.
constexpr double targetProcessorRatio = 1.5;

// The engine test server's "ECHO" answers this until written.
constexpr std::int32_t engineEcho = 4711;

// The benchmark's own directory, also the servers' home: they keep their files there.
std::filesystem::path makeRoot()
{
    char pattern[] = "/tmp/vask_cycle_bench_XXXXXX";
    const std::filesystem::path root = mkdtemp(pattern);
    std::filesystem::create_directories(root / "fec");
    setenv("FEC_HOME", (root / "fec/").c_str(), 1);
    return root;
}

struct Client {
    std::filesystem::path root = makeRoot();
    testfec::TestFecProcess fec{VASK_TEST_FEC_PROGRAM};
    vasktest::ServerProgram engine{{"--host", "SRV:TSTEQM", "--host", "ESRV:TSTEQM", "--property", "ECHO:1:515:3"}};

    Client()
    {
        testfec::Value v;
        v.property = "PROP";
        v.format = int32 - 512;
        v.elements = 1;
        v.data = {42, 0, 0, 0};
        fec.set(v);
        testfec::useFecHome(root, {{"TESTFEC", fec.offset(), {{"SRV", "CTX", "TSTEQM"}}},
                                   {"TSTFEC", engine.offset(), {{"ESRV", "CTX", "TSTEQM"}}}});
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

// One server's side of the comparison: the library's read and what it answers.
struct Target {
    const char* label;
    const char* device;
    const char* property;
    std::int32_t answer;
    pid_t server;
    int port;
};

bool execLink(const Target& t)
{
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    if (const int cc = ExecLinkEx(t.device, t.property, &out, nullptr, readAccess, 1000); cc != 0) {
        std::printf("ExecLinkEx of %s: %d\n", t.label, cc);
        return false;
    }
    return value == t.answer;
}

// The engine test server, a child of this process.
pid_t engineServerPid()
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name.rfind("vask_test_serv", 0) == 0)
                return child;
        }
    }
    return -1;
}

// One batch of a side, per call; slowest: the 99th percentile of its calls' times.
struct Batch {
    double us = 0, slowest = 0;
    benchcounts::Counts own, server;
};

template <class Call>
Batch batch(pid_t server, Call call)
{
    client().fec.clearRecords();  // the front end's record keeping stays small
    std::vector<double> times(callsPerBatch);
    const benchcounts::Counts ownBefore = benchcounts::readCounts(getpid());
    const benchcounts::Counts serverBefore = benchcounts::readCounts(server);
    const auto start = Clock::now();
    auto callStart = start;
    for (int i = 0; i < callsPerBatch; ++i) {
        if (!call())
            return {};
        const auto callEnd = Clock::now();
        times[i] = std::chrono::duration<double, std::micro>(callEnd - callStart).count();
        callStart = callEnd;
    }
    Batch b;
    b.us = std::chrono::duration<double, std::micro>(callStart - start).count() / callsPerBatch;
    const auto at = times.begin() + callsPerBatch * 99 / 100;
    std::nth_element(times.begin(), at, times.end());
    b.slowest = *at;
    b.own = benchcounts::perCall(ownBefore, benchcounts::readCounts(getpid()), callsPerBatch);
    b.server = benchcounts::perCall(serverBefore, benchcounts::readCounts(server), callsPerBatch);
    return b;
}

// "median M (min A .. max B)"; times and ratios are marked when they are no result: negative,
// or spread over 3 x their median (counts and their differences may rightly be 0 or negative).
bool printFigures(const char* label, const std::vector<double>& v, const char* unit = "", bool judged = true)
{
    const double mid = median(v), low = *std::min_element(v.begin(), v.end()),
                 high = *std::max_element(v.begin(), v.end());
    const bool usable = !judged || (low >= 0 && high - low <= 3 * mid);
    std::printf("%-44s median %.2f%s (min %.2f .. max %.2f, n=%zu)%s\n", label, mid, unit, low, high, v.size(),
                usable ? "" : " UNUSABLE (negative or spread over 3 x median)");
    return usable;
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
    printFigures((n + " 99th percentile call").c_str(), column(b, [](const Batch& x) { return x.slowest; }), " us");
    printFigures((n + " caller voluntary switches").c_str(), column(b, [](const Batch& x) { return x.own.voluntary; }), "", false);
    printFigures((n + " caller involuntary switches").c_str(),
                 column(b, [](const Batch& x) { return x.own.involuntary; }), "", false);
    printFigures((n + " caller processor time").c_str(), column(b, [](const Batch& x) { return x.own.cpuNs / 1000; }),
                 " us");
    printFigures((n + " caller processor / wall").c_str(),
                 column(b, [](const Batch& x) { return x.own.cpuNs / 1000 / x.us; }));
    printFigures((n + " server voluntary switches").c_str(),
                 column(b, [](const Batch& x) { return x.server.voluntary; }), "", false);
    printFigures((n + " server involuntary switches").c_str(),
                 column(b, [](const Batch& x) { return x.server.involuntary; }), "", false);
    printFigures((n + " server processor time").c_str(),
                 column(b, [](const Batch& x) { return x.server.cpuNs / 1000; }), " us");
}

// The bytes of the library's request for device and property, as the front end got them.
std::vector<unsigned char> requestBytes(const char* device, const char* property)
{
    client().fec.clearRecords();
    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
    ExecLinkEx(device, property, &out, nullptr, readAccess, 1000);
    const std::vector<testfec::Record> sent = client().fec.records();
    return sent.empty() ? std::vector<unsigned char>() : sent.back().raw;
}

// ExecLinkEx against the raw UDP client in interleaved rounds; false when a call failed.
bool compareExecLink(const Target& t, std::vector<unsigned char> request)
{
    for (int i = 0; i < warmUpCalls; ++i)
        if (!execLink(t))
            return false;
    benchudp::RequestClient raw(t.port, std::move(request));
    for (int i = 0; i < warmUpCalls; ++i)
        if (!raw.call())
            return false;
    std::vector<Batch> exec, echo;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            if ((r + k) % 2 == 0)
                exec.push_back(batch(t.server, [&t] { return execLink(t); }));
            else
                echo.push_back(batch(t.server, [&raw] { return raw.call(); }));
        }
        if (exec.back().us == 0 || echo.back().us == 0)
            return false;
    }
    std::printf("%s:\n", t.label);
    printSide("ExecLinkEx", exec);
    printSide("raw UDP", echo);
    std::vector<double> ratios, slowestRatios, processorRatios, extraOwn, extraServer;
    for (int r = 0; r < rounds; ++r) {
        ratios.push_back(exec[r].us / echo[r].us);
        slowestRatios.push_back(exec[r].slowest / echo[r].slowest);
        processorRatios.push_back(exec[r].own.cpuNs / echo[r].own.cpuNs);
        extraOwn.push_back(exec[r].own.voluntary - echo[r].own.voluntary);
        extraServer.push_back(exec[r].server.voluntary - echo[r].server.voluntary);
    }
    printFigures("ExecLinkEx / raw UDP (target at most 2)", ratios);
    printFigures("99th percentile, ExecLinkEx / raw UDP", slowestRatios);
    const bool processorMet = printFigures("caller processor, ExecLinkEx / raw UDP", processorRatios) &&
                              median(processorRatios) <= targetProcessorRatio;
    std::printf("caller processor per call at most %.1f x the raw client's: %s\n", targetProcessorRatio,
                processorMet ? "met" : "MISSED");
    printFigures("voluntary switches above raw, caller (at most 2)", extraOwn, "", false);
    printFigures("voluntary switches above raw, server (at most 2)", extraServer, "", false);
    return true;
}

// Reader processes on this program's processors: each a copy of this program with a library of
// its own, the library's side making ExecLinkEx calls and the raw side sending the library's
// request bytes.
constexpr int readerProcesses = 50, callsPerReader = 100, readerRounds = 9;

// A reader process's work: each line "run N" makes N calls and answers "MEAN_US P99_US CPU_US"
// (its processor time per call), "0 0 0" when a call failed.
template <class Call>
int serveReaderLines(Call call)
{
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const int calls = std::atoi(line + 4);
        if (std::strncmp(line, "run ", 4) != 0 || calls <= 0)
            return 1;
        std::vector<double> times(static_cast<std::size_t>(calls));
        const benchcounts::Counts before = benchcounts::readCounts(getpid());
        const auto start = Clock::now();
        auto callStart = start;
        bool ok = true;
        for (double& t : times) {
            ok = call() && ok;
            const auto callEnd = Clock::now();
            t = std::chrono::duration<double, std::micro>(callEnd - callStart).count();
            callStart = callEnd;
        }
        const benchcounts::Counts used = benchcounts::perCall(before, benchcounts::readCounts(getpid()), calls);
        const auto at = times.begin() + calls * 99 / 100;
        std::nth_element(times.begin(), at, times.end());
        if (ok)
            std::printf("%.3f %.3f %.3f\n", std::chrono::duration<double, std::micro>(callStart - start).count() / calls,
                        *at, used.cpuNs / 1000);
        else
            std::printf("0 0 0\n");
        std::fflush(stdout);
    }
    return 0;
}

std::string hexOf(const std::vector<unsigned char>& bytes)
{
    std::string text;
    char pair[3];
    for (const unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

std::vector<unsigned char> bytesOf(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// "--reader vask DEVICE PROPERTY ANSWER" or "--reader raw PORT REQUEST_HEX": this process is a
// reader; the library's finds its servers as the benchmark's does (the environment it left).
int runReader(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[2], "vask") == 0) {
        SystemStartCycleTimer();
        const Target t{"", argv[3], argv[4], static_cast<std::int32_t>(std::atoi(argv[5])), -1, 0};
        return serveReaderLines([&t] { return execLink(t); });
    }
    if (argc == 5 && std::strcmp(argv[2], "raw") == 0) {
        benchudp::RequestClient raw(std::atoi(argv[3]), bytesOf(argv[4]));
        return serveReaderLines([&raw] { return raw.call(); });
    }
    return 2;
}

// One round of a side's readers, all at once: the medians of the readers' mean and 99th
// percentile call, their processor time per call and the server's per read; false when one
// failed.
struct ReaderRound {
    double us = 0, slowest = 0, cpuUs = 0, serverUs = 0;
};

bool readerRound(benchreaders::Readers& readers, pid_t server, ReaderRound& round)
{
    const benchcounts::Counts before = benchcounts::readCounts(server);
    const std::vector<std::string> answers = readers.ask("run " + std::to_string(callsPerReader));
    const benchcounts::Counts used =
        benchcounts::perCall(before, benchcounts::readCounts(server), readers.count() * callsPerReader);
    if (answers.empty())
        return false;
    std::vector<double> us, slowest, cpu;
    for (const std::string& a : answers) {
        double m = 0, p = 0, c = 0;
        if (std::sscanf(a.c_str(), "%lf %lf %lf", &m, &p, &c) != 3 || m <= 0)
            return false;
        us.push_back(m);
        slowest.push_back(p);
        cpu.push_back(c);
    }
    round = {median(us), median(slowest), median(cpu), used.cpuNs / 1000};
    return true;
}

// The engine test server's read from many reader processes at once, ExecLinkEx against raw
// UDP, in interleaved rounds.
void compareReaderProcesses(const Target& t, const std::vector<unsigned char>& request)
{
    benchreaders::Readers library(readerProcesses,
                                  {"--reader", "vask", t.device, t.property, std::to_string(t.answer)});
    benchreaders::Readers raw(readerProcesses, {"--reader", "raw", std::to_string(t.port), hexOf(request)});
    ReaderRound warm;
    if (library.count() != readerProcesses || raw.count() != readerProcesses || !readerRound(library, t.server, warm) ||
        !readerRound(raw, t.server, warm)) {
        std::printf("%d reader processes: a reader did not start or failed\n", readerProcesses);
        return;
    }
    std::vector<ReaderRound> exec(readerRounds), echo(readerRounds);
    for (int r = 0; r < readerRounds; ++r)
        for (int k = 0; k < 2; ++k) {
            const bool ok = (r + k) % 2 == 0 ? readerRound(library, t.server, exec[r]) : readerRound(raw, t.server, echo[r]);
            if (!ok) {
                std::printf("%d reader processes: a call failed\n", readerProcesses);
                return;
            }
        }
    std::printf("%s, %d reader processes at once, %d calls each a round:\n", t.label, readerProcesses, callsPerReader);
    const auto side = [](const char* name, const std::vector<ReaderRound>& rounds) {
        const std::string n = name;
        std::vector<double> us, slowest, cpu, server;
        for (const ReaderRound& r : rounds) {
            us.push_back(r.us);
            slowest.push_back(r.slowest);
            cpu.push_back(r.cpuUs);
            server.push_back(r.serverUs);
        }
        printFigures((n + " time per call").c_str(), us, " us");
        printFigures((n + " 99th percentile call").c_str(), slowest, " us");
        printFigures((n + " caller processor time").c_str(), cpu, " us");
        printFigures((n + " server processor time").c_str(), server, " us");
    };
    side("ExecLinkEx", exec);
    side("raw UDP", echo);
    std::vector<double> ratios, slowestRatios, processorRatios;
    for (int r = 0; r < readerRounds; ++r) {
        ratios.push_back(exec[r].us / echo[r].us);
        slowestRatios.push_back(exec[r].slowest / echo[r].slowest);
        processorRatios.push_back(exec[r].cpuUs / echo[r].cpuUs);
    }
    printFigures("ExecLinkEx / raw UDP", ratios);
    printFigures("99th percentile, ExecLinkEx / raw UDP", slowestRatios);
    printFigures("caller processor, ExecLinkEx / raw UDP", processorRatios);
}

void compareAll()
{
    Client& c = client();
    const Target fec{"the test front end", "/CTX/SRV/DEV", "PROP", 42, c.fec.pid(), testfec::udpPortBase + c.fec.offset()};
    if (!compareExecLink(fec, requestBytes(fec.device, fec.property)))
        std::printf("ExecLinkEx against the test front end failed\n");
    // The front end records the request for the engine's other export of the module.
    const Target engine{"the engine test server", "/CTX/ESRV/DEV", "ECHO", engineEcho, engineServerPid(),
                        testfec::udpPortBase + c.engine.offset()};
    const std::vector<unsigned char> engineRequest = requestBytes("/CTX/SRV/DEV", "ECHO");
    if (!c.engine.running() || !compareExecLink(engine, engineRequest))
        std::printf("ExecLinkEx against the engine test server failed\n");
    else
        compareReaderProcesses(engine, engineRequest);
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
    if (argc > 1 && std::strcmp(argv[1], "--reader") == 0)
        return runReader(argc, argv);
    benchmark::Initialize(&argc, argv);
    compareAll();
    const double bare = bareReceiverLoad(5);  // before the links load the machine
    timerLoad();
    std::printf("the same for a bare thread that polls and reads 10000 datagrams/s: %.3f\n", bare);
    benchmark::Shutdown();
    return 0;
}
