// The resolver against the name-service test directory, the RPC test server and in-process
// ZeroMQ REP servers: resolution through the directory and its cache, wildcard locations
// over several location servers, and name listings.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory_records.h"
#include "kavro/Resolver.h"
#include "kavro/eq_ens.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_types.h"
#include "rpc_test_support.h"
#include "zmq/zmq_rep_server.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using kavro::Resolver;
using kavro_test::ZmqRepServer;

constexpr const char* facility = "RSLVFAC";

// A missing element or null text becomes an empty string, which keeps positions equal to those in
// the list and never builds a std::string from null.
std::vector<std::string> texts_of(const EqData& list)
{
    std::vector<std::string> texts;
    for (int i = 0; i < list.length(); ++i) {
        const USTR* element = list.get_ustr(i);
        texts.emplace_back(element != nullptr && element->text.data != nullptr ? element->text.data : "");
    }
    return texts;
}

// The error is set after the elements, so a list can carry both texts and an error. The tests use
// this for servers whose answer must be dropped although it holds data.
EqData list_of(const std::vector<std::string>& texts, int error = 0)
{
    EqData list;
    for (std::size_t i = 0; i < texts.size(); ++i)
        list.set(1, 0.0f, 0.0f, 0L, texts[i], static_cast<int>(i));
    if (error != 0)
        list.error(error);
    return list;
}

std::unique_ptr<eq_ens> directory_client()
{
    // Set before the client is made, and replaces a value inherited from the shell.
    setenv("ENSHOST", "127.0.0.1", 1);
    return std::make_unique<eq_ens>();
}

// A device served over RPC, and a device whose locations A1, A2 and B1 each have a ZeroMQ
// server of their own.
class ResolverDirectory : public ::testing::Test {
protected:
    // The ports of the servers are known here because servers is declared before records. Entries
    // go in from the top down: facility, devices, then locations. A directory that cannot be
    // written makes the constructor throw.
    ResolverDirectory() : records(facility)
    {
        records.add("", {{"facility", facility}});
        records.add("device=RPCDEV", {{"facility", facility},
                                      {"device", "RPCDEV"},
                                      {"server", "RSLVRPC"},
                                      {"host", "127.0.0.1"},
                                      {"protocol", "1"},
                                      {"lib-prog", std::to_string(rpc_test::program_v2)},
                                      {"server-mask", "2"},
                                      {"status", "0"}});
        // This device has no server of its own; the servers are named only by its locations. Their
        // index values 0 to 2 give the order in which the tests expect answers.
        records.add("device=WILD", {{"facility", facility}, {"device", "WILD"}});
        const char* locations[] = {"A1", "A2", "B1"};
        for (int i = 0; i < 3; ++i)
            records.add_zmq_location("WILD", locations[i], std::string("RSLVZMQ") + locations[i], servers[i].port(), i);
        ens = directory_client();
        resolver = std::make_unique<Resolver>(ens.get());
    }

    // The resolver was given a plain pointer to ens, so it goes first. After this body the members
    // follow in reverse order: the records are deleted from the directory, and the servers go
    // last.
    ~ResolverDirectory() override
    {
        resolver.reset();
        ens.reset();
    }

    // Counts the requests of all three servers together, so 0 shows that an answer came without
    // asking any location server.
    std::size_t requests_at_servers() const
    {
        std::size_t n = 0;
        for (const auto& server : servers)
            n += server.requests().size();
        return n;
    }

    ZmqRepServer servers[3];
    rpc_test::DirectoryRecords records;
    std::unique_ptr<eq_ens> ens;
    std::unique_ptr<Resolver> resolver;
};

TEST_F(ResolverDirectory, GetThroughTheDirectoryIsCachedUntilAFullDisconnect)
{
    EqAdr address("RSLVFAC/RPCDEV/LOC/INT");
    EqData in, out;
    ASSERT_EQ(resolver->get(address, in, out), 0) << out.get_string();
    EXPECT_EQ(out.get_int(0), 42);
    // The monitor's address serves as the mark of caching: later reads must end at this same
    // object.
    kavro::Monitor* monitor = address.cached_monitor();
    ASSERT_NE(monitor, nullptr);

    // Without the directory's record the address and the tree still know the server.
    records.remove("device=RPCDEV");
    // Cleared so that the 42 of the previous read cannot satisfy the next check.
    out.init();
    ASSERT_EQ(resolver->get(address, in, out), 0) << out.get_string();
    EXPECT_EQ(out.get_int(0), 42);
    EXPECT_EQ(address.cached_monitor(), monitor);
    // A new address has no cached monitor, so it can find the server only through the resolver's
    // tree. The lower-case facility and device show that letter case does not matter there.
    EqAdr fresh("rslvfac/rpcdev/LOC/INT");
    out.init();
    ASSERT_EQ(resolver->get(fresh, in, out), 0) << out.get_string();
    EXPECT_EQ(fresh.cached_monitor(), monitor);

    // After a full disconnect the tree is walked again, and the directory has no answer.
    ASSERT_EQ(resolver->disconnect(false), 0);
    out.init();
    // The address was used twice with success, yet its earlier monitor must no longer answer. The
    // device's record was removed above, so the new lookup ends in no_ens_entry.
    EXPECT_EQ(resolver->get(address, in, out), -1);
    EXPECT_EQ(out.error(), no_ens_entry);
    EXPECT_EQ(resolver->find_monitor(0), nullptr);
}

TEST_F(ResolverDirectory, ResultsOfRpcAnswers)
{
    const struct {
        const char* property;
        int result;
        int error;
    } cases[] = {{"FLOAT", 0, 0}, {"ERROR", 1, 1003}, {"NOSUCH", -2, illegal_property}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        EqAdr address(std::string("RSLVFAC/RPCDEV/LOC/") + c.property);
        EqData in, out;
        EXPECT_EQ(resolver->get(address, in, out), c.result);
        EXPECT_EQ(out.error(), c.error);
    }
    // A wildcard read of a device with a server of its own goes to that one server.
    EqAdr wildcard("RSLVFAC/RPCDEV/L*/INT");
    EqData wildcard_out;
    // The same object is passed as input and output, so the call must also work when both are one.
    EXPECT_EQ(resolver->get(wildcard, wildcard_out, wildcard_out), 0);
    EXPECT_EQ(wildcard_out.get_int(0), 42);
    ASSERT_NE(wildcard.cached_monitor(), nullptr);
    EXPECT_EQ(wildcard.cached_monitor()->channels.size(), 1u);

    EqAdr unknown("RSLVFAC/NODEV/LOC/INT");
    EqData in, out;
    EXPECT_EQ(resolver->get(unknown, in, out), -1);
    EXPECT_EQ(out.error(), no_ens_entry);
}

TEST_F(ResolverDirectory, WildcardLocationConcatenatesTheAnswersInChannelOrder)
{
    // Each server is given its answer under the full wildcard address, because the pattern reaches
    // the servers as written. "A*" fits A1 and A2, so servers[2], which holds B1, must see no
    // request.
    const std::string key = "RSLVFAC/WILD/A*/VALUE";
    servers[0].serve(key, list_of({"a1.0", "a1.1"}));
    servers[1].serve(key, list_of({"a2.0"}));
    servers[2].serve(key, list_of({"b1.0"}));

    EqAdr address(key);
    EqData in, out;
    ASSERT_EQ(resolver->get(address, in, out), 0) << out.get_string();
    EXPECT_THAT(texts_of(out), ElementsAre("a1.0", "a1.1", "a2.0"));
    EXPECT_TRUE(servers[2].requests().empty());
    kavro::Monitor* monitor = address.cached_monitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->channels.size(), 2u);

    // A channel that answers with an error is left out.
    servers[0].serve(key, list_of({"a1.0"}, 1003));
    out.init();
    EqAdr fresh(key);
    ASSERT_EQ(resolver->get(fresh, in, out), 0) << out.get_string();
    EXPECT_EQ(fresh.cached_monitor(), monitor);
    EXPECT_THAT(texts_of(out), ElementsAre("a2.0"));

    // Every channel failing gives 120.
    servers[1].serve(key, list_of({"a2.0"}, 1003));
    out.init();
    // Unlike an address without a server, which gives -1, channels that were found but all failed
    // give 1.
    EXPECT_EQ(resolver->get(address, in, out), 1);
    EXPECT_EQ(out.error(), faulty_chans);
    EXPECT_EQ(out.get_string(), "faulty channels");

    // A pattern with '*' at both ends fits every location.
    servers[0].serve("RSLVFAC/WILD/*1*/VALUE", list_of({"x"}));
    servers[2].serve("RSLVFAC/WILD/*1*/VALUE", list_of({"y"}));
    EqAdr two_stars("RSLVFAC/WILD/*1*/VALUE");
    out.init();
    // Two servers have answers ready for this pattern, yet the read ends in -1 with no_ens_entry:
    // "*1*" is not resolved to location servers.
    EXPECT_EQ(resolver->get(two_stars, in, out), -1);
    EXPECT_EQ(out.error(), no_ens_entry);
    // With a single leading '*' the end of the name decides: A1 and B1 fit, A2 does not. Their
    // index order 0, 2 gives "x" before "y".
    EqAdr ends("RSLVFAC/WILD/*1/VALUE");
    servers[0].serve("RSLVFAC/WILD/*1/VALUE", list_of({"x"}));
    servers[2].serve("RSLVFAC/WILD/*1/VALUE", list_of({"y"}));
    out.init();
    ASSERT_EQ(resolver->get(ends, in, out), 0) << out.get_string();
    EXPECT_THAT(texts_of(out), ElementsAre("x", "y"));
}

TEST_F(ResolverDirectory, WildcardPatternsFitLocationsWithoutLetterCase)
{
    EqAdr upper("RSLVFAC/WILD/A*/VALUE");
    EqData in, out;
    // The result is ignored on purpose: no server has an answer for this key, and only the monitor
    // that the read leaves behind matters.
    resolver->get(upper, in, out);
    kavro::Monitor* monitor = upper.cached_monitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->channels.size(), 2u);

    // The same pattern in other letters finds the same monitor; another pattern makes one.
    EqAdr lower("RSLVFAC/WILD/a*/VALUE");
    out.init();
    resolver->get(lower, in, out);
    EXPECT_EQ(lower.cached_monitor(), monitor);
    EqAdr all("RSLVFAC/WILD/*/VALUE");
    out.init();
    resolver->get(all, in, out);
    ASSERT_NE(all.cached_monitor(), nullptr);
    EXPECT_NE(all.cached_monitor(), monitor);
    EXPECT_EQ(all.cached_monitor()->channels.size(), 3u);
}

// A monitor over three location servers whose first channel fails holds exactly the other
// two answers after every refresh.
TEST_F(ResolverDirectory, RefreshOfSeveralChannelsKeepsOnlyThisPassesAnswers)
{
    const std::string key = "RSLVFAC/WILD/*/VALUE";
    // The failing channel is the first one, so the remaining answers must move up and leave no gap
    // or empty element.
    servers[0].serve(key, list_of({"a1"}, 1003));
    servers[1].serve(key, list_of({"a2"}));
    servers[2].serve(key, list_of({"b1"}));
    EqAdr address(key);
    EqData in, out;
    ASSERT_EQ(resolver->get(address, in, out), 0) << out.get_string();
    kavro::Monitor* monitor = address.cached_monitor();
    ASSERT_NE(monitor, nullptr);
    {
        // The monitor's fields are changed under its lock. The block releases it before update is
        // called below.
        std::lock_guard<kavro::Monitor> lock(*monitor);
        ASSERT_EQ(monitor->channels.size(), 3u);
        // The test sets up by hand the state in which update refreshes the monitor: a flag, a
        // recent use, and empty values for the monitor and for each channel.
        monitor->flags = kavro::Monitor::update_norm;
        monitor->last_use = kavro::Timestamp::now();
        monitor->data = std::make_unique<EqData>();
        for (auto& channel : monitor->channels)
            channel->data = std::make_unique<EqData>();
    }
    // The second pass is the real check: answers appended to the old value would give "a2", "b1",
    // "a2", "b1".
    for (int pass = 0; pass < 2; ++pass) {
        resolver->update(1);
        std::lock_guard<kavro::Monitor> lock(*monitor);
        EXPECT_THAT(texts_of(*monitor->data), ElementsAre("a2", "b1")) << "pass " << pass;
    }

    // No channel answering leaves error 120 in the monitor's value.
    servers[1].serve(key, list_of({"a2"}, 1003));
    servers[2].serve(key, list_of({"b1"}, 1003));
    resolver->update(1);
    // Held until the end of the test body, so it is released before the fixture destroys the
    // resolver and its monitors.
    std::lock_guard<kavro::Monitor> lock(*monitor);
    EXPECT_EQ(monitor->data->error(), faulty_chans);
}

TEST_F(ResolverDirectory, WildcardFacilityOrDeviceIsRefusedWithoutAServer)
{
    // The device WILD and its location A1 do exist, so only the '*' or '@' in the facility or
    // device part can cause the refusal.
    for (const char* text : {"RSLV*/WILD/A1/VALUE", "RSLVFAC/W*/A1/VALUE", "RSLVFAC@/WILD/A1/VALUE"}) {
        SCOPED_TRACE(text);
        EqAdr address(text);
        EqData in, out;
        EXPECT_EQ(resolver->get(address, in, out), -1);
        EXPECT_EQ(out.error(), no_ens_entry);
    }
    EXPECT_EQ(requests_at_servers(), 0u);
}

TEST_F(ResolverDirectory, NamesFromTheDirectoryTheTreeAndTheServer)
{
    EqAdr devices("RSLVFAC/*");
    EqData out;
    ASSERT_EQ(resolver->names(devices, out), 0) << out.get_string();
    // The directory promises no order for its entries, so only the set of names is compared.
    // Location names further down have a fixed order.
    EXPECT_THAT(texts_of(out), UnorderedElementsAre("RPCDEV", "WILD"));

    // Locations of a device with location servers come from the tree, filtered.
    EqAdr locations("RSLVFAC/WILD/A*");
    out.init();
    ASSERT_EQ(resolver->names(locations, out), 0) << out.get_string();
    EXPECT_THAT(texts_of(out), ElementsAre("A1", "A2"));
    // The first element's ival is 3 although the filter leaves only two names.
    EXPECT_EQ(out.get_ustr(0)->ival, 3);
    // Has to stay ahead of the listing of A2's properties, which does send a request to a location
    // server.
    EXPECT_EQ(requests_at_servers(), 0u);
    EqAdr all("RSLVFAC/WILD/*");
    out.init();
    ASSERT_EQ(resolver->names(all, out), 0) << out.get_string();
    EXPECT_THAT(texts_of(out), ElementsAre("A1", "A2", "B1"));

    // Properties of an RPC device come from its server.
    EqAdr properties("RSLVFAC/RPCDEV/LOC/*");
    out.init();
    ASSERT_EQ(resolver->names(properties, out), 0) << out.get_string();
    // The server's names are looked for inside one string, separated by a blank, so further names
    // around them do not disturb the check.
    EXPECT_THAT(out.get_string(), ::testing::HasSubstr("INT FLOAT"));

    // Properties of one location come from that location's server.
    servers[1].serve("RSLVFAC/WILD/A2/*", list_of({"VALUE", "OTHER"}));
    EqAdr located("RSLVFAC/WILD/A2/*");
    out.init();
    ASSERT_EQ(resolver->names(located, out), 0) << out.get_string();
    EXPECT_THAT(texts_of(out), ElementsAre("VALUE", "OTHER"));

    EqAdr nothing("NOSUCHFAC/*");
    out.init();
    EXPECT_EQ(resolver->names(nothing, out), -1);
    // Only some error is required here, not a particular code.
    EXPECT_NE(out.error(), 0);
}

} // namespace
