#ifndef TESTS_VASK_ENGINE_MODULE_BESIDE_H
#define TESTS_VASK_ENGINE_MODULE_BESIDE_H

// A module of a test registered beside the engine test server's own (TestServer::registerAlso),
// with devices DEV0.. and two INT32 properties: VALUE, served in the server cycle, and OWN,
// run in a thread of its own; and this process's client of both modules, whose cycle runs as a
// client process's cycle thread runs it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "test_fec_home.h"
#include "test_server.h"
#include "vask/client_cycle.h"
#include "vask/client_start.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_startup.h"

namespace vasktest {

struct ModuleBeside {
    const char* exported;
    const char* module;
    int devices;
    EqmFcn equipment;
    BkgTaskFcn backgroundTask;
    int taskIntervalMs;
};

// The module being registered: its initialisation has no argument.
inline ModuleBeside moduleBeside{};
inline std::atomic<bool> moduleBesideProperties{false};

inline void initModuleBeside()
{
    constexpr int int32 = 515, readAccess = 1;
    const char* module = moduleBeside.module;
    for (int i = 0; i < moduleBeside.devices; ++i)
        RegisterDeviceName(module, ("DEV" + std::to_string(i)).c_str(), i);
    moduleBesideProperties =
        RegisterProperty(module, "VALUE", 1, int32, readAccess, "served in the cycle") >= 0 &&
        RegisterProperty(module, "OWN", 1, int32, readAccess, "served in a thread of its own") >= 0 &&
        SetCallPropertyInSeparateThread(module, "OWN", -1) == 0;
}

// A module registered after the engine initialised the others registers its devices and
// properties in its initialisation, which its registration runs before it marks the module
// initialised: its background task runs from its registration on, and starts its calls once
// the module is marked so.
inline bool registerModuleBeside(const ModuleBeside& m)
{
    moduleBeside = m;
    moduleBesideProperties = false;
    const bool late = EquipmentModulesInitialized != 0;
    if (RegisterEquipmentModule(m.exported, m.module, m.devices, m.equipment, late ? initModuleBeside : nullptr,
                                m.backgroundTask, m.taskIntervalMs, nullptr) != 0)
        return false;
    if (!late)
        initModuleBeside();
    ExportListItem* item = getExportListItem(m.module);
    if (!moduleBesideProperties || item == nullptr)
        return false;
    __atomic_store_n(&item->initialized, static_cast<std::int16_t>(-1), __ATOMIC_RELEASE);
    return true;
}

// This process's client of the test server's module and the one beside it; it starts before
// the server serves, as both set up the transport.
inline bool startClientOfModuleBeside(const std::filesystem::path& home, const testsrv::TestServer& server,
                                      const ModuleBeside& m)
{
    return testfec::useFecHome(home, "TSTFEC", server.offset(),
                               {{testsrv::exportName, "TEST", testsrv::moduleName}, {m.exported, "TEST", m.module}}) &&
           initClient() == 0;
}

class ClientCycleThread {
public:
    ~ClientCycleThread() { stop(); }
    void start()
    {
        cycling_ = true;
        thread_ = std::thread([this] {
            while (cycling_) {
                clientCycle();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stop()
    {
        cycling_ = false;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> cycling_{false};
    std::thread thread_;
};

} // namespace vasktest

#endif
