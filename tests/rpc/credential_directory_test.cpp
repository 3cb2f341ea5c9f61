// The credential's groups from the test directory of the credential fixture. This process
// names the directory in KAVROCREDC before any credential is made; the service account's
// settings come from the files the fixture wrote.

#include <gtest/gtest.h>

#include <rpc/rpc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kavro/eq_auth.h"
#include "rpc_test_support.h"

namespace {

const std::string state_dir = KAVRO_TEST_CREDENTIAL_STATE;
// This string has no blanks around the address. The wrong-password test looks for it at the start
// of the bind message, so the client must report the URI in exactly this form.
const std::string uri = "ldap://127.0.0.1:" + std::to_string(KAVRO_TEST_CREDENTIAL_PORT);

// gidNumber values of the groups listing root, in the directory's order ("staff" is not a
// number and is skipped; "6012   " has trailing blanks).
const std::vector<unsigned> root_groups = {6001, 6002, 6003, 6004, 6005, 6006, 6007,
                                           6008, 6009, 6010, 0,    6012, 6014, 6015,
                                           6016, 6017, 6018, 6019, 6020, 6021};

// Returns what follows "bindpw=" on the first line that starts with it. A file that cannot be
// opened gives no lines, so it ends in the same empty result as a file without such a line.
std::string password_in(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 can match only at the start of the line, so a key in the middle of
        // a line does not count. The 7 below is the length of "bindpw=".
        if (line.rfind("bindpw=", 0) == 0)
            return line.substr(7);
    }
    return {};
}

class CredentialDirectory : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The two leading blanks belong to the case: the client has to drop them to reach the
        // directory and to print the same URI as above.
        setenv("KAVROCREDC", ("  127.0.0.1:" + std::to_string(KAVRO_TEST_CREDENTIAL_PORT)).c_str(), 1);
        use_settings("settings");
    }

    // The environment belongs to the whole process, so a test that chose other settings would pass
    // them on to the next one. This runs even when an ASSERT ends the test early.
    void TearDown() override { use_settings("settings"); }

    static void use_settings(const char* name)
    {
        setenv("KAVROCREDC_SETTINGS", (state_dir + "/" + name).c_str(), 1);
    }
};

} // namespace

TEST_F(CredentialDirectory, GroupsOfTheUserInTheDirectoryOrder)
{
    // The fill value is not a group of the directory, so an element that was never written cannot
    // pass for a result.
    std::vector<unsigned> groups(64, 0xdeadbeef);
    const int n = get_ldap_groups(uri.c_str(), "root", groups.data(), 64);
    // This has to stop the test before the resize, because a negative result cast to size_t would
    // ask for an enormous vector. The expected count is 20.
    ASSERT_EQ(n, static_cast<int>(root_groups.size()));
    groups.resize(static_cast<size_t>(n));
    EXPECT_EQ(groups, root_groups);

    // Room for six but a limit of five: the sixth element stays as a guard. The call returns the 5
    // groups it wrote, not the 20 that exist.
    std::vector<unsigned> first(6, 0xdeadbeef);
    EXPECT_EQ(get_ldap_groups(uri.c_str(), "root", first.data(), 5), 5);
    EXPECT_EQ(std::vector<unsigned>(first.begin(), first.begin() + 5),
              std::vector<unsigned>(root_groups.begin(), root_groups.begin() + 5));
    EXPECT_EQ(first[5], 0xdeadbeef);

    EXPECT_EQ(authkavro_groups("root", 0, 64, groups.data(), kavro::CredentialSource::directory,
                               uri.c_str()),
              static_cast<int>(root_groups.size()));
}

TEST_F(CredentialDirectory, UserNamesCannotWidenTheSearch)
{
    unsigned groups[64];
    // Only groups that list exactly this member match.
    EXPECT_EQ(get_ldap_groups(uri.c_str(), "nobody", groups, 64), 0);
    // A mere prefix of "root" must not match. No match is reported as 0 groups, not as an error.
    EXPECT_EQ(get_ldap_groups(uri.c_str(), "roo", groups, 64), 0);
    // As a wildcard, '*' would match every group of the directory.
    EXPECT_EQ(get_ldap_groups(uri.c_str(), "*", groups, 64), 0);
    EXPECT_EQ(get_ldap_groups(uri.c_str(), "root,*", groups, 64), 0);
    // Put into an LDAP filter unchanged, the parenthesis would close the member condition and open
    // a second one that matches any cn.
    EXPECT_EQ(get_ldap_groups(uri.c_str(), "x)(cn=*", groups, 64), 0);
}

TEST_F(CredentialDirectory, ServerSeesSixteenDirectoryGroups)
{
    const rpc_test::SeenCredential seen = rpc_test::credential_seen_by_server();
    EXPECT_EQ(seen.uid, geteuid());
    EXPECT_EQ(seen.gid, getegid());
    std::vector<unsigned> expected;
    for (unsigned group : root_groups) {
        // The effective group is already in the credential as gid, so it is left out before
        // counting to 16. With gid 0 the list runs from 6001 to 6018; with a gid that is not
        // listed, 0 stays in and the list ends at 6017.
        if (group != getegid() && expected.size() < 16)
            expected.push_back(group);
    }
    EXPECT_EQ(seen.groups, expected);
}

TEST_F(CredentialDirectory, WrongPasswordGivesNoCredential)
{
    // The settings must be switched before the credential is made, since that call does the bind.
    use_settings("settings-wrong-password");
    const std::string wrong = password_in(state_dir + "/settings-wrong-password");
    const std::string right = password_in(state_dir + "/settings");
    ASSERT_FALSE(wrong.empty());

    testing::internal::CaptureStderr();
    AUTH* auth = authkavro_create_default();
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(auth, nullptr);
    EXPECT_NE(printed.find(uri + " bind failed: Invalid credentials"), std::string::npos) << printed;
    EXPECT_NE(printed.find("authkavro_groups failed"), std::string::npos) << printed;
    // Neither the password that was tried nor the one of the normal settings may show up in the
    // messages.
    EXPECT_EQ(printed.find(wrong), std::string::npos);
    EXPECT_EQ(printed.find(right), std::string::npos);

    // Without a credential no connection is made.
    auto client = rpc_test::make_client(rpc_test::program_v2);
    testing::internal::CaptureStderr();
    // The call returns 0 even though no client handle results, so the failure shows only in the
    // null rpc_client and the printed text.
    EXPECT_EQ(client->rpc_connect(client->connection_record(0), false), 0);
    printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client->connection_record(0)->rpc_client, nullptr);
    EXPECT_NE(printed.find("bind failed"), std::string::npos);
}
