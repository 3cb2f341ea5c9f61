// The helper programs that tests start: what their sanitizers report fails the test that
// started them, and their lines are awaited as long as they run. A shell stands in for the
// program here; it writes where the sanitizer named by the options would.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "child_channel.h"

namespace {

// Sets an environment variable for a scope and gives back what it was.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* given = std::getenv(name))
            before_ = given;
        setenv(name, value, 1);
    }
    ~ScopedVariable()
    {
        if (before_)
            setenv(name_, before_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> before_;
};

// A child that writes a report to the file that the options of variable name give the
// sanitizer (its log_path and the child's pid), says "written" and then waits for a line.
bool startReporter(vasktest::ChildProgram& child, const std::string& name)
{
    const std::string script = "p=${" + name + "##*log_path=}; echo 'WARNING: a sanitizer report' > \"$p.$$\"; " +
                               "echo written; read line";
    std::string line;
    return child.start("/bin/sh", {"-c", script}) && child.readLine(line) && line == "written";
}

TEST(ChildProgramReports, AReportOfAnySanitizerFailsTheTestWhicheverWayTheChildEnds)
{
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        SCOPED_TRACE(name);
        vasktest::ChildProgram ending, killed;
        ASSERT_TRUE(startReporter(ending, name));
        ASSERT_TRUE(startReporter(killed, name));
        EXPECT_NONFATAL_FAILURE(
            {
                ending.send("end");
                EXPECT_TRUE(ending.awaitExit(60000));
            },
            "WARNING: a sanitizer report");
        EXPECT_NONFATAL_FAILURE(killed.kill(), "WARNING: a sanitizer report");
        EXPECT_FALSE(killed.running());
    }
}

TEST(ChildProgramReports, TheChildKeepsTheOptionsGivenAndAQuietChildFailsNothing)
{
    const ScopedVariable options("TSAN_OPTIONS", "halt_on_error=1 suppressions=/none");
    vasktest::ChildProgram child;
    ASSERT_TRUE(child.start("/bin/sh", {"-c", "echo \"$TSAN_OPTIONS\"; read line"}));
    std::string line;
    ASSERT_TRUE(child.readLine(line));
    EXPECT_EQ(line.rfind("halt_on_error=1 suppressions=/none:log_path=/", 0), 0u) << line;
    child.send("end");
    int status = -1;
    ASSERT_TRUE(child.awaitExit(60000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A test server that a loaded machine started in more than 5 s lost its first line, and
// every test of it failed at once.
TEST(ChildProgramLines, ALineIsAwaitedUntilTheChildWritesItOrEnds)
{
    vasktest::ChildProgram slow, silent;
    ASSERT_TRUE(slow.start("/bin/sh", {"-c", "sleep 6; echo offset 7; read line"}));
    ASSERT_TRUE(silent.start("/bin/sh", {"-c", "exit 3"}));
    std::string line;
    EXPECT_TRUE(slow.readLine(line));
    EXPECT_EQ(line, "offset 7");
    // A child that ends without a line ends the wait: no failure of its own.
    EXPECT_FALSE(silent.readLine(line));
    int status = -1;
    ASSERT_TRUE(silent.awaitExit(60000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

} // namespace
