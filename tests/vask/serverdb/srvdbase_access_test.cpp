// Run through ctest: every test needs a server process of its own (see runtime_fixture.h).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vask/srvdbase_devfiles.h"
#include "vask/srvdbase_devices.h"
#include "srvdbase_test_support.h"
#include "vask/iplib.h"
#include "vask/iplib_nets.h"
#include "vask/srvdbase_access.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"
#include "vask/srvdbase_properties.h"

namespace {

// Does nothing and returns 0. The tests call the credential check directly, so this handler is
// here just to give RegisterEquipmentModule something to register.
int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// Builds a caller as the access checks see one: a user name plus a packed address. The entry
// starts zeroed, so a name shorter than the field ends in zero bytes, while a name that fills the
// field has no terminator.
ClnTblEntry client(const char* user, const char* address, int port = 40000)
{
    ClnTblEntry c{};
    std::memcpy(c.username, user, strnlen(user, sizeof c.username));
    unsigned char bytes[16] = {};
    if (std::strchr(address, ':') != nullptr) {
        EXPECT_EQ(inet_pton(AF_INET6, address, bytes), 1);
        ip6adr(&c.address, bytes, port);
    } else {
        EXPECT_EQ(inet_pton(AF_INET, address, bytes), 1);
        ip4adr(&c.address, bytes, port);
    }
    return c;
}

// The three callers of the real-peer tests: OPER1 from 127.0.0.1 and from ::1, and NOBODY.
const ClnTblEntry clientA = client("OPER1", "127.0.0.1");
const ClnTblEntry clientB = client("OPER1", "::1");
const ClnTblEntry clientC = client("NOBODY", "127.0.0.1", 40001);

// Packs texts into adjacent cells of N bytes, the layout the list functions take as an array of
// char[N]. "OPER1" in a 16-byte cell is five letters and eleven zeros; a text of N or more bytes
// is cut and has no terminator. The returned vector owns the memory, so it has to outlive the call
// that reads it.
template <std::size_t N>
std::vector<std::array<char, N>> cells(const std::vector<std::string>& texts)
{
    std::vector<std::array<char, N>> out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out[i].fill('\0');
        std::memcpy(out[i].data(), texts[i].data(), std::min(texts[i].size(), N));
    }
    return out;
}

// Gives each test a server whose home and log directories are those of the base fixture, plus
// helpers to write list files, register a module and ask whether a caller may write. List files
// are read when modules, properties and devices are registered or when a reload is called, so a
// test must write them before that step.
class Access : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        ASSERT_EQ(SetFecHome((home.string() + "/").c_str()), 0);
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
        // The tests use callers of both families under this setting; refusal messages still show
        // an IPv4 caller in dotted form, as 127.0.0.1.
        SetAfInet(AF_INET6);
    }

    // Creates the directories in the path, so writing "WRTEQM/users.csv" also makes the module's
    // directory. An existing file is replaced, not extended, and the temporary stream is closed by
    // the end of the statement, so the next call reads the complete text.
    void write(const std::string& name, const std::string& text) const
    {
        std::filesystem::create_directories((home / name).parent_path());
        std::ofstream(home / name) << text;
    }
    std::string read(const std::string& name) const { return vasktest::readFile(home / name); }

    // A module with devices DEV1..DEV3 and property PROP, its lists loaded as at server start.
    ExportListItem* module(const char* name)
    {
        // The module comes first because the property and the devices are attached to it by name.
        EXPECT_EQ(RegisterEquipmentModule(name, name, 3, eqm, nullptr, nullptr, 1000, nullptr), 0);
        EXPECT_GE(RegisterProperty(name, "PROP", 1, 515, 3, "a property"), 0);
        // Device numbers start at 0 while the names start at 1: DEV1 is number 0 and DEV3 is
        // number 2.
        for (int i = 0; i < 3; ++i)
            RegisterDeviceName(name, ("DEV" + std::to_string(i + 1)).c_str(), i);
        ExportListItem* item = getExportListItem(name);
        // The results are left unchecked here; a test that cares about the status of a load calls
        // the function again itself.
        getAllowedUsers(name);
        getAllowedNets(name);
        return item;
    }

    // Asks whether the caller may write, without writing anything: the result is that of the
    // credential check, 0 when admitted and 105 when refused. After a refusal, aclStsErr holds the
    // text that the tests compare.
    int write(const ClnTblEntry& c, ExportListItem* item, const char* property = "PROP", const char* device = "DEV1")
    {
        const PropertyListStruct* entry = firstPropertyEntry(item, property, false);
        return chkClnCredentials(&c, item, entry, property, device, 1);
    }

    // The cells stay in a local until the call returns, since the cast passes just a pointer into
    // them. Names longer than 16 characters arrive cut.
    int append(const char* name, const std::vector<std::string>& users)
    {
        auto names = cells<16>(users);
        return AppendRegisteredUsers(name, reinterpret_cast<const char(*)[16]>(names.data()),
                                     static_cast<int>(names.size()));
    }
    // Counterpart of append. An empty list passes a count of 0, which one test uses to get the
    // error for it.
    int remove(const char* name, const std::vector<std::string>& users)
    {
        auto names = cells<16>(users);
        return RemoveRegisteredUser(name, reinterpret_cast<const char(*)[16]>(names.data()),
                                    static_cast<int>(names.size()));
    }
};

// Walks one module through three states: no users file, which leaves it open; a common file in the
// server home; and then a file in the module's own directory, which takes the place of the common
// one.
TEST_F(Access, UsersFileDecidesWhoWrites)
{
    ExportListItem* open = module("WRTEQM");
    EXPECT_TRUE(logged("WRTEQM: user access : EVERYONE has WRITE access"));
    for (const ClnTblEntry* c : {&clientA, &clientB, &clientC})
        EXPECT_EQ(write(*c, open), 0);

    // "Oper1" has to admit OPER1, and the second name is longer than the 16 characters that are
    // compared.
    write("users.csv", "USERNAME\nOper1\nOPERATOR_OF_THE_LINAC\n");
    ASSERT_EQ(getAllowedUsers("WRTEQM"), 0);
    EXPECT_NE(open->aclFlags & aclUsers, 0u);
    EXPECT_EQ(write(clientA, open), 0);
    EXPECT_EQ(write(clientB, open), 0);
    EXPECT_EQ(write(clientC, open), 105);
    EXPECT_STREQ(aclStsErr, "access denied: user NOBODY refused access");
    EXPECT_TRUE(logged("COMMAND (WRTEQM)/DEV1 PROP called by NOBODY : user refused access"));
    // Names compare over 16 characters in any case.
    EXPECT_EQ(isAllowedUser("WRTEQM", "operator_of_the_"), -1);
    // The listed name cut to 16 characters is "OPERATOR_OF_THE_", with the underscore as the
    // sixteenth. The lower-case form above matches it and returns -1; this one has 15 characters
    // and returns 0.
    EXPECT_EQ(isAllowedUser("WRTEQM", "OPERATOR_OF_THE"), 0);

    // The heading is accepted as USER_NAME too, and the % line is no entry. That leaves a readable
    // list without names: loading succeeds with 0, yet nobody is admitted, not even OPER1 from the
    // common file.
    write("WRTEQM/users.csv", "USER_NAME\n% nobody at all\n");
    ASSERT_EQ(getAllowedUsers("WRTEQM"), 0);
    EXPECT_TRUE(logged("WRTEQM: user access : NONE has WRITE access"));
    for (const ClnTblEntry* c : {&clientA, &clientB, &clientC})
        EXPECT_EQ(write(*c, open), 105);
}

// Separates a missing users file, which leaves a module open, from one that exists but has no
// usable heading, which must close it.
TEST_F(Access, AUsersFileThatIsThereButUnusableAdmitsNobody)
{
    ExportListItem* item = module("WRTEQM");
    // The literal is split after \x7f because a hex escape takes as many hex digits as follow, and
    // the E of ELF is one.
    const char junkBytes[] = "\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe garbage, more\n\x01\x02\n";
    // The length is passed explicitly so that the embedded zero bytes are kept; built from the
    // pointer alone, the string would end at the first of them. The 1 taken off is the literal's
    // own terminator.
    const std::string junk(junkBytes, sizeof junkBytes - 1);
    struct Case {
        const char* name;
        const char* file;
        std::string text;
    };
    const Case cases[] = {
        {"module file without the column, usable common file", "WRTEQM/users.csv", "NAME\nOPER1\n"},
        {"module file of junk, usable common file", "WRTEQM/users.csv", junk},
        {"common file of junk", "users.csv", junk},
        {"common file without the column", "users.csv", "USERS\nOPER1\n"},
    };
    // Each round starts from no module file and a good common file, then puts the bad file in
    // place. In the first two cases the common file would admit OPER1, so the refusals show that a
    // bad module file is not passed over in favour of it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home / "WRTEQM" / "users.csv");
        write("users.csv", "USER_NAME\nOPER1\n");
        write(c.file, c.text);
        EXPECT_EQ(getAllowedUsers("WRTEQM"), 78);
        // The flag has to be set even though loading returned 78: the failed read leaves the
        // module restricted with an empty list.
        EXPECT_NE(item->aclFlags & aclUsers, 0u);
        for (const ClnTblEntry* user : {&clientA, &clientB, &clientC})
            EXPECT_EQ(write(*user, item), 105);
        EXPECT_TRUE(logged("WRTEQM: user access : NONE has WRITE access"));
        EXPECT_TRUE(logged("WRTEQM : could not read users file -> header not found"));
    }
}

// Without a users file the address alone decides: A and B have the same name, and just A comes
// from the listed address.
TEST_F(Access, NetworksFileAdmitsAddresses)
{
    write("ipnets.csv", "SUBNET\n127.0.0.1\n");
    ExportListItem* item = module("WRTEQM");
    EXPECT_EQ(write(clientA, item), 0);
    EXPECT_EQ(write(clientB, item), 105);
    EXPECT_STREQ(aclStsErr, "access denied: address ::1 refused access");
    EXPECT_TRUE(logged("COMMAND (WRTEQM)/DEV1 PROP called by OPER1 from addr ::1: network refused access"));
}

// Times are handed in as arguments, so expiry is tested without waiting. The holder is a user at
// an address: B has the same name as A but is still locked out.
TEST_F(Access, AccessLockHoldsOutOthersUntilItExpires)
{
    ExportListItem* item = module("WRTEQM");
    const std::uint32_t start = 1000000;
    ASSERT_EQ(setAccessLock(item, &clientA, 1, 10, start), 0);
    EXPECT_EQ(write(clientA, item), 0);
    EXPECT_EQ(write(clientB, item), 105);
    EXPECT_STREQ(aclStsErr, "access denied: user OPER1 address ::1 access lock refused access");
    // The ACCESSLOCK property stays open to a caller whom the lock refuses elsewhere.
    EXPECT_EQ(write(clientB, item, "ACCESSLOCK"), 0);
    // The lock lasts through its full duration: at 1000010 exactly 10 seconds have passed and it
    // is kept, at 1000011 it is dropped and the type returns to 0.
    checkAccessLocks(start + 10);
    EXPECT_EQ(item->accessLock.type, 1);
    checkAccessLocks(start + 11);
    EXPECT_EQ(item->accessLock.type, 0);
    EXPECT_EQ(write(clientB, item), 0);

    // A type-2 lock only its holder changes; durations stay within a minute.
    ASSERT_EQ(setAccessLock(item, &clientA, 2, 600, start), 0);
    EXPECT_EQ(item->accessLock.duration, 60);
    EXPECT_EQ(setAccessLock(item, &clientB, 1, 5, start), 105);
    // Type 4 is rejected with 37 even for the holder, unlike the 105 that another caller gets.
    EXPECT_EQ(setAccessLock(item, &clientA, 4, 5, start), 37);
    // Type 3 from the holder releases the lock at once.
    EXPECT_EQ(setAccessLock(item, &clientA, 3, 0, start), 0);
    EXPECT_EQ(item->accessLock.type, 0);
}

// An earlier admission must not carry over to another module, nor outlast a lock taken after it.
TEST_F(Access, RememberedClientIsKeptPerModuleAndProperty)
{
    ExportListItem* open = module("OPNEQM");
    // The list lies in LSTEQM's own directory, so OPNEQM stays open to everyone.
    write("LSTEQM/users.csv", "USERNAME\nOPER2\n");
    ExportListItem* listed = module("LSTEQM");
    EXPECT_EQ(write(clientA, open), 0);
    EXPECT_EQ(write(clientA, listed), 105);  // admitted on one module, refused on the other
    // The lock is checked even for the client admitted last.
    EXPECT_EQ(write(clientA, open), 0);
    // B takes the lock after A was admitted. Its start time, 1000, is long past by the real clock,
    // yet it still holds: locks expire through checkAccessLocks, which this test does not call.
    ASSERT_EQ(setAccessLock(open, &clientB, 1, 10, 1000), 0);
    EXPECT_EQ(write(clientA, open), 105);
    EXPECT_STREQ(aclStsErr, "access denied: user OPER1 address 127.0.0.1 access lock refused access");
}

// A write has to pass both the property's list and the device's list. PROP admits the user OPER1
// and DEV2 admits the address ::1, so for DEV2 just B satisfies both, while DEV1 has no list and
// lets A through.
TEST_F(Access, PropertyAndDeviceListsApplyTogether)
{
    ExportListItem* item = module("WRTEQM");
    const auto users = cells<16>({"OPER1"});
    const auto nets = cells<64>({"::1"});
    ASSERT_EQ(AssignPropertyAccessList("WRTEQM", "PROP", reinterpret_cast<const char(*)[16]>(users.data()), 1), 0);
    EXPECT_EQ(write(clientC, item), 105);
    EXPECT_STREQ(aclStsErr, "access denied: user NOBODY property PROP refused access");
    EXPECT_TRUE(logged("COMMAND (WRTEQM)/DEV1 PROP called by NOBODY : property refused access"));
    ASSERT_EQ(AssignDeviceNetsList("WRTEQM", "DEV2", reinterpret_cast<const char(*)[64]>(nets.data()), 1), 0);
    // The same flag bits serve three levels: unshifted for the module, shifted by 4 for property
    // lists and by 8 for device lists.
    EXPECT_NE(item->aclFlags & (aclNets << 8), 0u);
    EXPECT_EQ(write(clientA, item, "PROP", "DEV1"), 0);
    EXPECT_EQ(write(clientA, item, "PROP", "DEV2"), 105);
    EXPECT_STREQ(aclStsErr, "access denied: user OPER1 device DEV2 refused access");
    EXPECT_EQ(write(clientB, item, "PROP", "DEV2"), 0);
    // Unknown names are refused with separate codes, 35 for a device and 36 for a property.
    EXPECT_EQ(AssignDeviceAccessList("WRTEQM", "NODEV", reinterpret_cast<const char(*)[16]>(users.data()), 1), 35);
    EXPECT_EQ(AssignPropertyAccessList("WRTEQM", "NOPROP", reinterpret_cast<const char(*)[16]>(users.data()), 1), 36);
}

// A property's own file is used instead of the default, not merged with it: OPER1 may use PROP but
// not OTHER, which has no file of its own and falls back to the default naming OPER9. Both files
// must exist before module(), as registration reads them.
TEST_F(Access, PropertyListsFromFilesAtRegistration)
{
    write("WRTEQM/PROP-users.csv", "USERNAME\nOPER1\n");
    write("WRTEQM/property-default-users.csv", "USERNAME\nOPER9\n");
    ExportListItem* item = module("WRTEQM");
    EXPECT_GE(RegisterProperty("WRTEQM", "OTHER", 1, 515, 3, "another"), 0);
    EXPECT_EQ(item->usersScan, 2);
    EXPECT_NE(item->aclFlags & (aclUsers << 4), 0u);
    EXPECT_EQ(isAllowedPropertyAccess("WRTEQM", "PROP", &clientA), -1);
    EXPECT_EQ(isAllowedPropertyAccess("WRTEQM", "OTHER", &clientA), 0);
    EXPECT_EQ(isAllowedPropertyAccess("WRTEQM", "OTHER", &clientC), 0);
}

// Users and networks fall back separately. DEV1 has its own users, DEV2 has its own networks but
// default users, and DEV3 has just the default users.
TEST_F(Access, DeviceListsFromFilesElseTheDefault)
{
    write("WRTEQM/DEV1-users.csv", "USERNAME\nOPER1\n");
    write("WRTEQM/device-default-users.csv", "USERNAME\nOPER9\n");
    write("WRTEQM/DEV2-ipnets.csv", "SUBNET\n::1\n");
    write("device-default-users.csv", "USERNAME\nOPER7\n");  // not where WRTEQM looks
    ExportListItem* item = module("WRTEQM");
    EXPECT_NE(item->aclFlags & (aclUsers << 8), 0u);
    EXPECT_NE(item->aclFlags & (aclNets << 8), 0u);
    const ClnTblEntry oper9 = client("OPER9", "127.0.0.1");
    const ClnTblEntry oper9v6 = client("OPER9", "::1");
    const ClnTblEntry oper7 = client("OPER7", "127.0.0.1");
    // The expected value is the function's own result: -1 admits, 0 refuses. For DEV2 a caller
    // must be OPER9 and also come from ::1, so A fails on the name and oper9 on the address.
    const struct {
        const char* device;
        const ClnTblEntry* caller;
        int allowed;
    } cases[] = {
        {"DEV1", &clientA, -1}, {"DEV1", &clientB, -1}, {"DEV1", &clientC, 0},  {"DEV1", &oper9, 0},
        {"DEV2", &clientA, 0},  {"DEV2", &oper9v6, -1}, {"DEV2", &oper9, 0},    // default users, own networks
        {"DEV3", &clientA, 0},  {"DEV3", &oper9, -1},   {"DEV3", &oper9v6, -1}, {"DEV3", &oper7, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAllowedDeviceAccess("WRTEQM", c.device, c.caller), c.allowed)
            << c.device << " " << c.caller->username;
    EXPECT_EQ(write(clientC, item, "PROP", "DEV1"), 105);
    EXPECT_STREQ(aclStsErr, "access denied: user NOBODY device DEV1 refused access");

    // Read again: the new list replaces the old.
    write("WRTEQM/DEV1-users.csv", "USERNAME\nNOBODY\n");
    // Number 0 is DEV1. Without this call the changed file would have no effect, since the list
    // was read at registration.
    ASSERT_EQ(GetDeviceAclInfo("WRTEQM", 0), 0);
    EXPECT_EQ(isAllowedDeviceAccess("WRTEQM", "DEV1", &clientC), -1);
    EXPECT_EQ(isAllowedDeviceAccess("WRTEQM", "DEV1", &clientA), 0);

    // The module has device numbers 0 to 2, so 3 is the first one out of range; an unknown module
    // gives 86 instead.
    EXPECT_EQ(GetDeviceAclInfo("WRTEQM", 3), 35);
    EXPECT_EQ(GetDeviceAclInfo("NOSUCH", -1), 86);
    EXPECT_TRUE(logged("GetDeviceAclInfo for module WRTEQM failed: "));

    // A freed slot takes its list with it.
    ASSERT_NE(item->deviceTable[0].accessList, nullptr);
    ASSERT_EQ(RemoveDevice("WRTEQM", "DEV1"), 0);
    EXPECT_EQ(item->deviceTable[0].accessList, nullptr);
    // Removing DEV1 must leave the lists of the other devices as they were.
    EXPECT_EQ(isAllowedDeviceAccess("WRTEQM", "DEV3", &oper9), -1);
}

// The server home is searched for a module that has no list files in its own directory; there too
// a file for the device, as for DEV2, comes before the default.
TEST_F(Access, DeviceListsInTheServerHomeAndFromDeviceFiles)
{
    // No list files in its own directory: the server home's.
    write("device-default-users.csv", "USERNAME\nOPER7\n");
    write("DEV2-users.csv", "USERNAME\nOPER1\n");
    module("HOMEQM");
    const ClnTblEntry oper7 = client("OPER7", "127.0.0.1");
    EXPECT_EQ(isAllowedDeviceAccess("HOMEQM", "DEV1", &oper7), -1);
    EXPECT_EQ(isAllowedDeviceAccess("HOMEQM", "DEV1", &clientA), 0);
    EXPECT_EQ(isAllowedDeviceAccess("HOMEQM", "DEV2", &clientA), -1);

    // Devices named by a device file get their lists when the module is registered.
    write("FILEQM/devices.csv", "DEVICE_NUMBER,DEVICE_NAME\n0,BPM1\n1,BPM2\n");
    write("FILEQM/BPM1-users.csv", "USERNAME\nOPER1\n");
    write("FILEQM/device-default-users.csv", "USERNAME\nOPER7\n");
    // Registered directly and not through module(), which would add the names DEV1 to DEV3. No
    // RegisterDeviceName call follows, so the names and lists checked below come from registration
    // alone.
    ASSERT_EQ(RegisterEquipmentModule("FILEQM", "FILEQM", 2, eqm, nullptr, nullptr, 1000, nullptr), 0);
    EXPECT_EQ(isAllowedDeviceAccess("FILEQM", "BPM1", &clientA), -1);
    EXPECT_EQ(isAllowedDeviceAccess("FILEQM", "BPM1", &oper7), 0);
    EXPECT_EQ(isAllowedDeviceAccess("FILEQM", "BPM2", &oper7), -1);
    EXPECT_EQ(isAllowedDeviceAccess("FILEQM", "BPM2", &clientA), 0);
}

// The second argument chooses between the module's directory and the server home. A null item name
// drops the hyphen as well, giving the module-wide file; a null file name gives a null result.
TEST_F(Access, ListFileNames)
{
    EXPECT_STREQ(makeListFileName("WRTEQM", 1, "PROP", "users.csv"), "WRTEQM/PROP-users.csv");
    EXPECT_STREQ(makeListFileName("WRTEQM", 0, "PROP", "ipnets.csv"), "PROP-ipnets.csv");
    EXPECT_STREQ(makeListFileName("WRTEQM", 1, nullptr, "users.csv"), "WRTEQM/users.csv");
    EXPECT_EQ(makeListFileName("WRTEQM", 1, "PROP", nullptr), nullptr);
}

// An entry in angle brackets names a group, whose members come from a file called after it: <grp>
// is filled from grp-members.csv. The test uses this first for a denied list and then for a
// module's admitted users.
TEST_F(Access, DeniedGroupsAndMembersFiles)
{
    write("denyuser.csv", "USERNAME\n<grp>\n");
    write("grp-members.csv", "USERNAME\nNOBODY\n");
    ASSERT_EQ(hasDeniedEntries(), 0);
    int flags = 0;
    // The denied list is a global one and is loaded here explicitly; before this call it has no
    // entries.
    ASSERT_EQ(getRegUsrsFromFile(nullptr, nullptr, nullptr, &gDeniedUsersList, "denyuser.csv", "DENIED", &flags), 0);
    EXPECT_EQ(flags, 5);
    EXPECT_EQ(hasDeniedEntries(), -1);  // a group entry alone counts
    // NOBODY is denied through the group and in lower case, with -1 for a match.
    EXPECT_EQ(isDeniedUser("nobody"), -1);
    EXPECT_EQ(isDeniedUser("OPER1"), 0);
    EXPECT_TRUE(logged("local group grp found 1 members"));
    EXPECT_TRUE(logged("FEC: group grp has DENIED access"));

    write("users.csv", "USERNAME\n<operators>\n");
    write("operators-members.csv", "USER_NAME\nOPER1\nOPER2\n");
    ExportListItem* item = module("WRTEQM");
    EXPECT_NE(item->aclFlags & aclGroups, 0u);
    EXPECT_EQ(isAllowedUser("WRTEQM", "OPER2"), -1);
    EXPECT_EQ(isAllowedUser("WRTEQM", "OPER3"), 0);
    EXPECT_EQ(write(clientA, item), 0);
    EXPECT_EQ(write(clientC, item), 105);
}

// The clock is an argument here as well. The first call starts the hour without reading the file;
// 3599 seconds later the old members still apply, and at 3600 OPER2 is admitted.
TEST_F(Access, GroupMembersAreReadAgainHourly)
{
    write("users.csv", "USERNAME\n<ops>\n");
    write("ops-members.csv", "USERNAME\nOPER1\n");
    module("WRTEQM");
    EXPECT_EQ(isAllowedUser("WRTEQM", "OPER2"), 0);
    write("ops-members.csv", "USERNAME\nOPER1\nOPER2\n");
    const std::uint32_t t = 2000000000u;
    checkGroupMembers(t);
    checkGroupMembers(t + 3599);
    EXPECT_EQ(isAllowedUser("WRTEQM", "OPER2"), 0);
    EXPECT_FALSE(logged("update group member list for ops"));
    checkGroupMembers(t + 3600);
    EXPECT_EQ(isAllowedUser("WRTEQM", "OPER2"), -1);
    EXPECT_TRUE(logged("update group member list for ops"));
}

// The system group database, with a group file of the test's own mounted over the real one
// in a child of its own mount namespace.
TEST_F(Access, SystemGroupsFromTheGroupDatabase)
{
    write("group", "root:x:0:\nops:x:4321:nobody,oper7\nother:x:4322:oper1\n");
    // <other> has no members file: the group database, labelled "system" without "services".
    write("users.csv", "USERNAME\n<unix:ops>\n<other>\n");
    unsetenv("services");
    // The mount is made in a child so that this process keeps its view of the file system. Failed
    // expectations in the child would not reach the parent's test result, so the outcome travels
    // as an exit status: 0 passed, 1 failed, 77 not possible here.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: first a namespace of its own, then private propagation for the whole
        // tree so the bind mount does not spread back, then the mount itself. A failure at one
        // step skips the later ones.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((home / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        // Registered after the mount, so the group lookups find the test's group file. Its member
        // names are in lower case and must still match NOBODY and OPER1.
        module("WRTEQM");
        const bool admitted = isAllowedUser("WRTEQM", "NOBODY") == -1 && isAllowedUser("WRTEQM", "oper7") == -1;
        const bool others = isAllowedUser("WRTEQM", "OPER1") == -1 && isAllowedUser("WRTEQM", "OPER2") == 0;
        const bool labels = logged("unix group ops found 2 members") && logged("system group other found 1 members");
        // _exit ends the child without running the exit handlers and buffer flushing that belong
        // to the parent's copy of the test program.
        _exit(admitted && others && labels ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status below has meaning only if the child exited normally and was not ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Access, AppendWritesTheUsersFileAnew)
{
    write("WRTEQM/users.csv", "USERNAME\nOPER1\n<ops>\n# comment\nOPER12\n");
    write("WRTEQM/ops-members.csv", "USERNAME\nOPER5\n");
    ExportListItem* item = module("WRTEQM");
    // Of the three names just one is new: "OPER3  " loses its trailing blanks, "oper1" is already
    // listed in another case, and OPER5 is already a member of <ops>.
    ASSERT_EQ(append("WRTEQM", {"OPER3  ", "oper1", "OPER5"}), 0);
    // The rewritten file has the old names first, then the groups, then the new name; the comment
    // line is not kept.
    EXPECT_EQ(read("WRTEQM/users.csv"), "USERNAME\nOPER1\nOPER12\n<ops>\nOPER3\n");
    EXPECT_EQ(isAllowedUser("WRTEQM", "OPER3"), -1);
    EXPECT_NE(item->aclFlags & aclGroups, 0u);

    const auto before = std::filesystem::last_write_time(home / "WRTEQM/users.csv");
    EXPECT_EQ(append("WRTEQM", {"OPER5"}), 0);  // admitted through its group
    // An unchanged time shows that the file is not rewritten when there is nothing to add.
    EXPECT_EQ(std::filesystem::last_write_time(home / "WRTEQM/users.csv"), before);

    // OPER1 is a prefix of OPER12, so the removal has to compare whole names or it would take the
    // wrong entry too.
    ASSERT_EQ(remove("WRTEQM", {"OPER12"}), 0);
    EXPECT_EQ(read("WRTEQM/users.csv"), "USERNAME\nOPER1\n<ops>\nOPER3\n");
    EXPECT_EQ(isAllowedUser("WRTEQM", "OPER12"), 0);
    EXPECT_EQ(isAllowedUser("WRTEQM", "OPER1"), -1);
    EXPECT_EQ(remove("WRTEQM", {}), 20);
    EXPECT_EQ(remove("NOSUCH", {"OPER1"}), 86);
}

// Appending creates the module's directory and a users file with its heading. It also turns an
// open module into a restricted one: afterwards NOBODY is refused.
TEST_F(Access, AppendToAModuleWithoutUsersFile)
{
    module("NEWEQM");
    ASSERT_EQ(append("NEWEQM", {"OPER1"}), 0);
    EXPECT_EQ(read("NEWEQM/users.csv"), "USERNAME\nOPER1\n");
    ExportListItem* item = getExportListItem("NEWEQM");
    EXPECT_EQ(write(clientC, item), 105);
    EXPECT_EQ(write(clientA, item), 0);
}

// Links planted where a predictable temporary name would go are neither followed nor left
// holding the users file.
TEST_F(Access, EditingTheUsersFileFollowsNoPlantedLink)
{
    write("WRTEQM/users.csv", "USERNAME\nOPER1\nOPER2\n");
    write("victim", "untouched\n");
    // The WRTEQM directory must exist already; writing the users file created it.
    for (const char* planted : {"WRTEQM/users.csv.tmp", "WRTEQM/users.tmp"})
        std::filesystem::create_symlink(home / "victim", home / planted);
    module("WRTEQM");

    ASSERT_EQ(append("WRTEQM", {"OPER3"}), 0);
    ASSERT_EQ(remove("WRTEQM", {"OPER2"}), 0);
    EXPECT_EQ(read("WRTEQM/users.csv"), "USERNAME\nOPER1\nOPER3\n");
    // Renaming a link into place would leave the users file itself a link to "victim", so its type
    // is checked as well as its content.
    EXPECT_FALSE(std::filesystem::is_symlink(home / "WRTEQM/users.csv"));
    EXPECT_EQ(read("victim"), "untouched\n");
}

// When the files cannot be opened, the removal must report 42 and leave the list on disk as it
// was, with no temporary file beside it. The descriptors are used up in a child so the parent can
// still open files to check the result.
TEST_F(Access, FailedRemovalLeavesTheUsersFile)
{
    write("users.csv", "USERNAME\nOPER1\nOPER2\n");
    module("WRTEQM");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // At the open-file limit: neither the file nor its replacement can be opened.
        std::vector<int> held;
        // open returns the lowest free descriptor, so the numbers rise and the last one held is
        // the highest.
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            held.push_back(fd);
        // With both limits at the highest descriptor plus one, no number below them is free, and
        // without privilege the soft limit cannot be raised again.
        const rlimit limit{static_cast<rlim_t>(held.back() + 1), static_cast<rlim_t>(held.back() + 1)};
        setrlimit(RLIMIT_NOFILE, &limit);
        _exit(remove("WRTEQM", {"OPER2"}) == 42 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read("users.csv"), "USERNAME\nOPER1\nOPER2\n");
    EXPECT_FALSE(std::filesystem::exists(home / "users.tmp"));
}

// Appends and removals from one thread while another checks writes: the lists are replaced
// under the checks' mutex (run under ThreadSanitizer and AddressSanitizer).
TEST_F(Access, AccessRacesAppendsAgainstChecks)
{
    write("users.csv", "USERNAME\nOPER1\n<ops>\n");
    write("ops-members.csv", "USERNAME\nOPER5\n");
    ExportListItem* item = module("WRTEQM");
    std::atomic<bool> done{false};
    std::atomic<int> refusedA{0};
    std::thread checker([&] {
        while (!done) {
            // OPER1 stays listed throughout, so a single refusal would mean that a check saw a
            // list half replaced.
            if (write(clientA, item) != 0)
                ++refusedA;
            // The result is ignored; the call sends a refusal through the same lists while they
            // change.
            write(clientC, item);
            isDeniedUser("OPER5");
            checkAccessLocks(1);
        }
    });
    for (int i = 0; i < 40; ++i) {
        const std::string name = "USER" + std::to_string(i);
        // These are EXPECT and not ASSERT because an early return would destroy a thread that is
        // still joinable, which ends the program. Each round adds a name and removes it again, so
        // the file must end as it began.
        EXPECT_EQ(append("WRTEQM", {name}), 0);
        EXPECT_EQ(remove("WRTEQM", {name}), 0);
    }
    done = true;
    // Joining first makes the count below final.
    checker.join();
    EXPECT_EQ(refusedA.load(), 0);
    EXPECT_EQ(read("users.csv"), "USERNAME\nOPER1\n<ops>\n");
}

} // namespace

namespace {

// Checks the same lists through the console commands and through the functions that copy them out.
// WRTEQM has one user and one group of two members; OPNEQM has no list and is reported as open.
TEST_F(Access, ConsoleListsUsersGroupsAndNetworks)
{
    write("WRTEQM/users.csv", "USERNAME\nOPER1\n<ops>\n");
    write("WRTEQM/ops-members.csv", "USERNAME\nOPER5\nOPER6\n");
    module("WRTEQM");
    module("OPNEQM");
    // Set just for the captured commands and put back to 0 afterwards.
    foregroundTTY = 1;
    testing::internal::CaptureStdout();
    InterpretCommand("get users");
    InterpretCommand("get usergroups(WRTEQM)");
    const std::string printed = testing::internal::GetCapturedStdout();
    foregroundTTY = 0;
    // Console lines after the first begin with the prompt.
    EXPECT_NE(printed.find("Equipment Module : WRTEQM\n>\tWrite Access open to users:\n>\t  OPER1\n"
                           ">\tWrite Access open to groups:\n>\t  ops\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Equipment Module : OPNEQM\n>\tWrite Access open to all users\n"), std::string::npos);
    EXPECT_NE(printed.find("Write Access granted to registry group ops (2 members)"), std::string::npos);

    char users[4][16] = {};
    // The count goes in as the number of cells available and comes back as the number filled. The
    // group entry <ops> is not returned among the users.
    int count = 1;
    EXPECT_EQ(GetRegisteredUsers("WRTEQM", users, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(users[0], "OPER1");

    const auto nets = cells<64>({"127.0.0.0/8", "::1"});
    ASSERT_EQ(AppendRegisteredNetsList("OPNEQM", reinterpret_cast<const char(*)[64]>(nets.data()), 2), 0);
    EXPECT_NE(getExportListItem("OPNEQM")->aclFlags & aclNets, 0u);
    char listed[4][64] = {};
    // Set again because the previous call left its own result, 1, in it.
    count = 4;
    EXPECT_EQ(GetRegisteredNetworks("OPNEQM", listed, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(listed[0], "127.0.0.0/16");  // prefixes below 16 become 16
    // An address given without a prefix is listed with the full length, 128 bits for IPv6.
    EXPECT_STREQ(listed[1], "::1/128");
    EXPECT_EQ(GetRegisteredNetworks("NOSUCH", listed, &count), 86);
}

} // namespace
