// The history meta properties of a module's recorded property: ".HIST" ranges from the
// request's input, the joint of the long-term files and the ring, the archive forms, ring
// summaries, and a program's read of its own history.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "hstlib_module_fixture.h"
#include "vask/hstlib_read.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_redirection.h"
#include "engine/srveng_handlers.h"
#include "vask/srveng_tables.h"
#include "vask/srvquery_histmeta.h"

namespace {

// Calls the history query functions directly, on contracts filled in by hand, so no client or
// socket takes part. preload() makes a record and fills its ring with values equal to their second
// after t0, so an expected value also tells its time; ask() then packs one request, runs
// HISTQueryFunction and keeps the code, count, bytes and stamp for the checks. The record must
// exist before setSTSData fills it, and the fixture's clock is set behind the newest point before
// a test asks. The ring summaries go to HRBQueryFunction with a contract of their own, and the
// last test reads through GetLocalHistoryData.
constexpr int DOUBLE = 512, INT32 = 515, CHAR = 516, STRUCT = 519, IIFF = 546, DBLDBL = 552, HISTORY = 568;

// One DBLDBL element, the value before the time. Arrays of it go straight into setSTSData and
// answers are copied back into it, so the order and the 16 bytes must stay.
struct Pair {
    double value;
    double time;
};

// Starts each test with one client in mode 1. Tests change client.mode or t0 before they ask,
// since ask() and preload() read both at the time of the call.
class HistoryMeta : public hsttest::ModuleFixture<ServerRegistry> {
protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        // The tests cast t0 plus an offset to 32-bit seconds and compare stamps exactly, so t0 has
        // to be a whole second.
        t0 = hsttest::dec13 + 12 * 3600;
        client.client = &peer;
        client.mode = 1;
    }

    // VOLTS of DEV0: a ring of 100 points preloaded with the values k at t0 + k s.
    void preload(int points = 20)
    {
        // The first record made in a test returns 0 and a second one 1, as with X.AREA below.
        ASSERT_EQ(record("VOLTS", DOUBLE, 1, 101, spec(100)), 0);
        std::vector<Pair> pairs;
        for (int k = 0; k < points; ++k)
            pairs.push_back({static_cast<double>(k), t0 + k});
        ASSERT_EQ(setSTSData("HSTEQM", "VOLTS", "DEV0", 0, pairs.data(), DBLDBL, points), points);
        // With 20 points the newest lies at t0 + 19 and the clock stands at t0 + 21, so a range
        // ending "now" takes in the whole preload.
        setNow(t0 + points + 1);
    }

    // What a request left behind. The size is the contract's element count after the call, which
    // is in bytes for a HISTORY read; out is zeroed beforehand, so bytes the call did not write
    // read as 0.
    struct Answer {
        int code = -1;
        int size = 0;
        std::vector<unsigned char> out;
        double time = 0;
        template <typename T>
        T at(int i) const
        {
            // The bytes are copied out because the buffer holds no objects of type T. The index
            // counts whole Ts from the start: at<double>(5) reads bytes 40 to 47.
            T v;
            std::memcpy(&v, out.data() + i * sizeof(T), sizeof v);
            return v;
        }
    };

    // Sends one read request for DEV0. inSize counts elements of inFormat, not bytes, and has to
    // agree with the bytes in input; an empty input is passed as a null pointer.
    Answer ask(const char* property, int format, int size, int inFormat = 767, const std::vector<char>& input = {},
               int inSize = 0, const char* tag = "", int outBytes = 0)
    {
        Contract c{};
        // Copies the six letters without a terminator; what follows them in the field is zero from
        // the initialisation of c.
        std::memcpy(c.header.eqm, "HSTEQM", 6);
        std::strncpy(c.header.property, property, sizeof c.header.property);
        std::strncpy(c.header.device, "DEV0", sizeof c.header.device);
        std::strncpy(c.header.outputTag, tag, sizeof c.header.outputTag);
        c.header.outputSize = size;
        // The header keeps a format as one byte counted from 512: DBLDBL 552 becomes 40 and the
        // default 767 becomes 255. A format outside 512 to 767 would wrap into another one.
        c.header.outputFormat = static_cast<std::uint8_t>(format - 512);
        c.header.inputSize = inSize;
        c.header.inputFormat = static_cast<std::uint8_t>(inFormat - 512);
        c.header.access = 1;
        c.clients = &client;
        c.nClients = 1;
        c.eqmEntry = getExportListItem("HSTEQM");
        // Goes in as the room asked for and comes back as the count returned, which is why a.size
        // is read after the call.
        c.sizeElements = static_cast<std::uint32_t>(size);
        Answer a;
        a.out.assign(outBytes > 0 ? outBytes : 64 * 1024, 0);
        // The function takes its input through a pointer that is not const, so it gets a copy and
        // the caller's vector stays usable for the next request.
        std::vector<char> in = input;
        a.code = HISTQueryFunction(&c, in.empty() ? nullptr : in.data(), a.out.data());
        a.size = static_cast<int>(c.sizeElements);
        a.time = c.tv_sec + c.tv_usec / 1e6;
        return a;
    }

    // Packs the numbers as 4-byte integers in the machine's byte order, the form of an INT32
    // input.
    static std::vector<char> ints(std::initializer_list<std::int32_t> values)
    {
        std::vector<char> bytes(values.size() * 4);
        std::memcpy(bytes.data(), values.begin(), bytes.size());
        return bytes;
    }
    // Leaves out a terminator: the length passed as inSize is what ends the text.
    static std::vector<char> text(const std::string& t) { return std::vector<char>(t.begin(), t.end()); }

    double t0 = 0;
    ClnTblEntry peer{};
    // Each contract points here as its one client, and this entry points to peer. Both are members
    // so that they outlive every call.
    ContractClient client{};
};

// The same ring answers in mode 1; here mode 2 alone turns the request into code 72.
TEST_F(HistoryMeta, OnlyASingleCallReadsHistory)
{
    preload();
    client.mode = 2;
    EXPECT_EQ(ask("VOLTS.HIST", DBLDBL, 10).code, 72);
}

TEST_F(HistoryMeta, ArchiveFormsRedirectAndAPropertysOwnArIsRead)
{
    preload();
    Answer a = ask("VOLTS.ARCH", DBLDBL, 10);
    EXPECT_EQ(a.code, 121);
    RedirectionInfo target{};
    // The redirect leaves its target in the module's export entry as raw bytes, so it is copied
    // into a RedirectionInfo before the server name is read.
    std::memcpy(&target, getExportListItem("HSTEQM")->callInfo, sizeof target);
    EXPECT_STREQ(target.server, "HISTORY");
    // A property whose own name holds ".AR" is read from its local history.
    registerProperty("X.AREA", DOUBLE, 1);
    ASSERT_EQ(record("X.AREA", DOUBLE, 1, 102, spec(100)), 1);
    const Pair pairs[] = {{7, t0}, {8, t0 + 1}, {9, t0 + 2}};
    ASSERT_EQ(setSTSData("HSTEQM", "X.AREA", "DEV0", 0, pairs, DBLDBL, 3), 3);
    // The stop lies behind the newest of the three points, so all of them are returned and the
    // third holds 9.
    a = ask("X.AREA.HIST", DBLDBL, 10, INT32, ints({static_cast<std::int32_t>(t0), static_cast<std::int32_t>(t0) + 5}), 2);
    EXPECT_EQ(a.code, 0);
    ASSERT_EQ(a.size, 3);
    EXPECT_EQ(a.at<Pair>(2).value, 9);
}

TEST_F(HistoryMeta, NumberInputsGiveTheRange)
{
    preload();
    const auto start = static_cast<std::int32_t>(t0 + 5), stop = static_cast<std::int32_t>(t0 + 9);
    Answer a = ask("VOLTS.HIST", DBLDBL, 50, INT32, ints({start, stop}), 2);
    EXPECT_EQ(a.code, 0);
    // Both ends of the range count: the seconds 5 to 9 give five points with the values 5 to 9.
    ASSERT_EQ(a.size, 5);
    EXPECT_EQ(a.at<Pair>(0).value, 5);
    EXPECT_EQ(a.at<Pair>(4).value, 9);
    EXPECT_EQ(a.time, t0 + 9);  // the last point's stamp
    // A stop in the future stays now; nine values take none: the whole ring up to now.
    a = ask("VOLTS.HIST", DBLDBL, 50, INT32, ints({start, stop + 1000}), 2);
    // Values 5 to 19, up to the newest point.
    EXPECT_EQ(a.size, 15);
    // (the ring's 100 s in 50 points: every other one)
    a = ask("VOLTS.HIST", DBLDBL, 50, INT32, ints({start, stop, 0, 0, 0, 0, 0, 0, 0}), 9);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 10);
    // The values are 0, 2, 4 and so on; the tenth is 18, and 19 is passed over.
    EXPECT_EQ(a.at<Pair>(9).value, 18);
}

// Covers the border between numbers that can be truncated to a 32-bit integer and those that
// cannot, for doubles and for text keys. A refused request returns code 20 and no points.
TEST_F(HistoryMeta, NumbersNoIntegerHoldsAreRefused)
{
    preload();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double start = t0 + 5, stop = t0 + 9;
    // The eight values in order: start, stop, index, sample, start and stop stamp, user stamp, field.
    struct Case {
        // Names the case when a check fails. The values may stop early: the input size tells how
        // many of the eight are present.
        const char* what;
        std::vector<double> values;
        int code;
        int size;
    } cases[] = {
        {"an index of 1e300", {start, stop, 1e300}, 20, 0},
        {"a sample of -1.99e129", {start, stop, 0, -1.99e129}, 20, 0},
        {"a start stamp of NaN", {start, stop, 0, 0, nan}, 20, 0},
        {"a stop stamp of inf", {start, stop, 0, 0, 0, inf}, 20, 0},
        {"a user stamp of -inf", {start, stop, 0, 0, 0, 0, -inf}, 20, 0},
        {"a field of 2^31", {start, stop, 0, 0, 0, 0, 0, 2147483648.0}, 20, 0},
        {"an index of -2^31 - 1", {start, stop, -2147483649.0}, 20, 0},
        {"a depth of -1.99e129", {-1.99e129}, 20, 0},
        {"a depth of -2^31", {-2147483648.0}, 20, 0},
        {"a start of NaN", {nan, stop}, 20, 0},
        {"a start of inf", {inf}, 20, 0},
        {"a stop of -inf", {start, -inf}, 20, 0},
        // Within the range, numbers are truncated.
        {"a sample of -0.5 and a field of 0.99", {start, stop, 0, -0.5, 0, 0, 0, 0.99}, 0, 5},
        {"an index of 2^31 - 0.5: no such element", {start, stop, 2147483647.5}, 37, 0},
        {"a depth of 1 - 2^31: the whole ring", {-2147483647.0}, 0, 10},
    };
    // Two accepted cases show the truncation. -0.5 and 0.99 both become 0, so that request equals
    // the plain range with its 5 points. 2147483647.5 becomes 2147483647, a valid integer but no
    // element of VOLTS, hence 37 and not 20. For a depth, -2147483648 is refused because its
    // magnitude is one more than a 32-bit integer holds.
    for (const Case& c : cases) {
        std::vector<char> in(c.values.size() * sizeof(double));
        std::memcpy(in.data(), c.values.data(), in.size());
        const Answer a = ask("VOLTS.HIST", DBLDBL, 50, DOUBLE, in, static_cast<int>(c.values.size()));
        EXPECT_EQ(a.code, c.code) << c.what;
        EXPECT_EQ(a.size, c.size) << c.what;
    }
    // The same through the keys of a text input.
    for (const char* input : {"starttime=1,index=1e300", "sample=nan", "startstamp=-inf", "fieldindex=-3e9"})
        EXPECT_EQ(ask("VOLTS.HIST", DBLDBL, 50, CHAR, text(input), static_cast<int>(std::strlen(input))).code, 20)
            << input;
}

TEST_F(HistoryMeta, TextInputsGiveTheRangeByTheirKeys)
{
    // "NOW" is the time of day: the points lie just before it.
    t0 = static_cast<double>(std::time(nullptr) - 30);
    // Has to follow the new t0, since the points and the clock are both set from it.
    preload();
    char start[64];
    const std::time_t third = static_cast<std::time_t>(t0 + 3);
    // The start is written in UTC and fills 27 characters; ",stoptime=NOW" adds 13, which gives
    // the input size of 40. The variant with a blank has 41.
    std::strftime(start, sizeof start, "starttime=%d.%m.%y %H:%M:%S", std::gmtime(&third));
    Answer a = ask("VOLTS.HIST", DBLDBL, 50, CHAR, text(std::string(start) + ",stoptime=NOW"), 40);
    EXPECT_EQ(a.code, 0);
    // The points from t0 + 3 to t0 + 19, both included.
    ASSERT_EQ(a.size, 17);
    EXPECT_EQ(a.at<Pair>(0).value, 3);
    // " stoptime" is not a key: a single point at the start.
    a = ask("VOLTS.HIST", DBLDBL, 50, CHAR, text(std::string(start) + ", stoptime=NOW"), 41);
    EXPECT_EQ(a.code, 2);  // one point, a whole point, cannot be a pair
    // The same single point asked for as a plain DOUBLE succeeds, since a value alone needs no
    // time beside it.
    a = ask("VOLTS.HIST", DOUBLE, 50, CHAR, text(std::string(start) + ", stoptime=NOW"), 41);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 1);
    EXPECT_EQ(a.at<double>(0), 3);
    // Neither key: a single point without a start.
    EXPECT_EQ(ask("VOLTS.HIST", DBLDBL, 50, CHAR, text("index=0\nsample=2"), 16).code, 20);
}

// An IIFF input is one 16-byte element: two integer times followed by two float values. The times
// t0 to t0 + 10 select the values 0 to 10, and the window from 1.5 to 2.5 leaves the 2.
TEST_F(HistoryMeta, AValueWindowKeepsThePointsWithin)
{
    preload();
    std::vector<char> in(16);
    const std::int32_t times[2] = {static_cast<std::int32_t>(t0), static_cast<std::int32_t>(t0 + 10)};
    const float values[2] = {1.5f, 2.5f};
    std::memcpy(in.data(), times, 8);
    std::memcpy(in.data() + 8, values, 8);
    Answer a = ask("VOLTS.HIST", DBLDBL, 50, IIFF, in, 1);
    EXPECT_EQ(a.code, 0);
    ASSERT_EQ(a.size, 1);
    EXPECT_EQ(a.at<Pair>(0).value, 2);
    // With the lower limit above the upper one the window does not filter: all 11 points of the
    // time range come back.
    const float reversed[2] = {2.5f, 1.5f};
    std::memcpy(in.data() + 8, reversed, 8);
    EXPECT_EQ(ask("VOLTS.HIST", DBLDBL, 50, IIFF, in, 1).size, 11);
}

TEST_F(HistoryMeta, TheFilesAnswerFirstAndTheRingGoesOnAfterTheirNewestPoint)
{
    // 40 points in the day's file, from the cycle.
    HistorySpec s = spec(100);
    // The checks at index 39 and 40 count on one stored point for each of the 40 cycles, so no
    // change may fall within a tolerance.
    s.tolerancePct = 0;
    ASSERT_EQ(record("VOLTS", DOUBLE, 1, 101, s), 0);
    for (int k = 0; k < 40; ++k) {
        // The clock is set before each cycle because the cycle stamps its point with it: the first
        // point lies at t0 and holds the module's first value, 1.
        setNow(t0 + k);
        historyCycle(0);
    }
    // The ring then holds the next 60 seconds' points (values 1000 + k).
    std::vector<Pair> pairs;
    // The offset of 1000 keeps these values apart from the module's 1 to 40, so a value shows
    // whether a point came from the files or from the ring.
    for (int k = 40; k < 100; ++k)
        pairs.push_back({1000.0 + k, t0 + k});
    ASSERT_EQ(setSTSData("HSTEQM", "VOLTS", "DEV0", 0, pairs.data(), DBLDBL, 60), 60);
    setNow(t0 + 110);
    const Answer a = ask("VOLTS.HIST", DBLDBL, 100, INT32,
                         ints({static_cast<std::int32_t>(t0), static_cast<std::int32_t>(t0 + 105)}), 2);
    EXPECT_EQ(a.code, 0);
    ASSERT_EQ(a.size, 100);
    EXPECT_EQ(a.at<Pair>(0).time, t0);
    EXPECT_EQ(a.at<Pair>(39).value, 40);  // the module's 40th value
    EXPECT_EQ(a.at<Pair>(40).value, 1040);
    // The step of one second at the joint shows that no second is repeated or left out between the
    // file's last point and the ring's first.
    EXPECT_EQ(a.at<Pair>(40).time, a.at<Pair>(39).time + 1);
    EXPECT_EQ(a.at<Pair>(99).time, t0 + 99);
}

// The second argument of spec is the long-term depth; 0 means a record with a ring and no files.
// The range starts 1000 s before the oldest point.
TEST_F(HistoryMeta, OnePointBeyondARecordWithoutFilesIsAtLimit)
{
    ASSERT_EQ(record("VOLTS", DOUBLE, 1, 101, spec(100, 0)), 0);
    const Pair pairs[] = {{1, t0}, {2, t0 + 1}, {3, t0 + 2}};
    ASSERT_EQ(setSTSData("HSTEQM", "VOLTS", "DEV0", 0, pairs, DBLDBL, 3), 3);
    setNow(t0 + 10);
    const auto range = ints({static_cast<std::int32_t>(t0) - 1000, static_cast<std::int32_t>(t0 + 5)});
    Answer a = ask("VOLTS.HIST", DBLDBL, 1, INT32, range, 2);
    // Three points match but there is room for one: the code carries the extra bit 0x4000, and the
    // element holds a count in place of a point.
    EXPECT_EQ(a.code, 118 | 0x4000);
    EXPECT_EQ(a.at<Pair>(0).value, 3);  // the number of points in the ring's part
    a = ask("VOLTS.HIST", DBLDBL, 100, INT32, range, 2);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 3);
}

TEST_F(HistoryMeta, AScheduledNameReadsItsProperty)
{
    preload();
    // No record for VOLTS.SCH1; its files are VOLTS's (none here: the ring answers).
    const Answer a = ask("VOLTS.SCH1.HIST", DBLDBL, 50, INT32,
                         ints({static_cast<std::int32_t>(t0) - 100000, static_cast<std::int32_t>(t0 + 9)}), 2);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 5);  // the ring's 100 s in 50 points: every other one
    // The values are 0, 2, 4, 6 and 8; the next one, 10, lies behind the stop at t0 + 9.
    EXPECT_EQ(a.at<Pair>(4).value, 8);
    // The ending is matched as a whole: ".SCHEDULE" is not taken for ".SCH" with a number, so no
    // record is found.
    EXPECT_EQ(ask("VOLTS.SCHEDULE.HIST", DBLDBL, 50).code, 12);
}

// Sizes are in bytes here. A record of one double takes 24 bytes, a header and then the value, so
// the seconds 5 to 7 give 72.
TEST_F(HistoryMeta, AHistoryRecordReadReturnsItsBytes)
{
    preload();
    const Answer a = ask("VOLTS.HIST", HISTORY, 10 * 24, INT32,
                         ints({static_cast<std::int32_t>(t0 + 5), static_cast<std::int32_t>(t0 + 7)}), 2, "double");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 3 * 24);
    LtsRecordHeader h{};
    std::memcpy(&h, a.out.data() + 24, sizeof h);
    EXPECT_EQ(h.timeStamp, t0 + 6);
    // Byte 40 is 24 for the first record plus 16 for the second one's header.
    EXPECT_EQ(a.at<double>(5), 6);  // behind the second record's header
}

// One contract serves all cases, so each pass has to set again what a case varies and what the
// call changes.
TEST_F(HistoryMeta, RingSummaries)
{
    preload();
    Contract c{};
    std::memcpy(c.header.eqm, "HSTEQM", 6);
    std::strncpy(c.header.device, "DEV0", sizeof c.header.device);
    c.eqmEntry = getExportListItem("HSTEQM");
    c.clients = &client;
    c.nClients = 1;
    const double window = 5;
    struct Case {
        const char* property;
        int format, size;
        const char* tag;
        // Refusals leave the requested size as it was: the two cases with 62 and 36 still show 48.
        int code, returned;
    } cases[] = {
        {"VOLTS.RBSUMMARY", DOUBLE, 10, "", 0, 4},
        {"VOLTS.RBAVE", DOUBLE, 10, "", 0, 1},
        {"VOLTS.RBSUMMARY", STRUCT, 48, "DSUMMARY", 0, 48},
        {"VOLTS.RBSUMMARY", STRUCT, 48, "XSUMMARY", 62, 48},
        {"VOLTS.RBMAX", STRUCT, 48, "DSUMMARY", 36, 48},
        {"VOLTS.RBAVE", DOUBLE, 0, "", 23, 0},
    };
    for (const Case& k : cases) {
        // strncpy fills the rest of the field with zeros, so RBAVE after RBSUMMARY keeps no tail
        // of the longer name.
        std::strncpy(c.header.property, k.property, sizeof c.header.property);
        std::strncpy(c.header.outputTag, k.tag, sizeof c.header.outputTag);
        c.header.outputFormat = static_cast<std::uint8_t>(k.format - 512);
        c.header.outputSize = k.size;
        // The previous call wrote its own count here, so the request's size has to be put back.
        c.sizeElements = static_cast<std::uint32_t>(k.size);
        c.header.inputFormat = DOUBLE - 512;
        c.header.inputSize = 1;
        double out[10] = {};
        double in = window;
        EXPECT_EQ(HRBQueryFunction(&c, &in, out), k.code) << k.property << " " << k.tag;
        EXPECT_EQ(static_cast<int>(c.sizeElements), k.returned) << k.property << " " << k.tag;
        if (k.code == 0 && k.format == DOUBLE) {
            // The window of 5 s reaches back from t0 + 19 to t0 + 14 with both ends: six values
            // with the sum 99.
            EXPECT_EQ(out[0], 16.5) << k.property;  // 14 .. 19 before the newest
        }
    }
}

// The key must fill the text up to its split: "indexes=3" does not match "index", which the call
// with one item shows by its 0. ':' splits as well as '=', case is ignored on both sides, and the
// first match wins, so "INDEX:3" comes before "index=5".
TEST_F(HistoryMeta, KeysAreFoundBeforeTheirSplit)
{
    const char* items[] = {"indexes=3", "INDEX:3", "index=5"};
    EXPECT_EQ(assignKeyValue("index", items, 3), 3);
    EXPECT_EQ(assignKeyValue("index", items, 1), 0);
    const char* times[] = {"starttime=1700000000"};
    EXPECT_EQ(assignKeyValue("StartTime", times, 1), 1700000000);
}

TEST_F(HistoryMeta, AProgramReadsItsOwnHistory)
{
    preload();
    Pair out[10] = {};
    // elemCount goes in as the room for 10 pairs and comes back as the 3 points of the seconds 2
    // to 4.
    DTYPE o{10, static_cast<std::int16_t>(DBLDBL), 0, 0, 0, 0, "", out};
    std::int32_t range[2] = {static_cast<std::int32_t>(t0 + 2), static_cast<std::int32_t>(t0 + 4)};
    DTYPE i{2, static_cast<std::int16_t>(INT32), 0, 0, 0, 0, "", range};
    ASSERT_EQ(GetLocalHistoryData("HSTEQM", "VOLTS.HIST", "DEV0", &o, &i), 0);
    EXPECT_EQ(o.elemCount, 3u);
    EXPECT_EQ(o.timeStamp, t0 + 4);
    EXPECT_EQ(out[0].value, 2);
}

} // namespace
