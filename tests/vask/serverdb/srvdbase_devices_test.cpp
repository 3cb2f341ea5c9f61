#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serverdb/srvdbase_devregistry.h"
#include "serverdb/srvdbase_exports_load.h"
#include "serverdb/srvdbase_text.h"
#include "srvdbase_test_support.h"
#include "vask/almlib.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_manifests.h"
#include "vask/srvdbase_properties.h"
#include "engine/srvquery_props_internal.h"
#include "vask/srvdbase_access.h"
#include "vask/syslib_mutex.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DEVICES_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DEVICES_TEST_SANITIZED 1
#endif
#endif
#ifdef DEVICES_TEST_SANITIZED
// The sanitizer owns malloc; gcc installs no header that declares its count.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The bytes the process has allocated and not freed.
std::size_t allocatedBytes()
{
#ifdef DEVICES_TEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

std::string slotName(const char* module, int number)
{
    const char* name = getExportListItem(module)->deviceTable[number].name;
    return std::string(name, strnlen(name, 64));
}

class DeviceRegistry : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        vask::setText(gDeviceContext, "HOME");
    }

    // A module of count devices named <prefix>0 ...
    static void namedModule(const char* localName, int count, const char* prefix = "DEV")
    {
        ASSERT_EQ(RegisterEquipmentModule(localName, localName, count, eqm, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(RegisterDeviceName(localName, (prefix + std::to_string(i)).c_str(), i), 0);
    }
};

TEST_F(DeviceRegistry, NumbersGivenWithAHash)
{
    namedModule("NUMEQM", 4);
    struct Case {
        const char* device;
        int limit;
        int result;
    };
    const Case cases[] = {
        {"#5", 0, 5},   {"#2", -1, 2},   {"#5", -1, -35}, {"#4", -1, -35}, {"#3", 4, 3},
        {"#-3", 0, -35}, {"#-3", -1, -35}, {"#99999999999", 0, -35}, {"dev2", 0, 2}, {"DEV9", 0, -32},
        {"", 0, -20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " limit " + std::to_string(c.limit));
        EXPECT_EQ(GetValidDeviceNumber("NUMEQM", c.device, nullptr, c.limit), c.result);
    }
    EXPECT_EQ(GetDeviceNumber("NUMEQM", nullptr), -20);
    EXPECT_EQ(GetDeviceNumber("NOEQM", "DEV1"), -86);
    ExportListItem* item = getExportListItem("NUMEQM");
    EqmDeviceEntry* table = item->deviceTable;
    item->deviceTable = nullptr;
    EXPECT_EQ(GetDeviceNumber("NUMEQM", "#5"), 5);
    EXPECT_EQ(GetDeviceNumber("NUMEQM", "DEV1"), -160);
    item->deviceTable = table;
}

TEST_F(DeviceRegistry, NumbersBeyondTheDevicesReachNoSlot)
{
    namedModule("NUMEQM", 4);
    ASSERT_EQ(RegisterProperty("NUMEQM", "AMPL", 4, 517, 1, "amplitude"), 0);
    ASSERT_EQ(RedirectDeviceName("NUMEQM", "DEV1", "/FAR/SRV/X"), 0);
    PropertyListStruct* entry = nullptr;
    ExportListItem* item = getExportListItem("NUMEQM");
    EXPECT_EQ(lookupPropertyName(item, "AMPL", "#99", &entry), 0);
    EXPECT_EQ(lookupPropertyName(item, "AMPL", "#1", &entry), 121);
    EXPECT_EQ(SetDeviceMask("NUMEQM", "#99", 1), 32);
    EXPECT_EQ(SetDeviceMask("NUMEQM", "#-1", 1), 32);
    EXPECT_EQ(RemoveDevice("NUMEQM", "#4"), 37);
}

TEST_F(DeviceRegistry, MoreThanTwentyDevicesAreFoundThroughTheHash)
{
    namedModule("SCNEQM", 20);
    namedModule("HSHEQM", 21);
    EXPECT_EQ(getExportListItem("SCNEQM")->deviceHash, nullptr);
    ASSERT_NE(getExportListItem("HSHEQM")->deviceHash, nullptr);
    for (int i = 0; i < 21; ++i) {
        const std::string lower = "dev" + std::to_string(i);
        if (i < 20) {
            EXPECT_EQ(GetDeviceNumber("SCNEQM", lower.c_str()), i);
        }
        EXPECT_EQ(GetDeviceNumber("HSHEQM", lower.c_str()), i);
    }
    // Above 20 devices only the hash is asked.
    freeEqpDevicesHashTable(getExportListItem("HSHEQM"));
    EXPECT_EQ(GetDeviceNumber("HSHEQM", "DEV7"), -32);
    makeEqpDevicesHashTable(getExportListItem("HSHEQM"));
    EXPECT_EQ(GetDeviceNumber("HSHEQM", "DEV7"), 7);
    EXPECT_EQ(GetDeviceNumber("HSHEQM", "DEV21"), -32);
}

TEST_F(DeviceRegistry, ANameRegisteredElsewhereMovesAndLeavesItsNumber)
{
    for (int count : {4, 24}) {
        const std::string module = "MOV" + std::to_string(count);
        SCOPED_TRACE(module);
        namedModule(module.c_str(), count);
        ASSERT_EQ(RegisterDeviceName(module.c_str(), "BPM1", 1), 0);
        ASSERT_EQ(RegisterDeviceName(module.c_str(), "BPM1", 3), 0);
        EXPECT_EQ(slotName(module.c_str(), 1), "#1");
        EXPECT_EQ(slotName(module.c_str(), 3), "BPM1");
        EXPECT_EQ(GetDeviceNumber(module.c_str(), "bpm1"), 3);
        EXPECT_EQ(GetDeviceNumber(module.c_str(), "DEV3"), -32);
        getExportListItem(module.c_str())->deviceTable[3].reserved = -1;
        ASSERT_EQ(RegisterDeviceName(module.c_str(), "BPM1", 3), 0);
        EXPECT_EQ(getExportListItem(module.c_str())->deviceTable[3].reserved, 0);
        EXPECT_EQ(GetDeviceNumber(module.c_str(), "BPM1"), 3);
    }
}

TEST_F(DeviceRegistry, RegistrationChecksItsArguments)
{
    namedModule("ARGEQM", 4);
    EXPECT_EQ(RegisterDeviceName("NOEQM", "X", 0), 86);
    EXPECT_EQ(RegisterDeviceName(nullptr, "X", 0), 86);
    EXPECT_EQ(RegisterDeviceName("ARGEQM", nullptr, 0), 20);
    for (const char* bad : {"A\"B", "A[B", "A^B", "A*B", "A&B", "A]B"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(RegisterDeviceName("ARGEQM", bad, 0), 141);
    }
    EXPECT_EQ(RegisterDeviceName("ARGEQM", "X", -1), 37);
    EXPECT_EQ(RegisterDeviceName("ARGEQM", "X", 4), 37);
    const std::string longName(70, 'L');
    ASSERT_EQ(RegisterDeviceName("ARGEQM", longName.c_str(), 2), 0);
    EXPECT_TRUE(logged("device name " + longName + " truncated to 64 characters"));
    EXPECT_EQ(GetDeviceName("ARGEQM", 2), std::string(64, 'L'));
    EXPECT_EQ(GetDeviceNumber("ARGEQM", std::string(64, 'L').c_str()), 2);
}

TEST_F(DeviceRegistry, ARemovedDeviceKeepsItsSlotAsReserved)
{
    namedModule("RMVEQM", 24);
    DevicePropertyList* shared = static_cast<DevicePropertyList*>(std::calloc(1, sizeof(DevicePropertyList)));
    ExportListItem* item = getExportListItem("RMVEQM");
    item->deviceTable[3].propertyList = shared;
    item->deviceTable[5].propertyList = shared;
    ASSERT_EQ(SetDeviceDescription("RMVEQM", "DEV3", "third"), 0);
    const int capacity = GetSizeDeviceCapacity("RMVEQM");
    ASSERT_EQ(GetNumberRegisteredDevices("RMVEQM"), 24);

    EXPECT_EQ(RemoveDevice("RMVEQM", "dev3"), 0);
    EXPECT_EQ(slotName("RMVEQM", 3), "reserved#3");
    EXPECT_NE(item->deviceTable[3].reserved, 0);
    EXPECT_EQ(item->deviceTable[3].number, 3);
    EXPECT_EQ(item->deviceTable[3].description, nullptr);
    EXPECT_EQ(item->deviceTable[3].propertyList, nullptr);
    EXPECT_EQ(item->deviceTable[5].propertyList, shared);  // still used by DEV5
    EXPECT_EQ(GetNumberRegisteredDevices("RMVEQM"), 23);
    EXPECT_EQ(GetSizeDeviceCapacity("RMVEQM"), capacity);
    EXPECT_EQ(GetDeviceNumber("RMVEQM", "DEV3"), -32);

    EXPECT_EQ(RemoveDevice("RMVEQM", "DEV3"), 37);
    EXPECT_EQ(RemoveDevice("NOEQM", "DEV3"), 86);
    EXPECT_EQ(RemoveDevice("RMVEQM", "DEV5"), 0);  // the last user frees the shared list
    ASSERT_EQ(RegisterDeviceName("RMVEQM", "NEW3", 3), 0);
    EXPECT_EQ(item->deviceTable[3].reserved, 0);
    EXPECT_EQ(GetDeviceNumber("RMVEQM", "NEW3"), 3);
    EXPECT_EQ(GetNumberRegisteredDevices("RMVEQM"), 23);
    EXPECT_EQ(GetNumberRegisteredDevices("NOEQM"), -20);
}

// A removed device's slot answers to no name, in a module looked up by scan (up to 20 devices)
// as in one looked up through the hash, until a name is registered for it again.
TEST_F(DeviceRegistry, ARemovedDevicesSlotAnswersToNoNameWhateverTheModulesSize)
{
    struct Case {
        const char* device;
        int number;        // GetDeviceNumber
        int description;   // SetDeviceDescription (a number given reaches the slot, as any in range)
    };
    const Case removed[] = {
        {"DEV3", -32, 32}, {"reserved#3", -32, 32}, {"RESERVED#3", -32, 32}, {"#3", 3, 0}, {"DEV2", 2, 0},
    };
    const Case renamed[] = {
        {"NEW3", 3, 0}, {"reserved#3", -32, 32}, {"DEV3", -32, 32},
    };
    for (int count : {4, 20, 21, 24}) {
        const std::string module = "RSV" + std::to_string(count);
        const char* name = module.c_str();
        SCOPED_TRACE(module);
        namedModule(name, count);
        ASSERT_EQ(RemoveDevice(name, "DEV3"), 0);
        ASSERT_EQ(slotName(name, 3), "reserved#3");
        for (const Case& c : removed) {
            SCOPED_TRACE(c.device);
            EXPECT_EQ(GetDeviceNumber(name, c.device), c.number);
            EXPECT_EQ(SetDeviceDescription(name, c.device, "text"), c.description);
        }
        EXPECT_EQ(RemoveDevice(name, "reserved#3"), 37);
        EXPECT_EQ(GetNumberRegisteredDevices(name), count - 1);

        // A name registered for the slot names it again, "reserved#3" as well as any.
        ASSERT_EQ(RegisterDeviceName(name, "NEW3", 3), 0);
        for (const Case& c : renamed) {
            SCOPED_TRACE(c.device);
            EXPECT_EQ(GetDeviceNumber(name, c.device), c.number);
        }
        EXPECT_EQ(GetNumberRegisteredDevices(name), count);
        ASSERT_EQ(RemoveDevice(name, "NEW3"), 0);
        ASSERT_EQ(RegisterDeviceName(name, "reserved#3", 3), 0);
        EXPECT_EQ(GetDeviceNumber(name, "reserved#3"), 3);
        EXPECT_EQ(getExportListItem(name)->deviceTable[3].reserved, 0);
        EXPECT_EQ(GetNumberRegisteredDevices(name), count);
    }
}

TEST_F(DeviceRegistry, GrowingTheCapacityKeepsEveryName)
{
    namedModule("CAPEQM", 20);
    EXPECT_EQ(SetSizeDeviceCapacity("CAPEQM", 20), 135);
    EXPECT_EQ(SetSizeDeviceCapacity("CAPEQM", 0), 20);
    EXPECT_EQ(SetSizeDeviceCapacity("NOEQM", 30), 20);
    EXPECT_EQ(SetSizeDeviceCapacity("CAPEQM", 40000), 37);
    EXPECT_TRUE(logged("could not increase device capacity: "));
    ASSERT_EQ(SetDeviceLocation("CAPEQM", "DEV4", "hall"), 0);
    ASSERT_EQ(getExportListItem("CAPEQM")->deviceHash, nullptr);

    ASSERT_EQ(SetSizeDeviceCapacity("CAPEQM", 30), 0);
    const ExportListItem* item = getExportListItem("CAPEQM");
    EXPECT_EQ(GetSizeDeviceCapacity("CAPEQM"), 30);
    EXPECT_NE(item->deviceHash, nullptr);
    EXPECT_EQ(item->numDevices, 20);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(item->deviceTable[i].number, i);
        EXPECT_EQ(item->deviceTable[i].name, item->deviceTable[0].name + 64 * i);
    }
    EXPECT_STREQ(GetDeviceLocation("CAPEQM", 4), "hall");
    for (int i = 20; i < 30; ++i)
        ASSERT_EQ(RegisterDeviceName("CAPEQM", ("DEV" + std::to_string(i)).c_str(), i), 0);
    ASSERT_EQ(AssignNumDevices("CAPEQM", 29), 0);
    for (int i = 0; i < 29; ++i)
        EXPECT_EQ(GetDeviceNumber("CAPEQM", ("DEV" + std::to_string(i)).c_str()), i);
}

// A table grown one device at a time is replaced a few times only: a growth makes room for
// twice the old capacity, and the growths within it keep the table (a replaced table stays
// until the module goes, for the module's threads that may still read it).
TEST_F(DeviceRegistry, GrowingOneDeviceAtATimeReplacesTheTableAFewTimesOnly)
{
    namedModule("ONEEQM", 20);
    ASSERT_EQ(SetDeviceDescription("ONEEQM", "DEV7", "kept"), 0);
    const ExportListItem* item = getExportListItem("ONEEQM");
    int replacements = 0;
    const EqmDeviceEntry* table = item->deviceTable;
    for (int capacity = 21; capacity <= 1000; ++capacity) {
        ASSERT_EQ(SetSizeDeviceCapacity("ONEEQM", capacity), 0);
        if (item->deviceTable != table) {
            ++replacements;
            table = item->deviceTable;
        }
        ASSERT_EQ(GetSizeDeviceCapacity("ONEEQM"), capacity);
        // The newest slot is empty, numbered and named in the table's block.
        const EqmDeviceEntry& newest = item->deviceTable[capacity - 1];
        ASSERT_EQ(newest.number, capacity - 1);
        ASSERT_EQ(newest.name, item->deviceTable[0].name + 64 * (capacity - 1));
        ASSERT_EQ(newest.name[0], '\0');
        ASSERT_EQ(newest.description, nullptr);
    }
    EXPECT_EQ(replacements, 6);  // room for 40, 80, 160, 320, 640 and 1,280
    EXPECT_STREQ(GetDeviceDescription("ONEEQM", 7), "kept");
    for (int i = 20; i < 1000; ++i)
        ASSERT_EQ(RegisterDeviceName("ONEEQM", ("DEV" + std::to_string(i)).c_str(), i), 0);
    ASSERT_EQ(AssignNumDevices("ONEEQM", 999), 0);
    for (int i : {0, 7, 20, 998})
        EXPECT_EQ(GetDeviceNumber("ONEEQM", ("DEV" + std::to_string(i)).c_str()), i);
}

TEST_F(DeviceRegistry, SettersAndTheirFallbacks)
{
    namedModule("SETEQM", 4);
    std::snprintf(gFecInfo.location, sizeof gFecInfo.location, "site hall");
    EXPECT_STREQ(GetDeviceDescription("SETEQM", 2), "SETEQM device 2");
    EXPECT_STREQ(GetDeviceDescription("SETEQM", 4), "no such device");
    EXPECT_STREQ(GetDeviceDescription("NOEQM", 0), "no such device");
    EXPECT_STREQ(GetDeviceLocation("SETEQM", 2), "site hall");
    EXPECT_STREQ(GetDeviceName("SETEQM", 7), "DEVICE 7");
    EXPECT_STREQ(GetDeviceName("SETEQM", 1), "DEV1");

    const std::string longText(80, 'd');
    EXPECT_EQ(SetDeviceDescription("SETEQM", "DEV2", longText.c_str()), 0);
    EXPECT_EQ(GetDeviceDescription("SETEQM", 2), std::string(64, 'd'));
    EXPECT_EQ(RegisterDeviceDescription("SETEQM", "DEV2", "short"), 0);
    EXPECT_STREQ(GetDeviceDescription("SETEQM", 2), "short");
    EXPECT_EQ(SetDeviceDescription("SETEQM", "DEV2", nullptr), 20);
    EXPECT_EQ(SetDeviceDescription("SETEQM", nullptr, "x"), 20);
    EXPECT_EQ(SetDeviceDescription("SETEQM", "DEV9", "x"), 32);
    EXPECT_EQ(SetDeviceDescription("NOEQM", "DEV2", "x"), 86);

    EXPECT_EQ(SetDeviceOfflineStatus("SETEQM", "DEV1", 1), 0);
    EXPECT_EQ(GetDeviceOfflineStatus("SETEQM", 1), deviceOffline);
    EXPECT_EQ(SetDeviceMask("SETEQM", "DEV1", 1), 0);
    EXPECT_EQ(GetDeviceOfflineStatus("SETEQM", 1), 0u);
    EXPECT_EQ(GetDeviceMask("SETEQM", 1), 1u);
    EXPECT_EQ(SetDeviceZPosition("SETEQM", "DEV1", 2.5f), 0);
    EXPECT_EQ(GetDeviceZPosition("SETEQM", 1), 2.5f);
    EXPECT_EQ(GetDeviceZPosition("SETEQM", 9), 0.0f);
    EXPECT_EQ(SetDeviceRegion("SETEQM", "DEV1", "NOWHERE"), 0);
    EXPECT_EQ(getExportListItem("SETEQM")->deviceTable[1].region, 255);
    EXPECT_STREQ(GetExportedName("SETEQM"), "SETEQM");
    EXPECT_EQ(GetExportedName("NOEQM"), nullptr);
    EXPECT_EQ(GetExportedDeviceList("SETEQM"), getExportListItem("SETEQM")->deviceTable[0].name);
    EXPECT_EQ(getFirstDevice("SETEQM", nullptr), GetExportedDeviceList("SETEQM"));
}

using PropertyNames = std::vector<std::array<char, 64>>;

// The twenty names of a device's own property list.
PropertyNames twentyNames()
{
    PropertyNames names(20);
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i].fill('\0');
        std::snprintf(names[i].data(), names[i].size(), "PROP%zu", i);
    }
    return names;
}

const char (*namesOf(const PropertyNames& names))[64]
{
    return reinterpret_cast<const char(*)[64]>(names.data());
}

// A device named with its lists (a property list, an access list, a group membership), then
// removed: 0, or the first call's code.
int nameWithListsAndRemove(const char* module, const char* device, int number, const PropertyNames& names)
{
    static const char users[2][16] = {"OPER1", "OPER2"};
    const int codes[] = {RegisterDeviceName(module, device, number),
                         AssignPropertyList(module, device, "TWENTY", static_cast<int>(names.size()), namesOf(names)),
                         AssignDeviceAccessList(module, device, users, 2),
                         RegisterMultiChannelGroupDevice(module, "GROUP", device, 0, 2),
                         RemoveDevice(module, device)};
    for (const int cc : codes)
        if (cc != 0)
            return cc;
    return 0;
}

// A module names a device, gives it its lists and removes it, again and again: what each
// removal takes out is freed, so the process does not grow with the rounds (it kept some
// 1.4 kB a round, 2.8 MB here, when the removal kept them until the module went).
TEST_F(DeviceRegistry, RemovalsFreeWhatTheyTakeOut)
{
    constexpr int warmUp = 100, rounds = 2000;
    namedModule("LSTEQM", 4);
    const PropertyNames names = twentyNames();
    for (int round = 0; round < warmUp; ++round)
        ASSERT_EQ(nameWithListsAndRemove("LSTEQM", "GONE", 3, names), 0);
    const std::size_t before = allocatedBytes();
    for (int round = 0; round < rounds; ++round)
        ASSERT_EQ(nameWithListsAndRemove("LSTEQM", "GONE", 3, names), 0);
    const std::size_t after = allocatedBytes();
    EXPECT_LT(after, before + 64 * 1024) << "grew by " << after - before << " bytes in " << rounds << " rounds";
    // Named again, the device takes a list of that name anew.
    ASSERT_EQ(RegisterDeviceName("LSTEQM", "BACK", 3), 0);
    EXPECT_EQ(hasDevicePropertyList("LSTEQM", "BACK"), 0);
    ASSERT_EQ(AssignPropertyList("LSTEQM", "BACK", "TWENTY", 20, namesOf(names)), 0);
    EXPECT_EQ(hasDevicePropertyList("LSTEQM", "BACK"), -1);
}

using DeviceTextThreads = DeviceRegistry;

// A module's thread names a device, gives it its lists and removes it, while other threads
// read those lists (a request's property list, its access check, the group's members, the
// console's user listing): a reader copies or reads a list under the lock its removal frees
// it under, so nothing freed is read (the sanitizers watch).
TEST_F(DeviceTextThreads, RemovalsFreeTheListsBesideTheirReaders)
{
    constexpr int rounds = 400;
    namedModule("RDREQM", 4);
    ExportListItem* item = getExportListItem("RDREQM");
    const PropertyNames names = twentyNames();
    std::atomic<bool> removing{true};
    std::atomic<int> failures{0}, listsRead{0};
    std::thread module([&] {
        // Until the property lists' reader met the list a few times (its thread may start late).
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int round = 0; round < rounds || (listsRead.load() < 10 && std::chrono::steady_clock::now() < bound);
             ++round)
            if (nameWithListsAndRemove("RDREQM", "GONE", 3, names) != 0)
                ++failures;
        removing = false;
    });
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        while (removing) {
            const vask::props::OwnPropertyNames own = vask::props::devicePropertyList(item, "GONE");
            if (!own.empty() && (own.size() != 20 || std::strcmp(own[19].data(), "PROP19") != 0))
                ++failures;
            listsRead += own.empty() ? 0 : 1;
        }
    });
    readers.emplace_back([&] {
        ClnTblEntry client{};
        std::memcpy(client.username, "OPER1", 5);
        while (removing) {
            isAllowedDeviceAccess("RDREQM", "GONE", &client);
            char members[4][64];
            int count = 4;
            GetGroupDeviceMembers("RDREQM", "GROUP", members, &count);
            hasDevicePropertyList("RDREQM", "GONE");
        }
    });
    testing::internal::CaptureStdout();  // the listing's lines
    readers.emplace_back([&] {
        while (removing)
            dumpRegisteredUsers("RDREQM");
    });
    module.join();
    for (std::thread& reader : readers)
        reader.join();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(listsRead.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}

// The console's listing of the networks reads a module's access flags while a module thread
// gives its devices access lists, which set them (a race that ThreadSanitizer reports).
TEST_F(DeviceTextThreads, TheNetworksListingBesideDeviceAccessLists)
{
    constexpr int rounds = 2000;
    namedModule("DMPEQM", 2);
    static const char users[1][16] = {"OPER1"};
    std::atomic<bool> assigning{true};
    std::atomic<int> failures{0}, dumps{0};
    std::thread console([&] {
        while (assigning || dumps.load() == 0) {
            if (dumpIPNets() != 0)
                ++failures;
            ++dumps;
        }
    });
    for (int round = 0; round < rounds; ++round)
        if (AssignDeviceAccessList("DMPEQM", ("DEV" + std::to_string(round % 2)).c_str(), users, 1) != 0)
            ++failures;
    assigning = false;
    console.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(dumps.load(), 0);
}

TEST_F(DeviceTextThreads, GetterTextsArePerThread)
{
    namedModule("THREQM", 2, "NAME");
    const char* mine = GetDeviceName("THREQM", 0);
    std::string theirs;
    std::thread other([&theirs] {
        const char* text = GetDeviceName("THREQM", 1);
        for (int i = 0; i < 1000; ++i)
            GetDeviceDescription("THREQM", i % 2);
        theirs = GetDeviceName("THREQM", 1);
        EXPECT_STREQ(text, "NAME1");
    });
    for (int i = 0; i < 1000; ++i)
        GetDeviceDescription("THREQM", i % 2);
    other.join();
    EXPECT_STREQ(mine, "NAME0");
    EXPECT_EQ(theirs, "NAME1");
}

// A module's own thread sets its devices' texts and offline flag, and reads them back, while
// the cycle writes the device manifest from them: every text either side reads is one whole
// text that was set, and the offline flag one that was set.
TEST_F(DeviceTextThreads, AModuleThreadsSettersBesideTheManifestWriter)
{
    namedModule("MFTEQM", 2);
    const std::string texts[] = {std::string(64, 'a'), std::string(64, 'b')};
    const auto isWhole = [&texts](const std::string& text) {
        return text.empty() || text == texts[0] || text == texts[1];
    };
    constexpr int settings = 400, manifests = 40;
    std::thread module([&] {
        for (int i = 0; i < settings; ++i) {
            const char* text = texts[i % 2].c_str();
            EXPECT_EQ(SetDeviceDescription("MFTEQM", "DEV1", text), 0);
            EXPECT_EQ(SetDeviceLocation("MFTEQM", "DEV1", text), 0);
            EXPECT_EQ(SetDeviceOfflineStatus("MFTEQM", "DEV1", i % 2), 0);
            const std::string description = GetDeviceDescription("MFTEQM", 1);
            EXPECT_TRUE(isWhole(description)) << description;
            EXPECT_EQ(GetDeviceMask("MFTEQM", 1) & ~deviceOffline, 0u);
        }
    });
    for (int i = 0; i < manifests; ++i) {
        ASSERT_EQ(dumpDevicesManifest("MFTEQM", 0), 0);
        DeviceManifestRecord* rows = nullptr;
        int count = 0;
        ASSERT_EQ(GetDevicesFromManifest("MFTEQM", nullptr, &rows, &count), 0);
        ASSERT_EQ(count, 2);
        const DeviceManifestRecord& row = rows[1];
        const std::string description(row.description, strnlen(row.description, 64));
        const std::string location(row.location, strnlen(row.location, 64));
        const std::uint32_t mask = static_cast<std::uint32_t>(row.mask);
        std::free(rows);
        EXPECT_TRUE(isWhole(description)) << description;
        EXPECT_TRUE(isWhole(location)) << location;
        EXPECT_TRUE(mask == 0 || mask == deviceOffline) << mask;
    }
    module.join();
}

// A module grows its device table (a larger capacity) while its thread sets and reads its
// devices' texts and flags: no thread reads a table the growth freed, and no setting made
// beside the growth is lost with the old table.
TEST_F(DeviceTextThreads, AModuleGrowsItsTableBesideItsThreadsSettersAndGetters)
{
    constexpr int devices = 20, rounds = 40, growths = 200;
    namedModule("GRWEQM", devices);
    const auto textOf = [](int round, int device) {
        return "round " + std::to_string(round) + " of DEV" + std::to_string(device);
    };
    std::atomic<bool> growing{true};
    std::thread module([&] {
        for (int round = 0; round < rounds || growing; ++round) {
            for (int i = 0; i < devices; ++i) {
                const std::string device = "DEV" + std::to_string(i);
                ASSERT_EQ(SetDeviceDescription("GRWEQM", device.c_str(), textOf(round, i).c_str()), 0);
                ASSERT_EQ(SetDeviceOfflineStatus("GRWEQM", device.c_str(), round % 2), 0);
                EXPECT_EQ(GetDeviceDescription("GRWEQM", i), textOf(round, i));
                EXPECT_EQ(GetDeviceOfflineStatus("GRWEQM", i), round % 2 ? deviceOffline : 0u);
                EXPECT_EQ(GetDeviceName("GRWEQM", i), device);
                const std::string target = "R" + std::to_string(round);
                ASSERT_EQ(RedirectDeviceName("GRWEQM", device.c_str(), ("/FAR/SRV/" + target).c_str()), 0);
                const DeviceRedirection* redirection =
                    vask::deviceTableOf(getExportListItem("GRWEQM"))[i].redirection;
                ASSERT_NE(redirection, nullptr);
                EXPECT_EQ(std::string(redirection->device, strnlen(redirection->device, sizeof redirection->device)),
                          target);
            }
        }
        // The last round, after the growths: every device keeps what was set.
        for (int i = 0; i < devices; ++i)
            ASSERT_EQ(SetDeviceLocation("GRWEQM", ("DEV" + std::to_string(i)).c_str(), "hall"), 0);
    });
    for (int capacity = devices + 1; capacity <= devices + growths; ++capacity)
        ASSERT_EQ(SetSizeDeviceCapacity("GRWEQM", capacity), 0);
    growing = false;
    module.join();
    EXPECT_EQ(GetSizeDeviceCapacity("GRWEQM"), devices + growths);
    for (int i = 0; i < devices; ++i) {
        EXPECT_EQ(GetDeviceName("GRWEQM", i), "DEV" + std::to_string(i));
        EXPECT_STREQ(GetDeviceLocation("GRWEQM", i), "hall");
        EXPECT_EQ(std::string(GetDeviceDescription("GRWEQM", i)).rfind("round ", 0), 0u);
    }
}

// A module names its devices from one thread while another grows the table: every name is
// found in the table in force as soon as its registration returns, none left in a replaced one.
TEST_F(DeviceTextThreads, AModuleNamesItsDevicesBesideAGrowth)
{
    constexpr int devices = 60;
    namedModule("NMGEQM", devices);
    ASSERT_EQ(SetSizeDeviceCapacity("NMGEQM", devices + 1), 0);
    std::atomic<bool> growing{true};
    std::thread module([&] {
        for (int round = 0; round < 2 || growing; ++round) {
            for (int i = 0; i < devices; ++i) {
                const std::string name = "R" + std::to_string(round) + "D" + std::to_string(i);
                ASSERT_EQ(RegisterDeviceName("NMGEQM", name.c_str(), i), 0);
                ASSERT_EQ(GetDeviceName("NMGEQM", i), name) << "round " << round;
            }
        }
    });
    for (int capacity = devices + 2; capacity <= 32767; capacity += 97)
        ASSERT_EQ(SetSizeDeviceCapacity("NMGEQM", capacity), 0);
    growing = false;
    module.join();
}

// The device file of a module of count devices named BPM<n>, described "pickup <n>", each at
// a location of its own.
void writeDeviceFile(const std::filesystem::path& home, int count)
{
    std::filesystem::create_directories(home / "FILEQM");
    std::ofstream rows(home / "FILEQM/devices.csv");
    rows << "DEVICE_NUMBER,DEVICE_NAME,DEVICE_DESCRIPTION,DEVICE_LOCATION\n";
    for (int i = 0; i < count; ++i)
        rows << i << ",BPM" << i << ",pickup " << i << ",girder " << i << "\n";
}

// The server's start reads the device files of every module in the list again, also of a
// module the program registered before it: that module, whose thread looks its devices up by
// name and reads their texts meanwhile, gets the table read put in force and finds each device
// every time (the table replaced stays readable, and goes with the module).
TEST_F(DeviceTextThreads, DeviceFilesReadAgainBesideTheModulesLookUps)
{
    constexpr int devices = 24;
    writeDeviceFile(home, devices);
    constexpr int later = 8;
    ASSERT_EQ(RegisterEquipmentModule("FILEQM", "FILEQM", devices, eqm, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(GetDeviceNumber("FILEQM", "BPM7"), 7);
    ExportListItem* item = getExportListItem("FILEQM");
    const EqmDeviceEntry* first = vask::deviceTableOf(item);
    std::atomic<bool> reading{true};
    std::atomic<int> misses{0}, rounds{0};
    std::thread module([&] {
        while (reading || rounds.load() < 10) {
            for (int i : {0, 7, devices - 1}) {
                const std::string name = "BPM" + std::to_string(i);
                if (GetDeviceNumber("FILEQM", name.c_str()) != i || GetDeviceName("FILEQM", i) != name ||
                    GetDeviceDescription("FILEQM", i) != "pickup " + std::to_string(i))
                    ++misses;
            }
            ++rounds;
        }
    });
    for (int k = 0; k < later; ++k)
        loadModuleDevices(item);
    reading = false;
    module.join();
    EXPECT_NE(vask::deviceTableOf(item), first);
    EXPECT_EQ(misses.load(), 0) << "of " << rounds.load() << " rounds";
    EXPECT_TRUE(logged("device file for FILEQM : found"));
}

// A module that grew its table before has room beyond its capacity. Its device files read
// again put in force a table of just its capacity; its thread grows the table by one device as
// soon as it sees the new table: the capacity never passes the slots of the table in force.
TEST_F(DeviceTextThreads, AGrowthBesideATableReadAgainKeepsTheCapacityWithinTheTable)
{
    constexpr int devices = 500, readings = 80;
    writeDeviceFile(home, devices);
    ASSERT_EQ(RegisterEquipmentModule("FILEQM", "FILEQM", devices, eqm, nullptr, nullptr, 0, nullptr), 0);
    ExportListItem* item = getExportListItem("FILEQM");
    ASSERT_EQ(SetSizeDeviceCapacity("FILEQM", devices + 1), 0);
    std::atomic<bool> reading{true};
    std::atomic<int> beyond{0}, growths{0};
    std::thread module([&] {
        const EqmDeviceEntry* last = vask::deviceTableOf(item);
        while (reading) {
            const EqmDeviceEntry* now = vask::deviceTableOf(item);
            if (now == last)
                continue;
            const int capacity = GetSizeDeviceCapacity("FILEQM");
            if (SetSizeDeviceCapacity("FILEQM", capacity + 1) != 0)
                break;
            ++growths;
            const std::lock_guard<std::mutex> attributes(vask::deviceAttributeMutex());
            last = vask::deviceTableOf(item);
            const std::size_t slots = malloc_usable_size(const_cast<EqmDeviceEntry*>(last)) / sizeof(EqmDeviceEntry);
            if (static_cast<std::size_t>(vask::deviceCapacityOf(item)) > slots)
                ++beyond;
        }
    });
    for (int k = 0; k < readings; ++k)
        loadModuleDevices(item);
    reading = false;
    module.join();
    EXPECT_GT(growths.load(), 0);
    EXPECT_EQ(beyond.load(), 0) << "of " << growths.load() << " growths";
    EXPECT_EQ(GetDeviceNumber("FILEQM", ("BPM" + std::to_string(devices - 1)).c_str()), devices - 1);
}

// A module's thread gives its devices property lists or channel groups, again and again,
// while another of its threads grows the table: each is found in the table in force as soon as
// its call returns.
TEST_F(DeviceTextThreads, SlotWritersBesideAGrowth)
{
    struct Writer {
        const char* module;
        int (*write)(const char* module, const char* device, const char* name);
        const char* (*found)(const EqmDeviceEntry& slot);
    };
    static const char listed[1][64] = {"AMPL"};
    const Writer writers[] = {
        {"PLGEQM", [](const char* m, const char* d, const char* n) { return AssignPropertyList(m, d, n, 1, listed); },
         [](const EqmDeviceEntry& slot) { return slot.propertyList != nullptr ? slot.propertyList->name : ""; }},
        {"MCGEQM",
         [](const char* m, const char* d, const char* n) { return RegisterMultiChannelGroupDevice(m, n, d, 0, 2); },
         [](const EqmDeviceEntry& slot) { return slot.groupMember != nullptr ? slot.groupMember->group : ""; }},
    };
    constexpr int devices = 60;
    for (const Writer& w : writers) {
        namedModule(w.module, devices);
        ASSERT_EQ(SetSizeDeviceCapacity(w.module, devices + 1), 0);
        // The last two devices keep one name each, so that no list the others leave is left
        // without a device.
        ASSERT_EQ(w.write(w.module, ("DEV" + std::to_string(devices - 1)).c_str(), "ODD"), 0);
        ASSERT_EQ(w.write(w.module, ("DEV" + std::to_string(devices - 2)).c_str(), "EVEN"), 0);
        std::atomic<bool> growing{true}, started{false};
        std::thread module([&] {
            for (int round = 0; round < 2 || growing; ++round) {
                const char* name = round % 2 ? "ODD" : "EVEN";
                for (int i = 0; i < devices - 2; ++i) {
                    const std::string device = "DEV" + std::to_string(i);
                    ASSERT_EQ(w.write(w.module, device.c_str(), name), 0);
                    started = true;
                    ASSERT_STREQ(w.found(vask::deviceTableOf(getExportListItem(w.module))[i]), name)
                        << w.module << " " << device << " round " << round;
                }
            }
        });
        while (!started)
            std::this_thread::yield();
        for (int capacity = devices + 2; capacity <= 32767; capacity += 97)
            ASSERT_EQ(SetSizeDeviceCapacity(w.module, capacity), 0);
        growing = false;
        module.join();
    }
}

// Two threads of a module grow its table at once, each to its own capacities: a growth
// never lowers the capacity another made meanwhile (the slots above it would be lost with
// the next growth's copy).
TEST_F(DeviceTextThreads, TwoThreadsGrowTheTableAtOnce)
{
    constexpr int devices = 20, last = 4000;
    namedModule("TWGEQM", devices);
    const auto grow = [](int first) {
        for (int capacity = first; capacity <= last; capacity += 2) {
            const int cc = SetSizeDeviceCapacity("TWGEQM", capacity);
            ASSERT_TRUE(cc == 0 || cc == 135) << cc;
        }
    };
    std::atomic<int> growing{2};
    std::thread odd([&] { grow(devices + 1); --growing; });
    std::thread even([&] { grow(devices + 2); --growing; });
    int seen = GetSizeDeviceCapacity("TWGEQM"), lowered = 0;
    while (growing > 0) {
        const int now = GetSizeDeviceCapacity("TWGEQM");
        lowered += now < seen;
        seen = std::max(seen, now);
    }
    odd.join();
    even.join();
    EXPECT_EQ(lowered, 0);
    EXPECT_EQ(GetSizeDeviceCapacity("TWGEQM"), last);
}

// A module grows its device table while its thread sets and removes its devices' alarms (under
// the alarm table's lock): no alarm set beside the growth is lost with the old table, and none
// removed beside it stays listed in the new one.
TEST_F(DeviceTextThreads, AModuleGrowsItsTableBesideItsThreadsAlarms)
{
    constexpr int devices = 20, growths = 200;
    constexpr std::uint32_t code = 34;
    namedModule("ALGEQM", devices);
    struct AlarmServer {
        int was = AlarmServerInitialized;
        AlarmServer() { AlarmServerInitialized = 1; }
        ~AlarmServer() { AlarmServerInitialized = was; }
    } alarmServer;
    // The alarm setters wait one system tick for the table's lock and answer 85 ("semaphore
    // blocked") after it; a loaded machine may keep the growths' lock that long, and the
    // module then sets its alarm again.
    const auto setAlarm = [&](int device) {
        int cc = 85;
        for (int tries = 0; tries < 1000 && cc == 85; ++tries)
            cc = SetAlarm("ALGEQM", device, code, "crate");
        return cc;
    };
    std::atomic<bool> growing{true};
    std::thread module([&] {
        for (int round = 0; round < 2 || growing; ++round) {
            for (int i = 0; i < devices; ++i)
                ASSERT_EQ(setAlarm(i), 0);
            for (int i = 0; i < devices; ++i)
                RemoveAlarm("ALGEQM", i, code);
        }
        for (int i = 0; i < devices; ++i)
            ASSERT_EQ(setAlarm(i), 0);
    });
    for (int capacity = devices + 1; capacity <= devices + growths; ++capacity)
        ASSERT_EQ(SetSizeDeviceCapacity("ALGEQM", capacity), 0);
    growing = false;
    module.join();
    const ExportListItem* item = getExportListItem("ALGEQM");
    int listed = 0;
    for (int i = 0; i < devices; ++i)
        for (auto* a = static_cast<const ActiveAlarm*>(item->deviceTable[i].activeAlarms); a != nullptr; a = a->next)
            ++listed;
    EXPECT_EQ(listed, item->nAlarms);
}

using DeviceRemovalLock = DeviceRegistry;

// Removal waits a bounded time for the kernel mutex and releases it on every way out.
TEST_F(DeviceRemovalLock, RemovalWaitsForTheKernelMutex)
{
    namedModule("LCKEQM", 4);
    std::atomic<int> step{0};
    std::thread holder([&step] {
        ASSERT_EQ(WaitForMutex(hSystemKernelMutex, -1), 0);
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        ReleaseSystemMutex(hSystemKernelMutex);
        step = 3;
    });
    while (step.load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(RemoveDevice("LCKEQM", "DEV1"), 85);
    EXPECT_EQ(GetNumberRegisteredDevices("LCKEQM"), 4);
    step = 2;
    holder.join();
    EXPECT_EQ(RemoveDevice("NOEQM", "DEV1"), 86);
    EXPECT_EQ(RemoveDevice("LCKEQM", "NONE"), 37);
    EXPECT_EQ(RemoveDevice("LCKEQM", "DEV1"), 0);
    std::thread other([] {
        EXPECT_EQ(WaitForMutex(hSystemKernelMutex, 0), 0);
        ReleaseSystemMutex(hSystemKernelMutex);
    });
    other.join();
}

TEST_F(DeviceRegistry, RedirectedDevicesAnswerWithTheirTarget)
{
    namedModule("REDEQM", 4);
    ASSERT_EQ(RegisterProperty("REDEQM", "AMPL", 4, 517, 1, "amplitude"), 0);
    EXPECT_EQ(RedirectDeviceName("REDEQM", "DEV2", nullptr), 20);
    EXPECT_EQ(RedirectDeviceName("REDEQM", "DEV9", "/FAR/SRV"), 32);
    EXPECT_EQ(RedirectDeviceName("NOEQM", "DEV2", "/FAR/SRV"), 86);
    EXPECT_EQ(RedirectDeviceName("REDEQM", "DEV2", "/HOME/REDEQM/X"), 92);
    ASSERT_EQ(RedirectDeviceName("REDEQM", "DEV2", "/FAR/OLD/X"), 0);
    ASSERT_EQ(RedirectDeviceName("REDEQM", "DEV2", "SRV/OTHER"), 0);
    ExportListItem* item = getExportListItem("REDEQM");
    PropertyListStruct* entry = nullptr;
    EXPECT_EQ(lookupPropertyName(item, "AMPL", "DEV1", &entry), 0);
    EXPECT_EQ(lookupPropertyName(item, "AMPL", "dev2", &entry), 121);
    EXPECT_STREQ(item->callInfo, "HOME");
    EXPECT_STREQ(item->callInfo + 32, "SRV");
    EXPECT_STREQ(item->callInfo + 64, "OTHER");
    EXPECT_STREQ(item->callInfo + 128, "AMPL");
}

TEST_F(DeviceRegistry, MultiChannelGroupsListTheirMembersByIndex)
{
    namedModule("MCAEQM", 8);
    struct Case {
        const char* module;
        const char* group;
        const char* device;
        int index;
        int size;
        int result;
    };
    const Case cases[] = {
        {"MCAEQM", "BPMS", "DEV0", 0, 8, 0},  {"MCAEQM", "BPMS", "DEV1", 5, 8, 0},  {"MCAEQM", "bpms", "DEV2", 1, 8, 0},
        {"MCAEQM", "CAVS", "DEV3", 0, 2, 0},  {"MCAEQM", "BPMS", "DEV4", 8, 8, 63}, {"MCAEQM", "BPMS", "DEV4", -1, 8, 63},
        {"MCAEQM", "BPMS", "DEV4", 2, 1, 14}, {"MCAEQM", "BPMS", "NONE", 2, 8, 32}, {"NOEQM", "BPMS", "DEV4", 2, 8, 86},
        {"MCAEQM", nullptr, "DEV4", 2, 8, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + std::to_string(c.index));
        EXPECT_EQ(RegisterMultiChannelGroupDevice(c.module, c.group, c.device, c.index, c.size), c.result);
    }
    char names[4][64];
    int count = 2;
    ASSERT_EQ(GetGroupDeviceMembers("MCAEQM", "BPMS", names, &count), 0);
    EXPECT_EQ(count, 2);  // indexes 0 and 1; index 5 lies beyond the count
    EXPECT_STREQ(names[0], "DEV0");
    EXPECT_STREQ(names[1], "DEV2");
    ASSERT_EQ(RegisterMultiChannelGroupDevice("MCAEQM", "OTHER", "DEV2", 3, 8), 0);  // DEV2 leaves BPMS
    count = 2;
    ASSERT_EQ(GetGroupDeviceMembers("MCAEQM", "BPMS", names, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(names[0], "DEV0");
    EXPECT_STREQ(names[1], "");
    count = 4;
    ASSERT_EQ(GetDeviceGroups("MCAEQM", names, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[0], "BPMS");
    EXPECT_STREQ(names[1], "OTHER");
    EXPECT_STREQ(names[2], "CAVS");
    count = 1;
    ASSERT_EQ(GetDeviceGroups("MCAEQM", names, &count), 0);
    EXPECT_EQ(count, 1);
    count = 0;
    EXPECT_EQ(GetDeviceGroups("MCAEQM", names, &count), 23);
    EXPECT_EQ(GetGroupDeviceMembers("MCAEQM", "BPMS", names, &count), 23);
    EXPECT_EQ(GetGroupDeviceMembers("NOEQM", "BPMS", names, &count), 86);
}

TEST_F(DeviceRegistry, AModuleJoinsAnEquipmentGroup)
{
    namedModule("GRPEQM", 2);
    EXPECT_EQ(JoinEquipmentGroup("NOEQM", "G", 1), 86);
    EXPECT_EQ(JoinEquipmentGroup("GRPEQM", nullptr, 1), 20);
    EXPECT_EQ(JoinEquipmentGroup("GRPEQM", "G", -1), 37);
    ASSERT_EQ(JoinEquipmentGroupEx("GRPEQM", "KLYSTRONS", 3, "KLY.", nullptr), 0);
    const ExportListItem* item = getExportListItem("GRPEQM");
    EXPECT_STREQ(item->group, "KLYSTRONS");
    EXPECT_EQ(item->groupIndex, 3);
    EXPECT_STREQ(item->groupDevicePrefix, "KLY.");
    EXPECT_STREQ(item->groupDevicePostfix, "");
}

} // namespace
