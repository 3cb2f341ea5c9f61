// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "srvdbase_test_support.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_aliases.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_manifests.h"
#include "vask/srvdbase_properties.h"

namespace {

// Stands in as the equipment function that a registration asks for; it reports success and touches
// none of its arguments.
int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// A query function that finds nothing: it returns 0 rows and leaves the output pointer alone.
int noRows(const char*, PrpQueryRow**)
{
    return 0;
}

// Gives a test its own cache directory below the fixture's root, so the shared manifest starts out
// absent, and fixes the context to HOME, which the expected rows contain.
class Manifests : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        std::snprintf(gDeviceContext, sizeof gDeviceContext, "HOME");
        cache = root / "cache";
        std::filesystem::create_directories(cache);
        setenv("VASK_CACHE", cache.c_str(), 1);
    }

    void write(const std::string& file, const std::string& text) const
    {
        // An ofstream does not create directories, so the parents are made first. The temporary
        // stream is closed at the end of the statement, and the file is complete when the function
        // returns.
        std::filesystem::create_directories((home / file).parent_path());
        std::ofstream(home / file) << text;
    }
    std::filesystem::path cacheOf(const char* module) const { return home / module / "cache"; }
    // Reads the global path at the time of the call, so it is of use only after
    // establishAddrCacheFilePath or updateFecManifest has run.
    std::filesystem::path manifest() const { return std::filesystem::path(gAddrCacheFilePath) / "fecmf.csv"; }
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    static void registerModule(const char* exportName, const char* localName, int devices = 4)
    {
        ASSERT_EQ(RegisterEquipmentModule(exportName, localName, devices, eqm, nullptr, nullptr, 0, nullptr), 0);
    }
    // Puts the process in the state of a server whose name was accepted. Without it
    // updateFecManifest gives up with 56.
    static void acceptFecName(const char* name, int offset)
    {
        std::snprintf(gFecName, sizeof gFecName, "%s", name);
        gPortOffset = offset;
        FecNameRegistered = -1;
    }

    std::filesystem::path cache;
};

TEST_F(Manifests, PropertiesDevicesAndMembers)
{
    // Names the devices of the property PRP alone, in a file called after it. The dump turns it
    // into PRP-members.csv, and it is written before the module is registered.
    write("MYMOD/PRP-names.csv", "DEVICE_NUMBER,DEVICE_NAME\n0,A\n1,B\n2,C\n");
    registerModule("MYEXPORT", "MYMOD");
    ASSERT_GE(RegisterProperty("MYMOD", "PRP", 3, 517, 1, "with members"), 0);
    ASSERT_GE(RegisterProperty("MYMOD", "PLAIN", 1, 517, 1, "plain, with a comma"), 0);
    ASSERT_EQ(RegisterDeviceName("MYMOD", "BPM1", 0), 0);
    ASSERT_EQ(SetDeviceMask("MYMOD", "BPM1", 5), 0);
    // The offline state shares a number with the mask: it sets the top bit, so mask 5 is written
    // as 0x80000005.
    ASSERT_EQ(SetDeviceOfflineStatus("MYMOD", "BPM1", -1), 0);
    // The comma would split the column, so the manifest must quote the text and the reader must
    // take the quotes off again.
    ASSERT_EQ(SetDeviceDescription("MYMOD", "BPM1", "beam, position"), 0);
    // Leaves number 1 without a name; the manifest then has two device rows, not three or four.
    ASSERT_EQ(RegisterDeviceName("MYMOD", "QUAD", 2), 0);

    ASSERT_EQ(dumpPropertiesManifest("MYMOD", 0), 0);
    ASSERT_EQ(dumpDevicesManifest("MYMOD", 0), 0);
    EXPECT_EQ(dumpDevicesManifest("NOMOD", 0), 86);
    EXPECT_EQ(vasktest::readFile(cacheOf("MYMOD") / "PRP-members.csv"), "NAME, NUMBER\nA, 0\nB, 1\nC, 2\n");
    const std::string devices = vasktest::readFile(cacheOf("MYMOD") / "devmf.csv");
    // Cuts out the first line with its line break. Without any line break the end becomes 0 and
    // the comparison fails on an empty text.
    EXPECT_EQ(devices.substr(0, devices.find('\n') + 1), "NAME, NUMBER, MASK, REGION, ZPOS, DESCRIPTION, LOCATION\n");
    EXPECT_NE(devices.find("BPM1, 0, 0x80000005, "), std::string::npos) << devices;
    EXPECT_NE(devices.find("\"beam, position\""), std::string::npos) << devices;

    PropertyManifestRecord* properties = nullptr;
    int count = 0;
    ASSERT_EQ(GetPropertiesFromManifest("MYMOD", &properties, &count), 0);
    ASSERT_EQ(count, 2);
    // Tells the two properties apart by name, so their order in the manifest does not matter.
    for (int i = 0; i < count; ++i)
        if (std::strcmp(properties[i].name, "PRP") == 0)
            EXPECT_STREQ(properties[i].deviceList, "PRP-members.csv");
        else
            EXPECT_STREQ(properties[i].description, "plain, with a comma");
    // The reader functions hand over an allocated array, which the caller frees before the pointer
    // is used for the next result.
    std::free(properties);

    // With a property the rows come from its members file, three here; with a null property, as
    // below, they come from the module's own device manifest.
    DeviceManifestRecord* rows = nullptr;
    ASSERT_EQ(GetDevicesFromManifest("MYMOD", "PRP", &rows, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(rows[2].name, "C");
    EXPECT_EQ(rows[2].number, 2);
    std::free(rows);
    ASSERT_EQ(GetDevicesFromManifest("MYMOD", nullptr, &rows, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(rows[0].name, "BPM1");
    EXPECT_EQ(static_cast<std::uint32_t>(rows[0].mask), 0x80000005u);
    EXPECT_STREQ(rows[0].description, "beam, position");
    std::free(rows);
    EXPECT_EQ(GetDevicesFromManifest(nullptr, nullptr, &rows, &count), 20);
}

TEST_F(Manifests, AReaderOfTheEarlierFileReadsItWholeWhileItIsReplaced)
{
    registerModule("MYEXPORT", "MYMOD");
    ASSERT_GE(RegisterProperty("MYMOD", "PRP", 1, 517, 1, "a property"), 0);
    ASSERT_EQ(RegisterDeviceName("MYMOD", "BPM1", 0), 0);
    ASSERT_EQ(addAliasToTable("PRP", "ALIASED"), 0);
    // Pairs a file with the call that rewrites it. The lambdas capture nothing, which lets them
    // convert to plain function pointers.
    struct Case {
        std::filesystem::path path;
        int (*dump)();
        const char* header;
    };
    const Case cases[] = {
        {cacheOf("MYMOD") / "prpmf.csv", [] { return dumpPropertiesManifest("MYMOD", 0); }, "NAME, ID, "},
        {cacheOf("MYMOD") / "devmf.csv", [] { return dumpDevicesManifest("MYMOD", 0); }, "NAME, NUMBER, "},
        {home / "MYMOD" / "alias.csv", [] { return dumpAliasTable("MYMOD"); }, "NAME, ALIAS\n"},
    };
    // About 33 kB, far more than the new files hold, so a file cut short or overwritten in place
    // could not compare equal.
    std::string earlier;
    for (int i = 0; i < 2000; ++i)
        earlier += "EARLIER" + std::to_string(i) + ", ROW\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        std::filesystem::create_directories(c.path.parent_path());
        std::ofstream(c.path) << earlier;
        // Opened before the dump and read after it. The open stream stays with the earlier file if
        // the new one is moved into its place, but would see the change if the same file were
        // rewritten.
        std::ifstream reader(c.path);
        ASSERT_TRUE(reader.is_open());
        ASSERT_EQ(c.dump(), 0);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), earlier);
        EXPECT_EQ(vasktest::readFile(c.path).rfind(c.header, 0), 0u);
    }
}

TEST_F(Manifests, QueryFunctionModule)
{
    registerModule("QEXPORT", "QMOD");
    // Such a module has no fixed list of properties, so its manifest is a single sentence instead
    // of a table.
    ASSERT_EQ(RegisterPropertyQueryFunction("QMOD", noRows, 1), 0);
    ASSERT_EQ(dumpPropertiesManifest("QMOD", 0), 0);
    EXPECT_EQ(vasktest::readFile(cacheOf("QMOD") / "prpmf.csv"), "Uses a property query function\n");
}

TEST_F(Manifests, FecManifestKeepsOneRowPerExportAndContext)
{
    registerModule("MYEXPORT", "MYMOD");
    EXPECT_EQ(updateFecManifest("MYMOD"), 56);  // no server name yet
    acceptFecName("FIRSTFEC", 3);
    // Under this mask a file created with 0666 would end up as 0644. The check for 0666 therefore
    // shows that the manifest gets its permissions in spite of the mask.
    const mode_t mask = umask(022);
    ASSERT_EQ(updateFecManifest("MYMOD"), 0);
    EXPECT_EQ(umask(mask), 022);  // the process's mask is left alone
    EXPECT_EQ(std::filesystem::status(manifest()).permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0666));
    const std::string header =
        "EXPORT, CONTEXT, EQM, FEC, PORT, VERSION, FEC_HOME, LAST_STARTED, COMMAND_LINE, WORKING_DIRECTORY\n";
    std::string text = vasktest::readFile(manifest());
    ASSERT_EQ(text.substr(0, header.size()), header);
    EXPECT_NE(text.find("MYEXPORT, HOME, MYMOD, FIRSTFEC, 3, "), std::string::npos) << text;
    EXPECT_NE(text.find(", \""), std::string::npos) << text;  // the command line holds blanks: quoted

    // Export and context stay the same while server name and port change, so the row must be
    // replaced: two line breaks in the end, one for the header and one for the row.
    acceptFecName("LATERFEC", 4);
    ASSERT_EQ(updateFecManifest("MYMOD"), 0);
    text = vasktest::readFile(manifest());
    EXPECT_EQ(text.find("FIRSTFEC"), std::string::npos) << text;
    EXPECT_NE(text.find("MYEXPORT, HOME, MYMOD, LATERFEC, 4, "), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(updateFecManifest(nullptr), 20);
}

TEST_F(Manifests, ALinkPlantedInTheSharedCacheIsNeitherFollowedNorLeftBehind)
{
    registerModule("MYEXPORT", "MYMOD");
    acceptFecName("LINKFEC", 2);
    // Called ahead of the update because the link has to be in the cache directory before the
    // manifest is first written.
    establishAddrCacheFilePath();
    const std::filesystem::path cacheDirectory(gAddrCacheFilePath);
    const std::filesystem::path victim = root / "victim.txt";
    std::ofstream(victim) << "not the manifest\n";
    // Where a writer naming its temporary file after its process id would write.
    const std::filesystem::path planted = cacheDirectory / ("fecmf.csv." + std::to_string(getpid()) + ".tmp");
    std::filesystem::create_symlink(victim, planted);

    ASSERT_EQ(updateFecManifest("MYMOD"), 0);
    EXPECT_EQ(vasktest::readFile(victim), "not the manifest\n");
    EXPECT_FALSE(std::filesystem::is_symlink(manifest()));
    EXPECT_NE(vasktest::readFile(manifest()).find("MYEXPORT, HOME, MYMOD, LINKFEC, 2, "), std::string::npos);
    std::vector<std::string> names;
    // Only the manifest and the planted link may be there: the update must not leave a working
    // file of its own.
    for (const auto& entry : std::filesystem::directory_iterator(cacheDirectory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fecmf.csv", planted.filename().string()}));
}

TEST_F(Manifests, OldManifestIsMigrated)
{
    registerModule("MYEXPORT", "MYMOD");
    establishAddrCacheFilePath();
    // The older format has five columns and no blanks after the commas. The first row must be
    // carried over into the new layout, while the one whose server is *unknown* is dropped.
    std::ofstream(std::filesystem::path(gAddrCacheFilePath) / "fec.mf")
        << "EXPORT,CONTEXT,EQM,FEC,PORT\nOLDEXP,HOME,OLDEQM,OLDFEC,2\nLOST,HOME,LOSTEQ,*unknown*,1\n";
    acceptFecName("NEWFEC", 5);
    ASSERT_EQ(updateFecManifest("MYMOD"), 0);
    const std::string text = vasktest::readFile(manifest());
    // The leading line break ties the match to the start of a row.
    EXPECT_NE(text.find("\nOLDEXP, HOME, OLDEQM, OLDFEC, 2, "), std::string::npos) << text;
    EXPECT_NE(text.find("\nMYEXPORT, HOME, MYMOD, NEWFEC, 5, "), std::string::npos) << text;
    EXPECT_EQ(text.find("LOST"), std::string::npos) << text;
}

TEST_F(Manifests, ServersOfTheHostUpdateInTurn)
{
    // Name and path are set before the fork, so both children inherit them and write to the same
    // manifest.
    acceptFecName("TESTFEC", 0);
    establishAddrCacheFilePath();
    pid_t children[2] = {};
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int failures = 0;
            for (int i = 0; i < 20; ++i) {
                // Gives A0 to A19 in one child and B0 to B19 in the other, so no row replaces
                // another.
                const std::string local = std::string(1, static_cast<char>('A' + c)) + std::to_string(i);
                // No update is called here: registering a module under an accepted server name
                // writes the manifest row by itself.
                failures += RegisterEquipmentModule(("EXP" + local).c_str(), local.c_str(), 1, eqm, nullptr, nullptr,
                                                    0, nullptr) != 0;
            }
            // Leaves without running the parent's test teardown or exit handlers in the child. The
            // count of failures, at most 20, fits into the exit status.
            _exit(failures);
        }
    }
    // Both children must have ended before the manifest is read.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = vasktest::readFile(manifest());
    // One header and 2 times 20 rows make 41 lines; if one server overwrote the other's update,
    // rows would be missing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 41) << text;
}

} // namespace
