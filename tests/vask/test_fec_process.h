#ifndef TESTS_VASK_TEST_FEC_PROCESS_H
#define TESTS_VASK_TEST_FEC_PROCESS_H

// The test front-end program started as a child process and steered through a local socket on
// its standard input and output. It can be killed (SIGKILL) and restarted on the same ports;
// the restarted program gets the table rows and settings given before (also those given
// while it was down; of the rows of one device and property only the latest).

#include <sys/types.h>

#include <string>
#include <vector>

#include "child_channel.h"
#include "test_fec.h"

namespace testfec {

class TestFecProcess {
public:
    explicit TestFecProcess(std::string program, std::string fecName = "TESTFEC");
    ~TestFecProcess();
    TestFecProcess(const TestFecProcess&) = delete;
    TestFecProcess& operator=(const TestFecProcess&) = delete;

    bool running() const { return child_.running(); }
    int offset() const { return offset_; }
    pid_t pid() const { return child_.pid(); }

    bool set(const Value& value);
    bool setSilent(bool silent);
    bool setDelay(int milliseconds);
    std::vector<Record> records();  // empty when the program does not answer
    bool clearRecords();

    void kill();     // SIGKILL; returns once the process is gone
    bool restart();  // on the offset of the first start

private:
    bool start(int offset);
    bool command(const std::string& line, std::string& reply);
    void stop();

    std::string program_, fecName_;
    vasktest::ChildProgram child_;
    int offset_ = -1;
    std::vector<std::string> settings_;  // replayed by a restart
};

} // namespace testfec

#endif
