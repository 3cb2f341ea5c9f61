// One alarm watch check over 10,000 watched values, 1 % of them violating: 100 entries of
// 100 CHANNEL elements each on a module of 10,000 devices, its alarms standing (the steady
// state of a survey); for comparison also 10,000 entries of one element. Beside each, in the
// same run, the raw work: the same module reads called directly and a plain limit loop over
// their values. Prints the times and the ratio of the first form; its target is a check under
// 5 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serverdb/srvdbase_neighbours.h"
#include "ratio_reporter.h"
#include "vask/almlib.h"
#include "vask/almlib_watch.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

constexpr char module[] = "BWAEQM";
constexpr int devices = 10000;
constexpr float high = 100, highWarn = 90;

// The first element of every hundred stands above the limit: 100 of 10,000.
int eqm(const char* device, const char*, DTYPE* out, DTYPE*, short)
{
    const int first = std::atoi(device + 1);
    auto* values = static_cast<float*>(out->data);
    for (std::uint32_t i = 0; i < out->elemCount; ++i)
        values[i] = (first + static_cast<int>(i)) % 100 == 0 ? 120.0f : 50.0f;
    return 0;
}

// The module, and its watch table in the form asked for: entries of `elements` values each.
struct Server {
    int elements = 0;
    std::vector<std::string> firstDevices;

    Server()
    {
        char home[] = "/tmp/vask_watch_bench_XXXXXX";
        if (mkdtemp(home) != nullptr) {
            setenv("FEC_HOME", home, 1);
            setenv("FEC_LOG", home, 1);
        }
        InitSystemMutexSet();
        SetRunAsServer();
        RegisterEquipmentModule("BWATCH", module, devices, eqm, nullptr, nullptr, 0, nullptr);
        for (int i = 0; i < devices; ++i)
            RegisterDeviceName(module, ("D" + std::to_string(i)).c_str(), i);
        tmpWorkAreaSize = 65536;
        tmpWorkArea = std::calloc(1, tmpWorkAreaSize);
        initAlarmServer();
    }

    void watch(int perEntry)
    {
        if (perEntry == elements)
            return;
        elements = perEntry;
        RemoveAllAlarms(module);
        freeAlmMemory();
        firstDevices.clear();
        AlarmWatchThresholds t{};
        t.hiThreshold = high;
        t.hiwarnThreshold = highWarn;
        t.loThreshold = -1e30f;
        t.lowarnThreshold = -1e30f;
        for (int e = 0; e < devices / perEntry; ++e) {
            firstDevices.push_back("D" + std::to_string(e * perEntry));
            AppendAlarmWatchTable(module, "VALUE", firstDevices.back().c_str(), perEntry, 517, 16, 8, 0, &t);
        }
        checkAlarmsInWatchTable();
    }
};

Server& server()
{
    static Server s;
    return s;
}

void BM_WatchCheck(benchmark::State& state)
{
    server().watch(static_cast<int>(state.range(0)));
    for (auto _ : state)
        checkAlarmsInWatchTable();
    const ExportListItem* item = getExportListItem(module);
    if (item == nullptr || item->nAlarms != devices / 100)
        state.SkipWithError("the violations did not raise one alarm each");
}

void BM_RawReadsAndLimits(benchmark::State& state)
{
    Server& s = server();
    s.watch(static_cast<int>(state.range(0)));
    std::vector<float> values(s.elements);
    for (auto _ : state) {
        int violations = 0;
        for (const std::string& first : s.firstDevices) {
            DTYPE out{};
            out.elemCount = static_cast<std::uint32_t>(s.elements);
            out.format = 517;
            out.data = values.data();
            eqm(first.c_str(), "VALUE", &out, nullptr, 1);
            for (float v : values)
                violations += v > highWarn || v < -1e30f;
        }
        benchmark::DoNotOptimize(violations);
    }
}

} // namespace

BENCHMARK(BM_WatchCheck)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReadsAndLimits)->Arg(100)->Arg(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter ratio("BM_WatchCheck/100", "BM_RawReadsAndLimits/100",
                        "watch check of 10,000 values (1 % violating) / raw reads and limit loop");
    benchmark::RunSpecifiedBenchmarks(&ratio);
    benchmark::Shutdown();
    return 0;
}
