#ifndef TESTS_VASK_TEST_SERVER_PROGRAM_H
#define TESTS_VASK_TEST_SERVER_PROGRAM_H

// The engine test server as a program of its own (VASK_TEST_SERVER_PROGRAM), started with its
// standard input and output on a socket pair and steered by its command lines.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_channel.h"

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
    explicit ServerProgram(const std::vector<std::string>& arguments)
    {
        pid_ = startOnChannel(VASK_TEST_SERVER_PROGRAM, arguments, &channel_);
        if (pid_ < 0)
            return;
        const std::string first = line();
        if (first.rfind("offset ", 0) == 0)
            offset_ = std::atoi(first.c_str() + 7);
    }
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
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    int offset() const { return offset_; }
    std::string command(const std::string& text)
    {
        const std::string sent = text + "\n";
        if (send(channel_, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size()))
            return "";
        return text == "quit" ? "" : line();
    }

private:
    std::string line()
    {
        std::string text;
        char c = 0;
        pollfd p{channel_, POLLIN, 0};
        while (poll(&p, 1, 5000) == 1 && recv(channel_, &c, 1, 0) == 1 && c != '\n')
            text += c;
        return text;
    }

    pid_t pid_ = -1;
    int channel_ = -1;
    int offset_ = -1;
};

} // namespace vasktest

#endif
