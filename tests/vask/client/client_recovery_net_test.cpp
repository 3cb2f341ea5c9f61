// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Link recovery and access locks against the engine test server and, for what no correct
// server answers, the test front end: the test runs the client cycle itself and moves the
// library's wall clock, so that the 300 s flush and the 55 s renewal take no time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "stepped_link_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "test_fec_layouts.h"
#include "engine/test_server_program.h"
#include "client/client_attach_hooks.h"
#include "held_mutex.h"
#include "vask/addrtbl.h"
#include "vask/client_access_locks.h"
#include "vask/client_accessors.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_cycle.h"
#include "vask/client_recovery.h"
#include "vask/client_relink.h"
#include "vask/client_stop.h"
#include "vask/srvdbase.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_time.h"
#include "vask/swaplib.h"
#include "vask/toolkit_client.h"

namespace {

constexpr int single = 1, timer = 3;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int int32 = 515, float32 = 517;

using linktest::SteppedWall;
using linktest::cycleUntil;

using linktest::Calls;
using linktest::callback;

// PROP served as the whole structure {INT32 a = 3, FLOAT b = 2.5 or as given} of tag "TST";
// its field "PROP.b", asked in any format, names the tag.
void serveTaggedStructure(testfec::TestFec& fec, float b = 2.5f)
{
    std::vector<unsigned char> record(8);
    const std::int32_t a = 3;
    std::memcpy(record.data(), &a, 4);
    std::memcpy(record.data() + 4, &b, 4);
    fec.set(testfec::structureRow("PROP", record));
    fec.set(testfec::structMemberRow("PROP.b", "TST"));
}

// The server's "STRUCTFORMAT" answer on "TST": a, b and the closing row of the size.
testfec::Value structureLayoutRow()
{
    struct Row {
        char name[64];
        double count, format;
    };
    const Row rows[3] = {{"a", 1, int32}, {"b", 1, float32}, {"TST", 8, 767}};
    testfec::Value layout;
    layout.property = "STRUCTFORMAT";
    layout.format = 557 - 512;
    layout.elements = 3;
    layout.data.resize(sizeof rows);
    std::memcpy(layout.data.data(), rows, sizeof rows);
    return layout;
}

// What the recovery tests share: the client's own name and log, and at the end no access lock,
// link or recovery list left.
class RecoveryTest : public linktest::SteppedLinkTest {
protected:
    void SetUp() override
    {
        SteppedLinkTest::SetUp();
        if (HasFatalFailure())
            return;
        std::snprintf(gFecName, sizeof gFecName, "MYCLIENT");
        SetRunAsServer();  // the lines go to the log
    }

    void TearDown() override
    {
        SetClientCycleIdle(0);
        while (rmvAccessLock(nullptr, nullptr) != 158) {
        }
        closeClientLinks();
        flushRedirectedLinkList();
        flushReLnkLst();
        flushBlackLnkLst();
        RuntimeDir::TearDown();
    }

    int attach(const char* name, const char* property, int mode, DTYPE* output)
    {
        return AttachLink(name, property, output, nullptr, readAccess | asyncAccess, 1000, callback, mode);
    }

    std::int32_t value = 0;
    DTYPE out{1, int32, 0, 0, 0, 0, "", &value};
};

// Against the test front end: what no correct server answers (a scripted 179, a layout in the
// older form, silence), and a structure's field re-linked to the whole structure, also of a
// layout that only the server knows (the engine test server shares this process's registry).
class RecoveryNet : public RecoveryTest {
protected:
    // ARR served as `count` float32 elements with code 179 for another request, and a first
    // int32 link of two elements relinked by the cycle (it got {1, 2}) and closed: its record
    // stays known for the next attach.
    void relinkAndCloseAFirstLink(std::uint32_t count, int callbackId)
    {
        testfec::Value floats;
        floats.property = "ARR";
        floats.format = float32 - 512;
        floats.elements = count;
        std::vector<float> served(count);
        for (std::uint32_t i = 0; i < count; ++i)
            served[i] = 1.5f + 1.25f * static_cast<float>(i);
        floats.data.resize(count * sizeof(float));
        std::memcpy(floats.data.data(), served.data(), floats.data.size());
        floats.mismatchCode = 179;
        fec.set(floats);
        ASSERT_TRUE(useHome({{"SRV", "CTX", "TSTEQM"}}));
        std::int32_t first[2] = {-1, -1};
        DTYPE firstOutput{2, int32, 0, 0, 0, 0, "", first};
        const int firstId = AttachLinkEx("/CTX/SRV/DEV", "ARR", &firstOutput, nullptr, readAccess | asyncAccess,
                                         1000, callback, timer, callbackId);
        ASSERT_GE(firstId, 0);
        ASSERT_TRUE(cycleUntil([&] { return Calls::last(callbackId) == 0 && first[1] == 2; }));
        ASSERT_EQ(CloseLink(firstId), 0);
    }

    void SetUp() override
    {
        RecoveryTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(fec.listening());
        fec.set(testfec::int32Row("PROP", {7}));
    }

    bool useHome(std::vector<testfec::Server> servers)
    {
        return testfec::useFecHome(home, "TESTFEC", fec.offset(), servers);
    }

    // A link to field b of the structure (fieldLink): re-linked to the whole of it, the caller
    // gets its field (field).
    void expectFieldThroughTheStructure()
    {
        serveTaggedStructure(fec);
        ASSERT_TRUE(useHome({{"SRV", "CTX", "TSTEQM"}}));
        DTYPE output{1, float32, 0, 0, 0, 0, "", &field};
        fieldLink = attach("/CTX/SRV/DEV", "PROP.b", timer, &output);
        const int id = fieldLink;
        ASSERT_GE(id, 0);
        ConTblEntry* e = conTblEntry(id);
        ASSERT_TRUE(cycleUntil([&] { return e->formatOut == 519; }));
        EXPECT_STREQ(e->strTagOut, "TST");
        ASSERT_NE(e->reLnkItem, nullptr);
        EXPECT_STREQ(e->reLnkItem->field, "b");
        EXPECT_EQ(GetCompletionDataType(id), float32);
        EXPECT_NE(logText("fec.log").find("/CTX/SRV/DEV[PROP.b] will be re-linked (field b)"), std::string::npos);
        // The whole structure arrives; the caller gets its field through its own callback.
        EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && field == 2.5f; }));
        EXPECT_EQ(std::string(e->prpName, strnlen(e->prpName, sizeof e->prpName)), "PROP");
    }

    testfec::TestFec fec;
    float field = 0;
    int fieldLink = -1;
};

// Against the engine test server program, whose ECHO answers 7 at first; the client finds it
// through a home of its own (the program's home is the test's).
class RecoveryOnServer : public RecoveryTest {
protected:
    // A server program of module TSTEQM (export TSTSRV, context TEST) and the further modules
    // named "EXPORT:MODULE".
    std::unique_ptr<vasktest::ServerProgram> startServer(const std::vector<std::string>& hosted = {})
    {
        std::vector<std::string> arguments = {"--property", "ECHO:1:515:3", "--property", "CODE:1:515:1"};
        for (const std::string& h : hosted)
            arguments.insert(arguments.end(), {"--host", h});
        auto server = std::make_unique<vasktest::ServerProgram>(arguments);
        return server->running() && server->offset() > 0 && server->command("echo 7") == "1" ? std::move(server)
                                                                                             : nullptr;
    }

    std::filesystem::path clientHome() const { return root / "client"; }
};

TEST_F(RecoveryOnServer, BlackListedAddressIsRefusedUntilTheFlushAtTheNextFiveMinutes)
{
    const auto server = startServer({"UNK:UNKEQM"});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->leadClient(clientHome()));
    EXPECT_EQ(attach("/TEST/UNK/DEV1", "ECHO", timer, &out), -55);
    EXPECT_EQ(getBlackLnkCode("TEST", "UNK", "DEV1", "ECHO"), 55);

    // The export becomes known; the black list still holds the address back.
    ASSERT_TRUE(server->leadClient(clientHome(), {{"TSTSRV", "TEST", "TSTEQM"}, {"UNK", "TEST", "UNKEQM"}}));
    EXPECT_EQ(attach("/TEST/UNK/DEV1", "ECHO", timer, &out), -113);
    EXPECT_NE(logText("fec.log").find("link /TEST/UNK/DEV1[ECHO] has been blacklisted due to return code 55"),
              std::string::npos);

    // The watchdog's once-per-second pass at the next multiple of 300 s forgets the list.
    const long long now = SteppedWall::ms.load();
    SteppedWall::advance(300000 - now % 300000 - 1000);
    clientCycle();
    EXPECT_EQ(getBlackLnkCode("TEST", "UNK", "DEV1", "ECHO"), 55);
    SteppedWall::advance(1000);
    clientCycle();
    EXPECT_EQ(getBlackLnkCode("TEST", "UNK", "DEV1", "ECHO"), 0);
    const int id = attach("/TEST/UNK/DEV1", "ECHO", timer, &out);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0; }));
    EXPECT_EQ(value, 7);
}

TEST_F(RecoveryNet, StructureTagAnswerRelinksTheFieldToTheWholeStructure)
{
    ASSERT_EQ(AddFieldToStruct("TST", 0, 1, int32, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("TST", 4, 1, float32, "b"), 0);
    ASSERT_EQ(SealTaggedStruct("TST", 8, 1), 0);
    expectFieldThroughTheStructure();
}

// A link attached while a structure record stands reads the whole structure into a buffer of
// the library from its start, and its caller's buffer gets the field, also once the address
// cache's flush has emptied the relink table (before, the link read on without its record and
// its caller was called back with nothing new in its buffer): the caller closes it by that
// buffer, and the record goes with the link.
TEST_F(RecoveryNet, ALinkAttachedThroughAStructureRecordClosesByItsCallersBufferAfterAFlush)
{
    ASSERT_EQ(AddFieldToStruct("TST", 0, 1, int32, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("TST", 4, 1, float32, "b"), 0);
    ASSERT_EQ(SealTaggedStruct("TST", 8, 1), 0);
    // The first link's answer makes the record.
    expectFieldThroughTheStructure();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(closeLinkWritingInto(fieldLink, &field), 0);
    EXPECT_EQ(conTblEntry(fieldLink)->mode & 7, 0);

    float later = 0;
    DTYPE output{1, float32, 0, 0, 0, 0, "", &later};
    const int id = attach("/CTX/SRV/DEV", "PROP.b", timer, &output);
    ASSERT_GE(id, 0);
    ConTblEntry* e = conTblEntry(id);
    ASSERT_NE(e->reLnkItem, nullptr);
    EXPECT_NE(e->dataOut, static_cast<void*>(&later));
    ASSERT_TRUE(cycleUntil([&] { return later == 2.5f; }));
    flushReLnkLst();
    serveTaggedStructure(fec, 6.5f);
    EXPECT_TRUE(cycleUntil([&] { return later == 6.5f; })) << "the caller's buffer kept " << later;
    EXPECT_EQ(closeLinkWritingInto(id, &later), 0);
    EXPECT_EQ(e->mode & 7, 0) << "the link was left running";
    EXPECT_EQ(e->reLnkItem, nullptr);  // freed with the link (AddressSanitizer's leak check)
}

// A structure record is the property's, made by its first caller's request (here a DOUBLE);
// a later caller asks the same field as one INT16 and reads through the same record into its
// own buffer: that buffer gets the field in its caller's format and no more than it holds.
TEST_F(RecoveryNet, ALaterCallerOfAStructureFieldGetsItInItsOwnFormat)
{
    ASSERT_EQ(AddFieldToStruct("TST", 0, 1, int32, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("TST", 4, 1, float32, "b"), 0);
    ASSERT_EQ(SealTaggedStruct("TST", 8, 1), 0);
    serveTaggedStructure(fec, 7.0f);
    ASSERT_TRUE(useHome({{"SRV", "CTX", "TSTEQM"}}));
    double first = 0;
    DTYPE firstOutput{1, 512, 0, 0, 0, 0, "", &first};
    const int firstId = attach("/CTX/SRV/DEV", "PROP.b", timer, &firstOutput);
    ASSERT_GE(firstId, 0);
    ASSERT_TRUE(cycleUntil([&] { return first == 7.0; }));
    ASSERT_EQ(closeLinkWritingInto(firstId, &first), 0);

    const auto later = std::make_unique<std::int16_t[]>(1);  // on the heap: an overrun is seen
    DTYPE output{1, 513, 0, 0, 0, 0, "", later.get()};
    const int id = attach("/CTX/SRV/DEV", "PROP.b", timer, &output);
    ASSERT_GE(id, 0);
    ASSERT_NE(conTblEntry(id)->reLnkItem, nullptr);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && later[0] == 7; }))
        << "the INT16 caller got " << later[0];
    EXPECT_EQ(closeLinkWritingInto(id, later.get()), 0);
}

TEST_F(RecoveryNet, AStructureNotRegisteredIsLearntFromTheServer)
{
    fec.set(structureLayoutRow());
    ASSERT_EQ(findstruct("TST"), nullptr);
    expectFieldThroughTheStructure();
    const StructRegistryEntry* s = findstructEx("TST", "/CTX/SRV");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, 8);
    EXPECT_NE(s->keys, nullptr);  // keyed to the server that gave it
    EXPECT_EQ(getFieldFormat(s, "b"), float32);
    bool asked = false;
    for (const testfec::Record& r : fec.records())
        for (const auto& part : r.packet.parts)
            asked = asked || part.sub.property == "STRUCTFORMAT";
    EXPECT_TRUE(asked);
    // Known for this server now: not asked again.
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "TST", 1), 135);
    // And kept in the structure cache for when the server cannot be asked.
    bool cached = false;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root))
        cached = cached || f.path().filename() == "TST.csv";
    EXPECT_TRUE(cached);
}

TEST_F(RecoveryNet, StructureLayoutsInTheOlderFormAndAgainstRegisteredOnes)
{
    // A server that knows only the unnamed form of the answer.
    const std::int32_t pairs[3][2] = {{1, int32}, {1, float32}, {8, 767}};
    testfec::Value unnamed;
    unnamed.property = "STRUCTFORMAT";
    unnamed.format = 527 - 512;
    unnamed.elements = 3;
    unnamed.data.resize(sizeof pairs);
    std::memcpy(unnamed.data.data(), pairs, sizeof pairs);
    unnamed.mismatchCode = 2;
    fec.set(unnamed);
    ASSERT_TRUE(useHome({{"SRV", "CTX", "TSTEQM"}}));

    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV/DEV", "PAIR", 1), 0);
    const StructRegistryEntry* pair = findstructEx("PAIR", "/CTX/SRV");
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->size, 8);
    EXPECT_EQ(getFieldFormat(pair, "field_0"), int32);
    EXPECT_EQ(getFieldFormat(pair, "field_1"), float32);

    // Registered for another server: the same layout takes this server's key as well ...
    ASSERT_EQ(AddFieldToStruct("SAME", 0, 1, int32, "field_0"), 0);
    ASSERT_EQ(AddFieldToStruct("SAME", 4, 1, float32, "field_1"), 0);
    ASSERT_EQ(SealTaggedStruct("SAME", 8, 1), 0);
    StructRegistryEntry* same = findstruct("SAME");
    ASSERT_EQ(addKeyToStruct(same, "/CTX/ELSE"), 0);
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV", "SAME", 1), 0);
    EXPECT_EQ(findstructEx("SAME", "/CTX/SRV"), same);

    // ... another layout of the tag is registered beside it.
    ASSERT_EQ(AddFieldToStruct("OTHER", 0, 1, int32, "only"), 0);
    ASSERT_EQ(SealTaggedStruct("OTHER", 4, 1), 0);
    StructRegistryEntry* other = findstruct("OTHER");
    ASSERT_EQ(addKeyToStruct(other, "/CTX/ELSE"), 0);
    EXPECT_EQ(acquireAndRegisterStruct("/CTX/SRV", "OTHER", 1), 0);
    const StructRegistryEntry* served = findstructEx("OTHER", "/CTX/SRV");
    ASSERT_NE(served, nullptr);
    EXPECT_NE(served, other);
    EXPECT_EQ(served->size, 8);
    EXPECT_EQ(findstructEx("OTHER", "/CTX/ELSE"), other);
    EXPECT_EQ(findstruct("_tEmPoRaRy_"), nullptr);

    // Neither the server nor the cache: the failure is reported and logged.
    fec.setSilent(true);
    EXPECT_NE(acquireAndRegisterStruct("/CTX/SRV", "NONE", 1), 0);
    EXPECT_EQ(findstruct("NONE"), nullptr);
    EXPECT_NE(logText("fec.log").find("acquire struct NONE : "), std::string::npos);
}

TEST_F(RecoveryNet, AnotherFormatProposedByTheServerReachesTheCallerInItsOwn)
{
    testfec::Value floats;
    floats.property = "ARR";
    floats.format = float32 - 512;
    floats.elements = 2;
    floats.data.resize(8);
    const float served[2] = {1.5f, 2.75f};
    std::memcpy(floats.data.data(), served, sizeof served);
    floats.mismatchCode = 179;
    fec.set(floats);
    ASSERT_TRUE(useHome({{"SRV", "CTX", "TSTEQM"}}));
    std::int32_t ints[4] = {-1, -1, -1, -1};
    DTYPE output{4, int32, 0, 0, 0, 0, "", ints};
    const int id = AttachLinkEx("/CTX/SRV/DEV", "ARR", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                                timer, 77);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(77) == 0 && ints[1] == 2; }));
    EXPECT_EQ(std::vector<std::int32_t>(ints, ints + 4), (std::vector<std::int32_t>{1, 2, -1, -1}));
    const ConTblEntry* e = conTblEntry(id);
    EXPECT_EQ(e->formatOut, float32);
    EXPECT_EQ(e->sizeOut, 2u);
    EXPECT_EQ(e->callback, _relinkXrefCb);
    EXPECT_EQ(GetCompletionDataType(id), int32);
    EXPECT_EQ(Calls::last(id), -1);  // the caller's own callback id, not the link's
}

// The server changes the property's format after a link was relinked to it, and answers 179
// again: the link is relinked a second time, from what it reads now (FLOAT, the server's first
// proposal). The caller's buffer, one INT16, still gets its own format and nothing beyond it.
TEST_F(RecoveryNet, ASecondMismatchAnswerForARelinkedLinkWritesOnlyTheCallersFormat)
{
    testfec::Value row;
    row.property = "ARR";
    row.format = float32 - 512;
    row.elements = 1;
    const float first = 3.0f;
    row.data.resize(sizeof first);
    std::memcpy(row.data.data(), &first, sizeof first);
    row.mismatchCode = 179;
    fec.set(row);
    ASSERT_TRUE(useHome({{"SRV", "CTX", "TSTEQM"}}));
    const auto caller = std::make_unique<std::int16_t[]>(1);  // on the heap: an overrun is seen
    caller[0] = -1;
    DTYPE output{1, 513, 0, 0, 0, 0, "", caller.get()};
    const int id = AttachLinkEx("/CTX/SRV/DEV", "ARR", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                                timer, 79);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(79) == 0 && caller[0] == 3; })) << caller[0];
    const ConTblEntry* e = conTblEntry(id);
    ASSERT_EQ(e->formatOut, float32);

    // Now four DOUBLEs: the link's FLOAT request meets 179 again.
    row.format = 512 - 512;
    row.elements = 4;
    const double next[4] = {5, 6, 7, 8};
    row.data.resize(sizeof next);
    std::memcpy(row.data.data(), next, sizeof next);
    fec.set(row);
    EXPECT_TRUE(cycleUntil([&] { return e->formatOut == 512 && caller[0] == 5; }))
        << "format " << e->formatOut << ", the caller's INT16 " << caller[0];
    EXPECT_EQ(GetCompletionDataType(id), 513);
}

// A link attached while the server's record of more elements than the caller's buffer holds is
// known reads the server's count into a buffer of the library and copies what the caller's
// holds, in the caller's format, and never past it: before, the server's elements went into the
// caller's buffer in the server's format (cut at the buffer's size), and no success was told.
TEST_F(RecoveryNet, AnAttachBesideARecordOfMoreElementsWritesNoFurtherThanTheCallersBuffer)
{
    relinkAndCloseAFirstLink(8, 76);
    if (HasFatalFailure())
        return;

    struct {
        std::int32_t ints[2] = {-1, -1};
        std::int32_t beyond[6] = {-1, -1, -1, -1, -1, -1};
    } caller;
    DTYPE output{2, int32, 0, 0, 0, 0, "", caller.ints};
    const int id = AttachLinkEx("/CTX/SRV/DEV", "ARR", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                                timer, 77);
    ASSERT_GE(id, 0);
    const ConTblEntry* e = conTblEntry(id);
    ASSERT_NE(e->reLnkItem, nullptr);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(77) == 0 && caller.ints[1] == 2; }));
    EXPECT_EQ(std::vector<std::int32_t>(caller.ints, caller.ints + 2), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(std::vector<std::int32_t>(caller.beyond, caller.beyond + 6), std::vector<std::int32_t>(6, -1))
        << "the reception wrote past the caller's buffer";
    EXPECT_EQ(e->sizeOut, 8u);
    EXPECT_EQ(GetCompletionDataType(id), int32);
}

// A link relinked like a closed one (another format, the same count) reads on its own: the
// closed link's cancelled slot keeps its fields and its place among the record's members, but
// it sends no request any more. Before, the new link became that slot's dependent and neither a
// value nor a callback ever came.
TEST_F(RecoveryNet, ALinkRelinkedLikeAClosedOneIsNotMadeItsDependent)
{
    relinkAndCloseAFirstLink(2, 78);
    if (HasFatalFailure())
        return;

    std::int32_t ints[2] = {-1, -1};
    DTYPE output{2, int32, 0, 0, 0, 0, "", ints};
    const int id = AttachLinkEx("/CTX/SRV/DEV", "ARR", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                                timer, 79);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(79) == 0 && ints[1] == 2; }));
    EXPECT_EQ(std::vector<std::int32_t>(ints, ints + 2), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(conTblEntry(id)->parentLink, 0);
}

// The attach adapts the caller's output descriptor to a known record before it has the
// callbacks' mutex; a try that then finds the mutex busy gives the descriptor back as the
// caller asked it, so that the next try finds the record again. Before, the next try looked
// the record up with the adapted descriptor, found none, and the link read the server's
// elements with no caller's buffer to convert them into.
namespace busyrelink {
RelinkItem* (*realRelinkLink)(const char*, const char*, char*, const char*, DTYPE*, std::uint64_t*) = nullptr;
std::unique_ptr<HeldMutex> callbacks;
std::thread letGo;
RelinkItem* relinkThenFindTheCallbacksBusy(const char* context, const char* server, char* property,
                                           const char* device, DTYPE* output, std::uint64_t* serial)
{
    RelinkItem* found = realRelinkLink(context, server, property, device, output, serial);
    if (found != nullptr && callbacks == nullptr) {
        callbacks = std::make_unique<HeldMutex>(hLinkCbMutex);
        EXPECT_TRUE(callbacks->isHeld());
        // Held past this try's ticks, then let go for the next.
        letGo = std::thread([held = callbacks.get()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            held->release();
        });
    }
    return found;
}
} // namespace busyrelink

TEST_F(RecoveryNet, ABusyTryAfterTheRelinkLookUpGivesTheCallerItsOutputBack)
{
    relinkAndCloseAFirstLink(8, 80);
    if (HasFatalFailure())
        return;

    using namespace busyrelink;
    realRelinkLink = vask::clientAttachHooks.relinkLink;
    vask::clientAttachHooks.relinkLink = relinkThenFindTheCallbacksBusy;
    std::int32_t ints[2] = {-1, -1};
    DTYPE output{2, int32, 0, 0, 0, 0, "", ints};
    const int id = AttachLinkEx("/CTX/SRV/DEV", "ARR", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                                timer, 81);
    vask::clientAttachHooks.relinkLink = realRelinkLink;
    if (letGo.joinable())
        letGo.join();
    ASSERT_NE(callbacks, nullptr) << "the attach found no record";
    callbacks.reset();
    ASSERT_GE(id, 0);
    EXPECT_NE(conTblEntry(id)->reLnkItem, nullptr);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(81) == 0 && ints[1] == 2; }));
    EXPECT_EQ(std::vector<std::int32_t>(ints, ints + 2), (std::vector<std::int32_t>{1, 2}));
}

// The server's access lock of module TSTEQM, as the server program names it.
struct ServerLock {
    int type = -1, duration = -1;
    long start = -1;
    std::string holder;
};

ServerLock lockOf(vasktest::ServerProgram& server)
{
    ServerLock lock;
    std::istringstream fields(server.command("lock"));
    fields >> lock.type >> lock.duration >> lock.start >> lock.holder;
    return lock;
}

TEST_F(RecoveryOnServer, PersistentAccessLockIsRenewedFiftyFiveSecondsAfterEachRequest)
{
    const auto server = startServer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->leadClient(clientHome()));
    EXPECT_EQ(SetAccessLock("TEST", "TSTSRV", 4, 10), 20);
    EXPECT_EQ(GetAccessLockStatus("TEST", "TSTSRV"), 158);
    EXPECT_EQ(GetAccessLockStatus(nullptr, "TSTSRV"), 20);
    EXPECT_EQ(lockOf(*server).type, 0);  // the refused type never reached the server

    EXPECT_EQ(SetAccessLock("TEST", "TSTSRV", 2, 10), 0);
    ServerLock held = lockOf(*server);
    EXPECT_EQ(held.type, 2);
    EXPECT_EQ(held.duration, 60);  // persistent: the longest, renewed before it runs out
    EXPECT_EQ(GetAccessLockStatus("test", "tstsrv"), 0);

    // Each renewal starts the lock again at the server: a real second later, its start shows it.
    auto renewedSince = [&](long start) { return lockOf(*server).start > start; };
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    SteppedWall::advance(54000);
    for (int i = 0; i < 5; ++i)
        clientCycle();
    EXPECT_FALSE(renewedSince(held.start));
    SteppedWall::advance(1000);
    clientCycle();
    EXPECT_TRUE(renewedSince(held.start));
    held = lockOf(*server);
    EXPECT_EQ(held.type, 2);
    EXPECT_EQ(held.duration, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    SteppedWall::advance(55000);
    clientCycle();
    EXPECT_TRUE(renewedSince(held.start));

    // Holder, its address and the time left, as the server describes its lock.
    char first[33] = "", second[33] = "", third[33] = "";
    EXPECT_EQ(GetAccessLockInformation("TEST", "TSTSRV", first, second, third), 0);
    EXPECT_EQ(first, lockOf(*server).holder);
    EXPECT_EQ(std::string(second).rfind("127.0.0.1", 0), 0u) << second;
    const std::string remaining = third;
    EXPECT_EQ(remaining.substr(std::min(remaining.find(' '), remaining.size())), " sec remaining");
    const int left = std::atoi(remaining.c_str());
    EXPECT_GE(left, 50) << remaining;  // renewed just now, for 60 s
    EXPECT_LE(left, 60) << remaining;

    EXPECT_EQ(FreeAccessLock("TEST", "TSTSRV"), 0);
    EXPECT_EQ(lockOf(*server).type, 0);
    EXPECT_EQ(GetAccessLockStatus("TEST", "TSTSRV"), 158);
    EXPECT_EQ(FreeAccessLock("TEST", "TSTSRV"), 158);
}

TEST_F(RecoveryOnServer, ShortLockExpiresAndAnIdleCycleEndsTheAsynchronousPathWithATimeout)
{
    const auto server = startServer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->leadClient(clientHome()));
    EXPECT_EQ(SetAccessLock("TEST", "TSTSRV", 1, 5), 0);
    const ServerLock held = lockOf(*server);
    EXPECT_EQ(held.type, 1);
    EXPECT_EQ(held.duration, 5);
    EXPECT_EQ(GetAccessLockStatus("TEST", "TSTSRV"), 0);
    SteppedWall::advance(6000);
    EXPECT_EQ(GetAccessLockStatus("TEST", "TSTSRV"), 159);

    SetClientCycleIdle(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_setAccessLock("TEST", "TSTSRV", 1, 5), 45);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    SetClientCycleIdle(0);
}

TEST_F(RecoveryOnServer, LastLinkErrorAfterARemoteTimeout)
{
    const auto server = startServer();
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(server->command("code 45"), "45");
    ASSERT_TRUE(server->leadClient(clientHome()));
    const int id = attach("/TEST/TSTSRV/DEV1", "CODE", timer, &out);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(id) == 45; }));
    EXPECT_EQ(GetCompletionSource(id), 1);
    char text[80];
    EXPECT_STREQ(GetLastLinkError(-1, text), "RMT: link timeout");
}

// The server moves: the one the link knew is gone (killed), another answers on another port
// offset.
TEST_F(RecoveryOnServer, ReacquisitionMovesATimerLinkToTheServersNewFrontEnd)
{
    const auto server = startServer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->leadClient(clientHome()));
    const int id = attach("/TEST/TSTSRV/DEV1", "ECHO", timer, &out);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && value == 7; }));

    const auto moved = startServer();
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(moved->offset(), server->offset());
    ASSERT_EQ(moved->command("echo 8"), "1");
    ASSERT_EQ(moved->command("calls"), "0");
    server->kill();
    ASSERT_TRUE(moved->leadClient(clientHome()));
    EXPECT_EQ(reAcqAddr(id), 0);
    EXPECT_NE(logText("fec.log").find("Re-acquire address for connection " + std::to_string(id) + ": FEC TSTFEC"),
              std::string::npos);
    EXPECT_EQ(FecTbl[conTblEntry(id)->fecIdx].portOffset, moved->offset());
    // The silent link times out and is sent again; a loaded machine may need another time-out
    // before the request reaches the new front end, so the wall moves on while the test waits.
    bool followed = false;
    for (int step = 0; step < 5 && !followed; ++step) {
        SteppedWall::advance(2300);
        followed = cycleUntil([&] { return value == 8 && Calls::last(id) == 0; }, 2000);
    }
    EXPECT_TRUE(followed);
    EXPECT_NE(moved->command("calls"), "0");
}

// The front end the files name first is silent (the test front end); the one they name after
// the eleventh call is the engine test server.
TEST_F(RecoveryOnServer, ElevenCallTimeoutsForceTheFrontEndsAddressResolution)
{
    testfec::TestFec silent("TSTFEC");
    ASSERT_TRUE(silent.listening());
    silent.setSilent(true);
    ASSERT_TRUE(testfec::useFecHome(clientHome(), "TSTFEC", silent.offset(), {{"TSTSRV", "TEST", "TSTEQM"}}));
    const auto moved = startServer();
    ASSERT_NE(moved, nullptr);
    ASSERT_EQ(moved->command("echo 8"), "1");
    for (int call = 1; call <= 11; ++call) {
        const int id = AttachLink("/TEST/TSTSRV/DEV1", "ECHO", &out, nullptr, readAccess | asyncAccess, 200, callback,
                                  single);
        ASSERT_GE(id, 0) << call;
        ASSERT_TRUE(cycleUntil([&] { return silent.records().size() >= static_cast<std::size_t>(call); })) << call;
        if (call == 11) {  // from now on the files name the new front end
            ASSERT_TRUE(moved->leadClient(clientHome()));
        }
        SteppedWall::advance(201);
        ASSERT_TRUE(cycleUntil([&] { return Calls::last(id) == 45; })) << call;
        Calls::seen.clear();
    }
    EXPECT_NE(logText("fec.log").find("FEC TSTFEC : force address resolution due to 11 timeouts (asynchronous)"),
              std::string::npos);
    const int id = AttachLink("/TEST/TSTSRV/DEV1", "ECHO", &out, nullptr, readAccess | asyncAccess, 200, callback,
                              single);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && value == 8; }));
}

} // namespace

// A caller's NAME16 relinked to the server's eight characters: the text is converted from the
// library's buffer of eight bytes, and never read past it (the server's text has no NUL).
TEST_F(RecoveryNet, ANameCallerRelinkedToShorterCharactersReadsNoFurtherThanTheServersText)
{
    testfec::Value row;
    row.property = "ARR";
    row.format = 516 - 512;
    row.elements = 8;
    const char text[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    row.data.assign(text, text + 8);
    row.mismatchCode = 179;
    fec.set(row);
    ASSERT_TRUE(useHome({{"SRV", "CTX", "TSTEQM"}}));
    char name[16 + 1] = {};
    DTYPE output{1, 521, 0, 0, 0, 0, "", name};
    const int id = AttachLinkEx("/CTX/SRV/DEV", "ARR", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                                timer, 93);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(93) == 0 && name[0] == 'A'; }));
    EXPECT_STREQ(name, "ABCDEFGH");
    EXPECT_EQ(conTblEntry(id)->formatOut, 516);
}

// A caller that gave no buffer reads its relinked link's data through the library: four DOUBLEs
// asked, two FLOATs served (179). What the library tells (format, count, where) must describe
// the bytes that are there: the caller's DOUBLEs, or the server's FLOATs, never the caller's
// count and format over the server's smaller buffer.
TEST_F(RecoveryNet, ACallerWithoutABufferIsToldWhatItsRelinkedLinkHolds)
{
    testfec::Value floats;
    floats.property = "ARR";
    floats.format = float32 - 512;
    floats.elements = 2;
    const float served[2] = {1.5f, 2.75f};
    floats.data.resize(sizeof served);
    std::memcpy(floats.data.data(), served, sizeof served);
    floats.mismatchCode = 179;
    fec.set(floats);
    ASSERT_TRUE(useHome({{"SRV", "CTX", "TSTEQM"}}));
    DTYPE output{4, 512, 0, 0, 0, 0, "", nullptr};
    const int id = AttachLinkEx("/CTX/SRV/DEV", "ARR", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                                timer, 94);
    ASSERT_GE(id, 0);
    const ConTblEntry* e = conTblEntry(id);
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(94) == 0 && e->formatOut == float32; }));
    DTYPE told{};
    int status = -1;
    ASSERT_EQ(GetDataFromLinkId(id, &told, &status), 0);
    ASSERT_NE(told.data, nullptr);
    const std::size_t bytes = told.elemCount * static_cast<std::size_t>(GetFormatSize(told.format));
    EXPECT_LE(bytes, static_cast<std::size_t>(e->bytesAllocated))
        << "told " << told.elemCount << " of format " << told.format << " over the library's "
        << e->bytesAllocated << " bytes";
    if (told.format == 512)
        EXPECT_EQ(static_cast<const double*>(told.data)[0], 1.5);
    else
        EXPECT_EQ(static_cast<const float*>(told.data)[0], 1.5f);
}

// A refused attach (an equal running link, sharing off: 114) after the look-up adapted the
// caller's descriptor to a relink record: the caller gets its descriptor back as it asked it,
// as it does after a refused address. Before, it kept the record's count and format and no
// buffer of its own, so its next try read the server's elements into a buffer of the library.
TEST_F(RecoveryNet, ARefusedAttachAfterTheRelinkLookUpGivesTheCallerItsOutputBack)
{
    relinkAndCloseAFirstLink(8, 95);
    if (HasFatalFailure())
        return;
    const int sharing = GetAllowDependentLinks();
    SetAllowDependentLinks(0);
    std::int32_t first[2] = {-1, -1};
    DTYPE firstOutput{2, int32, 0, 0, 0, 0, "", first};
    const int firstId = AttachLinkEx("/CTX/SRV/DEV", "ARR", &firstOutput, nullptr, readAccess | asyncAccess, 1000,
                                     callback, timer, 96);
    ASSERT_GE(firstId, 0);
    ASSERT_TRUE(cycleUntil([&] { return Calls::last(96) == 0 && first[1] == 2; }));
    std::int32_t second[2] = {-1, -1};
    DTYPE output{2, int32, 0, 0, 0, 0, "", second};
    const int refused = AttachLinkEx("/CTX/SRV/DEV", "ARR", &output, nullptr, readAccess | asyncAccess, 1000,
                                     callback, timer, 97);
    SetAllowDependentLinks(sharing);
    EXPECT_EQ(refused, -114);
    EXPECT_EQ(output.data, static_cast<void*>(second));
    EXPECT_EQ(output.elemCount, 2u);
    EXPECT_EQ(output.format, int32);
}

// A caller that keeps its BOOLEANs as bytes (the process marshals booleans as bytes) is relinked
// to the server's INT16s: its two bytes get the two values and nothing past them.
TEST_F(RecoveryNet, ABooleanCallerOfBytesRelinkedToAnotherFormatGetsNoMoreThanItsBytes)
{
    testfec::Value row;
    row.property = "ARR";
    row.format = 513 - 512;
    row.elements = 2;
    const std::int16_t served[2] = {1, 0};
    row.data.resize(sizeof served);
    std::memcpy(row.data.data(), served, sizeof served);
    row.mismatchCode = 179;
    fec.set(row);
    ASSERT_TRUE(useHome({{"SRV", "CTX", "TSTEQM"}}));
    const int saved = gMarshallBooleanAsByte;
    gMarshallBooleanAsByte = 1;
    const auto flags = std::make_unique<unsigned char[]>(2);  // on the heap: an overrun is seen
    flags[0] = flags[1] = 7;
    DTYPE output{2, 545, 0, 0, 0, 0, "", flags.get()};
    const int id = AttachLinkEx("/CTX/SRV/DEV", "ARR", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                                timer, 98);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(98) == 0 && flags[0] == 1; })) << int(flags[0]);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(closeLinkWritingInto(id, flags.get()), 0);
    gMarshallBooleanAsByte = saved;
}
