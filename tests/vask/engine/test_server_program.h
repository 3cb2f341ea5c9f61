#ifndef TESTS_VASK_TEST_SERVER_PROGRAM_H
#define TESTS_VASK_TEST_SERVER_PROGRAM_H

// The engine test server as a program of its own (VASK_TEST_SERVER_PROGRAM), started with its
// standard input and output on a socket pair and steered by its command lines. It can be
// killed (SIGKILL) and started again on the ports it had.

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_channel.h"
#include "test_fec_home.h"
#include "vask_peer_programs.h"

namespace vasktest {

inline std::string hexText(const void* data, std::size_t bytes)
{
    std::string text;
    const auto* from = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", from[i]);
        text += hex;
    }
    return text;
}

// The command that gives a property of the program its values (see testsrv::setValues).
inline std::string valuesCommand(const std::string& property, int format, const void* data, std::size_t bytes,
                                 int code = 0)
{
    return "values " + property + " " + std::to_string(format) + " " + std::to_string(code) + " " +
           hexText(data, bytes);
}

// The command that makes the program broadcast a network global of these values.
inline std::string globalCommand(const std::string& name, int format, const void* data, std::size_t bytes)
{
    return "global " + name + " " + std::to_string(format) + " " + hexText(data, bytes);
}

class ServerProgram {
public:
    explicit ServerProgram(const std::vector<std::string>& arguments) : arguments_(arguments) { start(arguments_); }
    // Asked to quit; killed when it has not ended within 2 s.
    ~ServerProgram()
    {
        if (!child_.running())
            return;
        child_.send("quit");
        child_.awaitExit(2000);
    }
    int offset() const { return offset_; }
    bool running() const { return child_.running(); }
    // Leads a client of this process to the program (module TSTEQM as export TSTSRV of context
    // TEST, unless servers says otherwise) through a vask home at home: false when the program
    // does not serve.
    bool leadClient(const std::filesystem::path& home,
                    const std::vector<testfec::Server>& servers = {{"TSTSRV", "TEST", "TSTEQM"}}) const
    {
        const auto name = std::find(arguments_.begin(), arguments_.end(), "--name");
        const std::string fecName = name != arguments_.end() && name + 1 != arguments_.end() ? *(name + 1) : "TSTFEC";
        return running() && offset_ > 0 && testfec::useFecHome(home, fecName, offset_, servers);
    }
    // SIGKILL: the server ends without a word to its clients; returns once it is gone.
    void kill() { child_.kill(); }
    // Starts it again, with the arguments of the first start, on the ports of the first start.
    bool restart()
    {
        if (running() || offset_ < 0)
            return false;
        std::vector<std::string> arguments = arguments_;
        arguments.insert(arguments.end(), {"--offset", std::to_string(offset_)});
        const int first = offset_;
        start(arguments);
        return offset_ == first;
    }
    // The program's exit status once it ended by itself within ms, else -1 (it is then
    // ended at destruction as usual).
    int exitStatus(int ms)
    {
        int status = 0;
        if (!child_.running() || !child_.awaitExit(ms, &status))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return child_.pid(); }
    // The program's answer to a command line ("" when it gave none: it ended).
    std::string command(const std::string& text)
    {
        if (!child_.send(text))
            return "";
        return text == "quit" ? "" : line();
    }

private:
    // The program says "offset N" once it serves: however slowly a loaded machine starts it,
    // the first line is awaited until the program ends or hangs (ChildProgram::lineLimit).
    void start(const std::vector<std::string>& arguments)
    {
        offset_ = -1;
        if (!child_.start(VASK_TEST_SERVER_PROGRAM, arguments))
            return;
        const std::string first = line();
        if (first.rfind("offset ", 0) == 0)
            offset_ = std::atoi(first.c_str() + 7);
    }
    std::string line()
    {
        std::string text;
        return child_.readLine(text) ? text : "";
    }

    std::vector<std::string> arguments_;
    ChildProgram child_;
    int offset_ = -1;
};

} // namespace vasktest

#endif
