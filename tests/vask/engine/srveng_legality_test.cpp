// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
// Whether a request may be served: modules, registered and wildcard names, writes to
// wildcards, write credentials, access deadbands and multi-channel elements.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "srvdbase_test_support.h"
#include "vask/iplib.h"
#include "vask/srvdbase_access.h"
#include "vask/srvdbase_deadband.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_legality.h"
#include "vask/syslib_log.h"
#include "vask/transport_hooks.h"

namespace {

// Registered as the handler of the test module. It returns 0 whatever it is given, so it adds no
// error of its own.
int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// Builds a client on the loopback address. The entry starts zeroed, so a name shorter than the
// username field stays terminated; strncpy adds no terminator to one that fills it.
ClnTblEntry caller(const char* user, int port)
{
    ClnTblEntry c{};
    std::strncpy(c.username, user, sizeof c.username);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    ip4adr(&c.address, loopback, port);
    c.inetProtocol = 8;
    return c;
}

class Legality : public ServerRegistry {
protected:
    // The order matters: the base fixture comes first, then the paths, then the module, and only
    // then the properties and devices that refer to it.
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(SetFecHome((home.string() + "/").c_str()), 0);
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
        ASSERT_EQ(RegisterEquipmentModule("TSTSRV", "TSTEQM", 16, eqm, nullptr, nullptr, 1000, nullptr), 0);
        ASSERT_GE(RegisterProperty("TSTEQM", "TEMP", 1, 515, 3, "a registered prefix"), 0);
        ASSERT_GE(RegisterProperty("TSTEQM", "CHANNELS", 16, 515, 1, "one channel per device"), 0);
        // Name and number agree, DEV0 as 0 up to DEV15 as 15, which the channel test relies on
        // when it expects index 5 for DEV5.
        for (int i = 0; i < 16; ++i)
            RegisterDeviceName("TSTEQM", ("DEV" + std::to_string(i)).c_str(), i);
        module = getExportListItem("TSTEQM");
        ASSERT_NE(module, nullptr);
        // Marks the module as ready by hand. With 0 here, a plain read of TEMP is answered with
        // 152.
        module->initialized = -1;
        getAllowedUsers("TSTEQM");
    }

    // Copies the property into a writable member buffer, cutting it at 64 characters, and runs the
    // check against TSTEQM. Access 1 reads and 2 writes.
    int check(const char* property, const char* device, const ClnTblEntry* c, int access,
              PropertyListStruct** entry = nullptr)
    {
        std::snprintf(name, sizeof name, "%s", property);
        PropertyListStruct* found = nullptr;
        return IsIllegalProperty("TSTEQM", name, device, c, access, nullptr, entry != nullptr ? entry : &found, status);
    }

    ExportListItem* module = nullptr;
    char name[65] = "";
    char status[192] = "";
};

TEST_F(Legality, ModulesPropertiesAndWildcardWrites)
{
    const ClnTblEntry c = caller("OPER1", 40000);
    struct {
        const char* property;
        const char* device;
        int access, expected;
    } cases[] = {
        {"TEMP", "DEV1", 1, 0},
        {"TEMPX", "DEV1", 1, 0},  // a registered name begins the requested one
        {"TEMPX", "DEV1", 2, 0},
        {"TEM", "DEV1", 1, 36},
        {"PRESSURE", "DEV1", 1, 36},
        {"TEMP", "*", 2, 72},
        {"TEMP", "*", 1, 0},
        {"TEMP*", "DEV1", 2, 72},
    };
    // EXPECT lets the remaining rows run after a failure. The message omits the access, so the two
    // TEMP * rows look alike in it.
    for (const auto& k : cases)
        EXPECT_EQ(check(k.property, k.device, &c, k.access), k.expected) << k.property << " " << k.device;
    // Calls the function directly because check() always names TSTEQM.
    char property[65] = "TEMP";
    EXPECT_EQ(IsIllegalProperty("NOSUCH", property, "DEV1", &c, 1, nullptr, nullptr, status), 86);
    // Comes last, since the cases above need the module ready.
    module->initialized = 0;
    EXPECT_EQ(check("TEMP", "DEV1", &c, 1), 152);
}

TEST_F(Legality, AUsersListWithoutTheCallerRefusesItsWrite)
{
    // The temporary stream closes at the end of this statement, so the list is on disk before it
    // is loaded.
    std::ofstream(home / "users.csv") << "USERNAME\nOPER1\n";
    ASSERT_EQ(getAllowedUsers("TSTEQM"), 0);
    const ClnTblEntry allowed = caller("OPER1", 40000), refused = caller("NOBODY", 40001);
    EXPECT_EQ(check("TEMP", "DEV1", &allowed, 2), 0);
    EXPECT_EQ(check("TEMP", "DEV1", &refused, 2), 105);
    EXPECT_STREQ(aclStsErr, "access denied: user NOBODY refused access");
    EXPECT_TRUE(logged("COMMAND (TSTEQM)/DEV1 TEMP called by NOBODY : user refused access"));
    EXPECT_EQ(check("TEMP", "DEV1", &refused, 1), 0);  // reading needs no credentials
}

TEST_F(Legality, TheDeadbandHoldsBackRepeatsAndOtherCallers)
{
    ASSERT_EQ(RegisterPropertyAccessDeadband("TSTEQM", "TEMP", 2, 1000), 0);
    const ClnTblEntry first = caller("OPER1", 40000), other = caller("OPER2", 40001);
    // The clock is set by hand, so the test steps through time without waiting.
    thisCycleTime = 1000000.0;
    EXPECT_EQ(check("TEMP", "DEV1", &first, 2), 0);
    thisCycleTime += 0.5;
    EXPECT_EQ(check("TEMP", "DEV1", &first, 2), 97);
    EXPECT_EQ(check("TEMP", "DEV1", &first, 1), 0);  // reads are not held back
    thisCycleTime += 30.0;
    // At 30.5 after the first accepted write another caller is still refused, while the first
    // caller passes at the same moment. That second write is the one the other caller then waits
    // out: 61 later it is accepted.
    EXPECT_EQ(check("TEMP", "DEV1", &other, 2), 165);
    EXPECT_EQ(check("TEMP", "DEV1", &first, 2), 0);
    thisCycleTime += 61.0;
    EXPECT_EQ(check("TEMP", "DEV1", &other, 2), 0);
}

TEST_F(Legality, OneDeviceOfAChannelArrayIsAnElementOfIt)
{
    PropertyListStruct* entry = firstPropertyEntry(module, "CHANNELS", false);
    ASSERT_NE(entry, nullptr);
    // The OR keeps the registered type bits. It promotes to int, hence the cast back.
    entry->arrayType = static_cast<std::int16_t>(entry->arrayType | 0x10);
    ContractHeader h{};
    std::strcpy(h.eqm, "TSTEQM");
    std::strcpy(h.property, "CHANNELS");
    std::strcpy(h.device, "DEV5");
    h.outputSize = 1;
    h.access = 1;
    int index = -1, count = -1;
    char parent[65] = "";
    // Here -1 means yes and 0 means no. One value read from DEV5 gives its index, the full length
    // of 16 and the device numbered 0 as parent.
    ASSERT_EQ(IsMcaElement(&h, entry, &index, &count, parent), -1);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(count, 16);
    EXPECT_STREQ(parent, "DEV0");
    h.access = 2;
    EXPECT_EQ(IsMcaElement(&h, entry, &index, &count, parent), 0);
    // Back to reading, so that only the size differs: asking for all 16 values is not an element
    // request.
    h.access = 1;
    h.outputSize = 16;
    EXPECT_EQ(IsMcaElement(&h, entry, &index, &count, parent), 0);
}

} // namespace
