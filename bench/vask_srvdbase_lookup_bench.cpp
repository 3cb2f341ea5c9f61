// The server's per-request name lookups: a property by name (GetPropertyListStruct) and a
// device by name (GetDeviceNumber, 200 devices: the hash) of a module with 200 properties,
// each beside a case-folding std::unordered_map of the same names in the same run. The names
// are asked in another case than registered. Prints the two ratios.

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdlib>
#include <strings.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "ratio_reporter.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_mutex.h"

namespace {

// Both the size given to RegisterEquipmentModule and the count of names registered, so indexes run
// 0 to 199 on the server's side and in the maps alike.
constexpr int numNames = 200;
constexpr char module[] = "BNCEQM";

// FNV-1a over the upper-cased bytes; the product wraps in 64 bits. It must fold case just as
// FoldedEqual does, since names that compare equal have to hash equal or find misses them.
struct FoldedHash {
    std::size_t operator()(const std::string& name) const
    {
        std::size_t hash = 14695981039346656037ull;
        // The unsigned type keeps bytes above 127 from reaching toupper as negative values, which
        // it does not accept.
        for (unsigned char c : name)
            hash = (hash ^ static_cast<unsigned char>(std::toupper(c))) * 1099511628211ull;
        return hash;
    }
};

struct FoldedEqual {
    bool operator()(const std::string& a, const std::string& b) const
    {
        // Sizes are compared first because strncasecmp stops after a.size() characters: without
        // that, "property_1" would equal "PROPERTY_10".
        return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    }
};

using FoldedMap = std::unordered_map<std::string, int, FoldedHash, FoldedEqual>;

// Fills the handler argument of the registration; the benchmarks look names up and never call it
// themselves.
int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

struct Names {
    std::vector<std::string> properties, devices;  // as asked: lower case
    FoldedMap propertyMap, deviceMap;

    Names()
    {
        // A writable array, since mkdtemp puts the final name in place of the X's; setenv copies
        // it, so it may end with this block.
        char home[] = "/tmp/vask_lookup_bench_XXXXXX";
        if (mkdtemp(home) != nullptr) {
            setenv("FEC_HOME", home, 1);
            setenv("FEC_LOG", home, 1);
        }
        InitSystemMutexSet();
        RegisterEquipmentModule("BENCH", module, numNames, eqm, nullptr, nullptr, 0, nullptr);
        for (int i = 0; i < numNames; ++i) {
            const std::string property = "PROPERTY_" + std::to_string(i);
            const std::string device = "DEVICE.NAME." + std::to_string(i);
            RegisterProperty(module, property.c_str(), 4, 517, 1, "bench");
            // The device's number is its index in devices, which both device benchmarks check
            // their result against.
            RegisterDeviceName(module, device.c_str(), i);
            properties.push_back("property_" + std::to_string(i));
            devices.push_back("device.name." + std::to_string(i));
            propertyMap.emplace(property, i);
            deviceMap.emplace(device, i);
        }
    }
};

const Names& names()
{
    // Built on the first call and shared after that, so the names are registered once however
    // often the library reruns a benchmark. Each benchmark calls this before its loop, which keeps
    // the setup out of the timing.
    static const Names n;
    return n;
}

void BM_GetPropertyListStruct(benchmark::State& state)
{
    const Names& n = names();
    std::size_t i = 0;
    for (auto _ : state) {
        const PropertyListStruct* entry = GetPropertyListStruct(module, n.properties[i].c_str(), "*");
        if (entry == nullptr)
            state.SkipWithError("property not found");
        benchmark::DoNotOptimize(entry);
        // Steps through the names in turn, 199 being followed by 0, without a division in the
        // timed loop.
        i = i + 1 == n.properties.size() ? 0 : i + 1;
    }
}

void BM_PropertyFoldedMap(benchmark::State& state)
{
    const Names& n = names();
    std::size_t i = 0;
    for (auto _ : state) {
        // The key is already a std::string, so no temporary is built within the timing.
        auto found = n.propertyMap.find(n.properties[i]);
        if (found == n.propertyMap.end())
            state.SkipWithError("property not found");
        benchmark::DoNotOptimize(found);
        i = i + 1 == n.properties.size() ? 0 : i + 1;
    }
}

void BM_GetDeviceNumber(benchmark::State& state)
{
    const Names& n = names();
    std::size_t i = 0;
    for (auto _ : state) {
        const int number = GetDeviceNumber(module, n.devices[i].c_str());
        if (number != static_cast<int>(i))
            state.SkipWithError("device not found");
        benchmark::DoNotOptimize(number);
        i = i + 1 == n.devices.size() ? 0 : i + 1;
    }
}

void BM_DeviceFoldedMap(benchmark::State& state)
{
    const Names& n = names();
    std::size_t i = 0;
    for (auto _ : state) {
        auto found = n.deviceMap.find(n.devices[i]);
        // The end test comes first, as found->second may not be read from end().
        if (found == n.deviceMap.end() || found->second != static_cast<int>(i))
            state.SkipWithError("device not found");
        benchmark::DoNotOptimize(found);
        i = i + 1 == n.devices.size() ? 0 : i + 1;
    }
}

} // namespace

BENCHMARK(BM_GetPropertyListStruct);
BENCHMARK(BM_PropertyFoldedMap);
BENCHMARK(BM_GetDeviceNumber);
BENCHMARK(BM_DeviceFoldedMap);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter properties("BM_GetPropertyListStruct", "BM_PropertyFoldedMap",
                             "GetPropertyListStruct / case-folding unordered_map");
    // The filter is a regular expression naming this reporter's two benchmarks; a renamed
    // benchmark must be changed here and in the reporter's arguments too.
    benchmark::RunSpecifiedBenchmarks(&properties, "BM_GetPropertyListStruct|BM_PropertyFoldedMap");
    RatioReporter devices("BM_GetDeviceNumber", "BM_DeviceFoldedMap", "GetDeviceNumber / case-folding unordered_map");
    benchmark::RunSpecifiedBenchmarks(&devices, "BM_GetDeviceNumber|BM_DeviceFoldedMap");
    benchmark::Shutdown();
    return 0;
}
