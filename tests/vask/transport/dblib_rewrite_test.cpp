#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

} // namespace
