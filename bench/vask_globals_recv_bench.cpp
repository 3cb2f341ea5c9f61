// The network globals' receive path: one level-7 globals datagram (one INT32 item) sent to the
// globals port on 127.0.0.1, read by the globals receive thread, decoded, copied into the
// subscriber's buffer and notified, beside a raw receiver thread that polls and recvfrom()s
// the same datagrams and counts them. Both sides hand over from a receiving thread to the
// sender, so the ratio is what the library adds to the raw read. Prints the ratio.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/vask/client/globals_sender.h"
#include "ratio_reporter.h"
#include "vask/client_globals.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/clnip.h"
#include "vask/iplib.h"
#include "vask/syslib_mutex.h"

namespace {

std::atomic<int> notified{0};
std::int32_t value = 0;

void countUpdate(int, int)
{
    notified.fetch_add(1, std::memory_order_release);
}

// Spins until the counter passes before, at most a second.
bool awaitCount(const std::atomic<int>& counter, int before)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (counter.load(std::memory_order_acquire) == before)
        if (std::chrono::steady_clock::now() > end)
            return false;
    return true;
}

struct Client {
    std::string root;
    int port = -1;
    bool subscribed = false;

    Client()
    {
        char pattern[] = "/tmp/vask_globals_bench_XXXXXX";
        root = mkdtemp(pattern);
        setenv("FEC_HOME", root.c_str(), 1);
        setenv("FEC_LOG", root.c_str(), 1);
        setenv("VASK_HOME", (root + "/").c_str(), 1);
        setenv("VASK_STANDALONE", "TRUE", 1);
        setenv("FEC_ADDRESS", "127.0.0.1", 1);
        InitSystemMutexSet();
        port = globalstest::freeUdpPort();
        SetGCastPort(port);
        initClient();
        DTYPE out{1, 515, 0, 0, 0, 0, "", &value};
        // No address table names the server: the entry takes the item from any sender.
        const int index = recvNetGlobal("/CTX/SRV/FOO", &out, countUpdate);
        subscribed = index >= 0 || GetGlobalLinkId("/CTX/SRV/FOO") >= 0;
    }

    ~Client()
    {
        CloseClients(-1);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

Client& client()
{
    static Client c;
    return c;
}

std::vector<unsigned char> datagram()
{
    return globalstest::packet({globalstest::int32Item("/CTX/FOO", {42}, static_cast<std::uint32_t>(time(nullptr)))});
}

void BM_GlobalsReceivePath(benchmark::State& state)
{
    if (!client().subscribed) {
        state.SkipWithError("globals subscription");
        return;
    }
    globalstest::Sender sender;
    const std::vector<unsigned char> bytes = datagram();
    for (auto _ : state) {
        const int before = notified.load(std::memory_order_acquire);
        sender.sendTo("127.0.0.1", client().port, bytes);
        if (!awaitCount(notified, before)) {
            state.SkipWithError("no update notified");
            break;
        }
    }
}

void BM_RawRecvfromThread(benchmark::State& state)
{
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = globalstest::ipv4("127.0.0.1", 0);
    bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    std::atomic<int> received{0};
    std::atomic<bool> running{true};
    // Polls 10 ms at a time, as the globals receive thread does.
    std::thread reader([&] {
        std::vector<unsigned char> in(1466);
        while (running) {
            pollfd entry{receiver, POLLIN, 0};
            if (poll(&entry, 1, 10) != 1)
                continue;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            if (recvfrom(receiver, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength) > 0)
                received.fetch_add(1, std::memory_order_release);
        }
    });
    globalstest::Sender sender;
    const std::vector<unsigned char> bytes = datagram();
    for (auto _ : state) {
        const int before = received.load(std::memory_order_acquire);
        sender.sendTo("127.0.0.1", ntohs(address.sin_port), bytes);
        if (!awaitCount(received, before)) {
            state.SkipWithError("recvfrom");
            break;
        }
    }
    running = false;
    reader.join();
    close(receiver);
}

} // namespace

BENCHMARK(BM_GlobalsReceivePath)->UseRealTime();
BENCHMARK(BM_RawRecvfromThread)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter("BM_GlobalsReceivePath", "BM_RawRecvfromThread",
                           "globals receive path / raw recvfrom of the same datagrams (target at most 2)");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
