// Things planted where the history server keeps its own files: links that lead out of the
// history home, FIFOs, and standard files whose header's used length cannot count one more
// point. The history server neither writes, truncates nor copies through a link, no FIFO
// holds a call up, and no point goes where the header cannot count it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "history/hstlib_internal.h"
#include "hstlib_module_fixture.h"

namespace {

using Planted = hsttest::ModuleFixture<ServerRegistry>;

constexpr double noon = hsttest::dec13 + 12 * 3600;

// A file outside the history home that looks like a standard file: a header whose used
// length (5) fits no point, then two points' worth of bytes.
std::string outsideBytes()
{
    // The fill byte p makes copied bytes easy to find, and a used length of 5 is one that a length
    // reset would change, so either kind of access shows.
    std::string bytes(16 + 48, 'p');
    const StdFileHeader header{5, 0, 24, 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// The outside file lies in the root directory beside the history home, and tests plant something
// under the name that a call is about to use. Where a link is planted, the outside file has to
// come out as outsideBytes() made it.
class PlantedFiles : public Planted {
protected:
    void SetUp() override
    {
        Planted::SetUp();
        outside = root / "outside.dat";
        std::ofstream(outside, std::ios::binary) << outsideBytes();
    }

    // Leaves one point of value 2.5 in the ring, not yet written, so that a following write has
    // something to put in the file. The file name is matched to the storage kind, ts for standard
    // and ta for plain.
    HistoryRecord& doubles(bool standard)
    {
        HistoryRecord& r = addRecord("HSTEQM", "VOLTS", "DEV0", 512, 1);
        r.useStdFiles = standard ? -1 : 0;
        std::strcpy(r.fileName, standard ? "ts261213.1b" : "ta261213.1b");
        push<double>(r, noon, {2.5});
        return r;
    }

    // A symbolic link, or a hard link: another name of the same file, which the home's
    // directory lets anybody with write access there make.
    void link(const std::string& name, bool hard = false) const
    {
        if (hard)
            std::filesystem::create_hard_link(outside, hist / name);
        else
            std::filesystem::create_symlink(outside, hist / name);
    }

    std::filesystem::path outside;
};

TEST_F(PlantedFiles, NoWriteGoesThroughALinkOutOfTheHome)
{
    const struct Case {
        const char* what;
        bool standard;
        const char* linked;
        // What the calls return is ignored here; the cases are judged by the outside file, and for
        // symbolic links also by the link still being there.
        std::function<void(HistoryRecord&)> run;
    } cases[] = {
        {"point appended", false, "ta261213.1b", [](HistoryRecord& r) { WriteRecordToLTS(&r, 0, 0); }},
        {"point of interest", false, "pi261213.1b", [](HistoryRecord& r) { WriteRecordToPIF(&r); }},
        {"point of a standard file", true, "ts261213.1b", [](HistoryRecord& r) { WriteRecordToLTS(&r, 0, 0); }},
        {"torn length reset", true, "ts261213.1b", [](HistoryRecord& r) { checkFileIntegrity(&r); }},
        {"standard file made", true, "ts261213.1b", [](HistoryRecord&) { makeStandardFiles(0, 0, 13); }},
        {"fresh header", true, "ts261213.1b", [](HistoryRecord&) { resetStats("ts261213.1b", 24); }},
    };
    for (const bool hard : {false, true})
        for (const Case& c : cases) {
            // Each round starts from an empty home and a new, zeroed table, so no record or file
            // carries over from the round before. The outside file is written anew too, which
            // keeps one failing case from failing the later ones.
            std::filesystem::remove_all(hist);
            std::filesystem::create_directories(hist);
            freeHstMemory();
            hstTbl = static_cast<HistoryRecord*>(std::calloc(100, sizeof(HistoryRecord)));
            std::ofstream(outside, std::ios::binary) << outsideBytes();
            HistoryRecord& r = doubles(c.standard);
            link(c.linked, hard);
            c.run(r);
            EXPECT_TRUE(vasktest::readFile(outside) == outsideBytes()) << c.what << (hard ? " (hard link)" : "");
            // A hard link is no symlink, so only the symbolic one can be checked for having been
            // neither replaced nor renamed.
            if (!hard) {
                EXPECT_TRUE(std::filesystem::is_symlink(hist / c.linked)) << c.what;
            }
        }
}

TEST_F(PlantedFiles, AWriteThroughALinkFailsAsAFileError)
{
    for (const bool hard : {false, true}) {
        std::filesystem::remove(hist / "ta261213.1b");
        freeHstMemory();
        hstTbl = static_cast<HistoryRecord*>(std::calloc(100, sizeof(HistoryRecord)));
        HistoryRecord& r = doubles(false);
        link("ta261213.1b", hard);
        // The call itself gives 0; the refusal shows in lastWriteStatus, and lastArchived stays 0
        // because no point was stored.
        ASSERT_EQ(WriteRecordToLTS(&r, 0, 0), 0);
        EXPECT_EQ(r.lastWriteStatus, 21) << hard;
        EXPECT_DOUBLE_EQ(r.lastArchived, 0) << hard;
    }
    // The 2 links are the names outside.dat and ta261213.1b of one file. Only the hard link leads
    // to this line, as a symbolic link does not add to a file's link count.
    EXPECT_NE(vasktest::readFile(logs / "fec.log").find("ta261213.1b has 2 links : not written"), std::string::npos);
}

TEST_F(PlantedFiles, ALinkToNothingMakesNoFileOutsideTheHome)
{
    // Opening a dangling symbolic link for creation normally makes the file it points to, so the
    // target's absence shows that the link was not followed.
    const std::filesystem::path nowhere = root / "made-outside";
    for (const bool standard : {false, true}) {
        freeHstMemory();
        hstTbl = static_cast<HistoryRecord*>(std::calloc(100, sizeof(HistoryRecord)));
        HistoryRecord& r = doubles(standard);
        std::filesystem::remove(hist / r.fileName);
        std::filesystem::create_symlink(nowhere, hist / r.fileName);
        if (standard)
            makeStandardFiles(0, 0, 13);
        else
            WriteRecordToLTS(&r, 0, 0);
        EXPECT_FALSE(std::filesystem::exists(nowhere)) << standard;
    }
}

TEST_F(PlantedFiles, ALinkedAlternateGivesAFreshStandardFileNoPoints)
{
    doubles(true);
    // 64 zero bytes stand for a standard file whose header is still to be filled; the plain file
    // of the same date, from which points could be converted, is the link.
    std::ofstream(hist / "ts261213.1b", std::ios::binary) << std::string(64, '\0');
    link("ta261213.1b");
    ASSERT_EQ(resetStats("ts261213.1b", 24), 0);
    const std::string bytes = histFile("ts261213.1b");
    StdFileHeader header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.usedLength, 0u);
    EXPECT_EQ(bytes.find('p'), std::string::npos);
    EXPECT_TRUE(vasktest::readFile(outside) == outsideBytes());
}

// Runs the call; when it has not returned within the bound, feeds the FIFO (a few times: a
// reader may open it again) so that the call can end and the test program with it.
bool returnsAtOnce(const std::filesystem::path& fifo, const std::function<void()>& call)
{
    // The future of std::async waits for its call when destroyed, so a call stuck on the FIFO
    // would hang the whole program if this function just returned.
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return true;
    const std::string bytes(64, '\0');
    for (int i = 0; i < 50 && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
        // Opening for both reading and writing does not wait for another end on Linux, and it
        // gives a blocked opener its partner, whichever side that is.
        const int feed = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (feed >= 0 && ::write(feed, bytes.data(), bytes.size()) < 0)
            ADD_FAILURE() << "cannot feed " << fifo;
        if (feed >= 0)
            ::close(feed);
    }
    done.wait();
    return false;
}

TEST_F(PlantedFiles, AFifoInPlaceOfAFileHoldsNoCallUp)
{
    const struct Case {
        const char* what;
        bool standard;
        const char* fifo;
        std::function<void(HistoryRecord&, const std::filesystem::path&)> run;
    } cases[] = {
        {"plain file checked", false, "ta261213.1b",
         [](HistoryRecord& r, auto&) { EXPECT_EQ(checkFileIntegrity(&r), 21); }},
        {"standard file checked", true, "ts261213.1b",
         [](HistoryRecord& r, auto&) { EXPECT_EQ(checkFileIntegrity(&r), 21); }},
        {"standard file written", true, "ts261213.1b",
         [](HistoryRecord& r, auto&) {
             WriteRecordToLTS(&r, 0, 0);
             EXPECT_EQ(r.lastWriteStatus, 21);
         }},
        {"alternate converted", true, "ta261213.1b", [](HistoryRecord&, auto&) { resetStats("ts261213.1b", 24); }},
        {"time searched", false, "ta261213.1b",
         [](HistoryRecord& r, const std::filesystem::path& hist) {
             std::string path = (hist / "ta261213.1b").string();
             EXPECT_LT(locateRecordFromLTS(path.data(), static_cast<int>(path.size() - 11), &r, noon), 0);
         }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(hist);
        std::filesystem::create_directories(hist);
        freeHstMemory();
        hstTbl = static_cast<HistoryRecord*>(std::calloc(100, sizeof(HistoryRecord)));
        HistoryRecord& r = doubles(c.standard);
        // For the converted alternate the standard file stays and only its ta twin becomes a FIFO;
        // in the other standard cases the next step removes it, since mkfifo fails on a name that
        // exists.
        if (c.standard)
            std::ofstream(hist / "ts261213.1b", std::ios::binary) << std::string(64, '\0');
        std::filesystem::remove(hist / c.fifo);
        ASSERT_EQ(::mkfifo((hist / c.fifo).c_str(), 0644), 0) << c.what;
        EXPECT_TRUE(returnsAtOnce(hist / c.fifo, [&] { c.run(r, hist); })) << c.what;
    }
}

TEST_F(PlantedFiles, AFifoInPlaceOfTheHomeManifestHoldsNoRewriteUp)
{
    doubles(false);
    ASSERT_EQ(::mkfifo((hist / "historymf.csv").c_str(), 0644), 0);
    EXPECT_TRUE(returnsAtOnce(hist / "historymf.csv", [] { updateHstHomeManifest(); }));
    EXPECT_TRUE(std::filesystem::is_regular_file(hist / "historymf.csv"));
    EXPECT_NE(histFile("historymf.csv").find(", HSTEQM, "), std::string::npos);
}

// A standard file's header counts its points in 32 bits: a used length at its end would
// put the point 4 GB out and wrap the count back to the file's start.
TEST_F(PlantedFiles, AUsedLengthTheHeaderCannotCountOnTakesNoPoint)
{
    HistoryRecord& r = doubles(true);
    std::string bytes(64, '\0');
    // 0xFFFFFFF0 is 4294967280, or 178956970 points of 24 bytes, so it does not look torn. One
    // more point would make 4294967304, which wraps to 8 in 32 bits.
    const StdFileHeader full{0xFFFFFFF0u, 0, 24, 0};  // whole points of 24 bytes
    std::memcpy(bytes.data(), &full, sizeof full);
    std::ofstream(hist / "ts261213.1b", std::ios::binary) << bytes;
    ASSERT_EQ(WriteRecordToLTS(&r, 0, 0), 0);
    EXPECT_EQ(r.lastWriteStatus, 21);
    // Asserted before the file is read back, since a point put at the claimed offset would leave a
    // file of 4 GB to load.
    ASSERT_EQ(std::filesystem::file_size(hist / "ts261213.1b"), 64u);
    EXPECT_TRUE(histFile("ts261213.1b") == bytes);
}

TEST_F(PlantedFiles, APoolHeaderThatCannotCountTheValueTakesNoPoint)
{
    HistoryRecord& r = doubles(true);
    std::free(r.data);
    auto* pool = static_cast<DataPoolEntry*>(std::calloc(5, sizeof(DataPoolEntry)));
    // The text takes 22 bytes with its terminating zero, and 4294967280 + 22 wraps to 6.
    const char text[] = "twenty-one characters";
    for (int i = 0; i < 5; ++i) {
        pool[i].capacity = sizeof text;
        pool[i].buffer = std::calloc(1, sizeof text);
    }
    std::memcpy(pool[r.head].buffer, text, sizeof text);
    pool[r.head].size = sizeof text;
    r.data = pool;
    r.usesDataPool = -1;
    r.pointSize = 16;
    r.poolEntrySize = sizeof text;
    // The points file has a zero used length and could take a point; it is the pool file alone
    // that cannot take the value. Neither may change, or a point would refer to a value that was
    // not stored.
    const std::string points(64, '\0');
    std::string values(64, '\0');
    const StdFileHeader full{0xFFFFFFF0u, 0, 32, 0};
    std::memcpy(values.data(), &full, sizeof full);
    std::ofstream(hist / "ts261213.1b", std::ios::binary) << points;
    std::ofstream(hist / "td261213.1b", std::ios::binary) << values;
    ASSERT_EQ(WriteRecordToLTS(&r, 0, 0), 0);
    EXPECT_EQ(r.lastWriteStatus, 21);
    ASSERT_EQ(std::filesystem::file_size(hist / "td261213.1b"), 64u);
    EXPECT_TRUE(histFile("td261213.1b") == values);
    EXPECT_TRUE(histFile("ts261213.1b") == points);
}

TEST_F(PlantedFiles, AFifoInPlaceOfTheModulesManifestHoldsNoIndexLookUp)
{
    const std::filesystem::path cache = std::filesystem::path(fecDbPath) / "HSTEQM" / "cache";
    std::filesystem::create_directories(cache);
    ASSERT_EQ(::mkfifo((cache / "hstmf.csv").c_str(), 0644), 0);
    EXPECT_TRUE(returnsAtOnce(cache / "hstmf.csv", [] {
        // -1 is also the answer for a record that is not listed; what matters here is that the
        // call comes back at all.
        EXPECT_EQ(findRecordIndexInHstManifest("HSTEQM", "VOLTS", "DEV0", 512, 1), -1);
    }));
}

} // namespace
