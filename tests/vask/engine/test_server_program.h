#ifndef TESTS_VASK_TEST_SERVER_PROGRAM_H
#define TESTS_VASK_TEST_SERVER_PROGRAM_H

// The engine test server as a program of its own (VASK_TEST_SERVER_PROGRAM), started with its
// standard input and output on a socket pair and steered by its command lines. It can be
// killed (SIGKILL) and started again on the ports it had.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
    ~ServerProgram()
    {
        if (pid_ <= 0)
            return;
        command("quit");
        close(channel_);
        int status = 0;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    int offset() const { return offset_; }
    bool running() const { return pid_ > 0; }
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
    void kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(channel_);
        pid_ = channel_ = -1;
    }
    // Starts it again, with the arguments of the first start, on the ports of the first start.
    bool restart()
    {
        if (pid_ > 0 || offset_ < 0)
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
        for (int waited = 0; waited <= ms; waited += 10) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                close(channel_);
                pid_ = channel_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    std::string command(const std::string& text)
    {
        const std::string sent = text + "\n";
        if (send(channel_, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))
            return "";
        return text == "quit" ? "" : line();
    }

private:
    void start(const std::vector<std::string>& arguments)
    {
        offset_ = -1;
        pid_ = startOnChannel(VASK_TEST_SERVER_PROGRAM, arguments, &channel_);
        if (pid_ < 0)
            return;
        const std::string first = line();
        if (first.rfind("offset ", 0) == 0)
            offset_ = std::atoi(first.c_str() + 7);
    }
    std::string line()
    {
        std::string text;
        char c = 0;
        pollfd p{channel_, POLLIN, 0};
        while (poll(&p, 1, 5000) == 1 && recv(channel_, &c, 1, 0) == 1 && c != '\n')
            text += c;
        return text;
    }

    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    int channel_ = -1;
    int offset_ = -1;
};

} // namespace vasktest

#endif
