// Listings of the name-service client against the test directory (ens-directory.ldif).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ens_directory.h"
#include "kavro/eq_adr.h"
#include "kavro/eq_errors.h"
#include "kavro/ens_settings.h"
#include "tovel/cat.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Lists facilities, devices, locations and EPICS properties through ens_names() and checks names,
// flags and errors. The address part that holds the wildcard selects the level to list. names()
// refills the one EqData of the fixture and the helpers read from it, so the checks of a listing
// must come before the next call. A listing returns 1; finding nothing returns 0 and leaves error
// 119 with a text in the same object.
class Names : public ::testing::Test {
protected:
    std::unique_ptr<eq_ens> ens = ens_test::make_client();
    EqData out;

    int names(const std::string& address)
    {
        EqAdr adr(address);
        return ens->ens_names(&adr, &out);
    }

    // What f1 means depends on the level: for locations it is 1 when a status is set, for EPICS
    // properties it is the type code of the field.
    std::vector<float> status_flags()
    {
        std::vector<float> flags;
        for (int i = 0; i < out.length(); ++i)
            flags.push_back(out.get_ustr(i)->f1);
        return flags;
    }

    void expect_no_entry()
    {
        EXPECT_EQ(out.error(), 119);
        ASSERT_NE(out.get_char_array(), nullptr);
        EXPECT_STREQ(out.get_char_array(), "no ens entry");
    }

    // The loop passes on an empty listing, so callers check the names as well.
    void expect_plain_name_elements()
    {
        for (int i = 0; i < out.length(); ++i) {
            const USTR* element = out.get_ustr(i);
            EXPECT_EQ(element->ival, 3);
            EXPECT_EQ(element->f2, 0.0f);
            EXPECT_EQ(element->time, 0);
        }
    }
};

TEST_F(Names, Facilities)
{
    // Taken before the call, so the time stamp of the listing cannot be earlier; it may be equal,
    // since both are whole seconds.
    const long before = kavro::Timestamp::now().to_time_t();
    ASSERT_EQ(names("*"), 1);
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(out.type(), DATA_A_USTR);
    EXPECT_GE(out.time(), before);
    EXPECT_THAT(ens_test::names_of(out),
                UnorderedElementsAre("TESTFAC", "VASKCTX", "RPCWIDE", "LOCFAC", "EPICSFAC"));
    expect_plain_name_elements();
    EXPECT_THAT(status_flags(), ::testing::Each(0.0f));

    // The wildcard works anywhere in the pattern.
    ASSERT_EQ(names("*FAC"), 1);
    EXPECT_THAT(ens_test::names_of(out), UnorderedElementsAre("TESTFAC", "LOCFAC", "EPICSFAC"));
    // The wildcard in the first part makes this a facility listing, and the parts after it have no
    // effect.
    ASSERT_EQ(names("LOC*/ignored/parts"), 1);
    EXPECT_THAT(ens_test::names_of(out), ElementsAre("LOCFAC"));
}

TEST_F(Names, Devices)
{
    ASSERT_EQ(names("TESTFAC/*"), 1);
    EXPECT_THAT(ens_test::names_of(out),
                UnorderedElementsAre("DEV1", "ALIASDEV", "OFFDEV", "LONGHOST"));
    expect_plain_name_elements();

    // The pattern is anchored at both ends: DEV1 contains "DEV" but does not end with it.
    ASSERT_EQ(names("TESTFAC/*DEV"), 1);
    EXPECT_THAT(ens_test::names_of(out), UnorderedElementsAre("ALIASDEV", "OFFDEV"));
}

TEST_F(Names, LocationsInIndexOrderWithStatusFlags)
{
    // 19 + 51 gives a name of 70 characters.
    const std::string long_name = "LONG_LOCATION_NAME_" + std::string(51, 'X');
    ASSERT_EQ(names("LOCFAC/LOCDEV/*"), 1);
    // Indexes 0, 1, 1, 2, 3: equal indexes keep the order the directory sent (L2 before L4),
    // and a name too long for any fixed record does not lose its place.
    EXPECT_THAT(ens_test::names_of(out), ElementsAre(long_name, "L2", "L4", "L3", "L1"));
    // The flags must move with their names when the list is sorted: L4 and L1 are the flagged
    // ones, now in third and last place.
    EXPECT_THAT(status_flags(), ElementsAre(0.0f, 0.0f, 1.0f, 0.0f, 1.0f));
    // Guards the test data: the directory sends the long name last and L1 first, so the order
    // above can only come from sorting by index.
    ASSERT_THAT(ens_test::directory_order(
                    tovel::cat("device=LOCDEV, facility=LOCFAC, ", FIND_DN), "location"),
                ElementsAre("L1", "L2", "L3", "L4", long_name));
}

TEST_F(Names, LocationsWithoutIndexKeepTheDirectoryOrder)
{
    ASSERT_EQ(names("LOCFAC/PLAINDEV/*"), 1);
    // The expected order is read from the directory itself, so the test does not depend on how the
    // server happens to store the entries.
    const auto received =
        ens_test::directory_order(tovel::cat("device=PLAINDEV, facility=LOCFAC, ", FIND_DN),
                                  "location");
    EXPECT_THAT(ens_test::names_of(out), ElementsAreArray(received));
    // status 7 is set, no status and status 0 are not.
    std::vector<float> expected;
    // The flag is 1 for ZZ and not its status 7; only zero or nonzero matters.
    for (const std::string& name : received)
        expected.push_back(name == "ZZ" ? 1.0f : 0.0f);
    EXPECT_THAT(status_flags(), ElementsAreArray(expected));
}

// Exact matching also catches a location that is listed twice, once by its index and once for
// lacking one.
TEST_F(Names, LocationsWithAndWithoutIndexListEachOnce)
{
    ASSERT_EQ(names("LOCFAC/MIXDEV/*"), 1);
    EXPECT_THAT(ens_test::names_of(out), ElementsAre("M3", "M2", "M1"));
}

TEST_F(Names, EpicsProperties)
{
    ASSERT_EQ(names("EPICSFAC/EDEV/ELOC/*"), 1);
    const auto fields = ens_test::directory_order("recname=ai, o=Epics", "name");
    // Only the set of fields is fixed; their received order is used below to build the expected
    // list.
    ASSERT_THAT(fields, UnorderedElementsAre("GEN", ".VAL", ".EGU"));

    const auto text_of_field = [](const std::string& property, const std::string& field) {
        if (field == "GEN")
            return property + " analog input";
        if (field == ".VAL")
            return property + ".VAL current value";
        return property + ".EGU engineering units";
    };
    const auto type_of_field = [](const std::string& field) {
        return field == ".EGU" ? 3.0f : 6.0f;
    };
    std::vector<std::string> expected;
    std::vector<float> types;
    // Properties form the outer loop and fields the inner one, so all the fields of one property
    // stand together, in the order the directory sent them.
    for (const std::string& property : ens_test::directory_order(
             tovel::cat("location=ELOC, device=EDEV, facility=EPICSFAC, ", FIND_DN), "property")) {
        for (const std::string& field : fields) {
            expected.push_back(text_of_field(property, field));
            types.push_back(type_of_field(field));
        }
    }
    EXPECT_THAT(ens_test::names_of(out), ElementsAreArray(expected));
    EXPECT_THAT(status_flags(), ElementsAreArray(types));

    ASSERT_EQ(names("EPICSFAC/EDEV/ELOC/TE*"), 1);
    // One property matches the pattern, and its three fields GEN, .VAL and .EGU give three
    // elements.
    EXPECT_EQ(out.length(), 3);
}

// The addresses cover unknown names, existing entries with nothing below them, and addresses
// without a wildcard. All end alike, and the connection stays open because the directory did
// answer.
TEST_F(Names, NothingFoundIsNoEnsEntryAndKeepsTheConnection)
{
    for (const char* address :
         {"TESTFAC/NODEV/*", "NOFAC*", "NOFAC/*", "TESTFAC/DEV1/*", "TESTFAC/DEV1/L/P",
          "TESTFAC", "LOCFAC/LOCDEV/L1/*"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(names(address), 0);
        expect_no_entry();
        EXPECT_TRUE(ens->connected());
    }
}

// Differs from an unsuccessful search only in that no connection is opened.
TEST_F(Names, EmptyFacilityIsNoEnsEntryWithoutAsking)
{
    EqAdr empty;
    EXPECT_EQ(ens->ens_names(&empty, &out), 0);
    expect_no_entry();
    EXPECT_FALSE(ens->connected());
}

TEST_F(Names, FacilityWideEntries)
{
    // A vask context lists its devices through the vask bridge, which is not there yet and
    // answers with an error; the listing then reports "no ens entry".
    EXPECT_EQ(names("VASKCTX/*"), 0);
    expect_no_entry();
    // Another protocol cannot list its devices this way.
    EXPECT_EQ(names("RPCWIDE/*"), 0);
    expect_no_entry();
}

TEST_F(Names, NamesWithFilterAndDnCharacters)
{
    // The parenthesis has to be escaped while the "*" after it stays a wildcard, so a pattern
    // cannot be escaped as a whole.
    ASSERT_EQ(names("LOCFAC/PAREN(*"), 1);
    EXPECT_THAT(ens_test::names_of(out), ElementsAre("PAREN(2)"));
    ASSERT_EQ(names("LOCFAC/ODD/*"), 1);
    EXPECT_THAT(ens_test::names_of(out), ElementsAre("L,1+="));
}

TEST_F(Names, FilterSyntaxInAPatternFindsNothing)
{
    // "\46" would be read by the directory as an escaped 'F' and list LOCFAC.
    for (const char* address : {"A)(facility=*", "*)(facility=*", "LOC\\46A*", "TESTFAC/X)(device=*",
                                "TESTFAC/*)(|(device=*", "LOCFAC/LOCDEV/*\\2a"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(names(address), 0);
        expect_no_entry();
    }
}

} // namespace
