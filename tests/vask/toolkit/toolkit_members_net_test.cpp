// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Structure and bitfield layouts learnt from the test front end and from the engine test
// server, and links to one member of a structure or bitfield property relinked to the whole
// and cut back to the member.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "stepped_link_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "test_fec_layouts.h"
#include "engine/test_server.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"
#include "vask/client_contbl.h"
#include "vask/client_groups.h"
#include "vask/client_relink.h"
#include "vask/client_settings.h"
#include "vask/client_start.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/swaplib.h"
#include "vask/syslib_settings.h"
#include "vask/toolkit_bitfields.h"
#include "vask/toolkit_client.h"

namespace {

constexpr int timer = 3;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int int32 = 515, float32 = 517, bitfield32 = 564;

using linktest::Calls;
using linktest::callback;
using linktest::cycleUntil;

const std::vector<testfec::LayoutField> xyzFields = {{"x", 1, int32}, {"y", 1, int32}, {"z", 1, int32}};

class MembersNet : public linktest::SteppedLinkTest {
protected:
    void SetUp() override
    {
        SteppedLinkTest::SetUp();
        if (HasFatalFailure())
            return;
        std::snprintf(gFecName, sizeof gFecName, "MYCLIENT");
        SetRunAsServer();  // the lines go to the log
        freeStructList(1);
        rmvBitFieldList();
        alwaysRetry = GetAlwaysRetry();
        ASSERT_TRUE(fec.listening());
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(),
                                        {{"SRV", "CTX", "TSTEQM"}, {"SRV2", "CTX", "TSTEQM"}}));
    }

    void TearDown() override
    {
        closeClientLinks();
        flushReLnkLst();
        freeStructList(1);
        rmvBitFieldList();
        SetAlwaysRetry(alwaysRetry);
        RuntimeDir::TearDown();
    }

    // The requests for a property so far.
    std::vector<wirepeer::SubRequest> asked(const std::string& property) const
    {
        std::vector<wirepeer::SubRequest> found;
        for (const testfec::Record& r : fec.records())
            for (const auto& part : r.packet.parts)
                if (part.sub.property == property)
                    found.push_back(part.sub);
        return found;
    }

    // The access word and interval (the time-out of a synchronous call) of the client's last
    // link to the property: a synchronous call's link stays in the table, cancelled.
    std::pair<int, int> accessAndInterval(const char* property) const
    {
        std::pair<int, int> found{-1, -1};
        for (int i = 0; i < nConnectionTableEntries; ++i)
            if (const ConTblEntry* e = conTblEntry(i); e != nullptr && std::strncmp(e->prpName, property, 64) == 0)
                found = {e->access, e->pollRate};
        return found;
    }

    // Notes whether link callbacks were suspended while the front end got a request of the
    // property (a call option that never travels).
    void watchSuspension(const std::string& property)
    {
        fec.setRequestCheck([this, property](const wirepeer::Request&, const sockaddr_storage&,
                                             const wirepeer::RequestPart& part, std::string&) {
            if (part.sub.property == property)
                suspendedDuringRequest = GetSuspendCallbacks() != 0 ? 1 : 0;
            return 0;
        });
    }

    bool logged(const std::string& text) const { return logText("fec.log").find(text) != std::string::npos; }

    std::filesystem::path cacheFile(const char* relative) const { return home / "cache" / "vask" / "cache" / relative; }

    int alwaysRetry = 0;
    std::atomic<int> suspendedDuringRequest{-1};
    testfec::TestFec fec;
};

std::string fieldName(const StructFieldEntry* f)
{
    return std::string(f->name, strnlen(f->name, sizeof f->name));
}

// The field names from the first added.
std::vector<std::string> namesOf(const StructRegistryEntry* s)
{
    std::vector<std::string> names;
    for (const StructFieldEntry* f = s->fields; f != nullptr; f = f->next)
        names.insert(names.begin(), fieldName(f));
    return names;
}

TEST_F(MembersNet, AStructureLayoutIsAskedOnceAndCached)
{
    fec.set(testfec::structFormatRow("XYZ", xyzFields, 12));
    SetAlwaysRetry(0);  // the retry bit only when the call asks for it
    watchSuspension("STRUCTFORMAT");
    {
        // The answer comes however long the loaded machine takes to bring it.
        const linktest::SteadyHold answered;
        ASSERT_EQ(AcquireAndRegisterStruct("/CTX/SRV/DEV", "XYZ", 1), 0);
    }
    fec.setRequestCheck(nullptr);
    const std::vector<wirepeer::SubRequest> requests = asked("STRUCTFORMAT");
    ASSERT_EQ(requests.size(), 1u);
    // 0x4081: READ travels (the low byte of the word), the time-out is the link's interval;
    // 0x80 holds the other links' callbacks during the call, 0x4000 counts the rows received.
    EXPECT_EQ(requests[0].access, readAccess);
    EXPECT_EQ(requests[0].interval, 200);
    EXPECT_EQ(accessAndInterval("STRUCTFORMAT"), std::make_pair(readAccess, 200));
    EXPECT_EQ(suspendedDuringRequest, 1);
    const StructRegistryEntry* s = findstructEx("XYZ", "/CTX/SRV");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(namesOf(s), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(s->recordSize, 12);
    EXPECT_TRUE(std::filesystem::exists(cacheFile("STRUCTS/CTX/SRV/XYZ.csv")));

    const std::string logBefore = logText("fec.log");
    EXPECT_EQ(AcquireAndRegisterStruct("/CTX/SRV/DEV", "XYZ", 1), 135);
    EXPECT_EQ(asked("STRUCTFORMAT").size(), 1u);
    EXPECT_EQ(logText("fec.log"), logBefore);

    // The same layout from another server only adds that server's key.
    {
        const linktest::SteadyHold answered;
        EXPECT_EQ(AcquireAndRegisterStruct("/CTX/SRV2", "XYZ", 1), 0);
    }
    EXPECT_EQ(findstructEx("XYZ", "/CTX/SRV2"), s);

    // The cache answers for a server that does not: its time-out runs out on the real clock.
    fec.setSilent(true);
    freeStructList(1);
    EXPECT_EQ(AcquireAndRegisterStruct("/CTX/SRV/DEV", "XYZ", 1), 0);
    EXPECT_TRUE(logged("acquire struct XYZ from local cache"));
    ASSERT_NE(findstructEx("XYZ", "/CTX/SRV"), nullptr);
    EXPECT_EQ(namesOf(findstructEx("XYZ", "/CTX/SRV")), (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(MembersNet, OnlyTheSameFieldsAndSizeShareAnEntry)
{
    // Registered for another server with a further field ahead of x and y.
    ASSERT_EQ(AddFieldToStruct("PT2", 0, 1, int32, "w"), 0);
    ASSERT_EQ(AddFieldToStruct("PT2", 4, 1, int32, "x"), 0);
    ASSERT_EQ(AddFieldToStruct("PT2", 8, 1, int32, "y"), 0);
    ASSERT_EQ(SealTaggedStruct("PT2", 12, 1), 0);
    StructRegistryEntry* longer = findstruct("PT2");
    ASSERT_EQ(addKeyToStruct(longer, "/CTX/ELSE"), 0);

    fec.set(testfec::structFormatRow("PT2", {{"x", 1, int32}, {"y", 1, int32}}, 8));
    {
        const linktest::SteadyHold answered;
        ASSERT_EQ(AcquireAndRegisterStruct("/CTX/SRV", "PT2", 1), 0);
    }
    const StructRegistryEntry* shorter = findstructEx("PT2", "/CTX/SRV");
    ASSERT_NE(shorter, nullptr);
    EXPECT_NE(shorter, longer);
    EXPECT_EQ(namesOf(shorter), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(findstructEx("PT2", "/CTX/ELSE"), longer);

    // The same fields with another total size are another layout too.
    fec.set(testfec::structFormatRow("PT2", {{"x", 1, int32}, {"y", 1, int32}}, 16));
    {
        const linktest::SteadyHold answered;
        ASSERT_EQ(AcquireAndRegisterStruct("/CTX/SRV2", "PT2", 1), 0);
    }
    const StructRegistryEntry* padded = findstructEx("PT2", "/CTX/SRV2");
    ASSERT_NE(padded, nullptr);
    EXPECT_NE(padded, shorter);
    EXPECT_EQ(padded->recordSize, 16);
}

TEST_F(MembersNet, ATagAnswered2IsAskedInTheUnnamedForm)
{
    fec.set(testfec::unnamedStructFormatRow({{"", 1, int32}, {"", 1, float32}}, 8));
    {
        const linktest::SteadyHold answered;
        ASSERT_EQ(AcquireAndRegisterStruct("/CTX/SRV", "PAIR", 1), 0);
    }
    const StructRegistryEntry* s = findstructEx("PAIR", "/CTX/SRV");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(namesOf(s), (std::vector<std::string>{"field_0", "field_1"}));
    EXPECT_EQ(asked("STRUCTFORMAT").size(), 2u);
}

TEST_F(MembersNet, ABitfieldLayoutIsAskedOnce)
{
    fec.set(testfec::bitfieldFormatRow("STS", 564, {{"READY", 0xF00}, {"MODE", 0x0F0}}));
    SetAlwaysRetry(0);  // the retry bit only when the call asks for it
    watchSuspension("BITFIELDFORMAT");
    {
        const linktest::SteadyHold answered;
        ASSERT_EQ(AcquireAndRegisterBitfield("/CTX/SRV/DEV", "STS"), 0);
    }
    fec.setRequestCheck(nullptr);
    const std::vector<wirepeer::SubRequest> requests = asked("BITFIELDFORMAT");
    ASSERT_EQ(requests.size(), 1u);
    // 0x4101: READ travels, the retry bit 0x100 stays with the link, the time-out is its
    // interval; no callbacks are held.
    EXPECT_EQ(requests[0].access, readAccess);
    EXPECT_EQ(requests[0].interval, 200);
    EXPECT_EQ(accessAndInterval("BITFIELDFORMAT"), std::make_pair(readAccess | 0x100, 200));
    EXPECT_EQ(suspendedDuringRequest, 0);
    const BitField* b = findBitField("/CTX/SRV", "STS");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->format, 564);
    EXPECT_EQ(GetFieldFromBitfield("/CTX/SRV", "STS", "ready", 0x234), 2);
    EXPECT_EQ(GetFieldFromBitfield("/CTX/SRV", "STS", "MODE", 0x234), 3);
    EXPECT_EQ(AcquireAndRegisterBitfield("/CTX/SRV/DEV", "STS"), 135);
    EXPECT_EQ(asked("BITFIELDFORMAT").size(), 1u);
}

TEST_F(MembersNet, AStructureMemberLinkGetsTheMemberOfEachRecord)
{
    fec.set(testfec::structFormatRow("XYZ", xyzFields, 12));
    const std::int32_t records[2][3] = {{1, 2, 3}, {4, 5, 6}};
    std::vector<unsigned char> bytes(sizeof records);
    std::memcpy(bytes.data(), records, sizeof records);
    fec.set(testfec::structMemberRow("POS.y", "XYZ"));
    fec.set(testfec::structureRow("POS", bytes));

    std::int32_t y[2] = {};
    DTYPE output{2, int32, 0, 0, 0, 0, "", y};
    const int id = AttachLink("/CTX/SRV/DEV", "POS.y", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                              timer);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && y[0] == 2 && y[1] == 5; }));
    EXPECT_EQ(conTblEntry(id)->formatOut, 519);
}

TEST_F(MembersNet, AStructureMemberLinkAskingForMoreRecordsGetsOnlyThoseReceived)
{
    fec.set(testfec::structFormatRow("XYZ", xyzFields, 12));
    const std::int32_t records[2][3] = {{1, 2, 3}, {4, 5, 6}};
    std::vector<unsigned char> bytes(sizeof records);
    std::memcpy(bytes.data(), records, sizeof records);
    fec.set(testfec::structMemberRow("POS.y", "XYZ"));
    fec.set(testfec::structureRow("POS", bytes));

    std::int32_t y[4] = {0, 0, -7, -7};
    DTYPE output{3, int32, 0, 0, 0, 0, "", y};
    const int id = AttachLink("/CTX/SRV/DEV", "POS.y", &output, nullptr, readAccess | asyncAccess, 1000, callback,
                              timer);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && y[0] == 2 && y[1] == 5; }));
    EXPECT_EQ(y[2], -7);
    EXPECT_EQ(y[3], -7);
}

// TAGS, records of (int32 id, STRING label): each label travels as its body offset and length,
// the bodies after the records.
testfec::Value labelledRows(const std::vector<std::string>& labels)
{
    constexpr std::size_t recordBytes = 12;
    std::vector<unsigned char> bytes(labels.size() * recordBytes);
    std::int32_t body = static_cast<std::int32_t>(bytes.size());
    for (std::size_t k = 0; k < labels.size(); ++k) {
        const std::int32_t fields[3] = {static_cast<std::int32_t>(k + 1), body,
                                        static_cast<std::int32_t>(labels[k].size() + 1)};
        std::memcpy(bytes.data() + k * recordBytes, fields, sizeof fields);
        body += fields[2];
    }
    for (const std::string& label : labels)
        bytes.insert(bytes.end(), label.c_str(), label.c_str() + label.size() + 1);
    testfec::Value rows = testfec::structureRow("TAGS", bytes);
    rows.variableSize = true;
    return rows;
}

TEST_F(MembersNet, AStringMemberLinkGetsTheTextOfEachRecord)
{
    fec.set(testfec::structFormatRow("LBL", {{"id", 1, int32}, {"label", 1, 569}}, 12));
    fec.set(testfec::structMemberRow("TAGS.label", "LBL"));
    fec.set(labelledRows({"alpha", "beta-longer-than-sixteen"}));
    // Room for two records of the variable-length layout (a relink alone reserves one).
    ASSERT_EQ(AcquireAndRegisterStruct("/CTX/SRV/DEV", "LBL", 2), 0);

    char names[3][16];
    std::memset(names, '#', sizeof names);
    DTYPE output{2, 521, 0, 0, 0, 0, "", names};  // NAME16
    const int id = AttachLink("/CTX/SRV/DEV", "TAGS.label", &output, nullptr, readAccess | asyncAccess, 1000,
                              callback, timer);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && std::strncmp(names[0], "alpha", 16) == 0; }));
    EXPECT_EQ(std::string(names[1], 16), "beta-longer-than");
    EXPECT_EQ(std::string(names[2], 16), std::string(16, '#'));
    EXPECT_EQ(conTblEntry(id)->formatOut, 519);
}

TEST_F(MembersNet, AStringMemberStaysWithinACharBuffer)
{
    fec.set(testfec::structFormatRow("LBL", {{"id", 1, int32}, {"label", 1, 569}}, 12));
    fec.set(testfec::structMemberRow("TAGS.label", "LBL"));
    fec.set(labelledRows({"alpha"}));

    char text[10];
    std::memset(text, '#', sizeof text);
    DTYPE output{4, 516, 0, 0, 0, 0, "", text};  // room for "alp" and its end
    const int id = AttachLink("/CTX/SRV/DEV", "TAGS.label", &output, nullptr, readAccess | asyncAccess, 1000,
                              callback, timer);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && text[0] == 'a'; }));
    EXPECT_EQ(std::string(text, 3), "alp");
    EXPECT_EQ(std::string(text + 4, 6), "######");
}

TEST_F(MembersNet, ABitfieldMemberLinkGetsTheFieldOfTheValue)
{
    fec.set(testfec::bitfieldFormatRow("STS", 564, {{"READY", 0xF00}, {"MODE", 0x0F0}}));
    fec.set(testfec::bitfieldMemberRow("STATUS.READY", "STS"));
    fec.set(testfec::bitfieldRow("STATUS", {0x234}));

    std::int32_t ready = -1;
    DTYPE output{1, int32, 0, 0, 0, 0, "", &ready};
    const int id = AttachLink("/CTX/SRV/DEV", "STATUS.READY", &output, nullptr, readAccess | asyncAccess, 1000,
                              callback, timer);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && ready == 2; }));
    EXPECT_EQ(conTblEntry(id)->formatOut, 564);
    EXPECT_NE(findBitField("/CTX/SRV", "STS"), nullptr);
}

// What each callback of a link found in its buffer, in order.
struct Seen {
    static inline std::mutex lock;
    static inline const std::int32_t* buffer = nullptr;
    static inline std::vector<std::pair<int, std::int32_t>> calls;  // status, value
    static void callback(int, int status)
    {
        std::lock_guard<std::mutex> held(lock);
        calls.emplace_back(status, *buffer);
    }
    static std::vector<std::pair<int, std::int32_t>> sofar()
    {
        std::lock_guard<std::mutex> held(lock);
        return calls;
    }
};

class BitfieldMembersNet : public MembersNet {
protected:
    void SetUp() override
    {
        MembersNet::SetUp();
        fec.set(testfec::bitfieldFormatRow("STS", 564, {{"READY", 0xF00}, {"MODE", 0x0F0}}));
        fec.set(testfec::bitfieldMemberRow("STATUS.READY", "STS"));
        fec.set(testfec::bitfieldRow("STATUS", {0x234}));
    }

    // A link to STATUS.READY: the first (status, value) its callback saw. The value lives
    // as long as the fixture, beyond the links that write it.
    std::pair<int, std::int32_t> firstCall()
    {
        ready = -1;
        {
            std::lock_guard<std::mutex> held(Seen::lock);
            Seen::buffer = &ready;
            Seen::calls.clear();
        }
        DTYPE output{1, int32, 0, 0, 0, 0, "", &ready};
        const int id = AttachLink("/CTX/SRV/DEV", "STATUS.READY", &output, nullptr, readAccess | asyncAccess, 1000,
                                  Seen::callback, timer);
        EXPECT_GE(id, 0);
        if (id < 0 || !cycleUntil([] { return !Seen::sofar().empty(); }))
            return {-1, -1};
        return Seen::sofar().front();
    }

    // A first link to STATUS.READY leaves its relink record; then the process forgets its
    // bitfields (as when its server memory is released) while the record stays.
    void leaveRecordOnly()
    {
        ASSERT_EQ(firstCall(), std::make_pair(0, 2));  // a fresh client: the field at once
        ASSERT_EQ(gReLnkTblSize, 1);
        closeClientLinks();
        rmvBitFieldList();
        fec.clearRecords();
    }

    std::int32_t ready = -1;
};

TEST_F(BitfieldMembersNet, ALinkFromTheRelinkTableLearnsTheBitfieldBeforeItsFirstData)
{
    ASSERT_NO_FATAL_FAILURE(leaveRecordOnly());
    EXPECT_EQ(firstCall(), std::make_pair(0, 2));
    EXPECT_NE(findBitField("/CTX/SRV", "STS"), nullptr);
    EXPECT_EQ(asked("BITFIELDFORMAT").size(), 1u);
    // The record served the link at once: it asked the bitfield property itself, in the
    // bitfield's format, and never the field's name.
    EXPECT_TRUE(asked("STATUS.READY").empty());
    const std::vector<wirepeer::SubRequest> requests = asked("STATUS");
    ASSERT_FALSE(requests.empty());
    for (const wirepeer::SubRequest& r : requests)
        EXPECT_EQ(r.formatOut, 564 - 512);
}

TEST_F(BitfieldMembersNet, AFieldThatCannotBeCutIsReportedNotDeliveredAsAValue)
{
    ASSERT_NO_FATAL_FAILURE(leaveRecordOnly());
    fec.set(testfec::int32Row("BITFIELDFORMAT", {0}, testfec::unknownPropertyCode));
    // The whole value stays as it came; the status says that it is not the field.
    EXPECT_EQ(firstCall(), std::make_pair(62, 0x234));
    EXPECT_EQ(findBitField("/CTX/SRV", "STS"), nullptr);
}

// The layouts as a server of this library answers them: its own registries, asked by a
// client of this process. The server's cycle looks layouts up in its thread while the client
// adds its key to the same entry, and polls the client's sockets until the client stop closes
// them.
class MembersEngineNet : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_TRUE(testfec::useFecHome(root / "client", "TSTFEC", server.offset(), {{"TSTSRV", "TEST", "TSTEQM"}}));
        ASSERT_EQ(initClient(), 0);
        ASSERT_EQ(AddFieldToStruct("XYZE", 0, 1, int32, "x"), 0);
        ASSERT_EQ(AddFieldToStruct("XYZE", 4, 1, int32, "y"), 0);
        ASSERT_EQ(AddFieldToStruct("XYZE", 8, 1, float32, "z"), 0);
        ASSERT_EQ(SealTaggedStruct("XYZE", 12, 1), 0);
        // Known for another server only, the layout is asked of this one.
        ASSERT_EQ(addKeyToStruct(findstruct("XYZE"), "/OTHER/SRV"), 0);
        ASSERT_EQ(OpenBitField(nullptr, "STSE", int32), 0);
        ASSERT_EQ(AddFieldToBitField(nullptr, "STSE", 0xF00, "READY"), 0);
        ASSERT_EQ(AddFieldToBitField(nullptr, "STSE", 0x0F0, "MODE"), 0);
        // POS: one record of XYZE, {x 1, y 2, z 3.5}, at DEV0.
        const struct {
            std::int32_t x, y;
            float z;
        } pos{1, 2, 3.5f};
        std::vector<unsigned char> record(sizeof pos);
        std::memcpy(record.data(), &pos, sizeof pos);
        testsrv::setValues("POS", 519, record);
        testsrv::Property structure("POS", 1, 519, readAccess);
        structure.tag = "XYZE";
        // FLAGS: a BITFIELD32 of STSE, 0x234 (READY 2, MODE 3) at DEV0.
        setFlags(0x234);
        testsrv::Property flags("FLAGS", 1, bitfield32, readAccess);
        flags.tag = "STSE";
        ASSERT_TRUE(server.start({{"ECHO", 1, int32, 3}, structure, flags}));
    }
    void TearDown() override
    {
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        flushReLnkLst();
        server.stop();
        RuntimeDir::TearDown();
    }

    // Every line of the process's log with the text: the client's and the server's lines go
    // to the server's log.
    std::size_t loggedTimes(const std::string& text) const
    {
        const std::string log = vasktest::readFile(home / "fec.log") + logText("fec.log");
        std::size_t times = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++times;
        return times;
    }

    // A field of a tagged property as a link asks for it (INT32), and what the server serves.
    struct Field {
        const char* name;      // as the link asks for it
        const char* property;  // the property that holds it
        int format;            // the property's
        const char* tag;
        std::int32_t value;   // the field's at DEV0
        const char* logged;   // what a re-link from the table logs
    };
    static constexpr Field y{"POS.y", "POS", 519, "XYZE", 2,
                             "re-link /TEST/TSTSRV/DEV0[POS.y] (1 INT32  -> 1 STRUCT XYZE) from re-link table"};
    static constexpr Field ready{
        "FLAGS.READY", "FLAGS", bitfield32, "STSE", 2,
        "re-link /TEST/TSTSRV/DEV0[FLAGS.READY] (1 INT32  -> 1 BITFIELD32 STSE) from re-link table"};

    // A TIMER link of 100 ms to the field at DEV0, into value; the callback id is the link's
    // unless one is given.
    static int attach(const Field& f, std::int32_t* value, int callbackId = noCallbackId)
    {
        DTYPE output{1, int32, 0, 0, 0, 0, "", value};
        return AttachLinkEx("/TEST/TSTSRV/DEV0", f.name, &output, nullptr, readAccess | asyncAccess, 100, callback,
                            timer, callbackId);
    }

    // The engine names the property's tag (167 structure, 157 bitfield) for the name of one of
    // its fields, whatever format it is asked in: the link is re-attached once, to the property
    // itself, and the caller gets its field out of each delivery. Into value, the link's id.
    int expectServedThroughTheProperty(const Field& f, std::int32_t* value)
    {
        const int id = attach(f, value);
        EXPECT_GE(id, 0);
        EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && *value == f.value; }));
        // Deliveries go on, with no further re-link.
        const std::size_t calls = Calls::statuses(id).size();
        EXPECT_TRUE(cycleUntil([&] { return Calls::statuses(id).size() >= calls + 5; }));
        EXPECT_EQ(Calls::last(id), 0);
        EXPECT_EQ(*value, f.value);
        EXPECT_EQ(gReLnkTblSize, 1);
        EXPECT_EQ(loggedTimes("will be re-linked"), 1u);
        EXPECT_EQ(server.subscriptions(f.name), std::vector<std::string>{});
        EXPECT_EQ(server.subscriptions(f.property).size(), 1u);
        if (const ConTblEntry* e = conTblEntry(id)) {
            EXPECT_EQ(std::string(e->prpName, strnlen(e->prpName, sizeof e->prpName)), f.property);
            EXPECT_EQ(std::string(e->strTagOut, strnlen(e->strTagOut, sizeof e->strTagOut)), f.tag);
            EXPECT_EQ(e->formatOut, f.format);
        }
        return id;
    }

    // Attached again, the field's link is adapted from the relink table: it asks the property at
    // once and is not re-linked again.
    void expectAdaptedFromTheRelinkTable(const Field& f)
    {
        std::int32_t first = -1;
        const int id = attach(f, &first);
        ASSERT_GE(id, 0);
        ASSERT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && first == f.value; }));
        ASSERT_EQ(CloseLink(id), 0);
        ASSERT_TRUE(cycleUntil([&] { return server.subscriptions(f.property).empty(); }));

        std::int32_t again = -1;
        ASSERT_GE(attach(f, &again, 4242), 0);
        EXPECT_TRUE(cycleUntil([&] { return Calls::last(4242) == 0 && again == f.value; }));
        EXPECT_EQ(loggedTimes(f.logged), 1u);
        EXPECT_EQ(loggedTimes("will be re-linked"), 1u);
        EXPECT_EQ(gReLnkTblSize, 1);
        EXPECT_EQ(server.subscriptions(f.name), std::vector<std::string>{});
        EXPECT_EQ(server.subscriptions(f.property).size(), 1u);
    }

    static void setFlags(std::int32_t value)
    {
        std::vector<unsigned char> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        testsrv::setValues("FLAGS", bitfield32, bytes);
    }

    testsrv::TestServer server;
};

TEST_F(MembersEngineNet, AStructureLayoutIsLearntFromTheServer)
{
    // The server's answer matches the layout the process holds, whose entry takes the
    // server's key too.
    ASSERT_EQ(findstructEx("XYZE", "/TEST/TSTSRV"), nullptr);
    ASSERT_EQ(AcquireAndRegisterStruct("/TEST/TSTSRV/DEV1", "XYZE", 1), 0);
    const StructRegistryEntry* s = findstructEx("XYZE", "/TEST/TSTSRV");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, findstruct("XYZE"));
    EXPECT_EQ(namesOf(s), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(AcquireAndRegisterStruct("/TEST/TSTSRV/DEV1", "XYZE", 1), 135);
    // A tag the server does not know (nor the cache).
    EXPECT_NE(AcquireAndRegisterStruct("/TEST/TSTSRV/DEV1", "NOSUCH", 1), 0);
    EXPECT_EQ(findstruct("NOSUCH"), nullptr);
}

TEST_F(MembersEngineNet, AStructureFieldLinkIsServedThroughTheWholeStructure)
{
    std::int32_t value = -1;
    expectServedThroughTheProperty(y, &value);
    EXPECT_EQ(loggedTimes("/TEST/TSTSRV/DEV0[POS.y] will be re-linked (field y)"), 1u);
}

TEST_F(MembersEngineNet, AStructureFieldLinkFromTheRelinkTableAsksTheStructureAtOnce)
{
    expectAdaptedFromTheRelinkTable(y);
}

// Two fields of one structure, each relinked to the same property: each caller gets its own.
TEST_F(MembersEngineNet, TwoFieldsOfOneStructureEachReachTheirCaller)
{
    std::int32_t valueY = -1, x = -1;
    const int idY = attach(y, &valueY);
    ASSERT_GE(idY, 0);
    DTYPE output{1, int32, 0, 0, 0, 0, "", &x};
    const int idX = AttachLink("/TEST/TSTSRV/DEV0", "POS.x", &output, nullptr, readAccess | asyncAccess, 100,
                               callback, timer);
    ASSERT_GE(idX, 0);
    // Each link is re-linked in the pass that brings the server's answer to it (one packet
    // may carry both): neither waits for a time-out and a retry.
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(idY) == 0 && valueY == 2 && Calls::last(idX) == 0 && x == 1; }));
    // The server keeps one subscription per caller and property: the two share it, and neither
    // loses its deliveries to the other.
    EXPECT_TRUE(cycleUntil([&] { return Calls::statuses(idY).size() >= 5 && Calls::statuses(idX).size() >= 5; }));
    for (const int id : {idX, idY}) {
        const std::vector<int> seen = Calls::statuses(id);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 45), 0) << id;
    }
    EXPECT_EQ(server.subscriptions("POS").size(), 1u);
    EXPECT_EQ(gReLnkTblSize, 2);
    EXPECT_EQ(server.subscriptions("POS.x"), std::vector<std::string>{});
    EXPECT_EQ(server.subscriptions("POS.y"), std::vector<std::string>{});
}

TEST_F(MembersEngineNet, ABitfieldFieldLinkIsServedThroughTheWholeValue)
{
    std::int32_t value = -1;
    const int id = expectServedThroughTheProperty(ready, &value);
    EXPECT_EQ(loggedTimes("/TEST/TSTSRV/DEV0[FLAGS.READY] will be re-linked (field READY)"), 1u);
    // The field of each value: READY of 0x534.
    setFlags(0x534);
    EXPECT_TRUE(cycleUntil([&] { return Calls::last(id) == 0 && value == 5; }));
    EXPECT_EQ(loggedTimes("acquireAndRegisterBitfield"), 0u);
}

TEST_F(MembersEngineNet, ABitfieldFieldLinkFromTheRelinkTableAsksTheValueAtOnce)
{
    expectAdaptedFromTheRelinkTable(ready);
}

TEST_F(MembersEngineNet, ABitfieldLayoutIsLearntFromTheServer)
{
    ASSERT_EQ(AcquireAndRegisterBitfield("/TEST/TSTSRV/DEV1", "STSE"), 0);
    ASSERT_NE(findBitField("/TEST/TSTSRV", "STSE"), nullptr);
    EXPECT_EQ(GetFieldFromBitfield("/TEST/TSTSRV", "STSE", "ready", 0x234), 2);
    EXPECT_EQ(GetFieldFromBitfield("/TEST/TSTSRV", "STSE", "MODE", 0x234), 3);
}

} // namespace
