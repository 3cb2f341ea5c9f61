#ifndef TESTS_VASK_CHILD_CHANNEL_H
#define TESTS_VASK_CHILD_CHANNEL_H

// A helper program started as a child whose standard input and output are one end of a
// socket pair; the test steers it through the other end.

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vasktest {

// The child's pid (-1 when it could not start) and the test's end of the channel in *channel.
inline pid_t startOnChannel(const std::string& program, const std::vector<std::string>& arguments, int* channel)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pair[1], 0);
        dup2(pair[1], 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        return -1;
    }
    *channel = pair[0];
    return pid;
}

} // namespace vasktest

#endif
