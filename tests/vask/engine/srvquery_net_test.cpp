// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// A client of this process asks the engine test server about the devices of a module of its
// own (A, B, C and a reserved D) and about a property's meta properties.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "test_fec_home.h"
#include "test_server.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/swaplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"

namespace {

// A client and an engine server run side by side in one process here. SetUp starts the client,
// registers module DEVEQM under the name DEVSRV together with a structure and a bitfield, and
// starts the server last, so that the server finds all of it in place. The tests then ask through
// ExecLinkEx, which takes a path, a property, an output and an input DTYPE and returns a status
// code. Expected values trace back to what SetUp registered.
constexpr short timeoutMs = 2000;
// Added to READ, receivedCount makes the call report the number of elements delivered in the
// output's elemCount.
constexpr int READ = 1, WRITE = 2, receivedCount = 0x4000;
constexpr int INT32 = 515, CHAR = 516, FLOAT = 517, DOUBLE = 512, NAME16 = 521, NAME64 = 548;
// The same bit as receivedCount, but seen in the returned code: 0x4000 | 128 = 16512 is a notice
// that comes with a filled output, not a failure.
constexpr int withData = 0x4000, hasQueryFunction = 128;
constexpr const char* devices = "/TEST/DEVSRV/";

// Fills a DOUBLE output with 1.5, 2.5, 3.5 and so on, one value per element. Another format, or a
// missing output, is left as it is and still answered with 0.
int doubles(const char*, const char*, DTYPE* out, DTYPE*, short)
{
    if (out != nullptr && out->data != nullptr && out->format == DOUBLE)
        for (unsigned i = 0; i < out->elemCount; ++i)
            static_cast<double*>(out->data)[i] = 1.5 + i;
    return 0;
}

class StockQueriesNet : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        setenv("CONTROLUSER", "OPER1", 1);
        // The server member exists before SetUp runs, so its offset can be given to the client
        // here although start() comes last.
        ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", server.offset(),
                                        {{"TSTSRV", "TEST", "TSTEQM"}, {"DEVSRV", "TEST", "DEVEQM"}}));
        ASSERT_EQ(initClient(), 0);
        // The module, structure and bitfield of the test, registered before the server serves.
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        fixFecRepository();
        std::filesystem::create_directories(home / "DEVEQM");
        // The stream is a temporary: the file is flushed and closed at the end of this statement,
        // before the module is registered.
        std::ofstream(home / "DEVEQM" / "devices.csv") << "DEVICE_NUMBER,DEVICE_NAME\n0,A\n1,B\n2,C\n3,D\n";
        ASSERT_EQ(RegisterEquipmentModule("DEVSRV", "DEVEQM", 4, doubles, nullptr, nullptr, 1000, nullptr), 0);
        // Four devices are registered and the last is taken out again, so DEVICES and NDEVICES
        // must answer 3, not 4.
        ASSERT_EQ(RemoveDevice("DEVEQM", "D"), 0);
        PropertyRange range{};
        // The 16 bytes copied are "Volts and more u", without a NUL. The SIGNAL.EGU read depends
        // on this.
        std::memcpy(range.units, "Volts and more units", 16);
        range.maximum = 10;
        float values[5] = {};
        DTYPE out{5, FLOAT, 0, 0, 0, 0, "", values};
        ASSERT_GE(RegisterPropertyInformationEx("DEVEQM", "SIGNAL", &out, nullptr, READ, 0, 0, "signal", &range,
                                                nullptr, 0, nullptr),
                  0);
        // Five names against the module's four devices: SIGNAL now has a device list of its own,
        // which SIGNAL.NAM reads back.
        const char list[5][64] = {"S0", "S1", "S2", "S3", "S4"};
        ASSERT_EQ(AssignDeviceListToProperty("DEVEQM", "SIGNAL", list, 5), 0);
        ASSERT_GE(RegisterProperty("DEVEQM", "POS", 4, DOUBLE, READ, "positions"), 0);
        getExportListItem("DEVEQM")->initialized = -1;
        ASSERT_EQ(AddFieldToStruct("XYZQ", 0, 1, INT32, "x"), 0);
        ASSERT_EQ(AddFieldToStruct("XYZQ", 4, 2, FLOAT, "y"), 0);
        // The sealed size follows from the fields: one INT32 at 0 takes 4 bytes, two FLOATs at 4
        // take 8, together 12.
        ASSERT_EQ(SealTaggedStruct("XYZQ", 12, 1), 0);
        ASSERT_EQ(OpenBitField(nullptr, "STSQ", INT32), 0);
        ASSERT_EQ(AddFieldToBitField(nullptr, "STSQ", 0xF00, "READY"), 0);
        ASSERT_TRUE(server.start({{"ECHO", 1, 515, 3}}));
    }
    void TearDown() override
    {
        // The server stops before the base class tears down the directory it was started with.
        server.stop();
        RuntimeDir::TearDown();
    }

    // Bounded by the field's width, because a name that fills its field has no NUL after it.
    static std::string text(const char* at, int width) { return std::string(at, strnlen(at, width)); }

    testsrv::TestServer server;
};

TEST_F(StockQueriesNet, TheDevicesOfAModule)
{
    char names[10][16];
    // With '#' in all bytes, a name compares equal only if the answer wrote its terminating NUL
    // too.
    std::memset(names, '#', sizeof names);
    DTYPE out{10, NAME16, 0, 0, 0, 0, "", names};
    // SIGNAL has devices of its own: the list of the module comes with that notice.
    ASSERT_EQ(ExecLinkEx((std::string(devices) + "A").c_str(), "DEVICES", &out, nullptr, READ | receivedCount,
                         timeoutMs),
              withData | hasQueryFunction);
    // Ten were asked for; the count comes back lowered to A, B and C.
    EXPECT_EQ(out.elemCount, 3u);
    EXPECT_EQ(text(names[0], 16), "A");
    EXPECT_EQ(text(names[2], 16), "C");

    std::int16_t count = 0;
    DTYPE number{1, 513, 0, 0, 0, 0, "", &count};
    ASSERT_EQ(ExecLinkEx((std::string(devices) + "A").c_str(), "NDEVICES", &number, nullptr, READ, timeoutMs), 0);
    EXPECT_EQ(count, 3);

    // A mask written to an offline device leaves it offline.
    std::int32_t offline = 0, mask = 5;
    DTYPE flag{1, INT32, 0, 0, 0, 0, "", &offline};
    DTYPE in{1, INT32, 0, 0, 0, 0, "", &mask};
    const std::string c = std::string(devices) + "C";
    ASSERT_EQ(ExecLinkEx(c.c_str(), "DEVONLINE", nullptr, &flag, WRITE, timeoutMs), 0);
    ASSERT_EQ(ExecLinkEx(c.c_str(), "DEVMASK", nullptr, &in, WRITE, timeoutMs), 0);
    // One variable serves both reads. It is -1 before the first and 5 before the second, so
    // neither 5 nor 0 can be a leftover.
    std::int32_t read = -1;
    DTYPE back{1, INT32, 0, 0, 0, 0, "", &read};
    ASSERT_EQ(ExecLinkEx(c.c_str(), "DEVMASK", &back, nullptr, READ, timeoutMs), 0);
    EXPECT_EQ(read, 5);
    ASSERT_EQ(ExecLinkEx(c.c_str(), "DEVONLINE", &back, nullptr, READ, timeoutMs), 0);
    EXPECT_EQ(read, 0);

    char description[64] = {};
    DTYPE desc{1, NAME64, 0, 0, 0, 0, "", description};
    ASSERT_EQ(ExecLinkEx((std::string(devices) + "B").c_str(), "DEVDESCRIPTION", &desc, nullptr, READ, timeoutMs), 0);
    // devices.csv holds no descriptions, so the text is made of the server name and B's number, 1.
    EXPECT_EQ(text(description, 64), "DEVSRV device #1");
}

TEST_F(StockQueriesNet, AnAliasIsAddedOnceAndListed)
{
    // The property comes first and its new alias second, each in a field of 32.
    char pair[2][32] = {"POS", "POSITIONS"};
    DTYPE in{2, 525, 0, 0, 0, 0, "", pair};
    ASSERT_EQ(ExecLinkEx((std::string(devices) + "A").c_str(), "ADDALIAS", nullptr, &in, WRITE, timeoutMs), 0);
    char listed[4][64] = {};
    DTYPE out{4, NAME64, 0, 0, 0, 0, "", listed};
    ASSERT_EQ(ExecLinkEx((std::string(devices) + "A").c_str(), "SRVALIASLIST", &out, nullptr,
                         READ | receivedCount, timeoutMs),
              0);
    // One alias takes two elements, and the alias name is the second of them.
    EXPECT_EQ(out.elemCount, 2u);
    EXPECT_EQ(text(listed[1], 64), "POSITIONS");
}

TEST_F(StockQueriesNet, TheMetaPropertiesOfAProperty)
{
    const std::string a = std::string(devices) + "A";
    char units[32];
    std::memset(units, '#', sizeof units);
    DTYPE egu{32, CHAR, 0, 0, 0, 0, "", units};
    ASSERT_EQ(ExecLinkEx(a.c_str(), "SIGNAL.EGU", &egu, nullptr, READ | receivedCount, timeoutMs), 0);
    // Both halves are built with an explicit length: 16 characters of units without a NUL, then 16
    // bytes that must have changed from '#' to zero.
    EXPECT_EQ(std::string(units, 16), "Volts and more u");
    EXPECT_EQ(std::string(units + 16, 16), std::string(16, '\0'));

    float limits[5] = {};
    DTYPE max{5, FLOAT, 0, 0, 0, 0, "", limits};
    ASSERT_EQ(ExecLinkEx(a.c_str(), "SIGNAL.MAX", &max, nullptr, READ | receivedCount, timeoutMs), 0);
    // Room for five, but the property has a single maximum, the 10 set in SetUp.
    EXPECT_EQ(max.elemCount, 1u);
    EXPECT_EQ(limits[0], 10.0f);

    char names[3][16] = {};
    DTYPE nam{3, NAME16, 0, 0, 0, 0, "", names};
    ASSERT_EQ(ExecLinkEx(a.c_str(), "SIGNAL.NAM", &nam, nullptr, READ | receivedCount, timeoutMs), 0);
    // Three of SIGNAL's five device names fit, S0 to S2.
    EXPECT_EQ(nam.elemCount, 3u);
    EXPECT_EQ(text(names[2], 16), "S2");

    char link[64] = {};
    DTYPE url{1, NAME64, 0, 0, 0, 0, "", link};
    ASSERT_EQ(ExecLinkEx(a.c_str(), "SIGNAL.URL", &url, nullptr, READ, timeoutMs), 0);
    EXPECT_EQ(text(link, 64), "none");

    // A gate of a double cannot be served: the answer is cleared.
    double bits[4] = {7, 7, 7, 7};
    DTYPE gate{4, DOUBLE, 0, 0, 0, 0, "", bits};
    ASSERT_EQ(ExecLinkEx(a.c_str(), "POS.BIT.3", &gate, nullptr, READ, timeoutMs), 0);
    EXPECT_EQ(bits[0], 0.0);
    EXPECT_EQ(bits[3], 0.0);
}

TEST_F(StockQueriesNet, TheServersStructuresAndBitfields)
{
    char tag[16] = "XYZQ";
    DTYPE in{1, NAME16, 0, 0, 0, 0, "", tag};
    // Matches one element of the output format: a name of 64 bytes and two doubles, 80 bytes in
    // all.
    struct Row {
        char name[64];
        double count, format;
    } rows[8] = {};
    DTYPE out{8, 557, 0, 0, 0, 0, "", rows};
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV", "STRUCTFORMAT", &out, &in, READ | receivedCount, timeoutMs), 0);
    // Fields x and y, then a closing row with the structure's own name and its size of 12 in the
    // count.
    ASSERT_EQ(out.elemCount, 3u);
    EXPECT_EQ(text(rows[1].name, 64), "y");
    EXPECT_EQ(rows[1].count, 2.0);
    EXPECT_EQ(rows[1].format, FLOAT);
    EXPECT_EQ(text(rows[2].name, 64), "XYZQ");
    EXPECT_EQ(rows[2].count, 12.0);

    BitFieldFormatEntry fields[4] = {};
    DTYPE bits{4, 533, 0, 0, 0, 0, "", fields};
    // The input still names XYZQ, which is a structure and no bitfield, hence the 62.
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV", "BITFIELDFORMAT", &bits, &in, READ | receivedCount, timeoutMs), 62);
    // The input DTYPE points at tag, so changing the text changes the next request. Five bytes
    // include the NUL.
    std::memcpy(tag, "STSQ", 5);
    bits.elemCount = 4;  // the refused call received nothing
    ASSERT_EQ(ExecLinkEx("/TEST/TSTSRV", "BITFIELDFORMAT", &bits, &in, READ | receivedCount, timeoutMs), 0);
    ASSERT_EQ(bits.elemCount, 2u);
    EXPECT_EQ(text(fields[0].name, 16), "READY");
    EXPECT_EQ(fields[0].value, 0xF00);
}

} // namespace
