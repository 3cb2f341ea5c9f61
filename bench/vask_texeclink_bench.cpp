// Name-server round trips: tExecLink asking the test name server for a 200-byte address
// record, beside a raw UDP exchange of the same sizes (260-byte request, 288-byte reply) with
// an echo peer, in the same run, both on 127.0.0.1. Prints the ratio of the two times.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/vask/ens_peer.h"
#include "ratio_reporter.h"
#include "udp_echo_peer.h"
#include "vask/client_contbl.h"
#include "vask/dblib_addr.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_mutex.h"
#include "vask/texeclink.h"

namespace {

// Times a name lookup through tExecLink against a bare send, poll and receive of equal size. The
// first call of client() builds what the lookup needs for the whole process: a test name server, a
// temporary home directory, the environment variables, the library's tables and one registered
// entry. The raw loop needs none of it and talks to its own echo peer. After the runs main uses
// client() again to find the directory to remove.
constexpr std::size_t requestBytes = 48 + 212;
constexpr std::size_t replyBytes = 32 + 56 + 200;

struct Client {
    enspeer::TestNameServer ens;
    std::string root;

    Client()
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/vask_ens_bench_XXXXXX";
        root = mkdtemp(pattern);
        setenv("VASK_HOME", root.c_str(), 1);
        setenv("VASK_CACHE", root.c_str(), 1);
        const std::string list = "127.0.0.1:" + std::to_string(ens.port() - gtUDPPort);
        setenv("VASK_ENS", list.c_str(), 1);
        InitSystemMutexSet();
        ipLoaded = -1;
        createConnectionTable();
        initFecTable();
        ens.add({"TFEC", "SUB", "SRV", "TSTEQM", "CTX", "127.0.0.2", 17, 8, 7});
    }
};

Client& client()
{
    static Client c;
    return c;
}

void BM_ExecLinkToNameServer(benchmark::State& state)
{
    client();
    unsigned char record[200];
    DTYPE dout{};
    dout.format = 519;
    dout.elemCount = sizeof record;
    dout.data = record;
    for (auto _ : state) {
        if (tExecLink("ENS", "ENSEQM", "CTX", "SRV", &dout, nullptr, 1, 500) != 0)
            state.SkipWithError("tExecLink");
        benchmark::DoNotOptimize(record);
    }
}

void BM_RawUdpSameBytes(benchmark::State& state)
{
    benchudp::EchoPeer peer(replyBytes);
    const int s = benchudp::loopbackSocket();
    const sockaddr_in to = peer.address();
    std::vector<unsigned char> request(requestBytes, 3), reply(2048);
    for (auto _ : state) {
        sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        // The reply buffer is larger than the 288 bytes expected, so a longer reply fails the
        // comparison instead of being cut to fit.
        if (poll(&p, 1, 500) != 1 || recv(s, reply.data(), reply.size(), 0) != static_cast<ssize_t>(replyBytes))
            state.SkipWithError("echo");
        benchmark::DoNotOptimize(reply.data());
    }
    close(s);
}


} // namespace

BENCHMARK(BM_ExecLinkToNameServer)->UseRealTime();
BENCHMARK(BM_RawUdpSameBytes)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("BM_ExecLinkToNameServer", "BM_RawUdpSameBytes",
                           "tExecLink / raw UDP of the same bytes (target at most 2)");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ignored;
    // If a filter left out the lookup benchmark, this is the first call of client() and creates
    // the directory just before removing it. The error_code overload reports a failed removal
    // without throwing.
    std::filesystem::remove_all(client().root, ignored);
    return 0;
}
