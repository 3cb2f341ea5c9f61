#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform_clock.h"
#include "runtime_fixture.h"
#include "transport/dblib_rewrite.h"

namespace {

// Two writers of one cache file, the first outlived by its lock: the second takes the lock
// over, and the first, when it ends, touches neither the second's temporary nor the file.
class CacheRewriteLock : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        target = root / "list.csv";
        temporary = root / "list.tmp";
    }

    void writeOldFile()
    {
        std::FILE* old = std::fopen(target.c_str(), "w");
        ASSERT_NE(old, nullptr);
        std::fputs("NAME\nOLD\n", old);
        std::fclose(old);
    }

    // Seconds since the temporary's last change, on the library's clock.
    void ageTemporaryBy(long seconds)
    {
        struct stat info {};
        ASSERT_EQ(lstat(temporary.c_str(), &info), 0);
        vasktest::FakeClock::set(static_cast<double>(info.st_mtime + seconds));
    }

    std::filesystem::path target, temporary;
};

enum class FirstEnds { byCommit, byAbandon };

TEST_F(CacheRewriteLock, AWriterWhoseLockWasTakenOverLeavesTheNewWritersFilesAlone)
{
    for (const FirstEnds end : {FirstEnds::byCommit, FirstEnds::byAbandon}) {
        SCOPED_TRACE(end == FirstEnds::byCommit ? "first commits" : "first abandons");
        writeOldFile();
        CacheFileRewrite first(target, temporary);
        ASSERT_EQ(first.open(), 0);
        std::fputs("NAME\nFIRST\n", first.out());
        ASSERT_EQ(std::fflush(first.out()), 0);

        CacheFileRewrite second(target, temporary);
        for (const long age : {0L, 299L}) {
            ageTemporaryBy(age);
            EXPECT_EQ(second.open(), 97) << age << " s";
        }
        ageTemporaryBy(300);
        ASSERT_EQ(second.open(), 0);
        std::fputs("NAME\n", second.out());
        ASSERT_EQ(std::fflush(second.out()), 0);

        if (end == FirstEnds::byCommit)
            EXPECT_EQ(first.commit(), 21);
        else
            first.abandon();
        EXPECT_EQ(vasktest::readFile(target), "NAME\nOLD\n");
        EXPECT_EQ(vasktest::readFile(temporary), "NAME\n");

        std::fputs("SECOND\n", second.out());
        EXPECT_EQ(second.commit(), 0);
        EXPECT_EQ(vasktest::readFile(target), "NAME\nSECOND\n");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
        std::filesystem::directory_iterator left(root);
        for (const auto& entry : left)
            EXPECT_TRUE(entry.path() == target || entry.is_directory()) << entry.path();
    }
}

// The library's clock, which runs a step once when next read: the take-over reads it between
// its look at the stale temporary and moving that temporary aside.
struct ClockWithAStep {
    static inline std::function<void()> step;
    static timespec wall()
    {
        if (step) {
            const std::function<void()> now = std::move(step);
            step = nullptr;
            now();
        }
        return vasktest::platformWall();
    }
    static int sleep(const timespec&) { return 0; }
    static void install()
    {
        static const vask::ClockSeam seam = {wall, vasktest::platformSteady, sleep};
        vask::setClockSeam(&seam);
    }
};

// Two writers find the same stale temporary: the first to move it aside makes a fresh one,
// which the other, a moment late, moves aside in its stead. It finds that out: it reports the
// file busy, and the writer that lost its temporary so commits nothing.
TEST_F(CacheRewriteLock, ALateTakeOverOfAStaleTemporaryGivesWayToTheWriterBeforeIt)
{
    writeOldFile();
    std::FILE* stale = std::fopen(temporary.c_str(), "w");
    ASSERT_NE(stale, nullptr);
    std::fputs("NAME\nDEAD\n", stale);
    std::fclose(stale);
    timespec old[2] = {};
    old[0].tv_sec = old[1].tv_sec = std::time(nullptr) - 3600;
    ASSERT_EQ(utimensat(AT_FDCWD, temporary.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

    std::unique_ptr<CacheFileRewrite> before;
    int beforeOpened = -1;
    ClockWithAStep::step = [&] {
        std::filesystem::rename(temporary, root / "taken-over");
        before = std::make_unique<CacheFileRewrite>(target, temporary);
        beforeOpened = before->open();
    };
    ClockWithAStep::install();
    CacheFileRewrite late(target, temporary);
    EXPECT_EQ(late.open(), 97);
    ASSERT_EQ(beforeOpened, 0);
    std::fputs("NAME\nBEFORE\n", before->out());
    EXPECT_EQ(before->commit(), 21);
    EXPECT_EQ(vasktest::readFile(target), "NAME\nOLD\n");
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "list.csv" || name == "taken-over" || entry.is_directory()) << name;
    }
}

} // namespace
