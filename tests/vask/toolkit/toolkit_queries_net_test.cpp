// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Server and property queries against the test name server (its name lists and "WHOAMI"),
// engine test servers that the name server places and, for what only older servers answer,
// test front ends, whose requests are checked too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ens_peer.h"
#include "ens_peer_lists.h"
#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "engine/test_server.h"
#include "engine/test_server_program.h"
#include "vask/client_sync.h"
#include "vask/client_start.h"
#include "vask/client_stop.h"
#include "vask/iplib.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/toolkit.h"

namespace {

using wirepeer::put16;
using wirepeer::put32;
using wirepeer::putText;

// Format codes as the API uses them. Requests and property records carry them less 512, which is
// why the checks below subtract or add 512.
constexpr int structure = 519, name64 = 548, ustring = 536;
// Byte sizes of three property record layouts. The tests read fields at raw offsets from these
// strides, so a changed layout has to be followed here and in each offset.
constexpr int pqsSize = 68, prpqsSize = 432, xpqsSize = 224;

using testfec::row;

testfec::Value names(const std::string& device, const std::string& property, std::size_t width,
                     const std::vector<std::string>& list)
{
    // Zeroed first, so a name shorter than its slot is padded; one that fills the slot has no
    // terminator.
    std::vector<unsigned char> bytes(list.size() * width, 0);
    for (std::size_t k = 0; k < list.size(); ++k)
        putText(bytes, k * width, list[k], width);
    // A width other than 16 or 32 is labelled name64, so the only other width to pass is 64.
    const int format = width == 16 ? 521 : width == 32 ? 525 : name64;
    return row(device, property, format, static_cast<int>(list.size()), bytes);
}

// USTRING elements whose texts are the names.
testfec::Value ustrings(const std::string& device, const std::string& property, const std::vector<std::string>& texts)
{
    // An element is 96 bytes with its text in the last 80; the 16 bytes before it stay zero here.
    std::vector<unsigned char> b(texts.size() * 96, 0);
    for (std::size_t k = 0; k < texts.size(); ++k)
        putText(b, k * 96 + 16, texts[k], 80);
    return row(device, property, ustring, static_cast<int>(texts.size()), b);
}

// A "PRPQSr4" record laid out at the record's offsets.
std::vector<unsigned char> prpqs(const std::string& property, int sizeOut, int formatOut, int arrayType,
                                 const std::string& units)
{
    std::vector<unsigned char> b(prpqsSize, 0);
    putText(b, 0, property, 64);
    putText(b, 64, property + " description", 64);
    putText(b, 352, units, 16);
    put32(b, 376, static_cast<std::uint32_t>(sizeOut));
    // One byte holds the format less 512: 517 is stored as 5.
    b[392] = static_cast<unsigned char>(formatOut - 512);
    put16(b, 424, static_cast<std::uint32_t>(arrayType));
    return b;
}

// Builds the older, narrower record: 32-character names and a redirection held in a single
// 32-character field, where the newer record has separate places for its parts.
std::vector<unsigned char> xpqs(const std::string& property, const std::string& redirection, const std::string& units,
                                int sizeOut)
{
    std::vector<unsigned char> b(xpqsSize, 0);
    putText(b, 0, property, 32);
    putText(b, 32, property + " older", 64);
    putText(b, 96, redirection, 32);
    putText(b, 144, units, 16);
    put32(b, 168, static_cast<std::uint32_t>(sizeOut));
    b[184] = 5;  // float
    return b;
}

std::string slot(const char* names, int k, int width)
{
    // Bounded by the width because a name that fills its slot runs straight into the next one.
    return std::string(names + k * width, strnlen(names + k * width, static_cast<std::size_t>(width)));
}

// Gives a test a name server of its own and lets it add servers, either scripted front ends or
// engine programs. A query first resolves its server through the name server and then goes to the
// port registered there, so the tests can inspect the requests at both ends.
class Queries : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        // The client is pointed at the test name server by the distance from its standard port,
        // and this has to happen before a query resolves its first address.
        testfec::useNameServer(home, root / "cache", ens.port() - gtUDPPort);
    }

    void TearDown() override
    {
        // Connections are closed first and the transport threads get up to 3 seconds to end, so
        // the base class does its teardown with none of them running.
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        RuntimeDir::TearDown();
    }

    // A server on a front end of its own.
    testfec::TestFec& server(const std::string& name, const std::string& module = "TSTEQM")
    {
        // Held by pointer, so the reference returned to a test stays good when a later call makes
        // the vector grow.
        fecs.push_back(std::make_unique<testfec::TestFec>("F" + name));
        testfec::TestFec& f = *fecs.back();
        EXPECT_TRUE(f.listening());
        // Registered only once the front end exists, because its port offset is part of the
        // address row.
        ens.add({"F" + name, "SUB", name, module, "CTX", "127.0.0.1", f.offset(), 8, 7});
        return f;
    }

    // A server on an engine test server of its own (module TSTEQM), a program started with
    // these arguments.
    vasktest::ServerProgram& engine(const std::string& name, std::vector<std::string> arguments)
    {
        // The name goes in front of the caller's arguments and matches the front end name
        // registered below.
        arguments.insert(arguments.begin(), {"--name", "F" + name});
        engines.push_back(std::make_unique<vasktest::ServerProgram>(arguments));
        vasktest::ServerProgram& s = *engines.back();
        EXPECT_GT(s.offset(), 0);
        ens.add({"F" + name, "SUB", name, "TSTEQM", "CTX", "127.0.0.1", s.offset(), 8, 7});
        return s;
    }

    // "device[property]" of every request the front end got.
    static std::vector<std::string> asked(const testfec::TestFec& f)
    {
        // Requests are flattened in the order they arrived, and a packet with several parts gives
        // one entry per part, so a test can compare a whole conversation.
        std::vector<std::string> out;
        for (const auto& r : f.records())
            for (const auto& p : r.packet.parts)
                out.push_back(p.sub.device + "[" + p.sub.property + "]");
        return out;
    }
    // Finds the first request for a property, or null when there was none. The result points into
    // a static copy of the records that the next call replaces, so it must be used before asking
    // again.
    static const wirepeer::RequestPart* request(const testfec::TestFec& f, const std::string& property)
    {
        static std::vector<testfec::Record> kept;
        kept = f.records();
        for (const auto& r : kept)
            for (const auto& p : r.packet.parts)
                if (p.sub.property == property)
                    return &p;
        return nullptr;
    }

    enspeer::TestNameServer ens;
    // Built from ens, which must therefore stay declared before it.
    enspeer::NameLists lists{ens};
    std::vector<std::unique_ptr<testfec::TestFec>> fecs;
    std::vector<std::unique_ptr<vasktest::ServerProgram>> engines;
};

TEST_F(Queries, ArgumentFaultsSendNothing)
{
    testfec::TestFec& f = server("SRV");
    char names[16 * 4];
    int count = 0;
    // A capacity of 0 is refused with 25, a missing argument with 20 and an unusable format with
    // 2.
    EXPECT_EQ(GetDeviceContexts(names, &count), 25);
    EXPECT_EQ(GetTagList(nullptr, "CONTEXTS", nullptr, names, &count), 20);
    int format = 515;
    count = 4;
    EXPECT_EQ(GetTagList(nullptr, "CONTEXTS", &format, names, &count), 2);
    // The function returns a count, so its error codes come back negated to keep them apart from
    // one: 36 as -36, 20 as -20.
    EXPECT_EQ(GetNumberOf("/CTX/SRV", "FOO"), -36);
    EXPECT_EQ(GetNumberOf(nullptr, "DEVICES"), -20);
    count = 0;
    EXPECT_EQ(GetSystemGroupMembers("CTX", "GRP", names, &count), 25);
    EXPECT_EQ(GetSystemGroupMembers("CTX", nullptr, names, &count), 20);
    void* rows = nullptr;
    EXPECT_EQ(GetSystemPropertyInformation(nullptr, "P", &rows, &count), 20);
    EXPECT_EQ(GetDevicePropertyInformation("/CTX/SRV", names, &count), 25);
    // The refusals come before any address lookup, so neither the name server nor the front end
    // saw a request.
    EXPECT_TRUE(ens.requests().empty());
    EXPECT_TRUE(f.records().empty());
}

TEST_F(Queries, NameServerListsCountThenListAndFallBackToNarrowerNames)
{
    lists.set("SERVERS", {"ALPHA1", "ALPHA2"}, {16});
    char names[16 * 4];
    int count = 4;
    // The argument is split at the slash: "TEST" travels as the device and "ALPHA" as the input
    // text of both requests.
    ASSERT_EQ(GetDeviceServersEx("TEST/ALPHA", names, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(slot(names, 1, 16), "ALPHA2");
    auto asked = lists.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].property, "NSERVERS");
    EXPECT_EQ(asked[1].property, "SERVERS");
    for (const auto& a : asked) {
        EXPECT_EQ(a.device, "TEST");
        EXPECT_EQ(a.inputText(), "ALPHA");
    }
    // The list is asked for 2 names, the number the count query gave, not for the capacity of 4.
    EXPECT_EQ(asked[1].sizeOut, 2);

    // Known only in 16 characters: asked in 32, answered 2, asked again and widened.
    lists.set("CONTEXTS", {"CTX1", "A_FULL_16_CHARS_"}, {16});
    char wide[32 * 3];
    // Filled with a nonzero byte so that the padding after a widened name can be told from memory
    // nobody wrote.
    std::memset(wide, 0x7F, sizeof wide);
    count = 3;
    ASSERT_EQ(GetSystemContexts(wide, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(slot(wide, 0, 32), "CTX1");
    EXPECT_EQ(slot(wide, 1, 32), "A_FULL_16_CHARS_");
    // The second name fills its 16 characters, so byte 48 is the first one after it; a missing
    // fill would make the name run on.
    EXPECT_EQ(wide[32 + 16], 0);  // widened slots are zero-filled
    asked = lists.asked();
    // The log goes on from the first query: 2 requests before, then the count, the refused
    // 32-character list and the 16-character one.
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[2].property, "NCONTEXTS");
    EXPECT_EQ(asked[3].formatOut, 525 - 512);
    EXPECT_EQ(asked[4].formatOut, 521 - 512);
    EXPECT_EQ(asked[4].device, "");
    EXPECT_TRUE(asked[4].input.empty());

    // More names than room: cut to the capacity.
    lists.set("CONTEXTS", enspeer::NameLists::numbered("C", 50));
    std::vector<char> ten(16 * 10);
    count = 10;
    ASSERT_EQ(GetDeviceContexts(ten.data(), &count), 0);
    EXPECT_EQ(count, 10);
    // The count query reports 50, but the list request is limited to the caller's 10, so the names
    // past "C10" are never requested.
    EXPECT_EQ(lists.asked().back().sizeOut, 10);
    EXPECT_EQ(slot(ten.data(), 9, 16), "C10");
}

TEST_F(Queries, OwnIdentityFromWhoAmI)
{
    // The five answers are not handed out in order: the first goes to first, the fourth to second,
    // the third to third, and the fifth is read as a number. The second is not returned at all.
    lists.set("WHOAMI", {"FIRST", "SECOND", "THIRD_LONGER_THAN_16", "FOURTH", "4711"}, {32});
    char first[32], second[32], third[16];
    int number = 0;
    ASSERT_EQ(GetMyServerAddress("ME", first, second, third, &number), 0);
    EXPECT_EQ(slot(first, 0, 32), "FIRST");
    EXPECT_EQ(slot(second, 0, 32), "FOURTH");
    // This output has room for 16 characters only, so the 20-character answer is cut and has no
    // terminator.
    EXPECT_EQ(slot(third, 0, 16), "THIRD_LONGER_THA");
    EXPECT_EQ(number, 4711);
    auto asked = lists.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].device, "#0");
    // The name is sent as a full 32-character field even when it is as short as "ME".
    EXPECT_EQ(asked[0].input.size(), 32u);
    EXPECT_EQ(asked[0].inputText(), "ME");

    // An older name server answers only in 16 characters.
    lists.set("WHOAMI", {"OLD1", "OLD2", "OLD3", "OLD4", "12"}, {16});
    // Outputs that are not wanted may be null, and without a name the request carries no input.
    ASSERT_EQ(GetMyServerAddress(nullptr, first, nullptr, nullptr, &number), 0);
    EXPECT_EQ(slot(first, 0, 32), "OLD1");
    EXPECT_EQ(number, 12);
    asked = lists.asked();
    // One request from the first call, then two from this one: 32 characters refused, 16 accepted.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].formatOut, 521 - 512);
    EXPECT_TRUE(asked[2].input.empty());
}

TEST_F(Queries, CountsAskTheirStockCountProperty)
{
    engine("SRV", {"--devices", "7", "--property", "A:1:515:1", "--property", "B:4:517:1"});
    EXPECT_EQ(GetNumberOf("/CTX/SRV", "DEVICES"), 7);
    // The plain name and the one with the leading N give the same count.
    EXPECT_EQ(GetNumberOf("/CTX/SRV", "NDEVICES"), 7);
    // Counts the two properties registered by the arguments and none of the stock ones.
    EXPECT_EQ(GetNumberOf("/CTX/SRV", "PROPERTIES"), 2);
    EXPECT_EQ(GetNumberOf("/CTX/SRV", "THINGS"), -36);  // the server's code: no such count
}

TEST_F(Queries, StockPropertiesAreDescribedFromTheStockTable)
{
    engine("SRV", {"--devices", "7", "--property", "A:1:515:1"});
    void* rows = nullptr;
    int count = 0;  // no array: ten rows for one property
    ASSERT_EQ(GetSystemPropertyInformation("/CTX/SRV", "DEVICES", &rows, &count), 0);
    ASSERT_NE(rows, nullptr);
    // The stock table holds two rows for this name, a list of names and a structure form, and both
    // are returned.
    ASSERT_EQ(count, 2);
    const auto* r = static_cast<const unsigned char*>(rows);
    EXPECT_EQ(slot(reinterpret_cast<const char*>(r), 0, 64), "DEVICES");
    // The size is filled in from the running server, 7 devices here, and is no fixed number of the
    // table.
    EXPECT_EQ(wirepeer::get32(r + 376), 7u);  // the server's device count
    EXPECT_EQ(r[392], name64 - 512);
    EXPECT_EQ(slot(reinterpret_cast<const char*>(r + prpqsSize + 320), 0, 16), "DEVQSr5");  // taggable output
    EXPECT_EQ(wirepeer::get32(r + prpqsSize + 376), 1u);
    // With a null pointer passed in, the function allocates the rows and the caller has to free
    // them.
    std::free(rows);

    // A caller's array without room is not a request for the default.
    unsigned char one[prpqsSize];
    // The pointer is no longer null, so the function must take it as the caller's array and keep
    // to its capacity of 0.
    rows = one;
    count = 0;
    EXPECT_EQ(GetSystemPropertyInformation("/CTX/SRV", "DEVICES", &rows, &count), 25);
}

TEST_F(Queries, AnOlderServerDescribesItsPropertiesInTheOlderRecord)
{
    testfec::TestFec& f = server("OLD");
    // The server knows the property but has no records in the newer layout, which is what sends
    // the client on to "PROPS".
    f.set(row("", "PROPERTIES", structure, 0, {}, 2));
    // The redirection packs two names into one field: the first 16 characters are the context and
    // the rest is the server. The client has to split them, as the newer record keeps them at
    // separate offsets.
    std::vector<unsigned char> older = xpqs("SIGNAL", "CONTEXT_16_CHARSSERVER_16_CHARS", "mm", 16);
    const std::vector<unsigned char> second = xpqs("OTHER", "", "V", 1);
    older.insert(older.end(), second.begin(), second.end());
    f.set(row("", "PROPS", structure, static_cast<int>(older.size()), older));
    // Filled with 0xAA so that a field the conversion forgets to clear stays visible.
    std::vector<unsigned char> rows(2 * prpqsSize, 0xAA);
    void* array = rows.data();
    int count = 2;
    ASSERT_EQ(GetSystemPropertyInformation("/CTX/OLD", nullptr, &array, &count), 0);
    ASSERT_EQ(count, 2);
    const auto* r = rows.data();
    EXPECT_EQ(slot(reinterpret_cast<const char*>(r), 0, 64), "SIGNAL");
    EXPECT_EQ(slot(reinterpret_cast<const char*>(r + 64), 0, 64), "SIGNAL older");
    // Compared over exactly 16 characters, the full width the older field gives to the context.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 128 + 32), 16), "CONTEXT_16_CHARS");
    EXPECT_EQ(slot(reinterpret_cast<const char*>(r + 128 + 128), 0, 16), "SERVER_16_CHARS");
    EXPECT_EQ(r[128], 0);  // the rest of the redirection is cleared
    EXPECT_EQ(slot(reinterpret_cast<const char*>(r + 352), 0, 16), "mm");
    EXPECT_EQ(wirepeer::get32(r + 376), 16u);
    EXPECT_EQ(r[392], 5);
    EXPECT_EQ(slot(reinterpret_cast<const char*>(r + prpqsSize), 0, 64), "OTHER");
    const wirepeer::RequestPart* p = request(f, "PROPERTIES");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sub.tagOut, "PRPQSr4");
    p = request(f, "PROPS");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sub.tagOut, "XPQS");
    // Two records of 224 bytes make a requested size of 448.
    EXPECT_EQ(p->sub.sizeOut, 2 * xpqsSize);  // structures travel counted in bytes
}

TEST_F(Queries, AMetaPropertyIsItsBaseRowAdjustedByItsModifier)
{
    engine("SRV", {"--devices", "12", "--property", "P:16:517:1:P description"});
    void* rows = nullptr;
    int count = 0;
    // The first call of this process: its tagged records are sized as the client starts.
    ASSERT_EQ(GetSystemPropertyInformation("/CTX/SRV", "P.MAX", &rows, &count), 0);
    ASSERT_EQ(count, 1);
    const auto* r = static_cast<const unsigned char*>(rows);
    // The row is that of the base property, so its name has lost the modifier.
    EXPECT_EQ(slot(reinterpret_cast<const char*>(r), 0, 64), "P");
    // P has 16 elements, but its maximum is one number, so the size is replaced while the format
    // stays.
    EXPECT_EQ(wirepeer::get32(r + 376), 1u);  // a limit: one value of the property's own format
    EXPECT_EQ(r[392], 517 - 512);
    std::free(rows);

    // A list modifier: names, as many as the server has devices.
    int format = 0, size = 0;
    char description[64];
    ASSERT_EQ(GetTargetPropertyInformation("/CTX/SRV", "P.NAM", &format, &size, description), 0);
    EXPECT_EQ(format, name64);
    // The size follows the 12 devices, not the 16 elements of P; the description is still taken
    // from the base row.
    EXPECT_EQ(size, 12);
    EXPECT_EQ(slot(description, 0, 64), "P description");
}

TEST_F(Queries, DeviceListsOfAServer)
{
    engine("SRV", {"--devices", "2", "--property", "VAL:1:517:1"});
    // Room for one name more than the server has, so the unused slot must not be counted.
    std::vector<char> list(3 * 64);
    int count = 3;
    ASSERT_EQ(GetSystemDevices("/CTX/SRV", nullptr, list.data(), &count), 0);
    EXPECT_EQ(count, 2);  // a full answer whose last slot is empty: the leading names
    EXPECT_EQ(slot(list.data(), 0, 64), "DEV0");
    EXPECT_EQ(slot(list.data(), 1, 64), "DEV1");

    // The list of a property's devices.
    count = 3;
    // Naming a property asks for the devices of that property, which here are the same two.
    EXPECT_EQ(GetSystemDevices("/CTX/SRV", "VAL", list.data(), &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(slot(list.data(), 1, 64), "DEV1");
    count = 3;
    // A path without a server part is refused with 67, while a well-formed path to a server that
    // nobody knows fails with 86.
    EXPECT_EQ(GetSystemDevices("/CTX", nullptr, list.data(), &count), 67);
    count = 3;
    EXPECT_EQ(GetSystemDevices("/CTX/NOSUCH", nullptr, list.data(), &count), 86);
}

// An older server lists a property's devices in 32 characters only.
TEST_F(Queries, AnOlderServerListsAPropertysDevicesInThirtyTwoCharacters)
{
    testfec::TestFec& f = server("SRV");
    // The devices of VAL are asked through its meta-property "VAL.NAM".
    testfec::Value narrow = names("", "VAL.NAM", 32, {"N1", "N2_THIRTY_TWO_CHARACTERS_LONG_XX"});
    // A request in another format is answered with 2, the code that makes the client try the
    // narrower names.
    narrow.mismatchCode = 2;
    f.set(narrow);
    std::vector<char> list(3 * 64);
    int count = 3;
    EXPECT_EQ(GetSystemDevices("/CTX/SRV", "VAL", list.data(), &count), 0);
    EXPECT_EQ(count, 2);
    // The 32-character answer is spread to 64-character slots, so the second name starts at byte
    // 64 even though it travelled at byte 32.
    EXPECT_EQ(slot(list.data(), 1, 64), "N2_THIRTY_TWO_CHARACTERS_LONG_XX");
    // Refused in 64 characters, asked again in 32.
    std::vector<int> formats;
    for (const auto& r : f.records())
        for (const auto& part : r.packet.parts)
            if (part.sub.property == "VAL.NAM")
                formats.push_back(part.sub.formatOut + 512);
    EXPECT_EQ(formats, (std::vector<int>{name64, 525}));
}

TEST_F(Queries, AFirstProtocolServerExpandsItsDeviceGroup)
{
    // The module name registered here is what leads the client into the device group steps, as the
    // other servers use "TSTEQM".
    testfec::TestFec& f = server("KSRV", "KVREQM");
    // Three answers form a chain: the device list names a group, the group's property record says
    // that VAL has 3 elements, and the member list supplies that many device names.
    f.set(names("", "DEVICES", 64, {"PLAIN", "DEVGRP1"}));
    f.set(row("DEVGRP1", "PROPERTIES", structure, prpqsSize, prpqs("VAL", 3, 517, 2, "")));
    f.set(ustrings("DEVGRP1", "VAL.MEMBERS", {"M1", "M2", "M3"}));
    auto* room = new char[2 * 64];  // less room than members: ASan sees an overrun
    int count = 2;
    ASSERT_EQ(GetSystemDevices("/CTX/KSRV", "VAL", room, &count), 0);
    // The three members are cut to the caller's two slots while being copied.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(slot(room, 0, 64), "M1");
    EXPECT_EQ(slot(room, 1, 64), "M2");
    delete[] room;
    const std::vector<std::string> properties = asked(f);
    const std::vector<std::string> expected = {"[DEVICES]", "DEVGRP1[PROPERTIES]", "DEVGRP1[VAL.MEMBERS]"};
    // Exact equality also shows that the ordinary device "PLAIN" was not queried and that no step
    // was repeated.
    EXPECT_EQ(properties, expected);
    const wirepeer::RequestPart* p = request(f, "VAL.MEMBERS");
    ASSERT_NE(p, nullptr);
    // The number of members asked for comes from the property record, not from the room of 2.
    EXPECT_EQ(p->sub.sizeOut, 3);
    EXPECT_EQ(p->sub.formatOut, ustring - 512);
}

TEST_F(Queries, ServerListsOfNamesAndDescriptions)
{
    testfec::TestFec& f = server("SRV");
    testfec::Value properties = names("", "PROPERTIES", 32, {"P1", "P2"});
    // Refusing the wider format with 2 makes the client change to 32 characters.
    properties.mismatchCode = 2;
    f.set(properties);
    f.set(names("", "STOCKPROPS", 32, {"S1"}));
    std::vector<char> list(5 * 64);
    int count = 5;
    // "PROPERTIES" refuses NAME64: it and every later list are asked in 32 characters.
    ASSERT_EQ(GetSystemPropertiesEx("/CTX/SRV", list.data(), &count, 3), 0);
    // One call joins two lists: two names from "PROPERTIES", then one from "STOCKPROPS" right
    // behind them.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(slot(list.data(), 1, 64), "P2");
    EXPECT_EQ(slot(list.data(), 2, 64), "S1");
    const wirepeer::RequestPart* stock = request(f, "STOCKPROPS");
    ASSERT_NE(stock, nullptr);
    EXPECT_EQ(stock->sub.formatOut, 525 - 512);
    // Two of the five slots are taken by then, so the second list may ask for 3 at most.
    EXPECT_EQ(stock->sub.sizeOut, 3);
}

// ".EGU" of a property whose name leaves no room for the suffix: asked of its first 28
// characters, as the server holds the units written to it.
TEST_F(Queries, TheUnitsOfALongPropertyName)
{
    // 28 characters plus the four of ".EGU" fill a 32-character name exactly.
    const std::string base(28, 'E');
    engine("SRV", {"--property", base + ":1:517:3"});
    // One USTRING element used as a units record: the lower limit at byte 4, the upper one at byte
    // 8 and the units text from byte 16.
    std::vector<unsigned char> egu(96, 0);
    const float low = -1.5f, high = 3.25f;
    std::memcpy(egu.data() + 4, &low, 4);
    std::memcpy(egu.data() + 8, &high, 4);
    putText(egu, 16, "volts", 80);
    DTYPE in{1, ustring, 0, 0, 0, 0, "", egu.data()};
    // The units are written first, under the 28-character name, so that the query below has
    // something to find.
    ASSERT_EQ(ExecLinkEx("/CTX/SRV", (base + ".EGU").c_str(), nullptr, &in, 2, 2000), 0);
    float maximum = 0, minimum = 0;
    char units[80];
    // The name asked is 32 characters long. Its tail is cut off to make room for the suffix, which
    // gives the name used for the write.
    ASSERT_EQ(GetDevicePropertyEGU("/CTX/SRV", (base + "TAIL").c_str(), &maximum, &minimum, units), 0);
    EXPECT_EQ(maximum, high);
    EXPECT_EQ(minimum, low);
    EXPECT_STREQ(units, "volts");
}

// Property queries that the engine test server answers from its module's registry (in this
// process, with this process's client).
class QueriesOnEngine : public RuntimeDir {
protected:
    // Order matters: the home files name the server and its port offset, the client then starts
    // from them, and the engine is started last with the properties of the test. The port offset
    // is already known before the start.
    void startServer(const std::vector<testsrv::Property>& properties)
    {
        ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", engine.offset(), {{"SRV", "CTX", "TSTEQM"}}));
        ASSERT_EQ(initClient(), 0);
        ASSERT_TRUE(engine.start(properties));
    }
    void TearDown() override
    {
        // The engine runs in this process, so it is stopped before the base class does its
        // teardown.
        engine.stop();
        RuntimeDir::TearDown();
    }

    testsrv::TestServer engine;
};

TEST_F(QueriesOnEngine, PropertyInformationNeverOverrunsTheCallersArray)
{
    std::vector<testsrv::Property> properties;
    // One property more than the array holds, so the answer has to be cut. Sizes run from 1 to 7,
    // which makes a record that was mixed up or shifted show.
    for (int k = 0; k < 189; ++k)
        properties.push_back({"P" + std::to_string(k), 1 + k % 7, 517, 1, "described"});
    ASSERT_NO_FATAL_FAILURE(startServer(properties));
    // 188 records are a whole number of the larger form's: asked as they are, the answer would
    // come in that form.
    auto* records = new unsigned char[188 * pqsSize];  // exactly the capacity: ASan sees an overrun
    // 188 records of 68 bytes are 12784 bytes, which is also exactly 68 records of 188 bytes, so
    // the length alone cannot tell the two layouts apart.
    int count = 188;
    ASSERT_EQ(GetDevicePropertyInformation("/CTX/SRV", records, &count), 0);
    EXPECT_EQ(count, 188);
    for (int k = 0; k < count; ++k) {
        const unsigned char* r = records + k * pqsSize;
        ASSERT_EQ(r[0], 'P') << k;
        ASSERT_EQ(slot(reinterpret_cast<const char*>(r + 32), 0, 32), "described") << k;
        ASSERT_EQ(r[66], 517 - 512) << k;
        // The order of the records is not assumed: the number is read from the name and gives the
        // expected size, so "P9" must have 1 + 9 % 7 = 3.
        const int number = std::atoi(reinterpret_cast<const char*>(r + 1));
        ASSERT_EQ(static_cast<int>(wirepeer::get16(r + 64)), 1 + number % 7) << k;
    }
    delete[] records;
}

TEST_F(QueriesOnEngine, ServerListsOfNamesAndDescriptions)
{
    // "SECOND" is registered twice with different formats, which makes two overloads of one
    // property.
    ASSERT_NO_FATAL_FAILURE(startServer({{"A", 1, 515, 1, "first"}, {"SECOND", 4, 517, 3, "second"},
                                         {"SECOND", 1, 516, 1, "second as text"}}));
    std::vector<char> list(4 * 32);
    int count = 4;
    ASSERT_EQ(GetDeviceProperties("/CTX/SRV", list.data(), &count), 0);
    ASSERT_EQ(count, 2);  // overloads listed once
    std::vector<std::string> listed = {slot(list.data(), 0, 32), slot(list.data(), 1, 32)};
    // Sorted because the server gives no promised order.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"A", "SECOND"}));

    std::vector<unsigned char> pqsx(4 * 188);
    count = 4;
    ASSERT_EQ(GetDevicePropertyInformationEx("/CTX/SRV", "SECOND", pqsx.data(), &count), 0);
    // The description query returns a row per overload, whereas the name list above counts the
    // name once.
    ASSERT_EQ(count, 2);
    for (int k = 0; k < count; ++k) {
        const unsigned char* r = pqsx.data() + k * 188;
        EXPECT_EQ(slot(reinterpret_cast<const char*>(r), 0, 32), "SECOND");
        EXPECT_EQ(wirepeer::get32(r + 176), 2u);  // overloads
        // The overloads can come in either order. The size tells them apart, 4 for the floats and
        // 1 for the text, and the format and access expected below follow from it.
        const bool floats = wirepeer::get32(r + 168) == 4;
        EXPECT_EQ(r[184], floats ? 517 - 512 : 516 - 512);  // formatOut
        EXPECT_EQ(r[186], floats ? 3 : 1);                  // access
    }
}

} // namespace

