/*
 * Runs the test front end as a child program and talks to it line by line: a command goes out, and
 * its reply is read before the next one. Rows, silence and delay are also kept as command lines in
 * settings_, which a restart sends again in their order. The offset announced at the first start
 * is kept, so that the restarted program takes the same ports.
 */
#include "test_fec_process.h"

#include <algorithm>
#include <cstdlib>

#include "test_fec_commands.h"

namespace testfec {

// A failed start is not reported here; the caller has to check running().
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
    if (!child_.start(program_, {"--name", fecName_, "--offset", std::to_string(offset)}))
        return false;
    std::string line;
    if (!child_.readLine(line) || line.compare(0, 7, "offset ") != 0) {
        kill();
        return false;
    }
    // The number follows the seven characters of "offset ". A failed start leaves offset_ as it
    // was, so restart() can be tried again.
    offset_ = std::atoi(line.c_str() + 7);
    return true;
}

bool TestFecProcess::command(const std::string& line, std::string& reply)
{
    return running() && child_.send(line) && child_.readLine(reply);
}

bool TestFecProcess::set(const Value& value)
{
    // A restart replays only the latest row of a device and property: the program never
    // answers with a row that was replaced before.
    const std::string line = setCommand(value);
    // Finds the third space, so the key is the line's first three fields.
    std::size_t keyEnd = 0;
    for (int field = 0; field < 3 && keyEnd != std::string::npos; ++field)
        keyEnd = line.find(' ', keyEnd + 1);
    // The closing space keeps a row for PROP from also removing one for PROP2.
    const std::string key = line.substr(0, keyEnd) + ' ';
    settings_.erase(std::remove_if(settings_.begin(), settings_.end(),
                                   [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; }),
                    settings_.end());
    // Stored before sending, so a row given while the program is down returns false but still
    // reaches the next one.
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
    // The reply has one line per record and closes with "end".
    while (line != "end") {
        Record r;
        if (!parseRecordLine(line, r) || !child_.readLine(line))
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
    child_.kill();
}

bool TestFecProcess::restart()
{
    // The old program must be gone first, since it holds the ports.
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
    if (running() && child_.send("quit"))
        child_.awaitExit(2000);
    kill();
}

} // namespace testfec
