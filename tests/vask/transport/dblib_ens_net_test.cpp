// Runs in a network namespace of its own (see netns-run.sh): the test name server listens on
// 127.0.0.1 only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ens_peer.h"
#include "held_mutex.h"
#include "link_test_support.h"
#include "runtime_fixture.h"
#include "vask/addrtbl.h"
#include "vask/client_contbl.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/texeclink.h"

namespace {

class NameServerQueries : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        ipLoaded = -1;  // the transport start is not part of these tests
        setenv("VASK_HOME", home.c_str(), 1);
        setenv("VASK_CACHE", (root / "cache").c_str(), 1);
        setenv("VASK_ENS", nameServerList().c_str(), 1);
        ASSERT_EQ(createConnectionTable(), 0);
        ASSERT_EQ(initFecTable(), 0);
        ASSERT_EQ(NameServerLoaded, 1);
        ens.add({"TFEC", "SUB", "SRV", "TSTEQM", "CTX", "127.0.0.2", 17, 8, 7});
    }

    void TearDown() override
    {
        freeConnectionTable();
        freeAddressTables();
        RuntimeDir::TearDown();
    }

    virtual std::string nameServerList() const { return "127.0.0.1:" + std::to_string(ens.port() - gtUDPPort); }
    bool logged(const std::string& line) const { return logText("fec.log").find(line) != std::string::npos; }
    static std::string name(const char (&field)[16]) { return std::string(field, strnlen(field, 16)); }

    std::vector<int> askedSizes() const
    {
        std::vector<int> sizes;
        for (const auto& r : ens.requests())
            sizes.push_back(r.sizeOut);
        return sizes;
    }

    enspeer::TestNameServer ens;
};

TEST_F(NameServerQueries, LocateExportEntersTheAnswer)
{
    int serverIndex = -1;
    const int fec = locateExport("SRV", "CTX", nullptr, &serverIndex);
    ASSERT_GE(fec, 2);
    EXPECT_EQ(name(FecTbl[fec].fecName), "TFEC");
    EXPECT_EQ(std::string(FecTbl[fec].ipAddr), "127.0.0.2");
    EXPECT_EQ(FecTbl[fec].portOffset, 17);
    EXPECT_EQ(FecTbl[fec].transport, 8);
    EXPECT_EQ(std::memcmp(FecTbl[fec].inAddr, "\x7f\x00\x00\x02", 4), 0);
    ASSERT_GE(serverIndex, 2);
    EXPECT_EQ(std::string(SrvTbl[serverIndex].eqpModule), "TSTEQM");
    EXPECT_EQ(std::string(SrvTbl[serverIndex].context), "CTX");
    EXPECT_TRUE(logged("ENS: SRV [FEC TFEC, EQM TSTEQM] added"));

    const auto requests = ens.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].eqm, "ENSEQM");
    EXPECT_EQ(requests[0].device, "CTX");
    EXPECT_EQ(requests[0].property, "SRV");
    EXPECT_EQ(requests[0].sizeOut, 200);
    EXPECT_EQ(requests[0].formatOut, 519 - 512);
    EXPECT_EQ(requests[0].access, 1);

    // Remembered in the cache directory.
    const auto cache = root / "cache" / "vask" / "cache";
    EXPECT_EQ(vasktest::readFile(cache / "eqpdbase.csv"),
              "Name,FecName,EqpModule,Context,SubSystem\nSRV,TFEC,TSTEQM,CTX,SUB\n");
    EXPECT_EQ(vasktest::readFile(cache / "fecaddr.csv"),
              "FecName,IpxAddr,MacAddr,IPaddr,PortOffset,VaskProtocol,McastRules\nTFEC,0,0,127.0.0.2,17,7,0\n");
    struct stat info {};
    ASSERT_EQ(stat((cache / "eqpdbase.csv").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // Known now: the tables answer without asking.
    EXPECT_EQ(locateExport("srv", "ctx", nullptr, &serverIndex), fec);
    EXPECT_EQ(ens.requests().size(), 1u);
}

TEST_F(NameServerQueries, OlderNameServerStepsTheSizeDownForGood)
{
    ens.largestSize = 122;
    ens.add({"LFEC", "SUB", "LSRV", "OLDEQM", "CTX", "127.0.0.3", 0x1234, 8, 7});
    ens.add({"BFEC", "SUB", "BSRV", "OLDEQM", "CTX", "127.0.0.4", 33, 8, 7});
    int serverIndex = -1;
    const int fec = locateExport("LSRV", "CTX", nullptr, &serverIndex);
    ASSERT_GE(fec, 2);
    EXPECT_EQ(gEnsAddrPktSize, 122);
    EXPECT_EQ(FecTbl[fec].portOffset, 0x1234);  // the 16-bit field
    EXPECT_EQ(std::string(FecTbl[fec].ipAddr), "127.0.0.3");
    EXPECT_EQ(std::string(SrvTbl[serverIndex].eqpModule), "OLDEQM");
    const int byteOffset = locateExport("BSRV", "CTX", nullptr, &serverIndex);
    ASSERT_GE(byteOffset, 2);
    EXPECT_EQ(FecTbl[byteOffset].portOffset, 33);  // the one-byte field when the 16-bit is 0
    EXPECT_EQ(FecTbl[byteOffset].protocolLevel, 7);  // 0 in the answer
    EXPECT_EQ(askedSizes(), (std::vector<int>{200, 168, 122, 122}));

    FecTblEntry entry{};
    ASSERT_EQ(queryNameServerForFec("BFEC", &entry), 0);
    EXPECT_EQ(std::string(entry.ipAddr), "127.0.0.4");
    EXPECT_EQ(ens.requests().back().sizeOut, 60);
    EXPECT_EQ(ens.requests().back().device, "FEC");
}

TEST_F(NameServerQueries, AnswerNamingTheGroupServerLeavesItsSlot)
{
    const FecTblEntry group = FecTbl[1];
    ens.add({"GENS", "SUB", "GSRV", "GRPEQM", "CTX", "127.0.0.9", 5, 8, 7});
    int serverIndex = -1;
    EXPECT_EQ(locateExport("GSRV", "CTX", nullptr, &serverIndex), 1);
    EXPECT_EQ(std::memcmp(&FecTbl[1], &group, sizeof group), 0);
    EXPECT_EQ(numFecTblEntries, 2);
}

TEST_F(NameServerQueries, UnknownServerAndTheNameServerItself)
{
    int serverIndex = 7;
    EXPECT_EQ(locateExport("NOSUCH", "CTX", nullptr, &serverIndex), -55);
    EXPECT_EQ(GetAddressFromNameServer("", "ENS", nullptr, &serverIndex), 0);
    EXPECT_EQ(serverIndex, 0);

    ens.silent = true;
    FecTblEntry fec{};
    SrvTblEntry srv{};
    EXPECT_EQ(queryNameServerForAddress("site", "ENS", &fec, &srv), 45);
    EXPECT_EQ(std::memcmp(&fec, &FecTbl[0], sizeof fec), 0);
    EXPECT_EQ(std::string(srv.exportName), "ENSEQM");
}

TEST_F(NameServerQueries, HostOfAFecAskedFromTheNameServer)
{
    ens.add({"LOOPFEC", "SUB", "LOOP", "TSTEQM", "CTX", "127.0.0.1", 1, 8, 7});
    char host[64 + 1] = "";
    ASSERT_EQ(GetHostFromFecName("LOOPFEC", host), 0);
    EXPECT_STREQ(host, "localhost");
    EXPECT_EQ(ens.requests().back().device, "FEC");
    EXPECT_EQ(ens.requests().back().sizeOut, 96);
}

// The test name server first, then two closed loopback ports.
class ThreeNameServers : public NameServerQueries {
protected:
    std::string nameServerList() const override
    {
        const int offset = ens.port() - gtUDPPort;
        return "127.0.0.1:" + std::to_string(offset) + ",127.0.0.1:" + std::to_string(closedOffset(1)) +
               ",127.0.0.1:" + std::to_string(closedOffset(2));
    }
    // Ports next to the test name server's that nothing listens on in this namespace.
    int closedOffset(int n) const { return ens.port() - gtUDPPort + (ens.port() < 60000 ? 3000 : -3000) + n; }
};

TEST_F(ThreeNameServers, AllTimingOutEachIsTriedAndSwitchingStopsAtThePrimary)
{
    ens.silent = true;
    int serverIndex = -1;
    EXPECT_EQ(locateExport("SRV", "CTX", nullptr, &serverIndex), -55);  // the files know nothing either
    // The primary twice (once more for the time-out), each query sent twice.
    EXPECT_EQ(ens.requests().size(), 4u);
    EXPECT_EQ(curNameServer, 0);
    EXPECT_GE(ens_errcnt, 5);
    EXPECT_TRUE(logged("ENS: toggle name server to secondary no. 1"));
    EXPECT_TRUE(logged("ENS: toggle name server to secondary no. 2"));
    EXPECT_TRUE(logged("ENS: toggle name server to primary"));
    EXPECT_TRUE(logged("ENS: /CTX/SRV [] : "));
}

// Two look-ups at once, no name server answering: each failed query moves on to the next name
// server while the other look-up's query is out, asking the one that was current as it began.
TEST_F(ThreeNameServers, OverlappingFailedLookUpsEachSwitchWhileTheOtherAsks)
{
    ens.silent = true;
    int results[2] = {0, 0};
    auto lookUp = [&](int n, const char* server) {
        int serverIndex = -1;
        results[n] = locateExport(server, "CTX", nullptr, &serverIndex);
    };
    std::thread first(lookUp, 0, "SRV");
    std::thread second(lookUp, 1, "OTHER");
    first.join();
    second.join();
    EXPECT_EQ(results[0], -55);
    EXPECT_EQ(results[1], -55);
    EXPECT_GE(curNameServer, 0);
    EXPECT_LT(curNameServer, 3);
    EXPECT_TRUE(logged("ENS: toggle name server to secondary no. 1"));
    EXPECT_TRUE(logged("ENS: /CTX/OTHER [] : "));
    EXPECT_GE(ens.requests().size(), 2u);  // the primary, current as the first query began
}

class UdpCalls : public NameServerQueries {
protected:
    // A name-server query of 200 bytes through the current name server.
    int call(int timeout)
    {
        DTYPE dout{};
        dout.format = 519;
        dout.elemCount = 200;
        dout.data = output;
        return tExecLink("ENS", "ENSEQM", "CTX", "SRV", &dout, nullptr, 1, timeout);
    }
    unsigned char output[200] = {};
};

TEST_F(UdpCalls, FailuresOfTheTransport)
{
    EXPECT_EQ(call(200), 0);
    EXPECT_EQ(tExecLinkReturnedDataSize, 200);

    // The previous reply's link id again, then silence.
    ens.repeatPreviousId = true;
    EXPECT_EQ(call(100), 45);
    ens.repeatPreviousId = false;

    ens.fromOtherPort = true;
    EXPECT_EQ(call(100), 45);
    ens.fromOtherPort = false;

    ens.totalSizeError = 1;
    EXPECT_EQ(call(200), 46);
    ens.totalSizeError = 0;

    ens.otherTransaction = true;
    const std::size_t before = ens.requests().size();
    EXPECT_EQ(call(200), 98);
    EXPECT_EQ(ens.requests().size(), before + 1);
    ens.otherTransaction = false;

    // A FEC without an address: nothing is sent.
    ASSERT_EQ(appendAddressToCache("NOADDR", "0x000000000000", 0), 0);
    unsigned char buffer[1466] = {};
    EXPECT_EQ(tUDPCall(getFecIndex("NOADDR"), buffer, 48, sizeof buffer, 100), 55);
}

TEST_F(UdpCalls, ASubResponseShorterThanItsHeaderIsASizeMismatch)
{
    for (const int size : {0, 10, 55}) {
        ens.subResponseSize = size;
        std::fill(std::begin(output), std::end(output), 0x11);
        EXPECT_EQ(call(200), 46) << size;
        EXPECT_EQ(output[0], 0x11) << size;
        EXPECT_EQ(tExecLinkReturnedDataSize, 0) << size;
    }
    ens.subResponseSize = 56;  // the header alone: a success without data
    EXPECT_EQ(call(200), 0);
}

TEST_F(UdpCalls, TheInputLimitIsThatOfTheCallsLevel)
{
    const int fec = getFecIndex("ENS");
    ASSERT_GE(fec, 0);
    // 1466 bytes hold 1206 bytes of input behind the level-7 headers, 1340 behind those of 5.
    std::vector<unsigned char> input(1340, 0x5a), output(1340);
    DTYPE dout{};
    dout.format = 514;
    dout.elemCount = 1340;
    dout.data = output.data();
    DTYPE din{};
    din.format = 514;
    din.elemCount = 1207;
    din.data = input.data();
    FecTbl[fec].protocolLevel = 7;
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", &dout, &din, 1, 200), 22);
    EXPECT_TRUE(ens.levels().empty());
    ens.highestLevel = 5;
    FecTbl[fec].protocolLevel = 5;
    din.elemCount = 1340;
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", &dout, &din, 1, 200), 0);
    EXPECT_EQ(ens.levels(), std::vector<int>{5});
    EXPECT_EQ(output[1339], 0x5a);
    din.elemCount = 1341;
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", &dout, &din, 1, 200), 22);
    EXPECT_EQ(ens.levels(), std::vector<int>{5});
}

TEST_F(UdpCalls, TwoTimeoutsEndTheCallAfterTwoSends)
{
    ens.silent = true;
    EXPECT_EQ(call(50), 45);
    // The name server's thread records a request once it took it in, maybe after the call
    // returned: its second is awaited, and a moment more for a third that must not come.
    linktest::waitFor([&] { return ens.requests().size() >= 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ens.requests().size(), 2u);
}

TEST_F(UdpCalls, OutputAboveTheWorkAreaIsNotSent)
{
    std::vector<unsigned char> big(1379);
    DTYPE dout{};
    dout.format = 514;
    dout.elemCount = 1379;
    dout.data = big.data();
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", &dout, nullptr, 1, 100), 22);
    dout.elemCount = 1378;
    std::vector<unsigned char> input(16, 0x5a);
    DTYPE din{};
    din.format = 514;
    din.elemCount = 16;
    din.data = input.data();
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", &dout, &din, 1, 200), 0);
    EXPECT_EQ(ens.requests().size(), 1u);
    EXPECT_EQ(tExecLinkReturnedDataSize, 16);
    EXPECT_EQ(big[15], 0x5a);
    EXPECT_EQ(tExecLink("ENS", "TOOLONGEQM", "D", "P", &dout, nullptr, 1, 100), 26);
    EXPECT_EQ(tExecLink("NOFEC", "ECHOEQM", "D", "P", &dout, nullptr, 1, 100), 87);
    // Data with no output buffer.
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", nullptr, &din, 1, 200), 2);
}

TEST_F(UdpCalls, RefusedLevelsAreSteppedDownWithinOneCall)
{
    // Refused at every level: 7 and 6 step down without using the budget, 5 counts as a
    // time-out and is sent once more.
    ens.highestLevel = 4;
    const int fec = getFecIndex("ENS");
    ASSERT_GE(fec, 0);
    FecTbl[fec].protocolLevel = 7;
    EXPECT_EQ(call(100), 45);
    EXPECT_EQ(ens.levels(), (std::vector<int>{7, 6, 5, 5}));
    EXPECT_EQ(FecTbl[fec].protocolLevel, 5);
}

TEST_F(UdpCalls, AnOlderFrontEndIsReachedAtTheLevelItTakes)
{
    // 94 at 7 and at 6, each refusal in the layout of the request's level; answered at 5.
    ens.highestLevel = 5;
    const int fec = getFecIndex("ENS");
    ASSERT_GE(fec, 0);
    FecTbl[fec].protocolLevel = 7;
    std::vector<unsigned char> output(16);
    std::vector<unsigned char> input(16);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<unsigned char>(0xa0 + i);
    DTYPE dout{};
    dout.format = 514;
    dout.elemCount = 16;
    dout.data = output.data();
    DTYPE din{};
    din.format = 514;
    din.elemCount = 16;
    din.data = input.data();
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", &dout, &din, 1, 200), 0);
    EXPECT_EQ(ens.levels(), (std::vector<int>{7, 6, 5}));
    EXPECT_EQ(FecTbl[fec].protocolLevel, 5);
    EXPECT_EQ(tExecLinkReturnedDataSize, 16);
    EXPECT_EQ(output, input);
    ASSERT_EQ(ens.requests().size(), 1u);
    EXPECT_EQ(ens.requests()[0].eqm, "ECHOEQM");

    // The next call starts at 5.
    std::fill(output.begin(), output.end(), 0);
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", &dout, &din, 1, 200), 0);
    EXPECT_EQ(ens.levels(), (std::vector<int>{7, 6, 5, 5}));
    EXPECT_EQ(output, input);
}

// The level word of a reply comes back as it is; below 5 the reply is refused, not read at
// level-7 offsets.
TEST_F(UdpCalls, RepliesOfLevelsBelowFiveAreRefused)
{
    const int fec = getFecIndex("ENS");
    ASSERT_GE(fec, 0);
    int id = 100;
    auto callWith = [&](int word) {
        ens.replyLevelWord = word;
        wirepeer::RequestPart part{};
        part.sub.eqm = "ECHOEQM";
        part.sub.device = "D";
        part.sub.property = "P";
        part.sub.id = ++id;
        part.sub.numBlks = part.sub.blkNum = 1;
        part.sub.access = 1;
        part.data = {1, 2, 3, 4};
        const std::vector<unsigned char> request = wirepeer::encodeRequest(wirepeer::Request{}, {part});
        unsigned char buffer[1466] = {};
        std::memcpy(buffer, request.data(), request.size());
        return tUDPCall(fec, buffer, static_cast<int>(request.size()), sizeof buffer, 200);
    };
    for (int word : {0, 1, 2, 3, 4})
        EXPECT_EQ(callWith(word), 94) << "level word " << word;
    EXPECT_EQ(callWith(-1), 0);  // the peer's own level 7
    EXPECT_EQ(ens.requests().size(), 6u);
}

TEST_F(UdpCalls, OutputOf65536BytesIsNotSent)
{
    std::vector<double> big(8192);
    DTYPE dout{};
    dout.format = 512;
    dout.elemCount = 8192;
    dout.data = big.data();
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", &dout, nullptr, 1, 100), 22);
    std::vector<unsigned char> input(65536);
    DTYPE din{};
    din.format = 514;
    din.elemCount = 65536;
    din.data = input.data();
    EXPECT_EQ(tExecLink("ENS", "ECHOEQM", "D", "P", nullptr, &din, 1, 100), 22);
    EXPECT_TRUE(ens.levels().empty());
}

TEST_F(NameServerQueries, ConcurrentResolution)
{
    ens.add({"FEC2", "SUB", "SRV2", "TSTEQM", "CTX", "127.0.0.5", 18, 8, 7});
    int results[2] = {-1, -1};
    std::thread first([&] {
        int index = -1;
        results[0] = locateExport("SRV", "CTX", nullptr, &index);
    });
    std::thread second([&] {
        int index = -1;
        results[1] = locateExport("SRV2", "CTX", nullptr, &index);
    });
    first.join();
    second.join();
    ASSERT_GE(results[0], 2);
    ASSERT_GE(results[1], 2);
    EXPECT_EQ(name(FecTbl[results[0]].fecName), "TFEC");
    EXPECT_EQ(name(FecTbl[results[1]].fecName), "FEC2");
}

// A look-up asks the name server without the address tables' lock: while its answer is due,
// every link's reception reads the tables. Another thread that enters the server meanwhile
// (here the name server's own thread, as the answer is about to leave) leaves the entry that
// the answer then fills: the server is entered once.
TEST_F(NameServerQueries, TheTablesAreFreeWhileTheAnswerIsDue)
{
    std::atomic<int> asked{0};
    std::atomic<bool> tablesFree{false};
    std::atomic<int> enteredMeanwhile{-1};
    ens.setAnswer([&](const wirepeer::SubRequest& request, const std::vector<unsigned char>&, wirepeer::Delivery&) {
        if (request.property != "SRV" || asked++ > 0)
            return false;
        // Bounded: held by the look-up, the lock is not had before the answer leaves.
        if (WaitForMutex(hSrvTblMutex, 100) != 0)
            return false;
        ReleaseSystemMutex(hSrvTblMutex);
        tablesFree = true;
        if (appendServerToCache("OLDFEC", "CTX", "SRV", "OLDEQM") == 0)
            enteredMeanwhile = numSrvTblEntries - 1;
        return false;  // the address table answers
    });
    int serverIndex = -1;
    const int fec = locateExport("SRV", "CTX", nullptr, &serverIndex);
    EXPECT_TRUE(tablesFree) << "the address tables were held while the name server's answer was due";
    ASSERT_GE(fec, 2);
    EXPECT_EQ(name(FecTbl[fec].fecName), "TFEC");
    ASSERT_GE(enteredMeanwhile.load(), 2);
    EXPECT_EQ(serverIndex, enteredMeanwhile.load());
    EXPECT_EQ(std::string(SrvTbl[serverIndex].eqpModule), "TSTEQM");
    EXPECT_EQ(name(SrvTbl[serverIndex].fecName), "TFEC");
    int entries = 0;
    for (int i = 0; i < numSrvTblEntries; ++i)
        entries += std::string(SrvTbl[i].exportName, strnlen(SrvTbl[i].exportName, 32)) == "SRV";
    EXPECT_EQ(entries, 1);
}

// A module's property query holds the property lookups' mutex for as long as the module
// takes (in a process that is server and client): a look-up of this process enters its answer
// meanwhile, and the tables are never held waiting for that mutex.
TEST_F(NameServerQueries, AnAnswerIsEnteredWhileAModulesPropertyQueryRuns)
{
    HeldMutex query(hMfMutex);
    ASSERT_TRUE(query.isHeld());
    std::atomic<bool> done{false};
    std::atomic<int> fec{-1};
    std::thread lookUp([&] {
        int serverIndex = -1;
        fec = locateExport("SRV", "CTX", nullptr, &serverIndex);
        done = true;
    });
    // Bounded: before the mend the look-up waited for the query under the tables' lock.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool enteredDuringTheQuery = done;
    FecTblEntry copy{};
    const bool tablesFree = copyFecEntry(0, &copy, addressTablesWaitMs());
    query.release();
    lookUp.join();
    EXPECT_TRUE(enteredDuringTheQuery) << "the look-up waited for the module's property query";
    EXPECT_TRUE(tablesFree) << "the tables were held while the query ran";
    ASSERT_GE(fec.load(), 2);
    EXPECT_EQ(name(FecTbl[fec].fecName), "TFEC");
}

} // namespace
