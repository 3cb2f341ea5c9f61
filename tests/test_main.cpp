// The main of the test programs. ctest runs every test case in a process of its own, and the
// tests are written for that: the runtimes under test read their environment and start their
// threads once per process. A run of all of a program's tests in one process is therefore
// stopped at once, with the ctest command that runs them; a filter (--gtest_filter or
// GTEST_FILTER) still picks tests by hand. A test picked so that fails after others ran in
// the same process says that it may have failed for what they left, and how to run it alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// The prefix of the program's tests' ctest names "<area>.<suite>.<test>": the program's name
// up to the first '_' ("vask_client_sync_net_test" -> "vask").
std::string ctestArea(const char* program)
{
    std::string name = program;
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    return name.substr(0, name.find('_'));
}

// The ctest names of the program's tests.
std::string ctestPattern(const char* program)
{
    std::string suites;
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
        suites += (i == 0 ? "" : "|") + std::string(tests.GetTestSuite(i)->name());
    }
    return "^" + ctestArea(program) + "\\.(" + suites + ")\\.";
}

// The note after a test that failed once other tests had run in this process: the libraries
// under test keep settings, threads and tables for the process, which ctest never shares.
class SharedProcessNote : public testing::EmptyTestEventListener {
public:
    explicit SharedProcessNote(std::string area) : area_(std::move(area)) {}

    void OnTestEnd(const testing::TestInfo& test) override
    {
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        if (first_.empty()) {
            first_ = name;
        } else if (test.result()->Failed()) {
            std::printf("note: %s ran after %d other test(s) in this process (the first: %s), which ctest never "
                        "does, and may have failed for what they left; run it alone: ctest --test-dir <build "
                        "tree> -R '^%s\\.%s$'\n",
                        name.c_str(), before_, first_.c_str(), area_.c_str(), name.c_str());
            std::fflush(stdout);
        }
        ++before_;
    }

private:
    std::string area_;
    std::string first_;
    int before_ = 0;
};

// Tests picked by hand, or the help.
bool picksTestsOrAsksForHelp(int argc, char** argv)
{
    if (std::getenv("GTEST_FILTER") != nullptr) {
        return true;
    }
    for (int i = 1; i < argc; ++i) {
        for (const char* option : {"--gtest_filter", "-gtest_filter", "--help", "-h", "-?", "/?"}) {
            if (std::strncmp(argv[i], option, std::strlen(option)) == 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const char* program = argc > 0 ? argv[0] : "test";
    const bool byHand = picksTestsOrAsksForHelp(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    if (!byHand && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr,
                     "%s: ctest runs each of these tests in a process of its own; run them through ctest: "
                     "ctest --test-dir <build tree> -R '%s' (or pick tests with --gtest_filter)\n",
                     program, ctestPattern(program).c_str());
        return 2;
    }
    testing::UnitTest::GetInstance()->listeners().Append(new SharedProcessNote(ctestArea(program)));
    return RUN_ALL_TESTS();
}
