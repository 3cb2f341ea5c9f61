// The main of the test programs. ctest runs every test case in a process of its own, and the
// tests are written for that: the runtimes under test read their environment and start their
// threads once per process. A run of all of a program's tests in one process is therefore
// stopped at once, with the ctest command that runs them; a filter (--gtest_filter or
// GTEST_FILTER) still picks tests by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The ctest names of the program's tests: "<area>.<suite>.<test>", where the area is the
// program's name up to the first '_' ("vask_client_sync_net_test" -> "vask").
std::string ctestPattern(const char* program)
{
    std::string name = program;
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    std::string suites;
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
        suites += (i == 0 ? "" : "|") + std::string(tests.GetTestSuite(i)->name());
    }
    return "^" + name.substr(0, name.find('_')) + "\\.(" + suites + ")\\.";
}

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
    return RUN_ALL_TESTS();
}
