// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// A failover pair of two server processes: the master is the test front-end program, which
// the test kills and restarts on its ports; the slave is vask_failover_slave on this library,
// registering with the test name server here. The central logger is an in-process test front
// end. The slave's wall clock is moved on by command for its 120 s idle period.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_channel.h"
#include "ens_registration_peer.h"
#include "link_test_support.h"
#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "test_fec_process.h"
#include "vask/iplib.h"
#include "vask_peer_programs.h"

namespace {

using linktest::waitFor;

constexpr std::int32_t masterStart = 1700000000;
constexpr int replyTimeoutMs = 5000;
constexpr std::size_t descriptionAt = 216;  // in the 408-byte registration record

// The slave program, steered by command lines (see failover_slave_main.cpp).
class SlaveProcess {
public:
    SlaveProcess()
    {
        pid_ = vasktest::startOnChannel(VASK_FAILOVER_SLAVE_PROGRAM, {"--interval", "100", "--threshold", "2"},
                                        &channel_);
        if (pid_ < 0)
            return;
        std::string line;
        ready_ = expect("ready", line);
    }
    ~SlaveProcess() { stop(); }
    // Asks the program to end: its exit status (-1 when it had to be killed after 3 s).
    int stop()
    {
        int status = -1;
        if (pid_ > 0) {
            std::string line;
            send("quit");
            expect("ok", line);
            bool ended = false;
            for (int i = 0; i < 300 && !ended; ++i) {
                ended = waitpid(pid_, &status, WNOHANG) == pid_;
                if (!ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status = -1;
            }
            pid_ = -1;
        }
        if (channel_ >= 0)
            close(channel_);
        channel_ = -1;
        return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    SlaveProcess(const SlaveProcess&) = delete;
    SlaveProcess& operator=(const SlaveProcess&) = delete;

    bool ready() const { return ready_; }

    struct State {
        int failoverState = -1, nameServerFlags = -1, exportsRegistered = -1, idle = -1;
    };
    State state()
    {
        State s;
        std::string line;
        if (send("state") && expect("state ", line))
            std::istringstream(line.substr(6)) >> s.failoverState >> s.nameServerFlags >> s.exportsRegistered >> s.idle;
        return s;
    }
    bool advance(int seconds)
    {
        std::string line;
        return send("advance " + std::to_string(seconds)) && expect("ok", line);
    }

private:
    bool send(const std::string& command)
    {
        const std::string text = command + "\n";
        return ::send(channel_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The next line that begins with prefix; other lines are passed over.
    bool expect(const std::string& prefix, std::string& line)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs);
        for (;;) {
            for (std::size_t newline = pending_.find('\n'); newline != std::string::npos;
                 newline = pending_.find('\n')) {
                line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{channel_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = recv(channel_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int channel_ = -1;
    bool ready_ = false;
    std::string pending_;
};

class FailoverPair : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        recordExports(ens, exports);
        ASSERT_TRUE(master.running());
        ASSERT_TRUE(clog.listening());
        ASSERT_TRUE(master.set(testfec::int32Row("SRVSTARTTIME", {masterStart})));
        testfec::Value done;
        done.property = "SRVREEXPORT";
        ASSERT_TRUE(master.set(done));
        done.property = "NewEntry";
        clog.set(done);
        ens.add({"MFEC", "VAC", "MSRV", "MSTEQM", "CTX", "127.0.0.1", master.offset(), 8, 7});
        ens.add({"CLGFEC", "LOG", "CLOG", "CLGEQM", "SITE", "127.0.0.1", clog.offset(), 8, 7});
        std::ofstream(home / "exports.csv") << "CONTEXT, EXPORT_NAME, LOCAL_NAME, PROPERTY, MASTER, SLAVE_MASTER\n"
                                               "CTX, SSRV, SLVEQM, STATUS, FOSRV, MSRV\n";
        // The slave inherits the server home, the log directory and the time zone.
        testfec::useNameServer(root / "vask", root / "cache", ens.port() - gtUDPPort);
        unsetenv("VASK_FAILOVER_DELAY");
        std::filesystem::create_directories(root / "vask");
        std::filesystem::create_directories(root / "cache");
    }

    std::size_t logged(const std::string& text) const
    {
        const std::string log = logText("fec.log");
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    // How often a line is in the log once it is there: the slave writes a step's line after
    // the step, so a peer can see the step (a request, a state) before the line is written.
    std::size_t loggedOnceWritten(const std::string& text) const
    {
        waitFor([&] { return logged(text) > 0; });
        return logged(text);
    }
    struct Registration {
        std::string fecName, description;
    };
    // The registrations of a server name: who registered it, and with which description.
    std::vector<Registration> registrations(const std::string& name) const
    {
        std::vector<Registration> out;
        for (const enspeer::Write& w : exports.writes())
            if (w.input.size() >= descriptionAt + 64 && wirepeer::text(w.input.data() + 32, 32) == name)
                out.push_back({wirepeer::text(w.input.data(), 16), wirepeer::text(w.input.data() + descriptionAt, 64)});
        return out;
    }
    // The requests for a property, from whatever packet carried them.
    static std::vector<wirepeer::RequestPart> requestsFor(const std::vector<testfec::Record>& records,
                                                          const std::string& property)
    {
        std::vector<wirepeer::RequestPart> out;
        for (const testfec::Record& r : records)
            if (r.wellFormed)
                for (const wirepeer::RequestPart& part : r.packet.parts)
                    if (part.sub.property == property)
                        out.push_back(part);
        return out;
    }
    bool slaveStateIs(SlaveProcess& slave, int state, int ms = 15000)
    {
        return waitFor([&] { return slave.state().failoverState == state; }, ms);
    }

    // The scripts and the peers outlive the slave.
    enspeer::ScriptedWrites exports;
    enspeer::TestNameServer ens;
    testfec::TestFec clog{"CLGFEC"};
    testfec::TestFecProcess master{VASK_TEST_FEC_PROGRAM, "MFEC"};
};

TEST_F(FailoverPair, TheSlaveTakesTheNameOverAndHandsItBackToAMasterThatDidNotRestart)
{
    SlaveProcess slave;
    ASSERT_TRUE(slave.ready());
    // Registered under its own name; polling the master.
    ASSERT_TRUE(waitFor([&] { return slave.state().exportsRegistered == 1; }, 10000));
    EXPECT_EQ(registrations("SSRV").size(), 1u);
    EXPECT_TRUE(registrations("FOSRV").empty());
    EXPECT_EQ(slave.state().failoverState, 2);
    ASSERT_TRUE(waitFor([&] { return !requestsFor(master.records(), "SRVSTARTTIME").empty(); }));
    EXPECT_EQ(loggedOnceWritten("failover slave link to /CTX/MSRV : success"), 1u);

    master.kill();
    ASSERT_TRUE(slaveStateIs(slave, 3));
    ASSERT_TRUE(waitFor([&] { return !registrations("FOSRV").empty(); }, 10000));
    EXPECT_EQ(registrations("FOSRV").at(0).fecName, "SLVFEC");
    EXPECT_EQ(registrations("FOSRV").at(0).description, "failover SLAVE");
    EXPECT_EQ(loggedOnceWritten("SSRV is taking over as FOSRV master"), 1u);
    ASSERT_TRUE(waitFor([&] { return !requestsFor(clog.records(), "NewEntry").empty(); }));
    const wirepeer::RequestPart entry = requestsFor(clog.records(), "NewEntry").at(0);
    ASSERT_EQ(entry.data.size(), 376u);
    EXPECT_EQ(wirepeer::text(entry.data.data() + 96, 256), "SSRV is taking over as FOSRV master");
    EXPECT_EQ(logged("contract table flushed"), 0u);

    // Back with the same start time: the name goes back, the master is asked to register.
    ASSERT_TRUE(master.restart());
    ASSERT_TRUE(slaveStateIs(slave, 2));
    EXPECT_EQ(loggedOnceWritten("contract table flushed"), 1u);
    EXPECT_EQ(slave.state().idle, 1);
    // The slave asks once, and its call waits 100 ms: on a loaded machine that time may end
    // before the request left or its answer came, which the log line then says. (The monitor's
    // own tests show the request whole and its answer.)
    EXPECT_EQ(loggedOnceWritten("sent SRVREEXPORT to /CTX/MSRV : "), 1u);
    if (logged("sent SRVREEXPORT to /CTX/MSRV : success") == 1) {
        ASSERT_TRUE(waitFor([&] { return !requestsFor(master.records(), "SRVREEXPORT").empty(); }));
        const wirepeer::SubRequest reexport = requestsFor(master.records(), "SRVREEXPORT").at(0).sub;
        EXPECT_EQ(reexport.eqm, "MSTEQM");
        EXPECT_EQ(reexport.access, 2);  // WRITE; holding the callbacks is not sent
    }

    // Idle for 120 s of the slave's clock, then serving as before.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(slave.state().idle, 1);
    EXPECT_EQ(logged("revert to original failover slave conditions"), 0u);
    ASSERT_TRUE(slave.advance(121));
    ASSERT_TRUE(waitFor([&] { return logged("revert to original failover slave conditions") == 1; }));
    EXPECT_EQ(slave.state().idle, 0);
    EXPECT_EQ(slave.state().failoverState, 2);
    EXPECT_EQ(slave.stop(), 0);
}

TEST_F(FailoverPair, AMasterThatRestartedIsNotAskedToRegister)
{
    SlaveProcess slave;
    ASSERT_TRUE(slave.ready());
    ASSERT_TRUE(waitFor([&] { return !requestsFor(master.records(), "SRVSTARTTIME").empty(); }));
    ASSERT_TRUE(waitFor([&] { return slave.state().exportsRegistered == 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few answered polls

    master.kill();
    // Set while the master is down: the restarted program starts with it.
    master.set(testfec::int32Row("SRVSTARTTIME", {masterStart + 60}));
    ASSERT_TRUE(slaveStateIs(slave, 3));
    ASSERT_TRUE(master.restart());
    ASSERT_TRUE(slaveStateIs(slave, 2));
    EXPECT_EQ(loggedOnceWritten("contract table flushed"), 1u);
    EXPECT_EQ(slave.state().idle, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(requestsFor(master.records(), "SRVREEXPORT").empty());
    EXPECT_EQ(logged("sent SRVREEXPORT"), 0u);
    EXPECT_EQ(slave.stop(), 0);
}

} // namespace
