// Options of addresses that the name-service test directory resolves: a read that reaches
// several location servers, and the name of an EPICS record of the directory's own records.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "directory_records.h"
#include "kavro/Resolver.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_errors.h"
#include "rpc_test_support.h"
#include "zmq/zmq_rep_server.h"

namespace {

using kavro::Resolver;
using kavro_test::ZmqRepServer;

constexpr const char* facility = "RSLVOPTFAC";

// A device whose two locations each have a ZeroMQ server.
class ResolverOptionsDirectory : public ::testing::Test {
protected:
    ResolverOptionsDirectory() : records(facility)
    {
        records.add("", {{"facility", facility}});
        records.add("device=WILD", {{"facility", facility}, {"device", "WILD"}});
        const char* locations[] = {"A1", "A2"};
        for (int i = 0; i < 2; ++i)
            records.add_zmq_location("WILD", locations[i], std::string("RSLVOPTZMQ") + locations[i], servers[i].port(), i);
        setenv("ENSHOST", "127.0.0.1", 1);
        ens = std::make_unique<eq_ens>();
        resolver = std::make_unique<Resolver>(ens.get());
    }

    ~ResolverOptionsDirectory() override
    {
        resolver.reset();
        ens.reset();
    }

    ZmqRepServer servers[2];
    rpc_test::DirectoryRecords records;
    std::unique_ptr<eq_ens> ens;
    std::unique_ptr<Resolver> resolver;
};

TEST_F(ResolverOptionsDirectory, ServerReadOverSeveralServersIsRefusedAndOneLocationAnswers)
{
    EqAdr wildcard(std::string(facility) + "/WILD/A*/VALUE");
    EqData in, out;
    EXPECT_EQ(resolver->get_option(wildcard, in, out, 10), -1);
    EXPECT_EQ(out.error(), no_ens_entry);
    EXPECT_EQ(out.get_string(), "no ens entry");
    // The address itself resolves, to a monitor of two channels.
    out.init();
    EXPECT_EQ(resolver->get_option(wildcard, in, out, 12), -1);
    EXPECT_EQ(out.error(), illegal_monitor);

    EqAdr one(std::string(facility) + "/WILD/A2/VALUE");
    out.init();
    ASSERT_EQ(resolver->get_option(one, in, out, 10), 0) << out.get_string();
    EXPECT_EQ(out.get_string(), "RSLVOPTZMQA2");
    EXPECT_TRUE(servers[0].requests().empty());
    EXPECT_TRUE(servers[1].requests().empty());
}

TEST_F(ResolverOptionsDirectory, NameOfAnEpicsRecordIsItsDirectoryChannel)
{
    EqAdr address("EPICSFAC/EDEV/ELOC/TEMP.EGU");
    EqData in, out;
    ASSERT_EQ(resolver->get_option(address, in, out, 14), 0) << out.get_string();
    EXPECT_EQ(out.get_string(), "IOC1:TEMP_ai.EGU");

    // Any other protocol answers with the address text.
    EqAdr located(std::string(facility) + "/WILD/A1/VALUE");
    out.init();
    ASSERT_EQ(resolver->get_option(located, in, out, 14), 0) << out.get_string();
    EXPECT_EQ(out.get_string(), located.show_adr());
}

} // namespace
