/*
 * Checks the lists of networks that may write to a module or open its console, from the text of a
 * list file or XML configuration to the yes or no for one address. The fixture links a module
 * entry into the library's ExportList. A test writes a list into the server home, has
 * getAllowedNets or getRegNetsFromFile load it into the module's count and array, and then asks
 * about addresses. Edits go through the same count and array, so their effect shows both in the
 * file and in memory. The address family, the XML switch and the export list are process-wide, so
 * whatever a test changes is put back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "vask/dbtools_xml.h"
#include "vask/iplib.h"
#include "vask/iplib_nets.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"

namespace {

// A colon in the text selects IPv6. The port is 0. A text that does not parse is recorded as a
// failure, but the test goes on, because a function that returns a value cannot use the ASSERT
// forms.
SckAddr peer(const char* text)
{
    SckAddr address{};
    unsigned char bytes[16] = {};
    if (std::strchr(text, ':') != nullptr) {
        EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1) << text;
        ip6adr(&address, bytes, 0);
    } else {
        EXPECT_EQ(inet_pton(AF_INET, text, bytes), 1) << text;
        ip4adr(&address, bytes, 0);
    }
    return address;
}

std::string entryText(const IpNetEntry& entry)
{
    char text[41] = "";
    inetStrAdr(&entry.addr, text, 0);
    return std::string(text) + "/" + std::to_string(entry.bits);
}

// One registered module "NETEQM" in a server home of its own.
class Networks : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        fixFecRepository();
        ASSERT_EQ(SetFecHome((home.string() + "/").c_str()), 0);
        ASSERT_EQ(SetFecLogPath((logs.string() + "/").c_str()), 0);
        SetAfInet(AF_INET);
        // The zeroed memory gives the module an empty list (count 0, null array) and also ends
        // localName, since the copy below brings six letters and no terminator.
        module = static_cast<ExportListItem*>(std::calloc(1, sizeof(ExportListItem)));
        std::memcpy(module->localName, "NETEQM", 6);
        module->next = ExportList;
        ExportList = module;
    }

    void TearDown() override
    {
        // The module is missing when the SetUp stopped before it was made.
        if (module != nullptr) {
            // This unlinks the module only while it is still the head of ExportList, so a test
            // must not leave another entry in front of it.
            ExportList = module->next;
            std::free(module->accessNets);
            std::free(module);
        }
        // A test may have switched the process to IPv6; the next one expects IPv4.
        SetAfInet(AF_INET);
        RuntimeDir::TearDown();
    }

    // Replaces the file and makes the directories of its path. The temporary stream closes at the
    // end of the statement, so the text is on disk before the library is called.
    void write(const std::string& name, const std::string& text) const
    {
        std::filesystem::create_directories((home / name).parent_path());
        std::ofstream(home / name) << text;
    }
    // Searches the whole log, so it cannot tell which call wrote the line.
    bool logged(const std::string& line) const { return logText("fec.log").find(line) != std::string::npos; }
    // netsFileName is relative to the home and is empty until getAllowedNets has filled it in, so
    // load the list before calling this or an edit.
    std::string listFile() const { return vasktest::readFile(home / module->netsFileName); }

    int add(const std::vector<std::string>& texts) { return edit(addRegNetsLst, texts); }
    int remove(const std::vector<std::string>& texts) { return edit(rmvRegNetsLst, texts); }
    // Lays the texts out as the library takes them, in consecutive cells of 64 bytes, and passes
    // the module's own count and array, which the change then reloads. A text of 64 bytes or more
    // fills its cell and leaves no terminator.
    int edit(int (*change)(const char*, int, std::int32_t*, IpNetEntry**, const char (*)[64], int),
             const std::vector<std::string>& texts)
    {
        std::vector<std::array<char, 64>> cells(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            cells[i].fill('\0');
            std::memcpy(cells[i].data(), texts[i].data(), std::min<std::size_t>(texts[i].size(), 64));
        }
        return change(module->netsFileName, 0, &module->numAccessNets, &module->accessNets,
                      reinterpret_cast<const char(*)[64]>(cells.data()), static_cast<int>(cells.size()));
    }
    // The library answers yes with -1, hence the comparison with 0 instead of 1.
    bool member(const char* address) const
    {
        const SckAddr a = peer(address);
        return IsMemberOfIPNetsList(&module->numAccessNets, &module->accessNets, &a) != 0;
    }
    bool console(const char* address) const
    {
        const SckAddr a = peer(address);
        return dbgPipeAllowedAccess(&a) != 0;
    }

    // Owned by the fixture and linked into ExportList from SetUp to TearDown; the library replaces
    // its count and array on each load.
    ExportListItem* module = nullptr;
};

TEST_F(Networks, PrefixesOfNetworkTexts)
{
    write("ipnets.csv", "SUBNET\n127.0.0.0\n127.0.0.255\n0.0.0.0\n127.0.0.0/8\n10.1.2.3\n10.1.0.0/20\n"
                        "10.2.0.0/40\n::1\nfd00::/8\n::ffff:192.0.2.0/120\n");
    std::int32_t count = 0;
    IpNetEntry* array = nullptr;
    ASSERT_EQ(getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 0, &count, &array), 0);
    ASSERT_EQ(count, 10);
    const char* expected[] = {"127.0.0.0/24", "127.0.0.255/24", "0.0.0.0/32", "127.0.0.0/16",
                              "10.1.2.3/32",  "10.1.0.0/20",    "10.2.0.0/32", "::1/128",
                              "fd00::/16",    "192.0.2.0/24"};
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(entryText(array[i]), expected[i]);
    EXPECT_EQ(inetPort(&array[0].addr), gtGCastPort);
    // The loaded array belongs to the caller.
    std::free(array);
}

TEST_F(Networks, MembershipComparesFamiliesAndMappedAddresses)
{
    SetAfInet(AF_INET6);
    write("ipnets.csv", "SUBNET\n127.0.1.0/24\nfd00:1::/32\n");
    ASSERT_EQ(getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 0, &module->numAccessNets, &module->accessNets), 0);
    ASSERT_EQ(module->numAccessNets, 2);
    EXPECT_EQ(module->accessNets[0].addr.ss_family, AF_INET);  // the IPv4 text stays IPv4
    // The last case has the bytes fd 00 00 01, the very 32 bits of the network fd00:1::/32. It is
    // refused because an IPv4 address, mapped or not, is not compared with an IPv6 network.
    const struct { const char* address; bool in; } cases[] = {
        {"::ffff:127.0.1.5", true}, {"127.0.1.200", true}, {"::1", false}, {"::ffff:127.0.0.1", false},
        {"::", false}, {"fd00:1::9", true}, {"fd00:2::9", false}, {"::ffff:253.0.0.1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(member(c.address), c.in) << c.address;

    IpNetEntry removed = module->accessNets[0];
    const SckAddr inside = peer("127.0.1.5");
    EXPECT_EQ(IsMemberIPNets(1, &removed, &inside), -1);
    // An entry with this family stays in its array but matches nothing. The entry here is a copy,
    // so the module's list keeps its network.
    removed.addr.ss_family = removedNetFamily;
    EXPECT_EQ(IsMemberIPNets(1, &removed, &inside), 0);
}

TEST_F(Networks, IsSubNetComparesTheLeadingBits)
{
    // 0xa0 and 0xaf share their upper four bits, so the addresses agree in 16 + 4 = 20 bits and
    // differ in the 21st.
    const unsigned char a[] = {10, 1, 0xa0, 7};
    const unsigned char b[] = {10, 1, 0xaf, 9};
    EXPECT_EQ(isSubNet(16, a, b), -1);
    EXPECT_EQ(isSubNet(20, a, b), -1);
    EXPECT_EQ(isSubNet(21, a, b), 0);
    EXPECT_EQ(isSubNet(32, a, a), -1);
}

TEST_F(Networks, WithoutAFileEveryAddressMayWriteAndOnlyLocalConsolesConnect)
{
    // 42 reports that there is no list, which is no failure here: the module is open to writers,
    // and its file name is set so that a later edit knows where to write.
    EXPECT_EQ(getAllowedNets("NETEQM"), 42);
    EXPECT_TRUE(logged("NETEQM: ALL IP addresses have WRITE access"));
    EXPECT_STREQ(module->netsFileName, "NETEQM/ipnets.csv");
    EXPECT_EQ(module->aclFlags & 2, 0u);
    // A name that is not in ExportList gives 20.
    EXPECT_EQ(getAllowedNets("NOSUCH"), 20);

    const struct { const char* address; bool granted; } cases[] = {
        {"127.0.0.1", true}, {"127.3.2.1", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
        {"192.0.2.7", false}, {"::ffff:192.0.2.7", false}, {"fd00::1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(console(c.address), c.granted) << c.address;
}

TEST_F(Networks, AConsoleNeedsEveryModuleListToHoldItsAddress)
{
    write("ipnets.csv", "SUBNET\n127.0.1.0/24\n");
    ASSERT_EQ(getAllowedNets("NETEQM"), 0);
    EXPECT_TRUE(logged("NETEQM: address 127.0.1.0/24 has WRITE access"));
    EXPECT_FALSE(console("127.0.0.1"));
    EXPECT_TRUE(console("127.0.1.5"));
}

TEST_F(Networks, AddingAndRemovingRewriteTheFileAndReload)
{
    // Makes the module's directory, where the first add creates the list file.
    write("NETEQM/.keep", "");
    ASSERT_EQ(getAllowedNets("NETEQM"), 42);
    // The blanks around a text are cut off and an empty text is skipped, so one network is added.
    ASSERT_EQ(add({" 127.0.1.0/24 ", ""}), 0);
    EXPECT_EQ(listFile(), "SUBNET\n127.0.1.0/24\n");
    EXPECT_EQ(module->numAccessNets, 1);
    EXPECT_TRUE(member("127.0.1.9"));

    ASSERT_EQ(add({"127.0.1.0/24"}), 0);  // listed already: nothing written
    EXPECT_EQ(listFile(), "SUBNET\n127.0.1.0/24\n");
    ASSERT_EQ(add({"10.9.0.0"}), 0);
    EXPECT_EQ(listFile(), "SUBNET\n127.0.1.0/24\n10.9.0.0\n");
    ASSERT_EQ(add({"10.9.0.0"}), 0);  // the text alone means /32; the list holds /24
    EXPECT_EQ(listFile(), "SUBNET\n127.0.1.0/24\n10.9.0.0/24\n10.9.0.0\n");
    EXPECT_EQ(module->numAccessNets, 3);

    // Both load as /24: the text alone (/32) removes neither, each /24 text one of them.
    ASSERT_EQ(remove({"10.9.0.0", "192.0.2.0/24"}), 0);
    EXPECT_EQ(module->numAccessNets, 3);
    ASSERT_EQ(remove({"10.9.0.0/24", "10.9.0.0/24"}), 0);
    EXPECT_EQ(listFile(), "SUBNET\n127.0.1.0/24\n");
    EXPECT_EQ(module->numAccessNets, 1);

    // The last network removed: a file that lets nobody write, not a missing one.
    ASSERT_EQ(remove({"127.0.1.0/24"}), 0);
    EXPECT_EQ(listFile(), "SUBNET\n");
    EXPECT_EQ(module->numAccessNets, 0);
    EXPECT_FALSE(member("127.0.1.9"));
    // A file with nothing but its header loads with 0, not 42, and sets bit 2 of aclFlags; now
    // even the loopback address gets no console.
    ASSERT_EQ(getAllowedNets("NETEQM"), 0);
    EXPECT_TRUE(logged("NETEQM: NO IP address has WRITE access"));
    EXPECT_NE(module->aclFlags & 2, 0u);
    EXPECT_FALSE(console("127.0.0.1"));

    EXPECT_EQ(add({"127.0.1.0/24"}), 0);
    EXPECT_TRUE(member("127.0.1.9"));
}

TEST_F(Networks, RefusedEdits)
{
    write("ipnets.csv", "SUBNET\n127.0.1.0/24\n");
    ASSERT_EQ(getAllowedNets("NETEQM"), 0);
    // The directory does not exist, so the file cannot be written; the edit fails and the loaded
    // list keeps its one network.
    std::snprintf(module->netsFileName, sizeof module->netsFileName, "nodir/ipnets.csv");
    EXPECT_EQ(add({"10.0.0.0/16"}), 42);
    EXPECT_EQ(module->numAccessNets, 1);
    EXPECT_EQ(addRegNetsLst(nullptr, 2, &module->numAccessNets, &module->accessNets, nullptr, 0), 42);
    // With the XML configuration in use, the list is not edited and 38 comes back. The switch is
    // process-wide and is reset below for the calls that follow.
    isUsingXMLFecDatabase = -1;
    EXPECT_EQ(remove({"127.0.1.0/24"}), 38);
    isUsingXMLFecDatabase = 0;
    EXPECT_EQ(AppendRegisteredIPNetsList("NETEQM", nullptr, 0), 68);
    EXPECT_EQ(RemoveRegisteredIPNetsList("NETEQM", nullptr, 0), 68);
}

TEST_F(Networks, RowsPastTheCapacityAreDropped)
{
    std::string text = "SUBNET\n";
    for (int i = 0; i < 120; ++i)
        text += "10.0." + std::to_string(i) + ".0/24\n";
    write("ipnets.csv", text);
    ASSERT_EQ(getAllowedNets("NETEQM"), 0);
    EXPECT_EQ(module->numAccessNets, MaxNumAllowedIPNets);
    EXPECT_TRUE(member("10.0.99.1"));
    EXPECT_FALSE(member("10.0.100.1"));
    EXPECT_TRUE(logged("ipnets.csv : 120 networks listed, only the first 100 taken"));
}

TEST_F(Networks, ListsOfTheXmlConfiguration)
{
    XMLList* list = XMLListCreate();
    write("fec.xml", "<FEC><NAME>NETFEC</NAME><EQM><NAME>NETEQM</NAME>"
                     "<NAME_LIST><NAME>nets_allowed</NAME><MEMBER>127.0.2.0</MEMBER></NAME_LIST></EQM>"
                     "<NAME_LIST><NAME>nets_network</NAME><MEMBER>127.255.255.255</MEMBER></NAME_LIST></FEC>");
    ASSERT_EQ(XMLReadFile((home.string() + "/").c_str(), "fec.xml", list), 0);
    gFecInfoList = list;
    isUsingXMLFecDatabase = -1;
    std::snprintf(gFecName, sizeof gFecName, "NETFEC");

    // The module's own list is nets_allowed inside its EQM element. The call with 1 as its fifth
    // argument reads nets_network of the whole FEC instead. Both texts have no prefix and load as
    // /24, as they would from a file.
    EXPECT_EQ(getAllowedNets("NETEQM"), 0);
    EXPECT_TRUE(member("127.0.2.77"));
    EXPECT_EQ(getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 1, &sizIpBcstLst, &IpBcstLst), 0);
    ASSERT_EQ(sizIpBcstLst, 1);
    EXPECT_EQ(entryText(IpBcstLst[0]), "127.255.255.255/24");

    // The library's pointer is cleared before the list is freed, so nothing can reach the freed
    // list through it.
    gFecInfoList = nullptr;
    isUsingXMLFecDatabase = 0;
    gFecName[0] = '\0';
    freeFecListMemory(list);
    std::int32_t none = 0;
    ASSERT_EQ(getRegNetsFromFile(nullptr, nullptr, nullptr, nullptr, 1, &none, &IpBcstLst), 42);
    EXPECT_EQ(IpBcstLst, nullptr);
}

// Reloads replace the array while other threads test addresses against it: a test never
// reads a freed array (ASan) nor races with the swap (TSan).
TEST_F(Networks, ConcurrentNetsReloadUnderCheck)
{
    write("NETEQM/ipnets.csv", "SUBNET\n127.0.1.0/24\n");
    ASSERT_EQ(getAllowedNets("NETEQM"), 0);
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 2; ++t)
        checkers.emplace_back([&] {
            const SckAddr listed = peer("127.0.1.5");
            while (!done.load()) {
                // Both ways to the list are tried, the direct membership test and the console
                // check that goes through ExportList.
                if (!IsMemberOfIPNetsList(&module->numAccessNets, &module->accessNets, &listed) ||
                    !dbgPipeAllowedAccess(&listed))
                    ++misses;
            }
        });
    // Each round replaces the array twice, so the checkers run against 200 reloads.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(add({"10.7.0.0/16"}), 0);
        ASSERT_EQ(remove({"10.7.0.0/16"}), 0);
    }
    // Must come before the joins, as the checkers loop until they see it.
    done = true;
    for (auto& checker : checkers)
        checker.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(module->numAccessNets, 1);
}

} // namespace
