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
#include "vask/client_contbl.h"
#include "vask/dblib_addr.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_mutex.h"
#include "vask/texeclink.h"

namespace {

constexpr std::size_t requestBytes = 48 + 212;
constexpr std::size_t replyBytes = 32 + 56 + 200;

int loopbackSocket()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return s;
}

sockaddr_in boundAddress(int s)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Answers every datagram with a reply of the name server's size.
class EchoPeer {
public:
    EchoPeer() : socket_(loopbackSocket()), thread_([this] { serve(); }) {}
    ~EchoPeer()
    {
        stop_ = true;
        thread_.join();
        close(socket_);
    }
    sockaddr_in address() const { return boundAddress(socket_); }

private:
    void serve()
    {
        std::vector<unsigned char> in(2048), out(replyBytes, 7);
        while (!stop_) {
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            if (recvfrom(socket_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &length) > 0)
                sendto(socket_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Client {
    enspeer::TestNameServer ens;
    std::string root;

    Client()
    {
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
    EchoPeer peer;
    const int s = loopbackSocket();
    const sockaddr_in to = peer.address();
    std::vector<unsigned char> request(requestBytes, 3), reply(2048);
    for (auto _ : state) {
        sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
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
    std::filesystem::remove_all(client().root, ignored);
    return 0;
}
