// Runs in a network namespace of its own (see netns-run.sh): only the loopback interface.
// Region rules of a server's modules merged with those the central alarm server ("CAS") of
// their context publishes; the test front end plays the CAS, the test name server places it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ens_peer.h"
#include "runtime_fixture.h"
#include "test_fec.h"
#include "test_fec_home.h"
#include "test_fec_regions.h"
#include "vask/client_stop.h"
#include "vask/iplib.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_regions.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"

namespace {

int eqm(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

class CasRegions : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        // The name server's address is configured as an offset from gtUDPPort, so the port it
        // really got is converted back to one.
        testfec::useNameServer(home, root / "cache", ens.port() - gtUDPPort);
        SetRunAsServer();
        fixFecRepository();
        std::snprintf(gDeviceContext, sizeof gDeviceContext, "CTX");
        ASSERT_TRUE(cas.listening());
        // Places the test front end as server CAS in the same context as gDeviceContext. The fetch
        // of the rules depends on this entry, so it must exist before a test registers a module.
        ens.add({"FCAS", "SUB", "CAS", "CASEQM", "CTX", "127.0.0.1", cas.offset(), 8, 7});
    }

    void TearDown() override
    {
        // Closes the clients and waits for the transport threads to end before the base class
        // takes its part down, so that no thread is still running meanwhile.
        CloseClients(-1);
        EXPECT_EQ(waitForTransportThreads(3000), 0);
        RuntimeDir::TearDown();
    }

    // Counts request parts and not packets, since one packet can carry several requests.
    std::size_t asked(const std::string& property) const
    {
        std::size_t n = 0;
        for (const auto& r : cas.records())
            for (const auto& p : r.packet.parts)
                n += p.sub.property == property;
        return n;
    }
    std::string logText() const { return vasktest::readFile(logs / "fec.log"); }

    enspeer::TestNameServer ens;
    testfec::TestFec cas{"FCAS"};
};

TEST_F(CasRegions, CasRulesMergeIntoTheFileOncePerContext)
{
    std::filesystem::create_directories(home / "MYMOD");
    // Must be written before the registration, which reads it. BPM* meets the CAS's "bpm*"
    // ignoring case and takes its code 7 while keeping the local spelling; KEEP* is known only
    // here and survives the merge.
    std::ofstream(home / "MYMOD" / "regionrules.csv") << "PATTERN,REGION,CODE\nBPM*,ARC,3\nKEEP*,HALL,2\n";
    testfec::serveRegionRules(cas, {{"bpm*", "ARC", 7}, {"QUADRUPOLE*", "STRAIGHT", 4}, {"", "EMPTY", 5}});
    ASSERT_EQ(RegisterEquipmentModule("MYEXPORT", "MYMOD", 2, eqm, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(asked("NREGIONRULES"), 1u);
    EXPECT_EQ(asked("REGIONRULES"), 1u);
    for (const auto& r : cas.records())
        for (const auto& p : r.packet.parts)
            EXPECT_EQ(p.sub.device, "MYEXPORT");
    EXPECT_EQ(GetRegionForDevice("MYMOD", nullptr, "BPM1"), 7);  // the CAS changed the known pattern's code
    EXPECT_EQ(GetRegionForDevice("MYMOD", nullptr, "QUADRUPOLE9"), 4);
    // A CAS rule with an empty pattern is not merged into existing rules, so its region is unknown
    // and gives 255.
    EXPECT_EQ(GetValidDeviceRegion("MYMOD", "EMPTY"), 255);
    // The merged file is ordered by pattern length: QUADRUPOLE* has 11 characters, KEEP* 5 and
    // BPM* 4.
    EXPECT_EQ(vasktest::readFile(home / "MYMOD" / "regionrules.csv"),
              "Pattern, Region, Code\nQUADRUPOLE*, STRAIGHT, 4\nKEEP*, HALL, 2\nBPM*, ARC, 7\n");
    EXPECT_NE(logText().find("acquire region rules for context CTX from CAS"), std::string::npos);

    // Another module of the context takes the rules fetched already.
    cas.clearRecords();
    ASSERT_EQ(RegisterEquipmentModule("OTHEREXP", "OTHMOD", 1, eqm, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(asked("NREGIONRULES"), 0u);
    EXPECT_EQ(GetRegionForDevice("OTHMOD", nullptr, "QUADRUPOLE1"), 4);
    EXPECT_NE(logText().find("returning cached region rules for context CTX"), std::string::npos);
    // This module had no file to merge with, so the rules are written as the CAS served them:
    // "bpm*" stays in lower case and the row with the empty pattern is kept.
    EXPECT_EQ(vasktest::readFile(home / "OTHMOD" / "regionrules.csv"),
              "Pattern, Region, Code\nQUADRUPOLE*, STRAIGHT, 4\nbpm*, ARC, 7\n, EMPTY, 5\n");
}

} // namespace
