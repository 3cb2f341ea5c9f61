#ifndef TESTS_VASK_SRVDBASE_TEST_SUPPORT_H
#define TESTS_VASK_SRVDBASE_TEST_SUPPORT_H

// A server process with a temporary home and log directory whose modules register through
// the registry; fec.log is read back.

#include <string>

#include "runtime_fixture.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"

class ServerRegistry : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        SetRunAsServer();
        fixFecRepository();
        // Registration asks no central alarm server (nor a name server for one).
        gSystemRunningStandAlone = -1;
    }

    std::string fecLog() const { return logText("fec.log"); }
    bool logged(const std::string& text) const { return fecLog().find(text) != std::string::npos; }
};

#endif
