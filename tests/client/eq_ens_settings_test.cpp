// Parts of the name-service client that need no directory: the ENSHOST list, the ENSinfo
// record, the judgement of result codes and the escaping of address text.
#include "kavro/eq_ens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavro/eq_adr.h"
#include "kavro/eq_data.h"
#include "kavro/ens_settings.h"
#include "kavro/ldap_escape.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Runs tables of inputs through the server-list builder, the result-code check and the two escape
// functions, and constructs eq_ens objects under chosen ENSHOST values to see what they print and
// return. Since the environment belongs to the whole process, the EnshostEnvironment fixture saves
// the variable before a test and puts it back afterwards. default_uri is the single entry expected
// whenever ENSHOST yields no usable host.
const std::string default_uri = std::string("ldap://") + ENS_DEFAULT_HOST;

struct ServerListCase {
    const char* enshost;  // null: unset
    std::vector<std::string> uris;
    std::string unsupported;
};

TEST(BuildServerLists, Table)
{
    const ServerListCase cases[] = {
        {nullptr, {default_uri}, ""},
        {"", {default_uri}, ""},
        {" \t ", {default_uri}, ""},
        {"dirhost", {"ldap://dirhost"}, ""},
        {"  ldap://hostA:hostB \n", {"ldap://hostA", "ldap://hostB"}, ""},
        {"ldap://hostA:ldap://hostB", {"ldap://hostA", "ldap://hostB"}, ""},
        {"ens://hostA:hostB", {"ldap://hostB"}, " hostA"},
        {"ens://hostA:ens://hostC", {default_uri}, " hostA hostC"},
        {"ens://only", {default_uri}, " only"},
        {"hostA::hostB:", {"ldap://hostA", "ldap://hostB"}, ""},
        {":::", {default_uri}, ""},
        {"dirhost:389", {"ldap://dirhost", "ldap://389"}, ""},  // no port can be given
        {"host one:two", {"ldap://host one", "ldap://two"}, ""},
    };
    for (const ServerListCase& c : cases) {
        SCOPED_TRACE(c.enshost ? c.enshost : "(unset)");
        const eq_ens::ServerLists lists = eq_ens::build_server_lists(c.enshost);
        EXPECT_EQ(lists.uris, c.uris);
        EXPECT_EQ(lists.unsupported, c.unsupported);
    }
}

class EnshostEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* old = std::getenv("ENSHOST")) {
            // Copied at once, because the pointer from getenv may no longer be valid after a
            // setenv in the test.
            saved_ = old;
            had_ = true;
        }
    }
    void TearDown() override
    {
        if (had_)
            setenv("ENSHOST", saved_.c_str(), 1);
        else
            unsetenv("ENSHOST");
    }

    // ENSHOST must be set before the call. The object lives in an inner block, so output from its
    // destructor is captured along with that of its constructor.
    static std::string stderr_of_construction()
    {
        ::testing::internal::CaptureStderr();
        { eq_ens ens; }
        return ::testing::internal::GetCapturedStderr();
    }

private:
    std::string saved_;
    // Separates an unset variable from one set to an empty text, so that TearDown restores the
    // right state.
    bool had_ = false;
};

TEST_F(EnshostEnvironment, UnsupportedEntriesGiveOneWarningLine)
{
    setenv("ENSHOST", " ens://hostA:hostB ", 1);
    const std::string out = stderr_of_construction();
    // Two blanks stand before hostA: one ends the message and the other begins the list of refused
    // hosts.
    EXPECT_THAT(out, HasSubstr(" eq_ens               WARNING: ENSHOST contains unsupported "
                               "ens:// servers:  hostA\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(EnshostEnvironment, NoWarningWithoutUnsupportedEntries)
{
    setenv("ENSHOST", "ldap://hostA:hostB", 1);
    EXPECT_EQ(stderr_of_construction(), "");
    unsetenv("ENSHOST");
    EXPECT_EQ(stderr_of_construction(), "");
}

TEST_F(EnshostEnvironment, ConstructionOpensNoConnection)
{
    setenv("ENSHOST", "127.0.0.1", 1);
    eq_ens ens;
    EXPECT_FALSE(ens.connected());
    // Both forms of disconnect must be harmless without a connection, also when called twice in a
    // row.
    ens.disconnect(false);
    ens.disconnect(true);
    EXPECT_FALSE(ens.connected());
}

TEST_F(EnshostEnvironment, UnusableServerListIsReportedAndEveryCallFails)
{
    // A blank inside an entry does not separate entries, and the library refuses the list.
    setenv("ENSHOST", "bad host", 1);
    eq_ens ens;
    EqAdr adr("TESTFAC/DEV1/L/P");
    ENSinfo info;
    // Needed before the failing call: the null check below and free_ens_info at the end both rely
    // on a zeroed record.
    init_ens_info(&info);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ens.ens_resolve(&adr, &info), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                EndsWith(" ldap_connect         ldap://bad host ldap_init error\n"));
    EXPECT_EQ(info.host.text, nullptr);

    EqData out;
    EqAdr listing("*");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ens.ens_names(&listing, &out), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("ldap_init error"));
    // Besides returning 0, ens_names reports the failure in the output object, as error code and
    // text.
    EXPECT_EQ(out.error(), 103);
    EXPECT_STREQ(out.get_char_array(), "ens error");
    EXPECT_FALSE(ens.connected());
    free_ens_info(&info);
}

TEST(VaskTimeout, DefaultsTo400AndOtherwiseAsksTheSourceWithZero)
{
    eq_ens ens;
    EXPECT_EQ(ens.get_vask_timeout_ms(), 400);
    // Starts at -1 so that the 0 checked below can only come from the call.
    int asked_with = -1;
    ens.vask_timeout = [&asked_with](int which) {
        asked_with = which;
        return 1500;
    };
    EXPECT_EQ(ens.get_vask_timeout_ms(), 1500);
    EXPECT_EQ(asked_with, 0);
}

TEST(LdapBadState, Table)
{
    for (int rc : {51, 52, 53, 54, 80, -1, -5, -10, -11})
        EXPECT_TRUE(eq_ens::ldap_bad_state(rc)) << rc;
    // Includes direct neighbours of the accepted codes, such as 50 and 55 around 51 to 54, so that
    // a check widened by one fails.
    for (int rc : {0, 1, 3, 4, 32, 34, 49, 50, 55, 64, 79, 81, -2, -3, -4, -6, -7, -9, -12})
        EXPECT_FALSE(eq_ens::ldap_bad_state(rc)) << rc;
}

TEST(EnsInfo, InitZeroesAndFreeReleasesTextsOnly)
{
    ENSinfo info;
    // Filled with a non-zero pattern so that the zeros found afterwards must come from
    // init_ens_info.
    std::memset(&info, 0x5a, sizeof info);
    init_ens_info(&info);
    EXPECT_EQ(info.ens_status, 0);
    EXPECT_EQ(info.host.text, nullptr);
    EXPECT_EQ(info.channel.length, 0u);
    EXPECT_EQ(info.cycle_mask, 0);

    free_ens_info(&info);  // a zeroed record stays as it is
    EXPECT_EQ(info.facility.text, nullptr);

    info.protocol = 5;
    // The texts are allocated with new char[] because free_ens_info takes them over and releases
    // them. The length leaves out the NUL: 3 for "FAC".
    info.facility = {3, new char[4]{'F', 'A', 'C', '\0'}};
    info.channel = {1, new char[2]{'c', '\0'}};
    free_ens_info(&info);
    EXPECT_EQ(info.facility.text, nullptr);
    EXPECT_EQ(info.facility.length, 0u);
    EXPECT_EQ(info.channel.text, nullptr);
    EXPECT_EQ(info.channel.length, 0u);
    // Only the texts and their lengths are cleared; other fields keep their values, so this is not
    // a full reset.
    EXPECT_EQ(info.protocol, 5);
}

struct EscapeCase {
    // A std::string, because some values contain a NUL, which would end a C string early.
    std::string value;
    std::string escaped;
};

TEST(LdapEscape, FilterValues)
{
    // Special characters become a backslash and two hex digits, so '(' (0x28) turns into \28.
    // Control characters such as tab are treated alike.
    const EscapeCase cases[] = {
        {"DEV1", "DEV1"},
        {"A)(facility=*", "A\\29\\28facility=\\2a"},
        {"a\\b", "a\\5cb"},
        {std::string("a\0b", 3), "a\\00b"},
        {"tab\there", "tab\\09here"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes unchanged
    };
    for (const EscapeCase& c : cases)
        EXPECT_EQ(kavro::escape_ldap_filter_value(c.value, false), c.escaped) << c.value;

    // With true, stars stay as wildcards, but parentheses are still escaped, so the value cannot
    // close the filter term around it.
    EXPECT_EQ(kavro::escape_ldap_filter_value("A*)(x=*", true), "A*\\29\\28x=*");
    EXPECT_EQ(kavro::escape_ldap_filter_value("*", true), "*");
}

TEST(LdapEscape, DnValues)
{
    // DN values get a plain backslash before the character; only the NUL is written in hex. The
    // position matters for '#', escaped only at the start, and for blanks, escaped only at the two
    // ends. Parentheses and stars have no special meaning here and pass unchanged.
    const EscapeCase cases[] = {
        {"LOCFAC", "LOCFAC"},
        {"a,b", "a\\,b"},
        {"x=y+z", "x\\=y\\+z"},
        {"\"q\";<>\\", "\\\"q\\\"\\;\\<\\>\\\\"},
        {"#lead", "\\#lead"},
        {"in#side", "in#side"},
        {" both ", "\\ both\\ "},
        {"mid dle", "mid dle"},
        {std::string("n\0l", 3), "n\\00l"},
        {"A)(facility=*", "A)(facility\\=*"},
    };
    for (const EscapeCase& c : cases)
        EXPECT_EQ(kavro::escape_ldap_dn_value(c.value), c.escaped) << c.value;
}

} // namespace
