// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// A module's threads rename, redirect, remove and name again its devices and grow its table,
// while other threads of the process and a peer (a client of this process, through the engine
// test server) look up by name the devices the module never touches: each is found, at its
// own number, every time, and nothing freed is read (the sanitizers watch the rest).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "serverdb/srvdbase_devregistry.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"

namespace {

constexpr const char* module = "NAMEQM";
constexpr short timeoutMs = 2000;
constexpr int READ = 1, INT32 = 515;
// Past 20 devices the names are found through the hash.
constexpr int kept = 24, devices = 40;
// The slots the module's threads change: a name moves between the first two, a device is
// redirected again and again in the third, one is named and removed in the fourth.
constexpr int moverA = kept, moverB = kept + 1, redirected = kept + 2, removed = kept + 3;

std::string keptName(int i)
{
    return "KEEP" + std::to_string(i);
}

// A name of prefix and a number that the hash puts in the bucket of another name: the changes
// of the module then meet the look-ups of the kept names in one bucket.
std::string nameBeside(const std::string& prefix, const std::string& other)
{
    for (int n = 0;; ++n) {
        const std::string name = prefix + std::to_string(n);
        if (vask::deviceBucket(name.c_str()) == vask::deviceBucket(other.c_str()))
            return name;
    }
}

const std::string mover = nameBeside("MOVER", keptName(0));
const std::string gone = nameBeside("GONE", keptName(1));
const std::string away = nameBeside("AWAY", keptName(2));

// SLOT answers the number under which the module finds the device it is called for.
int slots(const char* device, const char*, DTYPE* out, DTYPE*, short)
{
    if (out != nullptr && out->data != nullptr && out->format == INT32 && out->elemCount >= 1)
        *static_cast<std::int32_t*>(out->data) = GetDeviceNumber(module, device);
    return 0;
}

class DeviceNamesBesideTheModule : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", server.offset(),
                                        {{"TSTSRV", "TEST", "TSTEQM"}, {"NAMSRV", "TEST", module}}));
        ASSERT_EQ(initClient(), 0);
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        fixFecRepository();
        ASSERT_EQ(RegisterEquipmentModule("NAMSRV", module, devices, slots, nullptr, nullptr, 1000, nullptr), 0);
        for (int i = 0; i < kept; ++i)
            ASSERT_EQ(RegisterDeviceName(module, keptName(i).c_str(), i), 0);
        ASSERT_EQ(RegisterDeviceName(module, mover.c_str(), moverA), 0);
        ASSERT_EQ(RegisterDeviceName(module, away.c_str(), redirected), 0);
        ASSERT_EQ(RedirectDeviceName(module, away.c_str(), "/FAR/SRV/X"), 0);
        ASSERT_GE(RegisterProperty(module, "SLOT", 1, INT32, READ, "the device's number"), 0);
        getExportListItem(module)->initialized = -1;
        ASSERT_TRUE(server.start({{"ECHO", 1, INT32, 3}}));
    }
    void TearDown() override
    {
        server.stop();
        RuntimeDir::TearDown();
    }

    testsrv::TestServer server;
};

TEST_F(DeviceNamesBesideTheModule, KeptNamesAreFoundWhileTheModuleChangesItsTable)
{
    std::atomic<bool> changing{true};
    std::atomic<int> misses{0}, changes{0};
    std::string firstMiss;
    std::atomic<bool> missNoted{false};
    auto miss = [&](const std::string& what) {
        ++misses;
        if (!missNoted.exchange(true))
            firstMiss = what;
    };
    std::vector<std::thread> threads;
    // The module's threads.
    threads.emplace_back([&] {
        for (int round = 0; changing; ++round) {
            if (RegisterDeviceName(module, mover.c_str(), round % 2 == 0 ? moverB : moverA) != 0)
                miss("MOVER not moved");
            ++changes;
        }
    });
    threads.emplace_back([&] {
        for (int round = 0; changing; ++round) {
            const std::string target = "/FAR/SRV" + std::to_string(round % 7) + "/X";
            if (RedirectDeviceName(module, away.c_str(), target.c_str()) != 0)
                miss("AWAY not redirected");
            if (RegisterDeviceName(module, gone.c_str(), removed) != 0)
                miss("GONE not named");
            // The removal gives up (85) while the server's pass holds the kernel mutex.
            const int cc = RemoveDevice(module, gone.c_str());
            if (cc != 0 && cc != 85)
                miss("GONE not removed: " + std::to_string(cc));
            ++changes;
        }
    });
    threads.emplace_back([&] {
        for (int capacity = devices + 1; changing && capacity <= 32767; capacity += 61)
            if (SetSizeDeviceCapacity(module, capacity) != 0)
                miss("no growth to " + std::to_string(capacity));
    });
    // Readers of the process: a look-up by name, and the intake's property look-up of the
    // redirected device, which copies its target.
    threads.emplace_back([&] {
        for (int round = 0; changing; ++round) {
            const int i = round % kept;
            const int number = GetDeviceNumber(module, keptName(i).c_str());
            if (number != i)
                miss(keptName(i) + " found at " + std::to_string(number));
            // The moving name is always at one of its two slots.
            const int moved = GetDeviceNumber(module, mover.c_str());
            if (moved != moverA && moved != moverB)
                miss(mover + " found at " + std::to_string(moved));
            PropertyListStruct* entry = nullptr;
            const int cc = lookupPropertyName(getExportListItem(module), "SLOT", away.c_str(), &entry);
            if (cc != 121)
                miss("AWAY looked up with " + std::to_string(cc));
        }
    });
    // The peer: each kept device read through the server, which looks its name up, for two
    // seconds.
    int peerReads = 0, rounds = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (; rounds < 3 || (std::chrono::steady_clock::now() < until && rounds < 1000); ++rounds) {
        for (int i = 0; i < kept; ++i) {
            std::int32_t number = -1;
            DTYPE out{1, INT32, 0, 0, 0, 0, "", &number};
            const std::string device = "/TEST/NAMSRV/" + keptName(i);
            const int cc = ExecLinkEx(device.c_str(), "SLOT", &out, nullptr, READ, timeoutMs);
            if (cc != 0 || number != i)
                miss("peer read of " + keptName(i) + ": code " + std::to_string(cc) + ", number " +
                     std::to_string(number));
            ++peerReads;
        }
    }
    changing = false;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(misses.load(), 0) << firstMiss;
    EXPECT_EQ(peerReads, rounds * kept);
    EXPECT_GT(changes.load(), 0);
}

} // namespace
