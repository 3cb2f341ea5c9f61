/*
 * Exercises saving and restoring of property settings as CSV files below the module's directory,
 * from plain numbers to arrays kept in separate binary files. The fixture registers module MOD
 * with four slots and three names; a test then registers a property, saves or hand-writes its
 * settings file, restores into a buffer filled with marker values, and compares. The equipment
 * function eqm logs its calls in a shared list, which shows when a value came from the module
 * instead of a file. Registration has to precede any save or restore, and the list is cleared
 * wherever earlier calls would spoil a count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srvdbase_saverestore.h"
#include "vask/syslib_formats.h"
#include "vask/toolkit_settings.h"

namespace {

constexpr int READWRITE = 3, SAVERESTORE = 0x4000;
constexpr int DOUBLE = 512, CHAR = 516;

// One logged call of eqm; first holds the first double of the data, or 0 when there is none or the
// format is not DOUBLE.
struct Call {
    std::string device;
    std::string property;
    int access;
    double stamp;
    double first;
};
// Global because eqm is handed over as a plain function pointer and has no fixture to write to;
// SetUp empties it for each test.
std::vector<Call> calls;

// Reads answer 10 + the device's slot number in every element.
int eqm(const char* device, const char* property, DTYPE* out, DTYPE* in, short access)
{
    // Input wins over output, so a write logs what was sent and a plain read logs the answer.
    const DTYPE* data = in != nullptr ? in : out;
    double first = 0;
    if (out != nullptr && out->format == DOUBLE) {
        // Device C sits in slot 2 and therefore reads as 12, which no test here saves to a file.
        const double value = 10 + GetDeviceNumber("MOD", device);
        for (std::uint32_t i = 0; i < out->elemCount; ++i)
            static_cast<double*>(out->data)[i] = value;
    }
    // Has to come after the fill above, or a read would log the old content of the output buffer.
    if (data != nullptr && data->format == DOUBLE)
        first = *static_cast<double*>(data->data);
    // The unsigned 16-bit step keeps an access word with its top bit set from turning into a
    // negative int.
    calls.push_back({device, property, static_cast<std::uint16_t>(access), data != nullptr ? data->timeStamp : 0,
                     first});
    return 0;
}

class SettingsFiles : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        calls.clear();
        // Four slots but three names: A, B and C take slots 0 to 2, and slot 3 stays unnamed so
        // that the tests can meet its "#3" row.
        ASSERT_EQ(RegisterEquipmentModule("MOD", "MOD", 4, eqm, nullptr, nullptr, 0, nullptr), 0);
        for (const char* name : {"A", "B", "C"})
            ASSERT_EQ(RegisterDeviceName("MOD", name, static_cast<int>(name[0] - 'A')), 0);
    }
    void TearDown() override
    {
        freeSrPrpList();
        ServerRegistry::TearDown();
    }

    std::filesystem::path settings(const char* property) const
    {
        return home / "MOD" / (std::string(property) + "-settings.csv");
    }
    void writeSettings(const char* property, const std::string& text) const
    {
        // The directory may not exist yet when a test writes its file by hand before any save;
        // creating it again does no harm.
        std::filesystem::create_directories(home / "MOD");
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // before a restore reads it.
        std::ofstream(settings(property)) << text;
    }
    // Finds the save/restore entry of a property, through which tests reach savedSize and
    // savedValues.
    PropertyListStruct* entry(const char* property) const
    {
        return GetPropertyListStructEx("MOD", property, nullptr, lookupSaveRestore);
    }
};

TEST_F(SettingsFiles, SavedValuesAreRestoredByDeviceNameIntoTheirCurrentSlots)
{
    ASSERT_GE(RegisterProperty("MOD", "PROP", 1, DOUBLE, READWRITE | SAVERESTORE, "p"), 0);
    double values[4] = {1.5, 2, -0.25, 0};
    ASSERT_EQ(SavePropertyValues("MOD", "PROP", values, DOUBLE, 4), 0);
    EXPECT_EQ(vasktest::readFile(settings("PROP")), "DEVICES, VALUES\nA, 1.5\nB, 2\nC, -0.25\n#3, 0\n");
    // The settings are first written to a .tmp file, which must be gone after a successful save.
    EXPECT_FALSE(std::filesystem::exists(settings("PROP").string() + ".tmp"));

    // B moves from slot 1 to slot 3 after the save. Its row "B, 2" must follow the name into slot
    // 3, and the later row "#3, 0" must not overwrite that 2. No row supplies slot 1 now, so it
    // becomes 0 instead of keeping the marker 9.
    ASSERT_EQ(RegisterDeviceName("MOD", "B", 3), 0);
    double restored[4] = {9, 9, 9, 9};
    ASSERT_EQ(RestorePropertyValues("MOD", "PROP", restored, DOUBLE, 4), 0);
    EXPECT_EQ(restored[0], 1.5);
    EXPECT_EQ(restored[1], 0);
    EXPECT_EQ(restored[3], 2);
    EXPECT_GT(lastSaveRestoreFileTime, 0);
}

TEST_F(SettingsFiles, UnnamedSlotsComeBackFromTheirNumberedRows)
{
    ASSERT_GE(RegisterProperty("MOD", "PROP", 1, DOUBLE, READWRITE | SAVERESTORE, "p"), 0);
    // The unnamed slot holds 7 here, so a restored 7 can be told from both the marker 9 and a
    // cleared 0.
    double values[4] = {1.5, 2, -0.25, 7};
    ASSERT_EQ(SavePropertyValues("MOD", "PROP", values, DOUBLE, 4), 0);
    ASSERT_EQ(vasktest::readFile(settings("PROP")), "DEVICES, VALUES\nA, 1.5\nB, 2\nC, -0.25\n#3, 7\n");
    double restored[4] = {9, 9, 9, 9};
    ASSERT_EQ(RestorePropertyValues("MOD", "PROP", restored, DOUBLE, 4), 0);
    EXPECT_EQ(restored[3], 7);

    // A stock attribute of the unnamed slot.
    ExportListItem* item = getExportListItem("MOD");
    ASSERT_EQ(SetDeviceMask("MOD", "#3", 5), 0);
    ASSERT_EQ(SaveStockPropertyValues(item, "DEVMASK"), 0);
    // Clearing the mask first proves that the 5 checked below comes from the file.
    ASSERT_EQ(SetDeviceMask("MOD", "#3", 0), 0);
    ASSERT_EQ(RestoreStockPropertyValues(item, "DEVMASK"), 0);
    EXPECT_EQ(GetDeviceMask("MOD", 3), 5u);

    // Other lines beginning with '#' stay comments: read as rows they would fill slots 1 on.
    writeSettings("PROP", "DEVICES, VALUES\nA, 1\n# note, 8\n#B, 8\n#2 8\n#2x, 8\n#, 8\n");
    ASSERT_EQ(RestorePropertyValues("MOD", "PROP", restored, DOUBLE, 4), 0);
    EXPECT_EQ(restored[0], 1);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(restored[i], 0) << i;
}

TEST_F(SettingsFiles, UnsignedValuesComeBackWhole)
{
    constexpr int UINT16 = 576, UINT32 = 577, UINT64 = 578;
    ASSERT_GE(RegisterProperty("MOD", "U16", 1, UINT16, READWRITE | SAVERESTORE, "u"), 0);
    ASSERT_GE(RegisterProperty("MOD", "U32", 1, UINT32, READWRITE | SAVERESTORE, "u"), 0);
    ASSERT_GE(RegisterProperty("MOD", "U64", 1, UINT64, READWRITE | SAVERESTORE, "u"), 0);

    // 65535 and 40000 lie above 32767, so a signed 16-bit path would write them as -1 and -25536.
    std::uint16_t small[4] = {65535, 40000, 1, 0};
    ASSERT_EQ(SavePropertyValues("MOD", "U16", small, UINT16, 4), 0);
    EXPECT_EQ(vasktest::readFile(settings("U16")), "DEVICES, VALUES\nA, 65535\nB, 40000\nC, 1\n#3, 0\n");
    std::uint16_t smallBack[4] = {7, 7, 7, 7};
    ASSERT_EQ(RestorePropertyValues("MOD", "U16", smallBack, UINT16, 4), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(smallBack[i], small[i]) << i;

    // Both large values exceed the signed 32-bit maximum 2147483647 and would come back clamped or
    // negative from a signed parse.
    std::uint32_t middle[4] = {4294967295u, 2147483648u, 1, 0};
    ASSERT_EQ(SavePropertyValues("MOD", "U32", middle, UINT32, 4), 0);
    std::uint32_t middleBack[4] = {7, 7, 7, 7};
    ASSERT_EQ(RestorePropertyValues("MOD", "U32", middleBack, UINT32, 4), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(middleBack[i], middle[i]) << i;

    // A double has 53 significant bits and would round 18446744073709551615 up to
    // 18446744073709551616, so these values must stay integers in both directions.
    std::uint64_t large[4] = {UINT64_MAX, 1ULL << 63, 1, 0};
    ASSERT_EQ(SavePropertyValues("MOD", "U64", large, UINT64, 4), 0);
    EXPECT_EQ(vasktest::readFile(settings("U64")),
              "DEVICES, VALUES\nA, 18446744073709551615\nB, 9223372036854775808\nC, 1\n#3, 0\n");
    std::uint64_t largeBack[4] = {7, 7, 7, 7};
    ASSERT_EQ(RestorePropertyValues("MOD", "U64", largeBack, UINT64, 4), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(largeBack[i], large[i]) << i;
}

TEST_F(SettingsFiles, EmptyMissingAndOutOfRangeFilesGiveTheirCodes)
{
    ASSERT_GE(RegisterProperty("MOD", "PROP", 1, DOUBLE, READWRITE | SAVERESTORE, "p"), 0);
    double buffer[4];
    // No file exists yet: the restore answers 42 and logs nothing, since a property that was not
    // saved before is an ordinary case.
    EXPECT_EQ(RestorePropertyValues("MOD", "PROP", buffer, DOUBLE, 4), 42);
    EXPECT_FALSE(logged("cannot restore property settings"));

    // A header without a single data row has its own code, distinct from a missing file.
    writeSettings("PROP", "DEVICES, VALUES\n% only a comment\n");
    EXPECT_EQ(RestorePropertyValues("MOD", "PROP", buffer, DOUBLE, 4), 59);
    // Without a DEVICES column the rows fill the slots in order, so 1, 2 and 3 land in slots 0, 1
    // and 2.
    writeSettings("PROP", "VALUES\n1\n2\n3\n");
    EXPECT_EQ(RestorePropertyValues("MOD", "PROP", buffer, DOUBLE, 4), 0);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 3);
    // A name that is no device takes the next row; a device beyond the buffer ends the reading.
    writeSettings("PROP", "DEVICES, VALUES\nNONE, 4\nC, 5\n");
    EXPECT_EQ(RestorePropertyValues("MOD", "PROP", buffer, DOUBLE, 4), 0);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[2], 5);
    // The third element is a guard. The call is told of two elements, C belongs to slot 2, and so
    // the restore must stop with 35 and leave the 99 alone.
    double pair[3] = {0, 0, 99};
    EXPECT_EQ(RestorePropertyValues("MOD", "PROP", pair, DOUBLE, 2), 35);
    EXPECT_EQ(pair[2], 99);
    EXPECT_TRUE(logged("cannot restore property settings for MOD PROP : illegal device"));
    EXPECT_EQ(RestorePropertyValues("NOMOD", "PROP", buffer, DOUBLE, 4), 86);
}

TEST_F(SettingsFiles, CharRowsBeyondTheCallersBufferAreRefused)
{
    ASSERT_GE(RegisterProperty("MOD", "NAME", 8, CHAR, READWRITE | SAVERESTORE, "n"), 0);
    writeSettings("NAME", "DEVICES, VALUES\nA, alpha\nC, gamma\nB, beta\n");
    // Eight characters for each of four slots make 32.
    EXPECT_EQ(entry("NAME")->savedSize, 32u);
    // Room for two devices of 8 characters, guarded on both sides.
    std::vector<char> guarded(8 + 16 + 8, 'x');
    // Row A fits at offset 0. Row C would need offset 16 of a 16-character buffer and ends the
    // reading, so the row for B behind it is not reached and the second cell stays empty.
    EXPECT_EQ(RestorePropertyValues("MOD", "NAME", guarded.data() + 8, CHAR, 16), 35);
    EXPECT_EQ(std::string(guarded.data() + 8), "alpha");
    EXPECT_EQ(std::string(guarded.data() + 16), "");
    EXPECT_EQ(std::string(guarded.data() + 24, 8), std::string(8, 'x'));
}

// Adds a property of 100 doubles per device, whose values go to one binary file per slot while the
// CSV cells hold a marker.
class TraceSettings : public SettingsFiles {
protected:
    void SetUp() override
    {
        SettingsFiles::SetUp();
        ASSERT_GE(RegisterProperty("MOD", "TRACE", 100, DOUBLE, READWRITE | SAVERESTORE, "t"), 0);
        ASSERT_NE(entry("TRACE"), nullptr);
        // 100 elements for each of four slots; savedSize counts elements here, not bytes.
        ASSERT_EQ(entry("TRACE")->savedSize, 400u);
        data.assign(100, 0.5);
        in.elemCount = 100;
        in.format = DOUBLE;
        // Points into the vector's storage, so data must not be resized or reassigned while in is
        // used.
        in.data = data.data();
    }
    // The settings file's path with the slot number in place of "csv", such as TRACE-settings.1
    // for device B.
    std::string companion(int slot) const
    {
        return home.string() + "/MOD/TRACE-settings." + std::to_string(slot);
    }
    std::vector<double> data;
    DTYPE in{};
};

TEST_F(TraceSettings, TracesLiveInCompanionFilesOfOneSlotEach)
{
    // The write names B alone, yet the save produces a row for each of the four slots.
    ASSERT_EQ(writeSrValues(getExportListItem("MOD"), "B", "TRACE", &in), 0);
    EXPECT_EQ(vasktest::readFile(settings("TRACE")),
              "DEVICES, VALUES\nA, <$FILE\nB, <$FILE\nC, <$FILE\n#3, <$FILE\n");
    // 100 doubles of 8 bytes each.
    EXPECT_EQ(std::filesystem::file_size(companion(1)), 800u);

    // Every slot has a companion now (the restore point wrote them all); one is cut short.
    std::filesystem::resize_file(companion(2), 799);
    std::vector<double> restored(400, -1);
    // Drops calls made during the save, so that the count below covers the restore alone.
    calls.clear();
    EXPECT_EQ(RestorePropertyValues("MOD", "TRACE", restored.data(), DOUBLE, 400), 0);
    // Slot n starts at element 100 * n: elements 100 to 199 belong to B, and element 200 is the
    // first of C.
    EXPECT_EQ(restored[100], 0.5);
    EXPECT_EQ(restored[199], 0.5);
    EXPECT_EQ(restored[200], 12);  // slot 2 read from the module
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].device, "C");
    // The save/restore bit together with read access, which lets the module tell this call from an
    // ordinary read.
    EXPECT_EQ(calls[0].access, 0x4001);
}

TEST_F(TraceSettings, ACompanionThatCannotBeWrittenKeepsTheOldSettingsFile)
{
    ASSERT_EQ(writeSrValues(getExportListItem("MOD"), "A", "TRACE", &in), 0);
    const std::string before = vasktest::readFile(settings("TRACE"));
    std::filesystem::remove(companion(1));
    // A directory under the companion's name cannot be opened for writing whatever rights the user
    // has.
    std::filesystem::create_directory(companion(1));
    EXPECT_EQ(writeSrValues(getExportListItem("MOD"), "B", "TRACE", &in), 21);
    // The companions are written before the settings file is replaced, so a failure among them
    // leaves the earlier CSV text as it was.
    EXPECT_EQ(vasktest::readFile(settings("TRACE")), before);
    EXPECT_TRUE(logged("cannot save property settings for MOD TRACE : file error"));
}

// A link in place of a slot's companion or of the settings file's temporary, to a file
// elsewhere, is not written through: the save fails as for any file error.
TEST_F(TraceSettings, ALinkInPlaceOfASettingsFileIsNotWrittenThrough)
{
    const std::filesystem::path outside = root / "outside.bin";
    std::filesystem::create_directories(home / "MOD");
    const std::string temporary = settings("TRACE").string() + ".tmp";
    // A companion that cannot be written is a file error; a settings file that cannot be
    // begun, no file.
    const std::pair<std::string, int> cases[] = {{companion(1), 21}, {temporary, 42}};
    for (const auto& [planted, code] : cases) {
        for (const bool hard : {true, false}) {
            const std::string what = planted + (hard ? " hard link" : " symbolic link");
            // Renewed each round, before the link is made, because a hard link needs an existing
            // target.
            std::ofstream(outside, std::ios::trunc) << "untouched\n";
            if (hard)
                std::filesystem::create_hard_link(outside, planted);
            else
                std::filesystem::create_symlink(outside, planted);
            EXPECT_EQ(writeSrValues(getExportListItem("MOD"), "B", "TRACE", &in), code) << what;
            // Read through its own path, so the check holds even if the save replaced the link
            // itself.
            EXPECT_EQ(vasktest::readFile(outside), "untouched\n") << what;
            // Removes the link and not its target, which frees the name for the next round.
            std::filesystem::remove(planted);
        }
    }
    // With the links gone the same write succeeds, so the failures above came from the links.
    EXPECT_EQ(writeSrValues(getExportListItem("MOD"), "B", "TRACE", &in), 0);
    EXPECT_EQ(std::filesystem::file_size(companion(1)), 800u);
}

TEST_F(SettingsFiles, BooleanCompanionFilesAreWidenedInACopy)
{
    // Booleans take one byte each in memory while this is set. The setting is global, hence the
    // reset to 0 at the end of the test.
    SetMarshallBooleanAsByte(-1);
    ASSERT_GE(RegisterProperty("MOD", "FLAGS", 4, 545, READWRITE | SAVERESTORE, "f"), 0);
    PropertyListStruct* flags = entry("FLAGS");
    ASSERT_NE(flags, nullptr);
    auto* bytes = static_cast<unsigned char*>(flags->savedValues);
    std::memset(bytes, 0, flags->savedSize * 4);
    bytes[0] = 1;
    bytes[2] = 1;
    const std::vector<unsigned char> before(bytes, bytes + flags->savedSize * 4);
    // The source is the entry's own savedValues, so widening in place would change the stored
    // bytes; the comparison with before catches that.
    ASSERT_EQ(SavePropertyValuesEx("MOD", "A", "FLAGS", flags->savedValues, 545, 4), 0);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + flags->savedSize * 4), before);
    const std::string file = vasktest::readFile(home / "MOD" / "FLAGS-settings.0");
    // Four booleans of one byte each are written as four 32-bit integers.
    ASSERT_EQ(file.size(), 16u);
    std::int32_t wide[4];
    std::memcpy(wide, file.data(), sizeof wide);
    EXPECT_EQ(wide[0], 1);
    EXPECT_EQ(wide[1], 0);
    EXPECT_EQ(wide[2], 1);

    std::vector<unsigned char> restored(flags->savedSize * 4, 9);
    EXPECT_EQ(RestorePropertyValues("MOD", "FLAGS", restored.data(), 545, 4), 0);
    // The 32-bit values of the file are narrowed back to one byte each on the way in.
    EXPECT_EQ(std::vector<unsigned char>(restored.begin(), restored.begin() + 4), (std::vector<unsigned char>{1, 0, 1, 0}));
    SetMarshallBooleanAsByte(0);
}

TEST_F(SettingsFiles, DataValuesToFileWritesTheWholeLengthOrFails)
{
    const char bytes[3] = {1, 2, 3};
    const std::string path = (home / "raw").string();
    EXPECT_EQ(dataValuesToFile(path.c_str(), bytes, 3), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
    // A length of zero counts as a file error, the same code as for a path that is a directory.
    EXPECT_EQ(dataValuesToFile(path.c_str(), bytes, 0), 21);
    EXPECT_EQ(dataValuesToFile(home.c_str(), bytes, 3), 21);
}

TEST_F(SettingsFiles, DeviceLocationsAreSavedAndRestoredAsStockSettings)
{
    ExportListItem* item = getExportListItem("MOD");
    ASSERT_EQ(RegisterDeviceName("MOD", "BPM1", 3), 0);
    ASSERT_EQ(SetDeviceLocation("MOD", "A", "hall"), 0);
    // A location that was not set is a null pointer and is saved as an empty cell.
    ASSERT_EQ(item->deviceTable[3].location, nullptr);
    ASSERT_EQ(SaveStockPropertyValues(item, "DEVLOCATION"), 0);
    EXPECT_EQ(vasktest::readFile(settings("DEVLOCATION")), "DEVICES, VALUES\nA, hall\nB, \nC, \nBPM1, \n");

    writeSettings("DEVLOCATION", "DEVICES, VALUES\nBPM1, tunnel\nUNKNOWN, x\n");
    // The unknown device does not fail the restore. A has no row in this file and keeps "hall",
    // whereas RestorePropertyValues clears slots without a row.
    ASSERT_EQ(RestoreStockPropertyValues(item, "DEVLOCATION"), 0);
    ASSERT_NE(item->deviceTable[3].location, nullptr);
    EXPECT_STREQ(item->deviceTable[3].location, "tunnel");
    EXPECT_STREQ(item->deviceTable[0].location, "hall");

    writeSettings("ZPOSITION", "DEVICES, VALUES\nB, 12.5\n");
    ASSERT_EQ(RestoreStockPropertyValues(item, "ZPOSITION"), 0);
    EXPECT_EQ(GetDeviceZPosition("MOD", 1), 12.5f);
}

TEST_F(SettingsFiles, StockSettingsRefuseOtherNamesAndBadFiles)
{
    ExportListItem* item = getExportListItem("MOD");
    // A stock property that exists but cannot be restored gives 38, and a name that is no stock
    // property gives 54.
    EXPECT_EQ(RestoreStockPropertyValues(item, "NDEVICES"), 38);
    EXPECT_TRUE(logged("cannot restore property settings for MOD NDEVICES : not implemented"));
    EXPECT_EQ(RestoreStockPropertyValues(item, "NOSUCH"), 54);
    EXPECT_EQ(RestoreStockPropertyValues(nullptr, "DEVMASK"), 20);
    EXPECT_EQ(RestoreStockPropertyValues(item, "DEVMASK"), 42);
    // Stock settings need the DEVICES column; an ordinary property accepts this same layout and
    // fills its slots in order.
    writeSettings("DEVMASK", "VALUES\n3\n");
    EXPECT_EQ(RestoreStockPropertyValues(item, "DEVMASK"), 50);
    writeSettings("DEVMASK", "DEVICES, VALUES\nNOPE, 3\nB, 7\n");
    EXPECT_EQ(RestoreStockPropertyValues(item, "DEVMASK"), 0);
    EXPECT_EQ(GetDeviceMask("MOD", 1), 7u);
}

TEST_F(SettingsFiles, RangeChecksRefuseOrClampASingleValue)
{
    DTYPE out{};
    out.elemCount = 1;
    out.format = 513;
    DTYPE in = out;
    PropertyRange range{};
    range.minimum = 0;
    range.maximum = 100;
    ASSERT_GE(RegisterPropertyInformationEx("MOD", "LEVEL", &out, &in, 3, 0, 0, "l", &range, nullptr, -1, nullptr), 0);
    std::int16_t value = 120;
    in.data = &value;
    // With a last argument of 0 the 120 passes unchanged despite the maximum of 100. With 1 it is
    // clamped to 100, and the -1 reports that the value was altered.
    EXPECT_EQ(AssertRangeValid("MOD", "LEVEL", &in, 0), 0);
    EXPECT_EQ(value, 120);
    EXPECT_EQ(AssertRangeValid("MOD", "LEVEL", &in, 1), -1);
    EXPECT_EQ(value, 100);
    value = -5;
    EXPECT_EQ(AssertRangeValid("MOD", "LEVEL", &in, 1), -1);
    EXPECT_EQ(value, 0);
    in.elemCount = 2;
    value = 500;
    // Two elements are refused under the same last argument that let the single value pass.
    EXPECT_EQ(AssertRangeValid("MOD", "LEVEL", &in, 0), -1);
    EXPECT_EQ(AssertRangeValid("MOD", "NOSUCH", &in, 0), -1);
}

} // namespace
