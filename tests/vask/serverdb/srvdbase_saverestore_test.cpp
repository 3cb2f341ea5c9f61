/*
 * Drives the saving and restoring of property values against one ten-device module whose function,
 * eqm, logs its calls. Registering a property sizes its buffer; applyStoredPrpValues then fills
 * that from the settings file, or from the module when there is no file; writeSrValues changes one
 * slot and rewrites the file. The tests compare the recorded calls, the saved buffer and the CSV
 * text. The call record is a global, so the fixture empties it before each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/syslib_formats.h"

namespace {

constexpr int READWRITE = 3, SAVERESTORE = 0x4000;
constexpr int DOUBLE = 512;

struct Call {
    std::string device;
    int access;
    double stamp;
    double value;
};
std::vector<Call> calls;

// Reads answer 10 + the slot number; writes are recorded with their first value.
int eqm(const char* device, const char*, DTYPE* out, DTYPE* in, short access)
{
    // Only doubles are answered; a text output is left as it came. DEV4 sits in slot 4 and so
    // answers 14.
    if (out != nullptr && out->format == DOUBLE)
        *static_cast<double*>(out->data) = 10 + GetDeviceNumber("MOD", device);
    const DTYPE* data = in != nullptr ? in : out;
    // The stamp is taken from input alone, so a read records 0. The unsigned cast keeps an access
    // word with its top bit set from turning negative.
    calls.push_back({device, static_cast<std::uint16_t>(access), in != nullptr ? in->timeStamp : 0,
                     data != nullptr ? *static_cast<double*>(data->data) : 0});
    return 0;
}

// Leaves data null, which is enough for a registration; a caller that passes values sets the
// pointer itself.
DTYPE shape(unsigned count, int format)
{
    DTYPE d{};
    d.elemCount = count;
    d.format = static_cast<std::int16_t>(format);
    return d;
}

class SaveRestore : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        calls.clear();
        ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 10, eqm, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(RegisterDeviceName("MOD", ("DEV" + std::to_string(i)).c_str(), i), 0);
    }
    void TearDown() override
    {
        freeSrPrpList();
        ServerRegistry::TearDown();
    }
    std::filesystem::path settings() const { return home / "MOD" / "PROP-settings.csv"; }
    // Looks the property up afresh each time, so a test sees the buffer as it stands after a later
    // registration or device list.
    PropertyListStruct* prop() const { return GetPropertyListStructEx("MOD", "PROP", nullptr, lookupSaveRestore); }
    int registerProp(unsigned sizeOut, unsigned sizeIn, int format, int arrayType = 0)
    {
        const DTYPE out = shape(sizeOut, format);
        const DTYPE in = shape(sizeIn, format);
        return RegisterPropertyInformation("MOD", "PROP", &out, &in, READWRITE | SAVERESTORE,
                                           static_cast<short>(arrayType), 0, "p", -1, nullptr);
    }
};

TEST_F(SaveRestore, QualificationSizesTheBufferOrLogsTheReason)
{
    ASSERT_GE(registerProp(1, 1, DOUBLE), 0);
    ASSERT_NE(prop()->savedValues, nullptr);
    // One element for each of ten devices; the list of five names assigned next brings it down to
    // 5.
    EXPECT_EQ(prop()->savedSize, 10u);

    const char names[5][64] = {"DEV0", "DEV1", "DEV2", "DEV3", "DEV4"};
    ASSERT_EQ(AssignDeviceListToProperty("MOD", "PROP", names, 5), 0);
    EXPECT_EQ(prop()->savedSize, 5u);

    const DTYPE text = shape(32, 516);
    ASSERT_GE(RegisterPropertyInformation("MOD", "TEXT", &text, &text, READWRITE | SAVERESTORE, 0, 0, "t", -1, nullptr), 0);
    // The size counts the elements of all devices together: 10 devices of 32 characters make 320.
    EXPECT_EQ(GetPropertyListStructEx("MOD", "TEXT", nullptr, 0)->savedSize, 320u);

    const DTYPE wide = shape(100, DOUBLE), one = shape(1, DOUBLE);
    // Registration succeeds even when the property does not qualify for saving: it just gets no
    // buffer and a logged reason.
    ASSERT_GE(RegisterPropertyInformation("MOD", "WIDE", &wide, &one, READWRITE | SAVERESTORE, 0, 0, "w", -1, nullptr), 0);
    EXPECT_EQ(GetPropertyListStructEx("MOD", "WIDE", nullptr, 0)->savedValues, nullptr);
    EXPECT_TRUE(logged("WIDE is not an allowed save-and-restored property : array is not declared as multi-channel"));

    const DTYPE history = shape(10, 568);
    ASSERT_GE(RegisterPropertyInformation("MOD", "HIST", &history, &history, READWRITE | SAVERESTORE, 0, 0, "h", -1, nullptr), 0);
    EXPECT_TRUE(logged("HIST is not an allowed save-and-restored property : not an allowed data type"));
}

TEST_F(SaveRestore, WithoutASettingsFileTheModulesValuesBecomeTheRestorePoint)
{
    ASSERT_GE(registerProp(1, 1, DOUBLE), 0);
    // Registering must not call the module yet; the values are acquired by the apply step.
    EXPECT_TRUE(calls.empty());
    applyStoredPrpValues(getExportListItem("MOD"));
    ASSERT_EQ(calls.size(), 10u);
    // 0x4001 is the save-and-restore bit 0x4000 with the read bit 1, so the module can tell this
    // from an ordinary read.
    for (const Call& call : calls)
        EXPECT_EQ(call.access, 0x4001);
    EXPECT_EQ(static_cast<double*>(prop()->savedValues)[4], 14);
    EXPECT_TRUE(logged("acquire restore point (MOD)/DEV1[PROP] : success"));
    // Acquiring the restore point fills memory only and writes no file.
    EXPECT_FALSE(std::filesystem::exists(settings()));
}

TEST_F(SaveRestore, StoredValuesAreWrittenOnceWithTheFileTime)
{
    // An output stream makes no missing directories, so the module's folder has to exist before
    // the file is opened.
    std::filesystem::create_directories(home / "MOD");
    std::ofstream file(settings());
    file << "DEVICES, VALUES\n";
    for (int i = 0; i < 10; ++i)
        file << "DEV" << i << ", " << i * 1.5 << "\n";
    file.close();
    struct stat status;
    ASSERT_EQ(stat(settings().c_str(), &status), 0);

    ASSERT_GE(registerProp(1, 1, DOUBLE), 0);
    applyStoredPrpValues(getExportListItem("MOD"));
    ASSERT_EQ(calls.size(), 10u);
    // Devices are restored in slot order, so entry 2 is DEV2: the file gave it 2 * 1.5 = 3, sent
    // with 0x4000 and the write bit 2.
    EXPECT_EQ(calls[2].access, 0x4002);
    EXPECT_EQ(calls[2].device, "DEV2");
    EXPECT_EQ(calls[2].value, 3);
    EXPECT_EQ(calls[2].stamp, static_cast<double>(status.st_mtime));
    EXPECT_TRUE(logged("restore (MOD)/DEV2[PROP] : success"));

    calls.clear();
    // A second application is refused with 135 and must not write the values again.
    EXPECT_EQ(ApplyStoredPropertyValues("MOD", "PROP"), 135);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ApplyStoredPropertyValues("MOD", "NOSUCH"), 36);
    EXPECT_EQ(ApplyStoredPropertyValues("NOMOD", "PROP"), 86);
}

TEST_F(SaveRestore, AWriteStoresItsSlotAndSavesEveryDevice)
{
    ASSERT_GE(registerProp(1, 1, DOUBLE), 0);
    // Fills the slots with 10 to 19, which the lines of the devices not written below must then
    // show.
    applyStoredPrpValues(getExportListItem("MOD"));
    double value = 42.5;
    DTYPE in = shape(1, DOUBLE);
    in.data = &value;
    ASSERT_EQ(writeSrValues(getExportListItem("MOD"), "DEV3", "PROP", &in), 0);
    const std::string text = vasktest::readFile(settings());
    // A search by rfind from position 0 can match only at the very beginning, so this checks what
    // the file starts with.
    EXPECT_EQ(text.rfind("DEVICES, VALUES\nDEV0, 10\n", 0), 0u);
    EXPECT_NE(text.find("DEV3, 42.5\nDEV4, 14\n"), std::string::npos);
    EXPECT_NE(text.find("DEV9, 19\n"), std::string::npos);

    // Number 100000 lies far beyond the ten slots; the refused write must leave the file as it
    // was.
    EXPECT_EQ(writeSrValues(getExportListItem("MOD"), "#100000", "PROP", &in), 35);
    EXPECT_TRUE(logged("save (MOD)/#100000[PROP] values: illegal device"));
    EXPECT_EQ(vasktest::readFile(settings()), text);
}

TEST_F(SaveRestore, AWrittenTextTakesItsDevicesSlot)
{
    const DTYPE text = shape(32, 516);
    ASSERT_GE(RegisterPropertyInformation("MOD", "PROP", &text, &text, READWRITE | SAVERESTORE, 0, 0, "t", -1, nullptr), 0);
    char value[32] = "hello";
    DTYPE in = shape(32, 516);
    in.data = value;
    ASSERT_EQ(writeSrValues(getExportListItem("MOD"), "DEV2", "PROP", &in), 0);
    const std::string file = vasktest::readFile(settings());
    // No values were applied before, so the neighbours are still empty text. In the buffer DEV2
    // starts at character 2 * 32 = 64.
    EXPECT_NE(file.find("DEV1, \nDEV2, hello\nDEV3, \n"), std::string::npos) << file;
    EXPECT_EQ(std::string(static_cast<char*>(prop()->savedValues) + 64), "hello");
}

} // namespace
