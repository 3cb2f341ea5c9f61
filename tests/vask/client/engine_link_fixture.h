#ifndef TESTS_VASK_ENGINE_LINK_FIXTURE_H
#define TESTS_VASK_ENGINE_LINK_FIXTURE_H

// Link tests against the engine test server, a program of its own whose server home is this
// process's: the client's home lies beside it and names the server SRV of context CTX
// (module TSTEQM) there. The test runs the client cycle itself.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "stepped_wall.h"
#include "test_fec_home.h"
#include "engine/test_server_program.h"
#include "vask/client_recovery.h"
#include "vask/client_stop.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_tasks.h"

class EngineLinks : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        linktest::Calls::seen.clear();
    }

    void TearDown() override
    {
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        afterClose();
        flushBlackLnkLst();
        RuntimeDir::TearDown();
    }
    // What a test's links leave once the client closed them.
    virtual void afterClose() {}

    // The server started with these arguments (and the name TSTFEC), the client led to it at
    // the protocol level, and to the other front ends given.
    void serve(std::vector<std::string> arguments, int level = 7, std::vector<testfec::FecHome> others = {})
    {
        arguments.insert(arguments.begin(), {"--name", "TSTFEC"});
        server = std::make_unique<vasktest::ServerProgram>(arguments);
        ASSERT_GT(server->offset(), 0);
        testfec::FecHome own{"TSTFEC", server->offset(), {{"SRV", "CTX", "TSTEQM"}}};
        own.protocol = level;
        others.insert(others.begin(), own);
        ASSERT_TRUE(testfec::useFecHome(root / "client", others));
    }

    // The property answers these values (see testsrv::setValues).
    void give(const std::string& property, int format, const void* data, std::size_t bytes, int code = 0)
    {
        ASSERT_EQ(server->command(vasktest::valuesCommand(property, format, data, bytes, code)), "ok");
    }

    std::unique_ptr<vasktest::ServerProgram> server;
};

#endif
