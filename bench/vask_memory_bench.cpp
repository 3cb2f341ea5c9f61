// Whether the resident size of a vask client and of its servers stays flat under load: after a
// warm-up, 100,000 synchronous reads and 10,000 subscriptions opened and closed against the
// engine test server, then 10 minutes of the demo server's history and alarm cycles while this
// process toggles its setpoint across the alarm limit and reads its alarm count and history.
// Per phase it prints the resident size of this process and of the server after the warm-up
// (the baseline), at the end, the largest size seen between, and the growth; the target is a
// growth of at most 1 MB for each ("met"/"missed"; the exit status is 1 when one is missed).
//   vask_memory_bench [--smoke | --hour]
// --smoke is a quick look of about 20 s with smaller counts; --hour runs the cycles for an
// hour. The demo server serves only where loopback is the sole interface: run it in a private
// network namespace (scripts/isolate).

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_channel.h"
#include "test_fec_home.h"
#include "engine/test_server_program.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_sync.h"
#include "vask/syslib_modes.h"
#include "vask/tcycler.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int fDouble = 512, fInt32 = 515, fDblDbl = 552;
constexpr double megabyte = 1024.0 * 1024.0;
constexpr double allowedGrowth = 1.0 * megabyte;
constexpr double alarmLimit = 100;  // the demo server's watch row on SETPOINT alarms above it

struct Lengths {
    int warmUpReads, reads;
    int warmUpSubscriptions, subscriptions;
    std::chrono::seconds warmUpCycles, cycles;
};

constexpr Lengths standard{10'000, 100'000, 1'000, 10'000, std::chrono::seconds(60), std::chrono::minutes(10)};
constexpr Lengths smoke{2'000, 10'000, 300, 500, std::chrono::seconds(4), std::chrono::seconds(8)};
constexpr Lengths hour{10'000, 100'000, 1'000, 10'000, std::chrono::seconds(60), std::chrono::minutes(60)};

double residentBytes(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    double pages = 0, resident = 0;
    if (!(statm >> pages >> resident))
        return -1;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The resident sizes of this process and of one server over a phase.
class Watch {
public:
    explicit Watch(pid_t server) : server_(server) {}
    // The sizes after the warm-up.
    void baseline()
    {
        ownFirst_ = ownPeak_ = residentBytes(getpid());
        serverFirst_ = serverPeak_ = residentBytes(server_);
    }
    void sample()
    {
        ownPeak_ = std::max(ownPeak_, residentBytes(getpid()));
        serverPeak_ = std::max(serverPeak_, residentBytes(server_));
    }
    // Prints the phase's figures; false when a growth is over the target or a size unreadable.
    bool report(const char* phase, const char* serverName)
    {
        sample();
        std::printf("%s:\n", phase);
        const bool own = line("client (this process)", ownFirst_, residentBytes(getpid()), ownPeak_);
        const bool server = line(serverName, serverFirst_, residentBytes(server_), serverPeak_);
        return own && server;
    }

private:
    static bool line(const char* who, double first, double last, double peak)
    {
        if (first <= 0 || last <= 0) {
            std::printf("  %-28s resident size unreadable: missed\n", who);
            return false;
        }
        const double growth = last - first;
        const bool met = growth <= allowedGrowth;
        std::printf("  %-28s after warm-up %.2f MB, at the end %.2f MB (largest %.2f MB): growth %+.3f MB "
                    "(target at most 1 MB) %s\n",
                    who, first / megabyte, last / megabyte, peak / megabyte, growth / megabyte,
                    met ? "met" : "missed");
        return met;
    }

    pid_t server_;
    double ownFirst_ = 0, ownPeak_ = 0, serverFirst_ = 0, serverPeak_ = 0;
};

std::filesystem::path makeRoot()
{
    char pattern[] = "/tmp/vask_memory_bench_XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? made : "";
}

// A server's home: the environment the library reads at its start.
void useServerHome(const std::filesystem::path& home)
{
    for (const char* folder : {"fec", "vask", "cache"})
        std::filesystem::create_directories(home / folder);
    setenv("FEC_HOME", (home / "fec/").c_str(), 1);
    setenv("FEC_LOG", (home / "fec/").c_str(), 1);
    setenv("VASK_HOME", (home / "vask/").c_str(), 1);
    setenv("VASK_CACHE", (home / "cache").c_str(), 1);
}

// The demo's server, a child of this process that prints "offset N" once it serves.
class DemoServer {
public:
    explicit DemoServer(const std::filesystem::path& home)
    {
        useServerHome(home);
        if (!child_.start(VASK_DEMO_SERVER_PROGRAM, {}))
            return;
        std::string text;
        child_.readLine(text);
        if (text.rfind("offset ", 0) == 0)
            offset_ = std::atoi(text.c_str() + 7);
        else
            std::printf("the demo server did not start: %s\n", text.c_str());
    }
    ~DemoServer()
    {
        if (child_.signal(SIGTERM))
            child_.awaitExit(5000);
    }
    pid_t pid() const { return child_.pid(); }
    int offset() const { return offset_; }

private:
    vasktest::ChildProgram child_;
    int offset_ = -1;
};

bool readInt(const char* device, const char* property, std::int32_t* value)
{
    DTYPE out{1, fInt32, 0, 0, 0, 0, "", value};
    return ExecLinkEx(device, property, &out, nullptr, vask::access::read, 1000) == 0;
}

// The reads take turns over 100 devices: each re-uses the connection-table entry that the
// last read of its device left. (Reads of ever new devices take a new entry each until the
// entries of finished calls are 2 s old and recycled: the table grows by 2 s worth of calls.)
std::string readDevice(int i)
{
    return "/TEST/TSTSRV/DEV" + std::to_string(i % 100);
}

bool readsPhase(const Lengths& lengths, pid_t server)
{
    std::int32_t value = 0;
    for (int i = 0; i < lengths.warmUpReads; ++i)
        if (!readInt(readDevice(i).c_str(), "ECHO", &value))
            return false;
    Watch watch(server);
    watch.baseline();
    for (int i = 0; i < lengths.reads; ++i) {
        if (!readInt(readDevice(i).c_str(), "ECHO", &value)) {
            std::printf("read %d failed\n", i);
            return false;
        }
        if (i % 1000 == 0)
            watch.sample();
    }
    const std::string phase = std::to_string(lengths.reads) + " synchronous reads of the engine test server";
    return watch.report(phase.c_str(), "engine test server");
}

// The first update of each subscription, which the phase waits for before closing it.
std::mutex updateMutex;
std::condition_variable updated;
int updatedLink = -1;

void noteUpdate(int linkId, int)
{
    std::lock_guard<std::mutex> lock(updateMutex);
    updatedLink = linkId;
    updated.notify_all();
}

// Opens a TIMER subscription of 1 s to device i, waits for its first update and closes it.
bool openAndClose(int i)
{
    static std::int32_t value = 0;
    static DTYPE out{1, fInt32, 0, 0, 0, 0, "", &value};
    // A device of its own: an identical link closed a moment before would be taken up again
    // and send its first update only after its interval.
    const std::string device = "/TEST/TSTSRV/DEV" + std::to_string(i);
    std::unique_lock<std::mutex> lock(updateMutex);
    updatedLink = -1;
    lock.unlock();
    const int link = AttachLink(device.c_str(), "ECHO", &out, nullptr, vask::access::read | vask::access::async,
                                1000, noteUpdate, vask::transfer::timer);
    if (link < 0) {
        std::printf("subscription %d: attach failed with %d\n", i, -link);
        return false;
    }
    lock.lock();
    const bool came = updated.wait_for(lock, std::chrono::seconds(3), [link] { return updatedLink == link; });
    lock.unlock();
    const int closed = CloseLink(link);
    if (!came || closed != 0)
        std::printf("subscription %d: %s, close %d\n", i, came ? "updated" : "no update in 3 s", closed);
    return came && closed == 0;
}

bool subscriptionsPhase(const Lengths& lengths, vasktest::ServerProgram& engine)
{
    for (int i = 0; i < lengths.warmUpSubscriptions; ++i)
        if (!openAndClose(i))
            return false;
    Watch watch(engine.pid());
    watch.baseline();
    for (int i = 0; i < lengths.subscriptions; ++i) {
        if (!openAndClose(lengths.warmUpSubscriptions + i))
            return false;
        if (i % 100 == 0)
            watch.sample();
    }
    // The cancels reach the server with the client's next passes.
    std::string contracts = engine.command("contracts");
    for (int i = 0; i < 50 && contracts != "0"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        contracts = engine.command("contracts");
    }
    const std::string phase =
        std::to_string(lengths.subscriptions) + " subscriptions opened and closed (live contracts left: " + contracts + ")";
    return watch.report(phase.c_str(), "engine test server");
}

// One pass of the cycles' load: the setpoint across the alarm limit and back, the alarm count
// and the counter's history of the last 30 s read.
// What the last pass found, to show that the cycles ran: the alarm count and the number of
// history points.
struct CyclesSeen {
    std::int32_t alarms = 0;
    std::uint32_t points = 0;
};

bool cyclesLoad(int pass, CyclesSeen* seen)
{
    double setpoint = pass % 2 == 0 ? alarmLimit + 50 : alarmLimit / 4;
    DTYPE in{1, fDouble, 0, 0, 0, 0, "", &setpoint};
    if (const int cc = ExecLinkEx("/DEMO/DEMOSRV/DEVICE", "SETPOINT", nullptr, &in, vask::access::write, 1000); cc != 0) {
        std::printf("write of SETPOINT: %d\n", cc);
        return false;
    }
    std::int32_t alarms[5] = {};
    DTYPE counts{5, fInt32, 0, 0, 0, 0, "", alarms};
    if (const int cc = ExecLinkEx("/DEMO/DEMOSRV/DEVICE", "NALARMS", &counts, nullptr, vask::access::read, 1000); cc != 0) {
        std::printf("read of NALARMS: %d\n", cc);
        return false;
    }
    // The last 30 s of the counter's history, as value and time pairs.
    static std::vector<double> history(2 * 400);
    std::fill(history.begin(), history.end(), 0.0);
    DTYPE points{static_cast<std::uint32_t>(history.size() / 2), fDblDbl, 0, 0, 0, 0, "", history.data()};
    const auto now = static_cast<std::int32_t>(std::time(nullptr));
    std::int32_t range[2] = {now - 30, now};
    DTYPE window{2, fInt32, 0, 0, 0, 0, "", range};
    const int cc = ExecLinkEx("/DEMO/DEMOSRV/DEVICE", "COUNTER.HIST", &points, &window, vask::access::read, 1000);
    if (cc != 0)
        std::printf("read of COUNTER.HIST: %d\n", cc);
    // The points the server filled in carry their time; the rest of the buffer stays zero.
    std::uint32_t filled = 0;
    while (filled < points.elemCount && history[2 * filled + 1] > 0)
        ++filled;
    *seen = {alarms[0], filled};
    return cc == 0;
}

bool cyclesPhase(const Lengths& lengths, pid_t server)
{
    constexpr auto pause = std::chrono::seconds(1);
    int pass = 0;
    CyclesSeen seen;
    for (const auto end = Clock::now() + lengths.warmUpCycles; Clock::now() < end; std::this_thread::sleep_for(pause))
        if (!cyclesLoad(pass++, &seen))
            return false;
    Watch watch(server);
    watch.baseline();
    for (const auto end = Clock::now() + lengths.cycles; Clock::now() < end; std::this_thread::sleep_for(pause)) {
        if (!cyclesLoad(pass++, &seen))
            return false;
        watch.sample();
    }
    const std::string phase = std::to_string(lengths.cycles.count() / 60) + " min " +
                              std::to_string(lengths.cycles.count() % 60) +
                              " s of the demo server's history and alarm cycles (last pass: " +
                              std::to_string(seen.alarms) + " alarms, " + std::to_string(seen.points) +
                              " history points of the last 30 s)";
    return watch.report(phase.c_str(), "demo server");
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the phases' lines as they come, also into a pipe
    Lengths lengths = standard;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            lengths = smoke;
        else if (std::strcmp(argv[i], "--hour") == 0)
            lengths = hour;
        else {
            std::printf("usage: %s [--smoke | --hour]\n", argv[0]);
            return 2;
        }
    }
    const std::filesystem::path root = makeRoot();
    if (root.empty())
        return 2;
    bool met = false;
    {
        useServerHome(root / "engine");
        vasktest::ServerProgram engine({"--name", "TSTFEC", "--property", "ECHO:1:515:3"});
        DemoServer demo(root / "demo");
        if (!engine.running() || engine.offset() < 0 || demo.offset() < 0) {
            std::printf("a server did not start (the demo server needs a private network namespace)\n");
        } else {
            useServerHome(root / "client");
            unsetenv("FEC_LOG");
            testfec::useFecHome(root / "client",
                                {{"TSTFEC", engine.offset(), {{"TSTSRV", "TEST", "TSTEQM"}}},
                                 {"DEMOFEC", demo.offset(), {{"DEMOSRV", "DEMO", "DEMEQM"}}}});
            SystemStartCycleTimer();
            const bool reads = readsPhase(lengths, engine.pid());
            const bool subscriptions = subscriptionsPhase(lengths, engine);
            const bool cycles = cyclesPhase(lengths, demo.pid());
            met = reads && subscriptions && cycles;
            SystemKillCycleTimer();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    std::printf("memory: %s\n", met ? "met" : "missed");
    return met ? 0 : 1;
}
