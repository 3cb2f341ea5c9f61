// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
// A module's property entries beside the threads that serve them: the intake and a module's
// local calls count calls while the module copies the entry, and a module registers
// properties while the server looks them up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_legality.h"

namespace {

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

constexpr int readAccess = 1;

class PropertyThreads : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(RegisterEquipmentModule("TSTSRV", "TSTEQM", 4, eqm, nullptr, nullptr, 1000, nullptr), 0);
        ASSERT_GE(RegisterProperty("TSTEQM", "TEMP", 1, 515, readAccess, "a temperature"), 0);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(RegisterDeviceName("TSTEQM", ("DEV" + std::to_string(i)).c_str(), i), 0);
        // As the engine marks it once its initialisation ran; no thread runs yet.
        getExportListItem("TSTEQM")->initialized = -1;
    }

    // A request's check as the intake (or a module's local call) makes it: it counts the call.
    static int check(const char* property)
    {
        char name[65] = "";
        std::snprintf(name, sizeof name, "%s", property);
        ExportListItem* module = nullptr;
        PropertyListStruct* entry = nullptr;
        char status[192] = "";
        return IsIllegalProperty("TSTEQM", name, "DEV1", nullptr, readAccess, &module, &entry, status);
    }
};

// Two threads count calls of one property (the intake, and a module's call to its own server)
// while a module's thread copies the entry: no call is lost, and each copy has a count between
// the ones before it and the calls made.
TEST_F(PropertyThreads, CallsCountedBesideACopyOfTheEntry)
{
    constexpr int calls = 20000;
    std::atomic<int> counting{2};
    std::atomic<int> backwards{0};
    std::thread copier([&] {
        std::int32_t last = 0;
        while (counting.load() > 0) {
            PropertyListStruct copy{};
            ASSERT_EQ(GetRegisteredPropertyListStruct("TSTEQM", "TEMP", &copy), 0);
            if (copy.numCalls < last || copy.numCalls > 2 * calls)
                ++backwards;
            last = copy.numCalls;
        }
    });
    const auto count = [&] {
        for (int i = 0; i < calls; ++i)
            ASSERT_EQ(check("TEMP"), 0);
        --counting;
    };
    std::thread intake(count);
    std::thread local(count);
    intake.join();
    local.join();
    copier.join();
    PropertyListStruct copy{};
    ASSERT_EQ(GetRegisteredPropertyListStruct("TSTEQM", "TEMP", &copy), 0);
    EXPECT_EQ(copy.numCalls, 2 * calls);
    EXPECT_EQ(backwards.load(), 0);
}

// A module registers properties while it is served (after its initialisation): the look-ups
// of another thread find each either not at all or whole, with the id it was given and its
// layout, and a request for it passes the check once it is found.
TEST_F(PropertyThreads, APropertyRegisteredWhileServedIsFoundOnlyWhole)
{
    constexpr int properties = 300;
    constexpr int firstId = 1000;
    std::atomic<bool> registering{true};
    std::atomic<int> halfMade{0}, found{0};
    std::thread server([&] {
        int next = 0;  // properties are registered in order: all below next are found
        while (next < properties) {
            const bool last = !registering.load();
            for (int i = next; i < properties; ++i) {
                const std::string name = "P" + std::to_string(i);
                const int id = GetPrpId("TSTEQM", name.c_str());
                if (id == -1)
                    break;
                PropertyListStruct copy{};
                if ((id >> 8) != firstId + i || GetRegisteredPropertyListStruct("TSTEQM", name.c_str(), &copy) != 0 ||
                    copy.sizeOut != 2 || copy.formatOut != 515 || copy.access != readAccess ||
                    check(name.c_str()) != 0)
                    ++halfMade;
                next = i + 1;
                ++found;
            }
            if (last && next < properties) {
                ADD_FAILURE() << "P" << next << " not found after its registration";
                return;
            }
        }
    });
    for (int i = 0; i < properties; ++i)
        ASSERT_EQ(RegisterPropertyEx("TSTEQM", ("P" + std::to_string(i)).c_str(), 2, 515, readAccess, "late", firstId + i),
                  firstId + i);
    registering = false;
    server.join();
    EXPECT_EQ(halfMade.load(), 0) << "of " << found.load() << " found";
}

} // namespace
