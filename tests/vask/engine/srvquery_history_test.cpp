// The history stock properties of a server, asked through the engine's stock table on
// contracts made by hand: the module's history records, their filters, the annotations of
// time stamps and the server's network globals. ctest runs each test in a process of its own:
// run the program through ctest, or one test at a time with --gtest_filter.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "serverdb/srvdbase_neighbours.h"
#include "history_record_info.h"
#include "hstlib_module_fixture.h"
#include "stock_query_fixture.h"
#include "vask/srvdbase_globals.h"

namespace {

using namespace stockquery;

// Runs the stock properties inside the test process: a test describes a request as an Ask,
// askStock carries it out for HSTEQM, and the Answer holds the code, size and bytes. HistoryStock
// prepares the engine's work area and the records; the classes derived from it add the requests
// for filters and annotations. The tests read and change the engine's global tables directly, so
// an answer can be compared with hstTbl and the record count. Annotations are files below the
// fixture's history directory, which lets tests plant or look for them on disk.
constexpr int INT16 = 513, NAME16INTINT = 554, NAME64DBLDBL = 557;
// The sizes in bytes of one record and one filter entry as they travel. STRUCT requests count
// bytes, so a valid size is a multiple of these.
constexpr int recordBytes = 164, filtBytes = 260;
constexpr const char* eqm = "HSTEQM";

using hsttest::RecordInfo;

struct Filt {
    std::int32_t index;
    char text[256];
};
// The structure is sent and read as raw bytes, so padding would shift the entries: 4 for the index
// and 256 for the text.
static_assert(sizeof(Filt) == filtBytes, "Filt");

// Gives a structure's bytes as they lie in memory, which is how a STRUCT input is passed.
template <typename T>
std::vector<unsigned char> bytes(const T& value)
{
    std::vector<unsigned char> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// Has no terminator; the input size given beside it ends the text.
std::vector<unsigned char> text(const std::string& s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}

// The index counts values of type T from the start of the answer, not elements of the answer's
// format: in an element of 24 bytes the integers at bytes 16 and 20 have the indexes 4 and 5.
template <typename T>
T at(const Answer& a, int i)
{
    T v;
    std::memcpy(&v, a.out.data() + static_cast<std::size_t>(i) * sizeof v, sizeof v);
    return v;
}

class HistoryStock : public hsttest::ModuleFixture<ServerRegistry> {
protected:
    void SetUp() override
    {
        hsttest::ModuleFixture<ServerRegistry>::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // asked for before going on with a half-made fixture.
        if (HasFatalFailure())
            return;
        area.assign(65536, 0);
        // The engine keeps a bare pointer into area, so the vector must not be resized while a
        // test runs.
        tmpWorkArea = area.data();
        tmpWorkAreaSize = static_cast<int>(area.size());
    }
    void TearDown() override
    {
        // Cleared while area still exists, so the engine is not left with a pointer to freed
        // memory.
        tmpWorkArea = nullptr;
        tmpWorkAreaSize = 0;
        hsttest::ModuleFixture<ServerRegistry>::TearDown();
    }
    static Answer ask(const Ask& a) { return askStock(a, eqm); }
    // Three records of HSTEQM (VOLTS at DEV0 and DEV1, AMPS at DEV0) and one of another module.
    void threeRecords()
    {
        // Each record gets depths of its own, so a test can tell from 20 and 2 that it reads the
        // second one.
        ASSERT_GE(record("VOLTS", DOUBLE, 1, 101, spec(10, 1)), 0);
        ASSERT_GE(record("VOLTS", DOUBLE, 1, 102, spec(20, 2), "DEV1"), 0);
        ASSERT_GE(record("AMPS", DOUBLE, 1, 103, spec(30, 3)), 0);
        // The table then holds four records, but requests to HSTEQM count three.
        addRecord("OTHEQM", "VOLTS", "DEV0", DOUBLE, 1);
    }
    std::string annotations() const { return (hist / "ANNOTATIONS").string(); }
    std::vector<unsigned char> area;
};

TEST_F(HistoryStock, TheModulesRecordsAreCountedAndAFilterNamesOnlyItsProperty)
{
    Answer none = ask({"NHISTORIES", "DEV0", INT16, 1});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(at<std::int16_t>(none, 0), 0);
    // A count is one value: room for two is refused, not filled in part.
    EXPECT_EQ(ask({"NHISTORIES", "DEV0", INT16, 2}).code, 73);
    ASSERT_NO_FATAL_FAILURE(threeRecords());
    EXPECT_EQ(at<std::int16_t>(ask({"NHISTORIES", "DEV0", INT16, 1}), 0), 3);

    Answer all = ask({"HISTORIES", "DEV0", NAME64, 10});
    ASSERT_EQ(all.code, 0);
    EXPECT_EQ(all.size, 3);
    EXPECT_EQ(all.text(0, 64), "VOLTS");
    EXPECT_EQ(all.text(2, 64), "AMPS");
    // The filter is written in lower case and still finds VOLTS. It matches the property and not
    // the device, so the records of DEV0 and DEV1 both come back.
    Answer volts = ask({"HISTORIES", "DEV0", NAME64, 10, READ, "", CHAR, 5, text("volts")});
    ASSERT_EQ(volts.code, 0);
    EXPECT_EQ(volts.size, 2);  // both devices
    EXPECT_EQ(volts.text(1, 64), "VOLTS");
    EXPECT_EQ(ask({"HISTORIES", "DEV0", NAME64, 10, READ, "", NAME16, 2, namesOf({"VOLTS", "AMPS"}, 16)}).code, 23);
    EXPECT_EQ(ask({"HISTORIES", "DEV0", INT32, 10}).code, 2);
}

TEST_F(HistoryStock, NamesAreCutToTheFormatsWidth)
{
    registerProperty("BEAM_POSITION_SIGNAL_X", DOUBLE, 1);
    ASSERT_GE(record("BEAM_POSITION_SIGNAL_X", DOUBLE, 1, 101, spec()), 0);
    Answer a = ask({"HISTORIES", "DEV0", NAME16, 2});
    ASSERT_EQ(a.code, 0);
    EXPECT_EQ(a.size, 1);
    // The name has 22 letters and fills the 16 bytes without a terminator, so the string is built
    // with a fixed length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.out.data()), 16), "BEAM_POSITION_SI");
}

TEST_F(HistoryStock, RecordsAreWholeHRSr4Records)
{
    ASSERT_NO_FATAL_FAILURE(threeRecords());
    // 300 bytes would hold one record and part of a second. 328 is exactly two, so the next
    // request fails by its tag alone.
    EXPECT_EQ(ask({"HISTORIES", "DEV0", STRUCT, 300, READ, "HRSr4"}).code, 153);
    EXPECT_EQ(ask({"HISTORIES", "DEV0", STRUCT, 328, READ, "HRSr5"}).code, 62);
    Answer two = ask({"HISTORIES", "DEV0", STRUCT, 2 * recordBytes, READ, "HRSr4"});
    ASSERT_EQ(two.code, 0);
    EXPECT_EQ(two.size, 2 * recordBytes);
    // Index 1 is the record made with spec(20, 2); the remaining values are those that spec() sets
    // by itself.
    const RecordInfo second = at<RecordInfo>(two, 1);
    EXPECT_STREQ(second.property, "VOLTS");
    EXPECT_STREQ(second.device, "DEV1");
    EXPECT_EQ(second.dataSize, 1);
    EXPECT_EQ(second.dataFormat, DOUBLE);
    EXPECT_EQ(second.depthShort, 20);
    EXPECT_EQ(second.depthLong, 2);
    EXPECT_EQ(second.heartbeat, 900);
    EXPECT_EQ(second.pollingRate, 1000);
    EXPECT_FLOAT_EQ(second.tolerancePct, 0.1f);
    // More room than records: the returned size counts the records.
    EXPECT_EQ(ask({"HISTORIES", "DEV0", STRUCT, 10 * recordBytes, READ, "HRSr4"}).size, 3 * recordBytes);
}

TEST_F(HistoryStock, AddingARecordChecksTheRequestAndTakesTheDefaultsForAName)
{
    RecordInfo info{};
    std::strcpy(info.property, "AMPS");
    std::strcpy(info.device, "DEV1");
    info.dataSize = 1;
    info.dataFormat = DOUBLE;
    std::vector<unsigned char> two = bytes(info);
    two.insert(two.end(), two.begin(), two.end());
    struct Case {
        const char* what;
        Ask ask;
        int code;
    } cases[] = {
        {"a read", {"ADDHISTORY", "DEV0", NOFORMAT, 0, READ, "", CHAR, 5, text("VOLTS")}, 73},
        {"two records", {"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", STRUCT, 2 * recordBytes, two}, 23},
        {"not whole records", {"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", STRUCT, 100, two}, 73},
        {"an unknown name", {"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", CHAR, 10, text("NOSUCHPROP")}, 36},
        {"a name of two elements",
         {"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", NAME16, 2, namesOf({"A", "B"}, 16)},
         23},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(c.ask).code, c.code) << c.what;
    // Checked after all the refusals: none of them may add a record or set the flag for late
    // additions.
    EXPECT_EQ(nHistoryRecords, 0);
    EXPECT_EQ(gIsLclHstLateAddition, 0);

    // Records made before this one would have standard files; from the first addition on none has.
    useStandardFileSet = -1;
    // A name brings no settings, so the defaults are used, and the device comes from the request's
    // address.
    ASSERT_EQ(ask({"ADDHISTORY", "DEV1", NOFORMAT, 0, WRITE, "", CHAR, 5, text("VOLTS")}).code, 0);
    ASSERT_EQ(nHistoryRecords, 1);
    const HistoryRecord& r = hstTbl[0];
    EXPECT_STREQ(r.device, "DEV1");
    EXPECT_EQ(r.pollingRate, 1000);
    EXPECT_EQ(r.archiveRate, 1000);
    EXPECT_EQ(r.depthShort, 600);
    EXPECT_EQ(r.depthLong, 1);
    EXPECT_EQ(r.heartbeat, 900);
    EXPECT_FLOAT_EQ(r.tolerancePct, 0.1f);
    EXPECT_FLOAT_EQ(r.toleranceAbs, 0.0f);
    EXPECT_EQ(r.useStdFiles, 0);
    EXPECT_NE(gIsLclHstLateAddition, 0);
    ASSERT_GE(record("POWER", DOUBLE, 1, 150, spec()), 0);
    // This record was made by the usual call and not by ADDHISTORY, yet it has no standard files
    // either, because the addition before it switched them off for the program.
    EXPECT_EQ(hstTbl[1].useStdFiles, 0);

    // Values given in the structure take the place of the defaults: a depth of 7 and not 600, a
    // heartbeat of 60 and not 900.
    info.depthShort = 7;
    info.pollingRate = 2000;
    info.heartbeat = 60;
    ASSERT_EQ(ask({"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", STRUCT, recordBytes, bytes(info)}).code, 0);
    ASSERT_EQ(nHistoryRecords, 3);
    EXPECT_STREQ(hstTbl[2].property, "AMPS");
    EXPECT_EQ(hstTbl[2].depthShort, 7);
    EXPECT_EQ(hstTbl[2].pollingRate, 2000);
    EXPECT_EQ(hstTbl[2].heartbeat, 60);
}

// A record's names are written into text manifests with one line for each record and ',' between
// the columns. A line break or a comma in the property or the device is refused with 141,
// whichever field holds it.
TEST_F(HistoryStock, NamesThatWouldBreakTheManifestsLinesAreRefused)
{
    ASSERT_GE(record("VOLTS", DOUBLE, 1, 101, spec()), 0);
    RecordInfo info{};
    std::strcpy(info.property, "AMPS");
    // Written out, this device would end its line and begin another that reads like a record 102
    // for POWER.
    std::strcpy(info.device, "DEV1\n102, HSTEQM, POWER");
    info.dataSize = 1;
    info.dataFormat = DOUBLE;
    EXPECT_EQ(ask({"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", STRUCT, recordBytes, bytes(info)}).code, 141);
    std::strcpy(info.property, "AMPS\r");
    std::strcpy(info.device, "DEV1");
    EXPECT_EQ(ask({"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", STRUCT, recordBytes, bytes(info)}).code, 141);
    // A ',' would shift the manifests' columns.
    std::strcpy(info.property, "AMPS, 7");
    EXPECT_EQ(ask({"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", STRUCT, recordBytes, bytes(info)}).code, 141);
    std::strcpy(info.property, "AMPS");
    std::strcpy(info.device, "DEV1,DEV2");
    EXPECT_EQ(ask({"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", STRUCT, recordBytes, bytes(info)}).code, 141);
    // The valid record made at the start is still the only one.
    EXPECT_EQ(nHistoryRecords, 1);
}

// A point the record's size cannot hold would be read into a ring laid out for a smaller one.
TEST_F(HistoryStock, ARecordWhosePointsSizeOverflowsIsRefused)
{
    RecordInfo info{};
    std::strcpy(info.property, "AMPS");
    std::strcpy(info.device, "DEV1");
    // Cut to 32 bits the product would be 8, the size of a single double, and would look like a
    // valid small point.
    info.dataSize = 0x20000001;  // 8 bytes each: 2^32 + 8
    info.dataFormat = DOUBLE;
    info.depthShort = 2;
    EXPECT_EQ(ask({"ADDHISTORY", "DEV0", NOFORMAT, 0, WRITE, "", STRUCT, recordBytes, bytes(info)}).code, 14);
    EXPECT_EQ(nHistoryRecords, 0);
}

// Adds requests that carry a filter entry. A write is sent as a read and write in one, so its
// answer already shows the table after the change.
class HistoryFilters : public HistoryStock {
protected:
    Answer write(int index, const std::string& filter, int outBytes = filtBytes)
    {
        Filt f{};
        f.index = index;
        // The entry is zeroed first, so a text of fewer than 256 characters stays terminated.
        std::memcpy(f.text, filter.data(), std::min<std::size_t>(filter.size(), sizeof f.text));
        return ask(
            written({"HSTFILTERS", "DEV0", STRUCT, outBytes, READ | WRITE, "Filt", STRUCT, filtBytes, bytes(f)}));
    }
    // Sets the input's tag, which the lists that build an Ask here leave out. It works on a copy,
    // so the braces can be passed directly.
    static Ask written(Ask a, const char* tag = "Filt")
    {
        a.tagIn = tag;
        return a;
    }
};

// Follows one record's link through three writes: its own text, the text of another link, and
// "NONE". A link leaves the list when its record lets go of it, so writing the same text must not
// free and replace it.
TEST_F(HistoryFilters, TheSameTextKeepsTheLinkAndANewTextFreesTheOld)
{
    // Without records there is no entry to return, hence 12.
    EXPECT_EQ(ask({"HSTFILTERS", "DEV0", STRUCT, filtBytes, READ, "Filt"}).code, 12);
    ASSERT_NO_FATAL_FAILURE(threeRecords());
    FilterLink* old = hsttest::plantFilter("/CTX/SRV/DEV[MODE]", 0, "1");
    FilterLink* next = hsttest::plantFilter("/CTX/SRV/DEV[MODE]", 0, "2");
    hstTbl[1].filter = old;
    char current[323];
    // Takes the text as the engine itself writes it, since that is the form a client reads and
    // sends back.
    getHistoryFilterString(old, current);

    Answer same = write(1, current, 4 * filtBytes);
    ASSERT_EQ(same.code, 0);
    EXPECT_EQ(hstTbl[1].filter, old);
    EXPECT_TRUE(hsttest::isListed(old));
    // Four entries, 1040 bytes: the table is listed whole, with the record of OTHEQM.
    EXPECT_EQ(same.size, 4 * filtBytes);  // one for each record of the table
    EXPECT_EQ(at<Filt>(same, 1).index, 1);
    EXPECT_STREQ(at<Filt>(same, 1).text, current);
    // A record without a filter reads as "NONE", the same word that removes one when written.
    EXPECT_STREQ(at<Filt>(same, 0).text, "NONE");

    char wanted[323];
    getHistoryFilterString(next, wanted);
    ASSERT_EQ(write(1, wanted).code, 0);
    // The text matches the link planted earlier, and the record gets that very link.
    EXPECT_EQ(hstTbl[1].filter, next);
    EXPECT_FALSE(hsttest::isListed(old));

    ASSERT_EQ(write(1, "NONE").code, 0);
    EXPECT_EQ(hstTbl[1].filter, nullptr);
    EXPECT_FALSE(hsttest::isListed(next));
}

TEST_F(HistoryFilters, AWriteNamesOneRecordOfTheTable)
{
    ASSERT_NO_FATAL_FAILURE(threeRecords());
    // The table holds the indexes 0 to 3, so 4 is the first one beyond it.
    EXPECT_EQ(write(4, "NONE").code, 12);
    EXPECT_EQ(write(-1, "NONE").code, 12);
    Filt f{};
    std::vector<unsigned char> two = bytes(f);
    two.insert(two.end(), two.begin(), two.end());
    // The refusals differ by cause: 23 for two entries, 62 for a wrong tag on either side, and 2
    // for an input that is not a structure.
    EXPECT_EQ(ask(written({"HSTFILTERS", "DEV0", STRUCT, 0, WRITE, "Filt", STRUCT, 2 * filtBytes, two})).code, 23);
    EXPECT_EQ(ask(written({"HSTFILTERS", "DEV0", STRUCT, 0, WRITE, "Filt", STRUCT, filtBytes, bytes(f)}, "AWSr4")).code,
              62);
    EXPECT_EQ(ask(written({"HSTFILTERS", "DEV0", STRUCT, 0, WRITE, "Filt", CHAR, filtBytes, bytes(f)})).code, 2);
    EXPECT_EQ(ask({"HSTFILTERS", "DEV0", STRUCT, filtBytes, READ, "ADS"}).code, 62);
}

// Shortens the requests for annotations, where the device name is the time stamp in decimal and
// leads to a file named after it.
class Annotations : public HistoryStock {
protected:
    static Answer put(const std::string& device, const std::string& note, int outSize = 0)
    {
        return ask({"HISTORY.CMT", device, CHAR, outSize, READ | WRITE, "", CHAR, static_cast<int>(note.size()),
                    text(note)});
    }
    static Answer get(const std::string& device, int size = 64) { return ask({"HISTORY.CMT", device, CHAR, size}); }
    // Takes exactly the returned size, so a line end kept or a text cut short shows in the
    // comparison.
    static std::string answerText(const Answer& a)
    {
        return std::string(reinterpret_cast<const char*>(a.out.data()), static_cast<std::size_t>(a.size));
    }
};

TEST_F(Annotations, AnAnnotationIsWrittenOnceAndReadAsItsFirstLine)
{
    ASSERT_EQ(put("1797163200", "beam lost\nsecond line").code, 0);
    EXPECT_EQ(put("1797163200", "again").code, 43);
    Answer a = get("1797163200");
    ASSERT_EQ(a.code, 0);
    // The line end belongs to the answer: ten characters, and nothing of the second line.
    EXPECT_EQ(answerText(a), "beam lost\n");
    Answer shorter = get("1797163200", 4);
    EXPECT_EQ(shorter.size, 4);
    EXPECT_EQ(answerText(shorter), "beam");
    // None of these names leads to an annotation: the first has none, 0 and -5 are not positive,
    // the path does not begin with a number, and the last exceeds 2147483647.
    struct Case {
        const char* device;
        int code;
    } cases[] = {{"1797163201", 35}, {"0", 35}, {"-5", 35}, {"../../etc/passwd", 35}, {"99999999999", 35}};
    for (const Case& c : cases)
        EXPECT_EQ(get(c.device).code, c.code) << c.device;
    // Only the number leading the name counts: nothing lands outside the directory.
    ASSERT_EQ(put("17/../../outside", "x").code, 0);
    // The digits before the first '/' give 17, and the rest of the name is dropped.
    EXPECT_TRUE(std::filesystem::exists(annotations() + "/17.cmt"));
    EXPECT_EQ(put("1797163202", "as text", 0).code, 0);
    EXPECT_EQ(ask({"HISTORY.CMT", "1797163203", CHAR, 0, WRITE, "", INT32, 1, bytesOf<std::int32_t>({1})}).code, 2);
}

// A link standing where an annotation's file would be counts as present for a write, which returns
// 43, while a read returns 21. The file it points to keeps its content.
TEST_F(Annotations, APlantedLinkIsNeitherWrittenThroughNorRead)
{
    const std::filesystem::path target = root / "target.txt";
    std::ofstream(target) << "secret\n";
    std::filesystem::create_directories(annotations());
    std::filesystem::create_symlink(target, annotations() + "/1797163200.cmt");
    EXPECT_EQ(put("1797163200", "overwrite").code, 43);
    EXPECT_EQ(vasktest::readFile(target), "secret\n");
    EXPECT_EQ(get("1797163200").code, 21);
    // Listing with texts has to open each file in the range, so it meets the link as well.
    EXPECT_EQ(ask({"HISTORY.CMTS", "DEV0", STRING, 256, READ, "128", INT32, 2,
                   bytesOf<std::int32_t>({1797163000, 1797163300})})
                  .code,
              21);
}

TEST_F(Annotations, APathThatWouldBeCutIsRefusedAndNothingWritten)
{
    // The filler is chosen so that hist, two slashes and the letters make exactly 120 characters.
    // This needs hist to have at most 118, or the unsigned count would wrap.
    const std::string deep = hist.string() + "/" + std::string(120 - hist.string().size() - 2, 'd') + "/";
    ASSERT_EQ(deep.size(), 120u);
    std::snprintf(arcDbPath, sizeof arcDbPath, "%s", deep.c_str());
    EXPECT_EQ(put("1797163200", "note").code, 21);
    // The directory does not exist beforehand, so its absence shows that the refusal came before
    // anything was created.
    EXPECT_FALSE(std::filesystem::exists(deep));
    EXPECT_EQ(get("1797163200").code, 21);
    EXPECT_EQ(ask({"HISTORY.CMTS", "DEV0", INT32, 10}).code, 21);
}

TEST_F(Annotations, AWriteThatFailsLeavesNoPartialAnnotation)
{
    std::filesystem::create_directories(annotations());
    // By default this signal ends the process when a file grows past its limit; ignored, it lets
    // the write fail with an error that the engine can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit small{8, RLIM_INFINITY};
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Keeps the hard limit as it is. A process without privileges cannot raise it again, and the
    // restore below would fail.
    small.rlim_max = before.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int code = put("1797163200", std::string(100, 'x')).code;
    // Restored before the first check, because the limit holds for whatever the process writes, a
    // test report included.
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_EQ(code, 21);
    EXPECT_FALSE(std::filesystem::exists(annotations() + "/1797163200.cmt"));
    // The time can be annotated afterwards.
    EXPECT_EQ(put("1797163200", "whole").code, 0);
}

TEST_F(Annotations, ARangeListsTheAnnotatedTimesInEachForm)
{
    const int t1 = 1797163200, t2 = t1 + 60, t3 = t1 + 120;
    for (int t : {t1, t2, t3})
        ASSERT_EQ(put(std::to_string(t), "note " + std::to_string(t) + "\nmore").code, 0);
    // Lies 10 s before the first range, so a listing that ignored the start would return four
    // times.
    ASSERT_EQ(put(std::to_string(t1 - 10), "earlier").code, 0);
    const auto range = [](int from, int to) { return bytesOf<std::int32_t>({from, to}); };

    Answer forward = ask({"HISTORY.CMTS", "DEV0", INT32, 10, READ, "", INT32, 2, range(t1, t3)});
    Answer swapped = ask({"HISTORY.CMTS", "DEV0", INT32, 10, READ, "", INT32, 2, range(t3, t1)});
    ASSERT_EQ(forward.code, 0);
    EXPECT_EQ(forward.size, 3);
    EXPECT_EQ(swapped.size, 3);
    EXPECT_EQ(forward.out, swapped.out);
    // Collected in a set because the test does not count on any order among the times.
    std::set<int> times;
    for (int i = 0; i < 3; ++i)
        times.insert(at<std::int32_t>(forward, i));
    EXPECT_EQ(times, (std::set<int>{t1, t2, t3}));

    // Three times lie in the range but there is room for two, so the list ends there. The stop
    // shows that a DOUBLE range may carry fractions.
    Answer two = ask({"HISTORY.CMTS", "DEV0", DOUBLE, 2, READ, "", DOUBLE, 2,
                      bytesOf<double>({static_cast<double>(t1), t3 + 0.9})});
    ASSERT_EQ(two.code, 0);
    EXPECT_EQ(two.size, 2);  // exactly the output's size
    EXPECT_TRUE(times.count(static_cast<int>(at<double>(two, 1))));

    // A range of a single second still finds its annotation, since both ends count.
    Answer names = ask({"HISTORY.CMTS", "DEV0", NAME64, 10, READ, "", INT32, 2, range(t2, t2)});
    ASSERT_EQ(names.code, 0);
    EXPECT_EQ(names.size, 1);
    EXPECT_EQ(names.text(0, 64), GetDataTimeString(0, t2));

    // The tag gives the capacity of one text; the size of 256 is the room for all of them in
    // bytes.
    Answer texts = ask({"HISTORY.CMTS", "DEV0", STRING, 256, READ, "128", INT32, 2, range(t2, t3)});
    ASSERT_EQ(texts.code, 0);
    const char* first = reinterpret_cast<const char*>(texts.out.data());
    // The texts follow each other, each with its terminator, so the second begins one byte behind
    // the end of the first.
    const std::string a = first, b = first + a.size() + 1;
    EXPECT_EQ(std::set<std::string>({a, b}), (std::set<std::string>{std::to_string(t2) + " : note " +
                                                                         std::to_string(t2) + "\n",
                                                                     std::to_string(t3) + " : note " +
                                                                         std::to_string(t3) + "\n"}));
    // Each text has 29 characters, so with the two terminators the size is 60. The request after
    // this has room for 29, one byte less than an entry needs, and gets nothing.
    EXPECT_EQ(texts.size, static_cast<int>(a.size() + b.size() + 2));
    // Only whole entries fit.
    EXPECT_EQ(ask({"HISTORY.CMTS", "DEV0", STRING, static_cast<int>(a.size()), READ, "128", INT32, 2, range(t2, t3)})
                  .size,
              0);

    // Each case changes one thing in a request that is otherwise accepted. NaN is refused at
    // either end of the range, whatever its sign.
    struct Case {
        const char* what;
        Ask ask;
        int code;
    } cases[] = {
        {"one range value", {"HISTORY.CMTS", "DEV0", INT32, 10, READ, "", INT32, 1, bytesOf<std::int32_t>({t1})}, 14},
        {"a float range", {"HISTORY.CMTS", "DEV0", INT32, 10, READ, "", FLOAT, 2, bytesOf<float>({1, 2})}, 2},
        {"texts without capacity", {"HISTORY.CMTS", "DEV0", STRING, 256, READ, "", INT32, 2, range(t1, t3)}, 2},
        {"a name of 16", {"HISTORY.CMTS", "DEV0", NAME16, 10, READ, "", INT32, 2, range(t1, t3)}, 2},
        {"a range from NaN",
         {"HISTORY.CMTS", "DEV0", INT32, 10, READ, "", DOUBLE, 2,
          bytesOf<double>({std::numeric_limits<double>::quiet_NaN(), static_cast<double>(t3)})},
         20},
        {"a range to NaN",
         {"HISTORY.CMTS", "DEV0", INT32, 10, READ, "", DOUBLE, 2,
          bytesOf<double>({static_cast<double>(t1), -std::numeric_limits<double>::quiet_NaN()})},
         20},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(c.ask).code, c.code) << c.what;
}

TEST_F(HistoryStock, TheGlobalsAreListedWithFormatAndCount)
{
    GCastTableEntry first{}, second{};
    std::strcpy(first.name, "/TEST/BEAM_CURRENT_OF_THE_RING");
    first.format = 517;
    first.count = 4;
    std::strcpy(second.name, "/TEST/ENERGY");
    second.format = 512;
    second.count = 1;
    // The table lies on the test's stack, so the engine's pointer has to be put back before the
    // test returns.
    GCastTableEntry* table[] = {&first, &second};
    GCastTableEntry** saved = gcastTbl;
    const int savedCount = ngcasts;
    gcastTbl = table;
    ngcasts = 2;

    Answer ii = ask({"SRVGLOBALS", "DEV0", NAME16INTINT, 10});
    Answer dd = ask({"SRVGLOBALS", "DEV0", NAME64DBLDBL, 1});
    Answer n32 = ask({"SRVGLOBALS", "DEV0", NAME32, 10});
    // The code is kept and checked later: a failed ASSERT leaves the test at once and would skip
    // the restore that follows.
    const int wrong = ask({"SRVGLOBALS", "DEV0", INT32, 10}).code;
    gcastTbl = saved;
    ngcasts = savedCount;

    ASSERT_EQ(ii.code, 0);
    EXPECT_EQ(ii.size, 2);
    // The name is cut at 16 characters without a terminator, and the format begins at the next
    // byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ii.out.data()), 16), "/TEST/BEAM_CURRE");
    EXPECT_EQ(at<std::int32_t>(ii, 4), 517);  // the format before the count
    EXPECT_EQ(at<std::int32_t>(ii, 5), 4);
    EXPECT_EQ(ii.text(1, 24), "/TEST/ENERGY");
    // The second element starts at byte 24, so its format lies at byte 40, the integer with index
    // 10.
    EXPECT_EQ(at<std::int32_t>(ii, 10), 512);
    EXPECT_EQ(at<std::int32_t>(ii, 11), 1);
    ASSERT_EQ(dd.code, 0);
    // Two globals exist, but the request has room for one.
    EXPECT_EQ(dd.size, 1);
    EXPECT_EQ(dd.text(0, 64), "/TEST/BEAM_CURRENT_OF_THE_RING");
    // Here the name takes 64 bytes, so the format is the double at byte 64 and the count the one
    // at byte 72.
    EXPECT_EQ(at<double>(dd, 8), 517.0);
    EXPECT_EQ(at<double>(dd, 9), 4.0);
    EXPECT_EQ(n32.text(1, 32), "/TEST/ENERGY");
    EXPECT_EQ(wrong, 2);
}

} // namespace
