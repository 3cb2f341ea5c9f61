/*
 * Checks the CSV files that back the address tables: resolving a server through eqpdbase.csv and
 * fecaddr.csv, writing those files back, and keeping group members, their devices and structure
 * layouts below the cache directory. The fixture runs without a name server, and the functions
 * take either vaskHomePath or gAddrCacheFilePath as the directory to work in. Writers are given
 * table indices, so an entry has to be appended to the tables before it can be written. Later
 * tests put links and FIFOs in place of the files, and fork processes that write one file
 * together, to check that nothing foreign is touched and no reported row is lost.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "vask/client_contbl.h"
#include "vask/client_recovery.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/dblib_groupcache.h"
#include "vask/dblib_structcache.h"
#include "vask/srvdbase.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"

namespace {

// Each test runs in a process of its own; no name server is configured (stand-alone).
class CacheFiles : public RuntimeDir {
protected:
    // The variables must be set before initFecTable, since the environment is read once per
    // process. The library puts its files two levels below VASK_CACHE, in vask/cache.
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        unsetenv("VASK_ENS");
        setenv("VASK_HOME", home.c_str(), 1);
        setenv("VASK_CACHE", (root / "cacheroot").c_str(), 1);
        setenv("VASK_STANDALONE", "TRUE", 1);
        ASSERT_EQ(createConnectionTable(), 0);
        ASSERT_EQ(initFecTable(), 0);
        cache = root / "cacheroot" / "vask" / "cache";
    }

    void TearDown() override
    {
        freeConnectionTable();
        freeAddressTables();
        RuntimeDir::TearDown();
    }

    static void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }
    // The field may be full and unterminated, so the length is bounded by its 16 bytes.
    static std::string name(const char (&field)[16]) { return std::string(field, strnlen(field, 16)); }

    std::filesystem::path cache;
};

TEST_F(CacheFiles, CacheDirectoryUnderTheRoot)
{
    // The global path ends in a slash, which the test's own path lacks.
    EXPECT_EQ(std::string(gAddrCacheFilePath), cache.string() + "/");
    struct stat info {};
    ASSERT_EQ(stat(cache.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(CacheFiles, HomeDatabaseWithOneServerInTwoContexts)
{
    // SRV stands in two contexts on two front ends, ONE in a single row. The comment line ahead of
    // the header must be skipped.
    write(home / "eqpdbase.csv", "# servers\nName,FecName,EqpModule,Context,SubSystem\n"
                                 "SRV,FECA,EQMA,CTXA,SUB\nSRV,FECB,EQMB,CTXB,SUB\nONE,FECA,EQMA,CTXA,SUB\n");
    write(home / "fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL,MCAST_RULES\n"
                                "FECA,127.0.0.7,4,6,MODERN\nFECB,127.0.0.8,5,7,0\n");
    char fecName[17] = "";
    int serverIndex = -1;
    // Non-negative results are indices into FecTbl and negative ones are errors. Without a context
    // SRV could be on FECA or FECB, so the lookup refuses with -4 instead of taking the first.
    EXPECT_EQ(GetAddressFromNameFile(vaskHomePath, "", "SRV", fecName, nullptr, &serverIndex), -4);

    // Stand-alone: no name-server slots are reserved.
    const int fec = GetAddressFromNameFile(vaskHomePath, "ctxb", "SRV", fecName, nullptr, &serverIndex);
    // Lower-case ctxb finds the CTXB row. FECB is the first front end entered, hence index 0.
    ASSERT_EQ(fec, 0);
    EXPECT_STREQ(fecName, "FECB");
    EXPECT_EQ(std::string(FecTbl[fec].ipAddr), "127.0.0.8");
    EXPECT_EQ(FecTbl[fec].portOffset, 5);
    EXPECT_EQ(FecTbl[fec].protocolLevel, 7);
    // MCAST_RULES 0 gives no flags, while MODERN in FECA's row gives 1 below.
    EXPECT_EQ(FecTbl[fec].flags, 0u);
    EXPECT_EQ(std::string(SrvTbl[serverIndex].eqpModule), "EQMB");
    EXPECT_EQ(std::string(SrvTbl[serverIndex].context), "CTXB");

    // Without a context on one FEC: found, the entry's context left empty.
    const int one = GetAddressFromNameFile(vaskHomePath, nullptr, "ONE", fecName, nullptr, &serverIndex);
    // A single row needs no context to be unambiguous. FECA is new to the table and takes the next
    // index, 1.
    ASSERT_EQ(one, 1);
    EXPECT_EQ(FecTbl[one].flags, 1u);
    EXPECT_EQ(FecTbl[one].protocolLevel, 6);
    EXPECT_EQ(SrvTbl[serverIndex].context[0], '\0');

    // An unknown server is -8, an empty server name -86, and a directory that holds no database
    // yet -42.
    EXPECT_EQ(GetAddressFromNameFile(vaskHomePath, "CTXA", "NOSUCH", fecName, nullptr, &serverIndex), -8);
    EXPECT_EQ(GetAddressFromNameFile(vaskHomePath, "CTXA", "", fecName, nullptr, &serverIndex), -86);
    EXPECT_EQ(GetAddressFromNameFile(gAddrCacheFilePath, "CTXA", "SRV", fecName, nullptr, &serverIndex), -42);

    // locateExport falls back to the home database when the name server is out of reach.
    EXPECT_EQ(locateExport("SRV", "CTXA", nullptr, &serverIndex), one);
}

// A link's lookup fills the server entry again from the same file while a send pass reads it
// without the table's mutex: the entry is left as it is, so the reader never sees it change
// (not even emptied on the way).
TEST_F(CacheFiles, ARefillFromTheSameFileLeavesTheServerEntryAsItIs)
{
    write(home / "eqpdbase.csv", "Name,FecName,EqpModule,Context,SubSystem\nSRV,FECA,EQMA,CTXA,SUB\n");
    write(home / "fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET\nFECA,127.0.0.7,4\n");
    char fecName[17] = "";
    int serverIndex = -1;
    ASSERT_GE(GetAddressFromNameFile(vaskHomePath, "CTXA", "SRV", fecName, nullptr, &serverIndex), 0);
    ASSERT_GE(serverIndex, 0);
    // A reference into the table, not a copy, so the reader thread sees whatever a refill does to
    // the entry.
    const SrvTblEntry& entry = SrvTbl[serverIndex];

    constexpr int rounds = 300;
    int wholeReads = 0;
    std::thread reader([&] {
        for (int i = 0; i < rounds; ++i)
            wholeReads += std::string(entry.exportName, strnlen(entry.exportName, 32)) == "SRV" &&
                          std::string(entry.fecName, strnlen(entry.fecName, 16)) == "FECA" &&
                          std::string(entry.eqpModule, strnlen(entry.eqpModule, 6)) == "EQMA";
    });
    // The refills must resolve to the same index. A second entry for SRV would leave the watched
    // one untouched and prove nothing.
    for (int i = 0; i < rounds; ++i) {
        char again[17] = "";
        int index = -1;
        EXPECT_GE(GetAddressFromNameFile(vaskHomePath, "CTXA", "SRV", again, nullptr, &index), 0);
        EXPECT_EQ(index, serverIndex);
    }
    reader.join();
    // One read that met an emptied or partly written field would leave the count below 300.
    EXPECT_EQ(wholeReads, rounds);
}

// A look-up reads the address files without the address tables' lock: while it waits in a
// slow file (here a pipe whose rows the test writes late) every link's reception reads the
// tables. A server another thread enters meanwhile is the entry the rows then fill: the
// server is entered once.
TEST_F(CacheFiles, TheTablesAreFreeWhileTheFilesAreRead)
{
    write(home / "fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET\nFECA,127.0.0.7,4\n");
    const std::string pipe = (home / "eqpdbase.csv").string();
    // Opening a FIFO for reading blocks until a writer opens it, which holds the look-up at the
    // file for as long as the test wants.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<int> found{1};
    int serverIndex = -1;
    std::thread lookup([&] {
        char fecName[17] = "";
        found = GetAddressFromNameFile(vaskHomePath, "CTX", "SRV", fecName, nullptr, &serverIndex);
    });
    // The pipe's writer opens once the look-up reads it; bounded, it only ends a wait for a
    // reader that does not come.
    int writer = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A non-blocking open for writing fails while the FIFO has no reader, so its success shows
    // that the look-up has reached the file.
    while ((writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool reading = writer >= 0;
    bool tablesFree = false;
    int enteredMeanwhile = -1;
    // Bounded: held by the look-up, the lock is not had while the file is read.
    if (reading && WaitForMutex(hSrvTblMutex, 100) == 0) {
        ReleaseSystemMutex(hSrvTblMutex);
        tablesFree = true;
        // Front end and module differ from those in the row written later, so the checks at the
        // end can tell that this entry was filled again.
        if (appendServerToCache("OLDFEC", "CTX", "SRV", "OLDEQM") == 0)
            enteredMeanwhile = numSrvTblEntries - 1;
    }
    if (writer < 0)
        writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK);  // lets a late reader go on to an empty file
    const std::string rows = "Name,FecName,EqpModule,Context,SubSystem\nSRV,FECA,EQMA,CTX,SUB\n";
    EXPECT_EQ(::write(writer, rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
    // Closing the last writer gives the look-up its end of file. Without it the join would wait
    // for good.
    close(writer);
    lookup.join();

    ASSERT_TRUE(reading) << "the look-up did not read the file";
    EXPECT_TRUE(tablesFree) << "the address tables were held while the file was read";
    ASSERT_GE(found.load(), 0);
    EXPECT_EQ(name(FecTbl[found].fecName), "FECA");
    ASSERT_GE(enteredMeanwhile, 0);
    // The row went into the entry made meanwhile. The count below confirms that no second SRV was
    // added beside it.
    EXPECT_EQ(serverIndex, enteredMeanwhile);
    EXPECT_EQ(std::string(SrvTbl[serverIndex].eqpModule), "EQMA");
    EXPECT_EQ(name(SrvTbl[serverIndex].fecName), "FECA");
    int entries = 0;
    for (int i = 0; i < numSrvTblEntries; ++i)
        entries += std::string(SrvTbl[i].exportName, strnlen(SrvTbl[i].exportName, 32)) == "SRV";
    EXPECT_EQ(entries, 1);
}

TEST_F(CacheFiles, IpxRowAndMissingColumns)
{
    // The header spellings with underscores are accepted like the joined ones used elsewhere in
    // these tests.
    write(home / "eqpdbase.csv", "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nISRV,IPXFEC,EQM,CTX\n");
    write(home / "fecaddr.csv", "FEC_NAME,IPX_ADDR,MAC_ADDR,IP_ADDR,PORT_OFFSET\nIPXFEC,0a0b0c0d,010203040506,0,3\n");
    char fecName[17] = "";
    int serverIndex = -1;
    const int fec = GetAddressFromNameFile(vaskHomePath, "CTX", "ISRV", fecName, nullptr, &serverIndex);
    ASSERT_GE(fec, 0);
    // An IP address of 0 beside an IPX address makes this a transport 1 entry. Its binary form is
    // the 4 network bytes followed by the 6 node bytes, 10 in all, and its text is the node
    // address with 0x in front.
    EXPECT_EQ(FecTbl[fec].transport, 1);
    EXPECT_EQ(std::string(FecTbl[fec].ipAddr), "0x010203040506");
    EXPECT_EQ(std::memcmp(FecTbl[fec].inAddr, "\x0a\x0b\x0c\x0d\x01\x02\x03\x04\x05\x06", 10), 0);

    // Without the module column the file cannot describe a server, and the lookup gives -50.
    write(home / "eqpdbase.csv", "NAME,FEC_NAME,CONTEXT\nISRV,IPXFEC,CTX\n");
    EXPECT_EQ(GetAddressFromNameFile(vaskHomePath, "CTX", "ISRV", fecName, nullptr, &serverIndex), -50);
}

TEST_F(CacheFiles, WritingReplacesLinesAndWidensOldFiles)
{
    ASSERT_EQ(appendAddressToCache("TFEC", "127.0.0.2", 9), 0);
    ASSERT_EQ(appendServerToCache("TFEC", "CTX", "SRV", "TSTEQM"), 0);
    const int fec = getFecIndex("TFEC");
    const int srv = numSrvTblEntries - 1;
    const std::string dir = gAddrCacheFilePath;
    // The row for SRV names another front end and module, so it has to be replaced while OTHER
    // keeps its place.
    write(cache / "eqpdbase.csv", "Name,FecName,EqpModule,Context,SubSystem\nSRV,OLDFEC,OLD,CTX,\nOTHER,X,Y,CTX,\n");
    // The old layout has five columns. The long name begins with TFEC, which would catch a match
    // by prefix.
    write(cache / "fecaddr.csv", "; old layout\nFecName,IpxAddr,MacAddr,IPaddr,PortOffset\n"
                                 "TFEC,0,0,10.0.0.1,1\nTFEC_WITH_A_LONG_NAME,0,0,10.0.0.2,2\nKEEP,0,0,10.0.0.3,3\n");
    // SRV is in the file but with old values, so the entry does not count as present. After the
    // rewrite the same call gives -1 for yes.
    EXPECT_EQ(isAddressInCacheFile(dir.c_str(), srv, fec), 0);
    ASSERT_EQ(addAddressToCacheFile(dir.c_str(), srv, fec), 0);
    EXPECT_EQ(vasktest::readFile(cache / "eqpdbase.csv"),
              "Name,FecName,EqpModule,Context,SubSystem\nSRV,TFEC,TSTEQM,CTX,\nOTHER,X,Y,CTX,\n");
    // The header grows to seven columns. Rows carried over are filled up with 5 and 0, while TFEC
    // gets its protocol 7 from the table. The leading comment line is not carried over.
    EXPECT_EQ(vasktest::readFile(cache / "fecaddr.csv"),
              "FecName,IpxAddr,MacAddr,IPaddr,PortOffset,VaskProtocol,McastRules\n"
              "TFEC,0,0,127.0.0.2,9,7,0\nTFEC_WITH_A_LONG_NAME,0,0,10.0.0.2,2,5,0\nKEEP,0,0,10.0.0.3,3,5,0\n");
    struct stat info {};
    ASSERT_EQ(stat((cache / "fecaddr.csv").c_str(), &info), 0);
    // The mode is the same whatever the temporary was created with, so that other users can read
    // the shared cache.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(cache / "fecaddr.tmp"));
    EXPECT_EQ(isAddressInCacheFile(dir.c_str(), srv, fec), -1);

    // Another writer's fresh temporary file.
    write(cache / "eqpdbase.tmp", "");
    // A fresh temporary means that another writer is at work, and 97 tells the caller to try again
    // later.
    EXPECT_EQ(addAddressToCacheFile(dir.c_str(), srv, fec), 97);
    std::filesystem::remove(cache / "eqpdbase.tmp");

    // A header without the required columns leaves the file alone.
    write(cache / "eqpdbase.csv", "Name,FecName\nSRV,X\n");
    EXPECT_EQ(addAddressToCacheFile(dir.c_str(), srv, fec), 50);
    EXPECT_EQ(vasktest::readFile(cache / "eqpdbase.csv"), "Name,FecName\nSRV,X\n");
    // The header is still short here, yet the answer is 63 and not 50: an index outside the table
    // is the error reported.
    EXPECT_EQ(addAddressToCacheFile(dir.c_str(), srv, 99), 63);
}

TEST_F(CacheFiles, NewFilesGetTheirHeaders)
{
    // The cache directory is empty at this point, so both files are created along with their
    // header lines.
    ASSERT_EQ(appendAddressToCache("NFEC", "127.0.0.4", 2), 0);
    ASSERT_EQ(appendServerToCache("NFEC", "CTX", "NSRV", "NEQM"), 0);
    ASSERT_EQ(addAddressToCacheFile(gAddrCacheFilePath, numSrvTblEntries - 1, getFecIndex("NFEC")), 0);
    EXPECT_EQ(vasktest::readFile(cache / "eqpdbase.csv"), "Name,FecName,EqpModule,Context,SubSystem\nNSRV,NFEC,NEQM,CTX,\n");
    EXPECT_EQ(vasktest::readFile(cache / "fecaddr.csv"),
              "FecName,IpxAddr,MacAddr,IPaddr,PortOffset,VaskProtocol,McastRules\nNFEC,0,0,127.0.0.4,2,7,0\n");
    // What was written is read back.
    freeAddressTables();
    // The tables were emptied so that the values can come from the files alone. Setting both
    // counts to 2 leaves the first two slots reserved, and the entry read back goes to index 2.
    ASSERT_EQ(reserveFecAddressSpace(), 0);
    numFecTblEntries = numSrvTblEntries = 2;
    char fecName[17] = "";
    int serverIndex = -1;
    const int fec = GetAddressFromNameFile(gAddrCacheFilePath, "CTX", "NSRV", fecName, nullptr, &serverIndex);
    ASSERT_EQ(fec, 2);
    EXPECT_EQ(FecTbl[fec].portOffset, 2);
}

} // namespace

namespace {

TEST_F(CacheFiles, GroupMembersAndTheirDevices)
{
    const std::string dir = gAddrCacheFilePath;
    // The group's members are kept in one file per group, below GROUPS and the context. Adding a
    // name that differs just in case succeeds without a second row.
    ASSERT_EQ(addServerToGroupCacheFile(dir.c_str(), "CTX", "GRP", "MEMBER1"), 0);
    ASSERT_EQ(addServerToGroupCacheFile(dir.c_str(), "CTX", "GRP", "MEMBER2"), 0);
    ASSERT_EQ(addServerToGroupCacheFile(dir.c_str(), "CTX", "GRP", "member1"), 0);  // present already
    EXPECT_EQ(vasktest::readFile(cache / "GROUPS" / "CTX" / "GRP.csv"), "MEMBERS\nMEMBER1\nMEMBER2\n");
    ASSERT_EQ(addDeviceToMemberCacheFile(dir.c_str(), "CTX", "MEMBER2", "DEV.A"), 0);
    // The answer is -1 for yes and 0 for no, and case does not matter for device names either.
    EXPECT_EQ(grpFileHasDevice(dir.c_str(), "CTX", "MEMBER2", "dev.a"), -1);
    EXPECT_EQ(grpFileHasDevice(dir.c_str(), "CTX", "MEMBER1", "DEV.A"), 0);

    // The function allocates the buffer and the caller frees it. Names lie 64 bytes apart, so the
    // second member starts at offset 64.
    char* members = nullptr;
    int capacity = 0;
    ASSERT_EQ(GetGroupMembersFromFile(dir.c_str(), "CTX", "GRP", &members, &capacity), 0);
    ASSERT_EQ(capacity, 2);
    EXPECT_STREQ(members + 64, "MEMBER2");
    std::free(members);

    // Names that would leave the cache directory.
    for (const char* bad : {"../x", "a/b", "a\\b", ".."}) {
        // Context, group and member become parts of a path, so a separator or a parent step in any
        // of them must be refused before a file is made.
        EXPECT_EQ(addServerToGroupCacheFile(dir.c_str(), bad, "GRP", "M"), 141) << bad;
        EXPECT_EQ(addDeviceToMemberCacheFile(dir.c_str(), "CTX", bad, "D"), 141) << bad;
    }
    // Joined unchecked, a context of ../x would lead from GROUPS back to the cache directory
    // itself, which is why both places are looked at.
    EXPECT_FALSE(std::filesystem::exists(cache / "GROUPS" / "x.csv"));
    EXPECT_FALSE(std::filesystem::exists(cache / "x"));
    members = nullptr;
    capacity = 0;
    // Reading refuses such names with the same code as writing.
    EXPECT_EQ(GetGroupMembersFromFile(dir.c_str(), "../x", "GRP", &members, &capacity), 141);
}

TEST_F(CacheFiles, QueuedItemsAreWrittenAfterAQuietSpell)
{
    // The fake clock stands still until it is set, so the wait between queueing and writing can be
    // tested without sleeping.
    vasktest::FakeClock::set(1000000.0);
    ASSERT_EQ(addToGroupCacheList("CTX", "GRP", "M1", "DEV1"), 0);
    ASSERT_EQ(addToGroupCacheList("CTX", "GRP", "M2", "DEV2"), 0);
    flushGroupCacheList(0);
    EXPECT_EQ(nGrpCacheListItems, 2);  // too soon
    // Five seconds without a new item are enough for the same call to write the whole queue.
    vasktest::FakeClock::set(1000005.0);
    flushGroupCacheList(0);
    EXPECT_EQ(nGrpCacheListItems, 0);
    // Members appear in the reverse of the order in which they were queued.
    EXPECT_EQ(vasktest::readFile(cache / "GROUPS" / "CTX" / "GRP.csv"), "MEMBERS\nM2\nM1\n");
    EXPECT_EQ(vasktest::readFile(cache / "GROUPS" / "CTX" / "M1" / "devices.csv"), "Devices\nDEV1\n");
}

} // namespace


namespace {

// Receives one row of a structure layout: the field name, then the size and the format as doubles.
struct Name64DblDbl {
    char name[64];
    double first;
    double second;
};

TEST_F(CacheFiles, StructureLayoutsWrittenAndReadBack)
{
    // The arguments after the tag are offset, element count, format and field name. The inner
    // structure has two elements of 4 bytes and is sealed at 8.
    ASSERT_EQ(AddFieldToStruct("CacheIn", 0, 2, 515, "pair"), 0);
    ASSERT_EQ(SealTaggedStruct("CacheIn", 8, 1), 0);
    // The offsets follow from the sizes: 2 × 4 = 8 for count, 4 more bring value to 12, and the 8
    // bytes of the inner structure end at 20, the sealed size.
    ASSERT_EQ(AddFieldToStruct("CacheRec", 0, 2, 515, "count"), 0);
    ASSERT_EQ(AddFieldToStruct("CacheRec", 8, 1, 517, "value"), 0);
    ASSERT_EQ(AddFieldToStruct("CacheRec", 12, 1, 519, "<CacheIn>inner"), 0);
    ASSERT_EQ(SealTaggedStruct("CacheRec", 20, 1), 0);

    ASSERT_EQ(writeStructCacheFile("/CTX/SRV", "CacheRec"), 0);
    const auto file = cache / "STRUCTS" / "CTX" / "SRV" / "CacheRec.csv";
    const std::string text = vasktest::readFile(file);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Format, Size, Field");
    EXPECT_NE(text.find(", 2, count\n"), std::string::npos);
    // A nested structure is written with a dot and its tag in the format column, and the field
    // name loses the tag in angle brackets. Reading puts the bracketed form back.
    EXPECT_NE(text.find(".CacheIn, 1, inner\n"), std::string::npos);
    // A repeat shortly after a write gives 43, which a caller can take as nothing to do.
    EXPECT_EQ(writeStructCacheFile("/CTX/SRV", "CacheRec"), 43);  // fresh: left alone

    Name64DblDbl rows[4] = {};
    DTYPE out{};
    out.format = 557;
    out.elemCount = 4;
    out.data = rows;
    ASSERT_EQ(readStructCacheFile("/CTX/SRV", "CacheRec", &out), 0);
    ASSERT_EQ(out.elemCount, 4u);
    EXPECT_STREQ(rows[0].name, "count");
    // The first number is the element count and the second the format, as passed to
    // AddFieldToStruct.
    EXPECT_EQ(rows[0].first, 2.0);
    EXPECT_EQ(rows[0].second, 515.0);
    EXPECT_STREQ(rows[2].name, "<CacheIn>inner");
    EXPECT_EQ(rows[2].second, 519.0);
    EXPECT_STREQ(rows[3].name, "CacheRec");
    EXPECT_EQ(rows[3].second, 767.0);
    // The closing row carries the tag and a total instead of a field. The total is 8 for count, 4
    // for value and 1 for the nested structure, 13 in all, and not the sealed size of 20.
    EXPECT_EQ(rows[3].first, 2 * 4 + 4 + 1.0);

    // The layout needs four rows, the three fields and the closing one, so room for three is
    // refused.
    out.elemCount = 3;
    EXPECT_EQ(readStructCacheFile("/CTX/SRV", "CacheRec", &out), 25);
    // A wrong record format is reported even though the element count is still too small as well.
    out.format = 515;
    EXPECT_EQ(readStructCacheFile("/CTX/SRV", "CacheRec", &out), 2);
    // The path must begin with a slash, and a parent step in it is refused as in the group files.
    EXPECT_EQ(writeStructCacheFile("CTX/SRV", "CacheRec"), 57);
    EXPECT_EQ(writeStructCacheFile("/../SRV", "CacheRec"), 141);
    EXPECT_EQ(writeStructCacheFile("/CTX/SRV", "NoSuchTag"), 62);
}

} // namespace

namespace {

TEST_F(CacheFiles, GroupServerRowResolvesTheMemberThatHoldsTheDevice)
{
    const std::string dir = gAddrCacheFilePath;
    // GRP is a group, marked by the module GRPEQM, and GENS has no row in the address file. Its
    // address can be found just by way of a member.
    write(cache / "eqpdbase.csv", "NAME,FEC_NAME,EQP_MODULE,CONTEXT\nGRP,GENS,GRPEQM,CTX\nMEMBER2,FECM,EQM,CTX\n");
    write(cache / "fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET\nFECM,127.0.0.9,6\n");
    ASSERT_EQ(addServerToGroupCacheFile(dir.c_str(), "CTX", "GRP", "MEMBER1"), 0);
    ASSERT_EQ(addServerToGroupCacheFile(dir.c_str(), "CTX", "GRP", "MEMBER2"), 0);
    ASSERT_EQ(addDeviceToMemberCacheFile(dir.c_str(), "CTX", "MEMBER2", "DEV.A"), 0);

    char fecName[17] = "";
    int serverIndex = -1;
    // With a device given, the lookup goes from the group's row to the member list, finds DEV.A
    // under MEMBER2 and resolves that member's own row to FECM.
    const int fec = GetAddressFromNameFile(dir.c_str(), "CTX", "GRP", fecName, "DEV.A", &serverIndex);
    ASSERT_GE(fec, 0);
    EXPECT_STREQ(fecName, "FECM");
    EXPECT_EQ(std::string(SrvTbl[serverIndex].exportName, 7), "MEMBER2");
    // Every property of the device on the group server now goes to the member.
    char context[33] = "CTX", server[33] = "GRP", property[65] = "VALUE", device[65] = "DEV.A";
    // The buffers are rewritten in place, hence arrays and not literals. A result of -1 means that
    // the link was redirected, and the property stays as it was.
    EXPECT_EQ(redirectLink(context, server, property, device), -1);
    EXPECT_STREQ(server, "MEMBER2");
    EXPECT_STREQ(property, "VALUE");

    // Emptied first so that FECM from the earlier lookup cannot linger. No member holds DEV.B, so
    // the group cannot be resolved and the result is -55.
    fecName[0] = '\0';
    EXPECT_EQ(GetAddressFromNameFile(dir.c_str(), "CTX", "GRP", fecName, "DEV.B", &serverIndex), -55);
    flushRedirectedLinkList();
}

} // namespace

namespace {

// What a user of a shared cache directory may put in place of a cache file or its temporary.
enum class Planted { symbolicLink, hardLink, fifo };

// Names the case in a failure trace, since the loops below run several kinds within one test.
const char* plantedName(Planted kind)
{
    switch (kind) {
    case Planted::symbolicLink: return "symbolic link";
    case Planted::hardLink: return "hard link";
    case Planted::fifo: return "FIFO";
    }
    return "";
}

// Everything is made an hour old: older than any writer's lock, so the writer goes ahead.
void makeOld(const std::filesystem::path& at)
{
    timespec old[2] = {};
    old[0].tv_sec = old[1].tv_sec = time(nullptr) - 3600;
    // Without AT_SYMLINK_NOFOLLOW the time would be set on the file that a symbolic link leads to,
    // and the link itself would still look fresh.
    ASSERT_EQ(utimensat(AT_FDCWD, at.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << at;
}

// The parent directory is made first because the group and structure files lie in subdirectories
// that a wiped cache no longer has. An assertion that fails here ends this helper but not the
// calling test.
void plant(Planted kind, const std::filesystem::path& at, const std::filesystem::path& victim)
{
    std::filesystem::create_directories(at.parent_path());
    switch (kind) {
    case Planted::symbolicLink: ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); break;
    case Planted::hardLink: ASSERT_EQ(link(victim.c_str(), at.c_str()), 0); break;
    case Planted::fifo: ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); break;
    }
    makeOld(at);
}

// Gives the writers below something valid to write: a front end, a server on it and a small sealed
// structure. The indices are kept, as the address writer takes them instead of names.
class PlantedCacheFiles : public CacheFiles {
protected:
    void SetUp() override
    {
        CacheFiles::SetUp();
        ASSERT_EQ(appendAddressToCache("PFEC", "127.0.0.2", 9), 0);
        ASSERT_EQ(appendServerToCache("PFEC", "CTX", "PSRV", "PEQM"), 0);
        fec = getFecIndex("PFEC");
        srv = numSrvTblEntries - 1;
        ASSERT_EQ(AddFieldToStruct("PlantRec", 0, 1, 515, "count"), 0);
        ASSERT_EQ(SealTaggedStruct("PlantRec", 4, 1), 0);
        victim = root / "victim.txt";
    }

    // Mode 0600 differs from the 0644 of a cache file, so a mode change that went through a link
    // would show just as a changed content would.
    void makeVictim()
    {
        std::filesystem::remove(victim);
        write(victim, "precious\n");
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        makeOld(victim);
    }

    void expectVictimUnchanged()
    {
        EXPECT_EQ(vasktest::readFile(victim), "precious\n");
        struct stat info {};
        ASSERT_EQ(stat(victim.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    int fec = -1, srv = -1;
    std::filesystem::path victim;
};

// One writer together with the paths it touches, which lets the same checks run over different
// cache files.
struct CacheWriter {
    const char* what;
    const char* file;       // below the cache directory
    const char* temporary;  // its fixed temporary, if it has one
    int (*write)(int srv, int fec);
};

// The first two rows call the same function, since one call writes both lists. They differ in
// which of the two files is planted. The structure layout has no fixed temporary to plant.
const CacheWriter cacheWriters[] = {
    {"server list", "eqpdbase.csv", "eqpdbase.tmp",
     [](int srv, int fec) { return addAddressToCacheFile(gAddrCacheFilePath, srv, fec); }},
    {"address list", "fecaddr.csv", "fecaddr.tmp",
     [](int srv, int fec) { return addAddressToCacheFile(gAddrCacheFilePath, srv, fec); }},
    {"group members", "GROUPS/CTX/GRP.csv", "GROUPS/CTX/GRP.tmp",
     [](int, int) { return addServerToGroupCacheFile(gAddrCacheFilePath, "CTX", "GRP", "M1"); }},
    {"structure layout", "STRUCTS/CTX/SRV/PlantRec.csv", nullptr,
     [](int, int) { return writeStructCacheFile("/CTX/SRV", "PlantRec"); }},
};

TEST_F(PlantedCacheFiles, ALinkOrFifoInPlaceOfATemporaryIsReplacedNeverWrittenThrough)
{
    for (const CacheWriter& w : cacheWriters) {
        if (w.temporary == nullptr)
            continue;
        for (const Planted kind : {Planted::symbolicLink, Planted::hardLink, Planted::fifo}) {
            SCOPED_TRACE(std::string(w.what) + ", " + plantedName(kind));
            // The directory is wiped for each combination so that a file left by the previous
            // round cannot satisfy the checks. The tables in memory stay as they are.
            std::filesystem::remove_all(cache);
            std::filesystem::create_directories(cache);
            makeVictim();
            plant(kind, cache / w.temporary, victim);
            // A dead writer's temporary: the rewrite goes ahead through a new one.
            EXPECT_EQ(w.write(srv, fec), 0);
            expectVictimUnchanged();
            struct stat info {};
            // lstat looks at the name itself. With stat, a link left in place would pass as the
            // regular file it leads to.
            ASSERT_EQ(lstat((cache / w.file).c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0644u);
            // symlink_status does not follow the name either, so a leftover link would be noticed
            // whatever it points at.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(cache / w.temporary)));
        }
    }
}

TEST_F(PlantedCacheFiles, ALinkOrFifoInPlaceOfACacheFileLeavesWhatItLeadsTo)
{
    for (const CacheWriter& w : cacheWriters) {
        for (const Planted kind : {Planted::symbolicLink, Planted::hardLink, Planted::fifo}) {
            SCOPED_TRACE(std::string(w.what) + ", " + plantedName(kind));
            std::filesystem::remove_all(cache);
            std::filesystem::create_directories(cache);
            makeVictim();
            plant(kind, cache / w.file, victim);
            // Both outcomes are allowed, replacing the planted entry or refusing it. In either
            // case the file behind it must be as before.
            const int cc = w.write(srv, fec);
            expectVictimUnchanged();
            struct stat info {};
            ASSERT_EQ(lstat((cache / w.file).c_str(), &info), 0);
            if (cc == 0) {
                // Replaced by a file of its own, which took nothing of the linked file in.
                EXPECT_TRUE(S_ISREG(info.st_mode));
                EXPECT_EQ(info.st_mode & 0777, 0644u);
                // Rows of an existing cache file are normally carried over. Text taken from a
                // linked file would end up in a file that others can read.
                EXPECT_EQ(vasktest::readFile(cache / w.file).find("precious"), std::string::npos);
            } else {
                // Refused (no plain file of its own, or no cache header in it): what was
                // planted is left as it stands.
                EXPECT_TRUE(cc == 21 || cc == 50) << cc;
                // A planted hard link is a regular file too, but with a link count of 2. A regular
                // file with one link would mean that the writer replaced it and still reported a
                // refusal.
                EXPECT_FALSE(S_ISREG(info.st_mode) && info.st_nlink == 1);
            }
            // Success or refusal, no temporary may stay behind, or later writers would find the
            // file busy.
            if (w.temporary != nullptr) {
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(cache / w.temporary)));
            }
        }
    }
}

} // namespace

namespace {

// Processes that share a cache directory add to one file at once, each retrying while another
// holds the file: whatever an add reported written must be in the file afterwards, and no add
// that reported a failure may be.
constexpr int writerProcesses = 8;
// Eight processes with 60 adds each make 480 adds per file.
constexpr int addsPerProcess = 60;
// With 200 microseconds between attempts the pauses alone come to one second before an add counts
// as refused.
constexpr int busyRetries = 5000;

// Process 3 and item 17 with prefix M give M3_17. The prefix must be one character long because
// withoutPrefix removes exactly one.
std::string itemName(const char* prefix, int process, int item)
{
    return prefix + std::to_string(process) + "_" + std::to_string(item);
}

// The first cells of the rows below a file's header.
std::set<std::string> firstCells(const std::filesystem::path& file)
{
    std::set<std::string> cells;
    std::istringstream lines(vasktest::readFile(file));
    std::string line;
    // Drops the header. A file with a single column has no comma, and then the whole line is the
    // cell.
    std::getline(lines, line);
    while (std::getline(lines, line))
        cells.insert(line.substr(0, line.find(',')));
    return cells;
}

// The servers and their FECs of the address adds, appended to the tables before the fork.
int firstServer = -1;

// Pairs an add with a way to read back what the file holds. Both sides use the same process and
// item numbers, so the parent can compare reports with contents.
struct SharedCacheFile {
    const char* what;
    int (*add)(int process, int item);
    // The adds the files hold, as "<process>_<item>".
    std::set<std::string> (*held)(const std::filesystem::path& cache);
};

// Makes F3_17 and S3_17 both 3_17, so that front end and server rows can be matched. The names
// must not be empty, as substr(1) would throw.
std::set<std::string> withoutPrefix(const std::set<std::string>& names)
{
    std::set<std::string> out;
    for (const std::string& name : names)
        out.insert(name.substr(1));
    return out;
}

const SharedCacheFile sharedCacheFiles[] = {
    {"group members",
     [](int process, int item) {
         return addServerToGroupCacheFile(gAddrCacheFilePath, "CTX", "GRP", itemName("M", process, item).c_str());
     },
     [](const std::filesystem::path& cache) { return withoutPrefix(firstCells(cache / "GROUPS/CTX/GRP.csv")); }},
    {"member devices",
     [](int process, int item) {
         return addDeviceToMemberCacheFile(gAddrCacheFilePath, "CTX", "MEM", itemName("D", process, item).c_str());
     },
     [](const std::filesystem::path& cache) { return withoutPrefix(firstCells(cache / "GROUPS/CTX/MEM/devices.csv")); }},
    // The server list is written before the address list: an add refused at the second keeps
    // its server's row, so an add counts as held when both its rows are there.
    {"server and address lists",
     [](int process, int item) {
         // The servers were appended process by process, so item 5 of process 2 is 2 × 60 + 5 =
         // 125 places after the first.
         const int srv = firstServer + process * addsPerProcess + item;
         return addAddressToCacheFile(gAddrCacheFilePath, srv, getFecIndex(itemName("F", process, item).c_str()));
     },
     [](const std::filesystem::path& cache) {
         const std::set<std::string> servers = withoutPrefix(firstCells(cache / "eqpdbase.csv"));
         std::set<std::string> both;
         for (const std::string& fec : withoutPrefix(firstCells(cache / "fecaddr.csv")))
             if (servers.count(fec) != 0)
                 both.insert(fec);
         return both;
     }},
};

// A child's adds, one result byte each (0 written, else refused), to its pipe; it begins when
// the start pipe closes.
[[noreturn]] void addAll(const SharedCacheFile& file, int process, int start, int results)
{
    char go = 0;
    // Nothing is ever written to this pipe. The read returns 0 once all copies of its writing end
    // are closed, which lets the children go at about the same moment.
    while (read(start, &go, 1) > 0) {
    }
    unsigned char codes[addsPerProcess];
    for (int item = 0; item < addsPerProcess; ++item) {
        int cc = file.add(process, item);
        // Just 97, the busy answer, is worth another attempt. Other codes are final.
        for (int retry = 0; cc == 97 && retry < busyRetries; ++retry) {
            usleep(200);
            cc = file.add(process, item);
        }
        // Codes that do not fit a byte become 255. A plain cast would turn 256 into 0 and report a
        // failed add as written.
        codes[item] = static_cast<unsigned char>(cc == 0 ? 0 : cc > 0 && cc < 256 ? cc : 255);
    }
    const bool sent = write(results, codes, sizeof codes) == static_cast<ssize_t>(sizeof codes);
    // _exit skips the handlers and buffered output inherited from the test process, which a normal
    // exit would run and print a second time.
    _exit(sent ? 0 : 1);
}

// Reads n bytes before the deadline; false on a short read or when the deadline passed.
bool readWithin(int fd, unsigned char* out, std::size_t n, std::chrono::steady_clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < n) {
        // The remaining time is worked out anew for each piece, so a trickle of bytes cannot
        // stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t got = read(fd, out + done, n - done);
        // Zero means that the child closed its end before sending all its bytes, for instance
        // because it died.
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

TEST_F(CacheFiles, WritersInProcessesAtOnceLoseNothingTheyReportedWritten)
{
    // Set before the fork, so the children inherit both this index and the tables it refers to.
    firstServer = numSrvTblEntries;
    for (int process = 0; process < writerProcesses; ++process)
        for (int item = 0; item < addsPerProcess; ++item) {
            const std::string fec = itemName("F", process, item);
            ASSERT_EQ(appendAddressToCache(fec.c_str(), "127.0.0.2", 9), 0);
            ASSERT_EQ(appendServerToCache(fec.c_str(), "CTX", itemName("S", process, item).c_str(), "EQM"), 0);
        }
    // The index arithmetic of the address adds needs the new servers in one unbroken run, which
    // this count confirms.
    ASSERT_EQ(numSrvTblEntries, firstServer + writerProcesses * addsPerProcess);

    for (const SharedCacheFile& file : sharedCacheFiles) {
        SCOPED_TRACE(file.what);
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> children;
        std::vector<int> results;
        for (int process = 0; process < writerProcesses; ++process) {
            int out[2];
            ASSERT_EQ(pipe(out), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // A child that kept its copy of the writing end would wait for itself and never
                // see the start pipe close.
                close(start[1]);
                close(out[0]);
                // Does not return, so a child cannot run on into the parent's loop and fork
                // children of its own.
                addAll(file, process, start[0], out[1]);
            }
            // With the parent's copy closed, the child holds the writing end, and its death shows
            // up as an end of file.
            close(out[1]);
            children.push_back(child);
            results.push_back(out[0]);
        }
        close(start[0]);
        // This close is the starting signal: by now the children have all been forked.
        close(start[1]);

        // The bound ends a child that hangs; the adds take well under a second each.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        std::set<std::string> written, refused;
        for (int process = 0; process < writerProcesses; ++process) {
            unsigned char codes[addsPerProcess] = {};
            const bool complete = readWithin(results[process], codes, sizeof codes, deadline);
            close(results[process]);
            // A child that missed the deadline is killed, or the waitpid below could block without
            // end.
            if (!complete)
                kill(children[process], SIGKILL);
            EXPECT_TRUE(complete) << "process " << process;
            // An incomplete report is left out altogether, because its zero bytes would otherwise
            // read as successful adds.
            for (int item = 0; complete && item < addsPerProcess; ++item)
                (codes[item] == 0 ? written : refused).insert(std::to_string(process) + "_" + std::to_string(item));
        }
        for (const pid_t child : children) {
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, 0), child);
        }

        // Read after the children have been waited for, so no write can still be under way.
        const std::set<std::string> held = file.held(cache);
        int lost = 0, heldThoughRefused = 0;
        for (const std::string& name : written)
            lost += held.count(name) == 0 ? 1 : 0;
        for (const std::string& name : refused)
            heldThoughRefused += held.count(name) != 0 ? 1 : 0;
        // If no add had succeeded, the two checks that follow would pass without proving anything.
        EXPECT_GT(written.size(), 0u);
        EXPECT_EQ(lost, 0) << "of " << written.size() << " adds reported written";
        EXPECT_EQ(heldThoughRefused, 0) << "of " << refused.size() << " adds reported refused";
        // With nothing lost, equal sizes mean that the file holds exactly the reported adds and no
        // stray names.
        EXPECT_EQ(held.size(), written.size());
    }
}

} // namespace
