/*
 * Calls a module through the server's in-process links and checks what reaches its function and
 * what comes back to the caller. A link names module and device, and eqm records the call, fills
 * the output and may ask for another length through coerceTo. List capacities and contract
 * signals, which need no link, are checked as well. The records and coerceTo are globals shared by
 * the tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/client_sync.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/srvdbase_server.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_formats.h"

namespace {

constexpr int READ = 1, WRITE = 2, SAVERESTORE = 0x4000;
constexpr int DOUBLE = 512;

struct Call {
    std::string device;
    std::string property;
    int access;
};
std::vector<Call> calls;
int coerceTo = 0;  // non-zero: the module asks for this many output elements

// The first four bytes of the last format 545 input, kept raw to show the representation the
// module was handed.
unsigned char seenBytes[4];

int eqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access)
{
    calls.push_back({device, property, static_cast<std::uint16_t>(access)});
    if (in != nullptr && in->format == 545)
        std::memcpy(seenBytes, in->data, sizeof seenBytes);
    // Answers four bytes and returns at once: the loop below would store eight-byte doubles, 32
    // bytes for four elements.
    if (out != nullptr && out->format == 545) {
        const unsigned char bytes[4] = {1, 1, 0, 1};
        std::memcpy(out->data, bytes, sizeof bytes);
        return 0;
    }
    // Runs with the count asked for, before coerceTo changes it, and takes the output as an array
    // of doubles.
    if (out != nullptr && out->data != nullptr)
        for (std::uint32_t i = 0; i < out->elemCount; ++i)
            static_cast<double*>(out->data)[i] = 7;
    // The wish goes back in two parts: the new count in the output and flag bits in the return
    // value.
    if (coerceTo != 0 && out != nullptr) {
        out->elemCount = static_cast<std::uint32_t>(coerceTo);
        return 0x1000 | 0x4000;
    }
    return 0;
}

struct Signal {
    std::string module;
    int signal;
    int value;
    void* reference;
};
std::vector<Signal> signals;

// The value comes ahead of the signal in the arguments, but Signal holds them the other way round;
// both are int, so a swap would still compile.
void onSignal(const char* module, const char*, const char*, int value, int signal, void* reference)
{
    signals.push_back({module, signal, value, reference});
}

class ServerServices : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        calls.clear();
        coerceTo = 0;
        ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 4, eqm, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_EQ(RegisterDeviceName("MOD", "DEV1", 1), 0);
        ASSERT_GE(RegisterProperty("MOD", "PROP", 1, DOUBLE, READ | WRITE | SAVERESTORE, "p"), 0);
        // Local calls reach modules the server's start-up initialised.
        getExportListItem("MOD")->initialized = -1;
    }
    void TearDown() override
    {
        // Registering a SAVERESTORE property adds to this list, which is freed ahead of the base
        // fixture's teardown.
        freeSrPrpList();
        ServerRegistry::TearDown();
    }
};

TEST_F(ServerServices, CapacitiesTakeOnlySensibleSizes)
{
    // A size of 5 leaves 1000 in force and logs nothing, which is checked before an accepted size
    // writes its line.
    SetContractListCapacity(5);
    EXPECT_EQ(MaxNumContracts, 1000);
    EXPECT_FALSE(logged("Set contract list capacity"));
    SetContractListCapacity(2000);
    EXPECT_EQ(MaxNumContracts, 2000);
    EXPECT_EQ(GetContractListCapacity(), ContractListCapacity);  // the table is made again later
    EXPECT_TRUE(logged("Set contract list capacity to 2000"));
    // The client limit turns between 4 and 5: 4 leaves the old 100, 5 is taken.
    SetClientListCapacity(4);
    EXPECT_EQ(MaxNumClients, 100);
    SetClientListCapacity(5);
    EXPECT_EQ(MaxNumClients, 5);
    EXPECT_TRUE(logged("Set client list capacity to 5"));
}

TEST_F(ServerServices, ContractSignalsPassTheirMask)
{
    int reference = 0;
    // Each signal sent is a single bit and only 0x10 is in the mask; its value is 0x10 * 3 = 0x30.
    SetContractSignalFunction(onSignal, 0x10, &reference);
    for (int signal : {1, 2, 4, 8, 0x10, 0x20, 0x40})
        sendContractSignal("MOD", "DEV1", "PROP", signal, signal * 3);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].signal, 0x10);
    EXPECT_EQ(signals[0].value, 0x30);
    EXPECT_EQ(signals[0].reference, &reference);
    // A null function switches delivery off although the mask still matches.
    SetContractSignalFunction(nullptr, 0x10, nullptr);
    sendContractSignal("MOD", "DEV1", "PROP", 0x10, 0);
    EXPECT_EQ(signals.size(), 1u);
}

TEST_F(ServerServices, LocalLinksReachTheModuleInProcess)
{
    double value = 0;
    DTYPE out{};
    out.elemCount = 1;
    out.format = DOUBLE;
    out.data = &value;
    EXPECT_EQ(ExecLink("/LOCAL/MOD/DEV1", "PROP", &out, nullptr, READ), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].device, "DEV1");
    EXPECT_EQ(calls[0].access, READ);
    EXPECT_EQ(value, 7);

    // A link without a device is allowed and hands the module an empty name.
    EXPECT_EQ(ExecLink("/LOCAL/MOD", "PROP", &out, nullptr, READ), 0);
    EXPECT_EQ(calls.back().device, "");
    EXPECT_EQ(ExecLocalLink("MOD/DEV1", "NOSUCH", &out, nullptr, READ), 36);
    EXPECT_EQ(ExecLocalLink("", "PROP", &out, nullptr, READ), 20);
    EXPECT_EQ(ResetServerBaseline("MOD"), 0);
    EXPECT_EQ(ResetServerBaseline("NOMOD"), 86);
}

TEST_F(ServerServices, ASeparateThreadPropertyIsRefused)
{
    ASSERT_EQ(SetCallPropertyInSeparateThread("MOD", "PROP", -1), 0);
    double value = 0;
    DTYPE out{};
    out.elemCount = 1;
    out.format = DOUBLE;
    out.data = &value;
    // The refusal has to come before the module function is entered, hence the empty record.
    EXPECT_EQ(ExecLocalLink("MOD/DEV1", "PROP", &out, nullptr, READ), 38);
    EXPECT_TRUE(calls.empty());
}

TEST_F(ServerServices, ALocalWriteRewritesTheSettingsFile)
{
    double value = 3.25;
    DTYPE in{};
    in.elemCount = 1;
    in.format = DOUBLE;
    in.data = &value;
    // PROP carries SAVERESTORE, so an ordinary write also saves, while the module sees the plain
    // access 2 without the 0x4000 bit.
    EXPECT_EQ(ExecLink("/LOCAL/MOD/DEV1", "PROP", nullptr, &in, WRITE), 0);
    EXPECT_EQ(calls.back().access, WRITE);
    const std::string text = vasktest::readFile(home / "MOD" / "PROP-settings.csv");
    EXPECT_NE(text.find("DEV1, 3.25\n"), std::string::npos) << text;
}

TEST_F(ServerServices, ALongerRenegotiationCopiesOnlyTheOutputsLength)
{
    // The output covers the middle four of six doubles; elements 0 and 5 are guards that change if
    // more than four values are copied back.
    std::vector<double> guarded(6, -1);
    DTYPE out{};
    out.elemCount = 4;
    out.format = DOUBLE;
    out.data = guarded.data() + 1;
    // The module claims 400 elements where the caller has room for 4; copying by its count would
    // write 396 doubles past the output.
    coerceTo = 400;
    const int result = ExecLocalLink("MOD/DEV1", "PROP", &out, nullptr, READ | SAVERESTORE);
    EXPECT_EQ(result & 0x2000, 0);
    EXPECT_EQ(guarded[0], -1);
    EXPECT_EQ(guarded[1], 7);
    EXPECT_EQ(guarded[4], 7);
    EXPECT_EQ(guarded[5], -1);
    // The engine delivers no more than the output holds, whatever count the module left.
    EXPECT_EQ(out.elemCount, 4u);
}

TEST_F(ServerServices, ModulesKeepingBooleansAsBytesGetAndGiveBytes)
{
    SetMarshallBooleanAsByte(-1);
    ASSERT_GE(RegisterProperty("MOD", "FLAGS", 4, 545, READ | WRITE, "f"), 0);
    std::int32_t written[4] = {-1, 0, 1, 0};
    DTYPE in{};
    in.elemCount = 4;
    in.format = 545;
    in.data = written;
    EXPECT_EQ(ExecLocalLink("MOD/DEV1", "FLAGS", nullptr, &in, WRITE), 0);
    // The caller holds 32-bit values and the module gets one byte for each; the non-zero -1
    // arrives as 1, not as 0xFF.
    EXPECT_EQ(std::vector<unsigned char>(seenBytes, seenBytes + 4), (std::vector<unsigned char>{1, 0, 1, 0}));
    EXPECT_EQ(written[0], -1);  // the caller's data stay as they were

    std::int32_t read[4] = {9, 9, 9, 9};
    // The copy keeps count and format; the data pointer must be moved, or the read would overwrite
    // the written array.
    DTYPE out = in;
    out.data = read;
    EXPECT_EQ(ExecLocalLink("MOD/DEV1", "FLAGS", &out, nullptr, READ), 0);
    // The bytes are widened again, and a 9 left over would mean that only part of the array was
    // converted.
    EXPECT_EQ(std::vector<std::int32_t>(read, read + 4), (std::vector<std::int32_t>{1, 1, 0, 1}));
    // The switch belongs to no module or fixture, so it is put back for the tests that follow.
    SetMarshallBooleanAsByte(0);
}

} // namespace
