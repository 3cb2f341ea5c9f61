// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// The archive and event-store client against a test front end that holds the servers
// HISTORY, ARCHIVER, EVENTSTORE, SRV and SRV1 of context CTX (rows of a temporary vask home).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "vask/client_stop.h"
#include "vask/srvdbase.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"
#include "vask/toolkit.h"

namespace {

using wirepeer::put32;
using wirepeer::putText;

constexpr int fltInt = 526, history = 568, int32 = 515;

using testfec::row;

// A history record's 16-byte stamp.
void putStamp(std::vector<unsigned char>& b, double time, int first, int second)
{
    // The stamp goes at the current end, so records are built by turns of stamp and value; within
    // it the time is at 0 and the two numbers at 8 and 12.
    const std::size_t at = b.size();
    b.resize(at + 16);
    std::memcpy(b.data() + at, &time, 8);
    put32(b, at + 8, static_cast<std::uint32_t>(first));
    put32(b, at + 12, static_cast<std::uint32_t>(second));
}

// The front end stamps from the precise clock; time() reads the coarse one, which can still
// show the previous second for up to a tick after a stamp was made.
std::time_t realtimeSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

std::vector<std::int32_t> int32s(const std::vector<unsigned char>& data, std::size_t n)
{
    // Input shorter than n values leaves zeros at the end instead of reading past the data.
    std::vector<std::int32_t> out(n);
    std::memcpy(out.data(), data.data(), std::min(data.size(), n * 4));
    return out;
}

// The caller's IMAGE records of an archive read: two of 16 bytes each, over buffers of 24.
struct TwoImages {
    // The image length a frame claims sits in the last four header bytes, at 184; capacity and
    // buffer are the caller's own part.
    struct Image {
        unsigned char header[188];
        std::int32_t capacity;
        unsigned char* buffer;
    };
    // The vectors are initialised before this body runs, so their addresses are ready. A copied
    // TwoImages would still point at the buffers of the one it was copied from.
    TwoImages()
    {
        images[0].capacity = 16;
        images[0].buffer = first.data();
        images[1].capacity = 16;
        images[1].buffer = second.data();
    }
    // The 8 bytes beyond the capacity of 16 stay zero unless an unpacking writes too far, which
    // the tests look for at index 16.
    std::vector<unsigned char> first = std::vector<unsigned char>(24, 0);
    std::vector<unsigned char> second = std::vector<unsigned char>(24, 0);
    Image images[2] = {};
};

// Each test talks to its own front end, which is a member and so outlives TearDown. Tests fill its
// rows, make client calls, then read the recorded requests to see what was sent and to which
// module.
class Archive : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        // The offset written into the home below is of use only when the front end has its port.
        ASSERT_TRUE(fec.listening());
        // Each server has a module of its own: the requests tell which server they went to.
        const std::vector<testfec::Server> servers = {{"HISTORY", "CTX", "HSTEQM"},
                                                      {"ARCHIVER", "CTX", "ARCEQM"},
                                                      {"EVENTSTORE", "CTX", "EVTEQM"},
                                                      {"SRV", "CTX", "TSTEQM"},
                                                      {"SRV1", "CTX", "SR1EQM"}};
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), servers));
    }

    void TearDown() override
    {
        // Clients are closed and the transport threads must have ended before the base class tears
        // down and the front end is destroyed.
        FreeArchivedDataReadbackBuffer();
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        RuntimeDir::TearDown();
    }

    // The first request for the property.
    const wirepeer::RequestPart* request(const std::string& property)
    {
        // The result points into this copy, so a later request() call makes earlier results
        // invalid: finish with one before asking for the next. Null means no such request was
        // recorded.
        kept = fec.records();
        for (const auto& r : kept)
            for (const auto& p : r.packet.parts)
                if (p.sub.property == property)
                    return &p;
        return nullptr;
    }

    testfec::TestFec fec;
    std::vector<testfec::Record> kept;
};

// Each call has one argument the client must refuse by itself; the empty record list at the end
// proves that none reached the front end.
TEST_F(Archive, ArgumentFaultsSendNothing)
{
    FLTINT records[2];
    short none = 0;
    EXPECT_EQ(GetArchivedData("/CTX/SRV/DEV[SIGNAL]", 0, 1, 2, records, &none), 25);
    char text[64];
    // A text buffer of 63 is one too small. The next call gives 64 and fails with 20 for its null
    // context instead.
    EXPECT_EQ(GetArchiveAnnotation("CTX", nullptr, nullptr, 5.0, text, 63, 100), 25);
    EXPECT_EQ(GetArchiveAnnotation(nullptr, nullptr, nullptr, 5.0, text, 64, 100), 20);
    unsigned char wide[2 * 24] = {};
    EXPECT_EQ(PutArchivedData("/CTX/SRV/DEV[SIGNAL]", wide, 522, 2, 1.0, 0, 0), 2);  // 24-byte elements
    const std::string longContext = "/" + std::string(32, 'C') + "/SRV/DEV[SIGNAL]";  // 33 with its '/'
    EXPECT_EQ(PutArchivedData(longContext.c_str(), wide, 512, 1, 1.0, 0, 0), 16);
    EXPECT_EQ(PutArchivedData("SRV/DEV[SIGNAL]", wide, 512, 1, 1.0, 0, 0), 20);
    int count = 1;
    EXPECT_EQ(GetArchivedDataAsFloat("NODELIMITER", 1, 2, records, &count), 5);
    int n = 0;
    EXPECT_EQ(GetArchiveAnnotationTimes("CTX", nullptr, nullptr, 0, 0, records, int32, &n, 100), 23);
    std::int64_t time = 5;
    float trace[1];
    EXPECT_EQ(GetArchivedDataAsSnapshot("/CTX/SRV/DEV[SIGNAL]", nullptr, trace, 1), 20);
    EXPECT_EQ(GetArchivedDataAsSnapshot("/CTX/SRV/DEV[SIGNAL]", &time, trace, 0), 25);
    // SendEventTrigger takes its context from this global. With it empty a good name gives 16, yet
    // the overlong and the empty name still give 35 and 20, so the name is judged before the
    // context.
    gDeviceContext[0] = '\0';
    EXPECT_EQ(SendEventTrigger("BEAMLOSS", "txt", 5), 16);
    EXPECT_EQ(SendEventTrigger(std::string(65, 'E').c_str(), "txt", 5), 35);
    EXPECT_EQ(SendEventTrigger("", "txt", 5), 20);
    EXPECT_TRUE(fec.records().empty());
}

// An ordinary server is asked for the property with ".HST" added, the HISTORY server for the plain
// name; the module of the recorded request shows which one was addressed.
TEST_F(Archive, ReadsAddressTheHistoryOfTheProperty)
{
    std::vector<unsigned char> records(16);
    const float values[2] = {1.5f, 2.5f};
    // Each record is a float followed by its time, 8 bytes: 1.5 at 100, then 2.5 at 200.
    std::memcpy(records.data(), &values[0], 4);
    put32(records, 4, 100);
    std::memcpy(records.data() + 8, &values[1], 4);
    put32(records, 12, 200);
    fec.set(row("DEV", "SIGNAL.HST", fltInt, 2, records));
    fec.set(row("DEV", "SIGNAL", fltInt, 2, records));
    FLTINT out[4] = {};
    // The count goes in as the capacity, 4, and comes back as the records delivered, 2.
    short count = 4;
    ASSERT_EQ(GetArchivedData("/CTX/SRV/DEV[SIGNAL]", 7, 1000, 2000, out, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(out[1].value, 2.5f);
    EXPECT_EQ(out[1].time, 200);
    const wirepeer::RequestPart* p = request("SIGNAL.HST");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sub.device, "DEV");
    EXPECT_EQ(p->sub.eqm, "TSTEQM");
    EXPECT_EQ(p->sub.sizeIn, 3);
    // The index 7 comes before the times in the call but after them on the wire.
    EXPECT_EQ(int32s(p->data, 3), (std::vector<std::int32_t>{1000, 2000, 7}));

    int n = 4;
    ASSERT_EQ(GetArchivedDataAsFloat("/CTX/HISTORY/DEV/SIGNAL", 1, 2, out, &n), 0);
    EXPECT_EQ(n, 2);
    p = request("SIGNAL");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sub.eqm, "HSTEQM");
    // Just the two times go to the HISTORY server, without an index.
    EXPECT_EQ(p->sub.sizeIn, 2);

    // Set anew, so that the 0 below can only come from the failing call.
    n = 4;  // after a failure the count is 0
    EXPECT_EQ(GetArchivedDataAsFloat("/CTX/SRV/DEV[OTHER]", 1, 2, out, &n), 161);
    EXPECT_EQ(n, 0);
}

// The time argument works both ways: it names the moment wanted and returns the stamp of the data
// found, or 0 after a failure.
TEST_F(Archive, ASnapshotAsksOneTimeAndGivesTheDataStamp)
{
    const float trace[3] = {1, 2, 3};
    std::vector<unsigned char> bytes(12);
    std::memcpy(bytes.data(), trace, 12);
    fec.set(row("DEV", "TRACE.HST", 517, 3, bytes));
    float out[3] = {};
    std::int64_t time = 1234567;
    const std::time_t before = realtimeSeconds();
    ASSERT_EQ(GetArchivedDataAsSnapshot("/CTX/SRV/DEV[TRACE]", &time, out, 3), 0);
    EXPECT_EQ(out[2], 3.0f);
    // The time asked for lies decades back, so passing this check shows that it was overwritten.
    EXPECT_GE(time, before);  // the front end stamps its answer now
    EXPECT_LE(time, realtimeSeconds());
    const wirepeer::RequestPart* p = request("TRACE.HST");
    ASSERT_NE(p, nullptr);
    // One moment is asked for as a range whose start and stop are equal.
    EXPECT_EQ(int32s(p->data, 2), (std::vector<std::int32_t>{1234567, 1234567}));
    time = 99;
    EXPECT_EQ(GetArchivedDataAsSnapshot("/CTX/SRV/DEV[NONE]", &time, out, 3), 161);
    EXPECT_EQ(time, 0);
}

// Stamps and values arrive interleaved and must be split into the caller's two arrays, first for
// numbers of fixed size, then for texts of differing length.
TEST_F(Archive, RecordsOfAnyFormatWithTheirStamps)
{
    std::vector<unsigned char> floats;
    for (int k = 0; k < 2; ++k) {
        // Record k = 1 gets time 1001.5, numbers 1 and 11 and value 1.25, the figures checked
        // below.
        putStamp(floats, 1000.5 + k, k, 10 + k);
        const float v = 0.25f + static_cast<float>(k);
        const std::size_t at = floats.size();
        floats.resize(at + 4);
        std::memcpy(floats.data() + at, &v, 4);
    }
    fec.set(row("DEV", "SIGNAL.HST", history, 2, floats));
    HistoryStamp stamps[3] = {};
    float values[3] = {};
    int count = 3;
    ASSERT_EQ(GetArchivedDataAsAnyEx("/CTX/SRV/DEV[SIGNAL]", 100, 200, -3, 4, stamps, values, 517, nullptr, &count),
              0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(stamps[1].timeStamp, 1001.5);
    EXPECT_EQ(stamps[1].stamp2, 11);
    EXPECT_EQ(values[1], 1.25f);
    const wirepeer::RequestPart* p = request("SIGNAL.HST");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(int32s(p->data, 4), (std::vector<std::int32_t>{100, 200, 0, 4}));  // index -3 sent as 0
    // The row is delivered in the history format, so the format wanted for the values, 517,
    // travels as this tag.
    EXPECT_EQ(p->sub.tagOut, "float");

    // Texts: pointers into the read-back buffer, each record right behind the previous text.
    std::vector<unsigned char> texts;
    // The records take 16 + 6 and 16 + 7 bytes, 45 in all; one more zero makes 46, which two
    // elements share evenly.
    for (const char* t : {"first", "second"}) {
        putStamp(texts, 7.0, 0, 0);
        texts.insert(texts.end(), t, t + std::strlen(t) + 1);
    }
    texts.push_back(0);  // equal element sizes for the front end's table: 2 x 26 bytes
    fec.set(row("DEV", "NOTE.HST", history, 2, texts));
    const char* pointers[2] = {};
    count = 2;
    ASSERT_EQ(GetArchivedDataAsAny("/CTX/SRV/DEV[NOTE]", 1, 2, stamps, pointers, 569, nullptr, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(pointers[0], "first");
    EXPECT_STREQ(pointers[1], "second");
    // The distance is "first" with its terminator, 6 bytes, plus the second record's stamp of 16.
    EXPECT_EQ(pointers[1], pointers[0] + 6 + 16);
    EXPECT_EQ(stamps[1].timeStamp, 7.0);
}

// The read still succeeds, but the count drops to the frames that are complete and the second
// image stays untouched.
TEST_F(Archive, AnImageFramePastTheDeliveredBytesEndsTheUnpacking)
{
    // Two records of equal length: the second's header claims more image bytes than follow.
    std::vector<unsigned char> frames;
    for (std::uint32_t claimed : {8u, 1000u}) {
        putStamp(frames, 5.0, 0, 0);
        const std::size_t header = frames.size();
        // Both records really hold 8 image bytes, 16 + 188 + 8 = 212 in all, whatever their
        // headers claim.
        frames.resize(header + 188 + 8, 0x5A);
        put32(frames, header + 184, claimed);
    }
    fec.set(row("CAM", "FRAME.HST", history, 2, frames));
    TwoImages caller;
    HistoryStamp stamps[2] = {};
    int count = 2;
    ASSERT_EQ(GetArchivedDataAsAny("/CTX/SRV/CAM[FRAME]", 1, 2, stamps, caller.images, 567, nullptr, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(caller.first[7], 0x5A);
    EXPECT_EQ(caller.first[8], 0);  // only the frame's 8 bytes
    EXPECT_EQ(caller.second[0], 0);
}

// The front end sends a frame far larger than the caller's image buffers: it is received whole
// into the read-back buffer (no overrun there) and cut to the caller's capacity. A later read
// of fewer frames hands back only its own.
TEST_F(Archive, AFrameLargerThanTheCallersImagesStaysWithinTheReadBack)
{
    // Builds one record per size, each with a fill byte of its own (0x51, 0x52), so a byte in the
    // caller's buffer tells which frame it came from.
    auto framesOf = [](std::initializer_list<std::uint32_t> sizes) {
        std::vector<unsigned char> frames;
        unsigned char fill = 0x51;
        for (std::uint32_t size : sizes) {
            putStamp(frames, 5.0, 0, 0);
            const std::size_t header = frames.size();
            frames.resize(header + 188 + size, fill++);
            put32(frames, header + 184, size);
        }
        return frames;
    };
    auto row2 = row("CAM", "FRAME.HST", history, 2, framesOf({4000, 8}));
    // These records have 4204 and 212 bytes, so no common element size describes them.
    row2.variableSize = true;
    fec.set(row2);
    TwoImages caller;
    auto& images = caller.images;
    HistoryStamp stamps[2] = {};
    int count = 2;
    ASSERT_EQ(GetArchivedDataAsAny("/CTX/SRV/CAM[FRAME]", 1, 2, stamps, images, 567, nullptr, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(caller.first[15], 0x51);
    EXPECT_EQ(caller.first[16], 0);  // the caller's capacity
    // The second frame is found behind all 4000 bytes of the first, although only 16 of those were
    // handed over.
    EXPECT_EQ(caller.second[7], 0x52);
    EXPECT_EQ(caller.second[8], 0);

    auto row1 = row("CAM", "FRAME.HST", history, 1, framesOf({8}));
    row1.variableSize = true;
    fec.set(row1);
    // The earlier read left 0x52 here. The marker would be lost if the old second frame were
    // handed out again.
    images[1].header[0] = 0xEE;
    count = 2;
    ASSERT_EQ(GetArchivedDataAsAny("/CTX/SRV/CAM[FRAME]", 1, 2, stamps, images, 567, nullptr, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(images[1].header[0], 0xEE);
}

// A write addressed to SRV goes to the archiver's module under device "#0", with time and both
// numbers behind the values in the same input.
TEST_F(Archive, ArchiveWritesCarryTheirTrailer)
{
    fec.set(row("#0", "SIGNAL", 512, 0, {}));
    double values[10];
    for (int k = 0; k < 10; ++k)
        values[k] = k + 0.5;
    ASSERT_EQ(PutArchivedData("/CTX/SRV/DEV[SIGNAL]", values, 512, 10, 1700000000.25, 3, 4), 0);
    const wirepeer::RequestPart* p = request("SIGNAL");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sub.device, "#0");
    EXPECT_EQ(p->sub.eqm, "ARCEQM");
    // Ten doubles and a 16-byte trailer, which counts as two more elements: 12 x 8 = 96 bytes,
    // with the stamp at 80 and the numbers at 88 and 92.
    EXPECT_EQ(p->sub.sizeIn, 12);
    EXPECT_EQ(p->sub.formatIn, 0);
    ASSERT_GE(p->data.size(), 96u);
    double stamp = 0;
    std::memcpy(&stamp, p->data.data() + 80, 8);
    EXPECT_EQ(stamp, 1700000000.25);
    EXPECT_EQ(int32s(std::vector<unsigned char>(p->data.begin() + 88, p->data.end()), 2),
              (std::vector<std::int32_t>{3, 4}));
    double ninth = 0;
    // Offset 72 is index 9, the last value, directly before the trailer.
    std::memcpy(&ninth, p->data.data() + 72, 8);
    EXPECT_EQ(ninth, 9.5);
    EXPECT_EQ(fec.records().size(), 1u);
}

// The number that answers the trigger becomes part of the annotation's text, so the trigger must
// be answered first and must succeed.
TEST_F(Archive, EventTriggerThenItsAnnotation)
{
    std::snprintf(gDeviceContext, sizeof gDeviceContext, "CTX");
    // This 42 is what "txt@42" ends with.
    fec.set(testfec::int32Row("TRIGGER", {42}));
    fec.set(row("BEAMLOSS", "ANNOTATE", 516, 0, {}));
    ASSERT_EQ(SendEventTrigger("BEAMLOSS", "txt", 5), 0);
    const wirepeer::RequestPart* trigger = request("TRIGGER");
    ASSERT_NE(trigger, nullptr);
    EXPECT_EQ(trigger->sub.device, "BEAMLOSS");
    EXPECT_EQ(trigger->sub.eqm, "EVTEQM");
    EXPECT_EQ(trigger->sub.sizeIn, 2);
    EXPECT_EQ(int32s(trigger->data, 2), (std::vector<std::int32_t>{5, 0}));
    const wirepeer::RequestPart* note = request("ANNOTATE");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->sub.eqm, "EVTEQM");
    EXPECT_EQ(std::string(note->data.begin(), note->data.begin() + note->sub.sizeIn), "txt@42");
    // A failing trigger sends no annotation.
    fec.clearRecords();
    fec.set(testfec::int32Row("TRIGGER", {0}, 105));
    // Here the path itself names context and server, and more numbers are passed, so the input
    // grows from 2 elements to 6.
    EXPECT_EQ(SendEventTriggerEx("/CTX/EVENTSTORE/OTHER", "x", 1, 2, 3, 4, 5, 3), 105);
    EXPECT_EQ(request("ANNOTATE"), nullptr);
    EXPECT_EQ(request("TRIGGER")->sub.sizeIn, 6);
}

// Two address forms are covered. The HISTORY server gets "State@time" with RECORD.CMT; another
// server gets the bare time as device with HISTORY.CMT.
TEST_F(Archive, AnnotationsOfRecordsAndOfTimes)
{
    std::vector<unsigned char> comment(64, 0);
    putText(comment, 0, "a comment", 64);
    fec.set(row("State@1700000000", "RECORD.CMT", 516, 64, comment));
    fec.set(row("1700000000", "HISTORY.CMT", 516, 64, comment));
    char text[80] = {};
    // With no server named, HISTORY is used, and the fraction of the time is dropped: 1700000000.9
    // finds the row of 1700000000.
    ASSERT_EQ(GetArchiveAnnotation("CTX", "", nullptr, 1700000000.9, text, sizeof text, 10), 0);
    EXPECT_STREQ(text, "a comment");
    EXPECT_EQ(request("RECORD.CMT")->sub.eqm, "HSTEQM");
    // The third argument has no place in this server's address, so any text there leaves the
    // device name unchanged.
    ASSERT_EQ(GetArchiveAnnotation("CTX", "SRV1", "ignored", 1700000000.0, text, sizeof text, 10), 0);
    ASSERT_NE(request("HISTORY.CMT"), nullptr);
    EXPECT_EQ(request("HISTORY.CMT")->sub.eqm, "SR1EQM");

    // Given out of order on purpose: the client has to return the times sorted, 10 first and 30
    // last.
    fec.set(testfec::int32Row("RECORD.CMTS", {30, 10, 20}));
    std::int32_t times[5] = {};
    int count = 5;
    ASSERT_EQ(GetArchiveAnnotationTimes("CTX", nullptr, "Rec", 0, 50, times, int32, &count, 10), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(times[0], 10);
    EXPECT_EQ(times[2], 30);
    const wirepeer::RequestPart* p = request("RECORD.CMTS");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sub.device, "Rec");
    EXPECT_EQ(p->sub.sizeIn, 0);  // start 0: the whole list

    // The lower-case server name below still takes the HISTORY form, and the keep flag of 1 adds
    // "[KEEPALIVE]" to the device.
    fec.set(row("State@77[KEEPALIVE]", "RECORD.CMT", 516, 0, {}));
    ASSERT_EQ(SetArchiveAnnotation("CTX", "history", nullptr, 77.0, "kept", 1, 10), 0);
    fec.set(row("", "HISTORY.CMT", 516, 0, {}));
    // The device name will be the second in which the call runs, so readings before and after it
    // bound the names to look for.
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(SetArchiveAnnotation("CTX", "SRV1", nullptr, 0, "now", 1, 10), 0);
    const std::time_t after = std::time(nullptr);
    std::vector<std::string> devices;
    // Device and property are joined into one text, as in "State@77[KEEPALIVE][RECORD.CMT]", to
    // search for both at once.
    for (const auto& r : fec.records())
        for (const auto& part : r.packet.parts)
            devices.push_back(part.sub.device + "[" + part.sub.property + "]");
    EXPECT_NE(std::find(devices.begin(), devices.end(), "State@1700000000[RECORD.CMT]"), devices.end());
    EXPECT_NE(std::find(devices.begin(), devices.end(), "1700000000[HISTORY.CMT]"), devices.end());
    EXPECT_NE(std::find(devices.begin(), devices.end(), "State@77[KEEPALIVE][RECORD.CMT]"), devices.end());
    bool nowSeen = false;
    for (std::time_t t = before; t <= after; ++t)
        nowSeen = nowSeen || std::find(devices.begin(), devices.end(), std::to_string(t) + "[HISTORY.CMT]") != devices.end();
    EXPECT_TRUE(nowSeen);  // a time of 0 is the current time, no keep-alive for other servers
}

} // namespace
