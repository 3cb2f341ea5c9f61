#ifndef TESTS_VASK_GLOBALS_FIXTURE_H
#define TESTS_VASK_GLOBALS_FIXTURE_H

// Network-globals tests in a network namespace of their own: the test front end holds the
// servers of context "CTX" (and, when asked, "/SITE/GLOBALS") at 127.0.0.1, the globals port
// is a free one, and a thread of the test runs the client's receive loop for the synchronous
// calls that ask a globals server for its keywords. Globals come from the engine test server,
// a program of its own at 127.0.0.1, or from a raw sender.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "globals_sender.h"
#include "link_test_support.h"
#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "engine/test_server_program.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_globals.h"
#include "client/client_subscribe.h"
#include "vask/clnip.h"
#include "vask/iplib.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/transport_hooks.h"

namespace globalstest {

inline void passOnly()
{
    checkSubscriptions(0);
}

inline testfec::Value names(const char* property, const std::vector<std::string>& list, int code = 0)
{
    testfec::Value v;
    v.property = property;
    v.format = 548 - 512;
    v.elements = static_cast<int>(list.size());
    v.data.assign(list.size() * 64, 0);
    for (std::size_t i = 0; i < list.size(); ++i)
        std::memcpy(v.data.data() + i * 64, list[i].data(), list[i].size());
    v.compCode = code;
    return v;
}

// What a callback was told, in order.
struct Seen {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> lastId{-1};
    static inline std::atomic<int> lastStatus{-1};
    static void callback(int id, int status)
    {
        lastId = id;
        lastStatus = status;
        ++calls;
    }
};

class Globals : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        gIsRunningAsServer = -1;  // the log lines go to "fec.log"
        savedTransport = vask::transportHooks;
        vask::transportHooks.clientCycle = passOnly;
        ASSERT_TRUE(fec.listening());
        globalsPort = freeUdpPort();
        ASSERT_GT(globalsPort, 0);
        SetGCastPort(globalsPort);
        fec.set(names("GLOBALS", {"FOO", "BAR", "DeclaredState"}));
        fec.set(names("PROPERTIES", {"CycleNumber"}));
        Seen::calls = 0;
        Seen::lastId = -1;
        Seen::lastStatus = -1;
    }

    void TearDown() override
    {
        stopPump();
        stopBroadcast();
        receiving = false;
        if (receiver.joinable())
            receiver.join();
        vask::transportHooks = savedTransport;
        linktest::stopClientReceivers();
        closeIPClients();
        flushGlobalsTable();
        rmvTcpClnSckList();
        gClientIsClosing = 0;
        freeConnectionTable();
        RuntimeDir::TearDown();
    }

    // The servers at the test front end; then the client starts and the receive loop runs.
    void start(bool siteGlobalsKnown)
    {
        std::vector<testfec::Server> servers = {
            {"SRV", "CTX", "TSTEQM"}, {"GLOBALS", "CTX", "GLBEQM"}, {"CYCLER", "CTX", "CYCEQM"}};
        if (siteGlobalsKnown)
            servers.push_back({"GLOBALS", "SITE", "GLBEQM"});
        ASSERT_TRUE(testfec::useFecHome(home, "TESTFEC", fec.offset(), servers));
        std::int32_t value = 0;
        DTYPE out{1, 515, 0, 0, 0, 0, "", &value};
        AttachLink("/CTX/SRV/DEV", "START", &out, nullptr, 1, 1000, nullptr, 4);
        receiving = true;
        receiver = std::thread([this] {
            while (receiving)
                doIPConsumer();
        });
    }

    // Sends the packet to the globals port every 20 ms until stopped (first values).
    void pump(std::vector<unsigned char> bytes)
    {
        stopPump();
        pumping = true;
        pumper = std::thread([this, bytes] {
            Sender sender;
            while (pumping) {
                sender.sendTo("127.0.0.1", globalsPort, bytes);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // Then the receive thread has taken in what was sent (it takes in under the globals
    // mutex, which the test passes through once it had the time).
    void stopPump()
    {
        pumping = false;
        if (!pumper.joinable())
            return;
        pumper.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) == 0)
            ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    }

    // The engine test server broadcasts the global from now on, every 100 ms (started at the
    // first, in a home of its own whose "ipbcast.csv" lists loopback unless the globals are to
    // go to its group alone).
    void broadcast(const std::string& name, int format, const void* data, std::size_t bytes)
    {
        if (!server) {
            const std::filesystem::path serverHome = root / "server";
            std::filesystem::create_directories(serverHome);
            if (!groupOnly)
                std::ofstream(serverHome / "ipbcast.csv") << "SUBNET\n127.0.0.1\n";
            setenv("FEC_HOME", serverHome.c_str(), 1);
            // The server follows its default multicast rules, the modern ones, which this
            // client's address entry of it names.
            server = std::make_unique<vasktest::ServerProgram>(
                std::vector<std::string>{"--name", "GLBFEC", "--globals-port", std::to_string(globalsPort)});
            setenv("FEC_HOME", home.c_str(), 1);
            ASSERT_GT(server->offset(), 0);
        }
        const std::string index = server->command(vasktest::globalCommand(name, format, data, bytes));
        ASSERT_GE(std::atoi(index.c_str()), 0) << index;
    }
    // The server ended; then the receive thread has taken in what it sent.
    void stopBroadcast()
    {
        if (!server)
            return;
        server.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) == 0)
            ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
    }

    // True once the condition holds, read under the globals mutex that the receive thread
    // takes in under; false when it did not within 5 s.
    template <class Condition>
    static bool waitTaken(Condition condition)
    {
        return linktest::waitFor([&] {
            if (WaitForMutex(hSystemGlobalsUpdateMutex, -1) != 0)
                return false;
            const bool held = condition();
            ReleaseSystemMutex(hSystemGlobalsUpdateMutex);
            return held;
        });
    }

    // A packet handed to the library as if it came from address, without traffic.
    static void deliver(const std::vector<unsigned char>& bytes, const char* address = "127.0.0.1")
    {
        SckAddr from{};
        const sockaddr_in in = ipv4(address, 9999);
        std::memcpy(&from, &in, sizeof in);
        std::vector<unsigned char> copy = bytes;
        getGlobalUpdate(&from, copy.data(), static_cast<int>(copy.size()));
    }

    static std::uint32_t now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

    testfec::TestFec fec;
    vask::TransportHooks savedTransport{};
    int globalsPort = 0;
    std::atomic<bool> receiving{false};
    std::thread receiver;
    std::atomic<bool> pumping{false};
    std::thread pumper;
    std::unique_ptr<vasktest::ServerProgram> server;
    bool groupOnly = false;  // the server's globals go to its group alone
};

} // namespace globalstest

#endif
