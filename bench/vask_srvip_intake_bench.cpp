// The server's request intake: one 300-byte request datagram sent to the UDP request socket
// and taken in by one AcceptIP pass (poll of every server socket, read, client entry, hand-over
// to the engine), beside a raw poll-and-recvfrom loop on the same datagrams, in the same run,
// both on 127.0.0.1. Prints the ratio of the two times.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "bench_server_transport.h"
#include "ratio_reporter.h"
#include "vask/dblib_addr.h"
#include "vask/srveng_hooks.h"
#include "vask/srveng_records.h"
#include "vask/srvip.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

// Two benchmark loops send one datagram per iteration over loopback and wait until it has been
// read, so that their times can be divided. The intake loop calls AcceptIP on its own thread and
// learns that a request arrived from handedOn, which the engine hook countRequest raises. server()
// must run before the first pass, because it creates the transport and installs that hook. The raw
// loop uses none of this and reads from a socket of its own.
constexpr std::size_t datagramBytes = 300;
int handedOn = 0;

int countRequest(ClnTblEntry*, unsigned char*, int, int)
{
    ++handedOn;
    return 0;
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bench::ServerTransport& server()
{
    // The hook is set after the transport is constructed, so it replaces whatever construction
    // left there. The comma expression yields true only to initialise a static, which makes the
    // assignment happen once, on the first call.
    static bench::ServerTransport s("/tmp/vask_srvip_bench_XXXXXX");
    // Each request read is counted, not taken in: the intake alone is measured.
    static const bool counting = (vask::serverEngineHooks.getConsumerRequest = countRequest, true);
    (void)counting;
    return s;
}

void BM_AcceptIPDatagram(benchmark::State& state)
{
    if (!server().started) {
        state.SkipWithError("initIPServer");
        return;
    }
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(gtUDPPort + gPortOffset);
    std::vector<unsigned char> datagram(datagramBytes, 3);
    for (auto _ : state) {
        const int before = handedOn;
        sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // A pass may end without the datagram, so up to 100 are made until the counter moves: with
        // handedOn at 7 before the send, the loop ends when countRequest makes it 8. Each extra
        // pass is part of the measured time.
        for (int pass = 0; handedOn == before && pass < 100; ++pass) {
            timeval now{};
            gettimeofday(&now, nullptr);
            AcceptIP(&now);
        }
        if (handedOn == before)
            state.SkipWithError("no request handed on");
    }
    close(sender);
}

void BM_RawPollRecvfrom(benchmark::State& state)
{
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one into
    // address, which the sender uses as its destination.
    sockaddr_in address = loopback(0);
    bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<unsigned char> datagram(datagramBytes, 3), in(65536);
    for (auto _ : state) {
        sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address);
        pollfd entry{receiver, POLLIN, 0};
        sockaddr_storage from{};
        // recvfrom overwrites this length, so it starts from the full buffer size in each
        // iteration.
        socklen_t fromLength = sizeof from;
        if (poll(&entry, 1, 500) != 1 ||
            recvfrom(receiver, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength) !=
                static_cast<ssize_t>(datagramBytes))
            state.SkipWithError("recvfrom");
        benchmark::DoNotOptimize(in.data());
    }
    close(sender);
    close(receiver);
}

} // namespace

// Wall-clock time is used so that waiting for the datagram counts too; processor time would leave
// it out.
BENCHMARK(BM_AcceptIPDatagram)->UseRealTime();
BENCHMARK(BM_RawPollRecvfrom)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("BM_AcceptIPDatagram", "BM_RawPollRecvfrom",
                           "intake pass / raw poll and recvfrom of the same datagram (target at most 2)");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
