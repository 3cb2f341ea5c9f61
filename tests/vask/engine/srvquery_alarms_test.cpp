// The alarm server's stock properties, called as the contract path calls them: a contract
// with its request header, the input and an output buffer. ctest runs each test in a process
// of its own: run the program through ctest, or one test at a time with --gtest_filter.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "almlib_watch_fixture.h"
#include "vask/almlib_query.h"
#include "vask/client_filters.h"
#include "vask/dblib_addr.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_cycle.h"
#include "engine/srveng_handlers.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_system.h"

namespace {

// Access bits of a request header. A request is read-only unless a test says otherwise, and the
// handlers below that change something refuse a request without the write bit with 73.
constexpr int readBit = 0x01, writeBit = 0x02;

// One request: the header as the contract path keeps it, an output buffer of its size.
struct Request {
    // The contract points at link and link at caller, all members of the same object, so a Request
    // has to stay where it was built: a copy would still point into the first one.
    Contract contract{};
    std::vector<unsigned char> out;
    ClnTblEntry caller{};
    ContractClient link{};

    // Formats are given as the API numbers and kept as one byte less 512: 519 becomes 7, and 767
    // becomes 255, the value that stands for no data. The names are copied into fixed-width
    // fields, so a name that fills its field has no terminator.
    Request(const char* property, const char* device, int outFormat, int outSize, const char* outTag = "",
            int access = readBit)
    {
        ContractHeader& h = contract.header;
        std::strncpy(h.property, property, sizeof h.property);
        std::strncpy(h.device, device, sizeof h.device);
        std::memcpy(h.eqm, "WATEQM", 6);
        h.outputFormat = static_cast<std::uint8_t>(outFormat - 512);
        h.outputSize = outSize;
        std::strncpy(h.outputTag, outTag, sizeof h.outputTag);
        // No input until input() is called.
        h.inputFormat = 255;
        h.access = static_cast<std::uint8_t>(access);
        // Eight bytes for each element asked for, and eight more, so that a request of size 0
        // still hands the handler a real buffer.
        out.assign(static_cast<std::size_t>(outSize) * 8 + 8, 0);
        // Starts as the size asked for. A handler that has less to return lowers it, which is what
        // the tests compare afterwards.
        contract.sizeElements = static_cast<std::uint32_t>(outSize);
        link.client = &caller;
        contract.clients = &link;
        contract.nClients = 1;
    }
    // Declares the input in the header: its format, its size in elements (bytes for format 519)
    // and its tag. The data itself goes to call(), so both have to agree: three 32-bit values are
    // input(515, 3), and the same kind of data as a 16-byte record is input(519, 16).
    void input(int format, int size, const char* tag = "")
    {
        contract.header.inputFormat = static_cast<std::uint8_t>(format - 512);
        contract.header.inputSize = size;
        std::strncpy(contract.header.inputTag, tag, sizeof contract.header.inputTag);
    }
    // Says who is asking. It fills the caller the contract already points to, with a dotted IPv4
    // address. Without it the user name is empty and the address is zero.
    void from(const char* user, const char* address)
    {
        std::strncpy(caller.username, user, sizeof caller.username);
        auto& in = reinterpret_cast<sockaddr_in&>(caller.address);
        in.sin_family = AF_INET;
        inet_pton(AF_INET, address, &in.sin_addr);
    }
    // Runs the handler directly on this request and returns its status, 0 for success. Output
    // stays in out, and the size in contract.sizeElements.
    int call(int (*handler)(Contract*, void*, void*), void* in = nullptr)
    {
        return handler(&contract, in, out.data());
    }
};

// Adds a way to fill the alarm table to the watch fixture, whose module, start time and helpers
// the tests below share.
class AlarmStock : public WatchServer {
protected:
    // One alarm of code 34 on each of the devices 0 to n-1, a second apart from t0, so the device
    // number tells the stamp as well. It returns void because ASSERT_EQ needs that, and a failure
    // there leaves this helper, not the calling test.
    static void setAlarms(int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(SetAlarmByDeviceNumber(module, i, 34, "x", almdesc::newAlarm, t0 + i), 0);
    }
};

TEST_F(AlarmStock, TheLegacyListTakesWholeRecordsOnly)
{
    // Three alarms but room for two: 144 bytes are two legacy records of 72, and 100 bytes end
    // inside the second, which is refused with 73 instead of being cut to one record.
    setAlarms(3);
    Request odd("ALARMS", "*", 519, 100, "AMS");
    EXPECT_EQ(odd.call(alarmsQuery), 73);
    Request two("ALARMS", "*", 519, 144, "AMS");
    ASSERT_EQ(two.call(alarmsQuery), 0);
    EXPECT_EQ(two.contract.sizeElements, 144u);
    const auto* records = reinterpret_cast<const AlarmMessageLegacy*>(two.out.data());
    EXPECT_EQ(std::string(records[0].device, strnlen(records[0].device, 16)), "DEV0");
    EXPECT_EQ(std::string(records[1].device, strnlen(records[1].device, 16)), "DEV1");
    // Fewer alarms than asked lower the returned size.
    Request ten("ALARMS", "*", 519, 10 * amsR4Bytes, "AMSr4");
    // The size of a structure format counts bytes, so three records of the ten asked for give 3 *
    // amsR4Bytes and not 3.
    ASSERT_EQ(ten.call(alarmsQuery), 0);
    EXPECT_EQ(ten.contract.sizeElements, 3u * amsR4Bytes);
}

TEST_F(AlarmStock, TheSelectionComesFromTheInput)
{
    // The stamps are t0, t0+1 and t0+2, which the time selection below depends on.
    setAlarms(3);
    Request one("ALARMS", "*", 519, 10 * amsR4Bytes, "AMSr4");
    // First time, last time and a third value that narrows the selection further. A single value
    // is no valid selection and gives 23. With 9 as the third value none of the three alarms is
    // left, and that is a success of size 0, not an error.
    std::int32_t range[3] = {0, 0x7FFFFFFF, 9};
    one.input(515, 1);
    EXPECT_EQ(one.call(alarmsQuery, range), 23);
    Request severe("ALARMS", "*", 519, 10 * amsR4Bytes, "AMSr4");
    severe.input(515, 3);
    ASSERT_EQ(severe.call(alarmsQuery, range), 0);
    EXPECT_EQ(severe.contract.sizeElements, 0u);
    Request later("ALARMS", "*", 519, 10 * amsR4Bytes, "AMSr4");
    // The same selection sent as a 16-byte record. The first time is inclusive: from t0+1 on, the
    // alarms stamped t0+1 and t0+2 remain, two of three.
    std::int32_t request[4] = {static_cast<std::int32_t>(t0 + 1), 0x7FFFFFFF, 0, 0};
    later.input(519, 16);
    ASSERT_EQ(later.call(alarmsQuery, request), 0);
    EXPECT_EQ(later.contract.sizeElements, 2u * amsR4Bytes);
    // Text is refused by its format with 2, whatever the bytes hold.
    Request text("ALARMS", "*", 519, 10 * amsR4Bytes, "AMSr4");
    text.input(516, 4);
    EXPECT_EQ(text.call(alarmsQuery, request), 2);
}

TEST_F(AlarmStock, DeviceNamesSelectOrSkip)
{
    setAlarms(4);
    // Three spellings of the whole list. Note that #1 skips nothing, just like #0.
    for (const char* device : {"#0", "#1", "*"}) {
        Request r("ALARMS", device, 519, 10 * amsR4Bytes, "AMSr4");
        ASSERT_EQ(r.call(alarmsQuery), 0);
        EXPECT_EQ(r.contract.sizeElements, 4u * amsR4Bytes) << device;
    }
    // From #2 on the number is a count of devices to pass over: DEV0 and DEV1 drop out, and the
    // list of two starts with DEV2.
    Request skip("ALARMS", "#2", 519, 10 * amsR4Bytes, "AMSr4");
    ASSERT_EQ(skip.call(alarmsQuery), 0);
    ASSERT_EQ(skip.contract.sizeElements, 2u * amsR4Bytes);
    EXPECT_STREQ(reinterpret_cast<const AlarmMessage*>(skip.out.data())[0].device, "DEV2");
    // A name the module does not have is an error, not an empty list.
    Request none("ALARMS", "NODEV", 519, 10 * amsR4Bytes, "AMSr4");
    EXPECT_NE(none.call(alarmsQuery), 0);
}

// A legacy request as large as the work area asks for no more long records than it holds.
TEST_F(AlarmStock, TheListFitsTheWorkArea)
{
    // Collapsing is switched off, so the burst below, all of one time stamp, stays in the table as
    // separate alarms.
    ASSERT_EQ(SetAlarmCollapseWindow(0), 0);
    // Each alarm has a code of its own, 1000 to 1299, on eight devices. There have to be more
    // alarms than long records fit the work area, or the alarm count would set the limit and the
    // test would show nothing.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(SetAlarmByDeviceNumber(module, i % 8, 1000 + i, nullptr, almdesc::newAlarm, t0), 0);
    Request big("ALARMS", "*", 519, 65520, "AMS");
    ASSERT_EQ(big.call(alarmsQuery), 0);
    // The alarms are fetched as long records and handed out as legacy ones. The limit is therefore
    // counted in long records, and the returned size in legacy bytes.
    const int fit = tmpWorkAreaSize / amsR4Bytes;
    EXPECT_EQ(big.contract.sizeElements, static_cast<std::uint32_t>(fit * amsBytes));
}

TEST_F(AlarmStock, TheCountsByOutputSize)
{
    setAlarms(2);
    // The output size chooses what is returned, and 7 is not among the sizes supported.
    Request seven("NALARMS", "*", 515, 7);
    EXPECT_EQ(seven.call(nalarmsQuery), 73);
    Request real("NALARMS", "*", 517, 3);
    EXPECT_EQ(real.call(nalarmsQuery), 2);
    // An empty device name counts the whole module, as "*" would. Three values give the count
    // first and a time second.
    Request three("NALARMS", "", 515, 3);
    ASSERT_EQ(three.call(nalarmsQuery), 0);
    std::int32_t v[3];
    std::memcpy(v, three.out.data(), sizeof v);
    EXPECT_EQ(v[0], 2);
    // The module's latest time is the one before the newest stamp.
    EXPECT_EQ(v[1], static_cast<std::int32_t>(t0));
    EXPECT_EQ(v[2], 8);
    // With a device name, the count covers that device: one of the two alarms. Four bytes are
    // copied, so v[1] and v[2] still hold the values of the earlier request.
    Request device("NALARMS", "DEV1", 515, 1);
    ASSERT_EQ(device.call(nalarmsQuery), 0);
    std::memcpy(v, device.out.data(), 4);
    EXPECT_EQ(v[0], 1);
}

TEST_F(AlarmStock, TheWindowsAreReadAndWritten)
{
    std::int32_t three = 3;
    // Input without the write bit is refused before its value matters.
    Request unasked("ALMCOLLAPSE", "#0", 515, 1);
    unasked.input(515, 1);
    EXPECT_EQ(unasked.call(alarmWindowQuery, &three), 73);
    // Allowed to write, but 3 is not a value the window takes: 37 tells a bad value from the 73 of
    // a badly formed request.
    Request refused("ALMCOLLAPSE", "#0", 515, 1, "", readBit | writeBit);
    refused.input(515, 1);
    EXPECT_EQ(refused.call(alarmWindowQuery, &three), 37);
    Request two("ALMCOLLAPSE", "#0", 515, 2);
    EXPECT_EQ(two.call(alarmWindowQuery), 73);
    std::int32_t fifty = 50;
    // Write and read in one request: the input is applied first, so the output already holds the
    // new 50.
    Request set("ALMCOLLAPSE", "#0", 515, 1, "", readBit | writeBit);
    set.input(515, 1);
    ASSERT_EQ(set.call(alarmWindowQuery, &fifty), 0);
    std::int32_t v = 0;
    std::memcpy(&v, set.out.data(), 4);
    EXPECT_EQ(v, 50);
    EXPECT_EQ(gAlmCollapseWindow, 50);
    // One handler serves several window properties and picks the window by the property name, so
    // an unknown name gives 36.
    Request other("ALMFOO", "#0", 515, 1);
    EXPECT_EQ(other.call(alarmWindowQuery), 36);
}

TEST_F(AlarmStock, FlushingNeedsTheWriteBit)
{
    setAlarms(2);
    // Format 767 and size 0 mean that no output is expected. A plain read must not empty the
    // table, hence 73.
    Request read("ALARMSFLUSH", "#0", 767, 0);
    EXPECT_EQ(read.call(alarmFlush), 73);
    Request write("ALARMSFLUSH", "#0", 767, 0, "", writeBit);
    EXPECT_EQ(write.call(alarmFlush), 0);
    EXPECT_EQ(item()->nAlarms, 0);
}

TEST_F(AlarmStock, AWatchWriteUpdatesAnEntryButKeepsItsCodes)
{
    // The entry carries a code of its own, so that the write below can be seen to leave it alone.
    AlarmWatchThresholds t = limits(100, 90, 0, 0);
    t.codeHigh = 700;
    watch("DEV0", 1, 517, 0, t);
    unsigned char record[awsR4Bytes];
    // Starting from the stored entry keeps its device and property names, by which the write finds
    // the entry to update instead of adding a second one.
    std::memcpy(record, almWatchList, awsR4Bytes);
    float high = 200;
    // Offset 192 of the record is the high threshold, which a client may change.
    std::memcpy(record + 192, &high, 4);
    std::int32_t len = 99;
    // Offset 136 is the length. The 99 is ignored and the entry keeps its 1, so a client cannot
    // make the watch read more than was set up.
    std::memcpy(record + 136, &len, 4);
    Request w("ALMWATCHTBL", "#0", 519, awsR4Bytes, "AWSr4", readBit | writeBit);
    w.input(519, awsR4Bytes, "AWSr4");
    ASSERT_EQ(w.call(alarmWatchQuery, record), 0);
    EXPECT_EQ(nAlmWatchList, 1);
    EXPECT_FLOAT_EQ(almWatchList->hiThreshold, 200);
    EXPECT_EQ(almWatchList->codeHigh, 700);
    EXPECT_EQ(almWatchList->len, 1);
    // The output is the entry as stored after the write, with length 1 and not the 99 that was
    // sent.
    EXPECT_EQ(std::memcmp(w.out.data(), almWatchList, awsR4Bytes), 0);
}

TEST_F(AlarmStock, ANewWatchEntryMustBeLegalAndANumber)
{
    // One numeric property and one of text: an entry has to name a registered property, and its
    // registered format decides whether it can be watched.
    ASSERT_GE(RegisterProperty(module, "CURRENT", 8, 517, readBit, "current"), 0);
    ASSERT_GE(RegisterProperty(module, "TEXT", 64, 516, readBit, "text"), 0);
    item()->initialized = -1;
    unsigned char record[awsR5Bytes] = {};
    // Builds a record with the device at offset 8, the property at 72 and the format at 140, and
    // writes it. The buffer is shared by the calls, so it is cleared each time. The module name is
    // left empty.
    const auto add = [&](const char* property, std::int32_t format, const char* device = "DEV1") {
        std::memset(record, 0, sizeof record);
        std::strcpy(reinterpret_cast<char*>(record) + 8, device);
        std::strcpy(reinterpret_cast<char*>(record) + 72, property);
        std::memcpy(record + 140, &format, 4);
        Request w("ALMWATCHTBL", "#0", 519, 0, "AWSr5", writeBit);
        w.input(519, awsR5Bytes, "AWSr5");
        return w.call(alarmWatchQuery, record);
    };
    // The record claims a float, but TEXT is registered as text, and the registration counts.
    EXPECT_EQ(add("TEXT", 517 - 512), 2);
    EXPECT_NE(add("NOSUCH", 517 - 512), 0);
    // A name that would put a line of its own into the watch manifest, or shift its columns, is
    // refused as a name.
    EXPECT_EQ(add("CURRENT\nWATEQM, DEV0, PLANTED", 517 - 512), 141);
    EXPECT_EQ(add("CURRENT", 517 - 512, "DEV1\r\nWATEQM"), 141);
    EXPECT_EQ(add("CURRENT,X", 517 - 512), 141);
    EXPECT_EQ(add("CURRENT", 517 - 512, "DEV1,WATEQM"), 141);
    // None of the refused writes left an entry behind.
    EXPECT_EQ(almWatchList, nullptr);
    // The other way round: the record claims text for a float property. It is accepted, and the
    // entry takes format 517 and length 8 from the registration.
    ASSERT_EQ(add("CURRENT", 516 - 512), 0);
    ASSERT_NE(almWatchList, nullptr);
    EXPECT_EQ(almWatchList->len, 8);
    EXPECT_EQ(almWatchList->fmt, 517 - 512);
    // Filled in by the server, as the record had no module name.
    EXPECT_EQ(std::string(almWatchList->eqm), "WATEQM");
    EXPECT_EQ(nAlmWatchList, 1);
    Request count("NALMWATCH", "#0", 513, 1);
    ASSERT_EQ(count.call(nalarmWatchQuery), 0);
    std::int16_t n = 0;
    std::memcpy(&n, count.out.data(), 2);
    EXPECT_EQ(n, 1);
}

// The tags of an entry stand in the watch manifest beside its names: a line break in any of
// them is refused, for a new entry and for one written over, and the table stays as it was.
TEST_F(AlarmStock, AWatchTagWithALineBreakIsRefused)
{
    ASSERT_GE(RegisterProperty(module, "CURRENT", 8, 517, readBit, "current"), 0);
    // -1 stands for true here.
    item()->initialized = -1;
    // Writes one entry for CURRENT with a single tag set at the given offset. The record starts
    // zeroed, which also ends the tag, since memcpy copies no terminator.
    const auto write = [](const char* device, std::size_t tagOffset, const char* tag) {
        unsigned char record[awsR5Bytes] = {};
        std::strcpy(reinterpret_cast<char*>(record) + offsetof(AlarmWatchEntry, dev), device);
        std::strcpy(reinterpret_cast<char*>(record) + offsetof(AlarmWatchEntry, prp), "CURRENT");
        const std::int32_t format = 517 - 512;
        std::memcpy(record + offsetof(AlarmWatchEntry, fmt), &format, 4);
        std::memcpy(record + tagOffset, tag, std::strlen(tag));
        Request w("ALMWATCHTBL", "#0", 519, 0, "AWSr5", writeBit);
        w.input(519, awsR5Bytes, "AWSr5");
        return w.call(alarmWatchQuery, record);
    };
    const std::size_t tags[] = {offsetof(AlarmWatchEntry, tagNormal), offsetof(AlarmWatchEntry, tagHigh),
                                offsetof(AlarmWatchEntry, tagHighWarn), offsetof(AlarmWatchEntry, tagLow),
                                offsetof(AlarmWatchEntry, tagLowWarn)};
    // Each of the five tags is tried, so a check that misses one of them shows up with its offset.
    for (const std::size_t at : tags)
        EXPECT_EQ(write("DEV1", at, "hot\nWATEQM, DEV0, PLANTED"), 103) << at;
    EXPECT_EQ(almWatchList, nullptr);
    EXPECT_EQ(nAlmWatchList, 0);
    // A blank within a tag is allowed. This entry is the one the next two writes address again, by
    // the same device and property.
    ASSERT_EQ(write("DEV1", offsetof(AlarmWatchEntry, tagHigh), "too hot"), 0);
    ASSERT_NE(almWatchList, nullptr);
    EXPECT_EQ(write("DEV1", offsetof(AlarmWatchEntry, tagLow), "cold\r"), 103);
    // A comma is refused like a line break, as it would shift the columns.
    EXPECT_EQ(write("DEV1", offsetof(AlarmWatchEntry, tagLow), "cold, very"), 103);
    // Both refused records had an empty high tag. That "too hot" still stands shows that a record
    // is checked as a whole before anything of it is copied.
    EXPECT_EQ(std::string(almWatchList->tagHigh, strnlen(almWatchList->tagHigh, 32)), "too hot");
    EXPECT_EQ(almWatchList->tagLow[0], '\0');
    EXPECT_EQ(nAlmWatchList, 1);
}

// The alarm code is the key: a write replaces the definition that has it and adds none. A record
// is 368 bytes in the ADSr4 form and 200 in the legacy form.
TEST_F(AlarmStock, DefinitionsAreReplacedByCode)
{
    Request none("ALMDEFS", "#0", 519, 368, "ADSr4");
    EXPECT_EQ(none.call(alarmDefsQuery), 12);
    const AlarmDefinition* d = define(600, "first");
    ASSERT_NE(d, nullptr);
    AlarmDefinition written = *d;
    // A copy of the stored definition under a code nobody defined, which gives 12.
    written.almCode = 601;
    Request unknown("ALMDEFS", "#0", 519, 0, "ADSr4", writeBit);
    unknown.input(519, 368, "ADSr4");
    EXPECT_EQ(unknown.call(alarmDefsQuery, &written), 12);
    written.almCode = 600;
    std::strcpy(written.almTag, "second");
    // Room for 450 bytes is not a whole number of 200-byte records, so the answer is 73. The input
    // has been applied by then, as the tag shows: an error status of a read and write request does
    // not mean that nothing was written.
    Request replace("ALMDEFS", "#0", 519, 450, "ADS", readBit | writeBit);
    replace.input(519, 368, "ADSr4");
    EXPECT_EQ(replace.call(alarmDefsQuery, &written), 73);
    EXPECT_STREQ(getAlarmDefinition(module, 600)->almTag, "second");
    // Room for two and one defined: the size drops from 400 to 200.
    Request legacy("ALMDEFS", "#0", 519, 400, "ADS");
    ASSERT_EQ(legacy.call(alarmDefsQuery), 0);
    EXPECT_EQ(legacy.contract.sizeElements, 200u);
    EXPECT_STREQ(reinterpret_cast<const char*>(legacy.out.data()), "second");
}

TEST_F(AlarmStock, AFilterWrittenAsItStandsKeepsItsLink)
{
    // A filter record is 260 bytes. With no filter to list the answer is 12.
    Request none("ALMFILTERS", "#0", 519, 260, "Filt");
    EXPECT_EQ(none.call(almFilterOuery), 12);
    AlarmDefinition* own = define(600, "filtered");
    ASSERT_NE(own, nullptr);
    // A local object, not one of the link table. The handler must leave it alone when the text is
    // unchanged, since it could not be freed.
    FilterLink link{};
    std::strcpy(link.name, "/CTX/SRV/DEV[PROP]");
    std::strcpy(link.valueText, "1");
    link.comparator = 0;
    link.severity = -1;
    own->filter = &link;
    FilterRecord record{};
    record.FilterIdx = 600;
    // The text is made by the server's own formatter, so the record compares equal to what the
    // definition already has.
    getAlarmFilterString(&link, record.FilterLink);
    Request same("ALMFILTERS", "#0", 519, 2 * 260, "Filt", readBit | writeBit);
    same.input(519, 260, "Filt");
    ASSERT_EQ(same.call(almFilterOuery, &record), 0);
    // Compared by address: an equal link made anew would fail here.
    EXPECT_EQ(own->filter, &link);
    EXPECT_EQ(same.contract.sizeElements, 260u);
    const auto* out = reinterpret_cast<const FilterRecord*>(same.out.data());
    EXPECT_EQ(out->FilterIdx, 600);
    EXPECT_STREQ(out->FilterLink, record.FilterLink);
    // A code without a definition cannot be given a filter.
    record.FilterIdx = 601;
    Request unknown("ALMFILTERS", "#0", 519, 0, "Filt", writeBit);
    unknown.input(519, 260, "Filt");
    EXPECT_EQ(unknown.call(almFilterOuery, &record), 12);
    // The link ends with this test, so the definition must not go on pointing to it.
    own->filter = nullptr;
}

// One filter text gives one link, shared by every definition (and watch entry) that names it:
// a definition's filter cleared leaves the link to the others, the last one's frees it.
TEST_F(AlarmStock, AFilterSharedByTwoDefinitionsStaysWithTheOther)
{
    AlarmDefinition* first = define(600, "first");
    AlarmDefinition* second = define(601, "second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // On the heap, because the write that clears its last user deletes it.
    auto* link = new FilterLink{};
    std::strcpy(link->name, "/CTX/SRV/DEV[PROP]");
    std::strcpy(link->valueText, "1");
    link->severity = -1;
    link->linkId = 0xFFFFFF;  // no link of the table: its close fails and changes nothing
    FilterLink* const before = fltrLnkLst;
    // Put at the head of the list of links by hand, as opening a link would need a server to talk
    // to. The old head is kept to check that the list is restored.
    link->next = before;
    fltrLnkLst = link;
    first->filter = second->filter = link;
    char shared[256 + 1] = "";
    getAlarmFilterString(link, shared);
    // Clears the filter of one code with the text NONE and returns the two records the same
    // request reads back, one for each definition.
    const auto clear = [](std::int32_t code) {
        FilterRecord record{};
        record.FilterIdx = code;
        std::strcpy(record.FilterLink, "NONE");
        Request r("ALMFILTERS", "#0", 519, 2 * 260, "Filt", readBit | writeBit);
        r.input(519, 260, "Filt");
        const int cc = r.call(almFilterOuery, &record);
        std::vector<FilterRecord> listed(2);
        std::memcpy(listed.data(), r.out.data(), sizeof(FilterRecord) * listed.size());
        EXPECT_EQ(cc, 0) << code;
        return listed;
    };
    // After 600 is cleared, 601 still lists the shared text and 600 lists NONE.
    for (const FilterRecord& r : clear(600)) {
        // The text may fill its field without a terminator, so its length is bounded by the field.
        const std::string text(r.FilterLink, strnlen(r.FilterLink, sizeof r.FilterLink));
        EXPECT_EQ(text, r.FilterIdx == 601 ? std::string(shared) : std::string("NONE")) << r.FilterIdx;
    }
    EXPECT_EQ(first->filter, nullptr);
    ASSERT_EQ(second->filter, link);
    EXPECT_EQ(fltrLnkLst, link);
    // The last user goes, and the link with it. From here on link must not be used: the checks
    // look at the definition and at the list head.
    clear(601);
    EXPECT_EQ(second->filter, nullptr);
    EXPECT_EQ(fltrLnkLst, before);
}

// A module's thread sets alarms while a client writes the code's filter: the set reads the
// filter's validity under the alarm table mutex, and the write takes the link away only once
// no set can still be reading it.
TEST_F(AlarmStock, AFilterWrittenAwayIsNotFreedUnderAnAlarmBeingSet)
{
    AlarmDefinition* d = define(600, "filtered");
    ASSERT_NE(d, nullptr);
    constexpr int rounds = 300;
    std::atomic<bool> done{false};
    // Sets the alarm of the filtered code without pause until told to stop. The thread's own name
    // hides the fixture's module, hence the qualified name inside.
    std::thread module([&] {
        while (!done.load())
            SetAlarmByDeviceNumber(AlarmStock::module, 0, 600, nullptr, almdesc::newAlarm, t0);
    });
    int cleared = 0;
    for (int i = 0; i < rounds; ++i) {
        // A new link for each round, as the write of the round before has freed the last one.
        auto* link = new FilterLink{};
        std::strcpy(link->name, "/CTX/SRV/DEV[PROP]");
        std::strcpy(link->valueText, "1");
        link->severity = 3;
        link->linkId = 0xFFFFFF;  // no link of the table: its close fails and changes nothing
        // List and definition change together under the mutex the alarm set takes, so the thread
        // sees either no filter or a complete link. It is released before the write below, which
        // has to wait for the thread on its own.
        ASSERT_EQ(WaitForMutex(hAlmTblMutex, -1), 0);
        link->next = fltrLnkLst;
        fltrLnkLst = link;
        d->filter = link;
        ReleaseSystemMutex(hAlmTblMutex);
        // Gives the thread a chance to be in the middle of a set when the filter is taken away.
        std::this_thread::yield();
        FilterRecord record{};
        record.FilterIdx = 600;
        std::strcpy(record.FilterLink, "NONE");
        Request r("ALMFILTERS", "#0", 519, 0, "Filt", writeBit);
        r.input(519, 260, "Filt");
        // A round counts if the write succeeded and the list is empty again, so a link that was
        // merely detached from its definition is noticed too.
        cleared += r.call(almFilterOuery, &record) == 0 && fltrLnkLst == nullptr ? 1 : 0;
    }
    // The thread has to end before the definition is read without the mutex.
    done = true;
    module.join();
    EXPECT_EQ(cleared, rounds);
    EXPECT_EQ(d->filter, nullptr);
}

// A module's thread sets an alarm whose code only a watch entry gives while a client writes
// the watch table, over that entry and new ones: the set finds the code's definition under the
// alarm table mutex, and the table changes under it.
TEST_F(AlarmStock, TheWatchTableWrittenBesideAnAlarmBeingSet)
{
    ASSERT_GE(RegisterProperty(module, "CURRENT", 8, 517, readBit, "current"), 0);
    item()->initialized = -1;
    // Writes one entry for CURRENT on the given device, with its high code and high threshold.
    const auto write = [](const char* device, std::int32_t codeHigh, float high) {
        unsigned char record[awsR5Bytes] = {};
        std::strcpy(reinterpret_cast<char*>(record) + offsetof(AlarmWatchEntry, dev), device);
        std::strcpy(reinterpret_cast<char*>(record) + offsetof(AlarmWatchEntry, prp), "CURRENT");
        const std::int32_t format = 517 - 512;
        std::memcpy(record + offsetof(AlarmWatchEntry, fmt), &format, 4);
        std::memcpy(record + offsetof(AlarmWatchEntry, codeHigh), &codeHigh, 4);
        std::memcpy(record + offsetof(AlarmWatchEntry, hiThreshold), &high, 4);
        Request w("ALMWATCHTBL", "#0", 519, 0, "AWSr5", writeBit);
        w.input(519, awsR5Bytes, "AWSr5");
        return w.call(alarmWatchQuery, record);
    };
    // The one entry that names code 700, and no definition of the module does.
    ASSERT_EQ(write("DEV0", 700, 100), 0);
    // For such a code the lookup falls back on a shared definition from the error table. The same
    // address is expected again after the writes.
    ASSERT_EQ(getAlarmDefinition(module, 700), getErrTblADS(122));
    std::atomic<bool> done{false};
    // A plain int is enough: the thread alone changes it, and it is read after the join.
    int undefined = 0;
    std::thread moduleThread([&] {
        while (!done.load()) {
            SetAlarmByDeviceNumber(AlarmStock::module, 0, 700, nullptr, almdesc::newAlarm, t0);
            // The lookup walks the watch table, so it is done under the lock. A null result would
            // mean that the entry was briefly out of reach during a write.
            if (lockAlarmTable() == 0) {
                undefined += getAlarmDefinition(AlarmStock::module, 700) == nullptr ? 1 : 0;
                unlockAlarmTable();
            }
        }
    });
    // An entry written over keeps its codes; the others are new at the head of the table.
    int failed = 0;
    // DEV0 is written over 300 times with code 0. At i = 0, 50, ... 250 a new entry joins, DEV1 to
    // DEV6, since 1 + 250 / 50 is 6. With DEV0 that makes the seven entries checked below.
    for (int i = 0; i < 300; ++i) {
        failed += write("DEV0", 0, static_cast<float>(i)) != 0;
        if (i % 50 == 0)
            failed += write(("DEV" + std::to_string(1 + i / 50)).c_str(), 0, 100) != 0;
    }
    done = true;
    moduleThread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(undefined, 0);
    EXPECT_EQ(nAlmWatchList, 7);
    // The 300 writes with code 0 did not take the 700 from the entry.
    EXPECT_EQ(getAlarmDefinition(module, 700), getErrTblADS(122));
}

int dieCalls = 0;
// Stands in for the real die function, so the stop can be counted without ending the test process.
void onDie(const char*)
{
    ++dieCalls;
}

TEST_F(AlarmStock, ANameConflictStopsTheServerOnlyWhenTheNameServerSaysSo)
{
    // The one address from which a name conflict is believed. It has to be set before the
    // messages, as the sender is compared with it.
    ASSERT_EQ(SetNameServerAddress("127.0.0.5"), 0);
    // -1 switches the stop on. The log line checked below names the setting that switches it off.
    SetDieOnAddressInUse(-1);
    SetDieFunction(onDie);
    char text[] = "FEC WATFEC address 127.0.0.1 in use by OTHER";
    // Sends the text as the given user from the given address. The size includes the terminator.
    const auto message = [&](const char* user, const char* address) {
        Request r("MESSAGE", "#0", 767, 0, "", writeBit);
        r.input(516, static_cast<int>(sizeof text));
        r.from(user, address);
        return r.call(msgDisplay, text);
    };
    // Anyone can claim the name server's name.
    EXPECT_EQ(message("ENS", "127.0.0.2"), 0);
    // The right address with another user's name is not enough either. Both messages are accepted
    // with 0 and logged, but stop nothing.
    EXPECT_EQ(message("OPERATOR", "127.0.0.5"), 0);
    EXPECT_TRUE(logged(text));
    EXPECT_EQ(ServerExitCondition, 0);
    EXPECT_EQ(dieCalls, 0);
    // Name and address both match: the same text now stops the server, with exit code 1.
    EXPECT_EQ(message("ENS", "127.0.0.5"), 0);
    EXPECT_TRUE(logged("stopping server process (as per configuration: SetDieOnAddressInUse(FALSE); to prevent this)"));
    EXPECT_EQ(dieCalls, 1);
    EXPECT_NE(ServerExitCondition, 0);
    EXPECT_EQ(gSystemExitCode, 1);
    EXPECT_EQ(gHaltOnCycleHalt, -1);
    // Once only: the die function and the line.
    EXPECT_EQ(message("ENS", "127.0.0.5"), 0);
    EXPECT_EQ(dieCalls, 1);
    // A message without input has nothing to show and is refused.
    Request empty("MESSAGE", "#0", 767, 0, "", writeBit);
    EXPECT_EQ(empty.call(msgDisplay), 73);
}

} // namespace
