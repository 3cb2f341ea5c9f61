/*
 * Checks the two CSV manifests of the history server against exact text: hstmf.csv in a module's
 * cache directory, which lists that module's records and gives a record its index back, and
 * historymf.csv in the history home, which servers share. Records are added first;
 * dumpHistoryManifest writes the module's list, findRecordIndexInHstManifest reads it, and
 * updateHstHomeManifest replaces this server's lines in the shared one by way of a temporary file.
 * That rewrite gives 0 when a manifest was there before, 42 when there was none and 97 while
 * another server's temporary file is young.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "history/hstlib_internal.h"
#include "hstlib_fixture.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dblib_addr.h"
#include "vask/errlist.h"
#include "vask/srvdbase_exports.h"

namespace {

// Registers a module EQM on a server called MYFEC and makes the module's cache directory. Lines of
// the shared manifest that carry both names are this server's own, which a rewrite replaces.
class HistoryManifests : public HistoryServer {
protected:
    static int eqm(const char*, const char*, DTYPE*, DTYPE*, short) { return 0; }

    void SetUp() override
    {
        HistoryServer::SetUp();
        ASSERT_EQ(RegisterEquipmentModule("EQMSRV", "EQM", 1, eqm, nullptr, nullptr, 0, nullptr), 0);
        std::strcpy(gFecName, "MYFEC");
        cache = home / "EQM" / "cache";
        std::filesystem::create_directories(cache);
    }

    // The structure record of the manifests' examples and a "double" record.
    void addRecords()
    {
        HistoryRecord& s = addRecord("EQM", "REC", "DEV0", 519, 1);
        std::strcpy(s.tag, "MyTag");
        // depthLong 3 with depthLongDays 5 comes out as LongDepth 3.5, and the percentage
        // tolerance as 0.1%.
        s.depthLong = 3;
        s.depthLongDays = 5;
        s.tolerancePct = 0.1f;
        HistoryRecord& d = addRecord("EQM", "AMPL", "DEV1", 512, 2);
        d.index = 101;
        d.toleranceAbs = 0.5f;
        d.useStdFiles = -1;
        // Without long-term depth the record still shows in the module's manifest but is left out
        // of the home's.
        addRecord("EQM", "NOFILES", "DEV1", 512, 1).depthLong = 0;
    }

    std::string homeManifest() const { return histFile("historymf.csv"); }

    std::filesystem::path cache;
};

TEST_F(HistoryManifests, TheModuleManifestListsItsRecords)
{
    addRecords();
    EXPECT_EQ(dumpHistoryManifest("EQM", 0), 0);
    EXPECT_EQ(vasktest::readFile(cache / "hstmf.csv"),
              "Index, LocalName, Property, Device, DataLength, Format, Heartbeat, PollingRate, ArchiveRate, "
              "Tolerance, ShortDepth, LongDepth\n"
              "27, EQM, REC, DEV0, 1, STRUCT.MyTag, 900, 1000, 1000, 0.1%, 4, 3.5\n"
              "101, EQM, AMPL, DEV1, 2, double, 900, 1000, 1000, 0.5, 4, 1\n"
              "27, EQM, NOFILES, DEV1, 1, double, 900, 1000, 1000, 0, 4, 0\n");
    // A look-up has to match property, device, format and length together; a length of 3 instead
    // of 2 finds nothing.
    EXPECT_EQ(findRecordIndexInHstManifest("EQM", "AMPL", "DEV1", 512, 2), 101);
    EXPECT_EQ(findRecordIndexInHstManifest("EQM", "REC", "DEV0", 519, 1), 27);
    EXPECT_EQ(findRecordIndexInHstManifest("EQM", "AMPL", "DEV1", 512, 3), -1);
    EXPECT_EQ(findRecordIndexInHstManifest("EQM", "ampl", "DEV1", 512, 2), -1);  // names as written
}

// A device name of the history file may hold a ',' (a quoted cell there): the manifests keep it
// in one cell, so that the record's index is found again. A name no cell keeps whole leaves its
// row out, logged, instead of shifting the columns of the row.
TEST_F(HistoryManifests, NamesWithACommaReadBackWhole)
{
    addRecord("EQM", "AMPL", "DEV1,A", 512, 2).index = 102;
    addRecord("EQM", "AMPL", "DEV\"2", 512, 2).index = 103;
    addRecord("EQM", "AMPL", "DEV3", 512, 2).index = 104;
    EXPECT_EQ(dumpHistoryManifest("EQM", 0), 0);
    EXPECT_EQ(findRecordIndexInHstManifest("EQM", "AMPL", "DEV1,A", 512, 2), 102);
    EXPECT_EQ(findRecordIndexInHstManifest("EQM", "AMPL", "DEV3", 512, 2), 104);
    // A part of a quoted name is no match: DEV1 must not find the row of DEV1,A.
    EXPECT_EQ(findRecordIndexInHstManifest("EQM", "AMPL", "DEV1", 512, 2), -1);
    EXPECT_EQ(vasktest::readFile(cache / "hstmf.csv").find("DEV\"2"), std::string::npos);
    EXPECT_TRUE(logged("HIST: rec 103 (0x67) : a name cannot be kept in hstmf.csv : row skipped"));
    updateHstHomeManifest();  // 42: there was none to keep other servers' lines from
    const std::string home = homeManifest();
    EXPECT_NE(home.find("MYFEC, EQM, 0, 102, 0, AMPL, \"DEV1,A\", 2, double, 1, FALSE\n"), std::string::npos) << home;
    EXPECT_EQ(home.find("DEV\"2"), std::string::npos) << home;
}

TEST_F(HistoryManifests, ACommentBeforeTheHeaderIsSkipped)
{
    std::ofstream(cache / "hstmf.csv") << "# written by hand\n\nIndex, LocalName, Property, Device, DataLength, Format\n"
                                          "205, EQM, AMPL, DEV1, 2, double\n";
    EXPECT_EQ(findRecordIndexInHstManifest("EQM", "AMPL", "DEV1", 512, 2), 205);
}

TEST_F(HistoryManifests, AManifestWithoutTheLengthColumnGivesNoIndex)
{
    std::ofstream(cache / "hstmf.csv") << "Index, LocalName, Property, Device, Format\n205, EQM, AMPL, DEV1, double\n";
    EXPECT_EQ(findRecordIndexInHstManifest("EQM", "AMPL", "DEV1", 512, 2), -1);
    EXPECT_TRUE(logged("HIST: cannot find record index for EQM/DEV1[AMPL] 2 double value(s) in manifest: " +
                       std::string(cc2str(50))));
}

TEST_F(HistoryManifests, TheHomeManifestKeepsOtherServersLines)
{
    addRecords();
    // The first line belongs to another server and survives unchanged; the second is this server's
    // own from before and gives way to its present records. Both servers have a record with index
    // 27, which brings on the warning.
    std::ofstream(hist / "historymf.csv")
        << "FecName, LocalName, Port, Index, StdFiles, Property, Device, DataLength, Format, LongDepth, BigEndian\n"
           "OTHERFEC, XYZ, 3, 27, 0, VOLTS, CH1, 1, float, 2, FALSE\n"
           "MYFEC, EQM, 0, 101, 0, OLD, DEV9, 1, float, 1, FALSE\n";
    EXPECT_EQ(updateHstHomeManifest(), 0);
    EXPECT_EQ(homeManifest(),
              "FecName, LocalName, Port, Index, StdFiles, Property, Device, DataLength, Format, LongDepth, BigEndian\n"
              "OTHERFEC, XYZ, 3, 27, 0, VOLTS, CH1, 1, float, 2, FALSE\n"
              "MYFEC, EQM, 0, 27, 0, REC, DEV0, 1, STRUCT, 3.5, FALSE\n"
              "MYFEC, EQM, 0, 101, -1, AMPL, DEV1, 2, double, 1, FALSE\n");
    EXPECT_TRUE(logged("HIST: WARNING -> record 0 (EQM/DEV0[REC]) appears to conflict with local history of "
                       "XYZ/CH1[VOLTS] on FEC OTHERFEC"));
    EXPECT_FALSE(exists("historymf.csv.tmp"));
}

TEST_F(HistoryManifests, TheHomeManifestKeepsTheProcesssUmask)
{
    addRecords();
    const mode_t before = ::umask(027);
    // An expectation, not an assertion: a failed assertion would leave the test before the old
    // umask is put back, and the mask belongs to the whole process.
    EXPECT_EQ(updateHstHomeManifest(), 42);  // no manifest before
    ::umask(before);
    struct stat info{};
    ASSERT_EQ(::stat((hist / "historymf.csv").c_str(), &info), 0);
    // An ordinary file's 0666 less the mask 027 leaves 0640; a temporary file made with mode 0600
    // and then renamed would show here.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A young temporary file is another server's rewrite; an old one is left over.
TEST_F(HistoryManifests, AnotherServersRewriteIsWaitedFor)
{
    vasktest::FakeClock::set(1.7e9);
    addRecords();
    const std::filesystem::path temporary = hist / "historymf.csv.tmp";
    std::ofstream(temporary) << "half";
    // The file's time is set against the fake clock: at 299 seconds it still holds the rewrite
    // off, at 300 it counts as left over.
    utimbuf young{static_cast<time_t>(1.7e9 - 299), static_cast<time_t>(1.7e9 - 299)};
    ASSERT_EQ(::utime(temporary.c_str(), &young), 0);
    EXPECT_EQ(updateHstHomeManifest(), 97);
    EXPECT_FALSE(exists("historymf.csv"));
    utimbuf old{static_cast<time_t>(1.7e9 - 300), static_cast<time_t>(1.7e9 - 300)};
    ASSERT_EQ(::utime(temporary.c_str(), &old), 0);
    EXPECT_EQ(updateHstHomeManifest(), 42);
    EXPECT_TRUE(exists("historymf.csv"));
    EXPECT_FALSE(exists("historymf.csv.tmp"));
}

// Each thread renders its own tolerance text.
TEST_F(HistoryManifests, ToleranceTextsOfThreadsStayApart)
{
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so the counters need no lock; they are compared only
    // after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &wrong] {
            const float abs = static_cast<float>(t + 1);
            const std::string wanted = std::to_string(t + 1);
            for (int i = 0; i < 2000; ++i)
                if (getStrToleranceForManifest(abs, 0) != wanted)
                    ++wrong[t];
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    // With both tolerances set, the percentage is the one shown.
    EXPECT_STREQ(getStrToleranceForManifest(1, 0.05f), "0.05%");
}

} // namespace
