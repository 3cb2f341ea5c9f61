/*
 * Exercises the client connection table and the helpers that read or fill its entries. The table
 * tests share a fixture that creates a table before each test and frees it afterwards; its fill()
 * claims slots in order and stamps each with its index, so later reads can tell whether growth
 * lost or mixed up an entry. Other tests build entries on the stack, and those needing server or
 * front-end rows assign and free the address tables themselves. Tables, counts and settings are
 * process-wide, so order matters when one is changed. One test reads the table from a second
 * thread while it grows, another rewrites a front-end row while block maps are resized.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/client_linkdata.h"
#include "vask/iplib.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"

namespace {

// A server process (so that the logs are written) with a fresh connection table.
class ConTbl : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        std::snprintf(gFecName, sizeof gFecName, "MYSERVER");
        SetRunAsServer();
        // Tests change capacity and auto-grow, so both are reset here, before the table is created
        // from them. -1 means growth is allowed and 0 that it is not.
        gConTblCapacity = defaultConTblCapacity;
        gAllowAutoGrowConnectionTable = -1;
        ASSERT_EQ(createConnectionTable(), 0);
    }
    void TearDown() override
    {
        freeConnectionTable();
        freeAddressTables();
        RuntimeDir::TearDown();
    }

    // Takes slots 0 .. n - 1 as the attach would, each entry knowing its id.
    void fill(int n)
    {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(assignConTblMemory(i), 0) << i;
            conTblEntry(i)->linkId = i;
            // The count rises only after the slot has its entry and id, so it never covers an
            // unassigned slot.
            nConnectionTableEntries = i + 1;
        }
    }
};

// Slot 1024 is the first beyond a full default table, and asking for it adds 500 places: 1024
// becomes 1524. Callers hold entry pointers across such a call, so the entries themselves must not
// move.
TEST_F(ConTbl, AutoGrowKeepsEveryLink)
{
    fill(1024);
    ConTblEntry* first = conTblEntry(7);
    ASSERT_EQ(assignConTblMemory(1024), 0);
    EXPECT_EQ(GetConnectionTableCapacity(), 1524);
    EXPECT_EQ(conTblEntry(7), first);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(conTblEntry(i)->linkId, i);
    EXPECT_NE(conTblEntry(1024), nullptr);
    // Index 1524 equals the new capacity and is therefore the first one outside.
    EXPECT_EQ(conTblEntry(1524), nullptr);
    EXPECT_NE(logText("fec.log").find("Client Connection Table has been reallocated for 1524 entries"),
              std::string::npos);
}

TEST_F(ConTbl, FullTableWithoutAutoGrow)
{
    // Comes after SetUp, which switches growth on again for each test.
    SetAllowAutoGrowConnectionTable(0);
    fill(1024);
    EXPECT_EQ(assignConTblMemory(1024), 77);
    EXPECT_EQ(GetConnectionTableCapacity(), 1024);
    EXPECT_EQ(conTblEntry(1024), nullptr);
    MsgTblEntry entries[2];
    // Goes in as the room in entries, here two, and is read afterwards as the number of messages.
    int count = 2;
    ASSERT_EQ(GetMsgTable(entries, &count), 0);
    ASSERT_GE(count, 1);
    EXPECT_EQ(entries[0].code, 77);
    EXPECT_STREQ(entries[0].text, "connection table capacity has been reached (1024)");
    EXPECT_NE(logText("error.log").find("connection table capacity has been reached (1024)"), std::string::npos);
    EXPECT_NE(logText("fec.log").find("Auto-grow connection table set to FALSE"), std::string::npos);
}

TEST_F(ConTbl, CapacityLimitsAndIndexes)
{
    // 10 is the smallest capacity accepted. A refused value leaves the current one, 1024, in
    // force.
    EXPECT_EQ(SetConnectionTableCapacity(9), 103);
    EXPECT_EQ(GetConnectionTableCapacity(), 1024);
    // A negative index has its own code, distinct from the 77 of a full table.
    EXPECT_EQ(assignConTblMemory(-1), 63);
    EXPECT_EQ(SetConnectionTableCapacity(10), 0);
    EXPECT_EQ(GetConnectionTableCapacity(), 10);
    // Takes slots 0 to 9, exactly the lowered capacity, so nothing has to grow.
    fill(10);
    // Lowered below the array, raised again within it: the entries stay where they were.
    ConTblEntry* ninth = conTblEntry(9);
    // 600 still fits the array of 1024 made in SetUp, so pointers handed out earlier remain valid.
    EXPECT_EQ(SetConnectionTableCapacity(600), 0);
    EXPECT_EQ(conTblEntry(9), ninth);
    EXPECT_EQ(safeGetConTblEntryPtr(9), ninth);
    EXPECT_EQ(safeGetConTblEntryPtr(600), nullptr);
    EXPECT_EQ(safeGetConTblEntryPtr(-1), nullptr);
    EXPECT_EQ(safeGetConTblEntryPtr(10), nullptr);  // never assigned
}

// Readers that skip the table mutex (reception, accessors, listings) keep reading while the
// table grows under them.
TEST_F(ConTbl, GrowthUnderALockFreeReader)
{
    // The fixture's table is replaced by one of 100, so the very first round already has to grow
    // it.
    freeConnectionTable();
    ASSERT_EQ(SetConnectionTableCapacity(100), 0);
    ASSERT_EQ(createConnectionTable(), 0);
    fill(100);
    std::atomic<bool> stop{false};
    std::atomic<long> misread{0};
    // Reads only slots 0 to 99, whose ids were set before the thread started and do not change
    // afterwards. A null entry or a foreign id can therefore come only from the growth itself.
    std::thread reader([&] {
        while (!stop.load()) {
            for (int i = 0; i < 100; ++i) {
                const ConTblEntry* e = conTblEntry(i);
                if (e == nullptr || e->linkId != i)
                    ++misread;
            }
        }
    });
    for (int round = 0; round < 40; ++round) {
        // The current capacity is used as the index, always one past the end, so each round forces
        // one growth: 100, 600, 1100 and so on, up to 20100 after 40 rounds.
        const int capacity = GetConnectionTableCapacity();
        // Writers still exclude each other with the table mutex; only the reader goes without it.
        WaitForMutex(hLinkTblMutex, -1);
        ASSERT_EQ(assignConTblMemory(capacity), 0);
        conTblEntry(capacity)->linkId = capacity;
        ReleaseSystemMutex(hLinkTblMutex);
    }
    // The reader loops until it sees this flag, so it must be set before the join.
    stop = true;
    reader.join();
    EXPECT_EQ(misread.load(), 0);
    EXPECT_EQ(GetConnectionTableCapacity(), 100 + 40 * 500);
}

TEST_F(ConTbl, EntryBuffersReleasedButSlotZeroKept)
{
    fill(3);
    ConTblEntry* e = conTblEntry(1);
    // These buffers pass to the entry, which releases them later; they have to come from malloc to
    // match.
    e->dataIn = std::malloc(8);
    e->dataOut = std::malloc(8);
    e->bytesAllocated = 8;
    e->blockMap = static_cast<unsigned char*>(std::malloc(8));
    // 70 characters exceed the 64-byte name field, so the entry also owns an allocated tail to be
    // released.
    ASSERT_EQ(setLinkDeviceName(e, std::string(70, 'D').c_str()), 0);
    freeConTblEntryMemory(1);
    EXPECT_EQ(e->dataIn, nullptr);
    EXPECT_EQ(e->dataOut, nullptr);
    EXPECT_EQ(e->blockMap, nullptr);
    EXPECT_EQ(e->devNameTail, nullptr);
    // Only the buffers go; the entry stays in its slot, so pointers to it remain usable.
    EXPECT_EQ(conTblEntry(1), e);

    ConTblEntry* zero = conTblEntry(0);
    zero->dataIn = std::malloc(8);
    freeConTblEntryMemory(0);
    EXPECT_NE(zero->dataIn, nullptr);  // the name-server entry; freed with the table

    // A recycled slot keeps its entry, emptied.
    e->pollRate = 1000;
    e->dataIn = std::malloc(4);
    // Assigning an occupied slot reuses its entry instead of allocating another: the address stays
    // the same while poll rate and buffers start from zero again.
    ASSERT_EQ(assignConTblMemory(1), 0);
    EXPECT_EQ(conTblEntry(1), e);
    EXPECT_EQ(e->pollRate, 0);
    EXPECT_EQ(e->dataIn, nullptr);
}

// A name of up to 64 characters fills the field, without terminator at 64. A longer one keeps 63
// characters, has '&' in the last byte and continues in an allocated tail, whose recorded length
// is rounded up to even: 66 characters leave a tail of 3, stored as 4.
TEST(LinkDeviceName, LongNamesKeepATail)
{
    const struct { std::size_t length; const char* stored; std::size_t tail; int tailLen; } cases[] = {
        {64, nullptr, 0, 0}, {65, "&", 2, 2}, {66, "&", 3, 4}, {100, "&", 37, 38},
    };
    for (const auto& c : cases) {
        std::string device;
        for (std::size_t i = 0; i < c.length; ++i)
            device += static_cast<char>('A' + i % 26);
        ConTblEntry e{};
        ASSERT_EQ(setLinkDeviceName(&e, device.c_str()), 0);
        EXPECT_EQ(e.devNameTailLen, c.tailLen) << c.length;
        if (c.stored == nullptr) {
            EXPECT_EQ(std::string(e.devName, 64), device);
            EXPECT_EQ(e.devNameTail, nullptr);
            continue;
        }
        EXPECT_EQ(std::string(e.devName, 63), device.substr(0, 63));
        EXPECT_EQ(e.devName[63], '&');
        ASSERT_NE(e.devNameTail, nullptr);
        EXPECT_EQ(std::string(e.devNameTail, c.tail), device.substr(63));
        // An odd tail has one byte of padding, which must be zero; an even one has no terminator
        // at all, so readers must go by devNameTailLen.
        if (c.tail % 2 == 1) {
            EXPECT_EQ(e.devNameTail[c.tail], '\0');
        }
        // This entry is on the stack and belongs to no table, so the test has to free the tail.
        std::free(e.devNameTail);
    }
}

TEST(LinkKey, FormsAndFallbacks)
{
    char buffer[200];
    EXPECT_STREQ(makeLinkKey(buffer, "CTX", "SRV", "DEV1", "PRP"), "/CTX/SRV/DEV1[PRP]");
    // The supplied buffer itself is returned, so the call can be used directly as an argument.
    EXPECT_EQ(makeLinkKey(buffer, "", "SRV", "D", "P"), buffer);
    // Without a buffer each thread has its own.
    const char* mine = makeLinkKey(nullptr, "A", "B", "C", "D");
    // Only the address is compared once the thread has ended; its text is not read.
    const char* other = nullptr;
    std::thread([&] { other = makeLinkKey(nullptr, "W", "X", "Y", "Z"); }).join();
    EXPECT_NE(mine, other);
    EXPECT_STREQ(mine, "/A/B/C[D]");
    // Fields cut to their widths.
    const std::string wide(80, 'x');
    const std::string key = makeLinkKey(buffer, wide.c_str(), wide.c_str(), wide.c_str(), wide.c_str());
    // Three slashes, two brackets and fields of 32, 32, 64 and 64 characters make 197, which with
    // the terminator fits the buffer of 200.
    EXPECT_EQ(key.size(), 197u);
    EXPECT_EQ(key.substr(0, 34), "/" + std::string(32, 'x') + "/");

    // A null entry yields a fixed text, so the result can be printed without a check.
    EXPECT_STREQ(getLinkKey(nullptr), "--non existent--");
    ConTblEntry e{};
    std::memcpy(e.context, std::string(32, 'C').data(), 32);  // full: no terminator
    std::memcpy(e.expName, "SERVER", 6);
    std::memcpy(e.devName, "DEVICE", 6);
    std::memcpy(e.prpName, "PROP", 4);
    EXPECT_EQ(std::string(getLinkKey(&e)), "/" + std::string(32, 'C') + "/SERVER/DEVICE[PROP]");
    // The key is also kept in the entry's linkKey.
    EXPECT_EQ(std::string(e.linkKey), std::string(getLinkKey(&e)));
}

TEST(ClientTexts, ErrorStringsAndHistoryMeta)
{
    char buffer[64];
    // A code without a text, positive or negative, is written out as a number.
    GetErrorString(500, buffer);
    EXPECT_STREQ(buffer, "error 500");
    GetErrorString(-3, buffer);
    EXPECT_STREQ(buffer, "error -3");
    GetErrorString(0, buffer);
    EXPECT_STREQ(buffer, "success");
    GetErrorString(62, buffer);
    EXPECT_STREQ(buffer, "invalid structure tag");

    // A match is -1, not 1. The meta name is compared without regard to case but must be the whole
    // word "HISTORY", while the property's ".HIST" must be in capitals. A null property is simply
    // no match.
    const struct { const char* property; const char* meta; int result; } cases[] = {
        {"X.HIST", "history", -1}, {"X.HIST", "HISTORY", -1}, {"X", "HISTORY", 0},
        {"X.HIST", "HIST", 0}, {"X.hist", "HISTORY", 0}, {nullptr, "HISTORY", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsMetaToHistory(c.property, c.meta), c.result) << (c.property ? c.property : "null");
}

TEST(ConTblRow, CopiedFieldByField)
{
    // Pins the row layout: eqm occupies bytes 192 to 199, right before mode, and a field added or
    // widened ahead of these would shift them.
    EXPECT_EQ(offsetof(CONTBLr4, eqm), 192u);
    EXPECT_EQ(offsetof(CONTBLr4, mode), 200u);
    EXPECT_EQ(offsetof(CONTBLr4, dtimestampMSEC), 264u);
    EXPECT_EQ(offsetof(CONTBLr4, linkStatus), 272u);
    ASSERT_EQ(assignAddressTables(10), 0);
    numSrvTblEntries = 3;
    // All eight bytes are filled, yet the row takes only the first six, "ABCEQM", and leaves two
    // zeros.
    std::memcpy(SrvTbl[2].eqpModule, "ABCEQMXY", 8);

    ConTblEntry e{};
    std::memcpy(e.expName, "SERVER", 6);
    std::memcpy(e.devName, std::string(64, 'd').data(), 64);
    e.srvIdx = 2;
    e.mode = 0x0203;
    e.formatOut = 513;
    e.sizeOut = 12;
    e.heartbeat = 0x3FFF;
    e.dtimestamp = 1700000000;
    // Microseconds are cut to milliseconds, not rounded: 123999 becomes 123.
    e.dtimestampUsec = 123999;
    e.counter = 17;
    e.linkStatus = 147;
    CONTBLr4 row;
    // The row starts full of a pattern, so a field the copy forgot would show, and reserved must
    // be zeroed explicitly.
    std::memset(&row, 0xAA, sizeof row);
    copyConTblRow(&e, &row);
    EXPECT_EQ(std::string(row.expName), "SERVER");
    EXPECT_EQ(std::string(row.devName, 64), std::string(64, 'd'));
    EXPECT_EQ(std::string(row.eqm, 8), std::string("ABCEQM\0\0", 8));
    EXPECT_EQ(row.mode, 0x0203);
    EXPECT_EQ(row.formatOut, 513);
    EXPECT_EQ(row.sizeOut, 12);
    EXPECT_EQ(row.heartbeat, 0x3FFF);
    EXPECT_EQ(row.dtimestamp, 1700000000);
    EXPECT_EQ(row.dtimestampMSEC, 123);
    EXPECT_EQ(row.counter, 17);
    EXPECT_EQ(row.linkStatus, 147);
    EXPECT_EQ(row.reserved, 0);
    // A server index outside the table leaves the module name empty.
    e.srvIdx = 5;
    copyConTblRow(&e, &row);
    EXPECT_EQ(std::string(row.eqm, 8), std::string(8, '\0'));
    freeAddressTables();
}

// The first reads expect the built-in defaults, so nothing earlier in the process may have changed
// these settings.
TEST(ClientSettings, UserTypeAndTransportMode)
{
    EXPECT_STREQ(GetUserType(), "R5CLIENT");
    // The user type is eight bytes wide and has no terminator when full, hence the memcmp. Longer
    // text is cut, null changes nothing, and shorter text is padded with zeros.
    SetUserType("ABCDEFGHIJ");
    EXPECT_EQ(std::memcmp(GetUserType(), "ABCDEFGH", 8), 0);
    SetUserType(nullptr);
    EXPECT_EQ(std::memcmp(GetUserType(), "ABCDEFGH", 8), 0);
    SetUserType("AB");
    EXPECT_EQ(std::string(GetUserType(), 8), std::string("AB\0\0\0\0\0\0", 8));

    EXPECT_EQ(GetDefaultTransportMode(), 8);
    SetDefaultTransportMode(4);
    EXPECT_EQ(GetDefaultTransportMode(), 4);
    // The mode follows the address family: with AF_INET6, 4 reads as 256 and 8 as 512; back on
    // AF_INET, 256 reads as 4.
    SetAfInet(AF_INET6);
    EXPECT_EQ(GetDefaultTransportMode(), 256);
    SetDefaultTransportMode(8);
    EXPECT_EQ(GetDefaultTransportMode(), 512);
    SetDefaultTransportMode(256);
    SetAfInet(AF_INET);
    EXPECT_EQ(GetDefaultTransportMode(), 4);

    EXPECT_EQ(GetAllowDependentLinks(), -1);
    SetAllowDependentLinks(0);
    EXPECT_EQ(GetAllowDependentLinks(), 0);
    EXPECT_EQ(SetGlobalsTableCapacity(-1), 103);
    EXPECT_EQ(SetGlobalsTableCapacity(250), 0);
    EXPECT_EQ(MaxNumGlobals, 250);
}

// These comparisons return -1 for a match and 0 for a difference, the reverse of what strcmp users
// expect. An index outside the table matches nothing, and neither does a missing table, even for
// equal indexes.
TEST(LinkComparisons, FrontEndsServersAndData)
{
    EXPECT_EQ(feccmp(1, 1), 0);  // no table
    ASSERT_EQ(assignAddressTables(10), 0);
    numFecTblEntries = 4;
    std::memcpy(FecTbl[1].fecName, "FEC.ONE", 7);
    std::memcpy(FecTbl[2].fecName, "fec.one", 7);
    std::memcpy(FecTbl[3].fecName, "FEC.TWO", 7);
    // Entry 2 gets no address, so its match with entry 1 rests on the name alone, compared without
    // regard to case.
    FecTbl[1].inAddr[0] = FecTbl[3].inAddr[0] = 127;
    FecTbl[1].portOffset = FecTbl[3].portOffset = 2;
    EXPECT_EQ(feccmp(1, 1), -1);
    EXPECT_EQ(feccmp(1, 2), -1);
    EXPECT_EQ(feccmp(1, 3), -1);  // other names, same address and port offset
    FecTbl[3].portOffset = 3;
    EXPECT_EQ(feccmp(1, 3), 0);
    EXPECT_EQ(feccmp(1, 4), 0);

    numSrvTblEntries = 3;
    std::memcpy(SrvTbl[1].eqpModule, "ABCEQM", 6);
    std::memcpy(SrvTbl[2].eqpModule, "abceqm", 6);
    EXPECT_EQ(eqmcmp(1, 2), 0);  // case matters
    // Only six characters of the module name count, so the trailing "XY" makes no difference.
    std::memcpy(SrvTbl[2].eqpModule, "ABCEQMXY", 8);
    EXPECT_EQ(eqmcmp(1, 2), -1);
    EXPECT_EQ(eqmcmp(1, 7), 0);
    freeAddressTables();

    int x[3] = {1, 2, 3}, y[3] = {1, 2, 4};
    DTYPE a{}, b{};
    a.elemCount = b.elemCount = 3;
    a.format = b.format = 515;
    a.data = x;
    b.data = y;
    // With 0 as last argument only the description is compared, so the differing third element
    // goes unnoticed; with 1 the data count too.
    EXPECT_EQ(dtypecmp(&a, &b, 0), -1);
    EXPECT_EQ(dtypecmp(&a, &b, 1), 0);
    y[2] = 3;
    EXPECT_EQ(dtypecmp(&a, &b, 1), -1);
    // A different tag is enough for a mismatch, even with equal data and the data left out.
    std::memcpy(b.tag, "TAG", 3);
    EXPECT_EQ(dtypecmp(&a, &b, 0), 0);
}

TEST_F(ConTbl, BlockMapsFollowTheTransport)
{
    EXPECT_EQ(blockMapEntries(3000, 8), 9u);  // 3192 bytes in 1384-byte packets
    EXPECT_EQ(blockMapBytes(9), 16u);
    EXPECT_EQ(blockMapEntries(3000, 4), 3u);
    // With the 192 bytes added to the data, 1186 fill a packet of 1378 exactly and need three
    // entries. One byte more starts a second packet and doubles that to six.
    EXPECT_EQ(blockMapEntries(1378 - 192, 1), 3u);
    EXPECT_EQ(blockMapEntries(1378 - 191, 1), 6u);
    // The data alone would fill two packets; the added 192 bytes spill into a third, giving nine.
    EXPECT_EQ(blockMapEntries(64912 * 2, 32), 9u);

    ASSERT_EQ(assignAddressTables(10), 0);
    numFecTblEntries = 3;
    FecTbl[2].transport = 8;
    fill(3);
    for (int i = 1; i < 3; ++i) {
        ConTblEntry* e = conTblEntry(i);
        e->fecIdx = i;
        e->outputBytes = 3000;
        // The transport passed in decides the size here, so both links get three entries although
        // front end 2 is already set to 8.
        ASSERT_EQ(makeOutputBlocks(e, 4), 0);
        EXPECT_EQ(e->numBlocks, 3u);
    }
    // The size now comes from the front end's own transport, so link 2 goes from 3 to 9 while link
    // 1 keeps its map.
    resetOutputBlocks(2);  // UDP now
    EXPECT_EQ(conTblEntry(2)->numBlocks, 9u);
    EXPECT_EQ(conTblEntry(1)->numBlocks, 3u);
    // The map is the size its count asks for: every entry can be marked.
    std::memset(conTblEntry(2)->blockMap, 1, blockMapBytes(9));
}

// A re-acquisition rewrites the front end's entry under the tables' lock while the maps of its
// links are sized anew from it (ThreadSanitizer tells an unlocked read).
TEST_F(ConTbl, BlockMapsResizedBesideARewriteOfTheirFrontEnd)
{
    ASSERT_EQ(assignAddressTables(10), 0);
    numFecTblEntries = 3;
    FecTbl[2].transport = 4;
    fill(3);
    ConTblEntry* e = conTblEntry(2);
    e->fecIdx = 2;
    e->outputBytes = 3000;
    ASSERT_EQ(makeOutputBlocks(e, 4), 0);
    std::atomic<bool> stop{false};
    std::thread reacquisition([&] {
        for (int round = 0; !stop.load(); ++round) {
            // The whole entry is copied, changed and written back under one lock, so a reader
            // holding the same lock cannot see half a rewrite.
            WaitForMutex(hSrvTblMutex, -1);
            FecTblEntry fresh = FecTbl[2];
            fresh.transport = round % 2 == 0 ? 8 : 4;
            FecTbl[2] = fresh;
            ReleaseSystemMutex(hSrvTblMutex);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Called without holding hSrvTblMutex, although the other thread keeps rewriting the entry
        // it depends on.
        resetOutputBlocks(2);
        // Whatever the transport read, the map holds the count it was made for.
        ASSERT_TRUE(e->numBlocks == 3u || e->numBlocks == 9u) << e->numBlocks;
        // Writes the full size the count stands for, so a map allocated for 3 entries but labelled
        // 9 would be overrun and show up under a memory checker.
        std::memset(e->blockMap, 1, blockMapBytes(e->numBlocks));
    }
    stop = true;
    reacquisition.join();
    // Which transport the thread wrote last depends on timing, so it is set once more after the
    // join to make the final count certain.
    FecTbl[2].transport = 8;
    resetOutputBlocks(2);
    EXPECT_EQ(e->numBlocks, 9u);
}

TEST(LinkData, SizesAndOutputView)
{
    DTYPE d{};
    d.elemCount = 5;
    d.format = 515;
    std::uint32_t size = 99;
    // Null data writes a size of 0, replacing the 99, rather than leaving the old value.
    setConTblSize(&size, nullptr, "", "");
    EXPECT_EQ(size, 0u);
    setConTblSize(&size, &d, "", "");
    EXPECT_EQ(size, 5u);
    d.format = 519;
    std::memcpy(d.tag, "NOSUCHTAG", 9);
    setConTblSize(&size, &d, "", "");
    EXPECT_EQ(size, 5u);  // unregistered: the plain count

    ConTblEntry e{};
    e.sizeOut = 6;
    e.formatOut = 515;
    EXPECT_EQ(getAssignedDataLength(&e, 0), 6);
    e.sizeIn = 2;
    // The second argument picks the side: 0 the output size, 1 the input size.
    EXPECT_EQ(getAssignedDataLength(&e, 1), 2);

    int out[4] = {}, user[4] = {};
    // The view counts what was received, 4, not the 6 elements assigned as output.
    e.receivedSize = 4;
    e.dataOut = out;
    std::memcpy(e.strTagOut, "TAGOUT", 6);
    e.dtimestamp = 100;
    e.dtimestampUsec = 250000;
    e.dataStamp = 7;
    e.sysStamp = 8;
    e.xferReason = 3;
    DTYPE view{};
    makeOutputDTYPEFromConTblEntry(&e, &view);
    EXPECT_EQ(view.elemCount, 4u);
    EXPECT_EQ(view.format, 515);
    EXPECT_EQ(view.data, out);
    // Seconds and microseconds are joined into one value: 100 + 250000 / 1000000 = 100.25.
    EXPECT_DOUBLE_EQ(view.timeStamp, 100.25);
    EXPECT_EQ(view.dataStamp, 7);
    EXPECT_EQ(view.sysStamp, 8);
    EXPECT_EQ(view.xferFlag, 3);
    EXPECT_EQ(std::string(view.tag, 6), "TAGOUT");
    // Once the user's buffer is set, it takes precedence over dataOut in the view.
    e.userBuffer = user;
    makeOutputDTYPEFromConTblEntry(&e, &view);
    EXPECT_EQ(view.data, user);

    // Plain input copied as given, bounded by the travelling length.
    unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char travelling[6] = {};
    e.dataIn = travelling;
    DTYPE input{};
    input.elemCount = 8;
    input.format = 514;
    input.data = in;
    // The input holds 8 bytes but the destination only 6, so the length argument has to win over
    // elemCount or the copy would run past the array.
    cpyInputDataBytes(&e, &input, 6);
    EXPECT_EQ(std::memcmp(travelling, in, 6), 0);
}

} // namespace
