// The local history's cost of storing values: 100 double records read every 10 ms (10,000
// values a second), every point archived, the history cycle run on the library's clock seam
// over 10 simulated seconds, against the same points appended by write() to 100 plain files
// in the same run. Prints the processor time per stored value, the share of one core that
// 10,000 values a second take (target: at most 10 %), and the ratio to the plain writes; the
// median of 9 interleaved rounds. Exits with 1 when the target is missed.
//
//   build/bench/history_write_bench

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "median.h"
#include "../tests/vask/stepped_wall.h"
#include "vask/client_start.h"
#include "vask/hstlib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "vask/transport_hooks.h"

namespace {

constexpr int records = 100;
constexpr int stepMs = 10;
constexpr int passes = 10 * 1000 / stepMs;  // 10 simulated seconds
constexpr int rounds = 9;
constexpr double valuesPerSecond = records * 1000.0 / stepMs;
constexpr double targetShare = 0.10;

std::atomic<long long>& wallMs = linktest::SteppedWall::ms;

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double value = 0;

int module(const char*, const char*, DTYPE* out, DTYPE*, short)
{
    if (out != nullptr && out->data != nullptr && out->format == 512)
        *static_cast<double*>(out->data) = ++value;
    return 0;
}

std::string propertyName(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "VAL%03d", i);
    return name;
}

bool setUp(const std::filesystem::path& root)
{
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "log");
    std::filesystem::create_directories(root / "hist");
    setenv("FEC_HOME", (root / "home").c_str(), 1);
    setenv("FEC_LOG", (root / "log").c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    linktest::SteppedWall::install();
    wallMs = 1797163200000LL;  // 13 December 2026, 12:00 UTC: no midnight within the run
    thisCycleTime = wallMs / 1000.0;
    gSystemStartupTime = static_cast<std::uint32_t>(wallMs / 1000);
    if (InitSystemMutexSet() != 0)
        return false;
    SetRunAsServer();
    fixFecRepository();
    gSystemRunningStandAlone = -1;
    SetHistoryFilesRepository((root / "hist").c_str());
    if (RegisterEquipmentModule("BENCHSRV", "BENCHQ", 1, module, nullptr, nullptr, 0, nullptr) != 0)
        return false;
    getExportListItem("BENCHQ")->initialized = -1;
    for (int i = 0; i < records; ++i) {
        DTYPE out{};
        out.elemCount = 1;
        out.format = 512;
        DTYPE in{};
        in.format = 767;
        if (RegisterPropertyInformation("BENCHQ", propertyName(i).c_str(), &out, &in, 1, 0, 0, "value", -1, nullptr) < 0)
            return false;
        HistorySpec spec = defaultHSpec;
        spec.pollingRate = 20;
        spec.archiveRate = 20;
        spec.depthShort = 100;
        spec.tolerancePct = 0;  // every change is archived
        if (AppendHistoryInformation("BENCHQ", propertyName(i).c_str(), "#0", 1, 512, 101 + i, &spec) != 0)
            return false;
    }
    // Registration reads anything up to 19 as seconds: the 10 ms rates are set on the records.
    for (int i = 0; i < nHistoryRecords; ++i) {
        hstTbl[i].pollingRate = stepMs;
        hstTbl[i].archiveRate = stepMs - 1;  // every point of a 10 ms step passes the interval
    }
    minHistoryPollingRate = stepMs;
    return nHistoryRecords == records;
}

// Processor seconds of one round of the history cycle: 100 records, 1000 passes.
double historyRound()
{
    const double start = cpuSeconds();
    for (int pass = 0; pass < passes; ++pass) {
        wallMs += stepMs;
        thisCycleTime = wallMs / 1000.0;
        historyCycle(0);
    }
    return cpuSeconds() - start;
}

// The same points (24 bytes: stamp, stamps, value) appended by write() to 100 plain files.
double plainRound(const std::vector<int>& files)
{
    const double start = cpuSeconds();
    unsigned char point[24] = {};
    for (int pass = 0; pass < passes; ++pass) {
        const double stamp = (wallMs + pass * stepMs) / 1000.0;
        for (int i = 0; i < records; ++i) {
            const double v = ++value;
            std::memcpy(point, &stamp, 8);
            std::memcpy(point + 16, &v, 8);
            if (::write(files[i], point, sizeof point) != static_cast<ssize_t>(sizeof point))
                std::abort();
        }
    }
    return cpuSeconds() - start;
}

} // namespace

int main()
{
    char pattern[] = "/tmp/history_write_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 2;
    const std::filesystem::path root = pattern;
    if (!setUp(root)) {
        std::fprintf(stderr, "set-up failed\n");
        return 2;
    }
    std::vector<int> files;
    std::filesystem::create_directories(root / "plain");
    for (int i = 0; i < records; ++i)
        files.push_back(::open((root / "plain" / propertyName(i)).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                               0644));
    historyRound();  // the first pass prepares the records and writes the first points
    std::vector<double> history, plain, ratios;
    const double values = static_cast<double>(records) * passes;
    for (int round = 0; round < rounds; ++round) {
        const double h = historyRound();
        const double p = plainRound(files);
        history.push_back(h / values);
        plain.push_back(p / values);
        ratios.push_back(h / p);
    }
    long long points = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root / "hist"))
        if (entry.path().filename().string().rfind("ta", 0) == 0)
            points += static_cast<long long>(entry.file_size()) / 24;
    for (const int f : files)
        ::close(f);
    freeHstMemory();
    std::filesystem::remove_all(root);
    const double perValue = median(history);
    const double share = perValue * valuesPerSecond;
    std::printf("history cycle: %.2f us of processor time per stored value (spread %.2f .. %.2f)\n", perValue * 1e6,
                *std::min_element(history.begin(), history.end()) * 1e6,
                *std::max_element(history.begin(), history.end()) * 1e6);
    std::printf("plain write(): %.2f us per value\n", median(plain) * 1e6);
    std::printf("10,000 values/s take %.1f %% of one core (target <= %.0f %%)\n", share * 100, targetShare * 100);
    std::printf("ratio history / plain write: %.1f (spread %.1f .. %.1f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("points in the long-term files: %lld of %lld read\n", points,
                static_cast<long long>(values * (rounds + 1)));
    return share <= targetShare ? 0 : 1;
}
