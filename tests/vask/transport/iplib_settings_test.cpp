/*
 * Checks the network settings of the library: ports, buffer sizes, address texts, socket addresses
 * and the multicast group derived from a server's address. Settings are process-wide values that
 * setters, the environment and files in the server home all change. The plain tests call setters
 * and helpers directly and compare the return codes and the values left behind. Those on the
 * fixture need a home and a log, and mostly let initIpFromEnv gather the settings. Expected
 * defaults hold while nothing earlier in the same process has changed them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime_fixture.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"

namespace {

// A stand-alone server process: its own address is the loopback address.
class IpSettings : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        SetStandAlone(-1);
    }

    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before initIpFromEnv reads it.
    void write(const char* name, const std::string& text) const { std::ofstream(home / name) << text; }
};

std::string text(const unsigned char* bytes, int family = AF_INET)
{
    char out[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, bytes, out, sizeof out);
    return out;
}

// The result is a static buffer that the next call overwrites, so copy it before asking for
// another address. All 16 bytes are cleared first, because callers copy or pass on the full length
// although IPv4 fills four.
const unsigned char* v4(const char* address)
{
    static unsigned char bytes[16];
    std::memset(bytes, 0, sizeof bytes);
    inet_pton(AF_INET, address, bytes);
    return bytes;
}

TEST(IpPorts, SettersRefusePrivilegedPorts)
{
    // These initial values are the library's defaults. The loop leaves the ports at 1024, so the
    // test relies on a process in which none was set before.
    const struct { int (*set)(int); int (*get)(); int initial; } ports[] = {
        {SetSrvUDPPort, GetSrvUDPPort, 9003}, {SetSrvTCPPort, GetSrvTCPPort, 8503},
        {SetGCastPort, GetGCastPort, 8004}, {SetMCastPort, GetMCastPort, 9503},
        {SetClnUDPPort, GetClnUDPPort, 8050}};
    for (const auto& port : ports) {
        // 1023 is the last refused port and leaves the old value in place; 1024 is the first
        // accepted one.
        EXPECT_EQ(port.set(1023), 72);
        EXPECT_EQ(port.get(), port.initial);
        EXPECT_EQ(port.set(1024), 0);
        EXPECT_EQ(port.get(), 1024);
    }
    EXPECT_EQ(SetMCastTTL(0), 72);
    EXPECT_EQ(GetMCastTTL(), 16);
}

TEST(IpBuffers, PacketMtuAndBufferSizesKeepTheirBounds)
{
    // A small size is raised to 512, while 0 is kept as 0. One beyond the upper bound is refused
    // with 72 and changes nothing, hence the 0 read back after 65537.
    EXPECT_EQ(SetPacketMTU(100), 0);
    EXPECT_EQ(GetPacketMTU(), 512);
    EXPECT_EQ(SetPacketMTU(0), 0);
    EXPECT_EQ(GetPacketMTU(), 0);
    EXPECT_EQ(SetPacketMTU(65537), 72);
    EXPECT_EQ(GetPacketMTU(), 0);
    EXPECT_EQ(SetPacketMTU(20000), 0);
    EXPECT_EQ(max_udpsndbuf, 40000);  // twice the packet fits the UDP send buffer

    // One size is given for a direction, and the opposite end gets half of it: 200000 for the
    // client's receiving makes 100000 for the server's.
    EXPECT_EQ(_SystemAssignBufferSpaceEx(200000, 0, 0, 0), 0);
    EXPECT_EQ(max_clnrcvbuf, 200000);
    EXPECT_EQ(max_srvrcvbuf, 100000);
    // Both ends are raised to the least size of 4096, the given 1000 as well as its half.
    EXPECT_EQ(_SystemAssignBufferSpaceEx(1000, 0, 0, 0), 0);
    EXPECT_EQ(max_clnrcvbuf, 4096);
    EXPECT_EQ(max_srvrcvbuf, 4096);
    // For sending it is the server's size that is given and the client's that is halved.
    EXPECT_EQ(_SystemAssignBufferSpaceEx(0, 0, 0, 200000), 0);
    EXPECT_EQ(max_srvsndbuf, 200000);
    EXPECT_EQ(max_clnsndbuf, 100000);
    EXPECT_EQ(_SystemAssignBufferSpace(0, 100), 0);
    EXPECT_EQ(max_srvsndbuf, 4096);
    EXPECT_EQ(_SystemAssignUdpSendBufferSpace(10), 0);
    EXPECT_EQ(max_udpsndbuf, 4096);
}

TEST(IpAddressChecks, Ipv4AndIpv6Texts)
{
    const struct { const char* text; int v4; int v6; } cases[] = {
        {"1.2.3.4", 0, 72}, {"1.2.3.4|mask", 0, 72}, {"300.1.1.1", 0, 72}, {"1.2.3", 72, 72},
        {"a.b.c.d", 72, 72}, {"1.2.3.4.5", 72, 72}, {"", 20, 20},
        {"fe80::1", 72, 0}, {"1:2:3:4:5:6:7:8", 72, 0}, {"::ffff:10.1.2.3", 72, 0},
        {"::ffff:127.1.2.3", 72, 0}, {"1:2:3", 72, 72}, {"fe80:zz::1", 72, 72}};
    for (const auto& c : cases) {
        EXPECT_EQ(isInvalidIpV4Addr(c.text), c.v4) << c.text;
        EXPECT_EQ(isInvalidIpV6Addr(c.text), c.v6) << c.text;
    }
    EXPECT_EQ(isInvalidIpV4Addr(nullptr), 20);
    EXPECT_EQ(SetMCastAddr("bad"), 72);
    EXPECT_EQ(SetMCastAddr(nullptr), 20);
    // The two refused calls above left the default group in place.
    EXPECT_STREQ(GetMCastAddr(), "239.1.1.1");
    EXPECT_EQ(SetNetSrvAddr("ff05::1"), 0);
    EXPECT_STREQ(GetNetSrvAddr(), "ff05::1");
}

TEST(IpAddressTexts, FamiliesAndConversions)
{
    EXPECT_EQ(getInetFamilyFromAddressString("::1"), AF_INET6);
    EXPECT_EQ(getInetFamilyFromAddressString("10.0.0.1"), AF_INET);
    // A text that is neither kind of address gives 0, whereas a null one below counts as IPv4.
    EXPECT_EQ(getInetFamilyFromAddressString("host"), 0);
    EXPECT_EQ(getInetFamilyFromAddressString(nullptr), AF_INET);
    EXPECT_EQ(getProtocolFromAddressString("::1"), 512);
    EXPECT_EQ(getProtocolFromAddressString("1.2.3.4"), 8);
    EXPECT_EQ(getProtocolFromAddressString(nullptr), 8);
    char out[40 + 1] = "unchanged";
    EXPECT_STREQ(toIpv6Addr("10.1.2.3", out), "::ffff:10.1.2.3");
    // Source and target are the same buffer, which the conversion must bear.
    EXPECT_STREQ(toIpv4Addr(out, out), "10.1.2.3");
    std::strcpy(out, "unchanged");
    // An address that is not a mapped one has no IPv4 form, and the target keeps its old text.
    EXPECT_STREQ(toIpv4Addr("fe80::1", out), "unchanged");
    EXPECT_EQ(isIpv4on6("::ffff:1.2.3.4"), -1);
    EXPECT_EQ(isIpv4on6("::ffff:1.2.3."), 0);
    EXPECT_EQ(isIpv4on6("1.2.3.4"), 0);
}

TEST(IpSocketAddresses, BuildCompareAndPrint)
{
    SckAddr a {};
    SckAddr b {};
    EXPECT_EQ(ip4adr(&a, v4("127.0.0.1"), 9003), 0);
    EXPECT_EQ(ip4adr(&b, v4("127.0.0.1"), 9004), 0);
    // The addresses differ in the port alone, and that is enough to make them unequal; 0 means
    // equal.
    EXPECT_EQ(sckadrcmp(&a, &b), -1);
    EXPECT_EQ(ip4adr(&b, v4("127.0.0.1"), 9003), 0);
    EXPECT_EQ(sckadrcmp(&a, &b), 0);
    char textOut[48];
    // A last argument other than 0 appends the port after a colon. IPv6 gets no brackets, so ::1
    // with port 9003 reads "::1:9003".
    EXPECT_EQ(inetStrAdr(&a, textOut, -1), 0);
    EXPECT_STREQ(textOut, "127.0.0.1:9003");
    EXPECT_EQ(inetStrAdr(&a, textOut, 0), 0);
    EXPECT_STREQ(textOut, "127.0.0.1");
    EXPECT_EQ(inetPort(&a), 9003);
    EXPECT_EQ(inetPort(nullptr), 0);
    EXPECT_EQ(isInAddrLoopback(&a), 1);
    setInAddrAny(&a);
    EXPECT_EQ(isInAddrAny(&a), 1);
    EXPECT_EQ(ip4adr(&a, nullptr, 1), 55);
    unsigned char six[16] = {};
    six[15] = 1;
    EXPECT_EQ(ip6adr(&a, six, 9003), 0);
    EXPECT_EQ(isInAddrLoopback(&a), 1);
    EXPECT_EQ(inetStrAdr(&a, textOut, -1), 0);
    EXPECT_STREQ(textOut, "::1:9003");
    std::memset(six, 0, sizeof six);
    // ip6adr refuses an address of zero bytes with 55, the code ip4adr gives for a null pointer.
    EXPECT_EQ(ip6adr(&a, six, 9003), 55);
    EXPECT_EQ(sckadr_in(&a, six, 1, AF_UNIX), 69);
    // These are the sizes of the system's sockaddr_un, sockaddr_in6 and sockaddr_in on Linux.
    EXPECT_EQ(getInAddrLen(AF_UNIX), 110);
    EXPECT_EQ(getInAddrLen(AF_INET6), 28);
    EXPECT_EQ(getInAddrLen(AF_INET), 16);
    EXPECT_EQ(isLoopback(v4("127.0.0.1"), AF_INET), -1);
    EXPECT_EQ(isLoopback(v4("127.0.0.2"), AF_INET), 0);
    EXPECT_EQ(GetInetAddress(nullptr, textOut), 20);
}

TEST(IpGroups, GroupOfAServerFromTheBaseOrTheMapping)
{
    EXPECT_EQ(text(fixMcastHaddr(v4("127.5.6.7"), 0).bytes), "239.5.6.7");
    EXPECT_EQ(text(fixMcastHaddr(v4("127.5.6.7"), -1).bytes), "238.1.6.7");
    EXPECT_EQ(text(fixMcastHaddr(v4("192.168.7.5"), 0).bytes), "239.168.7.5");
    ASSERT_EQ(SetMCastMask("225.2.1.1|127.0.0.1,239.2.1.1|10.0.0.1"), 0);
    EXPECT_EQ(nMCastAddrLstEntries, 2);
    EXPECT_EQ(text(fixMcastHaddr(v4("127.5.6.7"), 0).bytes), "225.5.6.7");
    EXPECT_EQ(text(fixMcastHaddr(v4("10.5.6.7"), 0).bytes), "239.5.6.7");
    EXPECT_STREQ(GetMCastMask("10.9.9.9"), "239.2.1.1");
    EXPECT_STREQ(GetMCastMask("192.168.1.1"), "239.1.1.1");
    EXPECT_STREQ(GetMCastMask(nullptr), "239.1.1.1");

    unsigned char group[16];
    // Copied because applyMcstAddr changes the group in place, and because the v4 call for the
    // host reuses the buffer.
    std::memcpy(group, v4("239.1.1.1"), 16);
    EXPECT_EQ(applyMcstAddr(AF_INET, group, v4("10.2.3.4")), 0);
    EXPECT_EQ(text(group), "239.2.3.4");
    SetUseMCastLegacyRules(-1);
    std::memcpy(group, v4("238.1.1.1"), 16);
    EXPECT_EQ(applyMcstAddr(AF_INET, group, v4("10.2.3.4")), 0);
    EXPECT_EQ(text(group), "238.1.3.4");
    SetUseMCastLegacyRules(0);
    EXPECT_EQ(applyMcstAddr(AF_UNIX, group, v4("10.2.3.4")), 69);
    unsigned char broadcast[16];
    EXPECT_EQ(applyBcstAddr(AF_INET, v4("10.2.3.4"), broadcast), 0);
    EXPECT_EQ(text(broadcast), "10.2.3.255");
    EXPECT_EQ(isMCastPort(8004), -1);
    EXPECT_EQ(isMCastPort(9003), 0);
    // A text of 1025 characters is too long and gives 26; an empty one gives 20.
    EXPECT_EQ(SetMCastMask(std::string(1025, '1').c_str()), 26);
    EXPECT_EQ(SetMCastMask(""), 20);
}

TEST_F(IpSettings, MappingTextSkipsInvalidEntries)
{
    // Of the five parts, "bad" has no valid address, "nothing" is no valid pattern and one part is
    // empty. The first and the last remain, the last without a pattern of its own.
    ASSERT_EQ(SetMCastMask("239.2.1.1|127.0.0.1,bad,239.3.1.1|nothing,,239.4.1.1"), 0);
    ASSERT_EQ(nMCastAddrLstEntries, 2);
    EXPECT_STREQ(gtMCastAddrLst[0].patternText, "127.0.0.1");
    EXPECT_STREQ(gtMCastAddrLst[1].addressText, "239.4.1.1");
    EXPECT_STREQ(gtMCastAddrLst[1].patternText, "127.0.0.1");  // this host: stand-alone loopback
    const std::string log = logText("fec.log");
    EXPECT_NE(log.find("assign multicast address bad is invalid"), std::string::npos);
    EXPECT_NE(log.find("assign multicast address pattern nothing is invalid"), std::string::npos);
    EXPECT_NE(log.find("set server multicast address mask for pattern 127.0.0.1 to 239.2.1.1"), std::string::npos);
}

TEST_F(IpSettings, Ipv6FromTheEnvironment)
{
    // The variable must be set before initIpFromEnv, which reads it and switches the family, the
    // address length and the default groups together.
    setenv("VASK_IPV6", "on", 1);
    initIpFromEnv();
    EXPECT_EQ(GetAfInet(), AF_INET6);
    EXPECT_EQ(gInAdrLen, 16);
    EXPECT_STREQ(gLoopbackAddr, "::1");
    EXPECT_STREQ(GetNetSrvAddr(), "ff05::0:0:0:0:1:1:2");
    EXPECT_STREQ(GetMCastAddr(), "ff05::");
    EXPECT_STREQ(getmyipaddrstr(), "::1");
    // The group keeps ff05:: in its first half and takes the last eight bytes of the host: 1 to 8
    // read as 102:304:506:708.
    unsigned char host[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const McastGroup group = fixMcastHaddr(host, 0);
    EXPECT_EQ(text(group.bytes, AF_INET6), "ff05::102:304:506:708");
    EXPECT_NE(logText("fec.log").find("INET family set to IPv6"), std::string::npos);
}

TEST_F(IpSettings, EnvironmentBeatsTheAddressFiles)
{
    write("mcastaddr.csv", "ADDRESS\n239.9.9.9\n");
    write("mcastmask.csv", "ADDRESS,PATTERN\n225.1.1.1,10.0.0.1\nbad,10.0.0.2\n226.1.1.1,\n");
    setenv("VASK_MCAST_ADDR", "239.7.7.7", 1);
    initIpFromEnv();
    // Both addresses are logged below, for the file's is assigned as well, but the one from the
    // environment is what remains.
    EXPECT_STREQ(GetMCastAddr(), "239.7.7.7");
    // Unlike in a mapping text, a row with a bad address keeps its place here: it is entry 1 with
    // a group of zeros, and the row after it is entry 2.
    ASSERT_EQ(nMCastAddrLstEntries, 3);
    EXPECT_EQ(text(fixMcastHaddr(v4("10.5.6.7"), 0).bytes), "225.5.6.7");
    EXPECT_EQ(text(gtMCastAddrLst[1].group), "0.0.0.0");
    EXPECT_EQ(text(gtMCastAddrLst[2].pattern), "127.0.0.1");  // empty pattern: this host
    const std::string log = logText("fec.log");
    EXPECT_NE(log.find("assign server multicast address to 239.9.9.9"), std::string::npos);
    EXPECT_NE(log.find("assign server multicast address to 239.7.7.7"), std::string::npos);
    EXPECT_NE(log.find("assigned multicast address bad is invalid!"), std::string::npos);
}

TEST_F(IpSettings, BufferSizesAndStandAloneFromTheEnvironment)
{
    setenv("VASK_RECV_BUFFER_SIZE", "0x20000", 1);
    setenv("VASK_STANDALONE", "yes", 1);  // only TRUE makes a process stand-alone
    initIpFromEnv();
    // The size may be written in hexadecimal; 0x20000 is 131072.
    EXPECT_EQ(max_clnrcvbuf, 0x20000);
    EXPECT_EQ(max_srvsndbuf, 32768);
    // SetUp had made the process stand-alone, so the 0 shows that the variable's other value
    // turned it off.
    EXPECT_EQ(IsStandAlone(), 0);
}

} // namespace

namespace {

TEST_F(IpSettings, ConsoleListsTheMappingAndTheSockets)
{
    ASSERT_EQ(SetMCastMask("225.2.1.1|10.0.0.1"), 0);
    // The commands' output is read from standard output, so the foreground flag and the capture
    // must both be on before the first command runs.
    foregroundTTY = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(InterpretCommand("get mcastmask"), 0);
    EXPECT_EQ(InterpretCommand("get sockets"), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    foregroundTTY = 0;
    EXPECT_NE(out.find("multicast address mappings (modern conditions)"), std::string::npos) << out;
    EXPECT_NE(out.find("default: 127.0.0.1 -> " + std::string(31, ' ') + "239.1.1.1"), std::string::npos) << out;
    EXPECT_NE(out.find(" [0]   : 10.0.0.1 -> " + std::string(31, ' ') + "225.2.1.1"), std::string::npos) << out;
    EXPECT_NE(out.find("Server Socket Settings (IPv4) :"), std::string::npos) << out;
    EXPECT_NE(out.find("UDP client socket for trivial synchronous calls (udpSyncSck) : 0"), std::string::npos) << out;
}

TEST(IpDescriptorSets, MergeOrsEveryByte)
{
    // 128 bytes are the 1024 bits of an fd_set on Linux. The first byte shows that bits already
    // set survive (0x01 with 0x10 gives 0x11), the last one that the merge reaches the end.
    unsigned char target[128] = {};
    unsigned char source[128] = {};
    target[0] = 0x01;
    source[0] = 0x10;
    source[127] = 0x80;
    FD_MERGE(target, source);
    EXPECT_EQ(target[0], 0x11);
    EXPECT_EQ(target[127], 0x80);
}

} // namespace
