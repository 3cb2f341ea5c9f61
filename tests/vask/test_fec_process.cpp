#include "test_fec_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "test_fec_commands.h"

namespace testfec {

namespace {

constexpr int replyTimeoutMs = 5000;

} // namespace

TestFecProcess::TestFecProcess(std::string program, std::string fecName)
    : program_(std::move(program)), fecName_(std::move(fecName))
{
    start(-1);
}

TestFecProcess::~TestFecProcess()
{
    stop();
}

bool TestFecProcess::start(int offset)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    const std::string offsetText = std::to_string(offset);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pair[1], 0);
        dup2(pair[1], 1);
        execl(program_.c_str(), program_.c_str(), "--name", fecName_.c_str(), "--offset", offsetText.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pair[1]);
    if (child < 0) {
        close(pair[0]);
        return false;
    }
    pid_ = child;
    channel_ = pair[0];
    pending_.clear();
    std::string line;
    if (!readLine(line) || line.compare(0, 7, "offset ") != 0) {
        kill();
        return false;
    }
    offset_ = std::atoi(line.c_str() + 7);
    return true;
}

bool TestFecProcess::readLine(std::string& line)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs);
    while (true) {
        const std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{channel_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = recv(channel_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool TestFecProcess::command(const std::string& line, std::string& reply)
{
    if (!running())
        return false;
    const std::string text = line + "\n";
    return send(channel_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) &&
           readLine(reply);
}

bool TestFecProcess::set(const Value& value)
{
    // A restart replays only the latest row of a device and property: the program never
    // answers with a row that was replaced before.
    const std::string line = setCommand(value);
    std::size_t keyEnd = 0;
    for (int field = 0; field < 3 && keyEnd != std::string::npos; ++field)
        keyEnd = line.find(' ', keyEnd + 1);
    const std::string key = line.substr(0, keyEnd) + ' ';
    settings_.erase(std::remove_if(settings_.begin(), settings_.end(),
                                   [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; }),
                    settings_.end());
    settings_.push_back(line);
    std::string reply;
    return command(settings_.back(), reply) && reply == "ok";
}

bool TestFecProcess::setSilent(bool silent)
{
    settings_.push_back(silent ? "silent 1" : "silent 0");
    std::string reply;
    return command(settings_.back(), reply) && reply == "ok";
}

bool TestFecProcess::setDelay(int milliseconds)
{
    settings_.push_back("delay " + std::to_string(milliseconds));
    std::string reply;
    return command(settings_.back(), reply) && reply == "ok";
}

std::vector<Record> TestFecProcess::records()
{
    std::vector<Record> out;
    std::string line;
    if (!command("records", line))
        return out;
    while (line != "end") {
        Record r;
        if (!parseRecordLine(line, r) || !readLine(line))
            return {};
        out.push_back(std::move(r));
    }
    return out;
}

bool TestFecProcess::clearRecords()
{
    std::string reply;
    return command("clear", reply) && reply == "ok";
}

void TestFecProcess::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (channel_ >= 0)
        close(channel_);
    channel_ = -1;
}

bool TestFecProcess::restart()
{
    kill();
    if (offset_ < 0 || !start(offset_))
        return false;
    for (const std::string& line : settings_) {
        std::string reply;
        if (!command(line, reply) || reply != "ok")
            return false;
    }
    return true;
}

// Asks the program to end; one that does not within two seconds is killed.
void TestFecProcess::stop()
{
    if (pid_ > 0) {
        const std::string text = "quit\n";
        send(channel_, text.data(), text.size(), MSG_NOSIGNAL);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    kill();
}

} // namespace testfec
