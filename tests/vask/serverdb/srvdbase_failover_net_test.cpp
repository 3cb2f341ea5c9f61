// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// A failover pair of two server processes: the master is the test front-end program, which
// the test kills and restarts on its ports; the slave is vask_failover_slave on this library,
// registering with the test name server here. The central logger is an in-process test front
// end. The slave's wall clock is moved on by command for its 120 s idle period.
#include <gtest/gtest.h>

#include <sys/wait.h>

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
constexpr std::size_t descriptionAt = 216;  // in the 408-byte registration record

// The slave program, steered by command lines (see failover_slave_main.cpp).
class SlaveProcess {
public:
    SlaveProcess()
    {
        if (!child_.start(VASK_FAILOVER_SLAVE_PROGRAM, {"--interval", "100", "--threshold", "2"}))
            return;
        std::string line;
        ready_ = expect("ready", line);
    }
    ~SlaveProcess() { stop(); }
    // Asks the program to end: its exit status (-1 when it had to be killed after 3 s).
    int stop()
    {
        if (!child_.running())
            return -1;
        std::string line;
        int status = 0;
        const bool ended = child_.send("quit") && expect("ok", line) && child_.awaitExit(3000, &status);
        child_.kill();
        return !ended ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
        if (child_.send("state") && expect("state ", line))
            std::istringstream(line.substr(6)) >> s.failoverState >> s.nameServerFlags >> s.exportsRegistered >> s.idle;
        return s;
    }
    bool advance(int seconds)
    {
        std::string line;
        return child_.send("advance " + std::to_string(seconds)) && expect("ok", line);
    }

private:
    // The next line that begins with prefix; other lines are passed over.
    bool expect(const std::string& prefix, std::string& line)
    {
        while (child_.readLine(line))
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    vasktest::ChildProgram child_;
    bool ready_ = false;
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
