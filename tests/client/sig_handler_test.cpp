/*
 * Captures what sig_handler writes to standard output, first by calling it directly and then by
 * raising SIGPIPE with it installed. In both cases descriptor 1 is pointed at a pipe for the
 * duration of the call and restored, and the pipe is then read.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

#include "kavro/Timestamp.h"
#include "kavro/eq_services.h"
#include "kavro/rpc_transport.h"

namespace {

std::string handler_output()
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Text already buffered in stdout has to leave first, or it could end up in the pipe.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    sig_handler(SIGPIPE);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Both write ends, this one and the copy on descriptor 1, must be gone before the loop, since
    // read returns 0 only then.
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    return text;
}

} // namespace

TEST(SigPipeHandler, WritesTheConnectEventWithTheLocalTime)
{
    // Retried once in case the second turns between the two readings of the clock.
    std::string written, expected;
    for (int attempt = 0; attempt < 2; ++attempt) {
        written = handler_output();
        expected = "connect. event " +
                   kavro::format_localtime(kavro::Timestamp::now(), "%H:%M.%S %e. %h. %Y") + "\n";
        if (written == expected)
            break;
    }
    EXPECT_EQ(written, expected);
}

TEST(SigPipeHandler, RunsAsTheSignalHandler)
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = sig_handler;
    sigaddset(&action.sa_mask, SIGALRM);
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGPIPE, &action, &previous), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    raise(SIGPIPE);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    char buffer[128] = {};
    // The last byte stays zero, so buffer is a terminated string below.
    const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer).rfind("connect. event ", 0), 0u) << buffer;
    EXPECT_EQ(buffer[n - 1], '\n');
}
