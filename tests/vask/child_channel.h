#ifndef TESTS_VASK_CHILD_CHANNEL_H
#define TESTS_VASK_CHILD_CHANNEL_H

// A helper program started as a child whose standard input and output are one end of a
// socket pair; the test steers it through the other end by lines.
//
// The sanitizer trees build the helper programs with the sanitizer too. A report they print
// would go to the test's output and pass unseen, so each child writes its reports to files of
// its own (the sanitizers' log_path), and the test that started it fails with their text once
// the child has ended, whatever way it ended.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vasktest {

class ChildProgram {
public:
    ChildProgram() = default;
    ~ChildProgram() { kill(); }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // How long a line of the child may take. A child that ends closes its end of the channel,
    // which ends the wait at once; this bound only stops a child that hangs, and no load of the
    // machine comes near it.
    static constexpr std::chrono::seconds lineLimit{60};

    // Starts the program with these arguments: false when it could not start.
    bool start(const std::string& program, const std::vector<std::string>& arguments)
    {
        kill();
        program_ = program;
        pending_.clear();
        char pattern[] = "/tmp/vask_peer_reports_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        reports_ = pattern;
        // Everything the child needs is made before the fork: the test's threads may hold
        // the allocator's locks at that moment.
        std::vector<std::string> environment = reportingEnvironment(reports_ / "report");
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pair[1], 0);
            dup2(pair[1], 1);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(pair[1]);
        if (pid < 0) {
            close(pair[0]);
            return false;
        }
        pid_ = pid;
        channel_ = pair[0];
        return true;
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Sends one line (the newline is added).
    bool send(const std::string& line)
    {
        const std::string text = line + "\n";
        return channel_ >= 0 &&
               ::send(channel_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // The child's next line: false when the child closed the channel (it ended) or hung
    // beyond lineLimit, which is then a failure of the test.
    bool readLine(std::string& line)
    {
        const auto end = std::chrono::steady_clock::now() + lineLimit;
        for (;;) {
            const std::size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (channel_ < 0)
                return false;
            pollfd p{channel_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                ADD_FAILURE() << program_ << " (pid " << pid_ << ") wrote no line within " << lineLimit.count()
                              << " s";
                return false;
            }
            char buffer[65536];
            const ssize_t n = recv(channel_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Waits up to ms for the child to end by itself: true, with its wait status in *status,
    // once it has (its channel is then closed), false while it still runs.
    bool awaitExit(int ms, int* status = nullptr)
    {
        if (pid_ <= 0)
            return true;
        int s = 0;
        for (int waited = 0;; waited += 10) {
            if (waitpid(pid_, &s, WNOHANG) == pid_)
                break;
            if (waited >= ms)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (status != nullptr)
            *status = s;
        ended();
        return true;
    }

    // Sends the child a signal: false when it is gone.
    bool signal(int number) const { return pid_ > 0 && ::kill(pid_, number) == 0; }

    // SIGKILL: returns once the child is gone.
    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ended();
    }

private:
    // The environment of the test with every sanitizer's reports sent to files beginning
    // with stem (the sanitizer adds the child's pid).
    static std::vector<std::string> reportingEnvironment(const std::filesystem::path& stem)
    {
        static const char* const options[] = {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"};
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            bool replaced = false;
            for (const char* name : options)
                replaced = replaced || (std::strncmp(*e, name, std::strlen(name)) == 0 && (*e)[std::strlen(name)] == '=');
            if (!replaced)
                environment.emplace_back(*e);
        }
        for (const char* name : options) {
            const char* given = std::getenv(name);
            environment.push_back(std::string(name) + "=" + (given != nullptr ? given : "") + ":log_path=" +
                                  stem.string());
        }
        return environment;
    }

    // The child is gone: its channel closes, and what it reported fails the test.
    void ended()
    {
        pid_ = -1;
        if (channel_ >= 0)
            close(channel_);
        channel_ = -1;
        if (reports_.empty())
            return;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(reports_, ignored)) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            ADD_FAILURE() << program_ << " wrote a sanitizer report (" << entry.path().filename().string() << "):\n"
                          << text.str();
        }
        std::filesystem::remove_all(reports_, ignored);
        reports_.clear();
    }

    std::string program_;
    pid_t pid_ = -1;
    int channel_ = -1;
    std::string pending_;
    std::filesystem::path reports_;
};

} // namespace vasktest

#endif
