// The server engine in a process of its own (the engine test server vask_test_server running
// its server cycle): a raw UDP client's prepared level-7 SINGLE read of one INT32 against the
// same request bytes answered by a raw UDP echo, a forked process of its own, on 127.0.0.1:
// interleaved rounds (the first side alternating), per round the median round trip of each
// side and what the server and the echo spend per read (processor time from their own
// schedstat, context switches), and the median and spread of the rounds' ratios: the round
// trip (target at most 2) and the processor time per read (target at most 1.5). Four times:
// with this thread, the server and the echo on one processor, where no wake crosses processors
// and the ratio shows the server's own work; with the server and the echo on one processor and
// the reads made on another, where every read wakes its peer across processors; and with free
// placement, where the scheduler decides which of the two a side gets; and with free placement
// again, the reads made by 8 readers at once, each on a socket of its own (a client of its own
// to the server), the round trip being the median of the readers'. Then 1000 TIMER links of
// 10 ms from this process's client for 10 s (100,000 updates/s asked): the server process's
// CPU time over wall time (target at most 0.5 of one core) and the update rate reached. Each
// target prints met or MISSED; the exit status is 1 when one is missed or cannot be judged.
// The server only starts where loopback is the sole interface: run it inside scripts/isolate.

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_server_home.h"
#include "median.h"
#include "process_counts.h"
#include "test_fec_home.h"
#include "engine/test_server_program.h"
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
constexpr int rounds = 15, callsPerRound = 2000, warmUpCalls = 500;
constexpr int crowdReaders = 8;

// A server's home and the program itself.
struct Server : benchserver::EngineServer {
    Server() : EngineServer("vask_srveng_bench", arguments()) {}

    static std::vector<std::string> arguments()
    {
        std::vector<std::string> list = {"--name", "TSTFEC", "--contracts", "2000", "--min-polling", "10"};
        for (int p = 0; p < properties; ++p)
            list.insert(list.end(), {"--property", "P" + std::to_string(p) + ":1:515:1"});
        return list;
    }
};

// The server of the free placement and of the TIMER links.
Server& server()
{
    static Server s;
    return s;
}

// A SINGLE read of one INT32 of P0 at DEV1, as a level-7 client writes it.
std::vector<unsigned char> singleRead()
{
    return benchserver::int32Read("P0", "DEV1", singleMode, 1000, 3);
}

// Round trips of the prepared read to one peer.
class RoundTrips {
public:
    explicit RoundTrips(const sockaddr_in& to) : to_(to), socket_(benchudp::loopbackSocket()) {}
    ~RoundTrips() { close(socket_); }
    RoundTrips(const RoundTrips&) = delete;
    RoundTrips& operator=(const RoundTrips&) = delete;

    // The median of calls round trips in microseconds, or -1 when one went unanswered.
    double median(int calls)
    {
        samples_.clear();
        for (int i = 0; i < calls; ++i) {
            const auto start = Clock::now();
            sendto(socket_, request_.data(), request_.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1 ||
                recv(socket_, reply_.data(), reply_.size(), 0) != static_cast<ssize_t>(replyBytes))
                return -1;
            samples_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return ::median(samples_);
    }

private:
    sockaddr_in to_;
    int socket_;
    const std::vector<unsigned char> request_ = singleRead();
    std::vector<unsigned char> reply_ = std::vector<unsigned char>(2048);
    std::vector<double> samples_;
};

// Readers at once, each on a socket of its own (a client of its own to the server), making
// calls round trips each: the median of their medians, or -1 when a read went unanswered.
class Crowd {
public:
    Crowd(const sockaddr_in& to, int readers)
    {
        for (int i = 0; i < readers; ++i)
            trips_.push_back(std::make_unique<RoundTrips>(to));
    }
    int readers() const { return static_cast<int>(trips_.size()); }

    double median(int calls)
    {
        if (trips_.size() == 1)
            return trips_[0]->median(calls);  // in this thread, on its processor
        std::vector<double> medians(trips_.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < trips_.size(); ++i)
            threads.emplace_back([this, &medians, i, calls] { medians[i] = trips_[i]->median(calls); });
        for (std::thread& t : threads)
            t.join();
        if (*std::min_element(medians.begin(), medians.end()) < 0)
            return -1;
        return ::median(medians);
    }

private:
    std::vector<std::unique_ptr<RoundTrips>> trips_;
};

// One side's rounds: the median round trip of each and what its peer process spent per call.
struct Side {
    std::vector<double> medians;
    std::vector<benchcounts::Counts> peer;

    // trips(calls) makes calls round trips from each of its readers.
    template <class Trips>
    bool round(Trips& trips, pid_t pid, int readers = 1)
    {
        const benchcounts::Counts before = benchcounts::readCounts(pid);
        const double us = trips.median(callsPerRound / readers);
        if (us < 0)
            return false;
        medians.push_back(us);
        peer.push_back(benchcounts::perCall(before, benchcounts::readCounts(pid), callsPerRound / readers * readers));
        return true;
    }
    template <class Get>
    std::vector<double> perCall(Get get) const
    {
        std::vector<double> v;
        for (const benchcounts::Counts& c : peer)
            v.push_back(get(c));
        return v;
    }
};

// "median M (min A .. max B, n=N)"; judged figures are no result when negative or spread over 3 x
// their median (counts may rightly be 0). False for such a figure.
bool printFigures(const char* label, const std::vector<double>& v, const char* unit, bool judged)
{
    const double mid = median(v), low = *std::min_element(v.begin(), v.end()),
                 high = *std::max_element(v.begin(), v.end());
    const bool usable = !judged || (low >= 0 && high - low <= 3 * mid);
    std::printf("  %-56s median %.2f%s (min %.2f .. max %.2f, n=%zu)%s\n", label, mid, unit, low, high, v.size(),
                usable ? "" : " UNUSABLE (negative or spread over 3 x median)");
    return usable;
}

// A ratio's figures against the most it may be: true when its median is usable and met.
bool judgeRatio(const std::string& label, const std::vector<double>& ratios, double most)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s (target at most %g)", label.c_str(), most);
    const bool met = printFigures(text, ratios, "", true) && median(ratios) <= most;
    std::printf("  %-56s %s\n", "", met ? "met" : "MISSED");
    return met;
}

void printSide(const std::string& name, const Side& side)
{
    printFigures((name + " round trip").c_str(), side.medians, " us", true);
    printFigures((name + " process time per read").c_str(),
                 side.perCall([](const benchcounts::Counts& c) { return c.cpuNs / 1000; }), " us", true);
    printFigures((name + " voluntary switches per read").c_str(),
                 side.perCall([](const benchcounts::Counts& c) { return c.voluntary; }), "", false);
    printFigures((name + " involuntary switches per read").c_str(),
                 side.perCall([](const benchcounts::Counts& c) { return c.involuntary; }), "", false);
}

// The engine's SINGLE read against the raw echo, a process of its own started here like the
// server, in interleaved rounds whose first side alternates, from readers at once: false when a
// target is missed or cannot be judged.
bool compare(const std::string& placement, Server& engine, benchudp::EchoProcess& echo, int readers = 1)
{
    if (engine.offset() <= 0 || echo.pid() <= 0) {
        std::printf("%s: no engine test server or no echo process\n", placement.c_str());
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(9003 + engine.offset()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Crowd engineTrips(to, readers), echoTrips(echo.address(), readers);
    if (engineTrips.median(warmUpCalls) < 0 || echoTrips.median(warmUpCalls) < 0) {
        std::printf("%s: a warm-up read went unanswered\n", placement.c_str());
        return false;
    }
    Side engineSide, echoSide;
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < 2; ++k) {
            const bool ok = (r + k) % 2 == 0 ? engineSide.round(engineTrips, engine.program->pid(), readers)
                                             : echoSide.round(echoTrips, echo.pid(), readers);
            if (!ok) {
                std::printf("%s: a read went unanswered\n", placement.c_str());
                return false;
            }
        }
    // Each round beside the echo's of the same pair, so that the machine's load of the moment
    // weighs on both sides of a ratio.
    std::vector<double> trips, processor;
    for (int r = 0; r < rounds; ++r) {
        trips.push_back(engineSide.medians[r] / echoSide.medians[r]);
        processor.push_back(engineSide.peer[r].cpuNs / echoSide.peer[r].cpuNs);
    }
    std::printf("%s, %d rounds of %d reads a side:\n", placement.c_str(), rounds, callsPerRound / readers * readers);
    printSide("engine", engineSide);
    printSide("raw UDP echo", echoSide);
    const bool tripsMet = judgeRatio("engine read / raw UDP echo", trips, 2);
    return judgeRatio("engine processor / raw UDP echo's, per read", processor, 1.5) && tripsMet;
}

// Lets every thread of process pid run on the processors of set.
void allowOn(pid_t pid, const cpu_set_t& set)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        sched_setaffinity(static_cast<pid_t>(std::atoi(task.path().filename().c_str())), sizeof set, &set);
}

bool runOn(int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// Runs f(peers, caller) with the server and the echo this thread starts on processor peers and
// the reads made on processor caller (the last two of the ones this thread may use; one alone
// when crossed is false), then gives the thread its processors back.
template <class F>
void placed(bool crossed, F f)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::printf("the processors of this thread are unknown: no pinned comparison\n");
        return;
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    if (cpus.empty() || (crossed && cpus.size() < 2)) {
        std::printf("too few processors for this placement\n");
        return;
    }
    const int caller = cpus.back(), peers = crossed ? cpus[cpus.size() - 2] : caller;
    if (!runOn(peers)) {
        std::printf("cannot pin this thread: no pinned comparison\n");
        return;
    }
    f(peers, caller);
    sched_setaffinity(0, sizeof allowed, &allowed);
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

// 1000 TIMER links of 10 ms for 10 s from this process's client: false when the target is
// missed.
bool timerLoad()
{
    constexpr int links = properties * devices, seconds = 10;
    if (server().offset() <= 0)
        return false;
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
    const bool met = cpu / wall <= 0.5;
    std::printf("server CPU time / wall time (target at most 0.5): %.3f %s\n", cpu / wall, met ? "met" : "MISSED");
    SystemKillCycleTimer();
    return met;
}

} // namespace

int main()
{
    // Pinned first: the free placement's server then stays for the TIMER links. With the peers
    // on a processor of their own every read wakes them across processors, as it does wherever
    // the scheduler keeps them apart from the caller.
    bool met = true;
    for (const bool crossed : {false, true}) {
        bool judged = false;
        placed(crossed, [&](int peers, int caller) {
            Server pinned;
            benchudp::EchoProcess echo(replyBytes);
            const std::string placement = crossed ? "server and echo on processor " + std::to_string(peers) +
                                                        ", reads on processor " + std::to_string(caller)
                                                  : "pinned to processor " + std::to_string(caller);
            judged = runOn(caller) && compare(placement, pinned, echo);
        });
        met = met && judged;
    }
    // Both peers start on this thread's processor, as a forked process does (one that execs,
    // as the server does, is moved to the idlest processor as it starts), and are then left to
    // the scheduler.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || !runOn(sched_getcpu())) {
        std::printf("the processors of this thread are unknown: no free placement\n");
        return 1;
    }
    benchudp::EchoProcess echo(replyBytes);
    for (const pid_t pid : {server().program->pid(), echo.pid()})
        allowOn(pid, allowed);
    sched_setaffinity(0, sizeof allowed, &allowed);
    met = compare("free placement", server(), echo) && met;
    // Several clients at once: each reader a client of the server's own, its entry in the
    // contract beside the others'.
    met = compare(std::to_string(crowdReaders) + " readers at once, free placement", server(), echo, crowdReaders) &&
          met;
    met = timerLoad() && met;
    return met ? 0 : 1;
}
