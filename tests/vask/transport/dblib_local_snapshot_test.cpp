// The token for the local address files: it changes with the files, and a forked child's looks
// leave the parent's view whole.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "transport/dblib_local_snapshot.h"
#include "runtime_fixture.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"

namespace {

// Points the library's two path globals at directories under the fixture's own root, edits the
// address files there and compares the tokens that localFilesGeneration returns. SetUp leaves one
// address file in the home directory; the cache path is set as well, but the test that needs that
// directory creates it itself. A token has to be taken before an edit, since a change shows up as
// a difference from the earlier value.
class LocalFiles : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        std::snprintf(vaskHomePath, sizeof vaskHomePath, "%s/", home.c_str());
        std::snprintf(gAddrCacheFilePath, sizeof gAddrCacheFilePath, "%s/cache/vask/cache/", root.c_str());
        write("home/fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL\n");
    }
    void TearDown() override
    {
        vaskHomePath[0] = gAddrCacheFilePath[0] = '\0';
        RuntimeDir::TearDown();
    }
    void write(const char* relative, const char* text) { std::ofstream(root / relative) << text; }
};

TEST_F(LocalFiles, TheTokenChangesWithEveryKindOfChangeAndOnlyThen)
{
    unsigned token = vask::dblib::localFilesGeneration();
    EXPECT_EQ(vask::dblib::localFilesGeneration(), token);
    write("other.log", "a file beside them");
    EXPECT_EQ(vask::dblib::localFilesGeneration(), token);

    // Moves token on to the newest value, so the next check covers just the edits made since this
    // one; with no edit between two calls the second gives false.
    const auto changed = [&] {
        const unsigned now = vask::dblib::localFilesGeneration();
        const bool different = now != token;
        token = now;
        return different;
    };
    write("home/fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL\nF,127.0.0.1,1,7\n");
    EXPECT_TRUE(changed()) << "rewritten";
    write("home/eqpdbase.csv", "NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\n");
    EXPECT_TRUE(changed()) << "created";
    std::filesystem::create_directories(root / "cache/vask/cache");
    write("cache/vask/cache/fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL\n");
    EXPECT_TRUE(changed()) << "created with its directory";
    std::filesystem::remove(root / "home/eqpdbase.csv");
    EXPECT_TRUE(changed()) << "removed";
    EXPECT_FALSE(changed()) << "left alone";
}

TEST_F(LocalFiles, AForkedChildsLooksLeaveTheParentsChangesToIt)
{
    const unsigned token = vask::dblib::localFilesGeneration();
    // The edit falls between the parent's token and the fork, and the parent looks again after the
    // child has ended, so the child sees the change first.
    write("home/fecaddr.csv", "FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL\nF,127.0.0.1,1,7\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vask::dblib::localFilesGeneration();
        // _exit skips the exit handlers and does not flush the stdio buffers copied from the
        // parent, so test output is not printed twice.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(vask::dblib::localFilesGeneration(), token);
}

} // namespace
