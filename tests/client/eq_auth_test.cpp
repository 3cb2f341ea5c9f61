/*
 * Checks how client credentials are put together: the machine name, the LDAP URI, the group list
 * from the local database or a directory, and the finished AUTH object. KAVROCREDC and
 * KAVROCREDC_SETTINGS are process-wide, so tests set or unset what they depend on before the call,
 * and two scenarios run in a child process of their own. Directory failures are recognised by
 * return codes together with the text captured from stderr, and no LDAP server has to be running.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <rpc/rpc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kavro/eq_auth.h"
#include "kavro/eq_services.h"

using kavro::CredentialSource;
using kavro::credential_machine_name;

namespace {

// A settings file in a private temporary directory, removed afterwards.
class SettingsFile {
public:
    // Points KAVROCREDC_SETTINGS at the new file until destruction. Lifetimes must not overlap:
    // the object destroyed first would unset the variable for the other.
    SettingsFile(const std::string& content, mode_t mode)
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/kavro-auth-test-XXXXXX";
        const char* dir = mkdtemp(pattern);
        EXPECT_NE(dir, nullptr);
        // EXPECT_NE records a failure but continues, and a std::string must not be built from a
        // null pointer.
        dir_ = dir != nullptr ? dir : "/tmp";
        path_ = dir_ + "/settings";
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is written before the mode changes.
        std::ofstream(path_) << content;
        // Unlike a mode given at creation, chmod is not reduced by the umask, so the tests get
        // exactly the bits they ask for.
        chmod(path_.c_str(), mode);
        setenv("KAVROCREDC_SETTINGS", path_.c_str(), 1);
    }
    ~SettingsFile()
    {
        unsetenv("KAVROCREDC_SETTINGS");
        // The file goes first because rmdir removes only empty directories.
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

std::vector<gid_t> local_groups_of(const char* user, gid_t gid)
{
    int count = 0;
    // With room for 0 entries this call fails but stores the needed number in count, which sizes
    // the vector for the second call.
    getgrouplist(user, gid, nullptr, &count);
    std::vector<gid_t> groups(static_cast<size_t>(count));
    getgrouplist(user, gid, groups.data(), &count);
    groups.resize(static_cast<size_t>(count));
    return groups;
}

} // namespace

TEST(CredentialMachineName, ShortensToFit255Characters)
{
    const std::string host = "vm";
    EXPECT_EQ(credential_machine_name("CLIENT", host, "python3", 4242), "<CLIENT> vm python3,4242");
    // The process name is cut to 15 characters, here "a-very-long-pro".
    EXPECT_EQ(credential_machine_name("CLIENT", host, "a-very-long-process-name", 7),
              "<CLIENT> vm a-very-long-pro,7");

    // Without the process name, then without the process id, then the facility alone.
    const std::string host_240(240, 'h');
    // 4 characters of "<F> ", 240 of host and 11 of " proc,12345" make exactly 255.
    EXPECT_EQ(credential_machine_name("F", host_240, "proc", 12345),
              "<F> " + host_240 + " proc,12345");   // 255 characters still fit
    // The full form would take 260 characters. Dropping the process name leaves 4 + 245 + 6 = 255.
    const std::string host_245(245, 'h');
    EXPECT_EQ(credential_machine_name("F", host_245, "proc", 12345),
              "<F> " + host_245 + " 12345");
    // Even with just the process id this would be 260, so the host stands alone at 254.
    const std::string host_250(250, 'h');
    EXPECT_EQ(credential_machine_name("F", host_250, "proc", 12345), "<F> " + host_250);
    // The bracketed facility alone is too long here, so it is cut at 255 and loses its closing
    // bracket.
    const std::string facility_300(300, 'f');
    const std::string cut = credential_machine_name(facility_300, host, "proc", 1);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut, ("<" + facility_300).substr(0, 255));
    // 253 characters plus two brackets fill the limit exactly, leaving no room for the host.
    EXPECT_EQ(credential_machine_name(std::string(253, 'f'), host, "p", 1).size(), 255u);
}

TEST(CredentialDirectoryHost, BecomesAnLdapUri)
{
    struct Case {
        const char* value;
        const char* uri;
    } cases[] = {
        {"ldaphost", "ldap://ldaphost"},
        {"  \t127.0.0.1:3890", "ldap://127.0.0.1:3890"},
        {"ldap://already:389", "ldap://already:389"},
        {"  ldap://blank-before ", "ldap://blank-before "},
        {"", "ldap://"},
        {"LDAP://upper", "ldap://LDAP://upper"},
        {nullptr, "ldap://"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(authkavro_ldaphost(c.value), c.uri) << (c.value ? c.value : "(null)");
}

TEST(CredentialGroups, LocalDatabase)
{
    EXPECT_EQ(authkavro_max_groups(), 1024);
    const gid_t gid = 12345;
    const std::vector<gid_t> expected = local_groups_of("root", gid);
    // Stops the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.front(), gid);   // the database always lists the given group

    std::vector<unsigned> groups(1024, 0xdeadbeef);
    const int n = authkavro_groups("root", gid, 1024, groups.data(), CredentialSource::local, "");
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(groups[static_cast<size_t>(i)], expected[static_cast<size_t>(i)]);

    // Room for exactly the groups found.
    std::vector<unsigned> exact(expected.size() + 1, 0xdeadbeef);
    // The vector has one element more than the capacity passed in; its marker value must survive,
    // which shows that nothing was written past the limit.
    EXPECT_EQ(authkavro_groups("root", gid, static_cast<int>(expected.size()), exact.data(),
                               CredentialSource::local, ""),
              static_cast<int>(expected.size()));
    EXPECT_EQ(exact.back(), 0xdeadbeef);

    // No capacity, an unknown source and a null user each report 0 groups.
    EXPECT_EQ(authkavro_groups("root", gid, 0, groups.data(), CredentialSource::local, ""), 0);
    EXPECT_EQ(authkavro_groups("root", gid, 16, groups.data(), static_cast<CredentialSource>(7), ""), 0);
    EXPECT_EQ(authkavro_groups(nullptr, gid, 16, groups.data(), CredentialSource::local, ""), 0);
}

TEST(CredentialGroups, DirectoryNeedsUsableSettings)
{
    unsigned groups[16];
    // Without settings the lookup ends with -2 before a bind is tried, and the message still names
    // the URI.
    unsetenv("KAVROCREDC_SETTINGS");
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_ldap_groups("ldap://127.0.0.1:9", "root", groups, 16), -2);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("ldap://127.0.0.1:9 bind failed: KAVROCREDC_SETTINGS is not set"),
              std::string::npos) << printed;

    // The content is complete, so the file mode alone can cause the refusals below. Read access
    // for others or write access for the group is already enough.
    const std::string content = "binddn=cn=reader,o=t\nbindpw=Secret-Word-42\ngroupbase=ou=g,o=t\n";
    struct Case {
        mode_t mode;
        const char* problem;
    } cases[] = {
        {0644, "group or others have access"},
        {0604, "group or others have access"},
        {0620, "group or others have access"},
    };
    for (const Case& c : cases) {
        SettingsFile file(content, c.mode);
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_ldap_groups("ldap://127.0.0.1:9", "root", groups, 16), -2);
        printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find(file.path() + ": " + c.problem), std::string::npos) << printed;
        // The password must not leak into the diagnostic.
        EXPECT_EQ(printed.find("Secret-Word-42"), std::string::npos);
    }

    // Mode 0600 passes the permission check, so the missing bindpw is what gets reported.
    SettingsFile incomplete("binddn=cn=reader,o=t\ngroupbase=ou=g,o=t\n", 0600);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_ldap_groups("ldap://127.0.0.1:9", "root", groups, 16), -2);
    printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("needs binddn, bindpw and groupbase"), std::string::npos) << printed;
}

TEST(CredentialGroups, DirectoryFailuresPrintTheirDiagnostic)
{
    unsigned groups[16];
    SettingsFile file("binddn=cn=reader,o=t\nbindpw=Secret-Word-42\ngroupbase=ou=g,o=t\n", 0600);

    testing::internal::CaptureStderr();
    // A URI that cannot be used fails at connect with -1, while an unreachable server shows up at
    // the bind as -2, because LDAP opens the connection with the first operation.
    EXPECT_EQ(get_ldap_groups("nonsense://where", "root", groups, 16), -1);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("authkavro"), std::string::npos);
    EXPECT_NE(printed.find("nonsense://where connect failed"), std::string::npos) << printed;

    // Nothing listens on the discard port of this host.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_ldap_groups("ldap://127.0.0.1:9", "root", groups, 16), -2);
    printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("ldap://127.0.0.1:9 bind failed: Can't contact LDAP server"),
              std::string::npos) << printed;
    EXPECT_EQ(printed.find("Secret-Word-42"), std::string::npos);
    // The wrapper turns the negative result into 0 and does not switch to the local database
    // itself.
    EXPECT_EQ(authkavro_groups("root", 0, 16, groups, CredentialSource::directory,
                               "ldap://127.0.0.1:9"), 0);
}

TEST(CredentialDeathTest, DirectoryWithoutSettingsFallsBackToLocalGroups)
{
    // The statement runs in a child process, so its environment changes do not reach later tests.
    // The exit status carries the result back, and the message is matched against the child's
    // stderr.
    EXPECT_EXIT(
        {
            setenv("KAVROCREDC", "127.0.0.1:9", 1);
            unsetenv("KAVROCREDC_SETTINGS");
            AUTH* auth = authkavro_create_default();
            const bool made = auth != nullptr;
            if (auth != nullptr)
                auth_destroy(auth);
            std::exit(made ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "KAVROCREDC is set, but KAVROCREDC_SETTINGS is not set; groups from the local database");
}

TEST(CredentialDeathTest, NoAccountGivesNoCredential)
{
    // Group ids change before user ids, because giving up root also gives up the right to change
    // groups. Exit code 2 tells a process that could not switch ids from one that wrongly got a
    // credential, which exits with 1.
    EXPECT_EXIT(
        {
            unsetenv("KAVROCREDC");
            // An id without an account in the local database.
            if (setresgid(54321, 54321, 54321) != 0 || setresuid(54321, 54321, 54321) != 0)
                std::exit(2);
            std::exit(authkavro_create_default() == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "authkavro_create_.* authkavro_groups failed");
}

TEST(Credential, LocalCredentialOfThisProcess)
{
    unsetenv("KAVROCREDC");
    AUTH* auth = authkavro_create_default();
    ASSERT_NE(auth, nullptr);

    // Zeroed pointers make the XDR decoder allocate the machine name and group array itself, which
    // is why xdr_free is needed at the end.
    authunix_parms parms{};
    XDR xdrs;
    xdrmem_create(&xdrs, auth->ah_cred.oa_base, auth->ah_cred.oa_length, XDR_DECODE);
    ASSERT_TRUE(xdr_authunix_parms(&xdrs, &parms));
    EXPECT_EQ(parms.aup_uid, geteuid());
    EXPECT_EQ(parms.aup_gid, getegid());
    EXPECT_EQ(std::string(parms.aup_machname),
              credential_machine_name("CLIENT", kavro::get_hostname(), program_invocation_short_name,
                                      static_cast<long>(getpid())));
    std::vector<unsigned> expected;
    for (gid_t g : local_groups_of(getpwuid(getuid())->pw_name, getegid())) {
        // The effective group already travels as aup_gid and is left out of the list, which holds
        // at most 16 entries.
        if (g != getegid() && expected.size() < 16)
            expected.push_back(g);
    }
    EXPECT_EQ(std::vector<unsigned>(parms.aup_gids, parms.aup_gids + parms.aup_len), expected);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_authunix_parms), reinterpret_cast<char*>(&parms));
    auth_destroy(auth);
}
