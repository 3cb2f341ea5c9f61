// The server engine in a process of its own (the engine test server vask_test_server running
// its server cycle): a raw UDP client's prepared level-7 SINGLE read of one INT32, its median
// round trip over that of the same request bytes through a raw UDP echo on 127.0.0.1 (target
// at most 2); then 1000 TIMER links of 10 ms from this process's client for 10 s (100,000
// updates/s asked): the server process's CPU time over wall time (target at most 0.5 of one
// core) and the update rate reached. The server only starts where loopback is the sole
// interface: run it inside scripts/isolate.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "median.h"
#include "test_fec_home.h"
#include "test_server_program.h"
#include "udp_echo_peer.h"
#include "vask/client_attach.h"
#include "vask/srvdbase.h"
#include "vask/tcycler.h"
#include "wire_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int int32 = 515;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int singleMode = 1, timerMode = 3;
constexpr int properties = 10, devices = 100;  // 1000 contracts of the engine test server
constexpr std::size_t replyBytes = 32 + 56 + 4;

std::vector<double> serverSamples, echoSamples;

// The server's home and the program itself, started once for the whole run.
struct Server {
    std::filesystem::path root;
    vasktest::ServerProgram* program = nullptr;

    Server()
    {
        char pattern[] = "/tmp/vask_srveng_bench_XXXXXX";
        root = mkdtemp(pattern);
        std::filesystem::create_directories(root / "server");
        setenv("FEC_HOME", (root / "server").c_str(), 1);
        setenv("FEC_LOG", (root / "server").c_str(), 1);
        std::vector<std::string> arguments = {"--name", "TSTFEC", "--contracts", "2000", "--min-polling", "10"};
        for (int p = 0; p < properties; ++p)
            arguments.insert(arguments.end(), {"--property", "P" + std::to_string(p) + ":1:515:1"});
        program = new vasktest::ServerProgram(arguments);
        if (program->offset() <= 0)
            std::printf("the engine test server did not start (run inside scripts/isolate)\n");
    }
    ~Server()
    {
        delete program;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    int offset() const { return program->offset(); }
};

Server& server()
{
    static Server s;
    return s;
}

// A SINGLE read of one INT32 of P0 at DEV1, as a level-7 client writes it.
std::vector<unsigned char> singleRead()
{
    wirepeer::Request header{};
    header.userName = "BENCH";
    header.userType = "TEST";
    wirepeer::RequestPart part;
    part.sub.property = "P0";
    part.sub.device = "DEV1";
    part.sub.eqm = "TSTEQM";
    part.sub.sizeOut = 1;
    part.sub.formatOut = int32 - 512;
    part.sub.formatIn = 255;
    part.sub.access = readAccess;
    part.sub.mode = singleMode;
    part.sub.interval = 1000;
    part.sub.numBlks = part.sub.blkNum = 1;
    part.sub.mtu = 1472;
    part.sub.id = 3;
    return wirepeer::encodeRequest(header, {part});
}

// Round trips of the prepared read to the peer at to, each timed into samples.
void timeRoundTrips(benchmark::State& state, const sockaddr_in& to, std::vector<double>& samples)
{
    const int s = benchudp::loopbackSocket();
    const std::vector<unsigned char> request = singleRead();
    std::vector<unsigned char> reply(2048);
    for (auto _ : state) {
        const auto start = Clock::now();
        sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1 || recv(s, reply.data(), reply.size(), 0) != static_cast<ssize_t>(replyBytes)) {
            state.SkipWithError("no answer of the expected size");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(reply.data());
    }
    close(s);
}

void BM_EngineSingleReadInt32(benchmark::State& state)
{
    if (server().offset() <= 0) {
        state.SkipWithError("server");
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(9003 + server().offset()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeRoundTrips(state, to, serverSamples);
}

void BM_RawUdpSameBytes(benchmark::State& state)
{
    benchudp::EchoPeer peer(replyBytes);
    timeRoundTrips(state, peer.address(), echoSamples);
}

// User and system time of a process, in seconds.
double processCpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = end + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // After the name: state is the first field, utime the 12th and stime the 13th.
    if (fields.size() < 13)
        return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::atomic<long> updates{0};

void countUpdate(int, int status)
{
    if ((status & 0xFFF) == 0)
        ++updates;
}

// 1000 TIMER links of 10 ms for 10 s from this process's client.
void timerLoad()
{
    constexpr int links = properties * devices, seconds = 10;
    if (server().offset() <= 0)
        return;
    testfec::useFecHome(server().root / "client", "TSTFEC", server().offset(), {{"TSTSRV", "TEST", "TSTEQM"}});
    SystemStartCycleTimer();
    // The cycle timer's start sets the client's minimum polling interval to 20 ms: lowered
    // only after it, the links ask for 10 ms instead of 20.
    SetMinimumAllowedPollingInterval(10);
    static std::int32_t values[links];
    static DTYPE outs[links];
    int attached = 0;
    for (int i = 0; i < links; ++i) {
        outs[i] = DTYPE{1, int32, 0, 0, 0, 0, "", &values[i]};
        const std::string device = "/TEST/TSTSRV/DEV" + std::to_string(i % devices);
        const std::string property = "P" + std::to_string(i / devices);
        attached += AttachLink(device.c_str(), property.c_str(), &outs[i], nullptr, readAccess | asyncAccess, 10,
                               countUpdate, timerMode) >= 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the contracts start
    const pid_t pid = server().program->pid();
    const long firstUpdates = updates;
    const double firstCpu = processCpuSeconds(pid);
    const long firstCalls = std::atol(server().program->command("calls").c_str());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = processCpuSeconds(pid) - firstCpu;
    const long calls = std::atol(server().program->command("calls").c_str()) - firstCalls;
    std::printf("1000 TIMER links of 10 ms (%d attached): %.0f updates/s (100000 asked), server contracts %s\n",
                attached, static_cast<double>(updates - firstUpdates) / wall,
                server().program->command("contracts").c_str());
    // Fewer updates than calls are lost on the client's side, fewer calls on the server's.
    std::printf("server module calls: %.0f/s\n", static_cast<double>(calls) / wall);
    std::printf("server CPU time / wall time (target at most 0.5): %.3f\n", cpu / wall);
    SystemKillCycleTimer();
}

} // namespace

BENCHMARK(BM_EngineSingleReadInt32)->UseRealTime();
BENCHMARK(BM_RawUdpSameBytes)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const double engine = median(serverSamples), echo = median(echoSamples);
    std::printf("median engine SINGLE read %.1f us, median raw UDP echo %.1f us\n", engine, echo);
    if (echo > 0)
        std::printf("engine read / raw UDP of the same bytes, medians (target at most 2): %.2f\n", engine / echo);
    timerLoad();
    benchmark::Shutdown();
    return 0;
}
