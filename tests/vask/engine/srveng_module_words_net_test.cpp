// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Run through ctest: every test needs a process of its own (the client starts once per process).
// What a module or an application reads of a running server, written as such a caller writes
// it: the cycle's statistics and the server's socket numbers are plain words (printed with
// printf, taken by their address), and a buffer is converted with the five arguments of
// reformat.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "runtime_fixture.h"
#include "test_server.h"
#include "vask/client_relink.h"
#include "vask/hstlib_read.h"
#include "vask/iplib.h"
#include "vask/iplib_udpcall.h"
#include "vask/srveng_tables.h"
#include "vask/srvip.h"
#include "vask/syslib_dump.h"
#include "vask/ttycmd.h"

namespace {

class ModuleWords : public RuntimeDir {};

int boundPort(int sck)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(sck, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

TEST_F(ModuleWords, TheCyclesStatisticsArePlainWords)
{
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"SETTING", 1, 515, 3}}));
    // The cycle sets them once a second, as it closes its window of passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    server.stop();
    // Read once the cycle that keeps them has ended, through their addresses and by printf.
    const int* average = &gCycleCounts;
    const int* most = &gMaxCycleCounts;
    const int* busy = &AveBusyTime;
    const int* idle = &gSystemCycleIdleTime;
    EXPECT_GT(*average, 0);
    EXPECT_GE(*most, *average);
    EXPECT_GE(*busy, 0);
    EXPECT_LE(*busy, 100);
    char text[256];
    std::snprintf(text, sizeof text, "%d %d %d %d", gCycleCounts, gMaxCycleCounts, AveBusyTime,
                  gSystemCycleIdleTime);
    EXPECT_EQ(std::string(text), std::to_string(*average) + " " + std::to_string(*most) + " " +
                                     std::to_string(*busy) + " " + std::to_string(*idle));

    const unsigned* counters[] = {&gContractMisses, &gContractDelays,  &gClientMisses,
                                  &gClientReconnects, &gClientRetries, &gSingleLinkCount,
                                  &gBurstLimitReachedCount};
    std::snprintf(text, sizeof text, "%u %u %u %u %u %u %u", gContractMisses, gContractDelays, gClientMisses,
                  gClientReconnects, gClientRetries, gSingleLinkCount, gBurstLimitReachedCount);
    std::string expected;
    for (const unsigned* counter : counters)
        expected += (expected.empty() ? "" : " ") + std::to_string(*counter);
    EXPECT_EQ(std::string(text), expected);
    const int* commands = &CMDcount;
    std::snprintf(text, sizeof text, "%d", CMDcount);
    EXPECT_EQ(std::string(text), std::to_string(*commands));
}

TEST_F(ModuleWords, TheServersSocketsArePlainWords)
{
    testsrv::TestServer server;
    ASSERT_TRUE(server.start({{"SETTING", 1, 515, 3}}));
    // The numbers as the start left them; only a stop changes them.
    int* tcp = &tcpSrvSck;
    int* stream = &tcpStrmSck;
    int* udp = &udpSrvSck;
    int* sync = &udpSyncSck;
    int* loaded = &ipLoaded;
    int* console = &ipcCmdSck;
    EXPECT_EQ(boundPort(*tcp), 8503 + server.offset());
    EXPECT_EQ(boundPort(*stream), 10003 + server.offset());
    EXPECT_EQ(boundPort(*udp), 9003 + server.offset());
    EXPECT_GT(boundPort(*sync), 0);
    EXPECT_EQ(*loaded, -1);
    EXPECT_GT(*console, 0);
    int listening = 0;
    socklen_t length = sizeof listening;
    ASSERT_EQ(getsockopt(tcpSrvSck, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
    EXPECT_EQ(listening, 1);
    char text[128];
    std::snprintf(text, sizeof text, "%d %d %d %d %d %d", tcpSrvSck, tcpStrmSck, udpSrvSck, udpSyncSck, ipLoaded,
                  ipcCmdSck);
    EXPECT_EQ(std::string(text), std::to_string(*tcp) + " " + std::to_string(*stream) + " " + std::to_string(*udp) +
                                     " " + std::to_string(*sync) + " " + std::to_string(*loaded) + " " +
                                     std::to_string(*console));
    server.stop();
    EXPECT_EQ(*tcp, 0);  // the stop took them out
    EXPECT_EQ(*udp, 0);
}

TEST(ModuleReformat, ConvertsWithTheFiveArguments)
{
    const std::int32_t source[] = {42, -7};
    double converted[2] = {};
    ASSERT_EQ(reformat(converted, 512, source, 515, 2), 0);
    EXPECT_EQ(converted[0], 42.0);
    EXPECT_EQ(converted[1], -7.0);
    char name[16];
    ASSERT_EQ(reformat(name, 521, "DEV7", 516, 1), 0);  // a text into one NAME16
    EXPECT_STREQ(name, "DEV7");
}

// A module keeps pointers to the library's functions with their declared types.
TEST(ModuleFunctions, KeepTheirDeclaredTypes)
{
    void (*flush)() = &flushReLnkLst;
    int (*lookup)(const char*, const char*, const char*, int*, int*) = &getHstRecIdx;
    flush();  // nothing to flush: no effect
    int index = 0, code = 0;
    EXPECT_EQ(lookup("TESTEQ", "SINE", "DEV0", &index, &code), -12);  // no history table yet
    EXPECT_EQ(lookup("TESTEQ", "SINE", "DEV0", nullptr, &code), -12);
}

} // namespace
