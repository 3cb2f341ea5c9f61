// Lookups of the name-service client against the test directory (ens-directory.ldif).
#include <gtest/gtest.h>

#include <string>

#include "ens_directory.h"
#include "kavro/eq_adr.h"

namespace {

using ens_test::Info;
using ens_test::text_of;

// Resolves slash-separated addresses against the test directory and checks the filled result
// structure field by field. resolve() parses the text into an EqAdr and passes it to ens_resolve()
// with an Info owned by the test. Two results have to be read together: the return value tells
// whether the query ran through, and ens_status tells whether it found an answer. The client
// belongs to the fixture, so an open connection or a remembered context lasts for one test and
// never reaches the next.
class Lookup : public ::testing::Test {
protected:
    std::unique_ptr<eq_ens> ens = ens_test::make_client();

    int resolve(const std::string& address, Info& info)
    {
        EqAdr adr(address);
        return ens->ens_resolve(&adr, info.get());
    }
};

// The marker for a name that was not found: status 1, zeroed numbers and the host text "DUMMY".
// Callers first check that the lookup returned 1, because "not found" is a completed query and not
// a failed one.
void expect_no_answer(Info& info)
{
    EXPECT_EQ(info->ens_status, 1);
    EXPECT_EQ(info->server_mask, 0);
    EXPECT_EQ(info->protocol, 0);
    EXPECT_EQ(info->lib_prog, 0);
    EXPECT_EQ(info->cycle_mask, 0);
    EXPECT_EQ(text_of(info->host), "DUMMY");
    EXPECT_EQ(info->host.length, 5u);
}

TEST_F(Lookup, DeviceServer)
{
    Info info;
    ASSERT_EQ(resolve("TESTFAC/DEV1/ANYLOC/ANYPROP", info), 1);
    EXPECT_EQ(info->ens_status, 0);
    // The mask follows the kind of entry that answered: 2 for a device server, 4 for a location
    // server, 8 for an EPICS channel and 0 for a facility alone.
    EXPECT_EQ(info->server_mask, 2);
    EXPECT_EQ(text_of(info->facility), "TESTFAC");
    // Lengths of texts taken from this entry leave out the terminator: "TESTFAC" has 7 characters
    // and length 7. The vask answer below counts it and gives 8 for the same kind of name.
    EXPECT_EQ(info->facility.length, 7u);
    EXPECT_EQ(text_of(info->device), "DEV1");
    EXPECT_EQ(text_of(info->server), "TESTSRV");
    EXPECT_EQ(text_of(info->host), "host-dev1.example");
    EXPECT_EQ(info->host.length, 17u);
    EXPECT_EQ(info->protocol, 1);
    EXPECT_EQ(info->lib_prog, 536871168);
    EXPECT_EQ(info->zmq_port, 0);
    EXPECT_EQ(info->epics_mode, 0);
    EXPECT_EQ(info->dir_status, 0);
    EXPECT_EQ(info->cycle_mask, 15);
    // Attributes the entry does not carry read "null".
    EXPECT_EQ(text_of(info->location), "null");
    // A missing attribute is the four-character word "null", not a null pointer or an empty text,
    // so callers have to compare the text.
    EXPECT_EQ(info->location.length, 4u);
    EXPECT_EQ(text_of(info->property), "null");
    EXPECT_EQ(text_of(info->channel), "null");
    EXPECT_TRUE(ens->connected());
}

TEST_F(Lookup, StatusWordsOfAliasAndOfflineEntries)
{
    Info alias;
    ASSERT_EQ(resolve("TESTFAC/ALIASDEV/L/P", alias), 1);
    EXPECT_EQ(alias->ens_status, 0);
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so the top bit of the
    // status word must arrive without turning negative.
    EXPECT_EQ(alias->dir_status, 2147483648);
    EXPECT_EQ(text_of(alias->server), "ALIASSRV");

    Info offline;
    ASSERT_EQ(resolve("TESTFAC/OFFDEV/L/P", offline), 1);
    // A nonzero directory status does not make the lookup fail; the server is still named and the
    // caller decides what to do with the word.
    EXPECT_EQ(offline->dir_status, 1);
    EXPECT_EQ(text_of(offline->server), "OFFSRV");
}

TEST_F(Lookup, LongHostIsCutTo255Characters)
{
    Info info;
    ASSERT_EQ(resolve("TESTFAC/LONGHOST/L/P", info), 1);
    EXPECT_EQ(info->ens_status, 0);
    EXPECT_EQ(info->protocol, 5);
    ASSERT_EQ(info->host.length, 255u);
    const std::string host = text_of(info->host);
    EXPECT_EQ(host.size(), 255u);
    EXPECT_EQ(host.substr(0, 8), "h000h001");
    // 63 whole groups of four fill 252 characters, which leaves room for the first three of
    // "h063".
    EXPECT_EQ(host.substr(252), "h06");  // 300 characters "h000".."h074" cut after 255
}

TEST_F(Lookup, FacilityAloneAsksForTheFacilityEntry)
{
    Info info;
    ASSERT_EQ(resolve("TESTFAC", info), 1);
    EXPECT_EQ(info->ens_status, 0);
    EXPECT_EQ(text_of(info->facility), "TESTFAC");
    EXPECT_EQ(text_of(info->device), "null");
    // A found facility also has mask 0, so only ens_status tells it apart from the failure marker.
    EXPECT_EQ(info->server_mask, 0);
}

TEST_F(Lookup, VaskContextIsBuiltFromTheAddress)
{
    Info info;
    ASSERT_EQ(resolve("VASKCTX/SRV1/DEVICE7/PROP", info), 1);
    EXPECT_EQ(info->ens_status, 0);
    EXPECT_EQ(info->server_mask, 2);
    EXPECT_EQ(info->protocol, 2);
    EXPECT_EQ(info->lib_prog, 0);
    EXPECT_EQ(info->cycle_mask, 0);
    // The server name joins the first two address parts; the remaining parts, DEVICE7 and PROP, do
    // not appear in the answer.
    EXPECT_EQ(text_of(info->server), "VASKCTX/SRV1");
    EXPECT_EQ(info->server.length, 13u);  // the terminator counts here
    EXPECT_EQ(text_of(info->facility), "VASKCTX");
    EXPECT_EQ(info->facility.length, 8u);
    EXPECT_EQ(text_of(info->device), "SRV1");
    EXPECT_EQ(info->device.length, 5u);
    for (const EnsText* empty : {&info->location, &info->property, &info->host, &info->channel}) {
        EXPECT_EQ(text_of(*empty), "");
        // The length is 2 although the text is empty, so the length must not be used to test these
        // fields for emptiness.
        EXPECT_EQ(empty->length, 2u);
    }

    // The context is remembered; the next lookup of the facility gives the same answer.
    Info again;
    // A different second part shows that only the context is reused: the server name must be built
    // anew from each address.
    ASSERT_EQ(resolve("VASKCTX/OTHER/X/Y", again), 1);
    EXPECT_EQ(text_of(again->server), "VASKCTX/OTHER");
}

TEST_F(Lookup, FacilityWideEntryOfAnotherProtocolIsNoAnswer)
{
    Info info;
    ASSERT_EQ(resolve("RPCWIDE/ANYDEV/L/P", info), 1);
    expect_no_answer(info);
}

TEST_F(Lookup, LocationServer)
{
    Info info;
    ASSERT_EQ(resolve("LOCFAC/LOCDEV/L1/SOMEPROP", info), 1);
    EXPECT_EQ(info->ens_status, 0);
    EXPECT_EQ(info->server_mask, 4);
    EXPECT_EQ(text_of(info->location), "L1");
    EXPECT_EQ(text_of(info->server), "LOCSRV1");
    EXPECT_EQ(text_of(info->host), "host-l1.example");
    EXPECT_EQ(info->lib_prog, 536871200);
    EXPECT_EQ(info->dir_status, 1);
    EXPECT_EQ(info->cycle_mask, 15);
}

TEST_F(Lookup, UnknownNamesGiveTheFailureMarker)
{
    for (const char* address : {"TESTFAC/NODEV/L/P", "TESTFAC/NODEV", "NOFAC/D/L/P",
                                "LOCFAC/LOCDEV/NOLOC/P"}) {
        SCOPED_TRACE(address);
        // A new Info for each address keeps values left by an earlier lookup from satisfying the
        // checks.
        Info info;
        ASSERT_EQ(resolve(address, info), 1);
        expect_no_answer(info);
    }
    EXPECT_TRUE(ens->connected());
}

// With no facility the call returns 0 before connecting and ens_status stays 0, so a status of 0
// means success only when the return value is 1.
TEST_F(Lookup, EmptyFacilityIsNotLookedUp)
{
    Info info;
    EqAdr adr;
    EXPECT_EQ(ens->ens_resolve(&adr, info.get()), 0);
    EXPECT_EQ(info->ens_status, 0);
    EXPECT_EQ(info->host.text, nullptr);
    EXPECT_FALSE(ens->connected());
}

TEST_F(Lookup, EpicsRecordField)
{
    Info info;
    ASSERT_EQ(resolve("EPICSFAC/EDEV/ELOC/TEMP.VAL", info), 1);
    EXPECT_EQ(info->ens_status, 0);
    EXPECT_EQ(info->server_mask, 8);
    EXPECT_EQ(info->protocol, 3);
    EXPECT_EQ(text_of(info->server), "IOC1");
    EXPECT_EQ(text_of(info->property), "TEMP.VAL");
    EXPECT_EQ(info->property.length, 9u);
    EXPECT_EQ(text_of(info->channel), "IOC1:TEMP_ai.VAL");
    EXPECT_EQ(info->channel.length, 17u);
    // The high byte is the type code that ens_names() reports for the same field: 6 for .VAL gives
    // 1537, and 3 for .EGU gives 768.
    EXPECT_EQ(info->epics_mode, 6 * 256 + 1);
    EXPECT_EQ(info->cycle_mask, 15);

    Info units;
    ASSERT_EQ(resolve("EPICSFAC/EDEV/ELOC/TEMP.EGU", units), 1);
    EXPECT_EQ(units->epics_mode, 3 * 256 + 0);
    EXPECT_EQ(text_of(units->channel), "IOC1:TEMP_ai.EGU");
}

TEST_F(Lookup, EpicsRecordAsAWholeUsesTheGenEntry)
{
    Info info;
    ASSERT_EQ(resolve("EPICSFAC/EDEV/ELOC/TEMP", info), 1);
    EXPECT_EQ(info->ens_status, 0);
    EXPECT_EQ(text_of(info->property), "TEMP");
    // Without a field the length is the plain 4 characters, whereas "TEMP.VAL" above has 8
    // characters and length 9.
    EXPECT_EQ(info->property.length, 4u);
    EXPECT_EQ(text_of(info->channel), "IOC1:TEMP_ai");
    EXPECT_EQ(info->epics_mode, 6 * 256 + 1);
}

// An unknown field must not fall back to the GEN entry, which serves only the record as a whole.
TEST_F(Lookup, EpicsFieldWithoutEntryIsNoAnswer)
{
    Info info;
    ASSERT_EQ(resolve("EPICSFAC/EDEV/ELOC/TEMP.NOPE", info), 1);
    expect_no_answer(info);
}

// Here the query itself fails: the return value is 0 although the structure carries the failure
// marker, and the client drops its connection.
TEST_F(Lookup, EpicsChannelWithoutRecordTypeFailsAndClosesTheConnection)
{
    Info info;
    EXPECT_EQ(resolve("EPICSFAC/EDEV/ELOC/NOTYPE", info), 0);
    EXPECT_EQ(info->ens_status, 1);
    EXPECT_EQ(text_of(info->host), "DUMMY");
    EXPECT_FALSE(ens->connected());

    // The next lookup opens a new connection.
    Info next;
    ASSERT_EQ(resolve("TESTFAC/DEV1/L/P", next), 1);
    EXPECT_EQ(next->ens_status, 0);
    EXPECT_TRUE(ens->connected());
}

// Parentheses have a meaning in search filters, and comma, plus and equals sign have one in DNs,
// so a name needs the escaping of the place it is put in.
TEST_F(Lookup, NamesWithFilterAndDnCharactersAreFound)
{
    Info device;
    ASSERT_EQ(resolve("LOCFAC/PAREN(2)/L/P", device), 1);
    EXPECT_EQ(device->ens_status, 0);
    EXPECT_EQ(text_of(device->server), "PARENSRV");

    Info location;
    ASSERT_EQ(resolve("LOCFAC/ODD/L,1+=/P", location), 1);
    EXPECT_EQ(location->ens_status, 0);
    EXPECT_EQ(text_of(location->location), "L,1+=");
    EXPECT_EQ(text_of(location->server), "ODDSRV");
}

// In a lookup "*" is an ordinary character, unlike in ens_names(), where it is the wildcard. The
// return value of 1 shows that the directory still accepted each query.
TEST_F(Lookup, FilterAndDnSyntaxInNamesIsTakenLiterally)
{
    // Unescaped, the first would widen stage 1 to every device of TESTFAC, the second would
    // name another entry's DN; both must find nothing.
    for (const char* address :
         {"TESTFAC/DEV1)(device=*/L/P", "TESTFAC/D*/L/P", "TESTFAC/*/L/P",
          "A)(facility=*/D/L/P", "LOCFAC/LOCDEV/L1,device=LOCDEV/P",
          "LOCFAC/X,facility=LOCFAC/L1/P", "EPICSFAC/EDEV/ELOC/TEMP.V*"}) {
        SCOPED_TRACE(address);
        Info info;
        ASSERT_EQ(resolve(address, info), 1);
        expect_no_answer(info);
    }
}

} // namespace
